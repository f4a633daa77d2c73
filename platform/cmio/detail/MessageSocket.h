#pragma once

#include "cmio/Protocol.h"
#include "foundation/Result.h"
#include "media/UniqueFd.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <sys/types.h>
#include <vector>

// Packets over AF_UNIX SOCK_SEQPACKET sockets, with descriptors passed as
// SCM_RIGHTS: the transport under the camera device service's protocol.
// Every call is non-blocking unless it says otherwise, and may be made on any
// thread; the sockets belong to the callers (a connection's BufferSender or
// the thread that receives for it).
namespace orvello::cmio::detail {

enum class SendResult { Sent, WouldBlock, Closed };
enum class ReceiveResult { Packet, Malformed, WouldBlock, Closed };

// Sends one message, with the descriptor if passFd >= 0.
SendResult sendMessage(int socket, const protocol::Message& message, int passFd = -1);

// One packet's bytes and descriptors. Malformed: the packet was cut short
// (longer than the protocol allows), or its descriptors were, or it did not
// decode; the descriptors that came with it are closed.
struct ReceivedMessage {
    protocol::Message message;
    std::vector<media::UniqueFd> fileDescriptors;
};
ReceiveResult receiveMessage(int socket, std::vector<std::uint8_t>& buffer, ReceivedMessage& out);

// The peer's process and user as the kernel reported them when it connected
// (SO_PEERCRED), or the errno of the failed query; whether the peer runs as
// the same effective user as this process.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
};
Result<PeerCredentials> peerCredentials(int socket);
bool isPeerSameUser(int socket);

// Connects to a provider socket (blocking connect, which for a Unix socket
// does not wait on the peer). An invalid descriptor if nobody listens.
media::UniqueFd connectToProvider(const std::filesystem::path& path);

// Whether the socket's peer has left at least `margin` bytes of the send
// buffer unread: a frame is sent only then, so control messages always fit.
bool hasSendRoom(int socket, int margin);

// A read-only descriptor of the same memfd (same inode), so a receiver can
// never write into a sender's pictures; a duplicate if /proc is missing.
media::UniqueFd readOnlyDuplicate(int memfd);

} // namespace orvello::cmio::detail
