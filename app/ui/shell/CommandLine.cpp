#include "ui/shell/CommandLine.h"

#include "ProgramVersion.h"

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
           "Orvello has no options for what it does: its settings are in the settings\n"
           "window (open it from the tray menu). Starting orvello while it runs opens\n"
           "the settings window of the running one.\n"
           "\n"
           "Options:\n"
           "  -h, --help     Show this text and exit.\n"
           "  --version      Show the version and exit.\n"
           "  --check        Check why a program does not see Orvello Camera: print one\n"
           "                 line per step with its fix, then exit (status 0 when every\n"
           "                 step is fine, 1 otherwise).\n";
}

std::string orvelloVersionText()
{
    return std::string("orvello ") + kProgramVersion + " (build " + kProgramBuildNumber + ")\n";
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
