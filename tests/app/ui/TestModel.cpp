/*
 * Puts the application model on fakes that record calls instead of acting on them, so a test can
 * drive the model and then read what it asked for. The constructor redirects the runtime and
 * config directories to a temporary one and opens the defaults file there; environment() then
 * hands out these parts. The environment points at the defaults and its factories capture the
 * TestModel, so it must outlive the models made from it.
 */
#include "TestModel.h"

#include "UiTestEnvironment.h"
#include "link/ExtensionManager.h"
#include "model/VirtualCameraMonitor.h"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace orvello::test {

int RecordingPipeline::count(const std::string& call) const
{
    // Compares whole strings: "selectCamera" alone does not count an entry "selectCamera cam1",
    // since the ID is part of the text.
    return int(std::count(calls.begin(), calls.end(), call));
}

int RecordingSystemExtensions::count(sysext::SystemExtensionRequest::Kind kind) const
{
    return int(std::count_if(requests.begin(), requests.end(),
                             [kind](const auto& request) { return request->kind() == kind; }));
}

std::optional<QString> FakeLoginItem::registerItem()
{
    // Recorded before the error check, so a failed attempt counts as a call too, while status_
    // stays as it was.
    calls.push_back("register");
    if (error) {
        return error;
    }
    status_ = statusAfterRegistering;
    return std::nullopt;
}

std::optional<QString> FakeLoginItem::unregisterItem()
{
    calls.push_back("unregister");
    if (error) {
        return error;
    }
    status_ = Status::notRegistered;
    return std::nullopt;
}

TestModel::TestModel() : pipeline(std::make_shared<RecordingPipeline>())
{
    ensureApplication();
    const QByteArray path = directory.path().toLocal8Bit();
    // Environment variables belong to the process, so the TestModel constructed last decides the
    // directories for everything that reads them afterwards.
    setenv("XDG_RUNTIME_DIR", path.constData(), 1);
    setenv("XDG_CONFIG_HOME", path.constData(), 1);
    defaults = std::make_unique<UserDefaults>(directory.filePath(QStringLiteral("defaults.conf")));
}

// Members go in reverse order of declaration, so the defaults are destroyed before the temporary
// directory that holds their file.
TestModel::~TestModel() = default;

AppViewModel::Environment TestModel::environment()
{
    AppViewModel::Environment environment;
    environment.defaults = defaults.get();
    environment.makeMonitor = [] {
        return VirtualCameraMonitor::create();
    };
    // Hands out the same recorder on every call, which lets the test read its calls through the
    // pipeline member.
    environment.makePipeline = [this] {
        return pipeline;
    };
    environment.makeExtensionManager = [this] {
        return std::make_unique<ExtensionManager>(systemExtensions);
    };
    return environment;
}

std::shared_ptr<AppViewModel> TestModel::makeModel()
{
    return AppViewModel::create(environment());
}

PreviewImage TestModel::testPicture(int width, int height)
{
    QImage picture(width, height, QImage::Format_ARGB32);
    {
        // The inner block ends the painter before the pixels are read below.
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        QLinearGradient wall(0, 0, width, height);
        wall.setColorAt(0, QColor(0x3a, 0x4a, 0x5e));
        wall.setColorAt(1, QColor(0x1c, 0x24, 0x30));
        painter.fillRect(picture.rect(), wall);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0xe0, 0xb8, 0x98));
        painter.drawEllipse(QPointF(width / 2.0, height * 0.42), width * 0.09, height * 0.2);
        painter.setBrush(QColor(0x2d, 0x6c, 0xa8));
        painter.drawRoundedRect(QRectF(width * 0.33, height * 0.66, width * 0.34, height * 0.5), 40,
                                40);
    }
    const std::size_t bytesPerRow = std::size_t(picture.bytesPerLine());
    // The frame gets its own copy, since the QImage and its buffer end with this function. At 640
    // by 360, a row takes 2560 bytes.
    std::shared_ptr<std::uint8_t[]> pixels(new std::uint8_t[bytesPerRow * std::size_t(height)]);
    std::memcpy(pixels.get(), picture.constBits(), bytesPerRow * std::size_t(height));
    return PreviewImage(width, height, bytesPerRow, pixels);
}

void TestModel::deliverFrame(AppViewModel& model, const PreviewImage& image)
{
    model.isPreviewEnabled = true;
    model.didChangeCaptureActive(true);
    // Lets work queued by the capture report run before the frame arrives.
    pumpEvents();
    model.didOutputFrame(image, std::nullopt, Rect{0, 0, 1, 1});
}

} // namespace orvello::test
