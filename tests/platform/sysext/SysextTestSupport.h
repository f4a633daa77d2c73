#pragma once

#include "ExecLineParsers.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvello::sysext::testing {

// The stand-in provider program built beside the tests.
std::filesystem::path standInProvider();

// A fresh directory (0700) removed with everything in it at the end.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const std::string& prefix = "orvello-sysext");
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Copies the stand-in provider to the path (creating its folder), as another
// build of the extension installed somewhere else.
void copyStandIn(const std::filesystem::path& destination);

// The provider socket of the camera extension in the runtime directory the
// tests run with.
std::filesystem::path cameraExtensionSocket();

// Polls the condition every 20 ms until it holds or the timeout passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Whether a process with the id exists and is not a zombie.
bool isProcessAlive(pid_t pid);

} // namespace orvello::sysext::testing
