#include "systemcheck/SystemCheck.h"

#include "pipewire/PipeWireCameraNode.h"
#include "systemcheck/BrowserSettings.h"
#include "v4l2loopback/LoopbackDeviceFinder.h"
#include "v4l2loopback/LoopbackSystem.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <sstream>

namespace orvello::systemcheck {

namespace {

// The extension's per-user unit, named after its identifier.
constexpr const char* kExtensionUnit = "io.orvello.MiranoApp.Extension";
constexpr const char* kModuleName = "v4l2loopback";
constexpr const char* kSysModule = "/sys/module/v4l2loopback";
// The kernel keeps a process name to 15 characters: the camera extension
// (orvello-camera-extension) reads as this.
constexpr std::string_view kExtensionProcessName = "orvello-camera-";
constexpr std::string_view kApplicationProcessName = "orvello";
constexpr std::size_t kSmallFile = 4096;
constexpr std::size_t kBrowserFile = 8 * 1024 * 1024;

const std::vector<std::string> kModinfoPaths = {"/usr/sbin/modinfo", "/sbin/modinfo",
                                                "/usr/bin/modinfo", "/bin/modinfo"};
const std::vector<std::string> kMokutilPaths = {"/usr/bin/mokutil", "/bin/mokutil",
                                                "/usr/sbin/mokutil", "/sbin/mokutil"};

std::string withoutTrailingSpace(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\0' ||
                             text.back() == '\r' || text.back() == '\t')) {
        text.pop_back();
    }
    return text;
}

std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

std::string joined(const std::vector<std::string>& parts, const char* separator = ", ")
{
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) {
            text += separator;
        }
        text += part;
    }
    return text;
}

bool isNumber(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The check's files as the loopback finder's system, so that the check
// finds the device by the same rule as the extension. Only the directory
// listing and the attribute reads are used.
class FinderFiles final : public v4l2loopback::LoopbackSystem {
public:
    explicit FinderFiles(CheckFiles& files) : files_(files) {}

    int open(const char*, int) override { return unsupported(); }
    int close(int) override { return unsupported(); }
    int ioctl(int, unsigned long, void*) override { return unsupported(); }
    ssize_t write(int, const void*, std::size_t) override { return unsupported(); }
    ssize_t read(int, void*, std::size_t) override { return unsupported(); }
    int poll(pollfd*, nfds_t, int) override { return unsupported(); }
    int inotifyInit() override { return unsupported(); }
    int inotifyAddWatch(int, const char*, std::uint32_t) override { return unsupported(); }
    std::vector<std::string> listDirectory(const std::string& path) override
    {
        return files_.listDirectory(path);
    }
    std::optional<std::string> readLink(const std::string& path) override
    {
        return files_.readLink(path);
    }
    std::optional<std::string> readTextFile(const std::string& path) override
    {
        return files_.readFile(path, kSmallFile);
    }
    pid_t processId() override { return 0; }

private:
    static int unsupported()
    {
        errno = ENOSYS;
        return -1;
    }
    CheckFiles& files_;
};

struct Opener {
    pid_t pid = 0;
    std::string name;
};

// The fields of `modinfo` output ("filename:  /lib/..."), the first of each.
std::map<std::string, std::string> modinfoFields(const std::string& output)
{
    std::map<std::string, std::string> fields;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            continue;
        }
        const auto key = line.substr(0, colon);
        if (key.find(' ') != std::string::npos) {
            continue;
        }
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        fields.emplace(key, withoutTrailingSpace(value));
    }
    return fields;
}

class Run {
public:
    explicit Run(SystemCheck::Environment& environment) : environment_(environment) {}

    CheckReport report()
    {
        system();
        pipeWire();
        portal();
        chromium();
        firefox();
        loopbackModule();
        loopbackDevice();
        readers();
        cameras();
        return std::move(report_);
    }

private:
    CheckFiles& files() { return *environment_.files; }

    // Texts from elsewhere (a program's output, a daemon's error) may hold
    // line breaks; each step stays one line of the report.
    void add(std::string step, CheckStatus status, std::string finding, std::string fix = {})
    {
        for (auto* text : {&step, &finding, &fix}) {
            std::replace_if(
                text->begin(), text->end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        }
        report_.lines.push_back({std::move(step), status, std::move(finding), std::move(fix)});
    }

    std::string describe(const std::vector<Opener>& openers)
    {
        std::vector<std::string> parts;
        for (const auto& opener : openers) {
            parts.push_back(opener.name + " (pid " + std::to_string(opener.pid) + ")");
        }
        return joined(parts);
    }

    // Which processes of this user hold each /dev/video node open (others'
    // descriptors cannot be read and do not appear).
    const std::map<std::string, std::vector<Opener>>& videoOpeners()
    {
        if (openers_) {
            return *openers_;
        }
        openers_.emplace();
        for (const auto& entry : files().listDirectory("/proc")) {
            if (!isNumber(entry) || entry == std::to_string(environment_.ownProcessId)) {
                continue;
            }
            const std::string base = "/proc/" + entry;
            std::set<std::string> seen;
            for (const auto& fd : files().listDirectory(base + "/fd")) {
                const auto target = files().readLink(base + "/fd/" + fd);
                if (!target || target->rfind("/dev/video", 0) != 0 ||
                    !seen.insert(*target).second) {
                    continue;
                }
                Opener opener;
                opener.pid = pid_t(std::stol(entry));
                opener.name =
                    withoutTrailingSpace(files().readFile(base + "/comm", 64).value_or("?"));
                (*openers_)[*target].push_back(opener);
            }
        }
        return *openers_;
    }

    std::vector<Opener> openersOf(const std::string& device)
    {
        const auto& all = videoOpeners();
        const auto found = all.find(device);
        return found == all.end() ? std::vector<Opener>{} : found->second;
    }

    void system()
    {
        add("System", CheckStatus::note,
            environment_.programVersion + " on Linux " + environment_.kernelRelease + ".");
    }

    void pipeWire()
    {
        graph_ = environment_.pipeWire->query(environment_.pipeWireTimeout);
        if (!graph_.isAnswering) {
            add("PipeWire", CheckStatus::problem,
                "no PipeWire daemon answers (" + graph_.failure + ").",
                "Start PipeWire and WirePlumber for your user: systemctl --user start "
                "pipewire.socket pipewire wireplumber (packages pipewire and wireplumber). "
                "Browsers and most programs see Orvello Camera only through PipeWire.");
            add("Orvello Camera on PipeWire", CheckStatus::note,
                "not checked: PipeWire does not answer.");
            return;
        }
        add("PipeWire", CheckStatus::ok,
            "PipeWire " + graph_.serverVersion + " answers (libpipewire " + graph_.libraryVersion +
                " in Orvello).");
        const std::string nodeName(pipewire::kNodeName);
        for (const auto& node : graph_.nodes) {
            if (node.name == nodeName) {
                cameraNode_ = node;
                break;
            }
        }
        if (!cameraNode_) {
            add("Orvello Camera on PipeWire", CheckStatus::problem,
                "PipeWire has no node " + quoted(nodeName) +
                    ": the camera extension is not running "
                    "or not connected to PipeWire.",
                std::string("In Orvello's settings press \"Register camera\", or restart the "
                            "extension: systemctl --user restart ") +
                    kExtensionUnit + ".");
            return;
        }
        add("Orvello Camera on PipeWire", CheckStatus::ok,
            "node " + quoted(nodeName) + " (id " + std::to_string(cameraNode_->id) +
                ") is published.");
    }

    void portal()
    {
        const auto answer = environment_.portal->query(environment_.busTimeout);
        const std::string step = "Camera portal";
        const std::string portalFix =
            "Install xdg-desktop-portal and the portal backend of your desktop "
            "(xdg-desktop-portal-gnome, xdg-desktop-portal-kde or xdg-desktop-portal-gtk), then "
            "log out and in again. Browsers reach PipeWire cameras only through this portal.";
        if (!answer.hasSessionBus) {
            add(step, CheckStatus::problem,
                "there is no session D-Bus (" +
                    (answer.failure.empty() ? std::string("DBUS_SESSION_BUS_ADDRESS is not set")
                                            : answer.failure) +
                    ").",
                "Run Orvello inside your desktop session, where the session bus runs.");
            return;
        }
        if (!answer.isDesktopPresent) {
            add(step, CheckStatus::problem,
                "org.freedesktop.portal.Desktop does not answer on the session bus" +
                    (answer.failure.empty() ? std::string() : " (" + answer.failure + ")") + ".",
                portalFix);
            return;
        }
        if (!answer.hasCameraInterface) {
            add(step, CheckStatus::problem,
                "org.freedesktop.portal.Desktop answers but offers no "
                "org.freedesktop.portal.Camera interface.",
                "Install a version of xdg-desktop-portal with the Camera portal (1.8 or later) "
                "and restart it: systemctl --user restart xdg-desktop-portal.");
            return;
        }
        std::string finding = "org.freedesktop.portal.Camera";
        if (answer.version) {
            finding += " version " + std::to_string(*answer.version);
        }
        finding += " answers";
        if (answer.isCameraPresent) {
            finding += *answer.isCameraPresent ? "; it sees a camera." : "; it sees no camera.";
        } else {
            finding += ".";
        }
        if (answer.isCameraPresent == false && cameraNode_) {
            // xdg-desktop-portal counts the cameras present when it starts
            // and may miss one published later; browsers ask for access and
            // list the cameras themselves, so they find Orvello Camera all
            // the same.
            add(step, CheckStatus::note,
                finding + " Orvello Camera is on PipeWire, but the portal does not count a "
                          "camera published after it started; browsers do not rely on that count. "
                          "A program that asks the portal first offers Orvello Camera only after: "
                          "systemctl --user restart xdg-desktop-portal.");
            return;
        }
        add(step, CheckStatus::ok, finding);
    }

    void chromium()
    {
        struct Installation {
            const char* name;
            const char* directory; // below the home directory
        };
        const Installation installations[] = {
            {"Chromium", "/.config/chromium"},
            {"Google Chrome", "/.config/google-chrome"},
            {"Chromium (Flatpak)", "/.var/app/org.chromium.Chromium/config/chromium"},
        };
        bool isAnyFound = false;
        for (const auto& installation : installations) {
            const std::string path =
                environment_.homeDirectory + installation.directory + "/Local State";
            const auto text = files().readFile(path, kBrowserFile);
            if (!text) {
                continue;
            }
            isAnyFound = true;
            const std::string fix =
                "Open chrome://flags/#enable-webrtc-pipewire-camera, set \"PipeWire Camera "
                "support\" to Enabled and restart " +
                std::string(installation.name) +
                " (or start it with --enable-features=WebRtcPipeWireCamera). Then choose "
                "\"Orvello Camera\" in the page's camera menu.";
            switch (chromiumPipeWireCamera(*text)) {
            case BrowserSwitch::on:
                add(installation.name, CheckStatus::ok,
                    "PipeWire camera support is on (chrome://flags, " + path + ").");
                break;
            case BrowserSwitch::off:
                add(installation.name, CheckStatus::problem,
                    "PipeWire camera support is set to Disabled in chrome://flags (" + path +
                        "); it then lists only V4L2 cameras.",
                    fix);
                break;
            case BrowserSwitch::notSet:
                add(installation.name, CheckStatus::problem,
                    "PipeWire camera support is not switched on in chrome://flags (" + path +
                        "); a --enable-features=WebRtcPipeWireCamera on its command line is not "
                        "visible here.",
                    fix);
                break;
            case BrowserSwitch::unreadable:
                add(installation.name, CheckStatus::problem,
                    path + " is not the JSON " + installation.name + " writes.",
                    "Close " + std::string(installation.name) +
                        " and start it again so that it rewrites the file; then: " + fix);
                break;
            }
        }
        if (!isAnyFound) {
            add("Chromium", CheckStatus::note,
                "no Chromium or Google Chrome profile of this user (~/.config/chromium/Local "
                "State).");
        }
    }

    void firefox()
    {
        const char* roots[] = {"/.mozilla/firefox", "/snap/firefox/common/.mozilla/firefox",
                               "/.var/app/org.mozilla.firefox/.mozilla/firefox"};
        bool isAnyFound = false;
        for (const char* root : roots) {
            const std::string directory = environment_.homeDirectory + root;
            const auto ini = files().readFile(directory + "/profiles.ini", kSmallFile * 16);
            if (!ini) {
                continue;
            }
            for (const auto& profile : firefoxProfiles(*ini, directory)) {
                const auto prefs = files().readFile(profile.path + "/prefs.js", kBrowserFile);
                const auto user = files().readFile(profile.path + "/user.js", kBrowserFile);
                if (!prefs && !user) {
                    continue; // listed, never started
                }
                isAnyFound = true;
                // user.js is applied over prefs.js at every start.
                auto setting = user ? firefoxPipeWireCamera(*user) : BrowserSwitch::notSet;
                if (setting == BrowserSwitch::notSet && prefs) {
                    setting = firefoxPipeWireCamera(*prefs);
                }
                const std::string step = "Firefox profile " + quoted(profile.name);
                const std::string pref(kFirefoxPipeWirePref);
                if (setting == BrowserSwitch::on) {
                    add(step, CheckStatus::ok, pref + " is true (" + profile.path + ").");
                    continue;
                }
                add(step, CheckStatus::problem,
                    pref + (setting == BrowserSwitch::off ? " is false" : " is not set") + " (" +
                        profile.path + "); Firefox then lists only V4L2 cameras.",
                    "In Firefox open about:config, set " + pref +
                        " to true and restart Firefox. Then choose \"Orvello Camera\" in the "
                        "page's camera menu.");
            }
        }
        if (!isAnyFound) {
            add("Firefox", CheckStatus::note,
                "no Firefox profile of this user (~/.mozilla/firefox/profiles.ini).");
        }
    }

    // Module files for a kernel release, where DKMS and distributions put them.
    bool hasModuleFile(const std::string& release)
    {
        const std::string base = "/lib/modules/" + release;
        for (const char* folder : {"/updates/dkms/", "/extra/", "/updates/"}) {
            for (const char* suffix : {".ko", ".ko.xz", ".ko.zst", ".ko.gz"}) {
                if (files().exists(base + folder + kModuleName + suffix)) {
                    return true;
                }
            }
        }
        const auto dep = files().readFile(base + "/modules.dep", kBrowserFile);
        return dep && dep->find("/v4l2loopback.ko") != std::string::npos;
    }

    void loopbackModule()
    {
        const std::string release = environment_.kernelRelease;
        const auto modinfo = environment_.commands->run(kModinfoPaths, {"modinfo", kModuleName},
                                                        environment_.commandTimeout);
        std::map<std::string, std::string> fields;
        if (modinfo.outcome == CommandResult::Outcome::exited && modinfo.exitStatus == 0) {
            fields = modinfoFields(modinfo.output);
        } else if (modinfo.outcome == CommandResult::Outcome::missing) {
            add("modinfo", CheckStatus::note,
                "modinfo is not installed (package kmod); the module's files were looked for "
                "directly.");
        } else if (modinfo.outcome == CommandResult::Outcome::timedOut) {
            add("modinfo", CheckStatus::note,
                "modinfo did not answer within the timeout; the module's files were looked for "
                "directly.");
        }
        isModuleLoaded_ = files().exists(kSysModule);
        isModuleInstalled_ = fields.count("filename") != 0 || hasModuleFile(release);
        const std::string step = "v4l2loopback module";
        const std::string optional =
            " Only programs that read V4L2 devices (/dev/video*) need it; programs that use "
            "PipeWire see Orvello Camera without it.";
        if (!isModuleInstalled_ && !isModuleLoaded_) {
            std::vector<std::string> others;
            for (const auto& entry : files().listDirectory("/lib/modules")) {
                if (entry != release && hasModuleFile(entry)) {
                    others.push_back(entry);
                }
            }
            if (!others.empty()) {
                add(step, CheckStatus::problem,
                    "it is built for the kernel " + joined(others) +
                        " but not for the running kernel " + release + "." + optional,
                    "Install this kernel's headers and let DKMS build it: sudo apt-get install "
                    "linux-headers-" +
                        release + " && sudo dkms autoinstall.");
            } else {
                add(step, CheckStatus::problem, "it is not installed." + optional,
                    "Install it: sudo apt-get install v4l2loopback-dkms, then press \"Register "
                    "camera\" in Orvello's settings.");
            }
            return;
        }
        std::string finding = "installed";
        if (const auto version = fields.find("version"); version != fields.end()) {
            finding = "version " + version->second + " installed";
        }
        if (const auto file = fields.find("filename"); file != fields.end()) {
            finding += " (" + file->second + ")";
        }
        const auto vermagic = fields.find("vermagic");
        const std::string builtFor = vermagic == fields.end()
                                         ? std::string()
                                         : vermagic->second.substr(0, vermagic->second.find(' '));
        if (!builtFor.empty() && builtFor != release) {
            add(step, CheckStatus::problem,
                finding + ", built for the kernel " + builtFor + ", not for the running kernel " +
                    release + ".",
                "Rebuild it for this kernel: sudo apt-get install linux-headers-" + release +
                    " && sudo dkms autoinstall.");
        } else {
            add(step, CheckStatus::ok, finding + " for the running kernel " + release + ".");
        }
        signer_ = fields.count("signer") ? fields["signer"] : std::string();

        secureBoot();

        if (isModuleLoaded_) {
            const auto version = files().readFile(std::string(kSysModule) + "/version", 64);
            add("v4l2loopback loaded", CheckStatus::ok,
                "the module is loaded" +
                    (version ? " (version " + withoutTrailingSpace(*version) + ")"
                             : std::string()) +
                    ".");
        } else {
            std::string fix = "In Orvello's settings press \"Register camera\": it loads the "
                              "module with the Orvello Camera device (or: sudo modprobe "
                              "v4l2loopback).";
            if (isSecureBootOn_ && signer_.empty()) {
                fix += " With Secure Boot on the module must be signed first (see the Secure "
                       "Boot line).";
            }
            add("v4l2loopback loaded", CheckStatus::problem, "the module is not loaded.", fix);
        }
    }

    void secureBoot()
    {
        const auto mokutil = environment_.commands->run(kMokutilPaths, {"mokutil", "--sb-state"},
                                                        environment_.commandTimeout);
        const std::string signedText = signer_.empty()
                                           ? std::string("the module is not signed")
                                           : "the module is signed by " + quoted(signer_);
        // A loaded module without a signature the kernel trusts taints it
        // with 'E'.
        const auto taint = files().readFile(std::string(kSysModule) + "/taint", 64);
        const bool isLoadedUnsigned = taint && taint->find('E') != std::string::npos;
        if (mokutil.outcome == CommandResult::Outcome::missing) {
            add("Secure Boot", CheckStatus::note,
                "unknown: mokutil is not installed (package mokutil); " + signedText +
                    (isLoadedUnsigned ? ", loaded without a trusted signature." : "."));
            return;
        }
        if (mokutil.outcome != CommandResult::Outcome::exited) {
            add("Secure Boot", CheckStatus::note,
                "unknown: mokutil --sb-state did not answer; " + signedText + ".");
            return;
        }
        const std::string& output = mokutil.output;
        if (output.find("SecureBoot enabled") != std::string::npos) {
            isSecureBootOn_ = true;
            if (signer_.empty()) {
                add("Secure Boot", CheckStatus::problem,
                    "Secure Boot is on and " + signedText + ": the kernel refuses to load it.",
                    "Let DKMS sign it and enrol DKMS's key: sudo mokutil --import "
                    "/var/lib/dkms/mok.pub, restart, choose \"Enroll MOK\" in the blue screen, "
                    "then sudo dkms autoinstall. Or turn Secure Boot off in the firmware "
                    "settings.");
            } else {
                add("Secure Boot", CheckStatus::ok,
                    "Secure Boot is on and " + signedText +
                        (isModuleLoaded_ ? "."
                                         : "; if it still does not load, its key is not "
                                           "enrolled: sudo mokutil --import "
                                           "/var/lib/dkms/mok.pub and restart."));
            }
            return;
        }
        if (output.find("SecureBoot disabled") != std::string::npos) {
            add("Secure Boot", CheckStatus::ok,
                "Secure Boot is off, so the module loads signed or not (" + signedText + ").");
            return;
        }
        add("Secure Boot", CheckStatus::note,
            "not in use on this machine (" + withoutTrailingSpace(output) + "); " + signedText +
                ".");
    }

    void loopbackDevice()
    {
        FinderFiles finderFiles(files());
        loopbackDevice_ = v4l2loopback::findLoopbackDevice(finderFiles);
        const std::string step = "V4L2 device";
        const std::string label = quoted(std::string(v4l2loopback::kLoopbackCardLabel));
        if (!loopbackDevice_) {
            if (isModuleLoaded_) {
                add(step, CheckStatus::problem,
                    "the v4l2loopback module is loaded, but none of its devices is labelled " +
                        label + " (another program loaded it with its own options).",
                    "Press \"Register camera\" in Orvello's settings: the device then comes "
                    "with the next restart. Or free the module now: close the programs using its "
                    "devices, sudo modprobe -r v4l2loopback, and press \"Register camera\".");
            } else if (isModuleInstalled_) {
                add(step, CheckStatus::problem, "there is no V4L2 device labelled " + label + ".",
                    "Press \"Register camera\" in Orvello's settings and approve with your "
                    "password.");
            } else {
                add(step, CheckStatus::problem,
                    "there is no V4L2 device labelled " + label +
                        ": the v4l2loopback module is missing (see above).",
                    "Install v4l2loopback-dkms, then press \"Register camera\" in Orvello's "
                    "settings.");
            }
            return;
        }
        const std::string node = loopbackDevice_->substr(loopbackDevice_->rfind('/') + 1);
        auto format = files().readFile(
            std::string(v4l2loopback::kVideo4LinuxClassDirectory) + "/" + node + "/format", 256);
        std::string formatText = format ? withoutTrailingSpace(*format) : std::string();
        if (formatText.empty()) {
            if (const auto state = environment_.videoNodes->query(*loopbackDevice_);
                state && state->width != 0) {
                formatText = state->pixelFormat + " " + std::to_string(state->width) + "x" +
                             std::to_string(state->height);
            }
        }
        if (formatText.empty()) {
            add(step, CheckStatus::problem,
                label + " is " + *loopbackDevice_ +
                    ", but it has no format: nobody writes to it, so programs do not list it.",
                std::string("Start the camera extension (\"Register camera\" in Orvello's "
                            "settings, or systemctl --user restart ") +
                    kExtensionUnit + ").");
            return;
        }
        add(step, CheckStatus::ok,
            label + " is " + *loopbackDevice_ + ", format " + formatText + ".");
    }

    void readers()
    {
        if (cameraNode_) {
            std::vector<std::string> names;
            for (const auto& link : graph_.links) {
                if (link.outputNode != cameraNode_->id) {
                    continue;
                }
                std::string name = "node " + std::to_string(link.inputNode);
                for (const auto& node : graph_.nodes) {
                    if (node.id == link.inputNode) {
                        name = !node.applicationName.empty() ? node.applicationName : node.name;
                        if (node.processId != 0) {
                            name += " (pid " + std::to_string(node.processId) + ")";
                        }
                    }
                }
                names.push_back(name);
            }
            add("Readers on PipeWire", CheckStatus::note,
                names.empty() ? "no program reads Orvello Camera through PipeWire now."
                              : "reading now: " + joined(names) + ".");
        }
        if (loopbackDevice_) {
            std::vector<Opener> readers;
            bool isWriterPresent = false;
            for (const auto& opener : openersOf(*loopbackDevice_)) {
                if (opener.name == kExtensionProcessName) {
                    isWriterPresent = true;
                } else {
                    readers.push_back(opener);
                }
            }
            std::string finding = readers.empty()
                                      ? "no program of this user has " + *loopbackDevice_ + " open."
                                      : "open in " + describe(readers) + ".";
            if (!isWriterPresent) {
                finding += " The camera extension does not hold it open.";
            }
            add("Readers on V4L2", CheckStatus::note, finding);
        }
    }

    void cameras()
    {
        std::optional<ApplicationCamera> application;
        if (environment_.applicationCamera) {
            application = environment_.applicationCamera();
        }
        if (environment_.applicationCamera && !application) {
            add("Camera in Orvello", CheckStatus::note,
                "Orvello is not running (or did not answer); the camera lines come from the "
                "devices alone.");
        }
        if (application) {
            add("Camera in Orvello", CheckStatus::note,
                application->name.empty()
                    ? std::string("Orvello has no camera selected.")
                    : "Orvello uses " + quoted(application->name) +
                          (application->isCapturing
                               ? ", capturing now."
                               : "; it is closed while no program reads Orvello Camera."));
        }
        const std::string classDirectory(v4l2loopback::kVideo4LinuxClassDirectory);
        auto entries = files().listDirectory(classDirectory);
        std::sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        bool isAnyCamera = false;
        for (const auto& entry : entries) {
            if (entry.rfind("video", 0) != 0) {
                continue;
            }
            const std::string device = "/dev/" + entry;
            if (loopbackDevice_ && device == *loopbackDevice_) {
                continue;
            }
            const auto label = withoutTrailingSpace(
                files().readFile(classDirectory + "/" + entry + "/name", kSmallFile).value_or(""));
            const auto state = environment_.videoNodes->query(device);
            const std::string step = "Camera " + device;
            if (!state) {
                add(step, CheckStatus::problem, quoted(label) + " cannot be opened by this user.",
                    "Give your user access to cameras: sudo usermod -aG video $USER, then log out "
                    "and in again.");
                isAnyCamera = true;
                continue;
            }
            if (!state->isCapture || state->driver == "v4l2 loopback") {
                continue; // a metadata node, an output or another loopback device
            }
            isAnyCamera = true;
            std::string finding =
                quoted(state->card.empty() ? label : state->card) + " (" + state->driver + ")";
            std::vector<Opener> orvello;
            std::vector<Opener> others;
            for (const auto& opener : openersOf(device)) {
                (opener.name == kApplicationProcessName ? orvello : others).push_back(opener);
            }
            if (state->width != 0) {
                finding += ", format " + state->pixelFormat + " " + std::to_string(state->width) +
                           "x" + std::to_string(state->height);
                if (state->framesPerSecond) {
                    std::ostringstream rate;
                    rate.precision(3);
                    rate << *state->framesPerSecond;
                    finding += " at " + rate.str() + " frames/s";
                }
            }
            if (!orvello.empty()) {
                finding += ", in use by Orvello";
            }
            if (others.empty()) {
                add(step, orvello.empty() ? CheckStatus::note : CheckStatus::ok,
                    finding + (orvello.empty() ? ", not in use." : "."));
                continue;
            }
            add(step, CheckStatus::problem,
                finding + ", open in " + describe(others) +
                    ": while another program streams from it, Orvello cannot.",
                "Close that program, or choose \"Orvello Camera\" as its camera so that it reads "
                "the framed picture instead of the camera itself.");
        }
        if (!isAnyCamera && application && !application->name.empty()) {
            add("Cameras", CheckStatus::note,
                "no V4L2 camera is connected; Orvello's camera " + quoted(application->name) +
                    " is one that another program publishes.");
        } else if (!isAnyCamera) {
            add("Cameras", CheckStatus::problem,
                "no camera is connected (" + classDirectory +
                    " lists none besides Orvello Camera).",
                "Connect a camera; v4l2-ctl --list-devices (package v4l-utils) should then list "
                "it.");
        }
    }

    SystemCheck::Environment& environment_;
    CheckReport report_;
    PipeWireGraph graph_;
    std::optional<PipeWireGraph::Node> cameraNode_;
    std::optional<std::string> loopbackDevice_;
    std::optional<std::map<std::string, std::vector<Opener>>> openers_;
    std::string signer_;
    bool isModuleInstalled_ = false;
    bool isModuleLoaded_ = false;
    bool isSecureBootOn_ = false;
};

} // namespace

SystemCheck::SystemCheck(Environment environment) : environment_(std::move(environment))
{
}

CheckReport SystemCheck::run()
{
    return Run(environment_).report();
}

} // namespace orvello::systemcheck
