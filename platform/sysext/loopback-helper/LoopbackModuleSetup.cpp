/*
 * Chooses a video node number, writes the module configuration for it and loads v4l2loopback
 * unless a device is already there. runHelper sets the order: look for the device and the module,
 * gather the numbers in use, choose one, write both files, then load and wait for the device. The
 * files must come before the load, because loadModule passes no options and modprobe takes them
 * from the configuration. The functions that build or parse text work only on their arguments,
 * which keeps system access out of them.
 */
#include "sysext/loopback-helper/LoopbackModuleSetup.h"

#include "v4l2loopback/LoopbackDeviceFinder.h"
#include "v4l2loopback/LoopbackSystem.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orvello::sysext::loopback {

namespace {

constexpr std::string_view kVideoNumberOption = "video_nr=";

// Accepts the text only if all of it is a decimal number: "10" gives 10, while "", "1a" and a
// value too large for unsigned give nothing.
std::optional<unsigned> parseNumber(std::string_view text)
{
    unsigned number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return number;
}

// A file that cannot be opened reads as empty text, so a first run without a configuration simply
// finds no earlier number, and a missing modules.dep lists no module.
std::string readSmallFile(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Writes the file next to its place and renames it there, so a reader (or a
// boot) never sees half of it.
bool replaceFile(const std::filesystem::path& path, const std::string& text)
{
    // The error can be dropped: if the directory is still missing, the open below fails and
    // reports it.
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    const std::string temporary = path.string() + ".orvello-tmp";
    // O_TRUNC clears what an interrupted run left behind, and O_NOFOLLOW makes the open fail if
    // the temporary name is a symbolic link.
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "orvello-loopback-helper: cannot write %s: %s\n", temporary.c_str(),
                     std::strerror(errno));
        return false;
    }
    // The mode given to open counts only for a new file and is cut by the umask; fchmod sets 0644
    // in both cases.
    bool isWritten = ::fchmod(fd, 0644) == 0;
    std::size_t offset = 0;
    while (isWritten && offset < text.size()) {
        const ssize_t written = ::write(fd, text.data() + offset, text.size() - offset);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A short write moves offset on and the loop writes the rest; a result of 0 counts as
        // failure, so the loop cannot spin without progress.
        isWritten = written > 0;
        offset += written > 0 ? std::size_t(written) : 0;
    }
    // The data reaches the disk before the rename, so after a power loss the final name does not
    // stand for contents never written.
    isWritten = isWritten && ::fsync(fd) == 0;
    // close is the left operand so that it runs even when an earlier step failed.
    isWritten = (::close(fd) == 0) && isWritten;
    if (!isWritten || ::rename(temporary.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "orvello-loopback-helper: cannot write %s: %s\n", path.c_str(),
                     std::strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Runs modprobe (at its fixed place, with a fixed environment) on the module
// alone: the options come from the configuration just written.
bool loadModule()
{
    const char* modprobe = nullptr;
    for (const char* candidate : {"/usr/sbin/modprobe", "/sbin/modprobe"}) {
        if (::access(candidate, X_OK) == 0) {
            modprobe = candidate;
            break;
        }
    }
    if (modprobe == nullptr) {
        std::fprintf(stderr, "orvello-loopback-helper: modprobe is not installed\n");
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        char* const argv[] = {const_cast<char*>("modprobe"), const_cast<char*>("v4l2loopback"),
                              nullptr};
        char* const envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
        ::execve(modprobe, argv, envp);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    // Also reached when execve itself fails, since the child then exits with 127.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "orvello-loopback-helper: modprobe v4l2loopback failed\n");
        return false;
    }
    return true;
}

bool isDevicePresent()
{
    return v4l2loopback::findLoopbackDevice(*v4l2loopback::LoopbackSystem::system()).has_value();
}

} // namespace

std::string modprobeConfiguration(unsigned videoNumber)
{
    return "# Orvello Camera for programs that read only V4L2 devices (written by Orvello).\n"
           "options v4l2loopback devices=1 video_nr=" +
           std::to_string(videoNumber) +
           " exclusive_caps=1 max_buffers=4 card_label=\"Orvello Camera\"\n";
}

std::string modulesLoadConfiguration()
{
    return "# Orvello Camera for programs that read only V4L2 devices (written by Orvello).\n"
           "v4l2loopback\n";
}

std::optional<unsigned> configuredVideoNumber(std::string_view configuration)
{
    const auto at = configuration.find(kVideoNumberOption);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    // From "video_nr=10 exclusive_caps=1" this cuts "10". When the digits run to the end of the
    // text, find_first_not_of gives npos and substr keeps them all; without digits, parseNumber
    // gets an empty text and returns nothing.
    auto rest = configuration.substr(at + kVideoNumberOption.size());
    rest = rest.substr(0, rest.find_first_not_of("0123456789"));
    return parseNumber(rest);
}

// "video10" adds 10; "video" alone, "video1a" and names with another prefix are skipped.
std::set<unsigned> videoNumbersIn(const std::vector<std::string>& names)
{
    std::set<unsigned> numbers;
    constexpr std::string_view prefix = "video";
    for (const auto& name : names) {
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
            if (const auto number = parseNumber(std::string_view(name).substr(prefix.size()))) {
                numbers.insert(*number);
            }
        }
    }
    return numbers;
}

// With 0, 10 and 11 taken and no preference the result is 12. A free preferred number is used even
// when it lies below kFirstVideoNumber.
unsigned chooseVideoNumber(const std::set<unsigned>& taken, std::optional<unsigned> preferred)
{
    if (preferred && !taken.contains(*preferred)) {
        return *preferred;
    }
    unsigned number = kFirstVideoNumber;
    while (taken.contains(number)) {
        ++number;
    }
    return number;
}

bool modulesDepListsLoopback(std::string_view modulesDep)
{
    std::size_t lineStart = 0;
    while (lineStart < modulesDep.size()) {
        auto lineEnd = modulesDep.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) {
            lineEnd = modulesDep.size();
        }
        auto module = modulesDep.substr(lineStart, lineEnd - lineStart);
        // Only the path before the colon counts, so a module that merely depends on v4l2loopback
        // does not match. A line starting "extra/v4l2loopback.ko.xz:" leaves "v4l2loopback.ko.xz",
        // and the prefix test lets the compression suffix pass.
        module = module.substr(0, module.find(':'));
        const auto slash = module.rfind('/');
        const auto name = slash == std::string_view::npos ? module : module.substr(slash + 1);
        if (name.starts_with("v4l2loopback.ko")) {
            return true;
        }
        // After a last line without a newline this lands beyond the end, which finishes the loop.
        lineStart = lineEnd + 1;
    }
    return false;
}

bool isLoopbackModuleInstalled()
{
    utsname system{};
    if (::uname(&system) != 0) {
        return false;
    }
    const std::filesystem::path modulesDep =
        std::filesystem::path("/lib/modules") / system.release / "modules.dep";
    return modulesDepListsLoopback(readSmallFile(modulesDep));
}

int runHelper(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 1 || arguments[0] != kCreateDeviceArgument) {
        std::fprintf(stderr, "usage: orvello-loopback-helper %s\n",
                     std::string(kCreateDeviceArgument).c_str());
        return int(HelperExit::Usage);
    }
    ::umask(022);
    const bool isPresent = isDevicePresent();
    if (!isPresent && !isLoopbackModuleInstalled()) {
        std::fprintf(stderr, "orvello-loopback-helper: no v4l2loopback module for this kernel\n");
        return int(HelperExit::ModuleMissing);
    }

    // Numbers from sysfs and from /dev are merged, so a number seen in just one of them is avoided
    // as well.
    std::set<unsigned> taken = videoNumbersIn(
        v4l2loopback::LoopbackSystem::system()->listDirectory("/sys/class/video4linux"));
    const auto devices =
        videoNumbersIn(v4l2loopback::LoopbackSystem::system()->listDirectory("/dev"));
    taken.insert(devices.begin(), devices.end());
    std::optional<unsigned> preferred =
        configuredVideoNumber(readSmallFile(std::string(kModprobeConfigPath)));
    if (isPresent) {
        // A device of ours already there keeps the number it has.
        const auto path = v4l2loopback::findLoopbackDevice(*v4l2loopback::LoopbackSystem::system());
        const auto own = videoNumbersIn({std::filesystem::path(*path).filename().string()});
        if (!own.empty()) {
            // The device's own number must leave the taken set, or chooseVideoNumber would treat
            // it as occupied. With our device at video10 and a camera at video0, taken shrinks
            // from {0, 10} to {0} and 10 is kept.
            preferred = *own.begin();
            taken.erase(*own.begin());
        }
    }
    const unsigned videoNumber = chooseVideoNumber(taken, preferred);
    if (!replaceFile(std::string(kModprobeConfigPath), modprobeConfiguration(videoNumber)) ||
        !replaceFile(std::string(kModulesLoadPath), modulesLoadConfiguration())) {
        return int(HelperExit::Failed);
    }
    // The configuration was still rewritten, so the next boot uses the number the device has now;
    // the module itself is left alone.
    if (isPresent) {
        return int(HelperExit::DevicePresent);
    }
    // Without a control device (0.12) the module makes its devices when it
    // loads; one loaded already without ours cannot add it until a reboot.
    if (std::filesystem::exists("/sys/module/v4l2loopback")) {
        std::fprintf(stderr, "orvello-loopback-helper: v4l2loopback is loaded already\n");
        return int(HelperExit::ModuleInUse);
    }
    if (!loadModule()) {
        return int(HelperExit::Failed);
    }
    // The device node may show up a little after modprobe returns, so it is polled 50 times at 100
    // ms, about five seconds in all.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (isDevicePresent()) {
            return int(HelperExit::DevicePresent);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "orvello-loopback-helper: the device did not appear\n");
    return int(HelperExit::Failed);
}

} // namespace orvello::sysext::loopback
