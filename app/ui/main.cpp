#include "capture/CaptureSizePreference.h"
#include "ui/shell/CommandLine.h"
#include "ui/shell/MiranoApp.h"
#include "ui/shell/SystemCheckCommand.h"

#include <cstdio>

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (const auto text = orvello::informationRequest(arguments)) {
        std::fputs(text->c_str(), stdout);
        return 0;
    }
    if (orvello::isCheckRequest(arguments)) {
        return orvello::runSystemCheckCommand(argc, argv);
    }
    const auto captureSize = orvello::captureSizeOption(arguments);
    if (!captureSize.error.empty()) {
        std::fprintf(stderr, "%s\n", captureSize.error.c_str());
        return 2;
    }
    if (captureSize.value) {
        // Every camera this process opens is asked for this size.
        orvello::capture::CaptureSizePreference::setProcessDefault(
            *orvello::capture::CaptureSizePreference::parse(*captureSize.value));
    }
    return orvello::MiranoApp::main(argc, argv);
}
