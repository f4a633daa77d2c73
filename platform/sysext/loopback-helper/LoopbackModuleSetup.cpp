#include "sysext/loopback-helper/LoopbackModuleSetup.h"

#include "sysext/loopback-helper/HelperFiles.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orvello::sysext::loopback {

namespace {

constexpr std::string_view kCardLabel = "Orvello Camera";
// Configuration files and sysfs attributes are small; modules.dep of a full
// kernel is about a megabyte.
constexpr std::size_t kConfigurationLimit = 64 * 1024;
constexpr std::size_t kAttributeLimit = 4096;
constexpr std::size_t kModulesDepLimit = 16 * 1024 * 1024;

std::optional<unsigned> parseNumber(std::string_view text)
{
    unsigned number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return number;
}

// An absolute system path under the root.
std::filesystem::path under(const std::filesystem::path& root, std::string_view absolute)
{
    return root / std::filesystem::path(absolute).relative_path();
}

std::vector<std::string> listDirectory(const std::filesystem::path& path)
{
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(path, error), end; !error && entry != end;
         entry.increment(error)) {
        names.push_back(entry->path().filename().string());
    }
    return names;
}

std::optional<std::string> readAttribute(const std::filesystem::path& path)
{
    auto file = readBoundedFile(path, kAttributeLimit, true);
    if (file.status != FileText::Status::Read) {
        return std::nullopt;
    }
    while (!file.text.empty() && (file.text.back() == '\n' || file.text.back() == '\0')) {
        file.text.pop_back();
    }
    return std::move(file.text);
}

std::optional<VideoNode> ourNode(const std::vector<VideoNode>& nodes)
{
    const auto found = std::find_if(nodes.begin(), nodes.end(),
                                    [](const VideoNode& node) { return node.label == kCardLabel; });
    return found == nodes.end() ? std::nullopt : std::optional<VideoNode>(*found);
}

// The devices of the module loaded now, other than ours, in the order the
// module made them (by node number), with exclusive_caps from its
// parameters where they can be read.
DeviceSet loadedDevices(const std::filesystem::path& root, const std::vector<VideoNode>& nodes)
{
    const auto parameters = under(root, "/sys/module/v4l2loopback/parameters");
    const auto exclusive = readAttribute(parameters / "exclusive_caps").value_or("");
    std::vector<std::string_view> flags;
    for (std::size_t start = 0; start <= exclusive.size();) {
        const auto comma = std::min(exclusive.find(',', start), exclusive.size());
        flags.push_back(std::string_view(exclusive).substr(start, comma - start));
        start = comma + 1;
    }
    DeviceSet set;
    if (const auto buffers = readAttribute(parameters / "max_buffers")) {
        set.maxBuffers = parseNumber(*buffers).value_or(0);
    }
    std::size_t index = 0;
    for (const auto& node : nodes) {
        if (!node.isLoopback) {
            continue;
        }
        if (node.label != kCardLabel) {
            LoopbackDevice device;
            device.videoNumber = int(node.number);
            device.label = node.label;
            device.isExclusiveCaps =
                index < flags.size() && (flags[index] == "Y" || flags[index] == "1");
            set.devices.push_back(std::move(device));
        }
        ++index;
    }
    return set;
}

// Runs modprobe (at its fixed place under the root, with a fixed
// environment) on the module alone: the options come from the files.
bool runModprobe(const std::filesystem::path& root, bool isRemoving)
{
    std::string modprobe;
    for (const char* candidate : {"/usr/sbin/modprobe", "/sbin/modprobe"}) {
        const auto path = under(root, candidate);
        if (::access(path.c_str(), X_OK) == 0) {
            modprobe = path.string();
            break;
        }
    }
    if (modprobe.empty()) {
        std::fprintf(stderr, "orvello-loopback-helper: modprobe is not installed\n");
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        char* const load[] = {const_cast<char*>("modprobe"), const_cast<char*>("v4l2loopback"),
                              nullptr};
        char* const remove[] = {const_cast<char*>("modprobe"), const_cast<char*>("-r"),
                                const_cast<char*>("v4l2loopback"), nullptr};
        char* const envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
        ::execve(modprobe.c_str(), isRemoving ? remove : load, envp);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "orvello-loopback-helper: cannot wait for modprobe\n");
            return false;
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "orvello-loopback-helper: modprobe %sv4l2loopback failed\n",
                     isRemoving ? "-r " : "");
        return false;
    }
    return true;
}

int createDevice(const std::filesystem::path& root)
{
    const bool isPresent = ourNode(videoNodes(root)).has_value();
    if (!isPresent && !isLoopbackModuleInstalled(root)) {
        std::fprintf(stderr, "orvello-loopback-helper: no v4l2loopback module for this kernel\n");
        return int(HelperExit::ModuleMissing);
    }
    const ConfigurationPlan plan = planForSystem(root);
    if (plan.text.empty()) {
        std::fprintf(stderr, "orvello-loopback-helper: %s %s\n", plan.conflictingFile.c_str(),
                     plan.problem.c_str());
        return int(HelperExit::OptionsInTheWay);
    }
    if (!replaceFile(under(root, kModprobeConfigPath), plan.text) ||
        !replaceFile(under(root, kModulesLoadPath), modulesLoadConfiguration())) {
        return int(HelperExit::Failed);
    }
    if (isPresent) {
        return int(HelperExit::DevicePresent);
    }
    // Without a control device (0.12) the module makes its devices when it
    // loads; one loaded already without ours cannot add it until a reboot.
    if (std::filesystem::exists(under(root, "/sys/module/v4l2loopback"))) {
        std::fprintf(stderr, "orvello-loopback-helper: v4l2loopback is loaded already\n");
        return int(HelperExit::ModuleInUse);
    }
    if (!runModprobe(root, false)) {
        return int(HelperExit::Failed);
    }
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (ourNode(videoNodes(root))) {
            return int(HelperExit::DevicePresent);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "orvello-loopback-helper: the device did not appear\n");
    return int(HelperExit::Failed);
}

int removeDevice(const std::filesystem::path& root)
{
    if (!removeFile(under(root, kModprobeConfigPath)) ||
        !removeFile(under(root, kModulesLoadPath))) {
        return int(HelperExit::Failed);
    }
    // A module that carries only our device is unloaded, so that no program
    // lists a camera nobody writes to; while a program holds the device,
    // modprobe refuses and the device goes with the next boot.
    const auto nodes = videoNodes(root);
    const bool isOnlyOurs =
        std::any_of(nodes.begin(), nodes.end(), [](const VideoNode& n) { return n.isLoopback; }) &&
        std::all_of(nodes.begin(), nodes.end(), [](const VideoNode& node) {
            return !node.isLoopback || node.label == kCardLabel;
        });
    if (isOnlyOurs && std::filesystem::exists(under(root, "/sys/module/v4l2loopback"))) {
        runModprobe(root, true);
    }
    return int(HelperExit::DevicePresent);
}

} // namespace

std::string modprobeConfiguration(unsigned videoNumber)
{
    return planConfiguration({}, std::nullopt, {}, videoNumber).text;
}

std::string modulesLoadConfiguration()
{
    return "# Orvello Camera for programs that read only V4L2 devices (written by Orvello).\n"
           "v4l2loopback\n";
}

std::optional<unsigned> configuredVideoNumber(std::string_view configuration)
{
    const auto set = devicesFromOptions(loopbackOptionsIn(configuration, {}));
    if (!set) {
        return std::nullopt;
    }
    for (const auto& device : set->devices) {
        if (device.label == kCardLabel && device.videoNumber >= 0) {
            return unsigned(device.videoNumber);
        }
    }
    return std::nullopt;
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

bool isLoopbackModuleInstalled(const std::filesystem::path& root)
{
    utsname system{};
    if (::uname(&system) != 0) {
        return false;
    }
    const auto modulesDep = under(root, "/lib/modules") /
                            std::filesystem::path(system.release).filename() / "modules.dep";
    const auto file = readBoundedFile(modulesDep, kModulesDepLimit, true);
    return file.status == FileText::Status::Read && modulesDepListsLoopback(file.text);
}

std::vector<VideoNode> videoNodes(const std::filesystem::path& root)
{
    const auto directory = under(root, "/sys/class/video4linux");
    std::vector<VideoNode> nodes;
    for (const auto& name : listDirectory(directory)) {
        const auto numbers = videoNumbersIn({name});
        if (numbers.empty()) {
            continue;
        }
        VideoNode node;
        node.number = *numbers.begin();
        node.label = readAttribute(directory / name / "name").value_or("");
        std::error_code error;
        node.isLoopback = std::filesystem::exists(directory / name / "max_openers", error);
        nodes.push_back(std::move(node));
    }
    std::sort(nodes.begin(), nodes.end(),
              [](const VideoNode& a, const VideoNode& b) { return a.number < b.number; });
    return nodes;
}

ConfigurationPlan planForSystem(const std::filesystem::path& root, bool isUnreadableSkipped)
{
    const auto ours = std::filesystem::path(std::string(kModprobeConfigPath)).filename();
    std::vector<ModuleOption> others;
    for (const auto& file : modprobeConfigurationFiles(root)) {
        if (file.filename() == ours) {
            continue;
        }
        const auto text = readBoundedFile(file, kConfigurationLimit, true);
        if (text.status == FileText::Status::Unreadable && isUnreadableSkipped) {
            continue;
        }
        if (text.status != FileText::Status::Read) {
            ConfigurationPlan plan;
            plan.conflictingFile = file;
            plan.problem = describe(text.status);
            return plan;
        }
        const auto options = loopbackOptionsIn(text.text, file);
        others.insert(others.end(), options.begin(), options.end());
    }
    const auto nodes = videoNodes(root);
    std::set<unsigned> taken;
    for (const auto& node : nodes) {
        taken.insert(node.number);
    }
    const auto devices = videoNumbersIn(listDirectory(under(root, "/dev")));
    taken.insert(devices.begin(), devices.end());
    // An earlier file of ours (never followed: what it names is not read).
    const auto earlier =
        readBoundedFile(under(root, kModprobeConfigPath), kConfigurationLimit, false);
    std::optional<unsigned> preferred = earlier.status == FileText::Status::Read
                                            ? configuredVideoNumber(earlier.text)
                                            : std::nullopt;
    if (const auto own = ourNode(nodes)) {
        // A device of ours already there keeps the number it has.
        preferred = own->number;
        taken.erase(own->number);
    }
    std::optional<DeviceSet> loaded;
    std::error_code error;
    if (std::filesystem::exists(under(root, "/sys/module/v4l2loopback"), error)) {
        loaded = loadedDevices(root, nodes);
    }
    return planConfiguration(others, loaded, taken, preferred);
}

bool hasConfiguration(const std::filesystem::path& root)
{
    struct stat status {};
    return ::lstat(under(root, kModprobeConfigPath).c_str(), &status) == 0 ||
           ::lstat(under(root, kModulesLoadPath).c_str(), &status) == 0;
}

void prepareHelperProcess()
{
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) {
            ::sigaction(signal, &defaults, nullptr); // fails for the C library's own: harmless
        }
    }
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        const long last = ::sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (last > 0 ? last : 1024); ++fd) {
            ::close(int(fd));
        }
    }
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0) {
            // Opened lowest first, so it takes the missing number.
            if (::open("/dev/null", O_RDWR | O_NOCTTY) < 0) {
                ::_exit(int(HelperExit::Failed));
            }
        }
    }
    ::umask(022);
    if (::chdir("/") != 0) {
        ::_exit(int(HelperExit::Failed));
    }
}

int runHelper(const std::vector<std::string>& arguments, const std::filesystem::path& root)
{
    const bool isCreating = arguments.size() == 1 && arguments[0] == kCreateDeviceArgument;
    const bool isRemoving = arguments.size() == 1 && arguments[0] == kRemoveDeviceArgument;
    if (!isCreating && !isRemoving) {
        std::fprintf(stderr, "usage: orvello-loopback-helper %s|%s\n",
                     std::string(kCreateDeviceArgument).c_str(),
                     std::string(kRemoveDeviceArgument).c_str());
        return int(HelperExit::Usage);
    }
    ::umask(022);
    const auto lock = HelperLock::acquire(under(root, kHelperLockPath));
    if (!lock) {
        return int(HelperExit::Failed);
    }
    return isCreating ? createDevice(root) : removeDevice(root);
}

} // namespace orvello::sysext::loopback
