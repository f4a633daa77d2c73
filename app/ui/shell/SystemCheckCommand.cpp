#include "ui/shell/SystemCheckCommand.h"

#include "model/AppViewModel.h"
#include "shared/CommonConfig.h"
#include "ui/shell/CommandLine.h"
#include "ui/shell/SingleInstance.h"

#include <QCoreApplication>
#include <cstdio>

namespace orvello {

QByteArray cameraAnswer(const AppViewModel& viewModel)
{
    QString name;
    for (const auto& device : viewModel.availableCameras.get()) {
        if (device.id == viewModel.selectedCameraID.get()) {
            name = device.name;
        }
    }
    name.replace(QLatin1Char('\t'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return (viewModel.isCaptureActive.get() ? QByteArrayLiteral("1\t") : QByteArrayLiteral("0\t")) +
           name.toUtf8();
}

std::optional<systemcheck::ApplicationCamera> parseCameraAnswer(const QByteArray& answer)
{
    if (answer.size() < 2 || (answer[0] != '0' && answer[0] != '1') || answer[1] != '\t') {
        return std::nullopt;
    }
    systemcheck::ApplicationCamera camera;
    camera.isCapturing = answer[0] == '1';
    camera.name = QString::fromUtf8(answer.mid(2)).toStdString();
    return camera;
}

int runSystemCheckCommand(int argc, char** argv)
{
    // Qt D-Bus wants an application object; a core one opens no display.
    QCoreApplication application(argc, argv);
    systemcheck::SystemProbes probes;
    auto version = orvelloVersionText();
    while (!version.empty() && version.back() == '\n') {
        version.pop_back();
    }
    auto environment = probes.environment(version);
    environment.applicationCamera = []() -> std::optional<systemcheck::ApplicationCamera> {
        const QString appId = QString::fromLatin1(CommonConfig::appBundleId.data(),
                                                  qsizetype(CommonConfig::appBundleId.size()));
        const auto answer = SingleInstance::askCamera(appId);
        return answer ? parseCameraAnswer(*answer) : std::nullopt;
    };
    const auto report = systemcheck::SystemCheck(std::move(environment)).run();
    std::fputs(report.text().c_str(), stdout);
    std::fflush(stdout);
    return report.isHealthy() ? 0 : 1;
}

} // namespace orvello
