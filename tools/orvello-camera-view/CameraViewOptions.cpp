/*
 * Turns the arguments of orvello-camera-view into a CameraViewOptions value and holds the
 * program's help and version texts. The parser reads the command first, then its options from left
 * to right, and stops at the first error with a message for the user. Numbers go through two
 * strict helpers that refuse trailing characters and values out of range. Nothing is printed here;
 * the caller decides where the texts go.
 */
#include "CameraViewOptions.h"

#include "ProgramVersion.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace orvello {

namespace {

// Accepts what strtod reads as long as nothing follows it: "2.5" and "1e3" pass, "5s" does not.
// 86400 itself is still allowed.
std::optional<double> parsePositiveSeconds(const std::string& text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    // strtod also reads "inf" and "nan", so the test below needs isfinite: a comparison with nan
    // is false and would let it through.
    const double value = std::strtod(text.c_str(), &end);
    // At most a day, so the deadline arithmetic stays far from overflow.
    if (end != text.c_str() + text.size() || !std::isfinite(value) || value <= 0 || value > 86400) {
        return std::nullopt;
    }
    return value;
}

// Whole numbers from 1 to the largest 64-bit value. "10.5" and "1e3" fail because characters are
// left over, "+5" because from_chars takes no plus sign, and a larger number because of the
// status.
std::optional<std::int64_t> parsePositiveCount(const std::string& text)
{
    std::int64_t value = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (status != std::errc() || end != text.data() + text.size() || value <= 0) {
        return std::nullopt;
    }
    return value;
}

} // namespace

// The default of 5 seconds and the limits are written out in the text, so a change of
// kDefaultSeconds must be made here too.
std::string cameraViewUsage()
{
    // One line per form, the alternatives after "or:", as manual-page
    // tools read a usage.
    return "Usage: orvello-camera-view list\n"
           "  or:  orvello-camera-view read [--device <name or UID>] [--seconds <s>] "
           "[--frames <n>] [--png <file>] [--verbose]\n"
           "  or:  orvello-camera-view --help | --version\n"
           "\n"
           "Shows the cameras that camera extensions publish through the camera device\n"
           "service ($XDG_RUNTIME_DIR/camera-providers).\n"
           "\n"
           "Commands:\n"
           "  list    List the published devices with their properties and streams.\n"
           "  read    Read frames from a device's output stream; print the frame rate each\n"
           "          second and, at the end, the latency from each frame's host time.\n"
           "          While it reads, the device counts it as a consumer.\n"
           "\n"
           "Options of read:\n"
           "  --device <name or UID>  The device: its UID (any letter case) or exact name.\n"
           "                          Default: the Orvello Camera.\n"
           "  --seconds <s>           Stop after this many seconds (default 5 unless\n"
           "                          --frames is given).\n"
           "  --frames <n>            Stop after this many frames.\n"
           "  --png <file>            Save the last frame received as a PNG file.\n"
           "  --verbose               Print a line for every frame.\n"
           "\n"
           "Other options:\n"
           "  -h, --help              Show this text.\n"
           "  --version               Show the version.\n"
           "\n"
           "Exit status: 0 on success, 1 when the device cannot be read or too few frames\n"
           "arrive, 2 for a wrong command line.\n";
}

std::string cameraViewVersion()
{
    // Starts from a std::string so that + joins text; two plain literals could not be added.
    return std::string("orvello-camera-view ") + kProgramVersion + " (build " +
           kProgramBuildNumber + ")\n";
}

// The error pointer must be valid. It is written only when nothing is returned, and a successful
// parse leaves it as it was.
std::optional<CameraViewOptions> parseCameraViewOptions(const std::vector<std::string>& arguments,
                                                        std::string* error)
{
    CameraViewOptions options;
    if (arguments.empty()) {
        *error = "no command given";
        return std::nullopt;
    }
    const std::string& command = arguments[0];
    // Help and version return before the loop, so whatever follows them is ignored, even unknown
    // options.
    if (command == "-h" || command == "--help" || command == "help") {
        options.command = CameraViewOptions::Command::help;
        return options;
    }
    if (command == "--version") {
        options.command = CameraViewOptions::Command::version;
        return options;
    }
    if (command == "list") {
        options.command = CameraViewOptions::Command::list;
    } else if (command == "read") {
        options.command = CameraViewOptions::Command::read;
    } else {
        *error = "unknown command \"" + command + "\"";
        return std::nullopt;
    }

    // Options may come in any order, and a repeated one replaces the earlier value.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Tested before the check for list, so "list --help" shows the help. An error further left
        // still wins: "read --bogus --help" reports --bogus.
        if (argument == "-h" || argument == "--help") {
            options.command = CameraViewOptions::Command::help;
            return options;
        }
        if (options.command == CameraViewOptions::Command::list) {
            *error = "list takes no options, got \"" + argument + "\"";
            return std::nullopt;
        }
        if (argument == "--verbose") {
            options.isVerbose = true;
            continue;
        }
        // Sorted out before a value is fetched, so an unknown option at the end is called unknown
        // rather than lacking a value.
        const bool takesValue = argument == "--device" || argument == "--seconds" ||
                                argument == "--frames" || argument == "--png";
        if (!takesValue) {
            *error = "unknown option \"" + argument + "\"";
            return std::nullopt;
        }
        if (i + 1 >= arguments.size()) {
            *error = argument + " needs a value";
            return std::nullopt;
        }
        // Steps past the value, so the loop does not see it as an option. It is taken whatever it
        // looks like: "--device --help" asks for a device named "--help".
        const std::string& value = arguments[++i];
        if (argument == "--device") {
            if (value.empty()) {
                *error = "--device needs a name or UID";
                return std::nullopt;
            }
            options.device = value;
        } else if (argument == "--seconds") {
            options.seconds = parsePositiveSeconds(value);
            if (!options.seconds) {
                *error = "--seconds needs a number of seconds above 0 and at most 86400, got \"" +
                         value + "\"";
                return std::nullopt;
            }
        } else if (argument == "--frames") {
            options.frames = parsePositiveCount(value);
            if (!options.frames) {
                *error = "--frames needs a whole number above 0, got \"" + value + "\"";
                return std::nullopt;
            }
        } else {
            // Only --png is left here, since takesValue let just four names through.
            if (value.empty()) {
                *error = "--png needs a file name";
                return std::nullopt;
            }
            options.pngPath = std::filesystem::path(value);
        }
    }
    // The default applies only when no limit was given. "read --frames 100" therefore has no time
    // limit and waits until the frames arrive or a signal comes.
    if (options.command == CameraViewOptions::Command::read && !options.seconds &&
        !options.frames) {
        options.seconds = CameraViewOptions::kDefaultSeconds;
    }
    return options;
}

} // namespace orvello
