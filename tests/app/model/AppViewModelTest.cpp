#include "model/AppViewModel.h"

#include "LogCapture.h"
#include "dispatch/MainQueue.h"
#include "link/ExtensionManager.h"
#include "model/VirtualCameraMonitor.h"
#include "pipeline/FrameRenderer.h"
#include "qtfoundation/UserDefaults.h"
#include "shared/VirtualCameraDemand.h"

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace orvello;
using namespace std::chrono_literals;

namespace {

// Records what the model asks of the pipeline.
class RecordingPipeline final : public CameraPipelineControl {
public:
    // Commands go into one ordered list, because tests check how often they came and which came
    // last. Settings only overwrite a field, since their latest value is what matters.
    void startCapture() override { calls.push_back("startCapture"); }
    void stopCapture() override { calls.push_back("stopCapture"); }
    void selectCamera(const QString& uniqueID) override
    {
        // The id becomes part of the entry, so counting "selectCamera a" leaves out choices of
        // other cameras.
        calls.push_back("selectCamera " + uniqueID.toStdString());
    }
    void devicesChanged() override { calls.push_back("devicesChanged"); }
    void setZoomFactor(double value) override
    {
        zoomFactor = value;
        ++settingsReceived;
    }
    void setFaceTrackingEnabled(bool value) override
    {
        isFaceTrackingEnabled = value;
        ++settingsReceived;
    }
    void setSmoothingFactor(double value) override
    {
        smoothingFactor = value;
        ++settingsReceived;
    }
    void setHeadPosition(HeadPosition value) override
    {
        headPosition = value;
        ++settingsReceived;
    }
    void setCurrentEffects(const VideoEffects& value) override
    {
        effects = value;
        ++effectsReceived;
    }
    // A test fills this in to play a pipeline that settled on a camera by itself. Until then it is
    // empty and the model's own choice stands.
    std::optional<QString> selectedDeviceID() const override { return selected; }
    void setDelegate(std::weak_ptr<CameraPipelineDelegate> value) override
    {
        // Held weakly, so the recorder, which the fixture keeps, does not keep a model alive after
        // the test has dropped it.
        delegate = std::move(value);
    }

    // Compares the whole entry, so a command with an argument has to be counted together with that
    // argument.
    int count(const std::string& call) const
    {
        return int(std::count(calls.begin(), calls.end(), call));
    }

    std::vector<std::string> calls;
    // The starting values here differ from those a first launch sends: -1 against 1.6 for zoom,
    // false against true for face tracking, -1 against 0.08 for smoothing, and center against
    // upperThird. A setting that never arrived is therefore noticed there.
    double zoomFactor = -1;
    bool isFaceTrackingEnabled = false;
    double smoothingFactor = -1;
    HeadPosition headPosition = HeadPosition::center;
    VideoEffects effects;
    int settingsReceived = 0;
    int effectsReceived = 0;
    std::optional<QString> selected;
    std::weak_ptr<CameraPipelineDelegate> delegate;
};

class AppViewModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The monitor and the extension manager must never touch the real
        // user's runtime directory.
        setenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit().constData(), 1);
        setenv("XDG_CONFIG_HOME", runtime_.path().toLocal8Bit().constData(), 1);
        // The file lies in a directory created anew for each test, so nothing carries over between
        // tests. Within one test, a second model reads what the first one stored.
        defaults_ =
            std::make_unique<UserDefaults>(runtime_.filePath(QStringLiteral("defaults.conf")));
    }

    // Each call puts a new recorder into pipeline_, so after a second call only the traffic of the
    // second model is visible. The test owns the returned model and decides when it goes away.
    std::shared_ptr<AppViewModel> makeModel()
    {
        pipeline_ = std::make_shared<RecordingPipeline>();
        AppViewModel::Environment environment;
        // A plain pointer: the fixture keeps ownership, and the store has to outlive the model
        // that uses it.
        environment.defaults = defaults_.get();
        environment.makeMonitor = [] {
            return VirtualCameraMonitor::create();
        };
        // The model gets the same recorder the fixture holds, which is how a test sees what was
        // sent.
        environment.makePipeline = [this] {
            return pipeline_;
        };
        environment.makeExtensionManager = [] {
            return std::make_unique<ExtensionManager>();
        };
        return AppViewModel::create(std::move(environment));
    }

    PreviewImage someImage() const
    {
        // Two rows of 8 bytes, two pixels of 4 bytes each, make 16 bytes; the braces set them to
        // zero. Each call allocates its own block, so two images alive at the same time differ in
        // their pixel address even though their contents are equal.
        std::shared_ptr<std::uint8_t[]> pixels(new std::uint8_t[16]{});
        return PreviewImage(2, 2, 8, pixels);
    }

    // Runs the main queue for a moment so that reports the model has queued there are carried out
    // before the test looks.
    static void pumpMainQueue() { dispatch::RunLoop::runFor(20ms); }

    // Declared first and therefore destroyed last, so the directory still exists while the
    // settings store and the recorder are torn down.
    QTemporaryDir runtime_;
    std::unique_ptr<UserDefaults> defaults_;
    std::shared_ptr<RecordingPipeline> pipeline_;
};

} // namespace

TEST_F(AppViewModelTest, FirstLaunchHasTheDefaultsAndWritesNothing)
{
    auto model = makeModel();
    EXPECT_EQ(model->zoomFactor.get(), 1.6);
    EXPECT_TRUE(model->isFaceTrackingEnabled.get());
    EXPECT_EQ(model->smoothing.get(), 0.08);
    EXPECT_EQ(model->headPosition.get(), HeadPosition::upperThird);
    EXPECT_EQ(model->effects.get(), VideoEffects{});
    EXPECT_TRUE(model->isEnabled.get());
    EXPECT_FALSE(model->isPreviewEnabled.get());
    EXPECT_EQ(model->statusMessage.get(), QStringLiteral("Ready"));
    // Loading must not write: a store without keys after the start shows that the defaults were
    // applied in memory only.
    EXPECT_TRUE(defaults_->keys().isEmpty());
    // Every setting still reaches the pipeline once, and nothing starts.
    EXPECT_EQ(pipeline_->zoomFactor, 1.6);
    EXPECT_EQ(pipeline_->smoothingFactor, 0.08);
    EXPECT_EQ(pipeline_->headPosition, HeadPosition::upperThird);
    EXPECT_TRUE(pipeline_->calls.empty());
    // The recorder holds its delegate weakly, so a reference that has not expired proves that the
    // model registered itself while it was being created.
    EXPECT_FALSE(pipeline_->delegate.expired());
}

// Follows five settings from the store through the model to the pipeline. Each stored value
// differs from its default, 3.0 against 1.6 for zoom for example, so a key that is not read shows
// up in the model.
TEST_F(AppViewModelTest, StoredSettingsReachThePipeline)
{
    VideoEffects stored;
    stored.isMirrored = true;
    stored.warmth = 0.4;
    defaults_->setDouble(QStringLiteral("zoomFactor"), 3.0); // the end of the zoom slider
    defaults_->setBool(QStringLiteral("faceTrackingEnabled"), false);
    defaults_->setDouble(QStringLiteral("smoothing"), 0.2);
    defaults_->setString(QStringLiteral("headPosition"), QStringLiteral("center"));
    defaults_->setData(QStringLiteral("videoEffects"), *stored.encodedJson());

    auto model = makeModel();
    EXPECT_EQ(model->zoomFactor.get(), 3.0);
    EXPECT_FALSE(model->isFaceTrackingEnabled.get());
    EXPECT_EQ(model->smoothing.get(), 0.2);
    EXPECT_EQ(model->headPosition.get(), HeadPosition::center);
    EXPECT_EQ(model->effects.get(), stored);
    EXPECT_EQ(pipeline_->zoomFactor, 3.0);
    EXPECT_FALSE(pipeline_->isFaceTrackingEnabled);
    EXPECT_EQ(pipeline_->smoothingFactor, 0.2);
    EXPECT_EQ(pipeline_->headPosition, HeadPosition::center);
    EXPECT_EQ(pipeline_->effects, stored);
}

TEST_F(AppViewModelTest, UnusableStoredValuesKeepTheDefaults)
{
    defaults_->setString(QStringLiteral("headPosition"), QStringLiteral("lowerThird"));
    // A record with only one field is not taken over in part. The mirror flag it carries is
    // dropped, and the effects stay entirely at their defaults.
    defaults_->setData(QStringLiteral("videoEffects"), QByteArray(R"({"isMirrored":true})"));
    auto model = makeModel();
    EXPECT_EQ(model->headPosition.get(), HeadPosition::upperThird);
    EXPECT_EQ(model->effects.get(), VideoEffects{});
    // Falling back does not touch the store: the unknown name is still there after the model was
    // built.
    EXPECT_EQ(defaults_->stringForKey(QStringLiteral("headPosition")),
              QStringLiteral("lowerThird"));
}

// The settings file as a user or another program may leave it: every line
// but one holds a good value. The bad one, which no frame can be made with,
// keeps its default, is named in one log line and stays in the file as it
// was; the good ones load.
TEST_F(AppViewModelTest, AStoredSettingThatCannotMakeAPictureFallsBackToItsDefaultAlone)
{
    struct Case {
        const char* key;
        const char* stored;
    };
    const Case cases[] = {
        {"zoomFactor", "inf"},          {"zoomFactor", "1e308"},
        {"zoomFactor", "nan"},          {"zoomFactor", "abc"},
        {"zoomFactor", "100.5"},        {"zoomFactor", "-inf"},
        {"smoothing", "inf"},           {"smoothing", "abc"},
        {"smoothing", "nan"},           {"smoothing", "-inf"},
        {"faceTrackingEnabled", "abc"}, {"faceTrackingEnabled", "2"},
        {"headPosition", "lowerThird"},
    };
    const std::map<std::string, std::string> good = {{"zoomFactor", "2.5"},
                                                     {"faceTrackingEnabled", "false"},
                                                     {"smoothing", "0.2"},
                                                     {"headPosition", "center"}};
    int index = 0;
    for (const Case& bad : cases) {
        SCOPED_TRACE(std::string(bad.key) + "=" + bad.stored);
        // A file of its own per case: QSettings caches a file's contents in
        // the process and may not notice a rewrite within the same second.
        const QString path = runtime_.filePath(QStringLiteral("MiranoApp-%1.ini").arg(++index));
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            std::string text = "[General]\n";
            for (const auto& [key, value] : good) {
                text += key + "=" + (key == bad.key ? std::string(bad.stored) : value) + "\n";
            }
            file.write(text.c_str());
        }
        defaults_ = std::make_unique<UserDefaults>(path);
        orvello::testing::LogCapture log;
        auto model = makeModel();

        const QString badKey = QString::fromLatin1(bad.key);
        const auto isBad = [&](const char* key) {
            return badKey == QLatin1StringView(key);
        };
        EXPECT_EQ(model->zoomFactor.get(), isBad("zoomFactor") ? 1.6 : 2.5);
        EXPECT_EQ(pipeline_->zoomFactor, model->zoomFactor.get());
        EXPECT_EQ(model->isFaceTrackingEnabled.get(), isBad("faceTrackingEnabled"));
        EXPECT_EQ(model->smoothing.get(), isBad("smoothing") ? 0.08 : 0.2);
        EXPECT_EQ(pipeline_->smoothingFactor, model->smoothing.get());
        EXPECT_EQ(model->headPosition.get(),
                  isBad("headPosition") ? HeadPosition::upperThird : HeadPosition::center);

        int linesNamingTheKey = 0;
        for (const auto& line : log.lines()) {
            linesNamingTheKey +=
                line.message.find("\"" + std::string(bad.key) + "\"") != std::string::npos;
        }
        EXPECT_EQ(linesNamingTheKey, 1);
        EXPECT_EQ(log.lines().size(), 1u);
        // Nothing unusable is written back: the bad value stays as it was.
        defaults_->synchronize();
        EXPECT_EQ(UserDefaults(path).objectForKey(badKey)->toString(),
                  QString::fromLatin1(bad.stored));
    }
}

TEST_F(AppViewModelTest, AnEffectsRecordWithANumberNoDoubleHoldsFallsBackAlone)
{
    // JSON has no infinity; a number too large for a double fails the
    // record as a whole, which keeps the defaults and stays as stored.
    VideoEffects stored;
    stored.isMirrored = true;
    stored.contrast = 7.0;
    QByteArray json = *stored.encodedJson();
    json.replace("\"contrast\":7", "\"contrast\":1e999");
    ASSERT_TRUE(json.contains("1e999")) << json.constData();
    defaults_->setData(QStringLiteral("videoEffects"), json);
    defaults_->setDouble(QStringLiteral("zoomFactor"), 2.0);

    orvello::testing::LogCapture log;
    auto model = makeModel();
    EXPECT_EQ(model->effects.get(), VideoEffects{});
    EXPECT_EQ(pipeline_->effects, VideoEffects{});
    EXPECT_EQ(model->zoomFactor.get(), 2.0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].message.find("\"videoEffects\""), std::string::npos);
    EXPECT_EQ(defaults_->dataForKey(QStringLiteral("videoEffects")), json);
}

// Presence decides, not the value: any finite number loads as it is stored,
// reaches the pipeline and is written back, with no line; and every one of
// them still makes a picture on the frame path, which takes each within
// what it can use (a zoom of 0 frames as 1, a colour value beyond its
// control acts as the control's end).
TEST_F(AppViewModelTest, AFiniteStoredValueLoadsAsItIsAndStillMakesAPicture)
{
    struct Case {
        const char* name;
        std::optional<double> zoomFactor;
        std::optional<double> smoothing;
        std::optional<VideoEffects> effects;
    };
    const auto effectsWith = [](auto change) {
        VideoEffects effects;
        change(effects);
        return effects;
    };
    const Case cases[] = {
        {"zoom 0", 0.0, {}, {}},
        {"zoom -3", -3.0, {}, {}},
        {"zoom 0.5", 0.5, {}, {}},
        {"zoom 3.5", 3.5, {}, {}},
        {"zoom 100", 100.0, {}, {}},
        {"zoom 1e-300", 1e-300, {}, {}},
        {"smoothing 0", {}, 0.0, {}},
        {"smoothing -0.1", {}, -0.1, {}},
        {"smoothing 3", {}, 3.0, {}},
        {"smoothing 1e308", {}, 1e308, {}},
        {"smoothing -1e308", {}, -1e308, {}},
        {"brightness 1e308", {}, {}, effectsWith([](VideoEffects& e) { e.brightness = 1e308; })},
        {"brightness -1e308", {}, {}, effectsWith([](VideoEffects& e) { e.brightness = -1e308; })},
        {"brightness -1", {}, {}, effectsWith([](VideoEffects& e) { e.brightness = -1; })},
        {"contrast 0", {}, {}, effectsWith([](VideoEffects& e) { e.contrast = 0; })},
        {"contrast -1e308", {}, {}, effectsWith([](VideoEffects& e) { e.contrast = -1e308; })},
        {"contrast 1e308", {}, {}, effectsWith([](VideoEffects& e) { e.contrast = 1e308; })},
        {"saturation -1e308", {}, {}, effectsWith([](VideoEffects& e) { e.saturation = -1e308; })},
        {"warmth 1e308", {}, {}, effectsWith([](VideoEffects& e) { e.warmth = 1e308; })},
        {"warmth -1e308", {}, {}, effectsWith([](VideoEffects& e) { e.warmth = -1e308; })},
        {"warmth 3.25", {}, {}, effectsWith([](VideoEffects& e) { e.warmth = 3.25; })},
        {"strengths 1e308", {}, {}, effectsWith([](VideoEffects& e) {
             e.isBackgroundBlurEnabled = e.isEyeContactEnabled = true;
             e.blurStrength = e.eyeContactStrength = 1e308;
         })},
    };
    // A camera frame with detail everywhere, however closely it is cropped.
    auto camera = media::PixelBuffer::create(640, 480, media::kPixelFormat32BGRA);
    for (int y = 0; y < 480; ++y) {
        std::uint8_t* row = camera->baseAddress() + std::size_t(y) * camera->bytesPerRow();
        for (int x = 0; x < 640; ++x) {
            row[4 * x + 0] = std::uint8_t(x * 37 % 256);
            row[4 * x + 1] = std::uint8_t(y * 53 % 256);
            row[4 * x + 2] = std::uint8_t((x + y) * 29 % 256);
            row[4 * x + 3] = 255;
        }
    }
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        defaults_ = std::make_unique<UserDefaults>(
            runtime_.filePath(QStringLiteral("finite-%1.ini").arg(++index)));
        if (c.zoomFactor) {
            defaults_->setDouble(QStringLiteral("zoomFactor"), *c.zoomFactor);
        }
        if (c.smoothing) {
            defaults_->setDouble(QStringLiteral("smoothing"), *c.smoothing);
        }
        if (c.effects) {
            defaults_->setData(QStringLiteral("videoEffects"), *c.effects->encodedJson());
        }
        orvello::testing::LogCapture log;
        auto model = makeModel();
        EXPECT_EQ(model->zoomFactor.get(), c.zoomFactor.value_or(1.6));
        EXPECT_EQ(model->smoothing.get(), c.smoothing.value_or(0.08));
        EXPECT_EQ(model->effects.get(), c.effects.value_or(VideoEffects{}));
        EXPECT_EQ(pipeline_->zoomFactor, model->zoomFactor.get());
        EXPECT_EQ(pipeline_->smoothingFactor, model->smoothing.get());
        EXPECT_EQ(pipeline_->effects, model->effects.get());
        EXPECT_TRUE(log.lines().empty()) << log.lines().front().message;
        if (c.zoomFactor) {
            EXPECT_EQ(defaults_->numberForKey(QStringLiteral("zoomFactor")), *c.zoomFactor);
        }

        // The frame path with what the pipeline received.
        FrameRenderer renderer(runtime_.filePath(QStringLiteral("no-models")).toStdString());
        renderer.faceTracker().setSmoothingFactor(pipeline_->smoothingFactor);
        FrameRenderer::Settings settings;
        settings.effects = pipeline_->effects;
        settings.isFaceTrackingEnabled = pipeline_->isFaceTrackingEnabled;
        settings.zoomFactor = pipeline_->zoomFactor;
        std::optional<FrameRenderer::Output> output;
        for (int frame = 0; frame < 40; ++frame) {
            output = renderer.render(camera, settings);
        }
        ASSERT_TRUE(output && output->frame);
        EXPECT_GT(output->crop.width, 0.0);
        const media::PixelBuffer& picture = *output->frame;
        double sum = 0, squares = 0;
        int brightest = 0;
        const int step = 7; // a sample of the pixels is enough
        int samples = 0;
        for (int y = 0; y < picture.height(); y += step) {
            const std::uint8_t* row =
                picture.baseAddress() + std::size_t(y) * picture.bytesPerRow();
            for (int x = 0; x < picture.width(); x += step) {
                const std::uint8_t* pixel = row + 4 * x;
                const double grey = (pixel[0] + pixel[1] + pixel[2]) / 3.0;
                sum += grey;
                squares += grey * grey;
                brightest = std::max({brightest, int(pixel[0]), int(pixel[1]), int(pixel[2])});
                ++samples;
            }
        }
        const double mean = sum / samples;
        const double spread = std::sqrt(std::max(0.0, squares / samples - mean * mean));
        EXPECT_GT(brightest, 32) << "the picture is black";
        EXPECT_GT(spread, 4.0) << "the picture is one flat colour (mean " << mean << ")";
    }
}

TEST_F(AppViewModelTest, EqualEffectsWriteNothingButEqualZoomWritesAgain)
{
    auto model = makeModel();
    // Creating the model has already delivered the effects, so the check needs the count from this
    // point on.
    const int effectsBefore = pipeline_->effectsReceived;
    model->effects = VideoEffects{};
    EXPECT_EQ(pipeline_->effectsReceived, effectsBefore);
    EXPECT_FALSE(defaults_->hasObject(QStringLiteral("videoEffects")));

    // The zoom is 1.6 already, and assigning it still creates the key. Effects behave differently:
    // assigning an equal record above neither stored it nor sent it.
    model->zoomFactor = 1.6;
    EXPECT_TRUE(defaults_->hasObject(QStringLiteral("zoomFactor")));

    VideoEffects blurred;
    blurred.isBackgroundBlurEnabled = true;
    model->effects = blurred;
    EXPECT_EQ(pipeline_->effects, blurred);
    EXPECT_EQ(VideoEffects::decodeJson(*defaults_->dataForKey(QStringLiteral("videoEffects"))),
              blurred);
}

TEST_F(AppViewModelTest, AnEffectsRecordThatCannotBeEncodedStillReachesThePipeline)
{
    auto model = makeModel();
    VideoEffects broken;
    // JSON has no notation for infinity, so this record cannot be stored. Sending it to the
    // pipeline does not depend on storing it, and the picture still follows the setting in memory.
    broken.brightness = std::numeric_limits<double>::infinity();
    model->effects = broken;
    EXPECT_EQ(pipeline_->effects.brightness, broken.brightness);
    EXPECT_FALSE(defaults_->hasObject(QStringLiteral("videoEffects")));
}

TEST_F(AppViewModelTest, TwoTriggersForOneChangeGiveOneStart)
{
    auto model = makeModel();
    model->isPreviewEnabled = true; // change handling applies the demand
    model->applyCaptureDemand();    // and so does the menu action
    // The second trigger finds that the demand has not changed, so it must not add a start. The
    // pause below checks the same for stopping.
    EXPECT_EQ(pipeline_->count("startCapture"), 1);
    EXPECT_EQ(model->statusMessage.get(), QStringLiteral("Starting camera..."));
    model->isEnabled = false;
    model->applyCaptureDemand();
    EXPECT_EQ(pipeline_->count("stopCapture"), 1);
}

TEST_F(AppViewModelTest, APollRepeatingItsValueNotifiesNothing)
{
    auto model = makeModel();
    // A new model does not start out as idle, so this first report is a real change. It is sent
    // before subscribing to keep it out of the count.
    model->handleVirtualCameraDemand(VirtualCameraDemand::idle);
    int notifications = 0;
    auto subscription = model->objectWillChange().subscribe([&] { ++notifications; });
    for (int i = 0; i < 5; ++i) {
        model->handleVirtualCameraDemand(VirtualCameraDemand::idle);
    }
    EXPECT_EQ(notifications, 0);
    EXPECT_TRUE(pipeline_->calls.empty());

    // The first differing value acts at once, which shows that the silence above came from the
    // repetition and not from a model that ignores the poll.
    model->handleVirtualCameraDemand(VirtualCameraDemand::streaming);
    EXPECT_EQ(pipeline_->count("startCapture"), 1);
}

// Without a usable runtime directory nothing can be published: the status
// names that cause rather than blaming the extension.
TEST_F(AppViewModelTest, WithoutARuntimeDirectoryTheStatusNamesIt)
{
    // A copy of the bytes, so it stays valid while the loop below changes and unsets the variable.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // Three unusable settings: not set, not absolute, and absolute but not existing. The cast
    // gives the list a single element type, which could not be deduced from a bare nullptr next to
    // string literals.
    for (const char* value :
         {static_cast<const char*>(nullptr), "relative/dir", "/nonexistent/run"}) {
        SCOPED_TRACE(value ? value : "unset");
        if (value) {
            setenv("XDG_RUNTIME_DIR", value, 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        // Created after the variable was changed, so each round's model meets the directory under
        // test.
        auto model = makeModel();
        model->handleVirtualCameraDemand(VirtualCameraDemand::unavailable);
        EXPECT_EQ(model->statusLine(),
                  QStringLiteral("No private runtime directory (XDG_RUNTIME_DIR): the virtual "
                                 "camera cannot be published"));
    }
    // With the usable directory back, the same unavailable state yields the general message again,
    // so the special text depends on the directory and not on the demand alone.
    setenv("XDG_RUNTIME_DIR", runtime.constData(), 1);
    auto model = makeModel();
    EXPECT_EQ(model->statusLine(), QStringLiteral("Camera extension missing or needs an update"));
}

TEST_F(AppViewModelTest, StatusLineFollowsTheStateInOrder)
{
    auto model = makeModel();
    EXPECT_EQ(model->statusLine(), QStringLiteral("Camera extension missing or needs an update"));
    model->handleVirtualCameraDemand(VirtualCameraDemand::idle);
    EXPECT_EQ(model->statusLine(), QStringLiteral("Ready - camera off"));

    model->handleVirtualCameraDemand(VirtualCameraDemand::streaming);
    EXPECT_EQ(model->statusLine(), QStringLiteral("Starting camera..."));
    model->didChangeCaptureActive(true);
    pumpMainQueue();
    EXPECT_EQ(model->statusLine(), QStringLiteral("Virtual camera in use"));

    // The reader left: the camera runs on for it a moment...
    model->handleVirtualCameraDemand(VirtualCameraDemand::idle);
    EXPECT_EQ(model->statusLine(), QStringLiteral("Virtual camera in use"));
    model->isPreviewEnabled = true;
    model->isEnabled = false;
    EXPECT_EQ(model->statusLine(), QStringLiteral("Paused"));
    model->isEnabled = true;
    model->didChangeCaptureActive(true);
    pumpMainQueue();
    // ... but switching automatic capture off ended that: the preview alone.
    EXPECT_EQ(model->statusLine(), QStringLiteral("Preview active"));
}

TEST_F(AppViewModelTest, AFailureStaysVisibleUntilTheDemandEnds)
{
    auto model = makeModel();
    // The preview is the only source of demand in this test, so switching it off further down ends
    // the demand completely.
    model->isPreviewEnabled = true;
    model->didUpdateStatus(
        QStringLiteral("Camera access is not available. Please add your user to the video group or "
                       "allow it in your desktop's privacy settings."));
    pumpMainQueue();
    EXPECT_EQ(model->statusLine(),
              QStringLiteral("Camera access is not available. Please add your user to the video "
                             "group or allow it in your desktop's privacy settings."));
    model->handleVirtualCameraDemand(VirtualCameraDemand::unavailable); // the poll goes on
    EXPECT_EQ(model->statusLine(),
              QStringLiteral("Camera access is not available. Please add your user to the video "
                             "group or allow it in your desktop's privacy settings."));
    // Still the single start caused by the preview. Neither the failure report nor the next poll
    // result starts the camera again.
    EXPECT_EQ(pipeline_->count("startCapture"), 1);
    // With the demand gone the failure no longer applies, and the line goes back to describing the
    // extension, which the poll last reported as unavailable.
    model->isPreviewEnabled = false;
    EXPECT_EQ(model->statusLine(), QStringLiteral("Camera extension missing or needs an update"));
}

TEST_F(AppViewModelTest, FramesAfterTheDemandEndedChangeNothing)
{
    auto model = makeModel();
    model->isPreviewEnabled = true;
    model->didOutputFrame(someImage(), Rect{0.1, 0.2, 0.3, 0.4}, Rect{0, 0, 0.5, 0.5});
    ASSERT_TRUE(model->previewImage.get());
    model->stop();
    // Images are told apart by the address of their pixels, and a missing image gives null. The
    // comparison holds whether stop keeps the last picture or clears it; what matters is that the
    // late frame does not change it.
    const auto pixelsOf = [](const std::optional<PreviewImage>& image) {
        return image ? image->pixels() : nullptr;
    };
    const auto* pixelsAtStop = pixelsOf(model->previewImage.get());
    model->didOutputFrame(someImage(), Rect{0.5, 0.5, 0.1, 0.1}, Rect{0.2, 0.2, 0.6, 0.6});
    // These are the face and crop of the first frame; the values of the late frame must not show
    // up.
    EXPECT_EQ(model->detectedFace.get(), (Rect{0.1, 0.2, 0.3, 0.4}));
    EXPECT_EQ(model->currentCrop.get(), (Rect{0, 0, 0.5, 0.5}));
    EXPECT_EQ(pixelsOf(model->previewImage.get()), pixelsAtStop);
}

TEST_F(AppViewModelTest, CaptureInactiveClearsOnlyThePreview)
{
    auto model = makeModel();
    model->isPreviewEnabled = true;
    model->didOutputFrame(someImage(), Rect{0.1, 0.2, 0.3, 0.4}, Rect{0, 0, 0.5, 0.5});
    // The report is queued, so the picture goes only when the main queue runs. The face and crop
    // of the last frame are kept, since only the image is cleared.
    model->didChangeCaptureActive(false);
    pumpMainQueue();
    EXPECT_FALSE(model->previewImage.get());
    EXPECT_EQ(model->detectedFace.get(), (Rect{0.1, 0.2, 0.3, 0.4}));
    EXPECT_EQ(model->currentCrop.get(), (Rect{0, 0, 0.5, 0.5}));
    EXPECT_FALSE(model->isCaptureActive.get());
}

TEST_F(AppViewModelTest, CameraSelectionRules)
{
    auto model = makeModel();
    const std::vector<VideoDeviceInfo> two{{QStringLiteral("a"), QStringLiteral("Cam A")},
                                           {QStringLiteral("b"), QStringLiteral("Cam B")}};
    // An empty list offers nothing to choose, so the selection stays empty instead of pointing to
    // a camera that does not exist.
    model->didUpdateCameras({});
    EXPECT_TRUE(model->selectedCameraID.get().isEmpty());

    model->didUpdateCameras(two); // the first camera is chosen and remembered
    EXPECT_EQ(model->selectedCameraID.get(), QStringLiteral("a"));
    EXPECT_EQ(pipeline_->count("selectCamera a"), 1);

    model->selectedCameraID =
        QStringLiteral("a"); // picking the camera already chosen sends nothing
    EXPECT_EQ(pipeline_->count("selectCamera a"), 1);

    model->selectedCameraID = QStringLiteral("b");
    EXPECT_EQ(pipeline_->count("selectCamera b"), 1);

    // The chosen camera unplugged: the list drops it, the choice stands.
    model->didUpdateCameras({two[0]});
    EXPECT_EQ(model->availableCameras.get().size(), 1u);
    EXPECT_EQ(model->selectedCameraID.get(), QStringLiteral("b"));

    // The pipeline fell back to another camera at its next start: adopted.
    pipeline_->selected = QStringLiteral("a");
    // The list is the same as in the previous step. What changed is the device the pipeline names
    // as selected, and the model takes it over when a list arrives.
    model->didUpdateCameras({two[0]});
    EXPECT_EQ(model->selectedCameraID.get(), QStringLiteral("a"));
}

// The camera the pipeline uses is taken over without telling the pipeline
// again, which would open that camera anew while it streams.
TEST_F(AppViewModelTest, TheCameraThePipelineUsesIsAdoptedWithoutSendingItBack)
{
    auto model = makeModel();
    const std::vector<VideoDeviceInfo> two{{QStringLiteral("a"), QStringLiteral("Cam A")},
                                           {QStringLiteral("b"), QStringLiteral("Cam B")}};
    model->selectedCameraID = QStringLiteral("b");
    pipeline_->selected = QStringLiteral("a"); // it fell back to the first camera at its start
    model->didUpdateCameras(two);
    EXPECT_EQ(model->selectedCameraID.get(), QStringLiteral("a"));
    EXPECT_EQ(pipeline_->count("selectCamera a"), 0);

    // A failed switch: the picker shows the camera that goes on at once.
    model->selectedCameraID = QStringLiteral("b");
    model->didFailCameraSwitch(QStringLiteral("Could not switch to Cam B"));
    pumpMainQueue();
    EXPECT_EQ(model->selectedCameraID.get(), QStringLiteral("a"));
    EXPECT_EQ(pipeline_->count("selectCamera a"), 0);
    EXPECT_EQ(pipeline_->count("selectCamera b"), 2);
}

namespace {

// What ends the notice of a failed switch before its time is up.
struct NoticeEndCase {
    const char* name;
    std::function<void(AppViewModel&)> change;
    const char* statusLine;
};

void PrintTo(const NoticeEndCase& given, std::ostream* out)
{
    *out << given.name;
}

class NoticeTest : public AppViewModelTest, public ::testing::WithParamInterface<NoticeEndCase> {};

} // namespace

TEST_P(NoticeTest, AFailedSwitchIsShownOverTheRunningCaptureUntilTheNextChange)
{
    const auto& given = GetParam();
    auto model = makeModel();
    model->isPreviewEnabled = true;
    model->didChangeCaptureActive(true);
    model->didUpdateStatus(QStringLiteral("Camera running"));
    pumpMainQueue();
    ASSERT_EQ(model->statusLine(), QStringLiteral("Preview active"));

    int notifications = 0;
    auto subscription = model->objectWillChange().subscribe([&] { ++notifications; });
    model->didFailCameraSwitch(QStringLiteral("Could not switch to Cam B"));
    pumpMainQueue();
    EXPECT_EQ(model->statusLine(), QStringLiteral("Could not switch to Cam B"));
    EXPECT_EQ(model->statusMessage.get(), QStringLiteral("Camera running"))
        << "the capture's own status is unchanged";
    EXPECT_GT(notifications, 0) << "observers re-read the line";

    given.change(*model);
    pumpMainQueue();
    EXPECT_EQ(model->statusLine().toStdString(), given.statusLine);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, NoticeTest,
    ::testing::Values(
        NoticeEndCase{"TimeIsUp",
                      [](AppViewModel& model) {
                          model.setNoticeDurationForTesting(30ms);
                          model.didFailCameraSwitch(QStringLiteral("Could not switch to Cam C"));
                          dispatch::RunLoop::runUntil(
                              [&] { return model.statusNotice.get().isEmpty(); }, 5s);
                      },
                      "Preview active"},
        NoticeEndCase{"ANewStatus",
                      [](AppViewModel& model) {
                          model.didUpdateStatus(QStringLiteral("Camera switched to Cam C"));
                      },
                      "Preview active"},
        NoticeEndCase{"TheCaptureStops",
                      [](AppViewModel& model) { model.didChangeCaptureActive(false); },
                      "Camera running"},
        NoticeEndCase{"AnotherCameraIsPicked",
                      [](AppViewModel& model) { model.selectedCameraID = QStringLiteral("c"); },
                      "Preview active"},
        NoticeEndCase{"TheDemandEnds", [](AppViewModel& model) { model.isPreviewEnabled = false; },
                      "Preview active"},
        NoticeEndCase{"Paused", [](AppViewModel& model) { model.isEnabled = false; }, "Paused"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(AppViewModelTest, ClosingThePreviewKeepsTheCameraForAReader)
{
    auto model = makeModel();
    model->isPreviewEnabled = true;
    model->handleVirtualCameraDemand(VirtualCameraDemand::streaming);
    ASSERT_EQ(pipeline_->count("startCapture"), 1);
    // The settings window closes: another application still reads Orvello
    // Camera, so the camera keeps running.
    model->isPreviewEnabled = false;
    EXPECT_EQ(pipeline_->count("stopCapture"), 0);
    EXPECT_TRUE(model->captureRequested());
    // The reader leaves: it stops once the reader has not come back.
    model->setReaderReturnHoldForTesting(100ms);
    model->handleVirtualCameraDemand(VirtualCameraDemand::idle);
    EXPECT_EQ(pipeline_->count("stopCapture"), 0);
    EXPECT_TRUE(
        dispatch::RunLoop::runUntil([&] { return pipeline_->count("stopCapture") == 1; }, 5s));
}

// A reader that leaves and comes back within the hold (a program reopening
// the camera with another format) finds the camera running: no stop and no
// second start. One that stays away stops it once the hold has passed, as
// does the last poll's "unavailable" (the extension ended).
TEST_F(AppViewModelTest, AReaderThatComesBackWithinTheHoldKeepsTheCameraRunning)
{
    for (const auto away : {VirtualCameraDemand::idle, VirtualCameraDemand::unavailable}) {
        SCOPED_TRACE(int(away));
        auto model = makeModel();
        // Long against the polls below, so a slow machine cannot end it early.
        model->setReaderReturnHoldForTesting(1500ms);
        model->handleVirtualCameraDemand(VirtualCameraDemand::streaming);
        ASSERT_EQ(pipeline_->count("startCapture"), 1);
        model->didChangeCaptureActive(true);
        pumpMainQueue();

        // Gone for two polls, back at the third.
        model->handleVirtualCameraDemand(away);
        EXPECT_TRUE(model->isHoldingForReturningReader());
        dispatch::RunLoop::runFor(100ms);
        model->handleVirtualCameraDemand(away);
        dispatch::RunLoop::runFor(100ms);
        model->handleVirtualCameraDemand(VirtualCameraDemand::streaming);
        EXPECT_FALSE(model->isHoldingForReturningReader());
        EXPECT_EQ(model->statusLine(), QStringLiteral("Virtual camera in use"));
        // The hold that was cancelled stops nothing later.
        dispatch::RunLoop::runFor(1700ms);
        EXPECT_EQ(pipeline_->count("stopCapture"), 0);
        EXPECT_EQ(pipeline_->count("startCapture"), 1);

        // Gone for good: a fresh hold from this departure, then the stop.
        const auto left = std::chrono::steady_clock::now();
        model->handleVirtualCameraDemand(away);
        model->handleVirtualCameraDemand(away);
        EXPECT_EQ(pipeline_->count("stopCapture"), 0);
        ASSERT_TRUE(
            dispatch::RunLoop::runUntil([&] { return pipeline_->count("stopCapture") == 1; }, 5s));
        EXPECT_GE(std::chrono::steady_clock::now() - left, 1500ms);
        EXPECT_FALSE(model->isHoldingForReturningReader());
        EXPECT_FALSE(model->captureRequested());
    }
}

// The hold is for the virtual camera's readers only: the preview closing and
// automatic capture switched off stop the camera at once, and a reader that
// never arrived holds nothing.
TEST_F(AppViewModelTest, OnlyAReaderLeavingHoldsTheCamera)
{
    auto model = makeModel();
    model->handleVirtualCameraDemand(VirtualCameraDemand::idle);
    model->isPreviewEnabled = true;
    model->isPreviewEnabled = false;
    EXPECT_EQ(pipeline_->count("stopCapture"), 1);
    EXPECT_FALSE(model->isHoldingForReturningReader());

    model->handleVirtualCameraDemand(VirtualCameraDemand::streaming);
    model->handleVirtualCameraDemand(VirtualCameraDemand::idle);
    ASSERT_TRUE(model->isHoldingForReturningReader());
    model->isEnabled = false;
    EXPECT_EQ(pipeline_->count("stopCapture"), 2);
    EXPECT_FALSE(model->isHoldingForReturningReader());
    // Switched on again with nobody reading: the camera stays off.
    model->isEnabled = true;
    EXPECT_EQ(pipeline_->count("startCapture"), 2);
    EXPECT_FALSE(model->captureRequested());

    // While automatic capture is off a reader's leaving holds nothing.
    model->isEnabled = false;
    model->handleVirtualCameraDemand(VirtualCameraDemand::streaming);
    model->handleVirtualCameraDemand(VirtualCameraDemand::idle);
    EXPECT_FALSE(model->isHoldingForReturningReader());
}

TEST_F(AppViewModelTest, ARestartForgetsTheCameraChoiceAndTurnsAutomaticCaptureBackOn)
{
    {
        // The inner block ends the first model before the second is created. Both use the same
        // store, so whatever the second one knows must have been saved.
        auto model = makeModel();
        model->didUpdateCameras({{QStringLiteral("a"), QStringLiteral("Cam A")},
                                 {QStringLiteral("b"), QStringLiteral("Cam B")}});
        model->selectedCameraID = QStringLiteral("b");
        model->isEnabled = false;
        model->isPreviewEnabled = true;
        model->zoomFactor = 2.0; // a setting that is kept, for contrast
    }
    auto model = makeModel();
    EXPECT_TRUE(model->selectedCameraID.get().isEmpty());
    EXPECT_TRUE(model->isEnabled.get());
    EXPECT_FALSE(model->isPreviewEnabled.get());
    EXPECT_EQ(model->zoomFactor.get(), 2.0);
    // This is the recorder of the second model, so a choice carried over from the first would
    // appear here as a command.
    EXPECT_EQ(pipeline_->count("selectCamera b"), 0) << "the new pipeline is told nothing of it";
    // The first list after the restart chooses its first camera again.
    model->didUpdateCameras({{QStringLiteral("a"), QStringLiteral("Cam A")},
                             {QStringLiteral("b"), QStringLiteral("Cam B")}});
    EXPECT_EQ(model->selectedCameraID.get(), QStringLiteral("a"));
}

TEST_F(AppViewModelTest, StartDiscoversCamerasAndStopStopsTheCamera)
{
    auto model = makeModel();
    model->start();
    // Starting lists the cameras and opens none: nobody wants a picture yet.
    EXPECT_EQ(pipeline_->calls, std::vector<std::string>{"devicesChanged"});
    model->isPreviewEnabled = true;
    EXPECT_EQ(pipeline_->count("startCapture"), 1) << "the preview starts the camera at once";
    model->stop();
    // The preview property is still on at this point, so the request is false because of stop and
    // not because the demand went away.
    EXPECT_FALSE(model->captureRequested());
    EXPECT_EQ(pipeline_->calls.back(), "stopCapture");
    // The consumer poll is stopped too: no poll result arriving after the
    // stop (the first comes at once, then one a second) starts the camera
    // again, though the preview is still asked for.
    dispatch::RunLoop::runFor(1500ms);
    EXPECT_EQ(pipeline_->count("startCapture"), 1);
    EXPECT_EQ(pipeline_->calls.back(), "stopCapture");
}

TEST_F(AppViewModelTest, ReportsAfterTheModelIsGoneAreDropped)
{
    auto model = makeModel();
    // The pipeline's reports reach the model on the main queue; each queued
    // report holds the model weakly, so it neither keeps the model alive
    // nor runs on a model that is gone.
    model->didUpdateStatus(QStringLiteral("late"));
    model->didChangeCaptureActive(true);
    // Taken before the reset so that the test can watch the model's lifetime without extending it.
    const std::weak_ptr<AppViewModel> weakModel = model;
    model.reset();
    EXPECT_TRUE(weakModel.expired()) << "a queued report kept the model alive";
    // Now the two queued reports get their turn, with no model left to receive them.
    pumpMainQueue();
    EXPECT_TRUE(weakModel.expired());
}

// A change that cannot be saved is said in the status line (and the log),
// once; the camera goes on as it was.
TEST_F(AppViewModelTest, AFailedSaveIsShownInTheStatusLine)
{
    // A file where the settings' folder should be: no save can make it,
    // whoever runs the test.
    const QString blocker = runtime_.filePath(QStringLiteral("blocked"));
    {
        QFile file(blocker);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    defaults_ = std::make_unique<UserDefaults>(blocker + QStringLiteral("/defaults.conf"));
    auto model = makeModel();
    model->zoomFactor = 2.0;
    EXPECT_FALSE(defaults_->synchronize());
    pumpMainQueue();
    EXPECT_EQ(model->statusLine(), QStringLiteral("The settings could not be saved."));
    EXPECT_EQ(pipeline_->zoomFactor, 2.0);
}
