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
    return orvello::MiranoApp::main(argc, argv);
}
