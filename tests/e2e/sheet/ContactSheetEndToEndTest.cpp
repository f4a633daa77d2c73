// The contact sheet of a real run: the whole stack on a private PipeWire
// session, the demo camera playing its scene, orvello-contact-sheet reading
// Orvello Camera as any PipeWire program would. Its pairs are the moments
// the span holds, each with the demo camera's picture beside Orvello
// Camera's; its face check tells a framed face from no face, and says so
// when the two disagree.

#include "ExtensionProcess.h"
#include "SceneClock.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace orvello;
using namespace orvello::testing;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kIsSanitized = true;
#else
constexpr bool kIsSanitized = false;
#endif

int exitCode(const std::optional<int>& status)
{
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// The lines of the tool's report that describe pairs: seconds and what the
// check found in the demo camera's and Orvello Camera's picture.
struct ReportedPair {
    double seconds = 0;
    bool hasInputFace = false;
    bool hasOutputFace = false;
};

std::vector<ReportedPair> reportedPairs(const std::string& report)
{
    std::vector<ReportedPair> pairs;
    std::istringstream lines(report);
    std::string text;
    while (std::getline(lines, text)) {
        const auto input = text.find("demo camera: ");
        const auto output = text.find("Orvello Camera: ");
        ReportedPair pair;
        if (input == std::string::npos || output == std::string::npos ||
            std::sscanf(text.c_str(), " %lf s ", &pair.seconds) != 1) {
            continue;
        }
        pair.hasInputFace = text.compare(input + 13, 5, "face ") == 0;
        pair.hasOutputFace = text.compare(output + 16, 11, "face framed") == 0;
        pairs.push_back(pair);
    }
    return pairs;
}

// The line of the report that holds the text, from the text on.
std::string reportFrom(const std::string& report, const std::string& text)
{
    const auto at = report.find(text);
    return at == std::string::npos ? std::string() : report.substr(at, report.find('\n', at) - at);
}

const ReportedPair* pairAt(const std::vector<ReportedPair>& pairs, double seconds)
{
    for (const auto& pair : pairs) {
        if (std::abs(pair.seconds - seconds) < 0.2) {
            return &pair;
        }
    }
    return nullptr;
}

class ContactSheetEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (kIsSanitized) {
            GTEST_SKIP() << "the whole stack runs once, in the default build";
        }
        for (const char* tool : {"pipewire", "wireplumber", "dbus-daemon"}) {
            if (!findProgram(tool)) {
                GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
            }
        }
        if (!std::filesystem::exists(std::filesystem::path(ORVELLO_MODEL_DIR) /
                                     "face_detection_short_range.tflite")) {
            GTEST_SKIP() << "the face models are not installed (scripts/setup installs them)";
        }
        output_ = std::filesystem::temp_directory_path() /
                  ("orvello-sheet-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(output_ / "config");

        // A private PipeWire session that lives as long as the test.
        const auto environmentFile = output_ / "session.env";
        session_ = std::make_unique<ChildProcess>(
            ORVELLO_SESSION_SCRIPT,
            std::vector<std::string>{"sh", "-c",
                                     "printf '%s\\n%s\\n' \"$XDG_RUNTIME_DIR\" "
                                     "\"$DBUS_SESSION_BUS_ADDRESS\" > \"$0.tmp\" && mv \"$0.tmp\" "
                                     "\"$0\" && exec sleep 100000",
                                     environmentFile.string()},
            output_);
        if (!waitUntil([&] { return std::filesystem::exists(environmentFile); }, 20s)) {
            GTEST_SKIP() << "PipeWire did not start here: " << session_->standardError();
        }
        std::ifstream environment(environmentFile);
        std::string runtimeDirectory;
        std::string busAddress;
        std::getline(environment, runtimeDirectory);
        std::getline(environment, busAddress);
        setenv("XDG_RUNTIME_DIR", runtimeDirectory.c_str(), 1);
        setenv("PIPEWIRE_RUNTIME_DIR", runtimeDirectory.c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (output_ / "config").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        sceneClock_ = std::filesystem::path(runtimeDirectory) / "orvello-demo-scene";
    }

    void TearDown() override
    {
        sheets_.clear();
        app_.reset();
        demo_.reset();
        extension_.reset();
        if (session_) {
            // The session ends its daemons on SIGTERM; SIGKILL would leave them.
            session_->sendSignal(SIGTERM);
            session_->waitForExit(10s);
            session_.reset();
        }
        if (!output_.empty() && !HasFailure()) {
            std::error_code ignored;
            std::filesystem::remove_all(output_, ignored);
        }
    }

    std::filesystem::path output_;
    std::filesystem::path sceneClock_;
    std::unique_ptr<ChildProcess> session_;
    std::unique_ptr<ChildProcess> extension_;
    std::unique_ptr<ChildProcess> demo_;
    std::unique_ptr<ChildProcess> app_;
    std::vector<std::unique_ptr<ChildProcess>> sheets_;
};

} // namespace

TEST_F(ContactSheetEndToEndTest, PairsEachMomentWithWhatOrvelloCameraShowedAndChecksTheFace)
{
    extension_ = startExtension(output_);
    ASSERT_TRUE(waitForVirtualCamera()) << extension_->standardError();
    demo_ = std::make_unique<ChildProcess>(
        ORVELLO_DEMO_CAMERA_PATH, std::vector<std::string>{"--scene-clock", sceneClock_.string()},
        output_);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(sceneClock_); }, 10s))
        << demo_->standardError();
    std::string error;
    const auto clock = demo::SceneClock::read(sceneClock_, &error);
    ASSERT_TRUE(clock) << error;
    app_ = std::make_unique<ChildProcess>(ORVELLO_APP_PATH, std::vector<std::string>{}, output_);

    // A second reader believes the scene started 6 s earlier than it did:
    // where the scene really has nobody (12 s) it draws the second face
    // (18 s). Its face check must see the difference.
    auto shifted = *clock;
    shifted.startNanoseconds -= 6'000'000'000ULL;
    const auto shiftedClock = output_ / "shifted-scene";
    ASSERT_TRUE(shifted.write(shiftedClock, &error)) << error;

    // From about 3 s of the scene (the camera starts when the reader
    // arrives, the framing settles for a second) to 14 s: the drift, the
    // jump, the jitter, the way out and nobody.
    const auto sheet = output_ / "sheet.png";
    const auto wrongSheet = output_ / "wrong-sheet.png";
    for (const auto& [file, clockFile] :
         {std::pair{sheet, sceneClock_}, {wrongSheet, shiftedClock}}) {
        sheets_.push_back(std::make_unique<ChildProcess>(
            ORVELLO_CONTACT_SHEET_PATH,
            std::vector<std::string>{file.string(), "--seconds", "11", "--settle", "1",
                                     "--scene-clock", clockFile.string(), "--model-dir",
                                     ORVELLO_MODEL_DIR},
            output_));
    }
    const auto status = sheets_[0]->waitForExit(90s);
    const auto wrongStatus = sheets_[1]->waitForExit(30s);
    const std::string report = sheets_[0]->standardOutput();
    ASSERT_EQ(exitCode(status), 0) << report << sheets_[0]->standardError();

    // The moments of the span, each a pair, in the order of the scene; a
    // face where the demo camera's picture holds one, framed by Orvello
    // Camera, and none where nobody is there.
    const auto pairs = reportedPairs(report);
    ASSERT_GE(pairs.size(), 4u) << report;
    for (std::size_t i = 1; i < pairs.size(); ++i) {
        EXPECT_LT(pairs[i - 1].seconds, pairs[i].seconds) << report;
    }
    for (const double seconds : {7.0, 9.0, 12.0}) {
        const ReportedPair* pair = pairAt(pairs, seconds);
        ASSERT_NE(pair, nullptr) << "no pair at " << seconds << " s:\n" << report;
        EXPECT_EQ(pair->hasInputFace, seconds != 12.0) << seconds << " s\n" << report;
        EXPECT_EQ(pair->hasOutputFace, pair->hasInputFace) << seconds << " s\n" << report;
    }

    // The figures: the camera's rate, a latency from the jump at 6 s, and
    // the face framed in most frames but not all (nobody, for a second).
    int frames = 0;
    double span = 0;
    double rate = 0;
    const auto rateLine = report.substr(0, report.find(" frames of Orvello Camera in "));
    ASSERT_EQ(std::sscanf(reportFrom(report, "frames of Orvello Camera in").c_str(),
                          "frames of Orvello Camera in %lf s: %lf frames/s", &span, &rate),
              2)
        << report;
    frames = std::atoi(rateLine.substr(rateLine.rfind('\n') + 1).c_str());
    EXPECT_GT(rate, 20.0) << report;
    int latency = -1;
    ASSERT_EQ(std::sscanf(reportFrom(report, "at most ").c_str(), "at most %d ms", &latency), 1)
        << report;
    EXPECT_LT(latency, 500) << report;
    int framed = 0;
    int checked = 0;
    int withFace = 0;
    ASSERT_EQ(std::sscanf(reportFrom(report, "the framed face in ").c_str(),
                          "the framed face in %d of %d frames; the demo camera's picture held a "
                          "face in %d",
                          &framed, &checked, &withFace),
              3)
        << report;
    EXPECT_EQ(checked, frames);
    EXPECT_GT(framed, frames / 2) << report;
    EXPECT_LT(withFace, frames) << "nobody at 11 to 13 s, yet a face in every frame\n" << report;
    EXPECT_LE(framed, withFace + 2) << report;

    // The sheet: two pairs to a row, every pair of the report.
    const cv::Mat picture = cv::imread(sheet.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(picture.empty());
    EXPECT_EQ(picture.cols, 2 * 24 + 2 * (2 * 320 + 6) + 32);
    const int rows = int(pairs.size() + 1) / 2;
    EXPECT_GE(picture.rows, rows * (26 + 180 + 22 + 14));

    // The reader with the wrong clock: pairs that disagree, said and failed.
    const std::string wrongReport = sheets_[1]->standardOutput();
    EXPECT_EQ(exitCode(wrongStatus), 1) << wrongReport << sheets_[1]->standardError();
    EXPECT_NE(wrongReport.find("warning: at 18.0 s of the scene the demo camera's picture holds a "
                               "face and Orvello Camera's does not"),
              std::string::npos)
        << wrongReport;
    EXPECT_TRUE(std::filesystem::exists(wrongSheet)) << "the sheet is written all the same";
}

TEST_F(ContactSheetEndToEndTest, WithoutTheDemoCamerasClockItSaysWhatIsMissing)
{
    ChildProcess sheet(ORVELLO_CONTACT_SHEET_PATH,
                       {(output_ / "sheet.png").string(), "--model-dir", ORVELLO_MODEL_DIR},
                       output_);
    EXPECT_EQ(exitCode(sheet.waitForExit(20s)), 1);
    EXPECT_NE(sheet.standardError().find("no scene clock at " + sceneClock_.string()),
              std::string::npos)
        << sheet.standardError();
    EXPECT_FALSE(std::filesystem::exists(output_ / "sheet.png"));
}
