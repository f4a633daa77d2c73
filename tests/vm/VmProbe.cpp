// The checks the v4l2loopback virtual machine runs next to the real
// programs, one command each:
//
//   orvello-vm-probe portrait <image> [fps] acts as the application: sends
//                                           the picture into Orvello Camera's
//                                           sink, 30 frames a second (or fps),
//                                           until SIGTERM or SIGINT
//   orvello-vm-probe face <image>...        whether each picture holds a face
//   orvello-vm-probe black <w> <h> <label>  reads YUYV frames of w x h from
//                                           standard input and checks that
//                                           none is black after the first
//                                           picture
//   orvello-vm-probe bars <image> <label>   whether the picture shows 75 %
//                                           colour bars in their reference
//                                           colours (a few levels off at
//                                           most), wherever they sit across
//                                           it
//   orvello-vm-probe presence <device> <n>  n times: holds the V4L2 device
//                                           open without streaming (no
//                                           reader), then streams from it, and
//                                           measures how long the
//                                           consumer-active property takes
//                                           to follow
//   orvello-vm-probe wait <value> <s>       waits until consumer-active has
//                                           the value, at most s seconds
//   orvello-vm-probe write <device> <file>  writes the file, one 1920 x 1080
//                                           YUYV frame, to the v4l2loopback
//                                           device 30 times a second until
//                                           SIGTERM (for builds whose
//                                           extension has no writer)
//
// Lines starting with PASS, FAIL or FIGURE are results; exit status 0 means
// the check passed, 1 that it failed, 2 a wrong command line.

#include "ExtensionProcess.h"
#include "link/ExtensionSinkConnector.h"
#include "media/PixelBufferPool.h"
#include "shared/CommonConfig.h"
#include "vision/FaceRectanglesRequest.h"
#include "vision/SequenceRequestHandler.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/videodev2.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace orvello;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Set from a signal handler and tested once per frame by the two sending loops, so a stop takes
// effect after the current frame's sleep.
std::atomic<bool> isStopping{false};

// Only stores to an atomic flag, one of the few things a signal handler may do. Closing the device
// or disconnecting is left to the loops.
void requestStop(int)
{
    isStopping = true;
}

// Uses the steady clock, so a change of the system time in the virtual machine does not distort a
// measured time.
double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::optional<int> parseDimension(const char* text)
{
    int value = 0;
    const char* end = text + std::strlen(text);
    const auto [last, status] = std::from_chars(text, end, value);
    if (status != std::errc() || last != end || value <= 0 || value > 8192 || value % 2 != 0) {
        return std::nullopt;
    }
    return value;
}

// Accepts whole numbers from 1 to 1000 and nothing else. "0", "1001", "5x" and " 5" all give
// nothing, as does a number too large for int.
std::optional<int> parseCount(const char* text)
{
    int value = 0;
    const char* end = text + std::strlen(text);
    const auto [last, status] = std::from_chars(text, end, value);
    // from_chars stops at the first character it cannot use, so comparing last with end is what
    // refuses "5x". It takes no leading space or plus sign either.
    if (status != std::errc() || last != end || value <= 0 || value > 1000) {
        return std::nullopt;
    }
    return value;
}

// The picture scaled to fit 1920 x 1080, centred on black, as BGRA.
void composeFrame(const cv::Mat& picture, media::PixelBuffer& frame)
{
    // Wraps the frame's own memory without copying. Passing bytesPerRow keeps rows in place when
    // the buffer pads them.
    cv::Mat target(frame.height(), frame.width(), CV_8UC4, frame.baseAddress(),
                   frame.bytesPerRow());
    // Paints the whole frame first, since the picture may cover only part of it and a pooled
    // buffer may still hold older pixels. Alpha 255 makes the borders opaque.
    target.setTo(cv::Scalar(0, 0, 0, 255));
    // The smaller ratio is the one at which both sides fit. A 500 x 540 picture in a 1920 x 1080
    // frame has the ratios 3.84 and 2, so it becomes 1000 x 1080.
    const double scale =
        std::min(double(frame.width()) / picture.cols, double(frame.height()) / picture.rows);
    // Truncation could bring the short side of a very long picture to 0, which is no valid size to
    // scale to. A 10000 x 1 picture at 0.192 gets a height of 1 this way.
    const cv::Size size(std::max(1, int(picture.cols * scale)),
                        std::max(1, int(picture.rows * scale)));
    cv::Mat scaled;
    cv::resize(picture, scaled, size, 0, 0, cv::INTER_LINEAR);
    cv::Mat bgra;
    cv::cvtColor(scaled, bgra, cv::COLOR_BGR2BGRA);
    // The rectangle has the size and type of the source, so copyTo writes into the frame instead
    // of allocating a new image. For the 1000 x 1080 example it starts at x 460, y 0.
    bgra.copyTo(target(cv::Rect((frame.width() - size.width) / 2,
                                (frame.height() - size.height) / 2, size.width, size.height)));
}

int sendPortrait(const char* path, int framesPerSecond)
{
    const cv::Mat picture = cv::imread(path, cv::IMREAD_COLOR);
    if (picture.empty()) {
        std::fprintf(stderr, "orvello-vm-probe: cannot read the picture %s\n", path);
        return 1;
    }
    ExtensionSinkConnector connector;
    if (!testing::waitUntil(
            [&] { return connector.connect(CommonConfig::cameraExtensionDeviceName); }, 30s)) {
        const std::string name(CommonConfig::cameraExtensionDeviceName);
        std::fprintf(stderr, "orvello-vm-probe: cannot connect to the sink of \"%s\"\n",
                     name.c_str());
        return 1;
    }
    std::printf("connected\n");
    std::fflush(stdout);

    media::PixelBufferAttributes attributes;
    attributes.width = CommonConfig::defaultWidth;
    attributes.height = CommonConfig::defaultHeight;
    const auto pool = media::PixelBufferPool::create(attributes);
    auto next = Clock::now();
    while (!isStopping) {
        if (auto frame = pool->createPixelBuffer()) {
            composeFrame(picture, *frame);
            connector.send(frame);
        }
        next += std::chrono::microseconds(1'000'000 / framesPerSecond);
        std::this_thread::sleep_until(next);
        if (Clock::now() > next + 1s) {
            next = Clock::now(); // a slow machine: no burst to catch up
        }
    }
    connector.disconnect();
    return 0;
}

// Prints one PASS or FAIL line per picture and goes on after a failure, so one run reports on them
// all. A single failure makes the status 1.
int checkFaces(int count, char** paths)
{
    // One handler serves all the pictures, while each picture gets a request of its own, so
    // results do not mix.
    vision::SequenceRequestHandler handler(ORVELLO_MODEL_DIR);
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        const cv::Mat bgr = cv::imread(paths[i], cv::IMREAD_COLOR);
        if (bgr.empty()) {
            // An unreadable picture fails the check instead of being passed over, so a wrong path
            // cannot look like a success.
            std::printf("FAIL face %s: not a readable picture\n", paths[i]);
            ++failures;
            continue;
        }
        cv::Mat bgra;
        cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
        vision::FaceRectanglesRequest request;
        handler.perform({&request}, bgra);
        if (request.results().empty()) {
            std::printf("FAIL face %s: %dx%d, no face found\n", paths[i], bgr.cols, bgr.rows);
            ++failures;
            continue;
        }
        const auto& box = request.results().front().boundingBox;
        std::printf(
            "PASS face %s: %dx%d, %zu face(s), the first at x %.2f y %.2f, %.2f x %.2f of the "
            "frame\n",
            paths[i], bgr.cols, bgr.rows, request.results().size(), box.minX(), box.minY(),
            box.width, box.height);
    }
    return failures == 0 ? 0 : 1;
}

// The idle frame the bridge writes before the first picture: Y 16, U and V
// 128 all over (checked on a grid; a picture of the portrait has bright
// parts everywhere on it).
bool isBlackYuyv(const std::vector<std::uint8_t>& frame, int width, int height)
{
    const std::size_t bytesPerLine = std::size_t(width) * 2;
    for (int y = 0; y < height; y += 7) {
        for (int x = 0; x < width; x += 13) {
            const std::size_t at = std::size_t(y) * bytesPerLine + std::size_t(x) * 2;
            if (frame[at] > 17) {
                return false;
            }
        }
    }
    return true;
}

int checkBlackFrames(const char* widthText, const char* heightText, const char* label)
{
    const auto width = parseDimension(widthText);
    const auto height = parseDimension(heightText);
    if (!width || !height) {
        return 2;
    }
    std::vector<std::uint8_t> frame(std::size_t(*width) * std::size_t(*height) * 2);
    int frames = 0;
    int blackBefore = 0;
    int blackAfter = 0;
    int firstBlackAfter = -1;
    bool hasPicture = false;
    for (;;) {
        std::size_t filled = 0;
        while (filled < frame.size()) {
            const ssize_t got = ::read(0, frame.data() + filled, frame.size() - filled);
            if (got <= 0) {
                break;
            }
            filled += std::size_t(got);
        }
        if (filled < frame.size()) {
            break;
        }
        ++frames;
        if (!isBlackYuyv(frame, *width, *height)) {
            hasPicture = true;
        } else if (!hasPicture) {
            ++blackBefore;
        } else {
            if (firstBlackAfter < 0) {
                firstBlackAfter = frames;
            }
            ++blackAfter;
        }
    }
    if (!hasPicture) {
        std::printf("FAIL %s: %d frames, every one black (no picture arrived)\n", label, frames);
        return 1;
    }
    if (blackAfter > 0) {
        std::printf("FAIL %s: %d of %d frames black after the first picture (the first one: "
                    "frame %d); %d black before it\n",
                    label, blackAfter, frames, firstBlackAfter, blackBefore);
        return 1;
    }
    std::printf("PASS %s: %d frames, none black after the first picture (%d black before it, "
                "while the picture started)\n",
                label, frames, blackBefore);
    return 0;
}

// vivid's "75% Colorbar": grey, then yellow, cyan, green, magenta, red, blue
// and black at 75 % of full level in R'G'B' (191 of 255). Each bar is
// found as a wide stretch of one colour along the middle rows, so a scaled
// or cropped picture is checked as well; grey is checked for being grey
// only (the generator's white differs between colour spaces).
int checkColourBars(const char* path, const char* label)
{
    const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
    if (bgr.empty()) {
        std::printf("FAIL bars %s: %s is not a readable picture\n", label, path);
        return 1;
    }
    constexpr int kTolerance = 8;
    // The middle eight rows, averaged.
    cv::Mat strip;
    cv::reduce(bgr(cv::Rect(0, bgr.rows / 2 - 4, bgr.cols, 8)), strip, 0, cv::REDUCE_AVG);
    struct Run {
        int begin;
        int end;
        cv::Vec3b colour; // BGR, the run's middle
    };
    std::vector<Run> runs;
    int begin = 0;
    const auto differs = [](const cv::Vec3b& a, const cv::Vec3b& b) {
        for (int c = 0; c < 3; ++c) {
            if (std::abs(int(a[c]) - int(b[c])) > 12) {
                return true;
            }
        }
        return false;
    };
    for (int x = 1; x <= strip.cols; ++x) {
        if (x == strip.cols || differs(strip.at<cv::Vec3b>(0, x), strip.at<cv::Vec3b>(0, begin))) {
            if (x - begin >= bgr.cols / 20) {
                runs.push_back({begin, x, strip.at<cv::Vec3b>(0, (begin + x) / 2)});
            }
            begin = x;
        }
    }
    std::string found;
    for (const auto& run : runs) {
        char text[64];
        std::snprintf(text, sizeof text, " %d-%d:(%d,%d,%d)", run.begin, run.end, run.colour[2],
                      run.colour[1], run.colour[0]);
        found += text;
    }
    struct Bar {
        const char* name;
        int red, green, blue;
    };
    static const Bar kBars[] = {{"yellow", 191, 191, 0}, {"cyan", 0, 191, 191},
                                {"green", 0, 191, 0},    {"magenta", 191, 0, 191},
                                {"red", 191, 0, 0},      {"blue", 0, 0, 191},
                                {"black", 0, 0, 0}};
    // The bars follow the first run that looks yellow.
    std::size_t first = 0;
    while (first < runs.size() && !(runs[first].colour[2] > 120 && runs[first].colour[1] > 120 &&
                                    runs[first].colour[0] < 80)) {
        ++first;
    }
    if (first == 0 || runs.size() - first < std::size(kBars)) {
        std::printf("FAIL bars %s: %dx%d, no grey bar followed by the seven colour bars along the "
                    "middle (RGB runs:%s)\n",
                    label, bgr.cols, bgr.rows, found.c_str());
        return 1;
    }
    std::string report;
    std::string wrong;
    int deviation = 0;
    const cv::Vec3b grey = runs[first - 1].colour;
    const int greySpread =
        std::max({grey[0], grey[1], grey[2]}) - std::min({grey[0], grey[1], grey[2]});
    if (greySpread > kTolerance) {
        char text[96];
        std::snprintf(text, sizeof text, " grey bar (%d,%d,%d) is not grey;", grey[2], grey[1],
                      grey[0]);
        wrong += text;
    }
    for (std::size_t i = 0; i < std::size(kBars); ++i) {
        const Bar& bar = kBars[i];
        const cv::Vec3b colour = runs[first + i].colour;
        const int off = std::max({std::abs(colour[2] - bar.red), std::abs(colour[1] - bar.green),
                                  std::abs(colour[0] - bar.blue)});
        deviation = std::max(deviation, off);
        char text[96];
        std::snprintf(text, sizeof text, " %s (%d,%d,%d)", bar.name, colour[2], colour[1],
                      colour[0]);
        report += text;
        if (off > kTolerance) {
            std::snprintf(text, sizeof text, " %s is (%d,%d,%d) for (%d,%d,%d);", bar.name,
                          colour[2], colour[1], colour[0], bar.red, bar.green, bar.blue);
            wrong += text;
        }
    }
    if (!wrong.empty()) {
        std::printf("FAIL bars %s: %dx%d,%s more than %d levels off\n", label, bgr.cols, bgr.rows,
                    wrong.c_str(), kTolerance);
        return 1;
    }
    std::printf("PASS bars %s: %dx%d, within %d levels of the reference (at most %d off):%s\n",
                label, bgr.cols, bgr.rows, kTolerance, deviation, report.c_str());
    return 0;
}

// Polls the property until it has the value; the milliseconds that took.
std::optional<double> waitForConsumerActive(const std::string& value,
                                            std::chrono::milliseconds timeout)
{
    // The time runs from this call, so callers must call right after the event they measure. The
    // value is read before the first sleep, so one that already holds gives nearly 0 ms.
    const auto start = Clock::now();
    while (Clock::now() - start < timeout) {
        if (testing::readConsumerActive() == value) {
            return millisecondsSince(start);
        }
        // The pause bounds the precision: a change is noticed up to about 5 ms late, plus the time
        // of a read.
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

// Gives 2 for a wrong value or number of seconds, which main turns into the usage text, and
// otherwise 0 or 1 for the check itself.
int waitForValue(const char* value, const char* secondsText)
{
    const auto seconds = parseCount(secondsText);
    if (!seconds || (std::strcmp(value, "0") != 0 && std::strcmp(value, "1") != 0)) {
        return 2;
    }
    const auto elapsed = waitForConsumerActive(value, std::chrono::seconds(*seconds));
    if (!elapsed) {
        // Reads the property once more for the message, so the value shown may be newer than the
        // last one compared.
        std::printf("FAIL consumer-active did not become \"%s\" within %d s (it is \"%s\")\n",
                    value, *seconds, testing::readConsumerActive().value_or("unreadable").c_str());
        return 1;
    }
    std::printf("PASS consumer-active \"%s\" after %.0f ms\n", value, *elapsed);
    return 0;
}

// Times in milliseconds from the rounds of measurePresence. With no values both figures are 0.
struct Figures {
    std::vector<double> values;

    void add(double value) { values.push_back(value); }
    double max() const
    {
        return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
    }
    double median() const
    {
        if (values.empty()) {
            return 0;
        }
        // Sorts a copy, so the values keep the order of the rounds.
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        // With an even count this is the upper of the two middle values: of four values it takes
        // index 2, the third.
        return sorted[sorted.size() / 2];
    }
};

// A reader of the device as programs read it: four mapped buffers, queued,
// and streaming on. Closing it (the destructor) stops streaming, unmaps the
// buffers and closes the descriptor, in that order.
class StreamingReader {
public:
    // Empty, with the reason, when a step fails.
    static std::optional<StreamingReader> start(const char* device, std::string& error)
    {
        StreamingReader reader;
        reader.fd_ = ::open(device, O_RDWR | O_CLOEXEC);
        if (reader.fd_ < 0) {
            error = std::string("cannot open: ") + std::strerror(errno);
            return std::nullopt;
        }
        v4l2_requestbuffers request{};
        request.count = 4;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (::ioctl(reader.fd_, VIDIOC_REQBUFS, &request) != 0 || request.count == 0) {
            error = std::string("VIDIOC_REQBUFS: ") + std::strerror(errno);
            return std::nullopt;
        }
        for (std::uint32_t index = 0; index < request.count; ++index) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = index;
            if (::ioctl(reader.fd_, VIDIOC_QUERYBUF, &buffer) != 0) {
                error = std::string("VIDIOC_QUERYBUF: ") + std::strerror(errno);
                return std::nullopt;
            }
            void* address =
                ::mmap(nullptr, buffer.length, PROT_READ, MAP_SHARED, reader.fd_, buffer.m.offset);
            if (address == MAP_FAILED) {
                error = std::string("mmap: ") + std::strerror(errno);
                return std::nullopt;
            }
            reader.mappings_.push_back({address, buffer.length});
            if (::ioctl(reader.fd_, VIDIOC_QBUF, &buffer) != 0) {
                error = std::string("VIDIOC_QBUF: ") + std::strerror(errno);
                return std::nullopt;
            }
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (::ioctl(reader.fd_, VIDIOC_STREAMON, &type) != 0) {
            error = std::string("VIDIOC_STREAMON: ") + std::strerror(errno);
            return std::nullopt;
        }
        reader.isStreaming_ = true;
        return reader;
    }

    StreamingReader(StreamingReader&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), mappings_(std::move(other.mappings_)),
          isStreaming_(std::exchange(other.isStreaming_, false))
    {
    }
    StreamingReader& operator=(StreamingReader&&) = delete;
    ~StreamingReader()
    {
        if (isStreaming_) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            ::ioctl(fd_, VIDIOC_STREAMOFF, &type);
        }
        for (const auto& [address, length] : mappings_) {
            ::munmap(address, length);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

private:
    StreamingReader() = default;

    int fd_ = -1;
    std::vector<std::pair<void*, std::size_t>> mappings_;
    bool isStreaming_ = false;
};

// Each round first holds the device open for a second without streaming, as
// a program probing cameras does: consumer-active must stay "0". Then a
// reader streams (mapped buffers, VIDIOC_STREAMON): "1"; it holds a second,
// stops and closes: "0".
int measurePresence(const char* device, const char* roundsText)
{
    const auto rounds = parseCount(roundsText);
    if (!rounds) {
        return 2;
    }
    constexpr auto kTimeout = 10s;
    if (!waitForConsumerActive("0", kTimeout)) {
        std::printf("FAIL presence: consumer-active is \"%s\" with no reader\n",
                    testing::readConsumerActive().value_or("unreadable").c_str());
        return 1;
    }
    Figures arrivals;
    Figures departures;
    for (int round = 1; round <= *rounds; ++round) {
        const int probe = ::open(device, O_RDWR | O_CLOEXEC);
        if (probe < 0) {
            std::printf("FAIL presence: cannot open %s: %s\n", device, std::strerror(errno));
            return 1;
        }
        const bool probeCounted = waitForConsumerActive("1", 1s).has_value();
        ::close(probe);
        if (probeCounted) {
            std::printf("FAIL presence round %d: a program that only opened %s counted as a "
                        "reader\n",
                        round, device);
            return 1;
        }
        std::string error;
        std::optional<StreamingReader> reader = StreamingReader::start(device, error);
        if (!reader) {
            std::printf("FAIL presence round %d: a streaming reader of %s: %s\n", round, device,
                        error.c_str());
            return 1;
        }
        const auto arrival = waitForConsumerActive("1", kTimeout);
        std::this_thread::sleep_for(1s);
        reader.reset();
        const auto departure = waitForConsumerActive("0", kTimeout);
        if (!arrival || !departure) {
            std::printf("FAIL presence round %d: consumer-active did not follow the %s within "
                        "%lld s\n",
                        round, arrival ? "end of streaming" : "start of streaming",
                        static_cast<long long>(kTimeout.count()));
            return 1;
        }
        arrivals.add(*arrival);
        departures.add(*departure);
        std::printf("presence round %d: an open alone stays \"0\"; streaming -> \"1\" %.0f ms, "
                    "its end -> \"0\" %.0f ms\n",
                    round, *arrival, *departure);
        std::this_thread::sleep_for(500ms);
    }
    std::printf("FIGURE presence over %d rounds: streaming -> \"1\" median %.0f ms, max %.0f ms; "
                "its end -> \"0\" median %.0f ms, max %.0f ms; a bare open never counted\n",
                *rounds, arrivals.median(), arrivals.max(), departures.median(), departures.max());
    return 0;
}

// Checks the file before it opens the device, then sets the format and writes the same frame until
// a stop signal. Every way out after the open closes the descriptor.
int writeFrames(const char* device, const char* path)
{
    constexpr int kWidth = 1920;
    constexpr int kHeight = 1080;
    // YUYV stores two pixels in four bytes, so a frame is 1920 * 1080 * 2 = 4147200 bytes.
    std::vector<char> frame(std::size_t(kWidth) * kHeight * 2);
    std::ifstream file(path, std::ios::binary);
    // A shorter file makes the read fail. Of a longer one only the first frame is used.
    if (!file.read(frame.data(), std::streamsize(frame.size()))) {
        std::fprintf(stderr, "orvello-vm-probe: %s does not hold a 1920x1080 YUYV frame\n", path);
        return 1;
    }
    const int fd = ::open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "orvello-vm-probe: cannot open %s: %s\n", device,
                     std::strerror(errno));
        return 1;
    }
    v4l2_format format{};
    // This program feeds the device, so both calls use the output type; capture is the readers'
    // side.
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    format.fmt.pix.width = kWidth;
    format.fmt.pix.height = kHeight;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    format.fmt.pix.bytesperline = kWidth * 2;
    format.fmt.pix.sizeimage = std::uint32_t(frame.size());
    format.fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
    v4l2_streamparm parameters{};
    parameters.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    // The time per frame is a fraction of a second, 1/30. It only declares the rate; the loop
    // below keeps the pace.
    parameters.parm.output.timeperframe = {1, 30};
    if (::ioctl(fd, VIDIOC_S_FMT, &format) != 0 || ::ioctl(fd, VIDIOC_S_PARM, &parameters) != 0) {
        std::fprintf(stderr, "orvello-vm-probe: cannot set the format of %s: %s\n", device,
                     std::strerror(errno));
        ::close(fd);
        return 1;
    }
    auto next = Clock::now();
    while (!isStopping) {
        // The driver takes a frame per write, so anything but the full size counts as a failure.
        if (::write(fd, frame.data(), frame.size()) != ssize_t(frame.size())) {
            std::fprintf(stderr, "orvello-vm-probe: writing to %s failed: %s\n", device,
                         std::strerror(errno));
            ::close(fd);
            return 1;
        }
        next += 33ms;
        std::this_thread::sleep_until(next);
        // The same limit on catching up as in sendPortrait.
        if (Clock::now() > next + 1s) {
            next = Clock::now();
        }
    }
    ::close(fd);
    return 0;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: orvello-vm-probe portrait <image> [fps] | face <image>... | black <width> "
                 "<height> <label> | bars <image> <label> | presence <device> <rounds> | wait "
                 "<0|1> <seconds> | write <device> <frame>\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 3) {
        return usage();
    }
    const std::string command = argv[1];
    if (command == "portrait" && (argc == 3 || argc == 4)) {
        const auto framesPerSecond = argc == 4 ? parseCount(argv[3]) : std::optional<int>(30);
        if (!framesPerSecond || *framesPerSecond > 60) {
            return usage();
        }
        std::signal(SIGTERM, requestStop);
        std::signal(SIGINT, requestStop);
        return sendPortrait(argv[2], *framesPerSecond);
    }
    if (command == "black" && argc == 5) {
        const int status = checkBlackFrames(argv[2], argv[3], argv[4]);
        return status == 2 ? usage() : status;
    }
    if (command == "bars" && argc == 4) {
        return checkColourBars(argv[2], argv[3]);
    }
    if (command == "write" && argc == 4) {
        std::signal(SIGTERM, requestStop);
        std::signal(SIGINT, requestStop);
        return writeFrames(argv[2], argv[3]);
    }
    if (command == "face") {
        return checkFaces(argc - 2, argv + 2);
    }
    if (command == "presence" && argc == 4) {
        const int status = measurePresence(argv[2], argv[3]);
        return status == 2 ? usage() : status;
    }
    if (command == "wait" && argc == 4) {
        const int status = waitForValue(argv[2], argv[3]);
        return status == 2 ? usage() : status;
    }
    return usage();
}
