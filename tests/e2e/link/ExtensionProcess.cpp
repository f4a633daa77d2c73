#include "ExtensionProcess.h"

#include "cmio/client/Hardware.h"
#include "cmio/client/HardwareCalls.h"
#include "cmio/client/HardwareView.h"
#include "link/ExtensionSinkConnector.h"
#include "shared/CommonConfig.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace orvello::testing {

RuntimeDirectory::RuntimeDirectory()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "orvello-link-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so from here on pattern holds the real directory
    // name. On failure path_ stays empty, which tells the destructor that there is nothing to
    // remove.
    if (mkdtemp(pattern.data()) == nullptr) {
        return;
    }
    chmod(pattern.c_str(), 0700);
    path_ = pattern;
    setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
}

RuntimeDirectory::~RuntimeDirectory()
{
    if (!path_.empty()) {
        std::error_code ignored;
        // The error_code overload reports failure without throwing a filesystem_error, which must
        // not leave a destructor.
        std::filesystem::remove_all(path_, ignored);
    }
}

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const std::filesystem::path& outputDirectory,
                           bool removeRuntimeDirectory)
{
    static int counter = 0;
    // The counter keeps the output files of several runs of the same program apart, for example
    // name-1.out and name-2.out.
    const std::string stem = program.filename().string() + "-" + std::to_string(++counter);
    stdoutPath_ = outputDirectory / (stem + ".out");
    stderrPath_ = outputDirectory / (stem + ".err");

    std::vector<std::string> argumentStorage{program.string()};
    argumentStorage.insert(argumentStorage.end(), arguments.begin(), arguments.end());
    // argv holds raw pointers into argumentStorage, so they are taken only after the last insert,
    // and the storage must stay unchanged until posix_spawn returns.
    std::vector<char*> argv;
    for (auto& argument : argumentStorage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // The 16 characters compared include the equals sign, so a variable whose name merely
        // begins with XDG_RUNTIME_DIR is kept.
        if (removeRuntimeDirectory && std::strncmp(*entry, "XDG_RUNTIME_DIR=", 16) == 0) {
            continue;
        }
        envp.push_back(*entry);
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The child opens its own output files, so the output directory must already exist; nothing
    // here creates it.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child starts with no signals blocked and default dispositions.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Caught signals return to their default on exec, but ignored ones stay ignored, so these
    // three are reset explicitly.
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags posix_spawn would disregard the mask and the default set stored above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // posix_spawn takes the path as given, without a PATH search. If it fails, pid_ stays -1 and
    // isRunning() answers false from the start.
    if (posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data()) == 0) {
        pid_ = pid;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess()
{
    // A stored status means the child was already reaped and its pid may belong to another process
    // by now, so no signal is sent. SIGKILL also ends a child halted by SIGSTOP, so the blocking
    // waitpid returns.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

bool ChildProcess::isRunning()
{
    if (pid_ <= 0 || status_) {
        return false;
    }
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child lives. A child can be reaped only once, so
    // the status is kept here for waitForExit() and the destructor.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return false;
    }
    return true;
}

void ChildProcess::sendSignal(int signalNumber)
{
    // Until it is reaped, an ended child keeps its pid, so a signal sent after this check cannot
    // reach an unrelated process.
    if (isRunning()) {
        kill(pid_, signalNumber);
    }
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout)
{
    // The result can be ignored because isRunning() fills status_ as a side effect. After a failed
    // spawn this returns at once with no status.
    waitUntil([this] { return !isRunning(); }, timeout);
    return status_;
}

namespace {

std::string readWholeFile(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::stringstream text;
    // A file that cannot be opened yields an empty string, the same as an empty file.
    text << file.rdbuf();
    return text.str();
}

} // namespace

std::string ChildProcess::standardOutput() const
{
    return readWholeFile(stdoutPath_);
}
std::string ChildProcess::standardError() const
{
    return readWholeFile(stderrPath_);
}

std::optional<std::filesystem::path> findProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        const auto candidate = std::filesystem::path(directory) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

pid_t childNamed(pid_t parent, const std::string& name)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string text = readWholeFile(entry.path() / "stat");
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > text.size()) {
            continue;
        }
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && text.substr(open + 1, close - open - 1) == name) {
            return pid_t(std::stol(pid));
        }
    }
    return -1;
}

double cpuSeconds(pid_t pid)
{
    const std::string text = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    // The process name stands in parentheses and may itself contain spaces or brackets, so
    // splitting starts after the last closing one.
    const auto afterName = text.rfind(')');
    if (afterName == std::string::npos || afterName + 2 > text.size()) {
        return 0;
    }
    std::istringstream fields(text.substr(afterName + 2));
    std::vector<std::string> values;
    for (std::string field; fields >> field;) {
        values.push_back(field);
    }
    // utime and stime are fields 14 and 15; the first after the name is 3.
    if (values.size() < 13) {
        return 0;
    }
    // values[0] is field 3, so field 14 is values[11] and field 15 is values[12]. Both count clock
    // ticks; 150 ticks together at 100 per second give 1.5.
    return double(std::stoull(values[11]) + std::stoull(values[12])) / double(sysconf(_SC_CLK_TCK));
}

bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate is tested before the clock, so it runs at least once even with a zero timeout.
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::unique_ptr<ChildProcess> startExtension(const std::filesystem::path& outputDirectory)
{
    // The child inherits XDG_RUNTIME_DIR because removeRuntimeDirectory keeps its default of
    // false.
    return std::make_unique<ChildProcess>(ORVELLO_EXTENSION_PATH, std::vector<std::string>{},
                                          outputDirectory);
}

bool waitForVirtualCamera(std::chrono::milliseconds timeout)
{
    ExtensionSinkConnector connector;
    return waitUntil(
        [&] { return connector.findDevice(CommonConfig::cameraExtensionDeviceName) != 0; },
        timeout);
}

namespace {

// Byte x of row y of frame n is (x + 3y + 5n) mod 256: every row is the same
// ramp, shifted. One ramp of a row and 256 bytes more gives each row as a
// slice, so frames are filled and checked with memcpy and memcmp instead of
// byte by byte (which a ThreadSanitizer build makes very slow).
std::vector<std::uint8_t> patternRamp(std::size_t rowBytes)
{
    std::vector<std::uint8_t> ramp(rowBytes + 256);
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = static_cast<std::uint8_t>(i);
    }
    return ramp;
}

const std::uint8_t* patternRow(const std::vector<std::uint8_t>& ramp, int row, std::uint64_t number)
{
    // Row 100 of frame 2 starts at (300 + 10) mod 256 = 54. The offset is at most 255, so a full
    // row always fits in the ramp's 256 extra bytes.
    return ramp.data() + (std::size_t(row) * 3 + number * 5) % 256;
}

} // namespace

void fillFrame(media::PixelBuffer& frame, std::uint64_t number)
{
    const std::size_t rowBytes = std::size_t(frame.width()) * 4;
    const std::vector<std::uint8_t> ramp = patternRamp(rowBytes);
    for (int y = 0; y < frame.height(); ++y) {
        std::memcpy(frame.baseAddress() + std::size_t(y) * frame.bytesPerRow(),
                    patternRow(ramp, y, number), rowBytes);
    }
    // This must follow the loop, because copying row 0 would overwrite the number. A row needs at
    // least 8 bytes, that is two pixels.
    std::memcpy(frame.baseAddress(), &number, sizeof(number));
}

std::uint64_t frameNumber(const media::PixelBuffer& frame)
{
    std::uint64_t number = 0;
    std::memcpy(&number, frame.baseAddress(), sizeof(number));
    return number;
}

bool isFrameIntact(const media::PixelBuffer& frame, std::uint64_t number)
{
    return isFrameIntact(frame.baseAddress(), frame.bytesPerRow(), frame.width(), frame.height(),
                         number);
}

bool isFrameIntact(const std::uint8_t* data, std::size_t bytesPerRow, int width, int height,
                   std::uint64_t number)
{
    const std::size_t rowBytes = std::size_t(width) * 4;
    // Besides rejecting empty frames, this keeps the unsigned subtraction below from wrapping
    // around.
    if (rowBytes < sizeof(number) || height < 1) {
        return false;
    }
    const std::vector<std::uint8_t> ramp = patternRamp(rowBytes);
    // Row 0 begins with the frame number instead of the pattern.
    if (std::memcmp(data, &number, sizeof(number)) != 0 ||
        std::memcmp(data + sizeof(number), patternRow(ramp, 0, number) + sizeof(number),
                    rowBytes - sizeof(number)) != 0) {
        return false;
    }
    for (int y = 1; y < height; ++y) {
        // Rows are found by stride but compared only over width * 4 bytes, so padding at the end
        // of a row is not checked.
        if (std::memcmp(data + std::size_t(y) * bytesPerRow, patternRow(ramp, y, number),
                        rowBytes) != 0) {
            return false;
        }
    }
    return true;
}

std::pair<std::uint64_t, std::uint64_t> bufferIdentity(const media::PixelBuffer& frame)
{
    struct stat identity {};
    // Descriptors that refer to the same file report the same device and inode, even when their
    // numbers differ. A failed fstat gives {0, 0}.
    if (fstat(frame.fileDescriptor(), &identity) != 0) {
        return {0, 0};
    }
    return {identity.st_dev, identity.st_ino};
}

OutputStreamConsumer::~OutputStreamConsumer()
{
    stop();
}

bool OutputStreamConsumer::start()
{
    ExtensionSinkConnector lookup;
    device_ = lookup.findDevice(CommonConfig::cameraExtensionDeviceName);
    if (device_ == cmio::kObjectUnknown) {
        return false;
    }
    stream_ = cmio::HardwareView(*cmio::HardwareCalls::system())
                  .firstStream(device_, cmio::StreamRole::Output);
    if (stream_ == cmio::kObjectUnknown) {
        return false;
    }
    // The callback captures its own shared_ptr instead of this, so the mutex and condition
    // variable live as long as the callback does.
    const auto signal = signal_;
    const cmio::Status copied = cmio::streamCopyBufferQueue(
        stream_,
        [signal](cmio::ObjectID, void*) {
            std::lock_guard lock(signal->mutex);
            signal->arrived.notify_all();
        },
        &queue_);
    if (copied != cmio::kStatusOk || !queue_) {
        return false;
    }
    isStarted_ = cmio::deviceStartStream(device_, stream_) == cmio::kStatusOk;
    return isStarted_;
}

void OutputStreamConsumer::stop()
{
    // The flag makes repeated calls harmless, such as an explicit stop followed by the destructor.
    // queue_ is kept, so nextFrame() still looks there after a stop.
    if (isStarted_) {
        cmio::deviceStopStream(device_, stream_);
        isStarted_ = false;
    }
}

media::SampleBufferRef OutputStreamConsumer::nextFrame(std::chrono::milliseconds timeout)
{
    if (!queue_) {
        return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(signal_->mutex);
    for (;;) {
        if (auto sample = queue_->dequeue()) {
            return sample;
        }
        // Woken by the callback, or every few milliseconds in case a wake-up
        // came between the dequeue and the wait.
        if (signal_->arrived.wait_until(
                lock, std::min(deadline, std::chrono::steady_clock::now() + 10ms)) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            // One last look catches a frame that arrived during the final wait; otherwise the
            // result is null.
            return queue_->dequeue();
        }
    }
}

std::optional<std::string> readConsumerActive()
{
    ExtensionSinkConnector lookup;
    const cmio::ObjectID device = lookup.findDevice(CommonConfig::cameraExtensionDeviceName);
    // An absent device and an unreadable property both give nullopt, so callers cannot tell them
    // apart.
    if (device == cmio::kObjectUnknown) {
        return std::nullopt;
    }
    auto value =
        cmio::HardwareView(*cmio::HardwareCalls::system())
            .stringProperty(device, cmio::globalProperty(CommonConfig::consumerActiveSelector));
    if (!value) {
        return std::nullopt;
    }
    return std::move(value).value();
}

} // namespace orvello::testing
