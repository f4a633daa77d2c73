#pragma once

#include "sysext/loopback-helper/LoopbackModuleOptions.h"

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
// label. "create-device" writes the module's configuration so that the
// device returns at every boot, keeping the devices other programs
// configured, and loads the module now; "remove-device" removes that
// configuration again.

// The only arguments the helper accepts, one at a time.
inline constexpr std::string_view kCreateDeviceArgument = "create-device";
inline constexpr std::string_view kRemoveDeviceArgument = "remove-device";

// How the helper ends. pkexec itself ends with 126 when the user dismissed
// the dialog and 127 when authorisation failed.
enum class HelperExit : int {
    DevicePresent = 0,   // the device exists (made now, or already there); or,
                         // for remove-device, the configuration is gone
    Usage = 2,           // called with other arguments
    ModuleMissing = 3,   // no v4l2loopback module for the running kernel
    ModuleInUse = 4,     // the module is loaded without our device; configuration
                         // written, the device comes with the next boot
    Failed = 5,          // a file could not be written or the module not loaded
    OptionsInTheWay = 6, // another file's v4l2loopback options would replace
                         // ours, or cannot be kept; nothing written
};
inline constexpr int kPkexecDismissed = 126;
inline constexpr int kPkexecNotAuthorized = 127;

// Files the helper writes (mode 0644, replaced atomically).
inline constexpr std::string_view kModprobeConfigPath = "/etc/modprobe.d/orvello-v4l2loopback.conf";
inline constexpr std::string_view kModulesLoadPath =
    "/etc/modules-load.d/orvello-v4l2loopback.conf";
// The lock that makes helpers run one at a time (in a directory only root
// may write).
inline constexpr std::string_view kHelperLockPath = "/run/orvello-loopback-helper.lock";

// Node numbers from here on are tried for the device, above the numbers that
// real cameras take.
inline constexpr unsigned kFirstVideoNumber = 10;

// The module options when no other program configures v4l2loopback: one
// device labelled "Orvello Camera" at /dev/video<n>, reporting only capture
// to readers (Chromium skips a device that also reports output) and with
// four buffers (two are not enough for two readers).
std::string modprobeConfiguration(unsigned videoNumber);
std::string modulesLoadConfiguration();

// The video_nr of Orvello Camera in an earlier configuration of ours, if the
// text is one.
std::optional<unsigned> configuredVideoNumber(std::string_view modprobeConfiguration);

// The node numbers in use: "videoN" entries of the given directory listings.
std::set<unsigned> videoNumbersIn(const std::vector<std::string>& names);

// The number to use: the preferred one (from an earlier configuration) when
// it is free, else the first free one from kFirstVideoNumber on.
unsigned chooseVideoNumber(const std::set<unsigned>& taken, std::optional<unsigned> preferred);

// Whether modules.dep (text) lists a v4l2loopback module.
bool modulesDepListsLoopback(std::string_view modulesDep);

// Whether the running kernel has a v4l2loopback module installed under the
// root (its /lib/modules/<release>/modules.dep lists one). Readable without
// privileges.
bool isLoopbackModuleInstalled(const std::filesystem::path& root = "/");

// A V4L2 node as sysfs lists it; a v4l2loopback one has the module's
// attributes ("max_openers").
struct VideoNode {
    unsigned number = 0;
    std::string label;
    bool isLoopback = false;
};
std::vector<VideoNode> videoNodes(const std::filesystem::path& root = "/");

// Orvello's configuration for the machine under the root as it is now: the
// other files' options, the devices of a module loaded already, the numbers
// in use and the one chosen before. `isUnreadableSkipped`: a file this
// process may not read is left to the helper (which runs as root) rather
// than refused.
ConfigurationPlan planForSystem(const std::filesystem::path& root = "/",
                                bool isUnreadableSkipped = false);

// Whether any of the helper's files exist under the root.
bool hasConfiguration(const std::filesystem::path& root = "/");

// Puts the process in a known state before anything else: every signal at
// its default disposition and none blocked (the caller's pkexec passes on
// what it was given, SIGCHLD ignored among them), every descriptor above
// standard error closed, the three standard ones open, umask 022, the
// working directory "/".
void prepareHelperProcess();

// The helper's whole run with every path under the root ("/" but in the
// helper's test build); returns its exit status.
int runHelper(const std::vector<std::string>& arguments, const std::filesystem::path& root = "/");

} // namespace orvello::sysext::loopback
