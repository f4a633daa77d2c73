// The system check against a fake machine: a healthy one whose every line
// is fine, and one fault at a time, each named with its fix.

#include "systemcheck/SystemCheck.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>

using namespace orvello::systemcheck;

namespace {

class FakeFiles final : public CheckFiles {
public:
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> links;
    std::set<std::string> directories;

    std::optional<std::string> readFile(const std::string& path, std::size_t maxBytes) override
    {
        const auto found = files.find(path);
        if (found == files.end()) {
            return std::nullopt;
        }
        return found->second.substr(0, maxBytes);
    }
    std::vector<std::string> listDirectory(const std::string& path) override
    {
        std::set<std::string> names;
        const std::string prefix = path + "/";
        const auto collect = [&](const std::string& entry) {
            if (entry.rfind(prefix, 0) == 0) {
                const auto rest = entry.substr(prefix.size());
                names.insert(rest.substr(0, rest.find('/')));
            }
        };
        for (const auto& [name, text] : files) {
            collect(name);
        }
        for (const auto& [name, target] : links) {
            collect(name);
        }
        for (const auto& name : directories) {
            collect(name);
        }
        return {names.begin(), names.end()};
    }
    std::optional<std::string> readLink(const std::string& path) override
    {
        const auto found = links.find(path);
        return found == links.end() ? std::nullopt : std::optional(found->second);
    }
    bool exists(const std::string& path) override
    {
        if (files.count(path) != 0 || links.count(path) != 0 || directories.count(path) != 0) {
            return true;
        }
        return !listDirectory(path).empty();
    }

    void addProcess(pid_t pid, const std::string& name, const std::string& device)
    {
        const std::string base = "/proc/" + std::to_string(pid);
        files[base + "/comm"] = name + "\n";
        links[base + "/fd/3"] = device;
        links[base + "/fd/4"] = device; // the same node twice counts once
    }
};

class FakeCommands final : public CommandRunner {
public:
    // By argv[0].
    std::map<std::string, CommandResult> results;
    std::vector<std::vector<std::string>> calls;

    CommandResult run(const std::vector<std::string>& candidates,
                      const std::vector<std::string>& arguments, std::chrono::milliseconds) override
    {
        EXPECT_FALSE(candidates.empty());
        for (const auto& candidate : candidates) {
            EXPECT_EQ(candidate.front(), '/') << "programs run from absolute paths only";
        }
        calls.push_back(arguments);
        const auto found = results.find(arguments.at(0));
        return found == results.end() ? CommandResult{} : found->second;
    }
};

class FakePipeWire final : public PipeWireProbe {
public:
    PipeWireGraph graph;
    PipeWireGraph query(std::chrono::milliseconds) override { return graph; }
};

class FakePortal final : public CameraPortalProbe {
public:
    CameraPortalAnswer answer;
    CameraPortalAnswer query(std::chrono::milliseconds) override { return answer; }
};

class FakeVideoNodes final : public VideoNodeProbe {
public:
    std::map<std::string, VideoNodeState> nodes;
    std::optional<VideoNodeState> query(const std::string& path) override
    {
        const auto found = nodes.find(path);
        return found == nodes.end() ? std::nullopt : std::optional(found->second);
    }
};

CommandResult exited(std::string output, int status = 0)
{
    CommandResult result;
    result.outcome = CommandResult::Outcome::exited;
    result.exitStatus = status;
    result.output = std::move(output);
    return result;
}

constexpr const char* kRelease = "6.1.0-28-amd64";
constexpr const char* kHome = "/home/ada";
constexpr pid_t kCheckProcess = 4000;

// A machine on which everything works: PipeWire with the node and a
// browser reading it, the portal, both browsers switched on, the module
// signed under Secure Boot, the device with a writer, a camera Orvello uses.
struct Machine {
    FakeFiles files;
    FakeCommands commands;
    FakePipeWire pipeWire;
    FakePortal portal;
    FakeVideoNodes videoNodes;
    std::optional<ApplicationCamera> applicationCamera; // nothing: no instance answers
    bool asksApplication = true;

    Machine()
    {
        pipeWire.graph.isAnswering = true;
        pipeWire.graph.serverVersion = "1.0.5";
        pipeWire.graph.libraryVersion = "0.3.65";
        pipeWire.graph.nodes = {{40, "orvello-camera", "", "Orvello Camera", 0},
                                {52, "Chromium input", "Chromium", "", 4242}};
        pipeWire.graph.links = {{60, 40, 52}};

        portal.answer = {true, true, true, 1u, true, ""};

        files.files[std::string(kHome) + "/.config/chromium/Local State"] =
            R"({"browser":{"enabled_labs_experiments":["enable-webrtc-pipewire-camera@1"]}})";
        files.files[std::string(kHome) + "/.mozilla/firefox/profiles.ini"] =
            "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default-release\n"
            "IsRelative=1\nPath=abcd.default-release\nDefault=1\n";
        files.files[std::string(kHome) + "/.mozilla/firefox/abcd.default-release/prefs.js"] =
            "// Mozilla User Preferences\n"
            "user_pref(\"media.webrtc.camera.allow-pipewire\", true);\n";

        commands.results["modinfo"] =
            exited("filename:       /lib/modules/6.1.0-28-amd64/updates/dkms/v4l2loopback.ko\n"
                   "version:        0.12.7\n"
                   "vermagic:       6.1.0-28-amd64 SMP preempt mod_unload modversions \n"
                   "signer:         DKMS module signing key\n");
        commands.results["mokutil"] = exited("SecureBoot enabled\n");
        files.directories.insert("/sys/module/v4l2loopback");
        files.files["/sys/module/v4l2loopback/version"] = "0.12.7\n";
        files.files["/sys/module/v4l2loopback/taint"] = "O\n";

        files.files["/sys/class/video4linux/video0/name"] = "Integrated Camera: Integrated C\n";
        files.files["/sys/class/video4linux/video1/name"] = "Integrated Camera: Integrated C\n";
        files.files["/sys/class/video4linux/video10/name"] = "Orvello Camera\n";
        files.files["/sys/class/video4linux/video10/format"] = "YUYV:1920x1080@30\n";
        videoNodes.nodes["/dev/video0"] = {true, "Integrated Camera", "uvcvideo", "MJPG", 1280, 720,
                                           30.0};
        videoNodes.nodes["/dev/video1"] = {false, "Integrated Camera", "uvcvideo", "", 0, 0, {}};
        files.addProcess(1200, "orvello-camera-", "/dev/video10");
        files.addProcess(1100, "orvello", "/dev/video0");
        applicationCamera = ApplicationCamera{"Integrated Camera", true};
    }

    CheckReport run()
    {
        SystemCheck::Environment environment;
        environment.files = &files;
        environment.commands = &commands;
        environment.pipeWire = &pipeWire;
        environment.portal = &portal;
        environment.videoNodes = &videoNodes;
        environment.homeDirectory = kHome;
        environment.kernelRelease = kRelease;
        environment.programVersion = "orvello 1.0.0 (build 1)";
        environment.ownProcessId = kCheckProcess;
        if (asksApplication) {
            environment.applicationCamera = [camera = applicationCamera] {
                return camera;
            };
        }
        return SystemCheck(std::move(environment)).run();
    }
};

const CheckLine* lineFor(const CheckReport& report, const std::string& step)
{
    for (const auto& line : report.lines) {
        if (line.step == step) {
            return &line;
        }
    }
    return nullptr;
}

std::string statusText(CheckStatus status)
{
    switch (status) {
    case CheckStatus::ok:
        return "ok";
    case CheckStatus::problem:
        return "problem";
    case CheckStatus::note:
        return "note";
    }
    return "?";
}

TEST(SystemCheckTest, aHealthyMachineHasNoProblemAndSaysWhatItFound)
{
    Machine machine;
    const auto report = machine.run();
    EXPECT_TRUE(report.isHealthy()) << report.text();
    const auto text = report.text();
    for (const char* expected : {
             "OK      PipeWire: PipeWire 1.0.5 answers",
             "OK      Orvello Camera on PipeWire: node \"orvello-camera\" (id 40) is published.",
             "OK      Camera portal: org.freedesktop.portal.Camera version 1 answers; it sees a "
             "camera.",
             "OK      Chromium: PipeWire camera support is on",
             "OK      Firefox profile \"default-release\": media.webrtc.camera.allow-pipewire is "
             "true",
             "OK      v4l2loopback module: version 0.12.7 installed",
             "for the running kernel 6.1.0-28-amd64",
             "OK      Secure Boot: Secure Boot is on and the module is signed by \"DKMS module "
             "signing key\".",
             "OK      v4l2loopback loaded: the module is loaded (version 0.12.7).",
             "OK      V4L2 device: \"Orvello Camera\" is /dev/video10, format YUYV:1920x1080@30.",
             "NOTE    Readers on PipeWire: reading now: Chromium (pid 4242).",
             "NOTE    Readers on V4L2: no program of this user has /dev/video10 open.",
             "NOTE    Camera in Orvello: Orvello uses \"Integrated Camera\", capturing now.",
             "OK      Camera /dev/video0: \"Integrated Camera\" (uvcvideo), format MJPG 1280x720 "
             "at 30 "
             "frames/s, in use by Orvello.",
         }) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin\n" << text;
    }
    // The metadata node of the same camera is no camera.
    EXPECT_EQ(lineFor(report, "Camera /dev/video1"), nullptr);
    // modinfo and mokutil run with fixed arguments.
    ASSERT_EQ(machine.commands.calls.size(), 2u);
    EXPECT_EQ(machine.commands.calls[0], (std::vector<std::string>{"modinfo", "v4l2loopback"}));
    EXPECT_EQ(machine.commands.calls[1], (std::vector<std::string>{"mokutil", "--sb-state"}));
}

struct FaultCase {
    const char* name;
    std::function<void(Machine&)> breakIt;
    const char* step;
    CheckStatus status;
    const char* inFinding;
    const char* inFix; // nullptr: no fix expected
};

void PrintTo(const FaultCase& fault, std::ostream* stream)
{
    *stream << fault.name;
}

class SystemCheckFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SystemCheckFaultTest, namesTheFaultAndItsFix)
{
    const auto& fault = GetParam();
    Machine machine;
    fault.breakIt(machine);
    const auto report = machine.run();
    const auto* line = lineFor(report, fault.step);
    ASSERT_NE(line, nullptr) << "no line " << fault.step << " in\n" << report.text();
    EXPECT_EQ(statusText(line->status), statusText(fault.status)) << report.text();
    EXPECT_NE(line->finding.find(fault.inFinding), std::string::npos) << line->finding;
    if (fault.inFix != nullptr) {
        EXPECT_NE(line->fix.find(fault.inFix), std::string::npos) << line->fix;
    }
    if (fault.status == CheckStatus::problem) {
        EXPECT_FALSE(report.isHealthy());
        EXPECT_FALSE(line->fix.empty());
        EXPECT_NE(report.text().find(" Fix: " + line->fix), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SystemCheckFaultTest,
    ::testing::Values(
        FaultCase{"noPipeWire",
                  [](Machine& m) {
                      m.pipeWire.graph = {};
                      m.pipeWire.graph.failure = "cannot connect: Host is down";
                  },
                  "PipeWire", CheckStatus::problem, "no PipeWire daemon answers (cannot connect",
                  "systemctl --user start pipewire.socket pipewire wireplumber"},
        FaultCase{"noPipeWireLeavesTheNodeUnchecked", [](Machine& m) { m.pipeWire.graph = {}; },
                  "Orvello Camera on PipeWire", CheckStatus::note, "not checked", nullptr},
        FaultCase{"noNode",
                  [](Machine& m) { m.pipeWire.graph.nodes.erase(m.pipeWire.graph.nodes.begin()); },
                  "Orvello Camera on PipeWire", CheckStatus::problem,
                  "has no node \"orvello-camera\"",
                  "systemctl --user restart io.orvello.MiranoApp.Extension"},
        FaultCase{"noSessionBus", [](Machine& m) { m.portal.answer = {}; }, "Camera portal",
                  CheckStatus::problem, "no session D-Bus", "desktop session"},
        FaultCase{
            "noPortal",
            [](Machine& m) { m.portal.answer = {true, false, false, {}, {}, "ServiceUnknown"}; },
            "Camera portal", CheckStatus::problem, "org.freedesktop.portal.Desktop does not answer",
            "xdg-desktop-portal-gtk"},
        FaultCase{
            "portalWithoutCamera",
            [](Machine& m) { m.portal.answer = {true, true, false, {}, {}, "UnknownProperty"}; },
            "Camera portal", CheckStatus::problem, "offers no org.freedesktop.portal.Camera",
            "restart xdg-desktop-portal"},
        FaultCase{"portalCountedNoCameraAtItsStart",
                  [](Machine& m) { m.portal.answer.isCameraPresent = false; }, "Camera portal",
                  CheckStatus::note, "systemctl --user restart xdg-desktop-portal", nullptr},
        FaultCase{"chromiumWithoutTheFlag",
                  [](Machine& m) {
                      m.files.files[std::string(kHome) + "/.config/chromium/Local State"] =
                          R"({"browser":{"enabled_labs_experiments":["other@1"]}})";
                  },
                  "Chromium", CheckStatus::problem, "not switched on",
                  "chrome://flags/#enable-webrtc-pipewire-camera"},
        FaultCase{
            "chromiumFlagDisabled",
            [](Machine& m) {
                m.files.files[std::string(kHome) + "/.config/chromium/Local State"] =
                    R"({"browser":{"enabled_labs_experiments":["enable-webrtc-pipewire-camera@2"]}})";
            },
            "Chromium", CheckStatus::problem, "set to Disabled",
            "--enable-features=WebRtcPipeWireCamera"},
        FaultCase{"chromiumLocalStateBroken",
                  [](Machine& m) {
                      m.files.files[std::string(kHome) + "/.config/chromium/Local State"] = "{";
                  },
                  "Chromium", CheckStatus::problem, "is not the JSON", "rewrites the file"},
        FaultCase{"noChromium",
                  [](Machine& m) {
                      m.files.files.erase(std::string(kHome) + "/.config/chromium/Local State");
                  },
                  "Chromium", CheckStatus::note, "no Chromium or Google Chrome profile", nullptr},
        FaultCase{
            "chromeBesideChromium",
            [](Machine& m) {
                m.files.files[std::string(kHome) + "/.config/google-chrome/Local State"] = "{}";
            },
            "Google Chrome", CheckStatus::problem, "not switched on", "restart Google Chrome"},
        FaultCase{"firefoxWithoutThePref",
                  [](Machine& m) {
                      m.files.files[std::string(kHome) +
                                    "/.mozilla/firefox/abcd.default-release/prefs.js"] =
                          "user_pref(\"media.other\", true);\n";
                  },
                  "Firefox profile \"default-release\"", CheckStatus::problem, "is not set",
                  "about:config, set media.webrtc.camera.allow-pipewire to true"},
        FaultCase{"firefoxUserJsTurnsItOff",
                  [](Machine& m) {
                      m.files.files[std::string(kHome) +
                                    "/.mozilla/firefox/abcd.default-release/user.js"] =
                          "user_pref(\"media.webrtc.camera.allow-pipewire\", false);\n";
                  },
                  "Firefox profile \"default-release\"", CheckStatus::problem, "is false",
                  "about:config"},
        FaultCase{"noFirefox",
                  [](Machine& m) {
                      m.files.files.erase(std::string(kHome) + "/.mozilla/firefox/profiles.ini");
                  },
                  "Firefox", CheckStatus::note, "no Firefox profile", nullptr},
        FaultCase{"noModule",
                  [](Machine& m) {
                      m.commands.results["modinfo"] =
                          exited("modinfo: ERROR: Module v4l2loopback not found.\n", 1);
                      m.files.directories.clear();
                      m.files.files.erase("/sys/module/v4l2loopback/version");
                      m.files.files.erase("/sys/module/v4l2loopback/taint");
                  },
                  "v4l2loopback module", CheckStatus::problem, "it is not installed",
                  "sudo apt-get install v4l2loopback-dkms"},
        FaultCase{
            "moduleForAnotherKernel",
            [](Machine& m) {
                m.commands.results["modinfo"] =
                    exited("modinfo: ERROR: Module v4l2loopback not found.\n", 1);
                m.files.directories.clear();
                m.files.files.erase("/sys/module/v4l2loopback/version");
                m.files.files.erase("/sys/module/v4l2loopback/taint");
                m.files.files["/lib/modules/6.1.0-27-amd64/updates/dkms/v4l2loopback.ko"] = "";
            },
            "v4l2loopback module", CheckStatus::problem,
            "built for the kernel 6.1.0-27-amd64 but not for the running kernel 6.1.0-28-amd64",
            "sudo apt-get install linux-headers-6.1.0-28-amd64 && sudo dkms autoinstall"},
        FaultCase{"moduleVermagicOfAnotherKernel",
                  [](Machine& m) {
                      m.commands.results["modinfo"] =
                          exited("filename: /lib/modules/6.1.0-28-amd64/extra/v4l2loopback.ko\n"
                                 "vermagic: 6.1.0-27-amd64 SMP mod_unload\n");
                  },
                  "v4l2loopback module", CheckStatus::problem,
                  "built for the kernel 6.1.0-27-amd64", "dkms autoinstall"},
        FaultCase{"noModinfoFallsBackToTheFiles",
                  [](Machine& m) {
                      m.commands.results.erase("modinfo");
                      m.files.files["/lib/modules/6.1.0-28-amd64/updates/dkms/v4l2loopback.ko.xz"] =
                          "";
                  },
                  "modinfo", CheckStatus::note, "modinfo is not installed (package kmod)", nullptr},
        FaultCase{"moduleNotLoaded",
                  [](Machine& m) {
                      m.files.directories.clear();
                      m.files.files.erase("/sys/module/v4l2loopback/version");
                      m.files.files.erase("/sys/module/v4l2loopback/taint");
                  },
                  "v4l2loopback loaded", CheckStatus::problem, "the module is not loaded",
                  "press \"Register camera\""},
        FaultCase{"unsignedUnderSecureBoot",
                  [](Machine& m) {
                      m.commands.results["modinfo"] = exited(
                          "filename: /lib/modules/6.1.0-28-amd64/updates/dkms/v4l2loopback.ko\n"
                          "vermagic: 6.1.0-28-amd64 SMP mod_unload\n");
                      m.files.directories.clear();
                      m.files.files.erase("/sys/module/v4l2loopback/version");
                      m.files.files.erase("/sys/module/v4l2loopback/taint");
                  },
                  "Secure Boot", CheckStatus::problem,
                  "the module is not signed: the kernel refuses",
                  "sudo mokutil --import /var/lib/dkms/mok.pub"},
        FaultCase{"unsignedWithoutSecureBoot",
                  [](Machine& m) {
                      m.commands.results["modinfo"] = exited(
                          "filename: /lib/modules/6.1.0-28-amd64/updates/dkms/v4l2loopback.ko\n");
                      m.commands.results["mokutil"] = exited("SecureBoot disabled\n");
                  },
                  "Secure Boot", CheckStatus::ok, "Secure Boot is off", nullptr},
        FaultCase{"noMokutil", [](Machine& m) { m.commands.results.erase("mokutil"); },
                  "Secure Boot", CheckStatus::note, "mokutil is not installed (package mokutil)",
                  nullptr},
        FaultCase{"noEfi",
                  [](Machine& m) {
                      m.commands.results["mokutil"] =
                          exited("EFI variables are not supported on this system\n", 255);
                  },
                  "Secure Boot", CheckStatus::note, "EFI variables are not supported", nullptr},
        FaultCase{"noDevice",
                  [](Machine& m) {
                      m.files.files.erase("/sys/class/video4linux/video10/name");
                      m.files.files.erase("/sys/class/video4linux/video10/format");
                  },
                  "V4L2 device", CheckStatus::problem,
                  "none of its devices is labelled \"Orvello Camera\"",
                  "sudo modprobe -r v4l2loopback"},
        FaultCase{"noDeviceNotLoaded",
                  [](Machine& m) {
                      m.files.directories.clear();
                      m.files.files.erase("/sys/module/v4l2loopback/version");
                      m.files.files.erase("/sys/module/v4l2loopback/taint");
                      m.files.files.erase("/sys/class/video4linux/video10/name");
                      m.files.files.erase("/sys/class/video4linux/video10/format");
                  },
                  "V4L2 device", CheckStatus::problem, "there is no V4L2 device labelled",
                  "Press \"Register camera\""},
        FaultCase{"deviceWithoutWriter",
                  [](Machine& m) { m.files.files["/sys/class/video4linux/video10/format"] = "\n"; },
                  "V4L2 device", CheckStatus::problem, "it has no format: nobody writes to it",
                  "systemctl --user restart io.orvello.MiranoApp.Extension"},
        FaultCase{"readersOnV4L2",
                  [](Machine& m) { m.files.addProcess(3000, "ffmpeg", "/dev/video10"); },
                  "Readers on V4L2", CheckStatus::note, "open in ffmpeg (pid 3000).", nullptr},
        FaultCase{"theCheckItselfIsNoReader",
                  [](Machine& m) { m.files.addProcess(kCheckProcess, "orvello", "/dev/video10"); },
                  "Readers on V4L2", CheckStatus::note, "no program of this user has", nullptr},
        FaultCase{"noPipeWireReader", [](Machine& m) { m.pipeWire.graph.links.clear(); },
                  "Readers on PipeWire", CheckStatus::note, "no program reads Orvello Camera",
                  nullptr},
        FaultCase{"busyCamera",
                  [](Machine& m) {
                      m.files.links.erase("/proc/1100/fd/3");
                      m.files.links.erase("/proc/1100/fd/4");
                      m.files.addProcess(2000, "zoom", "/dev/video0");
                      m.applicationCamera = ApplicationCamera{"Integrated Camera", false};
                  },
                  "Camera /dev/video0", CheckStatus::problem, "open in zoom (pid 2000)",
                  "choose \"Orvello Camera\" as its camera"},
        FaultCase{"cameraNotOpenable", [](Machine& m) { m.videoNodes.nodes.erase("/dev/video0"); },
                  "Camera /dev/video0", CheckStatus::problem, "cannot be opened",
                  "usermod -aG video"},
        FaultCase{"noCamera",
                  [](Machine& m) {
                      m.files.files.erase("/sys/class/video4linux/video0/name");
                      m.files.files.erase("/sys/class/video4linux/video1/name");
                      m.applicationCamera.reset();
                  },
                  "Cameras", CheckStatus::problem, "no camera is connected",
                  "v4l2-ctl --list-devices"},
        FaultCase{"onlyAPublishedCamera",
                  [](Machine& m) {
                      m.files.files.erase("/sys/class/video4linux/video0/name");
                      m.files.files.erase("/sys/class/video4linux/video1/name");
                      m.applicationCamera = ApplicationCamera{"Orvello Demo Camera", true};
                  },
                  "Cameras", CheckStatus::note,
                  "\"Orvello Demo Camera\" is one that another program publishes", nullptr},
        FaultCase{"applicationNotRunning", [](Machine& m) { m.applicationCamera.reset(); },
                  "Camera in Orvello", CheckStatus::note, "Orvello is not running", nullptr},
        FaultCase{"checkWithoutAskingTheApplication", [](Machine& m) { m.asksApplication = false; },
                  "Camera /dev/video0", CheckStatus::ok, "in use by Orvello", nullptr}),
    [](const ::testing::TestParamInfo<FaultCase>& parameter) {
        return std::string(parameter.param.name);
    });

TEST(SystemCheckTest, theCameraLineOfTheApplicationSaysWhenItIsClosed)
{
    Machine machine;
    machine.applicationCamera = ApplicationCamera{"Integrated Camera", false};
    const auto report = machine.run();
    const auto* line = lineFor(report, "Camera in Orvello");
    ASSERT_NE(line, nullptr);
    EXPECT_NE(line->finding.find("closed while no program reads"), std::string::npos);
}

TEST(SystemCheckTest, eachLineIsOneLineOfText)
{
    Machine machine;
    machine.pipeWire.graph = {};
    machine.portal.answer = {};
    const auto report = machine.run();
    std::size_t newlines = 0;
    for (const char c : report.text()) {
        newlines += c == '\n' ? 1 : 0;
    }
    EXPECT_EQ(newlines, report.lines.size());
}

} // namespace
