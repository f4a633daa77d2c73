// The checks the v4l2loopback virtual machine runs next to the real
// programs, one command each:
//
//   orvello-vm-probe portrait <image>       acts as the application: sends
//                                           the picture into Orvello Camera's
//                                           sink, 30 frames a second, until
//                                           SIGTERM or SIGINT
//   orvello-vm-probe face <image>...        whether each picture holds a face
//   orvello-vm-probe presence <device> <n>  opens and closes the V4L2 device
//                                           n times and measures how long the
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
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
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

// Reads the picture once, connects, then draws and sends it anew at every tick until a stop
// signal. A failure before the first frame gives status 1, a stop gives 0.
int sendPortrait(const char* path)
{
    // IMREAD_COLOR gives three BGR channels whatever the file holds, which is what the conversion
    // in composeFrame expects. An unreadable file gives an empty image, not an exception.
    const cv::Mat picture = cv::imread(path, cv::IMREAD_COLOR);
    if (picture.empty()) {
        std::fprintf(stderr, "orvello-vm-probe: cannot read the picture %s\n", path);
        return 1;
    }
    ExtensionSinkConnector connector;
    // connect serves as the condition of the wait, so one failed attempt does not end the command.
    // Only after 30 s without success is it an error.
    if (!testing::waitUntil(
            [&] { return connector.connect(CommonConfig::cameraExtensionDeviceName); }, 30s)) {
        const std::string name(CommonConfig::cameraExtensionDeviceName);
        std::fprintf(stderr, "orvello-vm-probe: cannot connect to the sink of \"%s\"\n",
                     name.c_str());
        return 1;
    }
    // Printed before the first frame, so whoever started the program can wait for this line.
    std::printf("connected\n");
    std::fflush(stdout);

    media::PixelBufferAttributes attributes;
    attributes.width = CommonConfig::defaultWidth;
    attributes.height = CommonConfig::defaultHeight;
    const auto pool = media::PixelBufferPool::create(attributes);
    auto next = Clock::now();
    while (!isStopping) {
        // Without a free buffer this tick sends nothing, but the schedule goes on. Each tick takes
        // a buffer from the pool rather than drawing over the one just sent.
        if (auto frame = pool->createPixelBuffer()) {
            composeFrame(picture, *frame);
            connector.send(frame);
        }
        // Advances a fixed schedule instead of sleeping 33 ms after the work, so drawing time does
        // not add to the interval. 33 ms is about 30.3 frames a second.
        next += 33ms;
        std::this_thread::sleep_until(next);
        // When behind, sleep_until returns at once and frames follow each other without a pause.
        // Up to a second, about 30 frames, is caught up like that; beyond it the schedule restarts
        // from now.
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

// Each round opens the device the way a reader does (without streaming:
// holding it open is what makes a consumer), waits for "1", holds it a
// second, closes it and waits for "0".
int measurePresence(const char* device, const char* roundsText)
{
    // A wrong count gives 2, for which main prints the usage.
    const auto rounds = parseCount(roundsText);
    if (!rounds) {
        return 2;
    }
    constexpr auto kTimeout = 10s;
    // Begins only from "0". With another reader still on the device, "1" would hold before the
    // open and the measured time would mean nothing.
    if (!waitForConsumerActive("0", kTimeout)) {
        std::printf("FAIL presence: consumer-active is \"%s\" with no reader\n",
                    testing::readConsumerActive().value_or("unreadable").c_str());
        return 1;
    }
    Figures arrivals;
    Figures departures;
    for (int round = 1; round <= *rounds; ++round) {
        // O_CLOEXEC keeps the descriptor out of child processes, where a copy would hold the
        // device open after the close below.
        const int fd = ::open(device, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            std::printf("FAIL presence: cannot open %s: %s\n", device, std::strerror(errno));
            return 1;
        }
        // A timeout is not reported yet: the device is first closed and the departure measured, so
        // the descriptor is released on this path too.
        const auto arrival = waitForConsumerActive("1", kTimeout);
        std::this_thread::sleep_for(1s);
        ::close(fd);
        const auto departure = waitForConsumerActive("0", kTimeout);
        // When both waits timed out the message names the open, the earlier of the two. kTimeout
        // is in seconds, so count() prints 10.
        if (!arrival || !departure) {
            std::printf(
                "FAIL presence round %d: consumer-active did not follow the %s within %lld s\n",
                round, arrival ? "close" : "open", static_cast<long long>(kTimeout.count()));
            return 1;
        }
        arrivals.add(*arrival);
        departures.add(*departure);
        std::printf("presence round %d: open -> \"1\" %.0f ms, close -> \"0\" %.0f ms\n", round,
                    *arrival, *departure);
        // Leaves a pause between the rounds, outside both measured times.
        std::this_thread::sleep_for(500ms);
    }
    std::printf(
        "FIGURE presence over %d rounds: open -> \"1\" median %.0f ms, max %.0f ms; close -> "
        "\"0\" median %.0f ms, max %.0f ms\n",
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

// Returns the status of a wrong command line, so main can return the call directly.
int usage()
{
    std::fprintf(stderr,
                 "usage: orvello-vm-probe portrait <image> | face <image>... | presence <device> "
                 "<rounds> | wait <0|1> <seconds> | write <device> <frame>\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Must come before any output to stdout. Into a pipe stdout would otherwise be fully buffered,
    // and result lines would appear late or be lost if the program is killed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Each command needs at least one argument, so this also makes argv[1] and argv[2] valid
    // below.
    if (argc < 3) {
        return usage();
    }
    const std::string command = argv[1];
    if (command == "portrait" && argc == 3) {
        // Only the two endless commands catch the signals. The others keep the default action and
        // end at once.
        std::signal(SIGTERM, requestStop);
        std::signal(SIGINT, requestStop);
        return sendPortrait(argv[2]);
    }
    if (command == "write" && argc == 4) {
        std::signal(SIGTERM, requestStop);
        std::signal(SIGINT, requestStop);
        return writeFrames(argv[2], argv[3]);
    }
    if (command == "face") {
        // argc is at least 3 here, so there is at least one picture and the check cannot pass on
        // an empty list.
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
