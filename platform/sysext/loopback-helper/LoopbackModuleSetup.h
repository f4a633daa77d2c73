#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvello::sysext::loopback {

// The privileged helper that creates Orvello's v4l2loopback device
// (libexec/orvello/orvello-loopback-helper, run through pkexec). It takes one
// fixed argument and nothing else from its caller: no path, no option, no
// label. It writes the module's configuration so that the device returns at
// every boot, and loads the module now.

// The only argument the helper accepts.
inline constexpr std::string_view kCreateDeviceArgument = "create-device";

// How the helper ends. pkexec itself ends with 126 when the user dismissed
// the dialog and 127 when authorisation failed.
enum class HelperExit : int {
    DevicePresent = 0, // the device exists (made now, or already there)
    Usage = 2,         // called with other arguments
    ModuleMissing = 3, // no v4l2loopback module for the running kernel
    ModuleInUse = 4,   // the module is loaded without our device; configuration
                       // written, the device comes with the next boot
    Failed = 5,        // a file could not be written or the module not loaded
};
inline constexpr int kPkexecDismissed = 126;
inline constexpr int kPkexecNotAuthorized = 127;

// Files the helper writes (mode 0644, replaced atomically).
inline constexpr std::string_view kModprobeConfigPath = "/etc/modprobe.d/orvello-v4l2loopback.conf";
inline constexpr std::string_view kModulesLoadPath =
    "/etc/modules-load.d/orvello-v4l2loopback.conf";

// Node numbers from here on are tried for the device, above the numbers that
// real cameras take.
inline constexpr unsigned kFirstVideoNumber = 10;

// The module options: one device labelled "Orvello Camera" at /dev/video<n>,
// reporting only capture to readers (Chromium skips a device that also
// reports output) and with four buffers (two are not enough for two readers).
std::string modprobeConfiguration(unsigned videoNumber);
std::string modulesLoadConfiguration();

// The video_nr an earlier configuration of ours chose, if the text is one.
std::optional<unsigned> configuredVideoNumber(std::string_view modprobeConfiguration);

// The node numbers in use: "videoN" entries of the given directory listings.
std::set<unsigned> videoNumbersIn(const std::vector<std::string>& names);

// The number to use: the preferred one (from an earlier configuration) when
// it is free, else the first free one from kFirstVideoNumber on.
unsigned chooseVideoNumber(const std::set<unsigned>& taken, std::optional<unsigned> preferred);

// Whether modules.dep (text) lists a v4l2loopback module.
bool modulesDepListsLoopback(std::string_view modulesDep);

// Whether the running kernel has a v4l2loopback module installed (its
// /lib/modules/<release>/modules.dep lists one). Readable without privileges.
bool isLoopbackModuleInstalled();

// The helper's whole run; returns its exit status.
int runHelper(const std::vector<std::string>& arguments);

} // namespace orvello::sysext::loopback
