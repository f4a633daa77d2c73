#include "foundation/Log.h"
#include "media/PixelBuffer.h"
#include "vision/FaceLandmarksRequest.h"
#include "vision/FaceRectanglesRequest.h"
#include "vision/PersonSegmentationRequest.h"
#include "vision/SequenceRequestHandler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <unistd.h>

namespace orvello::vision {
namespace {

const std::filesystem::path kModelDirectory = ORVELLO_TEST_MODEL_DIR;
const std::filesystem::path kFixtureDirectory = ORVELLO_TEST_FIXTURE_DIR;

// The astronaut portrait (512 × 512), measured by hand in pixels from the
// top-left: the face spans about x 178..273 and y 78..183; the eye centres
// are at (203, 101) on the image's left (the person's right eye) and
// (245, 103) on the image's right.
constexpr double kFaceCenterX = 225, kFaceCenterY = 130, kFaceWidth = 95;
const cv::Point2d kImageLeftEye(203, 101), kImageRightEye(245, 103);

cv::Mat loadBgra(const std::string& name)
{
    cv::Mat bgr = cv::imread((kFixtureDirectory / name).string(), cv::IMREAD_COLOR);
    cv::Mat bgra;
    if (!bgr.empty()) {
        cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    }
    return bgra;
}

// The head of the portrait, portrait pixels x 100..350, y 10..260: the face
// fills 38% of its width. The short-range detector looks at the whole frame
// scaled to 128 pixels, so faces need about a tenth of the frame's longer
// side or more; head tiles give that on large canvases.
const cv::Rect kHeadTile(100, 10, 250, 250);

// A canvas with copies of the head tile: each scaled to `size` pixels and
// placed with its top-left corner at `at`.
struct Placement {
    cv::Point at;
    int size;
};

cv::Mat compose(const cv::Mat& portrait, cv::Size canvasSize,
                const std::vector<Placement>& placements)
{
    cv::Mat canvas(canvasSize, CV_8UC4, cv::Scalar(200, 200, 200, 255));
    for (const Placement& p : placements) {
        cv::Mat scaled;
        cv::resize(portrait(kHeadTile), scaled, cv::Size(p.size, p.size), 0, 0, cv::INTER_AREA);
        scaled.copyTo(canvas(cv::Rect(p.at, scaled.size())));
    }
    return canvas;
}

// Where the portrait's face ends up on the canvas, normalised with the
// origin at the bottom-left.
cv::Point2d expectedFaceCenter(const Placement& p, cv::Size canvas)
{
    const double scale = p.size / double(kHeadTile.width);
    return {(p.at.x + (kFaceCenterX - kHeadTile.x) * scale) / canvas.width,
            1.0 - (p.at.y + (kFaceCenterY - kHeadTile.y) * scale) / canvas.height};
}

media::PixelBufferRef toPixelBuffer(const cv::Mat& bgra)
{
    auto buffer = media::PixelBuffer::create(bgra.cols, bgra.rows, media::kPixelFormat32BGRA);
    if (buffer) {
        for (int y = 0; y < bgra.rows; ++y) {
            std::memcpy(buffer->baseAddress() + std::size_t(y) * buffer->bytesPerRow(), bgra.ptr(y),
                        std::size_t(bgra.cols) * 4);
        }
    }
    return buffer;
}

cv::Rect2d bounds(const std::vector<Point>& points)
{
    const Rect r = boundingRect(points);
    return {r.x, r.y, r.width, r.height};
}

class FaceAnalysisTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* model : {SequenceRequestHandler::kFaceDetectionModel,
                                  SequenceRequestHandler::kFaceLandmarkModel,
                                  SequenceRequestHandler::kPersonSegmentationModel}) {
            if (!std::filesystem::exists(kModelDirectory / model)) {
                GTEST_SKIP()
                    << "model " << (kModelDirectory / model)
                    << " is not installed (scripts/setup installs it from the npm registry)";
            }
        }
        portrait_ = loadBgra("astronaut.png");
        coffee_ = loadBgra("coffee.png");
        if (portrait_.empty() || coffee_.empty()) {
            GTEST_SKIP() << "test images missing in " << kFixtureDirectory
                         << " (scripts/setup.d/21-test-images.sh copies them)";
        }
    }

    std::vector<FaceObservation> rectangles(const cv::Mat& image,
                                            Orientation orientation = Orientation::up)
    {
        FaceRectanglesRequest request;
        EXPECT_TRUE(handler_.perform({&request}, image, orientation));
        return request.results();
    }

    std::vector<FaceObservation> landmarks(const cv::Mat& image)
    {
        FaceLandmarksRequest request;
        EXPECT_TRUE(handler_.perform({&request}, image));
        return request.results();
    }

    SequenceRequestHandler handler_{kModelDirectory};
    cv::Mat portrait_;
    cv::Mat coffee_;
};

TEST_F(FaceAnalysisTest, FindsTheFaceWhereItIs)
{
    const auto faces = rectangles(portrait_);
    ASSERT_EQ(faces.size(), 1u);
    const Rect box = faces[0].boundingBox;
    EXPECT_NEAR(box.midX(), kFaceCenterX / 512, 0.03);
    EXPECT_NEAR(box.midY(), 1 - kFaceCenterY / 512, 0.03);
    EXPECT_GT(box.width, 0.7 * kFaceWidth / 512);
    EXPECT_LT(box.width, 1.4 * kFaceWidth / 512);
    EXPECT_GT(faces[0].confidence, 0.7);
    EXPECT_FALSE(faces[0].landmarks);
}

// The frame's rows are top-down, normalised coordinates bottom-up: a face in
// the top half has y above 0.5. Also covers letterboxing of wide and tall
// frames and the pixel-buffer entry point.
TEST_F(FaceAnalysisTest, BoxesAreNormalisedWithTheOriginAtTheBottomLeft)
{
    struct PlacementCase {
        const char* name;
        cv::Size canvas;
        Placement placement;
    };
    for (const PlacementCase& c :
         {PlacementCase{"wide frame, top left", {1280, 720}, {{60, 20}, 420}},
          PlacementCase{"wide frame, bottom right", {1280, 720}, {{800, 300}, 420}},
          PlacementCase{"tall frame, middle", {480, 800}, {{40, 300}, 400}}}) {
        SCOPED_TRACE(c.name);
        const cv::Mat canvas = compose(portrait_, c.canvas, {c.placement});
        const auto buffer = toPixelBuffer(canvas);
        ASSERT_TRUE(buffer);
        FaceRectanglesRequest request;
        ASSERT_TRUE(handler_.perform({&request}, *buffer, Orientation::up));
        ASSERT_EQ(request.results().size(), 1u);
        const Rect box = request.results()[0].boundingBox;
        const cv::Point2d expected = expectedFaceCenter(c.placement, c.canvas);
        // Within a fifth of the face's size: the detector's box sits a little
        // higher than the hand-measured centre.
        EXPECT_NEAR(box.midX(), expected.x, 0.2 * box.width);
        EXPECT_NEAR(box.midY(), expected.y, 0.2 * box.height);
        EXPECT_EQ(box.midY() > 0.5, expected.y > 0.5);
    }
}

TEST_F(FaceAnalysisTest, FindsTwoFacesOfDifferentSize)
{
    const cv::Size size(1280, 720);
    const Placement large{{40, 40}, 640}, small{{820, 200}, 380};
    const cv::Mat canvas = compose(portrait_, size, {large, small});
    for (bool withLandmarks : {false, true}) {
        SCOPED_TRACE(withLandmarks ? "landmarks" : "rectangles");
        const auto faces = withLandmarks ? landmarks(canvas) : rectangles(canvas);
        ASSERT_EQ(faces.size(), 2u);
        const auto& bigger =
            faces[0].boundingBox.area() > faces[1].boundingBox.area() ? faces[0] : faces[1];
        const auto& smaller = &bigger == &faces[0] ? faces[1] : faces[0];
        const cv::Point2d largeCenter = expectedFaceCenter(large, size),
                          smallCenter = expectedFaceCenter(small, size);
        EXPECT_NEAR(bigger.boundingBox.midX(), largeCenter.x, 0.03);
        EXPECT_NEAR(bigger.boundingBox.midY(), largeCenter.y, 0.04);
        EXPECT_NEAR(smaller.boundingBox.midX(), smallCenter.x, 0.03);
        EXPECT_NEAR(smaller.boundingBox.midY(), smallCenter.y, 0.04);
        const double ratio = bigger.boundingBox.width / smaller.boundingBox.width;
        EXPECT_GT(ratio, 1.4);
        EXPECT_LT(ratio, 2.0);
    }
}

TEST_F(FaceAnalysisTest, FindsNoFaceWithoutPeople)
{
    EXPECT_TRUE(rectangles(coffee_).empty());
    EXPECT_TRUE(landmarks(coffee_).empty());
    // Nor in a blank frame.
    EXPECT_TRUE(rectangles(cv::Mat(720, 1280, CV_8UC4, cv::Scalar(30, 30, 30, 255))).empty());
}

TEST_F(FaceAnalysisTest, EyeRegionsLieOnTheEyes)
{
    const auto faces = landmarks(portrait_);
    ASSERT_EQ(faces.size(), 1u);
    const FaceObservation& face = faces[0];
    ASSERT_TRUE(face.landmarks);
    ASSERT_TRUE(face.landmarks->leftEye && face.landmarks->rightEye);
    ASSERT_TRUE(face.landmarks->allPoints);
    EXPECT_EQ(face.landmarks->allPoints->pointCount(), 468u);

    // Points in image pixels with the origin at the bottom-left.
    const Size imageSize{512, 512};
    const cv::Rect2d left = bounds(face.landmarks->leftEye->pointsInImage(imageSize));
    const cv::Rect2d right = bounds(face.landmarks->rightEye->pointsInImage(imageSize));
    // The person's left eye is on the image's right.
    EXPECT_NEAR(left.x + left.width / 2, kImageRightEye.x, 6);
    EXPECT_NEAR(left.y + left.height / 2, 512 - kImageRightEye.y, 6);
    EXPECT_NEAR(right.x + right.width / 2, kImageLeftEye.x, 6);
    EXPECT_NEAR(right.y + right.height / 2, 512 - kImageLeftEye.y, 6);
    for (const cv::Rect2d& eye : {left, right}) {
        EXPECT_GT(eye.width, 14);
        EXPECT_LT(eye.width, 40);
        EXPECT_GT(eye.height / eye.width, 0.17) << "open eyes";
    }
    // A frontal, upright face; the box surrounds the eyes.
    ASSERT_TRUE(face.yaw && face.roll);
    EXPECT_LT(std::fabs(*face.yaw), 0.25);
    EXPECT_LT(std::fabs(*face.roll), 0.1);
    EXPECT_NEAR(face.boundingBox.midX(), kFaceCenterX / 512, 0.04);
    EXPECT_GT(face.boundingBox.maxY(), 1 - kImageLeftEye.y / 512);
}

TEST_F(FaceAnalysisTest, RollFollowsATiltedHead)
{
    for (double degrees : {20.0, -20.0}) {
        SCOPED_TRACE(degrees);
        cv::Mat tilted;
        // Positive angles turn the picture counterclockwise as it is seen.
        const cv::Mat rotation = cv::getRotationMatrix2D(cv::Point2f(225, 130), degrees, 1.0);
        cv::warpAffine(portrait_, tilted, rotation, portrait_.size(), cv::INTER_LINEAR,
                       cv::BORDER_REPLICATE);
        SequenceRequestHandler handler(kModelDirectory);
        FaceLandmarksRequest request;
        ASSERT_TRUE(handler.perform({&request}, tilted));
        ASSERT_EQ(request.results().size(), 1u);
        ASSERT_TRUE(request.results()[0].roll);
        EXPECT_NEAR(*request.results()[0].roll, degrees * M_PI / 180, 0.1);
    }
}

// Over a sequence the face mesh follows the face from frame to frame, here
// through a turn that the detector alone cannot see at its end.
TEST_F(FaceAnalysisTest, LandmarksFollowAFaceThroughASequence)
{
    const cv::Size size(960, 720);
    const Placement placement{{230, 110}, 500};
    const cv::Mat canvas = compose(portrait_, size, {placement});
    const cv::Point2d expected = expectedFaceCenter(placement, size);
    const cv::Point2f center(float(expected.x * size.width), float((1 - expected.y) * size.height));
    double lastRoll = 0;
    for (int frame = 0; frame <= 14; ++frame) {
        const double degrees = 5.0 * frame;
        SCOPED_TRACE(degrees);
        cv::Mat turned;
        cv::warpAffine(canvas, turned, cv::getRotationMatrix2D(center, degrees, 1.0), size,
                       cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        const auto faces = landmarks(turned);
        ASSERT_EQ(faces.size(), 1u);
        ASSERT_TRUE(faces[0].roll);
        EXPECT_NEAR(*faces[0].roll, degrees * M_PI / 180, 0.12);
        EXPECT_NEAR(faces[0].boundingBox.midX(), center.x / size.width, 0.05);
        lastRoll = *faces[0].roll;
    }
    EXPECT_GT(lastRoll, 1.0);
}

TEST_F(FaceAnalysisTest, TheLandmarksBoxIsTheFaceRectangleThroughASequence)
{
    // Framing follows the face box; it must be the same box whether the
    // landmarks are asked for or only the rectangles, on frames where the
    // detector runs and on those where the mesh follows the face alone. The
    // detector's own box wanders by a few per cent from frame to frame, so
    // the boxes are compared on average over a sequence that crosses a
    // redetection, and exactly on the first frame, where both come from the
    // detector.
    const cv::Size size(1280, 720);
    SequenceRequestHandler rectangleHandler(kModelDirectory);
    const int frames = 2 * SequenceRequestHandler::kRedetectionInterval;
    double offsetX = 0, offsetY = 0, offsetWidth = 0, offsetHeight = 0;
    for (int frame = 0; frame < frames; ++frame) {
        SCOPED_TRACE(frame);
        const cv::Mat canvas =
            compose(portrait_, size, {{{300 + 12 * frame, 120 + 3 * frame}, 420}});
        const auto withLandmarks = landmarks(canvas);
        FaceRectanglesRequest request;
        ASSERT_TRUE(rectangleHandler.perform({&request}, canvas));
        ASSERT_EQ(withLandmarks.size(), 1u);
        ASSERT_EQ(request.results().size(), 1u);
        const Rect& tracked = withLandmarks[0].boundingBox;
        const Rect& detected = request.results()[0].boundingBox;
        if (frame == 0) {
            EXPECT_NEAR(tracked.midX(), detected.midX(), 1e-4);
            EXPECT_NEAR(tracked.midY(), detected.midY(), 1e-4);
            EXPECT_NEAR(tracked.width, detected.width, 1e-4);
            EXPECT_NEAR(tracked.height, detected.height, 1e-4);
        }
        offsetX += (tracked.midX() - detected.midX()) / frames;
        offsetY += (tracked.midY() - detected.midY()) / frames;
        offsetWidth += (tracked.width - detected.width) / frames;
        offsetHeight += (tracked.height - detected.height) / frames;
    }
    EXPECT_LT(std::abs(offsetX), 0.005);
    EXPECT_LT(std::abs(offsetY), 0.005);
    EXPECT_LT(std::abs(offsetWidth), 0.005);
    EXPECT_LT(std::abs(offsetHeight), 0.005);
}

// Detecting on every second frame: the frame in between gets the boxes of
// the one before, so a moving face is at most one frame behind, and every
// second frame is where the face is. The reference is where the face was
// placed: the detector's own answer would reuse boxes as the handler does.
TEST_F(FaceAnalysisTest, DetectionOnEverySecondFrameLagsAMovingFaceByOneFrameAtMost)
{
    const cv::Size size(1280, 720);
    SequenceRequestHandler everyOther(kModelDirectory);
    // However slow the machine, these frames count as one run.
    everyOther.setFaceDetectionInterval(2, std::chrono::hours(1));
    constexpr int kStep = 40; // pixels a frame: 0.031 of the frame's width
    const auto placement = [](int frame) {
        return Placement{{200 + kStep * frame, 120}, 420};
    };
    // The detector's box sits a fixed distance off the hand-measured face
    // centre; the first frame of a run is always detected, so it measures it.
    std::optional<cv::Point2d> offset;
    for (int frame = 0; frame < 8; ++frame) {
        SCOPED_TRACE(frame);
        const cv::Mat canvas = compose(portrait_, size, {placement(frame)});
        FaceRectanglesRequest request;
        ASSERT_TRUE(everyOther.perform({&request}, canvas));
        ASSERT_EQ(request.results().size(), 1u);
        const Rect box = request.results()[0].boundingBox;
        if (!offset) {
            const cv::Point2d centre = expectedFaceCenter(placement(0), size);
            offset = cv::Point2d(box.midX() - centre.x, box.midY() - centre.y);
        }
        // Detected on the even frames; the odd ones show the frame before.
        const cv::Point2d expected = expectedFaceCenter(placement(frame - frame % 2), size);
        EXPECT_NEAR(box.midX() - offset->x, expected.x, 0.25 * kStep / size.width);
        EXPECT_NEAR(box.midY() - offset->y, expected.y, 0.01);
    }
}

// Any break in the run of frames detects afresh: the next frame must never
// get the boxes of a face that has gone elsewhere.
TEST_F(FaceAnalysisTest, DetectionOnEverySecondFrameStartsAfreshAfterABreak)
{
    struct BreakCase {
        const char* name;
        cv::Size secondSize;
        Orientation secondOrientation;
        bool isOtherRequestBetween;
        bool isLongPauseBetween;
        int secondX; // where the face is on the second frame, as stored
    };
    const cv::Size size(1280, 720);
    for (const BreakCase& c : {
             BreakCase{"another frame size", {960, 720}, Orientation::up, false, false, 480},
             // Mirrored, the face of the first frame's place shows on the right.
             BreakCase{"another orientation", size, Orientation::upMirrored, false, false, 60},
             BreakCase{"a frame without face rectangles", size, Orientation::up, true, false, 800},
             BreakCase{"a pause longer than a few frames", size, Orientation::up, false, true, 800},
         }) {
        SCOPED_TRACE(c.name);
        SequenceRequestHandler handler(kModelDirectory);
        // Only the pause case may break the run by time.
        const auto longestGap = c.isLongPauseBetween ? std::chrono::milliseconds(20)
                                                     : std::chrono::milliseconds(3600'000);
        handler.setFaceDetectionInterval(2, longestGap);
        FaceRectanglesRequest first;
        ASSERT_TRUE(handler.perform({&first}, compose(portrait_, size, {{{60, 120}, 420}})));
        ASSERT_EQ(first.results().size(), 1u);
        if (c.isOtherRequestBetween) {
            ASSERT_TRUE(handler.perform({}, compose(portrait_, size, {{{60, 120}, 420}})));
        }
        if (c.isLongPauseBetween) {
            usleep(useconds_t(
                std::chrono::microseconds(longestGap + std::chrono::milliseconds(30)).count()));
        }
        const cv::Mat moved = compose(portrait_, c.secondSize, {{{c.secondX, 120}, 420}});
        FaceRectanglesRequest second;
        ASSERT_TRUE(handler.perform({&second}, moved, c.secondOrientation));
        const auto expected = rectangles(moved, c.secondOrientation);
        ASSERT_EQ(second.results().size(), 1u);
        ASSERT_EQ(expected.size(), 1u);
        EXPECT_EQ(second.results()[0].boundingBox, expected[0].boundingBox);
        EXPECT_GT(std::abs(second.results()[0].boundingBox.midX() -
                           first.results()[0].boundingBox.midX()),
                  0.1);
    }
}

// Results come in the coordinates of the upright picture.
TEST_F(FaceAnalysisTest, OrientationTurnsTheFrameUpright)
{
    struct OrientationCase {
        Orientation orientation;
        int rotateStored; // how the stored picture is turned from upright; -1: not turned
    };
    const Rect upright = rectangles(portrait_).at(0).boundingBox;
    for (const OrientationCase& c :
         {OrientationCase{Orientation::down, cv::ROTATE_180},
          OrientationCase{Orientation::right, cv::ROTATE_90_COUNTERCLOCKWISE},
          OrientationCase{Orientation::left, cv::ROTATE_90_CLOCKWISE}}) {
        SCOPED_TRACE(int(c.orientation));
        cv::Mat stored;
        cv::rotate(portrait_, stored, c.rotateStored);
        const auto faces = rectangles(stored, c.orientation);
        ASSERT_EQ(faces.size(), 1u);
        EXPECT_NEAR(faces[0].boundingBox.midX(), upright.midX(), 0.01);
        EXPECT_NEAR(faces[0].boundingBox.midY(), upright.midY(), 0.01);
    }
}

TEST_F(FaceAnalysisTest, MaskCoversThePerson)
{
    // The portrait centred on a 16:9 frame; the rest is plain background.
    const cv::Size size(910, 512);
    cv::Mat canvas(size, CV_8UC4, cv::Scalar(200, 200, 200, 255));
    portrait_.copyTo(canvas(cv::Rect(199, 0, 512, 512)));
    PersonSegmentationRequest request;
    EXPECT_EQ(request.qualityLevel(), PersonSegmentationRequest::QualityLevel::balanced);
    ASSERT_TRUE(handler_.perform({&request}, canvas));
    ASSERT_EQ(request.results().size(), 1u);
    const media::PixelBufferRef mask = request.results()[0].pixelBuffer;
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->pixelFormat(), media::kPixelFormatOneComponent8);
    EXPECT_EQ(mask->width(), 256);
    EXPECT_EQ(mask->height(), 144);

    const cv::Mat view(mask->height(), mask->width(), CV_8UC1, mask->baseAddress(),
                       mask->bytesPerRow());
    // Portrait pixels to mask pixels.
    auto meanIn = [&](cv::Rect portraitRect) {
        const double sx = 256.0 / size.width, sy = 144.0 / size.height;
        const cv::Rect r(int((199 + portraitRect.x) * sx), int(portraitRect.y * sy),
                         int(portraitRect.width * sx), int(portraitRect.height * sy));
        return cv::mean(view(r))[0];
    };
    EXPECT_GT(meanIn({190, 90, 70, 80}), 200) << "face";
    EXPECT_GT(meanIn({100, 300, 150, 150}), 200) << "suit";
    EXPECT_LT(meanIn({380, 10, 120, 50}), 50) << "wall behind";
    EXPECT_LT(cv::mean(view(cv::Rect(0, 0, 40, 144)))[0], 50) << "background beside the portrait";
}

TEST_F(FaceAnalysisTest, MaskBufferIsRecycledOnlyWhenReleased)
{
    PersonSegmentationRequest request;
    ASSERT_TRUE(handler_.perform({&request}, portrait_));
    const std::uint64_t first = request.results().at(0).pixelBuffer->id();
    ASSERT_TRUE(handler_.perform({&request}, portrait_));
    EXPECT_EQ(request.results().at(0).pixelBuffer->id(), first) << "nobody held the mask";
    const media::PixelBufferRef held = request.results().at(0).pixelBuffer;
    ASSERT_TRUE(handler_.perform({&request}, portrait_));
    EXPECT_NE(request.results().at(0).pixelBuffer->id(), first)
        << "the held mask must not be overwritten";
}

TEST_F(FaceAnalysisTest, RequestsOnOneFrameGiveWhatEachGivesAlone)
{
    // The mask is made on a queue of its own while the faces are found.
    SequenceRequestHandler apart(kModelDirectory);
    FaceLandmarksRequest facesAlone;
    FaceRectanglesRequest boxesAlone;
    PersonSegmentationRequest maskAlone;
    ASSERT_TRUE(apart.perform({&facesAlone}, portrait_));
    ASSERT_TRUE(apart.perform({&boxesAlone}, portrait_));
    ASSERT_TRUE(apart.perform({&maskAlone}, portrait_));
    ASSERT_EQ(facesAlone.results().size(), 1u);
    ASSERT_EQ(boxesAlone.results().size(), 1u);
    ASSERT_EQ(maskAlone.results().size(), 1u);
    const media::PixelBufferRef& expectedMask = maskAlone.results()[0].pixelBuffer;

    FaceLandmarksRequest faces;
    FaceRectanglesRequest boxes;
    PersonSegmentationRequest mask;
    // A few frames, so the mask buffer is recycled between the two threads.
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        ASSERT_TRUE(handler_.perform({&mask, &faces, &boxes}, portrait_));
        ASSERT_EQ(faces.results().size(), 1u);
        ASSERT_EQ(boxes.results().size(), 1u);
        ASSERT_EQ(mask.results().size(), 1u);
        EXPECT_NEAR(boxes.results()[0].boundingBox.x, boxesAlone.results()[0].boundingBox.x, 1e-6);
        EXPECT_NEAR(boxes.results()[0].boundingBox.width, boxesAlone.results()[0].boundingBox.width,
                    1e-6);
        EXPECT_NEAR(faces.results()[0].boundingBox.y, facesAlone.results()[0].boundingBox.y, 0.02);
        const media::PixelBufferRef& got = mask.results()[0].pixelBuffer;
        const cv::Mat gotView(got->height(), got->width(), CV_8UC1, got->baseAddress(),
                              got->bytesPerRow());
        const cv::Mat expectedView(expectedMask->height(), expectedMask->width(), CV_8UC1,
                                   expectedMask->baseAddress(), expectedMask->bytesPerRow());
        EXPECT_LE(cv::norm(gotView, expectedView, cv::NORM_INF), 1.0);
    }
}

TEST_F(FaceAnalysisTest, AFailedRequestLeavesTheOthersAlongsideIt)
{
    // The frame is fine, but the mask is asked for in a format there is no
    // model for: the faces still come, the mask does not, and the whole
    // perform reports the failure.
    FaceRectanglesRequest boxes;
    PersonSegmentationRequest mask;
    mask.setOutputPixelFormat(media::kPixelFormat32BGRA);
    EXPECT_FALSE(handler_.perform({&boxes, &mask}, portrait_));
    EXPECT_EQ(boxes.results().size(), 1u);
    EXPECT_TRUE(mask.results().empty());
}

TEST_F(FaceAnalysisTest, RefusesFramesThatAreNotBgra)
{
    auto mask = media::PixelBuffer::create(64, 64, media::kPixelFormatOneComponent8);
    ASSERT_TRUE(mask);
    FaceRectanglesRequest request;
    EXPECT_FALSE(handler_.perform({&request}, *mask));
    EXPECT_TRUE(request.results().empty());
    cv::Mat gray(64, 64, CV_8UC1, cv::Scalar(0));
    EXPECT_FALSE(handler_.perform({&request}, gray));
}

// Captures log lines for one test.
class LogCapture {
public:
    LogCapture()
    {
        previous_ = setLogSink([this](const std::string&, LogLevel, const std::string& message) {
            std::lock_guard lock(mutex_);
            lines_.push_back(message);
        });
    }
    ~LogCapture() { setLogSink(previous_); }
    std::vector<std::string> lines()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    LogSink previous_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::size_t countContaining(const std::vector<std::string>& lines, const std::string& text)
{
    return std::size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

TEST(SequenceRequestHandlerTest, MissingOrUnreadableModelsYieldNoResultsAndOneLogLineEach)
{
    const auto directory = std::filesystem::temp_directory_path() /
                           ("orvello-vision-models-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    // The detector exists but is not a model; the others are missing.
    std::ofstream(directory / SequenceRequestHandler::kFaceDetectionModel) << "not a model";

    LogCapture capture;
    {
        SequenceRequestHandler handler(directory);
        const cv::Mat frame(360, 640, CV_8UC4, cv::Scalar(90, 120, 150, 255));
        for (int i = 0; i < 3; ++i) {
            FaceRectanglesRequest rectangles;
            FaceLandmarksRequest landmarks;
            PersonSegmentationRequest segmentation;
            EXPECT_FALSE(handler.perform({&rectangles, &landmarks, &segmentation}, frame));
            EXPECT_TRUE(rectangles.results().empty());
            EXPECT_TRUE(landmarks.results().empty());
            EXPECT_TRUE(segmentation.results().empty());
        }
    }
    const auto lines = capture.lines();
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(countContaining(lines, SequenceRequestHandler::kFaceDetectionModel), 1u);
    EXPECT_EQ(countContaining(lines, SequenceRequestHandler::kFaceLandmarkModel), 1u);
    EXPECT_EQ(countContaining(lines, SequenceRequestHandler::kPersonSegmentationModel), 1u);
    std::filesystem::remove_all(directory);
}

} // namespace
} // namespace orvello::vision
