#include "SysextTestSupport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

namespace orvello::sysext::testing {
namespace {

// Every test process runs with a runtime directory and a config home of its
// own and without a session bus, set before any thread starts: the programs
// the tests start inherit them, and nothing touches the user's real ones.
class SysextTestEnvironment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        root_ = std::make_unique<TemporaryDirectory>("orvello-sysext-env");
        const auto runtime = root_->path() / "runtime";
        const auto config = root_->path() / "config";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(config);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    void TearDown() override { root_.reset(); }

private:
    std::unique_ptr<TemporaryDirectory> root_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SysextTestEnvironment);

} // namespace
} // namespace orvello::sysext::testing
