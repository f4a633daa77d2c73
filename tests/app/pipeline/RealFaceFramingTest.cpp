#include "NoCameraDevices.h"
#include "dispatch/MainQueue.h"
#include "dispatch/SerialQueue.h"
#include "pipeline/CameraPipeline.h"
#include "vision/FaceLandmarksRequest.h"
#include "vision/FaceRectanglesRequest.h"
#include "vision/PersonSegmentationRequest.h"
#include "vision/SequenceRequestHandler.h"

#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>

using namespace orvello;
using namespace std::chrono_literals;

namespace {

class Collector final : public CameraPipelineDelegate {
public:
    void didOutputFrame(const PreviewImage& image, const std::optional<Rect>& faceBox,
                        const Rect& crop) override
    {
        faceBoxes.push_back(faceBox);
        crops.push_back(crop);
        const cv::Mat view(image.height(), image.width(), CV_8UC4,
                           const_cast<std::uint8_t*>(image.pixels()), image.bytesPerRow());
        lastPicture = view.clone();
        if (keepsPictures) {
            cv::Mat grey;
            cv::cvtColor(view, grey, cv::COLOR_BGRA2GRAY);
            pictures.push_back(grey);
        }
    }
    void didUpdateStatus(const QString&) override {}
    void didUpdateCameras(const std::vector<VideoDeviceInfo>&) override {}
    void didChangeCaptureActive(bool) override {}

    std::vector<std::optional<Rect>> faceBoxes;
    std::vector<Rect> crops;
    cv::Mat lastPicture; // BGRA, rows top-down, the output frame
    bool keepsPictures = false;
    std::vector<cv::Mat> pictures; // grey copies of the previews, when kept
};

// Places head portraits (BGR, at the given top-left corner and width) on a grey
// 1280 × 720 frame, or on a fine checkerboard where a blur must show.
media::PixelBufferRef frameWithPortraits(const cv::Mat& portrait,
                                         const std::vector<std::pair<cv::Point, int>>& places,
                                         bool isTextured = false)
{
    cv::Mat canvas(720, 1280, CV_8UC3, cv::Scalar(90, 90, 90));
    if (isTextured) {
        for (int y = 0; y < canvas.rows; y += 6) {
            for (int x = (y / 6) % 2 * 6; x < canvas.cols; x += 12) {
                canvas(cv::Rect(x, y, std::min(6, canvas.cols - x), std::min(6, canvas.rows - y)))
                    .setTo(cv::Scalar(170, 170, 170));
            }
        }
    }
    for (const auto& [corner, width] : places) {
        cv::Mat scaled;
        cv::resize(portrait, scaled, cv::Size(width, width * portrait.rows / portrait.cols), 0, 0,
                   cv::INTER_AREA);
        scaled.copyTo(canvas(cv::Rect(corner, scaled.size())));
    }
    auto buffer = media::PixelBuffer::create(1280, 720, media::kPixelFormat32BGRA);
    cv::Mat target(720, 1280, CV_8UC4, buffer->baseAddress(), buffer->bytesPerRow());
    cv::cvtColor(canvas, target, cv::COLOR_BGR2BGRA);
    return buffer;
}

// Where a rectangle of the 1280 × 720 camera frame (pixels, top-left origin)
// shows in the 1920 × 1080 output, given the frame's crop (normalised,
// bottom-left origin).
cv::Rect inOutput(const cv::Rect& camera, const Rect& crop)
{
    const auto x = [&](double pixel) {
        return (pixel / 1280 - crop.x) / crop.width * 1920;
    };
    const auto y = [&](double pixel) {
        return (1 - ((1 - pixel / 720) - crop.y) / crop.height) * 1080;
    };
    return cv::Rect(
        cv::Point(int(std::lround(x(camera.x))), int(std::lround(y(camera.y)))),
        cv::Point(int(std::lround(x(camera.br().x))), int(std::lround(y(camera.br().y)))));
}

// How much fine detail a patch has: the variance of its Laplacian.
double sharpness(const cv::Mat& bgra, const cv::Rect& patch)
{
    cv::Mat grey, laplacian;
    cv::cvtColor(bgra(patch), grey, cv::COLOR_BGRA2GRAY);
    cv::Laplacian(grey, laplacian, CV_64F);
    cv::Scalar mean, deviation;
    cv::meanStdDev(laplacian, mean, deviation);
    return deviation[0] * deviation[0];
}

double meanDifference(const cv::Mat& a, const cv::Mat& b)
{
    cv::Mat difference;
    cv::absdiff(a, b, difference);
    const cv::Scalar channels = cv::mean(difference);
    return (channels[0] + channels[1] + channels[2]) / 3;
}

// The portrait's eyes (pixels of the 512 × 512 photograph) placed as
// frameWithPortraits places the head tile at (700, 100), 420 wide.
const cv::Point2d kPhotoLeftEye(203, 101), kPhotoRightEye(245, 103);
cv::Point2d eyeInFrame(cv::Point2d photo)
{
    const double scale = 420.0 / 250;
    return {700 + (photo.x - 100) * scale, 100 + (photo.y - 10) * scale};
}

class RealFaceFramingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const cv::Mat photo =
            cv::imread(std::string(ORVELLO_TEST_FACES_DIR) + "/astronaut.png", cv::IMREAD_COLOR);
        if (!photo.empty()) {
            // The head of the portrait (x 100..350, y 10..260): scaled into
            // the frame, the face is as large as a webcam shows it.
            portrait_ = photo(cv::Rect(100, 10, 250, 250)).clone();
        }
        if (portrait_.empty() ||
            !std::filesystem::exists(std::string(ORVELLO_MODEL_DIR) + "/face_landmark.tflite")) {
            GTEST_SKIP() << "the test portrait or the models are not installed (scripts/setup "
                            "installs them)";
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
        pipeline_->videoProcessingQueueForTesting().sync(
            [&] { pipeline_->beginAcceptingFramesForTesting(); });
    }

    // Processes frames on the video queue and waits for their previews.
    void process(const media::PixelBufferRef& frame, int count = 1)
    {
        const std::size_t expected = collector_->crops.size() + std::size_t(count);
        const media::SampleBuffer sample(frame, true, nullptr, {});
        for (int i = 0; i < count; ++i) {
            pipeline_->videoProcessingQueueForTesting().sync(
                [&] { pipeline_->processFrame(sample); });
        }
        ASSERT_TRUE(
            dispatch::RunLoop::runUntil([&] { return collector_->crops.size() >= expected; }, 10s));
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
    // The portrait spans x 700..1120 of 1280: the face is in the right half.
    EXPECT_GT(face.midX(), 700.0 / 1280);
    EXPECT_LT(face.midX(), 1120.0 / 1280);

    // The eyes as the picture shows them: the landmark model run on the
    // output frame itself.
    vision::SequenceRequestHandler handler(ORVELLO_MODEL_DIR);
    vision::FaceLandmarksRequest request;
    const cv::Mat& picture = collector_->lastPicture;
    ASSERT_EQ(picture.size(), cv::Size(1920, 1080));
    ASSERT_TRUE(handler.perform({&request}, picture));
    ASSERT_EQ(request.results().size(), 1u);
    const auto& landmarks = *request.results().front().landmarks;
    const auto centre = [](const vision::FaceLandmarkRegion2D& eye) {
        const Rect box = boundingRect(eye.normalizedPoints());
        return Point{box.midX(), box.midY()};
    };
    const Point left = centre(*landmarks.leftEye);
    const Point right = centre(*landmarks.rightEye);
    const double eyeLineHeight = (left.y + right.y) / 2; // 0 at the bottom
    EXPECT_NEAR(eyeLineHeight, 2.0 / 3.0, 0.04) << "the eyes sit a third below the top";
    EXPECT_NEAR((left.x + right.x) / 2, 0.5, 0.05) << "and in the middle across";

    // The photograph's known eye positions agree.
    const Rect crop = collector_->crops.back();
    const double knownEyeLine =
        1 - (eyeInFrame(kPhotoLeftEye).y + eyeInFrame(kPhotoRightEye).y) / 2 / 720;
    EXPECT_NEAR((knownEyeLine - crop.minY()) / crop.height, 2.0 / 3.0, 0.04);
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

TEST_F(RealFaceFramingTest, AFrameThatAsksForNoFaceEndsTheRunOfDetections)
{
    // The detector runs on every second frame of a run. A frame with
    // tracking, blur and eye lift all off asks for nothing; the face frame
    // after it must be detected afresh, not answered with the box of the
    // frame before the break, wherever the face has gone meanwhile.
    const auto left = frameWithPortraits(portrait_, {{{60, 100}, 420}});
    const auto right = frameWithPortraits(portrait_, {{{800, 100}, 420}});
    const auto started = std::chrono::steady_clock::now();
    process(left);
    ASSERT_TRUE(collector_->faceBoxes.back());
    EXPECT_LT(collector_->faceBoxes.back()->midX(), 0.5);
    pipeline_->setFaceTrackingEnabled(false);
    process(right);
    EXPECT_FALSE(collector_->faceBoxes.back());
    pipeline_->setFaceTrackingEnabled(true);
    process(right);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(collector_->faceBoxes.back());
    EXPECT_GT(collector_->faceBoxes.back()->midX(), 0.5) << "the box of the first frame was reused";
    if (elapsed > vision::SequenceRequestHandler::kLongestReuseGap) {
        GTEST_SKIP() << "the three frames took "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                     << " ms, so the run had ended by time as well";
    }
}

TEST_F(RealFaceFramingTest, EveryEffectOnARealFace)
{
    // Each effect against the same frame without effects, where it shows.
    // The crop lands on the face at once and then stays within its
    // deadband, so every picture shows the same part of the frame.
    const auto frame = frameWithPortraits(portrait_, {{{700, 100}, 420}}, true);
    const auto render = [&](const VideoEffects& effects, int frames = 4) {
        pipeline_->setCurrentEffects(effects);
        process(frame, frames);
        return collector_->lastPicture.clone();
    };
    const cv::Mat plain = render(VideoEffects{});
    ASSERT_TRUE(collector_->faceBoxes.back());
    const Rect crop = collector_->crops.back();
    const cv::Rect picture(0, 0, 1920, 1080);
    // The checkerboard left of the portrait, the middle of the face and the
    // mouth, as the output shows them.
    const cv::Rect background = inOutput(cv::Rect(600, 250, 90, 100), crop) & picture;
    const cv::Point2d leftEye = eyeInFrame(kPhotoLeftEye), rightEye = eyeInFrame(kPhotoRightEye);
    const cv::Rect faceMiddle =
        inOutput(cv::Rect(int(leftEye.x), int(leftEye.y) + 20, int(rightEye.x - leftEye.x), 60),
                 crop) &
        picture;
    const cv::Rect mouth =
        inOutput(cv::Rect(int(leftEye.x), int(leftEye.y) + 110, int(rightEye.x - leftEye.x), 30),
                 crop) &
        picture;
    ASSERT_GT(background.area(), 2000);
    ASSERT_GT(faceMiddle.area(), 2000);

    {
        SCOPED_TRACE("background blur");
        VideoEffects effects;
        effects.isBackgroundBlurEnabled = true;
        effects.blurStrength = 0.8;
        const cv::Mat blurred = render(effects, 8);
        EXPECT_LT(sharpness(blurred, background), 0.2 * sharpness(plain, background))
            << "the background is blurred";
        EXPECT_GT(sharpness(blurred, faceMiddle), 0.7 * sharpness(plain, faceMiddle))
            << "the face stays sharp";
    }
    {
        SCOPED_TRACE("mirror");
        VideoEffects effects;
        effects.isMirrored = true;
        const cv::Mat mirrored = render(effects);
        cv::Mat flipped;
        cv::flip(plain, flipped, 1);
        EXPECT_LT(meanDifference(mirrored, flipped), 2.0);
        EXPECT_GT(meanDifference(mirrored, plain), 10.0);
        // The reported face box stays in unmirrored camera coordinates.
        ASSERT_TRUE(collector_->faceBoxes.back());
        EXPECT_GT(collector_->faceBoxes.back()->midX(), 0.5);
    }
    {
        SCOPED_TRACE("colour");
        VideoEffects effects;
        effects.warmth = 0.3;
        effects.contrast = 1.2;
        const cv::Mat coloured = render(effects);
        const cv::Scalar before = cv::mean(plain), after = cv::mean(coloured);
        // Warmer: more red against blue (BGRA order).
        EXPECT_GT((after[2] - after[0]) - (before[2] - before[0]), 3.0);
        cv::Mat greyBefore, greyAfter;
        cv::cvtColor(plain, greyBefore, cv::COLOR_BGRA2GRAY);
        cv::cvtColor(coloured, greyAfter, cv::COLOR_BGRA2GRAY);
        cv::Scalar mean, spreadBefore, spreadAfter;
        cv::meanStdDev(greyBefore, mean, spreadBefore);
        cv::meanStdDev(greyAfter, mean, spreadAfter);
        EXPECT_GT(spreadAfter[0], 1.05 * spreadBefore[0]) << "more contrast";
    }
    {
        SCOPED_TRACE("eye lift");
        VideoEffects effects;
        effects.isEyeContactEnabled = true;
        effects.eyeContactStrength = 1.0;
        const cv::Mat lifted = render(effects, 12); // the lift fades in over frames
        EXPECT_EQ(collector_->crops.back(), crop) << "the eye lift does not move the framing";
        // The upper lids move up, by no more than the kernel's bound: 0.24
        // eye widths + 2 pixels of the camera frame, scaled to the output.
        // The landmark model finds the lids on both pictures.
        const auto upperLids = [](const cv::Mat& output) {
            vision::SequenceRequestHandler handler(ORVELLO_MODEL_DIR);
            vision::FaceLandmarksRequest request;
            EXPECT_TRUE(handler.perform({&request}, output));
            std::vector<Rect> lids; // the eyes' boxes in output pixels, y up
            if (request.results().size() == 1) {
                const auto& landmarks = *request.results().front().landmarks;
                for (const auto* eye : {&*landmarks.leftEye, &*landmarks.rightEye}) {
                    lids.push_back(boundingRect(eye->pointsInImage(Size{1920, 1080})));
                }
            }
            return lids;
        };
        const std::vector<Rect> before = upperLids(plain), after = upperLids(lifted);
        ASSERT_EQ(before.size(), 2u);
        ASSERT_EQ(after.size(), 2u);
        const double scale = 1920 / (crop.width * 1280);
        for (std::size_t eye = 0; eye < 2; ++eye) {
            const double eyeWidthInFrame = before[eye].width / scale;
            const double lift = after[eye].maxY() - before[eye].maxY();
            EXPECT_GT(lift, 1.0) << "eye " << eye << " is lifted";
            EXPECT_LE(lift, (0.24 * eyeWidthInFrame + 2) * scale) << "eye " << eye;
            EXPECT_NEAR(after[eye].midX(), before[eye].midX(), 2.0) << "nothing moves sideways";
        }
        EXPECT_LT(meanDifference(lifted(mouth), plain(mouth)), 0.5)
            << "the mouth stays where it is";
        EXPECT_LT(meanDifference(lifted(background), plain(background)), 0.5);
    }
}

TEST_F(RealFaceFramingTest, TogglingTheEyeLiftLeavesTheFramingWhereItIs)
{
    // The tracker gets the same face box whether the landmarks are found
    // (eye lift on) or only the face rectangles (eye lift off): toggling the
    // effect must not move the picture.
    const auto frame = frameWithPortraits(portrait_, {{{700, 100}, 420}});
    // Without a deadband the crop shows every difference of the face box
    // instead of hiding those below 2 % of the frame.
    pipeline_->faceTrackerForTesting().setDeadbandThreshold(0);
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

TEST_F(RealFaceFramingTest, TheBlurredBackgroundStaysSteadyAndFollowsAMovingPerson)
{
    // The person mask is made on every second frame and serves the frame in
    // between. A scene with camera noise, the whole frame in view, the
    // person in front of sharp stripes. Still: on every frame, whether its
    // mask was made for that frame or for the one before, the person stays
    // sharp, the stripes behind are blurred away, and the edge between them
    // stays put. Then the person walks across, and the edge between sharp
    // and blurred follows the person within one frame.
    pipeline_->setFaceTrackingEnabled(false);
    pipeline_->setZoomFactor(1.0);
    VideoEffects effects;
    effects.isBackgroundBlurEnabled = true;
    effects.blurStrength = 1.0;
    pipeline_->setCurrentEffects(effects);
    collector_->keepsPictures = true;

    cv::Mat stripes(720, 1280, CV_8UC3);
    for (int x = 0; x < stripes.cols; ++x) {
        stripes.col(x).setTo((x / 6) % 2 ? cv::Scalar(170, 170, 170) : cv::Scalar(50, 50, 50));
    }
    const cv::Rect standing(430, 60, 460, 460 * portrait_.rows / portrait_.cols);
    cv::Mat person = stripes.clone();
    cv::resize(portrait_, person(standing), standing.size(), 0, 0, cv::INTER_AREA);
    // The person alone, without the photograph's own background: where a
    // separate segmentation of the standing scene finds the person. The
    // stripes then meet the person's outline, and the sharp picture ends
    // exactly where the mask does.
    cv::Mat silhouette;
    {
        vision::SequenceRequestHandler handler(ORVELLO_MODEL_DIR);
        vision::PersonSegmentationRequest request;
        cv::Mat bgra;
        cv::cvtColor(person, bgra, cv::COLOR_BGR2BGRA);
        ASSERT_TRUE(handler.perform({&request}, bgra));
        ASSERT_EQ(request.results().size(), 1u);
        const media::PixelBuffer& mask = *request.results().front().pixelBuffer;
        const cv::Mat view(mask.height(), mask.width(), CV_8UC1,
                           const_cast<std::uint8_t*>(mask.baseAddress()), mask.bytesPerRow());
        cv::resize(view, silhouette, person.size(), 0, 0, cv::INTER_LINEAR);
        silhouette = silhouette > 127;
        cv::Mat outsideTile(silhouette.size(), CV_8UC1, cv::Scalar(255));
        outsideTile(standing).setTo(0);
        silhouette.setTo(0, outsideTile);
    }
    std::vector<cv::Mat> inputs; // grey, as the camera sent them
    const auto processScene = [&](int shift, int seed) {
        cv::Mat scene = stripes.clone();
        const cv::Mat moved = (cv::Mat_<double>(2, 3) << 1, 0, shift, 0, 1, 0);
        cv::Mat shiftedPerson, shiftedSilhouette;
        cv::warpAffine(person, shiftedPerson, moved, person.size());
        cv::warpAffine(silhouette, shiftedSilhouette, moved, silhouette.size(), cv::INTER_NEAREST);
        shiftedPerson.copyTo(scene, shiftedSilhouette);
        cv::Mat noise(scene.size(), CV_16SC3);
        cv::RNG(std::uint64_t(seed)).fill(noise, cv::RNG::NORMAL, 0, 4);
        cv::Mat noisy;
        scene.convertTo(noisy, CV_16SC3);
        noisy += noise;
        noisy.convertTo(noisy, CV_8UC3);
        cv::Mat grey;
        cv::cvtColor(noisy, grey, cv::COLOR_BGR2GRAY);
        inputs.push_back(grey);
        auto frame = media::PixelBuffer::create(1280, 720, media::kPixelFormat32BGRA);
        cv::Mat target(720, 1280, CV_8UC4, frame->baseAddress(), frame->bytesPerRow());
        cv::cvtColor(noisy, target, cv::COLOR_BGR2BGRA);
        process(frame);
    };
    // Output pixels of the input's pixel (x, y): 1920 × 1080 from 1280 × 720.
    const auto scaled = [](const cv::Rect& rect) {
        return cv::Rect(rect.x * 3 / 2, rect.y * 3 / 2, rect.width * 3 / 2, rect.height * 3 / 2);
    };
    const auto faceOf = [&](int shift) {
        return cv::Rect(standing.x + shift + standing.width / 3, standing.y + standing.height / 4,
                        standing.width / 3, standing.height / 3);
    };
    // How far the picture departs from the camera's own sharp pixels.
    const auto departure = [&](std::size_t frame) {
        cv::Mat sharp, difference;
        cv::resize(inputs[frame], sharp, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
        cv::absdiff(collector_->pictures[frame], sharp, difference);
        return difference;
    };
    const auto spreadOf = [&](std::size_t frame, const cv::Rect& patch) {
        cv::Scalar mean, deviation;
        cv::meanStdDev(collector_->pictures[frame](scaled(patch)), mean, deviation);
        return deviation[0];
    };
    // Where the sharp picture ends left and right of the face (input
    // columns): across the face's rows, the first column out from its middle
    // that departs from the sharp pixels by more than 20 grey levels on
    // average, as blurred stripes do by about 60.
    const auto sharpEdges = [&](std::size_t frame, const cv::Rect& face) {
        const cv::Rect band = scaled(face);
        cv::Mat columns;
        cv::reduce(departure(frame).rowRange(band.y, band.br().y), columns, 0, cv::REDUCE_AVG,
                   CV_64F);
        const int middle = band.x + band.width / 2;
        int left = middle, right = middle;
        while (left > 0 && columns.at<double>(left) <= 20) {
            --left;
        }
        while (right < 1919 && columns.at<double>(right) <= 20) {
            ++right;
        }
        return std::pair<double, double>(left / 1.5, right / 1.5);
    };

    constexpr int kStillFrames = 14;
    for (int i = 0; i < kStillFrames; ++i) {
        processScene(0, i + 1);
    }
    ASSERT_EQ(collector_->pictures.size(), std::size_t(kStillFrames));
    const cv::Rect farBackground(40, 200, 200, 300);
    for (std::size_t i = 0; i < kStillFrames; ++i) {
        EXPECT_LT(cv::mean(departure(i)(scaled(faceOf(0))))[0], 6.0)
            << "frame " << i << ": the face is not sharp";
        EXPECT_LT(spreadOf(i, farBackground), 15.0)
            << "frame " << i << ": the stripes behind are not blurred";
    }
    // Sharp and blurred stripes differ by up to 60 grey levels, noise by a
    // few: a pixel that changes by more than 30 from one frame to the next
    // lies on an edge that moved.
    for (std::size_t i = 1; i + 1 < kStillFrames; ++i) {
        cv::Mat difference;
        cv::absdiff(collector_->pictures[i], collector_->pictures[i + 1], difference);
        const double flickering =
            double(cv::countNonZero(difference > 30)) / double(difference.total());
        EXPECT_LT(flickering, 0.002) << "frames " << i << " and " << i + 1;
    }
    const auto [standingLeft, standingRight] = sharpEdges(kStillFrames - 2, faceOf(0));
    ASSERT_GT(standingRight - standingLeft, faceOf(0).width) << "the face is sharp";

    // 24 pixels a frame to the right: each edge is where the person is, or
    // where it was one frame before (a mask two frames old lags by 48), give
    // or take the mask's soft edge.
    constexpr int kStep = 24, kMovingFrames = 14;
    constexpr double kSlack = 14;
    for (int i = 1; i <= kMovingFrames; ++i) {
        SCOPED_TRACE(i);
        processScene(kStep * i, kStillFrames + i);
        const std::size_t frame = collector_->pictures.size() - 1;
        const auto [left, right] = sharpEdges(frame, faceOf(kStep * i));
        for (const auto& [edge, standingEdge] :
             {std::pair(left, standingLeft), std::pair(right, standingRight)}) {
            EXPECT_GE(edge, standingEdge + kStep * (i - 1) - kSlack);
            EXPECT_LE(edge, standingEdge + kStep * i + kSlack);
        }
        EXPECT_LT(spreadOf(frame, farBackground), 15.0);
    }
}

TEST_F(RealFaceFramingTest, TheCropFollowsAMovingFaceAndHoldsStillOnAStillNoisyOne)
{
    // The face detector runs on every second frame; the framing must not
    // show it: a face that moves is followed with at most one frame's lag,
    // and a still face in camera noise gives one crop, frame after frame.
    const auto noisy = [](const media::PixelBufferRef& clean, int seed) {
        auto frame = media::PixelBuffer::create(1280, 720, media::kPixelFormat32BGRA);
        const cv::Mat source(720, 1280, CV_8UC4, clean->baseAddress(), clean->bytesPerRow());
        cv::Mat target(720, 1280, CV_8UC4, frame->baseAddress(), frame->bytesPerRow());
        cv::Mat noise(source.size(), CV_16SC4);
        cv::RNG(std::uint64_t(seed)).fill(noise, cv::RNG::NORMAL, 0, 4);
        cv::Mat sum;
        source.convertTo(sum, CV_16SC4);
        sum += noise;
        sum.convertTo(target, CV_8UC4);
        return frame;
    };
    const media::PixelBufferRef still = frameWithPortraits(portrait_, {{{400, 100}, 420}});
    for (int i = 0; i < 3; ++i) {
        process(noisy(still, i + 1));
    }
    const Rect settled = collector_->crops.back();
    for (int i = 3; i < 20; ++i) {
        process(noisy(still, i + 1));
        EXPECT_EQ(collector_->crops.back(), settled) << "frame " << i;
    }

    // The face crosses the frame, 24 pixels a frame, then stops. The box
    // that drives the framing is that frame's box or the one before.
    vision::SequenceRequestHandler everyFrame(ORVELLO_MODEL_DIR);
    const auto detectedMidX = [&](const media::PixelBufferRef& frame) {
        vision::FaceRectanglesRequest request;
        EXPECT_TRUE(everyFrame.perform({&request}, *frame));
        EXPECT_EQ(request.results().size(), 1u);
        return request.results().empty() ? -1.0 : request.results().front().boundingBox.midX();
    };
    constexpr int kStep = 24;
    // The first moving frame may still get the box of the last still one.
    ASSERT_TRUE(collector_->faceBoxes.back());
    std::optional<double> previousMidX = collector_->faceBoxes.back()->midX();
    for (int i = 0; i <= 18; ++i) {
        SCOPED_TRACE(i);
        const auto frame =
            frameWithPortraits(portrait_, {{{400 + kStep * std::min(i, 15), 100}, 420}});
        const double midX = detectedMidX(frame);
        process(frame);
        ASSERT_TRUE(collector_->faceBoxes.back());
        const double used = collector_->faceBoxes.back()->midX();
        EXPECT_TRUE(std::abs(used - midX) < 1e-9 ||
                    (previousMidX && std::abs(used - *previousMidX) < 1e-9))
            << "the box is " << used << ", the face at " << midX;
        previousMidX = midX;
    }
    // Where the face came to rest the crop has caught up with it.
    const Rect crop = collector_->crops.back();
    EXPECT_NEAR(crop.midX(), collector_->faceBoxes.back()->midX(), 0.021);
    EXPECT_GT(crop.midX(), settled.midX() + 0.2);
}
