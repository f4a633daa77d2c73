#pragma once

// The facades through which the system check sees the machine: files,
// external programs, the PipeWire registry, the session bus and V4L2 nodes.
// Each is small enough for a test to replace with a fake; the real ones
// (the static system() of each) ask the kernel, PipeWire and D-Bus.
//
// Implementations are reentrant: the check calls them from one thread at a
// time, the settings window's check queue or the main thread of
// `orvello --check`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvello::systemcheck {

class CheckFiles {
public:
    virtual ~CheckFiles() = default;

    // At most maxBytes of the file, or nothing when it cannot be read.
    virtual std::optional<std::string> readFile(const std::string& path, std::size_t maxBytes) = 0;
    // The names in a directory ("." and ".." left out); empty when it cannot
    // be read.
    virtual std::vector<std::string> listDirectory(const std::string& path) = 0;
    // The target of a symbolic link, or nothing.
    virtual std::optional<std::string> readLink(const std::string& path) = 0;
    virtual bool exists(const std::string& path) = 0;

    static std::unique_ptr<CheckFiles> system();
};

struct CommandResult {
    enum class Outcome {
        exited,   // ran to its end; exitStatus holds its status
        missing,  // none of the candidate paths is an executable
        timedOut, // killed after the timeout
        failed,   // could not be started, or ended by a signal
    };
    Outcome outcome = Outcome::missing;
    int exitStatus = -1;
    std::string output;  // standard output and error, at most 64 KiB
    std::string program; // the path that ran
};

// Runs a program from an argument vector, never through a shell, with a
// fixed environment (LC_ALL=C, a fixed PATH), standard input /dev/null and a
// timeout after which it is killed.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;

    // The first of the absolute candidate paths that is executable runs
    // with the arguments (argv[0] is its path).
    virtual CommandResult run(const std::vector<std::string>& candidates,
                              const std::vector<std::string>& arguments,
                              std::chrono::milliseconds timeout) = 0;

    static std::unique_ptr<CommandRunner> system();
};

// What the PipeWire registry lists, as far as the check needs it.
struct PipeWireGraph {
    struct Node {
        std::uint32_t id = 0;
        std::string name;            // node.name
        std::string applicationName; // application.name, may be empty
        std::string description;     // node.description, may be empty
        pid_t processId = 0;         // application.process.id, 0 if unknown
    };
    struct Link {
        std::uint32_t id = 0;
        std::uint32_t outputNode = 0;
        std::uint32_t inputNode = 0;
    };

    bool isAnswering = false;
    std::string failure;        // why not, when no daemon answers
    std::string serverVersion;  // the daemon's
    std::string libraryVersion; // libpipewire's in this process
    std::vector<Node> nodes;
    std::vector<Link> links;
};

class PipeWireProbe {
public:
    virtual ~PipeWireProbe() = default;

    // Connects to the daemon, reads the registry once and disconnects, all
    // within the timeout.
    virtual PipeWireGraph query(std::chrono::milliseconds timeout) = 0;

    // The libpipewire one; one that always answers "not built with PipeWire"
    // when the build has none.
    static std::unique_ptr<PipeWireProbe> system();
};

// The desktop portal's answer about its Camera interface.
struct CameraPortalAnswer {
    bool hasSessionBus = false;
    bool isDesktopPresent = false;   // org.freedesktop.portal.Desktop answers
    bool hasCameraInterface = false; // ... with org.freedesktop.portal.Camera
    std::optional<std::uint32_t> version;
    std::optional<bool> isCameraPresent; // the interface's IsCameraPresent
    std::string failure;                 // the bus's error text, if any
};

class CameraPortalProbe {
public:
    virtual ~CameraPortalProbe() = default;
    virtual CameraPortalAnswer query(std::chrono::milliseconds timeout) = 0;

    // On the session bus through Qt D-Bus.
    static std::unique_ptr<CameraPortalProbe> system();
};

// A V4L2 node's identity and its format now, asked without streaming
// (VIDIOC_QUERYCAP, VIDIOC_G_FMT, VIDIOC_G_PARM): a query does not start a
// camera or light its lamp.
struct VideoNodeState {
    bool isCapture = false; // single-planar video capture
    std::string card;
    std::string driver;
    std::string pixelFormat; // "YUYV", "MJPG"
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<double> framesPerSecond;
};

class VideoNodeProbe {
public:
    virtual ~VideoNodeProbe() = default;
    // Nothing when the node cannot be opened.
    virtual std::optional<VideoNodeState> query(const std::string& devicePath) = 0;

    static std::unique_ptr<VideoNodeProbe> system();
};

} // namespace orvello::systemcheck
