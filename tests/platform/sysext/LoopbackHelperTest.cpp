// The loopback helper as a program: its test build run against a scratch
// root that stands for /etc, /run, /sys, /dev and /lib/modules, with a
// modprobe that makes the device the way the module would.

#include "SysextTestSupport.h"
#include "sysext/loopback-helper/LoopbackModuleSetup.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orvello::sysext {
namespace {

using testing::TemporaryDirectory;
using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

struct ProgramRun {
    int status = -1; // the exit status; -1: it did not end in time and was killed
    std::string output;
};

struct Caller {
    std::vector<std::string> environment;
    bool isChildSignalIgnored = false; // as pkexec may pass it on
    bool isEverySignalBlocked = false;
    int inheritedFd = -1; // left open (no FD_CLOEXEC) for the program
    std::chrono::milliseconds timeout = 10s;
};

// Runs the program with exactly the environment given; standard output and
// error together.
ProgramRun runProgram(const std::vector<std::string>& arguments, const Caller& caller)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        if (caller.inheritedFd >= 0) {
            ::fcntl(caller.inheritedFd, F_SETFD, 0);
        }
        if (caller.isChildSignalIgnored) {
            ::signal(SIGCHLD, SIG_IGN);
        }
        if (caller.isEverySignalBlocked) {
            sigset_t all;
            sigfillset(&all);
            ::sigprocmask(SIG_SETMASK, &all, nullptr);
        }
        std::vector<char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& entry : caller.environment) {
            envp.push_back(const_cast<char*>(entry.c_str()));
        }
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    ProgramRun run;
    const auto deadline = std::chrono::steady_clock::now() + caller.timeout;
    bool isOpen = true;
    bool isKilled = false;
    while (isOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            ::kill(child, SIGKILL);
            isKilled = true;
            break;
        }
        pollfd entry{pipeFds[0], POLLIN, 0};
        if (::poll(&entry, 1, int(left.count())) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
        if (got > 0) {
            run.output.append(buffer, std::size_t(got));
        }
        isOpen = got > 0 || (got < 0 && errno == EINTR);
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!isKilled && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    return run;
}

std::string kernelRelease()
{
    utsname system{};
    ::uname(&system);
    return system.release;
}

// The modprobe of the scratch root: records its arguments and the helper's
// open descriptors, and makes (or, with -r, removes) the device the way the
// module does, at the number Orvello's file gives it last.
constexpr const char* kFakeModprobe = R"(#!/bin/sh
root=$(cd "$(dirname "$0")/../.." && pwd)
echo "$*" >> "$root/modprobe.log"
ls -l /proc/$PPID/fd >> "$root/helper-descriptors.log" 2>&1
if [ "$1" = "-r" ]; then
    rm -rf "$root/sys/module/v4l2loopback"
    for node in "$root"/sys/class/video4linux/*; do
        [ -e "$node/max_openers" ] && rm -rf "$node"
    done
    exit 0
fi
conf="$root/etc/modprobe.d/orvello-v4l2loopback.conf"
nr=$(sed -n 's/.*video_nr=\([-0-9,]*\).*/\1/p' "$conf" | awk -F, '{print $NF}')
mkdir -p "$root/sys/module/v4l2loopback" "$root/sys/class/video4linux/video$nr"
echo "Orvello Camera" > "$root/sys/class/video4linux/video$nr/name"
: > "$root/sys/class/video4linux/video$nr/max_openers"
)";

class LoopbackHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* folder :
             {"run", "etc/modprobe.d", "etc/modules-load.d", "sys/class/video4linux", "dev"}) {
            std::filesystem::create_directories(root() / folder);
        }
        writeFile(root() / "lib/modules" / kernelRelease() / "modules.dep",
                  "kernel/drivers/media/usb/uvc/uvcvideo.ko:\nupdates/dkms/v4l2loopback.ko:\n");
        writeFile(root() / "usr/sbin/modprobe", kFakeModprobe, 0755);
    }

    std::filesystem::path root() const { return directory.path() / "root"; }
    std::filesystem::path ourFile() const
    {
        return root() / "etc/modprobe.d/orvello-v4l2loopback.conf";
    }
    std::filesystem::path ourModulesLoad() const
    {
        return root() / "etc/modules-load.d/orvello-v4l2loopback.conf";
    }
    Caller caller() const
    {
        Caller result;
        result.environment = {"ORVELLO_LOOPBACK_HELPER_TEST_ROOT=" + root().string()};
        return result;
    }
    ProgramRun helper(const std::string& verb, const Caller& how)
    {
        return runProgram({ORVELLO_LOOPBACK_HELPER_TEST_PATH, verb}, how);
    }
    ProgramRun helper(const std::string& verb) { return helper(verb, caller()); }
    // A V4L2 node in the scratch sysfs; a loopback one has the module's
    // attributes.
    void addNode(unsigned number, const std::string& label, bool isLoopback)
    {
        const auto node = root() / "sys/class/video4linux" / ("video" + std::to_string(number));
        writeFile(node / "name", label + "\n");
        if (isLoopback) {
            writeFile(node / "max_openers", "10\n");
        }
        writeFile(root() / "dev" / ("video" + std::to_string(number)), "");
    }
    void loadModule(const std::string& exclusiveCaps, const std::string& maxBuffers)
    {
        writeFile(root() / "sys/module/v4l2loopback/parameters/exclusive_caps", exclusiveCaps);
        writeFile(root() / "sys/module/v4l2loopback/parameters/max_buffers", maxBuffers);
    }
    std::vector<std::string> entries(const std::filesystem::path& folder) const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TemporaryDirectory directory{"orvello-loopback-helper"};
};

TEST_F(LoopbackHelperTest, CreatesTheConfigurationAndLoadsTheModule)
{
    addNode(0, "Integrated Camera", false);
    const ProgramRun run = helper("create-device");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(readFile(ourFile()), loopback::modprobeConfiguration(10));
    EXPECT_EQ(readFile(ourModulesLoad()), loopback::modulesLoadConfiguration());
    for (const auto& file : {ourFile(), ourModulesLoad()}) {
        struct stat status {};
        ASSERT_EQ(::lstat(file.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0644u);
    }
    // Nothing else is left beside them.
    EXPECT_EQ(entries(ourFile().parent_path()),
              std::vector<std::string>{"orvello-v4l2loopback.conf"});
    EXPECT_EQ(entries(ourModulesLoad().parent_path()),
              std::vector<std::string>{"orvello-v4l2loopback.conf"});
    EXPECT_EQ(readFile(root() / "modprobe.log"), "v4l2loopback\n");
    EXPECT_EQ(readFile(root() / "sys/class/video4linux/video10/name"), "Orvello Camera\n");
    // A second run finds the device and keeps its number.
    const ProgramRun again = helper("create-device");
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(readFile(ourFile()), loopback::modprobeConfiguration(10));
    EXPECT_EQ(readFile(root() / "modprobe.log"), "v4l2loopback\n");
}

TEST_F(LoopbackHelperTest, WithoutTheModuleNothingIsWritten)
{
    writeFile(root() / "lib/modules" / kernelRelease() / "modules.dep",
              "kernel/drivers/media/usb/uvc/uvcvideo.ko:\n");
    const ProgramRun run = helper("create-device");
    EXPECT_EQ(run.status, 3) << run.output;
    EXPECT_FALSE(std::filesystem::exists(ourFile()));
}

// Whatever waits at a name the helper once used for its temporary file (a
// hard link to another file, a FIFO) stays as it is: the helper creates a
// file of its own.
TEST_F(LoopbackHelperTest, TheTemporaryFileIsAlwaysANewFileOfItsOwn)
{
    const auto secret = root() / "secret";
    writeFile(secret, "root's own\n", 0600);
    const auto link = root() / "etc/modprobe.d/orvello-v4l2loopback.conf.orvello-tmp";
    ASSERT_EQ(::link(secret.c_str(), link.c_str()), 0);
    const auto fifo = root() / "etc/modules-load.d/orvello-v4l2loopback.conf.orvello-tmp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const ProgramRun run = helper("create-device");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(readFile(secret), "root's own\n");
    struct stat status {};
    ASSERT_EQ(::stat(secret.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat(fifo.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_EQ(readFile(ourFile()), loopback::modprobeConfiguration(10));
    EXPECT_EQ(readFile(ourModulesLoad()), loopback::modulesLoadConfiguration());
}

// Existing files are read only when they are regular files of sane size;
// ours is replaced whatever it is, another program's is named.
TEST_F(LoopbackHelperTest, ExistingFilesAreReadOnlyWhenRegularAndSmall)
{
    const auto other = root() / "etc/modprobe.d/50-other.conf";
    const auto elsewhere = root() / "elsewhere.conf";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int status;
        const char* output; // in the helper's message
    };
    const std::vector<Case> cases = {
        {"ours a symbolic link to /dev/zero",
         [&] { std::filesystem::create_symlink("/dev/zero", ourFile()); }, 0, ""},
        {"ours a FIFO", [&] { ::mkfifo(ourFile().c_str(), 0644); }, 0, ""},
        {"ours a symbolic link to a file elsewhere",
         [&] {
             writeFile(elsewhere, loopback::modprobeConfiguration(14));
             std::filesystem::create_symlink(elsewhere, ourFile());
         },
         0, ""},
        {"another program's a FIFO", [&] { ::mkfifo(other.c_str(), 0644); }, 6,
         "50-other.conf is not a regular file"},
        {"another program's a symbolic link to /dev/zero",
         [&] { std::filesystem::create_symlink("/dev/zero", other); }, 6,
         "50-other.conf is not a regular file"},
        {"another program's of 1 MB",
         [&] { writeFile(other, "# " + std::string(1 << 20, 'x') + "\n"); }, 6,
         "50-other.conf is too large"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        for (const auto& file : {ourFile(), other, elsewhere}) {
            std::filesystem::remove(file);
        }
        std::filesystem::remove_all(root() / "sys");
        std::filesystem::create_directories(root() / "sys/class/video4linux");
        testCase.arrange();
        const ProgramRun run = helper("create-device");
        ASSERT_EQ(run.status, testCase.status) << run.output;
        EXPECT_NE(run.output.find(testCase.output), std::string::npos) << run.output;
        struct stat status {};
        ASSERT_EQ(::lstat(ourFile().c_str(), &status) == 0, testCase.status == 0);
        if (testCase.status == 0) {
            EXPECT_TRUE(S_ISREG(status.st_mode));
            // What a link named is neither read nor written.
            EXPECT_EQ(readFile(ourFile()), loopback::modprobeConfiguration(10));
        }
        if (std::filesystem::exists(elsewhere)) {
            EXPECT_EQ(readFile(elsewhere), loopback::modprobeConfiguration(14));
        }
    }
}

// pkexec passes on what its caller had: SIGCHLD ignored (then waitpid()
// finds no child), signals blocked, descriptors without FD_CLOEXEC. None of
// it reaches the helper's work or its modprobe.
TEST_F(LoopbackHelperTest, TheCallersSignalsAndDescriptorsDoNotReachIt)
{
    const auto marker = directory.path() / "inherited-marker";
    writeFile(marker, "");
    const int inherited = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(inherited, 0);
    Caller how = caller();
    how.isChildSignalIgnored = true;
    how.isEverySignalBlocked = true;
    how.inheritedFd = inherited;
    const ProgramRun run = helper("create-device", how);
    ::close(inherited);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(readFile(root() / "modprobe.log"), "v4l2loopback\n");
    const auto descriptors = readFile(root() / "helper-descriptors.log");
    EXPECT_EQ(descriptors.find("inherited-marker"), std::string::npos) << descriptors;
    EXPECT_NE(descriptors.find("orvello-loopback-helper.lock"), std::string::npos) << descriptors;
}

TEST_F(LoopbackHelperTest, HelpersStartedTogetherRunOneAfterTheOther)
{
    addNode(10, "Orvello Camera", true);
    int failures = 0;
    std::string lastOutput;
    for (int round = 0; round < 100; ++round) {
        ProgramRun first;
        std::thread other([&] { first = helper("create-device"); });
        const ProgramRun second = helper("create-device");
        other.join();
        for (const ProgramRun* run : std::initializer_list<const ProgramRun*>{&first, &second}) {
            if (run->status != 0) {
                ++failures;
                lastOutput = run->output;
            }
        }
    }
    EXPECT_EQ(failures, 0) << lastOutput;
    EXPECT_EQ(readFile(ourFile()), loopback::modprobeConfiguration(10));
    EXPECT_EQ(entries(ourFile().parent_path()),
              std::vector<std::string>{"orvello-v4l2loopback.conf"});
}

// Another program loaded the module with its own device (no file of its
// own): the device cannot be added now, and Orvello's file keeps that
// device for the next boot.
TEST_F(LoopbackHelperTest, AModuleLoadedByAnotherProgramKeepsItsDevice)
{
    addNode(0, "Integrated Camera", false);
    addNode(3, "OBS Virtual Camera", true);
    loadModule("Y,N,N,N,N,N,N,N\n", "2\n");
    const ProgramRun run = helper("create-device");
    EXPECT_EQ(run.status, 4) << run.output;
    EXPECT_NE(readFile(ourFile()).find("options v4l2loopback devices=2 video_nr=3,10 "
                                       "exclusive_caps=1,1 max_buffers=4 card_label=\"OBS "
                                       "Virtual Camera,Orvello Camera\"\n"),
              std::string::npos)
        << readFile(ourFile());
    EXPECT_FALSE(std::filesystem::exists(root() / "modprobe.log"));
}

TEST_F(LoopbackHelperTest, OptionsThatWouldReplaceOursAreNamedAndNothingIsWritten)
{
    const auto other = root() / "etc/modprobe.d/v4l2loopback.conf";
    writeFile(other, "options v4l2loopback devices=1 card_label=\"Other\"\n");
    const ProgramRun run = helper("create-device");
    EXPECT_EQ(run.status, 6) << run.output;
    EXPECT_NE(run.output.find(other.string() + " sets the v4l2loopback option devices after "
                                               "Orvello's file"),
              std::string::npos)
        << run.output;
    EXPECT_FALSE(std::filesystem::exists(ourFile()));
    EXPECT_FALSE(std::filesystem::exists(ourModulesLoad()));
}

TEST_F(LoopbackHelperTest, RemovingTakesTheConfigurationAndAModuleOnlyOursUses)
{
    struct Case {
        const char* name;
        bool isConfigured;
        bool isOtherDeviceThere;
        const char* modprobeLog;
    };
    const std::vector<Case> cases = {
        {"our device alone", true, false, "-r v4l2loopback\n"},
        {"another program's device too", true, true, ""},
        {"nothing there", false, false, ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::filesystem::remove_all(root() / "sys");
        std::filesystem::remove(root() / "modprobe.log");
        std::filesystem::create_directories(root() / "sys/class/video4linux");
        if (testCase.isConfigured) {
            writeFile(ourFile(), loopback::modprobeConfiguration(10));
            writeFile(ourModulesLoad(), loopback::modulesLoadConfiguration());
            addNode(10, "Orvello Camera", true);
            loadModule("Y\n", "4\n");
        }
        if (testCase.isOtherDeviceThere) {
            addNode(3, "OBS Virtual Camera", true);
        }
        const ProgramRun run = helper("remove-device");
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_FALSE(std::filesystem::exists(ourFile()));
        EXPECT_FALSE(std::filesystem::exists(ourModulesLoad()));
        EXPECT_EQ(readFile(root() / "modprobe.log"), testCase.modprobeLog);
    }
}

// The test build's root is for its own user only: never under pkexec.
TEST_F(LoopbackHelperTest, TheTestBuildRefusesToRunForAnotherUser)
{
    Caller underPkexec = caller();
    underPkexec.environment.push_back("PKEXEC_UID=1000");
    EXPECT_EQ(helper("create-device", underPkexec).status, 2);
    EXPECT_EQ(helper("create-device", Caller{}).status, 2);
    EXPECT_FALSE(std::filesystem::exists(ourFile()));
    EXPECT_FALSE(std::filesystem::exists(root() / "run/orvello-loopback-helper.lock"));
}

// The module's parameters as the kernel takes them from modprobe's command
// line: "name=value" words (a value may be quoted), the last one winning.
std::map<std::string, std::string> lastValues(const std::string& options)
{
    std::map<std::string, std::string> values;
    std::size_t at = 0;
    while (at < options.size()) {
        while (at < options.size() && std::isspace(static_cast<unsigned char>(options[at]))) {
            ++at;
        }
        std::string word;
        bool isQuoted = false;
        while (at < options.size() &&
               (isQuoted || !std::isspace(static_cast<unsigned char>(options[at])))) {
            if (options[at] == '"') {
                isQuoted = !isQuoted;
            } else {
                word += options[at];
            }
            ++at;
        }
        const auto equals = word.find('=');
        if (!word.empty() && equals != std::string::npos) {
            values[word.substr(0, equals)] = word.substr(equals + 1);
        }
    }
    return values;
}

std::optional<std::filesystem::path> systemProgram(const char* name)
{
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
        const std::filesystem::path path = std::string(folder) + name;
        if (::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return std::nullopt;
}

// What the real modprobe makes of every order of Orvello's file and another
// program's: `modprobe -n -v` prints the module's command line without
// loading anything. It runs in a private mount namespace whose modprobe.d
// directories are the scratch root's, over a module tree of its own (a
// dummy v4l2loopback.ko that depmod indexes).
TEST_F(LoopbackHelperTest, ModprobeSeesOrvelloCameraAndTheOtherProgramsDevicesInEveryOrder)
{
    const auto modprobe = systemProgram("modprobe");
    const auto depmod = systemProgram("depmod");
    const auto unshare = systemProgram("unshare");
    if (!modprobe || !depmod || !unshare) {
        GTEST_SKIP() << "needs modprobe, depmod (package kmod) and unshare (util-linux)";
    }
    const auto tree = directory.path() / "modules";
    writeFile(tree / "lib/modules/9.9.9/extra/v4l2loopback.ko", "");
    writeFile(tree / "lib/modules/9.9.9/modules.dep", "extra/v4l2loopback.ko:\n");
    ASSERT_EQ(runProgram({depmod->string(), "-b", tree.string(), "9.9.9"}, Caller{}).status, 0);
    // The mount namespace needs root, or a user namespace of our own.
    std::vector<std::string> enter = {unshare->string(), "-m"};
    if (runProgram({unshare->string(), "-m", "/bin/true"}, Caller{}).status != 0) {
        enter = {unshare->string(), "-r", "-m"};
        if (runProgram({unshare->string(), "-r", "-m", "/bin/true"}, Caller{}).status != 0) {
            GTEST_SKIP() << "no private mount namespace can be made here (unshare -m and "
                            "unshare -r -m both fail)";
        }
    }
    const std::string script =
        "set -e\n"
        "for d in etc/modprobe.d run/modprobe.d usr/local/lib/modprobe.d usr/lib/modprobe.d "
        "lib/modprobe.d; do\n"
        "  if [ -d \"/$d\" ]; then mkdir -p \"$0/$d\"; mount --bind \"$0/$d\" \"/$d\"; fi\n"
        "done\n"
        "exec \"$1\" -n -v -d \"$2\" -S 9.9.9 v4l2loopback\n";
    const auto effectiveOptions = [&]() -> std::optional<std::map<std::string, std::string>> {
        auto command = enter;
        for (const auto& word : {std::string("/bin/sh"), std::string("-c"), script, root().string(),
                                 modprobe->string(), tree.string()}) {
            command.push_back(word);
        }
        const ProgramRun run = runProgram(command, Caller{});
        const auto module = run.output.find("v4l2loopback.ko");
        if (run.status != 0 || module == std::string::npos) {
            ADD_FAILURE() << "modprobe -n -v: " << run.output;
            return std::nullopt;
        }
        const auto end = run.output.find('\n', module);
        return lastValues(run.output.substr(module + 15, end - module - 15));
    };

    struct Case {
        const char* name;
        const char* file; // another program's, under the root
        const char* text;
        int status;
        std::map<std::string, std::string> expected; // a subset of the module's parameters
    };
    const std::vector<Case> cases = {
        {"no other configuration",
         nullptr,
         nullptr,
         0,
         {{"devices", "1"},
          {"video_nr", "10"},
          {"card_label", "Orvello Camera"},
          {"exclusive_caps", "1"},
          {"max_buffers", "4"}}},
        {"another program's file sorts before ours",
         "etc/modprobe.d/00-obs.conf",
         "options v4l2loopback devices=1 video_nr=5 card_label=\"OBS Cam\" exclusive_caps=1\n",
         0,
         {{"devices", "2"},
          {"video_nr", "5,10"},
          {"card_label", "OBS Cam,Orvello Camera"},
          {"exclusive_caps", "1,1"}}},
        {"two devices of /lib/modprobe.d, with options of their own",
         "lib/modprobe.d/50-v4l2.conf",
         "# two cameras\noptions v4l2loopback devices=2 card_label=\"A,B\" \\\n"
         "  max_buffers=8 max_openers=20\n",
         0,
         {{"devices", "3"},
          {"video_nr", "-1,-1,10"},
          {"card_label", "A,B,Orvello Camera"},
          {"exclusive_caps", "0,0,1"},
          {"max_buffers", "8"},
          {"max_openers", "20"}}},
        {"another program's file sorts after ours and sets the label",
         "etc/modprobe.d/v4l2loopback.conf",
         "options v4l2loopback card_label=\"Other\"\n",
         6,
         {{"card_label", "Other"}}},
        {"a file after ours with a global option only",
         "etc/modprobe.d/zz-tuning.conf",
         "options v4l2loopback max_openers=20\n",
         0,
         {{"devices", "1"}, {"card_label", "Orvello Camera"}, {"max_openers", "20"}}},
        {"a file after ours with more buffers",
         "etc/modprobe.d/zz-buffers.conf",
         "options v4l2loopback max_buffers=8\n",
         0,
         {{"devices", "1"}, {"card_label", "Orvello Camera"}, {"max_buffers", "8"}}},
        {"a file after ours with fewer buffers",
         "etc/modprobe.d/zz-buffers.conf",
         "options v4l2loopback max_buffers=2\n",
         6,
         {{"max_buffers", "2"}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        for (const char* folder :
             {"etc/modprobe.d", "lib/modprobe.d", "sys", "etc/modules-load.d"}) {
            std::filesystem::remove_all(root() / folder);
            std::filesystem::create_directories(root() / folder);
        }
        std::filesystem::create_directories(root() / "sys/class/video4linux");
        if (testCase.file) {
            writeFile(root() / testCase.file, testCase.text);
        }
        const ProgramRun run = helper("create-device");
        EXPECT_EQ(run.status, testCase.status) << run.output;
        EXPECT_EQ(std::filesystem::exists(ourFile()), testCase.status == 0);
        const auto options = effectiveOptions();
        ASSERT_TRUE(options);
        for (const auto& [name, value] : testCase.expected) {
            EXPECT_EQ(options->count(name) ? options->at(name) : "(none)", value) << name;
        }
    }
}

} // namespace
} // namespace orvello::sysext
