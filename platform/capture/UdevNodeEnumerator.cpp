/*
 * Lists the video nodes udev knows about and describes each as a V4L2NodeInfo. enumerate() scans
 * the video4linux subsystem, opens each entry by its syspath, skips those whose name does not
 * start with "video", and passes the rest through nodeInfo() and then sortV4L2Nodes(). A failed
 * scan gives an empty list and an error line, so to a caller it looks like a machine without
 * cameras. Apart from the shared instance and the logger, nothing is kept between calls.
 */
#include "capture/UdevNodeEnumerator.h"

#include "foundation/Log.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <libudev.h>
#include <memory>

namespace orvello::capture {

namespace {

const Logger& log()
{
    // Allocated once and not deleted, so logging still works while other static objects are
    // destroyed at exit.
    static const Logger& logger = *new Logger("io.orvello.capture", "Udev");
    return logger;
}

// Bounds on what one device may bring along.
constexpr std::size_t kMaxProperties = 256;
constexpr std::size_t kMaxValueLength = 1024;
constexpr std::size_t kMaxNodes = 256;

struct UdevDeleter {
    void operator()(udev* context) const { udev_unref(context); }
    void operator()(udev_enumerate* enumerate) const { udev_enumerate_unref(enumerate); }
    void operator()(udev_device* device) const { udev_device_unref(device); }
};

// Copies the C string, so the result outlives the udev object that owns it. Null becomes an empty
// string.
std::string text(const char* value)
{
    if (!value) {
        return {};
    }
    std::string result(value);
    if (result.size() > kMaxValueLength) {
        result.resize(kMaxValueLength);
    }
    return result;
}

// The number at the end of a node name, or -1.
long trailingNumber(const std::string& name)
{
    std::size_t start = name.size();
    while (start > 0 && std::isdigit(static_cast<unsigned char>(name[start - 1]))) {
        --start;
    }
    // Ten digits or more count as no number, because nine always fit a 32-bit long. For "video12"
    // start stops at 5 and the result is 12.
    if (start == name.size() || name.size() - start > 9) {
        return -1;
    }
    return std::strtol(name.c_str() + start, nullptr, 10);
}

} // namespace

std::shared_ptr<V4L2NodeEnumerator> V4L2NodeEnumerator::system()
{
    static const auto instance = std::make_shared<UdevNodeEnumerator>();
    return instance;
}

void sortV4L2Nodes(std::vector<V4L2NodeInfo>& nodes)
{
    std::stable_sort(nodes.begin(), nodes.end(), [](const V4L2NodeInfo& a, const V4L2NodeInfo& b) {
        const long na = trailingNumber(a.sysname);
        const long nb = trailingNumber(b.sysname);
        // Numbers compare by value, so video2 comes before video10. Names without a number go
        // last, and equal numbers, as in video1 and video01, fall back to text order.
        if ((na < 0) != (nb < 0)) {
            return na >= 0;
        }
        if (na != nb) {
            return na < nb;
        }
        return a.sysname < b.sysname;
    });
}

V4L2NodeInfo UdevNodeEnumerator::nodeInfo(udev_device* device)
{
    V4L2NodeInfo node;
    node.devnode = text(udev_device_get_devnode(device));
    node.sysname = text(udev_device_get_sysname(device));
    const std::string index = text(udev_device_get_sysattr_value(device, "index"));
    // Four digits at most keep atoi within 9999; any other text leaves node.index at its default.
    if (!index.empty() && index.size() <= 4 && std::all_of(index.begin(), index.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        })) {
        node.index = std::atoi(index.c_str());
    }
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_device_get_properties_list_entry(device))
    {
        if (node.properties.size() == kMaxProperties) {
            break;
        }
        const std::string name = text(udev_list_entry_get_name(entry));
        if (!name.empty()) {
            node.properties[name] = text(udev_list_entry_get_value(entry));
        }
    }
    // The port the camera hangs from: a USB device's "removable" attribute
    // says whether the port is wired inside the machine ("fixed").
    if (udev_device* usb =
            udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device")) {
        // usb is borrowed from device and must not be unreferenced here. Without a USB parent
        // portRemovable keeps its default; "unknown" means a USB port that does not say.
        node.portRemovable = text(udev_device_get_sysattr_value(usb, "removable"));
        if (node.portRemovable.empty()) {
            node.portRemovable = "unknown";
        }
    }
    return node;
}

std::vector<V4L2NodeInfo> UdevNodeEnumerator::enumerate() const
{
    std::vector<V4L2NodeInfo> nodes;
    // Declared before the enumerate and device handles so that it is released after them.
    std::unique_ptr<udev, UdevDeleter> context(udev_new());
    if (!context) {
        log().error("udev_new failed");
        return nodes;
    }
    std::unique_ptr<udev_enumerate, UdevDeleter> enumerate(udev_enumerate_new(context.get()));
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "video4linux") < 0 ||
        udev_enumerate_scan_devices(enumerate.get()) < 0) {
        log().error("Scanning the video4linux devices failed");
        return nodes;
    }
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get()))
    {
        // Counts accepted nodes, and cuts in udev's order, before the sort.
        if (nodes.size() == kMaxNodes) {
            break;
        }
        const char* syspath = udev_list_entry_get_name(entry);
        std::unique_ptr<udev_device, UdevDeleter> device(
            syspath ? udev_device_new_from_syspath(context.get(), syspath) : nullptr);
        // The subsystem also holds radio, VBI and sub-device nodes.
        const char* sysname = device ? udev_device_get_sysname(device.get()) : nullptr;
        if (!device || !udev_device_get_devnode(device.get()) || !sysname ||
            std::strncmp(sysname, "video", 5) != 0) {
            continue;
        }
        nodes.push_back(nodeInfo(device.get()));
    }
    sortV4L2Nodes(nodes);
    return nodes;
}

} // namespace orvello::capture
