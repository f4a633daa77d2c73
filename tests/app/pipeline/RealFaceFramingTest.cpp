#include "NoCameraDevices.h"
#include "dispatch/MainQueue.h"
#include "dispatch/SerialQueue.h"
#include "pipeline/CameraPipeline.h"

#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

using namespace orvello;
using namespace std::chrono_literals;

namespace {


class Collector final : public CameraPipelineDelegate {
public:
    void didOutputFrame(const PreviewImage&, const std::optional<Rect>& faceBox, const Rect& crop) override
    {
        faceBoxes.push_back(faceBox);
        crops.push_back(crop);
    }
    void didUpdateStatus(const QString&) override {}
    void didUpdateCameras(const std::vector<VideoDeviceInfo>&) override {}
    void didChangeCaptureActive(bool) override {}

    std::vector<std::optional<Rect>> faceBoxes;
    std::vector<Rect> crops;
};

// Places head portraits (BGR, at the given top-left corner and width) on a grey
// 1280 × 720 frame.
media::PixelBufferRef frameWithPortraits(const cv::Mat& portrait, const std::vector<std::pair<cv::Point, int>>& places)
{
    cv::Mat canvas(720, 1280, CV_8UC3, cv::Scalar(90, 90, 90));
    for (const auto& [corner, width] : places) {
        cv::Mat scaled;
        cv::resize(portrait, scaled, cv::Size(width, width * portrait.rows / portrait.cols), 0, 0, cv::INTER_AREA);
        scaled.copyTo(canvas(cv::Rect(corner, scaled.size())));
    }
    auto buffer = media::PixelBuffer::create(1280, 720, media::kPixelFormat32BGRA);
    cv::Mat target(720, 1280, CV_8UC4, buffer->baseAddress(), buffer->bytesPerRow());
    cv::cvtColor(canvas, target, cv::COLOR_BGR2BGRA);
    return buffer;
}

class RealFaceFramingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const cv::Mat photo = cv::imread(std::string(ORVELLO_TEST_FACES_DIR) + "/astronaut.png", cv::IMREAD_COLOR);
        if (!photo.empty()) {
            // The head of the portrait (x 100..350, y 10..260): scaled into
            // the frame, the face is as large as a webcam shows it.
            portrait_ = photo(cv::Rect(100, 10, 250, 250)).clone();
        }
        if (portrait_.empty() || !std::filesystem::exists(std::string(ORVELLO_MODEL_DIR) + "/face_landmark.tflite")) {
            GTEST_SKIP() << "the test portrait or the models are not installed (scripts/setup installs them)";
        }
        setenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit().constData(), 1);
        CameraPipeline::Environment environment;
        environment.cameraDevices = std::make_shared<orvello::testing::NoCameraDevices>();
        environment.modelDirectory = ORVELLO_MODEL_DIR;
        pipeline_ = CameraPipeline::create(std::move(environment));
        collector_ = std::make_shared<Collector>();
        pipeline_->setDelegate(collector_);
        pipeline_->setSmoothingFactor(1.0); // the crop lands on its target at once
        pipeline_->setZoomFactor(2.0);
        pipeline_->videoProcessingQueue().sync([&] { pipeline_->beginAcceptingFrames(); });
    }

    // Processes frames on the video queue and waits for their previews.
    void process(const media::PixelBufferRef& frame, int count = 1)
    {
        const std::size_t expected = collector_->crops.size() + std::size_t(count);
        const media::SampleBuffer sample(frame, true, nullptr, {});
        for (int i = 0; i < count; ++i) {
            pipeline_->videoProcessingQueue().sync([&] { pipeline_->processFrame(sample); });
        }
        ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return collector_->crops.size() >= expected; }, 10s));
    }

    QTemporaryDir runtime_;
    cv::Mat portrait_;
    std::shared_ptr<CameraPipeline> pipeline_;
    std::shared_ptr<Collector> collector_;
};

} // namespace

TEST_F(RealFaceFramingTest, TheEyeLineSitsTwoThirdsUpTheCrop)
{
    process(frameWithPortraits(portrait_, {{{700, 100}, 420}}), 3);
    ASSERT_TRUE(collector_->faceBoxes.back());
    const Rect face = *collector_->faceBoxes.back();
    const Rect crop = collector_->crops.back();
    // The portrait spans x 700..1120 of 1280: the face is in the right half.
    EXPECT_GT(face.midX(), 700.0 / 1280);
    EXPECT_LT(face.midX(), 1120.0 / 1280);
    EXPECT_NEAR(crop.midX(), face.midX(), 1e-9);
    const double eyeY = face.minY() + 0.62 * face.height;
    EXPECT_NEAR((eyeY - crop.minY()) / crop.height, 2.0 / 3.0, 1e-9);
}

TEST_F(RealFaceFramingTest, TheLargerOfTwoFacesDrivesTheFraming)
{
    process(frameWithPortraits(portrait_, {{{40, 300}, 360}, {{760, 60}, 480}}), 3);
    ASSERT_TRUE(collector_->faceBoxes.back());
    EXPECT_GT(collector_->faceBoxes.back()->midX(), 0.5);
    // Alone, the smaller face is found too: it lost on size, not on detection.
    process(frameWithPortraits(portrait_, {{{40, 300}, 360}}), 3);
    ASSERT_TRUE(collector_->faceBoxes.back());
    EXPECT_LT(collector_->faceBoxes.back()->midX(), 0.5);
}

TEST_F(RealFaceFramingTest, ALostFaceLeavesTheCropWhereItWas)
{
    process(frameWithPortraits(portrait_, {{{700, 100}, 420}}), 3);
    ASSERT_TRUE(collector_->faceBoxes.back());
    const Rect crop = collector_->crops.back();
    process(frameWithPortraits(portrait_, {}), 5);
    ASSERT_TRUE(collector_->faceBoxes.back());
    EXPECT_EQ(collector_->crops.back(), crop);

    // With tracking off the crop goes back to the centre.
    pipeline_->setFaceTrackingEnabled(false);
    process(frameWithPortraits(portrait_, {{{700, 100}, 420}}), 2);
    EXPECT_FALSE(collector_->faceBoxes.back());
    EXPECT_NEAR(collector_->crops.back().midX(), 0.5, 1e-9);
}

TEST_F(RealFaceFramingTest, EveryEffectOnARealFace)
{
    VideoEffects effects;
    effects.isBackgroundBlurEnabled = true;
    effects.isEyeContactEnabled = true;
    effects.isMirrored = true;
    effects.warmth = 0.3;
    effects.contrast = 1.1;
    pipeline_->setCurrentEffects(effects);
    process(frameWithPortraits(portrait_, {{{700, 100}, 420}}), 6);
    ASSERT_EQ(collector_->faceBoxes.size(), 6u);
    ASSERT_TRUE(collector_->faceBoxes.back());
    // The reported face box stays in unmirrored camera coordinates.
    EXPECT_GT(collector_->faceBoxes.back()->midX(), 0.5);
}

TEST_F(RealFaceFramingTest, TogglingTheEyeLiftLeavesTheFramingWhereItIs)
{
    // The tracker gets the same face box whether the landmarks are found
    // (eye lift on) or only the face rectangles (eye lift off): toggling the
    // effect must not move the picture.
    const auto frame = frameWithPortraits(portrait_, {{{700, 100}, 420}});
    // Without a deadband the crop shows every difference of the face box
    // instead of hiding those below 2 % of the frame.
    pipeline_->faceTracker().setDeadbandThreshold(0);
    VideoEffects effects;
    process(frame, 3);
    const Rect withoutLift = collector_->crops.back();
    effects.isEyeContactEnabled = true;
    pipeline_->setCurrentEffects(effects);
    // Past a redetection, so both the detector's box and the box carried
    // along with the face mesh are compared.
    process(frame, 20);
    double largestShift = 0;
    for (std::size_t index = collector_->crops.size() - 20; index < collector_->crops.size();
         ++index) {
        const Rect& withLift = collector_->crops[index];
        largestShift = std::max({largestShift, std::abs(withLift.midX() - withoutLift.midX()),
                                 std::abs(withLift.midY() - withoutLift.midY()),
                                 std::abs(withLift.width - withoutLift.width)});
    }
    effects.isEyeContactEnabled = false;
    pipeline_->setCurrentEffects(effects);
    process(frame, 2);
    const Rect back = collector_->crops.back();
    largestShift = std::max({largestShift, std::abs(back.midX() - withoutLift.midX()),
                             std::abs(back.midY() - withoutLift.midY())});
    std::printf("framing shift when the eye lift is toggled: %.3f %% of the frame\n",
                100 * largestShift);
    RecordProperty("framingShiftPercent", std::to_string(100 * largestShift));
    EXPECT_LT(largestShift, 0.01);
}
