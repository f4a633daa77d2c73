#pragma once

#include "systemcheck/CheckReport.h"
#include "systemcheck/SystemProbes.h"

#include <functional>
#include <optional>
#include <string>

namespace orvello::systemcheck {

// What the running application says about its camera, when the check runs
// inside it.
struct ApplicationCamera {
    std::string name; // the selected camera's name; empty when none
    bool isCapturing = false;
};

// Why a program does not see Orvello Camera: every step between the camera
// extension and the program, checked in order, one line each, with the fix
// for each problem. Everything runs as the user: the check reads files under
// /sys, /proc and the home directory, asks PipeWire and the session bus, and
// runs modinfo and mokutil with fixed arguments and a timeout. It changes
// nothing.
//
// run() blocks for up to a few seconds (the PipeWire and D-Bus timeouts);
// call it off the main thread of a window. Reentrant: each run uses only its
// environment.
class SystemCheck {
public:
    struct Environment {
        CheckFiles* files = nullptr;
        CommandRunner* commands = nullptr;
        PipeWireProbe* pipeWire = nullptr;
        CameraPortalProbe* portal = nullptr;
        VideoNodeProbe* videoNodes = nullptr;
        std::string homeDirectory;
        std::string kernelRelease;  // uname -r
        std::string programVersion; // "orvello 1.0.0 (build 1)"
        // This process, left out of the programs holding a device open (it
        // may have inherited a descriptor from its shell).
        pid_t ownProcessId = 0;
        // The running application's camera: inside it, what its model
        // knows; in `orvello --check`, what the running instance answers
        // (nothing: no instance answered). Unset: not asked.
        std::function<std::optional<ApplicationCamera>()> applicationCamera;
        std::chrono::milliseconds pipeWireTimeout{2000};
        std::chrono::milliseconds busTimeout{3000};
        std::chrono::milliseconds commandTimeout{3000};
    };

    explicit SystemCheck(Environment environment);

    CheckReport run();

private:
    Environment environment_;
};

// The real machine's facades, owned together; environment() lends them.
class SystemProbes {
public:
    SystemProbes();
    ~SystemProbes();

    // The real facades, the user's home, the running kernel and the given
    // version line.
    SystemCheck::Environment environment(std::string programVersion);

private:
    std::unique_ptr<CheckFiles> files_;
    std::unique_ptr<CommandRunner> commands_;
    std::unique_ptr<PipeWireProbe> pipeWire_;
    std::unique_ptr<CameraPortalProbe> portal_;
    std::unique_ptr<VideoNodeProbe> videoNodes_;
};

} // namespace orvello::systemcheck
