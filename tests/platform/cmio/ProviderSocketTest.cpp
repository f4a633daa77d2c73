/*
 * Opens provider sockets in a directory made for the test and checks what is on disk while one
 * serves, after it closes and after a refusal. The socket file and the claim on the identifier
 * last as long as the object that ProviderSocket::open returns, so the tests control both by
 * scope. A refused open must explain itself and leave existing files alone.
 */
#include "cmio/detail/ProviderSocket.h"

#include "CmioTestSupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace orvello::cmio::detail {
namespace {

class ProviderSocketTest : public test::RuntimeDirectoryTest {
protected:
    ServiceOptions options(std::string extensionId) const
    {
        return ServiceOptions{std::move(extensionId), providerDirectory};
    }
};

TEST_F(ProviderSocketTest, ListensUntilClosedAndThenLeavesNothingBehind)
{
    const auto path = providerDirectory / "io.orvello.Test.sock";
    {
        // The provider directory does not exist yet; open() has to create it.
        auto socket = ProviderSocket::open(options("io.orvello.Test"));
        ASSERT_TRUE(socket) << socket.error().message;
        EXPECT_EQ((*socket)->path(), path);
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_FALSE((*socket)->acceptNext()); // nobody waits: no descriptor, no block

        // The identifier is taken while this one serves.
        const auto second = ProviderSocket::open(options("io.orvello.Test"));
        ASSERT_FALSE(second);
        EXPECT_NE(second.error().message.find("already served by another process"),
                  std::string::npos);
        // The refused second open must not remove the socket of the first.
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    // The lock went with it: the identifier can be served again.
    EXPECT_TRUE(ProviderSocket::open(options("io.orvello.Test")));
}

TEST_F(ProviderSocketTest, RefusalsSayWhyAndTouchNothing)
{
    ASSERT_EQ(::mkdir(providerDirectory.c_str(), 0700), 0);
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // any open() looks at it.
    std::ofstream(providerDirectory / "io.orvello.File.sock") << "not a socket";
    struct Case {
        std::string extensionId;
        std::string says;
    };
    const Case cases[] = {
        {".hidden", "is not a usable extension identifier"},
        {"io.orvello/../escape", "is not a usable extension identifier"},
        {std::string(81, 'a'), "is not a usable extension identifier"},
        {"io.orvello.File", "exists and is not a socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extensionId);
        const auto socket = ProviderSocket::open(options(c.extensionId));
        ASSERT_FALSE(socket);
        EXPECT_NE(socket.error().message.find(c.says), std::string::npos) << socket.error().message;
        EXPECT_NE(socket.error().code, 0);
    }
    // Finding the text again shows that the refused open neither replaced nor truncated the file.
    std::ifstream file(providerDirectory / "io.orvello.File.sock");
    std::string text;
    std::getline(file, text);
    EXPECT_EQ(text, "not a socket");
}

} // namespace
} // namespace orvello::cmio::detail
