#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvello::sysext::loopback {

// The v4l2loopback options every program's modprobe configuration gives,
// and the one line of Orvello's file that keeps them and adds Orvello
// Camera.
//
// modprobe reads every "*.conf" of its directories in the order of the
// file names (a name in an earlier directory hides the same name in a later
// one), joins the "options v4l2loopback" lines of all of them, and the
// module takes the last value of each parameter. So a file that sorts before
// Orvello's is kept by repeating its devices in Orvello's line, and a file
// that sorts after it and sets the same parameters would replace Orvello's:
// that one is named to the user instead of being overridden. Reentrant.

// The directories modprobe reads, in its order, relative to the root.
inline constexpr std::string_view kModprobeDirectories[] = {"etc/modprobe.d", "run/modprobe.d",
                                                            "usr/local/lib/modprobe.d",
                                                            "usr/lib/modprobe.d", "lib/modprobe.d"};

// Every name=value of an "options v4l2loopback" line, and its file.
struct ModuleOption {
    std::string name;  // '-' read as '_', as the kernel does
    std::string value; // without the double quotes around it
    std::filesystem::path file;
};

// The options of one configuration text: '#' starts a comment, a line
// ending in '\' goes on in the next, a value may be quoted ("a b").
std::vector<ModuleOption> loopbackOptionsIn(std::string_view text,
                                            const std::filesystem::path& file);

// The files modprobe reads under the root, in the order it reads them.
std::vector<std::filesystem::path> modprobeConfigurationFiles(const std::filesystem::path& root);

// One device of the module: its node number (-1: the next free one), card
// label and whether it reports only capture once a writer is there.
struct LoopbackDevice {
    int videoNumber = -1;
    std::string label;
    bool isExclusiveCaps = false;
};

// The most devices the module (0.12) makes.
inline constexpr unsigned kMaxLoopbackDevices = 8;
// Orvello's device needs this many buffers at least.
inline constexpr unsigned kOrvelloMaxBuffers = 4;

// The devices the options make, as the module reads them: `devices` of
// them, else as many as video_nr lists, else one where any per-device
// option is given, else none; labels, numbers and exclusive_caps by
// position, with the module's defaults where a list is short. Nothing when
// a value is no number, or a label would not survive being written back.
struct DeviceSet {
    std::vector<LoopbackDevice> devices;
    unsigned maxBuffers = 0; // 0: not given
};
// `invalidFile` names the file of a value that is refused.
std::optional<DeviceSet> devicesFromOptions(const std::vector<ModuleOption>& options,
                                            std::filesystem::path* invalidFile = nullptr);

// What Orvello's file says, or which other file is in the way.
struct ConfigurationPlan {
    std::string text;                      // the file's content, when it can be written
    std::filesystem::path conflictingFile; // otherwise the file in the way
    std::string problem;                   // and what is wrong with it
    unsigned videoNumber = 0;              // Orvello Camera's node number
    bool isExtending = false;              // other devices are kept
};

// Orvello's line. `others`: the options of every other file in modprobe's
// order; `loaded`: the devices of a module loaded already (without Orvello
// Camera), which the line keeps rather than the files' devices; `taken`:
// node numbers in use; `preferred`: Orvello Camera's number of an earlier
// configuration or of the device that exists.
ConfigurationPlan planConfiguration(const std::vector<ModuleOption>& others,
                                    const std::optional<DeviceSet>& loaded,
                                    std::set<unsigned> taken, std::optional<unsigned> preferred);

// Whether a modprobe.d file name sorts after Orvello's file (its options
// then come later).
bool sortsAfterOurs(const std::filesystem::path& file);

} // namespace orvello::sysext::loopback
