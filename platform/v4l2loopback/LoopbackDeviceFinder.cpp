/*
 * Finds the node in two steps for each directory entry: the entry name must parse to a node
 * number, and only then is its name attribute read and compared with the label.
 */
#include "v4l2loopback/LoopbackDeviceFinder.h"

#include <charconv>

namespace orvello::v4l2loopback {

namespace {

// The node number of "videoN", or nothing for any other name.
std::optional<unsigned> videoNodeNumber(const std::string& name)
{
    constexpr std::string_view prefix = "video";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    unsigned number = 0;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    const auto [end, error] = std::from_chars(first, last, number);
    // from_chars stops at the first character that is no digit, so "video3x" ends early and is
    // refused, as is a number too large for unsigned.
    if (error != std::errc() || end != last) {
        return std::nullopt;
    }
    return number;
}

} // namespace

std::optional<std::string> findLoopbackDevice(LoopbackSystem& system, std::string_view cardLabel)
{
    const std::string classDirectory(kVideo4LinuxClassDirectory);
    std::optional<unsigned> found;
    for (const auto& entry : system.listDirectory(classDirectory)) {
        const auto number = videoNodeNumber(entry);
        // Only a lower number can replace a match: with 7 found, "video10" is skipped without
        // reading its label, while "video2" is still read.
        if (!number || (found && *found < *number)) {
            continue;
        }
        auto label = system.readTextFile(classDirectory + "/" + entry + "/name");
        if (!label) {
            continue;
        }
        // sysfs ends the attribute with a newline.
        while (!label->empty() && (label->back() == '\n' || label->back() == '\0')) {
            label->pop_back();
        }
        if (*label == cardLabel) {
            found = number;
        }
    }
    if (!found) {
        return std::nullopt;
    }
    return "/dev/video" + std::to_string(*found);
}

} // namespace orvello::v4l2loopback
