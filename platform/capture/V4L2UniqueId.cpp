/*
 * Derives a camera's id and its built-in or external type from udev properties. The id is
 * assembled from model, serial, path and index, with text from the device passing through sanitise
 * or a strict hex check first, so that the separators stay unambiguous. Stored ids depend on this
 * exact text, so changing a step changes the ids of known cameras.
 */
#include "capture/V4L2UniqueId.h"

#include <algorithm>
#include <cctype>

namespace orvello::capture {

namespace {

constexpr std::size_t kMaxComponentLength = 64;

std::string sanitise(const std::string& text, bool allowColon)
{
    std::string result;
    for (const char c : text) {
        if (result.size() == kMaxComponentLength) {
            break;
        }
        // The cast matters: isalnum is undefined for negative values, which a plain char can hold
        // for bytes above 0x7f.
        const bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' ||
                          c == '-' || (allowColon && c == ':');
        result += keep ? c : '_';
    }
    return result;
}

bool isHexId(const std::string& text)
{
    return text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string modelComponent(const V4L2NodeInfo& node)
{
    const std::string vendor = node.property("ID_VENDOR_ID");
    const std::string model = node.property("ID_MODEL_ID");
    // Both ids must be four hex digits: "046D" and "0825" give "046d:0825". If either is not, the
    // pair is dropped in favour of the model name.
    if (isHexId(vendor) && isHexId(model)) {
        return lower(vendor) + ":" + lower(model);
    }
    const std::string name = sanitise(node.property("ID_MODEL"), false);
    return name.empty() ? std::string("unknown") : name;
}

} // namespace

std::string V4L2NodeInfo::property(const std::string& key) const
{
    const auto it = properties.find(key);
    // A missing property and an empty one look the same to callers.
    return it == properties.end() ? std::string() : it->second;
}

std::string deriveV4L2UniqueId(const V4L2NodeInfo& node)
{
    std::string id = "v4l2:" + modelComponent(node);
    const std::string serial = sanitise(node.property("ID_SERIAL_SHORT"), false);
    if (!serial.empty()) {
        id += ":" + serial;
    }
    const std::string path = sanitise(node.property("ID_PATH"), true);
    if (!path.empty()) {
        id += "@" + path;
    } else if (serial.empty()) {
        id += "@node-" + sanitise(node.sysname, false);
    }
    // An absent index (-1) is written as "#0", the same as the first node.
    id += "#" + std::to_string(std::max(node.index, 0));
    return id;
}

CaptureDeviceType deriveV4L2DeviceType(const V4L2NodeInfo& node, const std::string& driver)
{
    // Tested before the port, so a virtual camera is external whatever its properties say. For
    // akvcam a matching prefix is enough.
    if (driver == "v4l2 loopback" || driver == "vivid" || driver.rfind("akvcam", 0) == 0) {
        return CaptureDeviceType::External;
    }
    if (node.portRemovable == "fixed") {
        return CaptureDeviceType::BuiltInWideAngleCamera;
    }
    if (node.property("ID_BUS") == "usb" || !node.portRemovable.empty()) {
        return CaptureDeviceType::External;
    }
    return CaptureDeviceType::BuiltInWideAngleCamera;
}

} // namespace orvello::capture
