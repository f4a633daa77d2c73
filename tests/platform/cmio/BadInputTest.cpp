// Hostile or broken peers talk to the service through raw sockets. Every
// refusal is a status or a closed connection for that peer alone: a good
// client goes on being served throughout.
#include "CmioTestSupport.h"
#include "TestExtension.h"
#include "cmio/Protocol.h"
#include "cmio/detail/MessageSocket.h"

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvello::cmio::test {
namespace {

using namespace protocol;
using media::UniqueFd;

const std::string kExtensionId = "io.orvello.test.Hostile";

// A peer that speaks the protocol by hand.
class RawPeer {
public:
    // Connects at once. A failed connection leaves the socket invalid, so tests ask isConnected()
    // or rely on greet() failing.
    explicit RawPeer(const std::filesystem::path& path) : socket_(detail::connectToProvider(path))
    {
    }

    bool isConnected() const { return socket_.isValid(); }
    int fd() const { return socket_.get(); }

    // True means the socket took the message, not that the service accepted it. The caller keeps
    // ownership of passFd, and -1 sends no descriptor.
    bool send(const Message& message, int passFd = -1)
    {
        return detail::sendMessage(socket_.get(), message, passFd) == detail::SendResult::Sent;
    }

    // Sends the bytes as they are in one sendmsg call, without the encoder, so packets that the
    // encoder would never produce can reach the service.
    bool sendBytes(const std::vector<std::uint8_t>& bytes, int passFd = -1)
    {
        // iovec has no const pointer type, but sendmsg only reads from the buffer, so casting
        // const away changes nothing.
        iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
        msghdr header{};
        header.msg_iov = &iov;
        header.msg_iovlen = 1;
        // CMSG_FIRSTHDR treats this buffer as a cmsghdr, hence the alignment. CMSG_SPACE counts
        // the padding after the data, while CMSG_LEN below leaves it out.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (passFd >= 0) {
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(cmsg), &passFd, sizeof(int));
        }
        // Without MSG_NOSIGNAL, writing to a connection the service has already closed would raise
        // SIGPIPE and end the whole test program.
        return sendmsg(socket_.get(), &header, MSG_NOSIGNAL) == ssize_t(bytes.size());
    }

    // The next message; nothing on timeout or when the service closed us.
    std::optional<Message>
    receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000))
    {
        pollfd pfd{socket_.get(), POLLIN, 0};
        // A closed connection also wakes poll, so a close is noticed by the read below and not
        // mistaken for a timeout.
        if (poll(&pfd, 1, int(timeout.count())) <= 0) {
            return std::nullopt;
        }
        detail::ReceivedMessage received;
        if (detail::receiveMessage(socket_.get(), buffer_, received) !=
            detail::ReceiveResult::Packet) {
            // Timeout and close both return nothing, and this flag is what tells them apart.
            // waitUntilClosed() depends on it. Any result other than a packet counts as closed.
            isClosed_ = true;
            return std::nullopt;
        }
        return std::move(received.message);
    }

    // Reads until the service closes the connection (true) or the time is up.
    bool waitUntilClosed(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000))
    {
        // Messages still queued ahead of the close are read and dropped. Waiting in slices of 100
        // ms lets the loop look at the deadline often, so it overruns by about one slice at most.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!isClosed_ && std::chrono::steady_clock::now() < deadline) {
            receive(std::chrono::milliseconds(100));
        }
        return isClosed_;
    }

    // Waits for the reply with the same request id and discards other messages that arrive first.
    // The timeout applies to each receive, not to the whole wait.
    std::optional<Message> request(const Message& message)
    {
        if (!send(message)) {
            return std::nullopt;
        }
        for (;;) {
            auto reply = receive();
            if (!reply || reply->requestId == message.requestId) {
                return reply;
            }
        }
    }

    // Any reply to request 1 counts as success; its content is not looked at.
    bool greet() { return request(Message{1, Hello{}}).has_value(); }

private:
    UniqueFd socket_;
    std::vector<std::uint8_t> buffer_;
    bool isClosed_ = false;
};

// Makes a memfd of the given size, by default sealed so that it can neither shrink nor grow.
// Passing 0 leaves it unsealed. The result is invalid if the size cannot be set.
UniqueFd sealedMemfd(std::size_t size, int seals = F_SEAL_SHRINK | F_SEAL_GROW)
{
    UniqueFd fd(memfd_create("hostile", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // The size must be set before the seals, since F_SEAL_GROW would make this call fail.
    if (ftruncate(fd.get(), off_t(size)) != 0) {
        return {};
    }
    if (seals != 0) {
        fcntl(fd.get(), F_ADD_SEALS, seals);
    }
    return fd;
}

// Surrounds each test with a check that an ordinary client can find the device and read a
// property, so damage done by a raw peer fails the test that caused it.
class BadInputTest : public RuntimeDirectoryTest {
protected:
    void SetUp() override
    {
        RuntimeDirectoryTest::SetUp();
        extension = std::make_unique<TestExtension>("Orvello Camera", Uuid::random());
        ASSERT_TRUE(extension->serve({}, kExtensionId));
        // The service's socket is named after the extension id, which is how raw peers find it.
        socketPath = providerDirectory / (kExtensionId + ".sock");
        expectGoodClientServed();
    }

    void TearDown() override
    {
        // This has to come before the extension is destroyed, because the device disappears with
        // it.
        expectGoodClientServed();
        extension.reset();
        RuntimeDirectoryTest::TearDown();
    }

    // The application side still finds the device and reads its property.
    void expectGoodClientServed()
    {
        const ObjectID device = findDevice("Orvello Camera");
        ASSERT_NE(device, kObjectUnknown);
        EXPECT_EQ(stringProperty(device, fourCharCode("vcac")), "0");
    }

    // Wire ids of the device and its sink stream, from a greeting's reply.
    struct WireIds {
        std::uint32_t device = 0;
        std::uint32_t sink = 0;
    };
    // This sends the greeting itself, so it takes the place of greet() on a new connection. If
    // there were several sinks, the last one would be returned.
    WireIds greetAndFindSink(RawPeer& peer)
    {
        const auto reply = peer.request(Message{1, Hello{}});
        WireIds ids;
        if (!reply) {
            return ids;
        }
        const auto& topology = std::get<Topology>(reply->payload);
        for (const auto& device : topology.devices) {
            for (const auto& stream : device.streams) {
                if (stream.direction == std::uint32_t(StreamDirection::Sink)) {
                    ids = {device.objectId, stream.objectId};
                }
            }
        }
        return ids;
    }

    std::unique_ptr<TestExtension> extension;
    std::filesystem::path socketPath;
};

TEST_F(BadInputTest, MalformedPacketsCloseThatConnectionOnly)
{
    // A well-formed request from which several cases are made by a single change, so that change
    // alone can be the reason for closing.
    const auto good = *encodeMessage(Message{2, GetAvailableProperties{0}});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool isGreetedFirst;
    };
    std::vector<std::uint8_t> unknownType = good;
    // Byte 3 of the header is the message type, after two bytes of magic and one of version.
    unknownType[3] = 200;
    // The "no greeting first" case sends the valid request unchanged, so only the missing Hello is
    // wrong. FrameDone is well formed too, but it travels from service to client. An empty packet
    // reads as 0 bytes, just like the end of a connection.
    const std::vector<Case> cases = {
        {"truncated header", std::vector<std::uint8_t>(good.begin(), good.begin() + 5), true},
        {"truncated payload", std::vector<std::uint8_t>(good.begin(), good.end() - 1), true},
        {"oversized", std::vector<std::uint8_t>(kMaxMessageSize + 100, 0x4f), true},
        {"unknown type", unknownType, true},
        {"no greeting first", good, false},
        {"service-only message", *encodeMessage(Message{0, FrameDone{1, 1, 0}}), true},
        {"empty packet", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(socketPath);
        ASSERT_TRUE(peer.isConnected());
        if (c.isGreetedFirst) {
            ASSERT_TRUE(peer.greet());
        }
        peer.sendBytes(c.bytes);
        EXPECT_TRUE(peer.waitUntilClosed());
        expectGoodClientServed();
    }
}

TEST_F(BadInputTest, DescriptorOnAMessageThatTakesNoneCloses)
{
    RawPeer peer(socketPath);
    ASSERT_TRUE(peer.greet());
    // The memfd is properly sealed, so the refusal is about a descriptor arriving with this type
    // of message and not about the descriptor itself.
    const UniqueFd memfd = sealedMemfd(4096);
    peer.sendBytes(*encodeMessage(Message{2, GetAvailableProperties{0}}), memfd.get());
    EXPECT_TRUE(peer.waitUntilClosed());
}

TEST_F(BadInputTest, UnfitBuffersAreRefusedAndTheConnectionStays)
{
    // A row is 1920 * 4 = 7680 bytes and a frame 7680 * 1080 = 8294400. The undersized case is a
    // single byte short of that, which tests the exact limit.
    constexpr std::size_t kRow = 1920 * 4;
    constexpr std::size_t kFrameBytes = kRow * 1080;
    struct Case {
        const char* name;
        std::function<UniqueFd()> makeFd;
    };
    const Case cases[] = {
        {"pipe, not a memfd",
         [] {
             int fds[2];
             pipe2(fds, O_CLOEXEC);
             // Only the read end is handed over; the write end is closed here so that it does not
             // leak.
             close(fds[1]);
             return UniqueFd(fds[0]);
         }},
        {"regular file, not a memfd",
         [] {
             char path[] = "/tmp/orvello-hostile-XXXXXX";
             UniqueFd fd(mkstemp(path));
             // The name is removed at once, and the file lives on through its descriptor. It gets
             // the full frame size, so its kind is the only thing wrong with it.
             unlink(path);
             [[maybe_unused]] int r = ftruncate(fd.get(), off_t(kFrameBytes));
             return fd;
         }},
        {"memfd smaller than 1920x1080x4",
         [] {
             return sealedMemfd(kFrameBytes - 1);
         }},
        {"unsealed memfd",
         [] {
             // The size is right but the seals are missing. Such a file could be shrunk while the
             // service has it mapped, and reading past its new end would raise SIGBUS.
             return sealedMemfd(kFrameBytes, 0);
         }},
    };
    RawPeer peer(socketPath);
    ASSERT_TRUE(peer.greet());
    // All cases share one connection, which shows that a refusal leaves it open. The id grows with
    // each case, starting at 101, so a rejection can be matched to its own announcement.
    std::uint64_t bufferId = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UniqueFd fd = c.makeFd();
        ASSERT_TRUE(fd.isValid());
        ASSERT_TRUE(peer.send(Message{0, BufferAnnounce{++bufferId,
                                                        {media::kPixelFormat32BGRA, 1920, 1080},
                                                        std::uint32_t(kRow)}},
                              fd.get()));
        // The announcement carries request id 0 and its refusal comes unasked, so it is read with
        // receive() and not with request().
        const auto reply = peer.receive();
        ASSERT_TRUE(reply);
        const auto* rejected = std::get_if<BufferRejected>(&reply->payload);
        ASSERT_NE(rejected, nullptr);
        EXPECT_EQ(rejected->bufferId, bufferId);
        EXPECT_NE(rejected->status, kStatusOk);
        // Still served.
        EXPECT_TRUE(peer.request(Message{7, GetAvailableProperties{0}}).has_value());
    }
}

TEST_F(BadInputTest, FloodOfBuffersIsCappedPerConnection)
{
    RawPeer peer(socketPath);
    ASSERT_TRUE(peer.greet());
    constexpr int kAnnounced = 48;
    for (int i = 0; i < kAnnounced; ++i) {
        // The descriptor closes at the end of each round. Passing it over the socket gave the
        // service its own duplicate, so an accepted buffer stays alive there.
        const UniqueFd fd = sealedMemfd(64 * 64 * 4);
        ASSERT_TRUE(peer.send(Message{0, BufferAnnounce{std::uint64_t(1000 + i),
                                                        {media::kPixelFormat32BGRA, 64, 64},
                                                        256}},
                              fd.get()));
    }
    // The request's reply comes after every refusal, in order.
    ASSERT_TRUE(peer.send(Message{9, GetAvailableProperties{0}}));
    int rejected = 0;
    // Reads up to the reply with id 9, which marks the end of the refusals. If the connection
    // closes or falls silent, the assertion ends the test instead of looping.
    for (;;) {
        const auto message = peer.receive();
        ASSERT_TRUE(message);
        if (message->requestId == 9) {
            break;
        }
        rejected += std::holds_alternative<BufferRejected>(message->payload) ? 1 : 0;
    }
    // With 48 announced and 32 kept per connection, 16 refusals are expected.
    EXPECT_EQ(rejected, kAnnounced - 32);
}

TEST_F(BadInputTest, FloodOfUnconsumedFramesIsRefusedBeyondTheQueue)
{
    // Frames must stay in the queue for it to fill. With automatic consumption on, the number of
    // refusals would depend on timing.
    extension->device.setAutomaticConsumption(false);
    RawPeer peer(socketPath);
    const auto ids = greetAndFindSink(peer);
    ASSERT_NE(ids.sink, 0u);
    const auto started = peer.request(Message{2, StartStream{ids.device, ids.sink}});
    ASSERT_TRUE(started);
    ASSERT_EQ(std::get<Result>(started->payload).status, kStatusOk);

    const UniqueFd fd = sealedMemfd(64 * 64 * 4);
    ASSERT_TRUE(peer.send(Message{0, BufferAnnounce{5, {media::kPixelFormat32BGRA, 64, 64}, 256}},
                          fd.get()));
    constexpr int kFrames = 40;
    // All 40 frames name buffer 5, announced once, so the limit on buffers plays no part and only
    // the frame queue is tested.
    for (int i = 1; i <= kFrames; ++i) {
        ASSERT_TRUE(peer.send(Message{
            0, SinkFrame{
                   ids.sink, std::uint64_t(i), 5, {media::kPixelFormat32BGRA, 64, 64}, {}, true}}));
    }
    int refused = 0;
    // The loop ends after 500 ms without a message. Queued frames are not consumed and send
    // nothing back, so each FrameDone seen here must be a refusal.
    while (const auto message = peer.receive(std::chrono::milliseconds(500))) {
        if (const auto* done = std::get_if<FrameDone>(&message->payload)) {
            EXPECT_EQ(done->status, kStatusQueueFull);
            ++refused;
        }
    }
    // The count matches only if the queue took exactly its capacity before refusing.
    EXPECT_EQ(refused, kFrames - kSinkQueueCapacity);
    // Frames naming a buffer never announced, or another stream, are refused too.
    ASSERT_TRUE(peer.send(
        Message{0, SinkFrame{ids.sink, 100, 77, {media::kPixelFormat32BGRA, 64, 64}, {}, true}}));
    // Buffer 77 was never announced. The queue is still full at this point, yet the status is
    // kStatusBadObject, so the objects are checked before the room in the queue. The same holds
    // for the next frame, which gives the device's id where a stream's belongs.
    auto reply = peer.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<FrameDone>(reply->payload).status, kStatusBadObject);
    ASSERT_TRUE(peer.send(
        Message{0, SinkFrame{ids.device, 101, 5, {media::kPixelFormat32BGRA, 64, 64}, {}, true}}));
    reply = peer.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<FrameDone>(reply->payload).status, kStatusBadObject);
}

TEST_F(BadInputTest, FloodOfUnreadRequestsDoesNotPileUp)
{
    RawPeer peer(socketPath);
    ASSERT_TRUE(peer.greet());
    const int flags = fcntl(peer.fd(), F_GETFL);
    // The replies are never read, so sending will stall in the end. In blocking mode the test
    // would hang there; in this mode the send returns and the loop stops.
    fcntl(peer.fd(), F_SETFL, flags | O_NONBLOCK);
    int sent = 0;
    // The upper bound keeps the loop finite even if the service manages to take every request.
    for (int i = 0; i < 100000; ++i) {
        if (detail::sendMessage(peer.fd(),
                                Message{std::uint32_t(i + 10), GetAvailableProperties{0}}) !=
            detail::SendResult::Sent) {
            break;
        }
        ++sent;
    }
    EXPECT_GT(sent, 0);
    // Never read: the service either answers "busy" or gives up on us,
    // and in any case keeps serving the good client (TearDown checks).
    expectGoodClientServed();
}

TEST_F(BadInputTest, RequestsAboutUnknownObjectsGetStatuses)
{
    RawPeer peer(socketPath);
    ASSERT_TRUE(peer.greet());
    auto reply = peer.request(Message{3, GetProperties{0xdead, {"4cc_vcac_glob_0000"}}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<Properties>(reply->payload).status, kStatusBadObject);
    reply = peer.request(Message{4, StartStream{0xdead, 0xbeef}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<Result>(reply->payload).status, kStatusBadObject);
    reply = peer.request(Message{5, StopStream{0xdead, 0xbeef}});
    ASSERT_TRUE(reply);
    // Stopping an unknown stream only has to fail; unlike for starting, the exact status is left
    // open.
    EXPECT_NE(std::get<Result>(reply->payload).status, kStatusOk);
}

TEST_F(BadInputTest, PeerOfAnotherUserIsRefused)
{
    // Switching to another user id below requires root.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer as another user";
    }
    // Open the way to the socket so that only the peer check stands between.
    chmod(runtimeDirectory.c_str(), 0711);
    chmod(providerDirectory.c_str(), 0711);
    // Connecting to a Unix socket takes search permission on the directories, given by 0711, and
    // write permission on the socket file.
    chmod(socketPath.c_str(), 0666);
    const pid_t child = fork();
    if (child == 0) {
        // Raw system calls only between fork and _exit.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(3);
        }
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        // The connection itself is expected to succeed, as the peer's user is judged only
        // afterwards.
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            _exit(4);
        }
        // A greeting by hand: magic, version 1, type Hello, request 1, 4-byte payload.
        const std::uint8_t hello[] = {0x4f, 0x43, 1, 1, 1, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0};
        [[maybe_unused]] const auto written = write(fd, hello, sizeof hello);
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 3000) <= 0) {
            _exit(5);
        }
        std::uint8_t reply[256];
        const ssize_t n = read(fd, reply, sizeof reply);
        // Both end of stream and a read error such as a reset count as closed. Any data would mean
        // that the service answered this user.
        _exit(n <= 0 ? 0 : 6); // 0: the service closed the connection
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this is checked before reading one.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The directories are private again before TearDown runs the good client once more.
    chmod(providerDirectory.c_str(), 0700);
    chmod(runtimeDirectory.c_str(), 0700);
}

TEST_F(BadInputTest, ClientSurvivesAProviderThatSpeaksGarbage)
{
    // A socket in the provider directory that answers the greeting with junk.
    const auto path = providerDirectory / "aaa.garbage.sock";
    // The socket is already listening before the thread starts, so a client that connects early
    // waits in the backlog instead of being refused.
    UniqueFd listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener.get(), 4), 0);
    // Serves one connection: reads the greeting, then answers with 64 bytes of 0xee, which do not
    // begin with the protocol's magic 0x4f 0x43. The pause keeps the connection open for 200 ms,
    // so the client has to deal with the junk itself and not just with a close.
    std::thread garbage([&] {
        UniqueFd peer(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::uint8_t junk[64];
        [[maybe_unused]] const auto got = read(peer.get(), junk, sizeof junk);
        std::memset(junk, 0xee, sizeof junk);
        [[maybe_unused]] const auto sent = write(peer.get(), junk, sizeof junk);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    // Looking up the devices is what connects to the garbage socket and releases the thread from
    // accept4, so the join must come after it.
    EXPECT_EQ(devices().size(), 1u); // only the real provider
    garbage.join();
    expectGoodClientServed();
}

} // namespace
} // namespace orvello::cmio::test
