#include "ui/shell/CommandLine.h"

#include "ProgramVersion.h"
#include "capture/CaptureSizePreference.h"

namespace orvello {

std::string orvelloHelpText()
{
    return "Usage: orvello [--help | --version | --check]\n"
           "\n"
           "Orvello is a virtual webcam with automatic framing. It lives in the system\n"
           "tray: it captures your real camera, finds your face in every frame, crops and\n"
           "zooms so that you stay in frame, and publishes the result as the camera\n"
           "\"Orvello Camera\" (1920 x 1080, 30 frames per second) to every other program.\n"
           "It can blur the background, lift your eyes toward the camera, mirror the\n"
           "picture and adjust its colours. All face analysis runs on this computer.\n"
           "\n"
           "Its settings are in the settings window (open it from the tray menu).\n"
           "Starting orvello while it runs opens the settings window of the running one.\n"
           "\n"
           "Options:\n"
           "  --capture-size WxH|largest|output\n"
           "                 Which size a camera that offers several is opened at.\n"
           "                 WxH: the smallest size that covers WxH at 30 frames per\n"
           "                 second, else the largest below it. largest: the camera's\n"
           "                 largest size at 30 frames per second. output (the\n"
           "                 default): as 1920x1080, the size of Orvello Camera. Never\n"
           "                 above 4096x2160.\n"
           "  -h, --help     Show this text and exit.\n"
           "  --version      Show the version and exit.\n"
           "  --check        Check why a program does not see Orvello Camera: print one\n"
           "                 line per step with its fix, then exit (status 0 when every\n"
           "                 step is fine, 1 otherwise).\n";
}

std::string orvelloVersionText()
{
    // The std::string in front makes each + a string append, even if the constants are plain
    // character arrays.
    return std::string("orvello ") + kProgramVersion + " (build " + kProgramBuildNumber + ")\n";
}

CaptureSizeOption captureSizeOption(const std::vector<std::string>& arguments)
{
    static const std::string kName = "--capture-size";
    CaptureSizeOption option;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--") {
            break;
        }
        std::optional<std::string> value;
        if (argument == kName) {
            if (i + 1 == arguments.size()) {
                option.error = "orvello: " + kName + " needs a value: WxH, largest or output";
                return option;
            }
            value = arguments[++i];
        } else if (argument.rfind(kName + "=", 0) == 0) {
            value = argument.substr(kName.size() + 1);
        } else {
            continue;
        }
        if (!capture::CaptureSizePreference::parse(*value)) {
            option.error = "orvello: " + kName + " " + *value +
                           ": give WxH (such as 1280x720, at most 4096x2160), largest or output";
            option.value.reset();
            return option;
        }
        option.value = std::move(value);
    }
    return option;
}

bool isCheckRequest(const std::vector<std::string>& arguments)
{
    for (const auto& argument : arguments) {
        if (argument == "--") {
            break;
        }
        if (argument == "--check") {
            return true;
        }
    }
    return false;
}

std::optional<std::string> informationRequest(const std::vector<std::string>& arguments)
{
    // The first informational option wins, wherever it stands, as with most
    // programs; "--" ends the options.
    for (const auto& argument : arguments) {
        // Matching is exact and unknown arguments are skipped: {"-platform", "offscreen",
        // "--version", "--help"} gives the version text, while {"--", "--help"} gives nothing
        // because the scan has already stopped.
        if (argument == "--") {
            break;
        }
        if (argument == "--help" || argument == "-h") {
            return orvelloHelpText();
        }
        if (argument == "--version") {
            return orvelloVersionText();
        }
    }
    return std::nullopt;
}

} // namespace orvello
