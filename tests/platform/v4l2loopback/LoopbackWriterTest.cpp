#include "v4l2loopback/LoopbackWriter.h"

#include "FakeLoopbackSystem.h"

#include <cstring>
#include <gtest/gtest.h>

namespace orvello::v4l2loopback {
namespace {

using testing::FakeLoopbackSystem;
using testing::FakeNodeSpec;

constexpr const char* kNode = "/dev/video10";
// YUYV stores two pixels in four bytes, so a frame takes 1920 * 1080 * 2 = 4,147,200 bytes.
constexpr std::size_t kFrameBytes = 1920 * 1080 * 2;

media::PixelBufferRef solidFrame(int width, int height, std::uint8_t blue, std::uint8_t green,
                                 std::uint8_t red)
{
    auto frame = media::PixelBuffer::create(width, height, media::kPixelFormat32BGRA);
    for (int y = 0; y < height; ++y) {
        // Rows are found through bytesPerRow, which may be larger than width * 4 when rows are
        // padded.
        std::uint8_t* row = frame->baseAddress() + std::size_t(y) * frame->bytesPerRow();
        for (int x = 0; x < width; ++x) {
            row[4 * x] = blue;
            row[4 * x + 1] = green;
            row[4 * x + 2] = red;
            row[4 * x + 3] = 255;
        }
    }
    return frame;
}

class LoopbackWriterTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeLoopbackSystem> system = std::make_shared<FakeLoopbackSystem>();
};

TEST_F(LoopbackWriterTest, SetsYuyv1080pAt30FramesPerSecondOnTheOutputSide)
{
    system->addNode(kNode);
    LoopbackWriter writer(system, kNode);
    ASSERT_TRUE(writer.open());
    const auto record = system->record(kNode);
    EXPECT_EQ(record.opens, 1);
    EXPECT_EQ(record.format.type, V4L2_BUF_TYPE_VIDEO_OUTPUT);
    EXPECT_EQ(record.format.fmt.pix.pixelformat, V4L2_PIX_FMT_YUYV);
    EXPECT_EQ(record.format.fmt.pix.width, 1920u);
    EXPECT_EQ(record.format.fmt.pix.height, 1080u);
    // What the conversion makes, so readers convert the frames back right.
    EXPECT_EQ(record.format.fmt.pix.priv, V4L2_PIX_FMT_PRIV_MAGIC);
    EXPECT_EQ(record.format.fmt.pix.ycbcr_enc, V4L2_YCBCR_ENC_601);
    EXPECT_EQ(record.format.fmt.pix.quantization, V4L2_QUANTIZATION_LIM_RANGE);
    EXPECT_EQ(record.format.fmt.pix.xfer_func, V4L2_XFER_FUNC_SRGB);
    EXPECT_EQ(record.format.fmt.pix.colorspace, V4L2_COLORSPACE_SRGB);
    EXPECT_EQ(record.parameters.type, V4L2_BUF_TYPE_VIDEO_OUTPUT);
    EXPECT_EQ(record.parameters.parm.output.timeperframe.numerator, 1u);
    EXPECT_EQ(record.parameters.parm.output.timeperframe.denominator, 30u);
    // The module rounds sizeimage up to whole pages; a frame is still one
    // picture, or ffmpeg refuses every buffer.
    EXPECT_GT(record.format.fmt.pix.sizeimage, kFrameBytes);
    EXPECT_EQ(writer.frameSize(), kFrameBytes);
    ASSERT_TRUE(writer.writeIdleFrame());
    EXPECT_EQ(system->record(kNode).lastWrite.size(), kFrameBytes);
    writer.close();
    EXPECT_EQ(system->record(kNode).closes, 1);
}

TEST_F(LoopbackWriterTest, ANodeThatCannotBeSetUpIsClosedAgain)
{
    struct Case {
        const char* name;
        FakeNodeSpec spec;
        bool isOpened;
    };
    // The format and size rows fail only after the node was opened, so the writer has a descriptor
    // to give back. A refused frame rate does not stop the opening.
    const std::vector<Case> cases = {
        {"open refused", {.openError = EACCES}, false},
        {"format refused", {.formatError = EBUSY}, false},
        {"another writer's size kept", {.keptWidth = 640, .keptHeight = 480}, false},
        {"frame rate refused: advisory only", {.acceptsFrameRate = false}, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto fake = std::make_shared<FakeLoopbackSystem>();
        fake->addNode(kNode, testCase.spec);
        LoopbackWriter writer(fake, kNode);
        EXPECT_EQ(writer.open(), testCase.isOpened);
        EXPECT_EQ(writer.isOpen(), testCase.isOpened);
        const auto record = fake->record(kNode);
        // Opens minus closes is the number of descriptors still held: one for a working writer,
        // none after a failed open().
        EXPECT_EQ(record.opens - record.closes, testCase.isOpened ? 1 : 0);
        // A writer that did not open must refuse to write. For an opened one this holds whatever
        // the write returns.
        EXPECT_FALSE(writer.writeIdleFrame() && !testCase.isOpened);
    }
}

TEST_F(LoopbackWriterTest, ConvertsBgraToYuyvAndWritesOneFramePerWrite)
{
    struct Case {
        const char* name;
        std::uint8_t blue, green, red;
        int luma, chromaBlue, chromaRed; // limited-range BT.601
    };
    // In limited range, luma runs from 16 to 235 and chroma from 16 to 240 around a neutral 128.
    // Pure red, for example, gives Y = 16 + 65 = 81, U = 128 - 38 = 90 and V = 128 + 112 = 240.
    const std::vector<Case> cases = {
        {"white", 255, 255, 255, 235, 128, 128},
        {"black", 0, 0, 0, 16, 128, 128},
        {"blue", 255, 0, 0, 41, 240, 110},
        {"red", 0, 0, 255, 81, 90, 240},
    };
    system->addNode(kNode);
    LoopbackWriter writer(system, kNode);
    ASSERT_TRUE(writer.open());
    std::uint64_t writes = 0;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ASSERT_TRUE(writer.writeFrame(
            *solidFrame(1920, 1080, testCase.blue, testCase.green, testCase.red)));
        const auto record = system->record(kNode);
        // A frame must go out in a single write() call, so the node's count rises by exactly one
        // per frame.
        EXPECT_EQ(record.writes, ++writes);
        ASSERT_EQ(record.lastWrite.size(), kFrameBytes);
        // Y0 U Y1 V, first and last macropixel.
        for (const std::size_t at : {std::size_t(0), kFrameBytes - 4}) {
            // The frame has one colour, so both lumas of a macropixel are equal. The tolerance of
            // 2 allows for rounding in the conversion.
            EXPECT_NEAR(record.lastWrite[at], testCase.luma, 2);
            EXPECT_NEAR(record.lastWrite[at + 1], testCase.chromaBlue, 2);
            EXPECT_NEAR(record.lastWrite[at + 2], testCase.luma, 2);
            EXPECT_NEAR(record.lastWrite[at + 3], testCase.chromaRed, 2);
        }
    }
}

TEST_F(LoopbackWriterTest, TheIdleFrameIsBlack)
{
    system->addNode(kNode);
    LoopbackWriter writer(system, kNode);
    ASSERT_TRUE(writer.open());
    ASSERT_TRUE(writer.writeIdleFrame());
    const auto record = system->record(kNode);
    ASSERT_EQ(record.lastWrite.size(), kFrameBytes);
    // Even bytes are luma and odd bytes are chroma. ASSERT stops at the first wrong byte instead
    // of reporting millions.
    for (std::size_t at = 0; at < kFrameBytes; at += 2) {
        ASSERT_EQ(record.lastWrite[at], 16) << at;
        ASSERT_EQ(record.lastWrite[at + 1], 128) << at;
    }
}

TEST_F(LoopbackWriterTest, TheIdleFrameRepeatsTheNewestFrameUntilItIsForgotten)
{
    system->addNode(kNode);
    LoopbackWriter writer(system, kNode);
    ASSERT_TRUE(writer.open());
    const auto lumaOfIdleFrame = [&] {
        EXPECT_TRUE(writer.writeIdleFrame());
        const auto record = system->record(kNode);
        EXPECT_EQ(record.lastWrite.size(), kFrameBytes);
        return record.lastWrite.empty() ? -1 : int(record.lastWrite[kFrameBytes / 2]);
    };
    EXPECT_EQ(lumaOfIdleFrame(), 16); // black before the first frame
    ASSERT_TRUE(writer.writeFrame(*solidFrame(1920, 1080, 255, 255, 255)));
    EXPECT_NEAR(lumaOfIdleFrame(), 235, 2);
    EXPECT_NEAR(lumaOfIdleFrame(), 235, 2);
    // A refused frame leaves the newest one in place.
    EXPECT_FALSE(writer.writeFrame(*solidFrame(640, 480, 0, 0, 0)));
    EXPECT_NEAR(lumaOfIdleFrame(), 235, 2);
    writer.forgetFrame();
    EXPECT_EQ(lumaOfIdleFrame(), 16);
    ASSERT_TRUE(writer.writeFrame(*solidFrame(1920, 1080, 255, 255, 255)));
    writer.close();
    ASSERT_TRUE(writer.open());
    EXPECT_EQ(lumaOfIdleFrame(), 16); // a new stream on the device
}

TEST_F(LoopbackWriterTest, AFrameOfAnotherSizeOrFormatIsNotWritten)
{
    system->addNode(kNode);
    LoopbackWriter writer(system, kNode);
    ASSERT_TRUE(writer.open());
    EXPECT_FALSE(writer.writeFrame(*solidFrame(1280, 720, 0, 0, 0)));
    // The size is right here and only the pixel format is wrong, so the two checks are tested
    // apart.
    EXPECT_FALSE(writer.writeFrame(
        *media::PixelBuffer::create(1920, 1080, media::kPixelFormatOneComponent8)));
    EXPECT_EQ(system->record(kNode).writes, 0u);
    // A frame that does not fit says nothing about the node, so the writer stays usable for the
    // next one.
    EXPECT_FALSE(writer.hasFailed());
}

TEST_F(LoopbackWriterTest, AWriteErrorOtherThanAFullQueueMarksTheWriterFailed)
{
    struct Case {
        int error;
        bool hasFailed;
    };
    // EAGAIN means the node cannot take a frame just now, so only that frame is lost. The other
    // two mean that the node itself no longer works.
    for (const auto& testCase : std::vector<Case>{{EAGAIN, false}, {ENODEV, true}, {EIO, true}}) {
        SCOPED_TRACE(std::strerror(testCase.error));
        auto fake = std::make_shared<FakeLoopbackSystem>();
        fake->addNode(kNode);
        LoopbackWriter writer(fake, kNode);
        ASSERT_TRUE(writer.open());
        fake->setWriteError(kNode, testCase.error);
        // The write returns false in all three cases, so a caller needs hasFailed() to tell a
        // dropped frame from a lost node.
        EXPECT_FALSE(writer.writeIdleFrame());
        EXPECT_EQ(writer.hasFailed(), testCase.hasFailed);
    }
}

} // namespace
} // namespace orvello::v4l2loopback
