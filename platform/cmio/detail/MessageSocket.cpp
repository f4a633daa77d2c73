/*
 * Moves protocol messages as single SEQPACKET packets, so one send matches one receive and nothing
 * has to be reassembled. Sending encodes a message and attaches at most one descriptor; receiving
 * takes ownership of the descriptors first, then checks and decodes the bytes. The remaining
 * functions set up a client's socket, ask the kernel about the peer or the send queue, and prepare
 * a memfd for passing on.
 */
#include "cmio/detail/MessageSocket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvello::cmio::detail {

SendResult sendMessage(int socket, const protocol::Message& message, int passFd)
{
    const auto bytes = protocol::encodeMessage(message);
    // A message that cannot be encoded is reported as Closed too, so callers see the same result
    // as for a dead socket.
    if (!bytes) {
        return SendResult::Closed;
    }
    iovec iov{const_cast<std::uint8_t*>(bytes->data()), bytes->size()};
    msghdr header{};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    // The kernel takes its own reference to the descriptor while sending, so the caller still owns
    // passFd and has to close it.
    if (passFd >= 0) {
        std::memset(control, 0, sizeof control);
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cmsg), &passFd, sizeof(int));
    }
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could
        // end the process. A packet is queued whole or not at all, so there is no partial send to
        // resume.
        const ssize_t sent = ::sendmsg(socket, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            return SendResult::Sent;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return SendResult::WouldBlock;
        }
        return SendResult::Closed;
    }
}

ReceiveResult receiveMessage(int socket, std::vector<std::uint8_t>& buffer, ReceivedMessage& out)
{
    // One byte more than the largest message, so an oversized one shows up
    // as truncated rather than fitting exactly.
    buffer.resize(protocol::kMaxMessageSize + 1);
    iovec iov{buffer.data(), buffer.size()};
    msghdr header{};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    constexpr std::size_t kMaxReceivedFds = 4;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxReceivedFds)];
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t received;
    do {
        received = ::recvmsg(socket, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return ReceiveResult::WouldBlock;
        }
        return ReceiveResult::Closed;
    }
    // Wrapped before any check below, so that every early return closes what the kernel has
    // already installed in this process.
    std::vector<media::UniqueFd> fds;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg != nullptr;
         cmsg = CMSG_NXTHDR(&header, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        // The length counts the header as well: with a 16-byte CMSG_LEN(0) and 4-byte ints, a
        // cmsg_len of 24 gives (24 - 16) / 4 = 2 descriptors.
        const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
            fds.emplace_back(fd);
        }
    }
    if (received == 0 && fds.empty()) {
        // A zero-length packet is what a closed SEQPACKET peer reads as.
        return ReceiveResult::Closed;
    }
    // MSG_TRUNC means the bytes outgrew the buffer, MSG_CTRUNC that the descriptors outgrew the
    // control space. Either way part of the packet is lost for good, so it is not decoded.
    if ((header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
        return ReceiveResult::Malformed;
    }
    auto message =
        protocol::decodeMessage(std::span(buffer.data(), std::size_t(received)), fds.size());
    if (!message) {
        return ReceiveResult::Malformed;
    }
    // `out` is written only on success; with any other result it keeps what it held before.
    out.message = std::move(*message);
    out.fileDescriptors = std::move(fds);
    return ReceiveResult::Packet;
}

Result<PeerCredentials> peerCredentials(int socket)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        // Saved first, since building the string may change errno.
        const int error = errno;
        return Error{error, std::string("SO_PEERCRED failed: ") + std::strerror(error)};
    }
    if (length != sizeof credentials) {
        return Error{EPROTO, "SO_PEERCRED gave a short answer"};
    }
    return PeerCredentials{credentials.pid, credentials.uid};
}

bool isPeerSameUser(int socket)
{
    // A failed query counts as a different user.
    const auto peer = peerCredentials(socket);
    return peer && peer->uid == ::geteuid();
}

media::UniqueFd connectToProvider(const std::filesystem::path& path)
{
    const std::string text = path.string();
    sockaddr_un address{};
    // `>=` keeps a byte for the terminating NUL: with Linux's 108-byte sun_path, the longest path
    // accepted has 107 bytes. A longer one is refused rather than cut, as a cut path would name
    // another socket.
    if (text.size() >= sizeof address.sun_path) {
        return {};
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    media::UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!socket) {
        return {};
    }
    int result;
    do {
        result =
            ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        return {};
    }
    // Non-blocking only from here on, so that the connect above could block.
    const int flags = ::fcntl(socket.get(), F_GETFL);
    ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
    return socket;
}

bool hasSendRoom(int socket, int margin)
{
    int queued = 0;
    int bufferSize = 0;
    socklen_t length = sizeof bufferSize;
    // If either query fails, the answer is yes, and the send itself finds out whether the packet
    // fits.
    if (::ioctl(socket, SIOCOUTQ, &queued) != 0 ||
        ::getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bufferSize, &length) != 0) {
        return true;
    }
    // For example, a buffer of 200000 with 150000 queued has 50000 left: enough for a margin of
    // 40000, not for one of 60000.
    return bufferSize - queued >= margin;
}

media::UniqueFd readOnlyDuplicate(int memfd)
{
    char path[64];
    // Opening through /proc makes a new open file description with its own access mode; a plain
    // duplicate would share the mode of the original.
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", memfd);
    media::UniqueFd readOnly(::open(path, O_RDONLY | O_CLOEXEC));
    if (readOnly) {
        return readOnly;
    }
    return media::UniqueFd(::fcntl(memfd, F_DUPFD_CLOEXEC, 0));
}

} // namespace orvello::cmio::detail
