#include "ui/shell/SystemCheckCommand.h"

#include "systemcheck/SystemCheck.h"
#include "ui/shell/CommandLine.h"

#include <QCoreApplication>
#include <cstdio>

namespace orvello {

int runSystemCheckCommand(int argc, char** argv)
{
    // Qt D-Bus wants an application object; a core one opens no display.
    QCoreApplication application(argc, argv);
    systemcheck::SystemProbes probes;
    auto version = orvelloVersionText();
    while (!version.empty() && version.back() == '\n') {
        version.pop_back();
    }
    const auto report = systemcheck::SystemCheck(probes.environment(version)).run();
    std::fputs(report.text().c_str(), stdout);
    std::fflush(stdout);
    return report.isHealthy() ? 0 : 1;
}

} // namespace orvello
