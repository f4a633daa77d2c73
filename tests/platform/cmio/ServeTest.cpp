#include "CmioTestSupport.h"
#include "LogCapture.h"
#include "TestExtension.h"
#include "cmio/client/ProviderWatcher.h"
#include "dispatch/SerialQueue.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Serving a provider: where it may serve from, what it refuses, a stale
// socket replaced, and the watcher that hears sockets come and go.
namespace orvello::cmio::test {
namespace {

class ServeTest : public RuntimeDirectoryTest {};

TEST_F(ServeTest, ReplacesAStaleSocket)
{
    ASSERT_EQ(mkdir(providerDirectory.c_str(), 0700), 0);
    const auto path = providerDirectory / "io.orvello.test.Stale.sock";
    {
        // A socket file whose process is gone: bound, never listened on, closed.
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
    }
    TestExtension extension("Fresh Camera", Uuid::random());
    ASSERT_TRUE(extension.serve({}, "io.orvello.test.Stale"));
    EXPECT_NE(findDevice("Fresh Camera"), kObjectUnknown);
}

TEST_F(ServeTest, RefusesWhatItMustNotServeFrom)
{
    TestExtension extension("Camera", Uuid::random());
    // Not a usable identifier: a path, a hidden name.
    for (const char* id : {"../evil", ".hidden", "a/b", "white space"}) {
        EXPECT_FALSE(extension.serve({}, id)) << id;
    }
    // A provider directory that others can enter.
    ASSERT_EQ(mkdir(providerDirectory.c_str(), 0755), 0);
    EXPECT_FALSE(extension.serve({}, "io.orvello.test.Open"));
    chmod(providerDirectory.c_str(), 0700);
    // A file in the socket's place that is not a socket.
    const auto path = providerDirectory / "io.orvello.test.File.sock";
    close(open(path.c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_FALSE(extension.serve({}, "io.orvello.test.File"));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(extension.serve({}, "io.orvello.test.Good"));
}

// A runtime directory that others may reach, or that is not this user's, is
// not used: no provider is served from it and none is listed from it.
void expectRefused(const std::filesystem::path& runtimeDirectory,
                   const std::filesystem::path& providerDirectory)
{
    TestExtension extension("Camera", Uuid::random());
    EXPECT_FALSE(extension.serve({}, "io.orvello.test.Unsafe"));
    EXPECT_FALSE(std::filesystem::exists(providerDirectory / "io.orvello.test.Unsafe.sock"));
    EXPECT_TRUE(devices().empty());
    ASSERT_EQ(chown(runtimeDirectory.c_str(), geteuid(), getegid()), 0);
    ASSERT_EQ(chmod(runtimeDirectory.c_str(), 0700), 0);
    EXPECT_TRUE(extension.serve({}, "io.orvello.test.Safe"));
}

TEST_F(ServeTest, RefusesARuntimeDirectoryOthersCanReach)
{
    for (const mode_t mode : {mode_t(0777), mode_t(0750), mode_t(0701)}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(runtimeDirectory.c_str(), mode), 0);
        expectRefused(runtimeDirectory, providerDirectory);
    }
}

TEST_F(ServeTest, RefusesARuntimeDirectoryOfAnotherUser)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving the runtime directory to another user needs root";
    }
    ASSERT_EQ(chown(runtimeDirectory.c_str(), 65534, 65534), 0);
    expectRefused(runtimeDirectory, providerDirectory);
}

// A lock file planted as a link is refused and the refusal names it, not a
// process that serves the socket.
TEST_F(ServeTest, ALockFileThatIsALinkIsRefusedForWhatItIs)
{
    ASSERT_EQ(mkdir(providerDirectory.c_str(), 0700), 0);
    const auto target = runtimeDirectory / "elsewhere";
    close(open(target.c_str(), O_CREAT | O_WRONLY, 0600));
    std::filesystem::create_symlink(target, providerDirectory / "io.orvello.test.Linked.lock");
    orvello::testing::LogCapture log;
    TestExtension extension("Camera", Uuid::random());
    EXPECT_FALSE(extension.serve({}, "io.orvello.test.Linked"));
    bool namesTheLink = false;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.message.find("already served"), std::string::npos) << line.message;
        namesTheLink = namesTheLink || line.message.find("symbolic link") != std::string::npos;
    }
    EXPECT_TRUE(namesTheLink);
}

TEST_F(ServeTest, FailsClearlyWithoutXdgRuntimeDir)
{
    unsetenv("XDG_RUNTIME_DIR");
    TestExtension extension("Camera", Uuid::random());
    EXPECT_FALSE(extension.serve({}, "io.orvello.test.NoRuntime"));
    EXPECT_TRUE(devices().empty());
}

TEST_F(ServeTest, WatcherHearsSocketsAppearAndVanish)
{
    dispatch::SerialQueue queue("watcher-test");
    std::atomic<int> changes{0};
    ProviderWatcher watcher(queue, [&changes] { ++changes; });
    ASSERT_TRUE(watcher.start()); // the directory does not exist yet
    auto extension = std::make_unique<TestExtension>("Watched Camera", Uuid::random());
    ASSERT_TRUE(extension->serve({}, "io.orvello.test.Watched"));
    EXPECT_TRUE(eventually([&] { return changes.load() >= 1; }));
    const int before = changes.load();
    extension.reset();
    EXPECT_TRUE(eventually([&] { return changes.load() > before; }));
    watcher.stop();
}

} // namespace
} // namespace orvello::cmio::test
