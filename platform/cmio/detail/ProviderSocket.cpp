/*
 * Claims a place in the file system for one provider service and accepts connections there. open()
 * runs the helpers in an order where each step leans on the one before: the directory is checked
 * before files in it are opened, and the lock is taken before an old socket is judged and
 * replaced. A step that fails returns its Error, and the descriptors opened so far close with
 * their UniqueFd. The finished object holds both the listening socket and the lock until it is
 * destroyed.
 */
#include "cmio/detail/ProviderSocket.h"

#include "cmio/ProviderDirectory.h"
#include "cmio/detail/MessageSocket.h"
#include "cmio/detail/ServiceLogs.h"
#include "foundation/Bundle.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvello::cmio::detail {

namespace {

// The text with each "%s" replaced by the next of `parts`, in order.
std::string formatted(std::string text, std::initializer_list<std::string> parts)
{
    // The search resumes after the inserted text, so a "%s" inside a path is not filled in: "a %s
    // b %s" with the parts "%s" and "x" gives "a %s b x".
    std::size_t at = 0;
    for (const auto& part : parts) {
        at = text.find("%s", at);
        if (at == std::string::npos) {
            break;
        }
        text.replace(at, 2, part);
        at += part.size();
    }
    return text;
}

// The id becomes a file name, so a slash is refused anywhere and a dot at the start: "cam.front-1"
// passes, "a/b" and "../x" do not.
bool isValidExtensionId(const std::string& id)
{
    if (id.empty() || id.size() > 80 || id[0] == '.') {
        return false;
    }
    for (const char c : id) {
        const bool isAllowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!isAllowed) {
            return false;
        }
    }
    return true;
}

// The directory must be ours and private: created 0700 if missing, refused
// if it is anything else (a symlink, another user's, group- or world-open).
Result<void> ensurePrivateDirectory(const std::filesystem::path& directory)
{
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        return Error{error, formatted("Cannot create the provider directory %s: %s",
                                      {directory.string(), std::strerror(error)})};
    }
    struct stat info {};
    // lstat reports a symbolic link as itself, so a link to a good directory still fails. The mask
    // 077 picks out the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and is
    // refused.
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        return Error{EACCES, formatted("Provider directory %s is not a private directory of this "
                                       "user; not serving",
                                       {directory.string()})};
    }
    return {};
}

// One service per identifier: the lock is held while serving, so a second
// process never replaces the socket of a live one.
Result<media::UniqueFd> takeLock(const std::filesystem::path& lockPath,
                                 const std::filesystem::path& socketPath)
{
    // O_CLOEXEC matters for the lock too: a flock lasts while any descriptor of the same open file
    // is left, so a program started from here could otherwise keep it held.
    media::UniqueFd lockFile(
        ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!lockFile) {
        const int error = errno;
        return Error{error,
                     formatted("Cannot serve the camera provider: its lock file %s cannot be "
                               "opened (%s)",
                               {lockPath.string(),
                                error == ELOOP ? "it is a symbolic link, which is never followed"
                                               : std::strerror(error)})};
    }
    struct stat lockInfo {};
    // Checks the opened descriptor, not the path, so the file examined is the one that gets
    // locked.
    if (::fstat(lockFile.get(), &lockInfo) != 0 || !S_ISREG(lockInfo.st_mode) ||
        lockInfo.st_uid != ::geteuid()) {
        return Error{EACCES, formatted("Cannot serve the camera provider: its lock file %s is not "
                                       "a regular file of this user",
                                       {lockPath.string()})};
    }
    // The kernel drops the lock when the process dies, so a leftover lock file does not block the
    // next start. The file is not deleted after use: a process could then lock a new file while
    // another still held the old one.
    if (::flock(lockFile.get(), LOCK_EX | LOCK_NB) != 0) {
        return Error{EBUSY, formatted("Cannot serve the camera provider: %s is already served by "
                                      "another process",
                                      {socketPath.string()})};
    }
    return lockFile;
}

// A socket left in the place by a dead process is removed; a live one, or a
// file that is not a socket, is left alone and refused.
Result<void> removeStaleSocket(const std::filesystem::path& path)
{
    struct stat info {};
    // Nothing found means nothing to remove; if lstat failed for another reason, bind reports the
    // trouble.
    if (::lstat(path.c_str(), &info) != 0) {
        return {};
    }
    if (!S_ISSOCK(info.st_mode)) {
        return Error{EEXIST, formatted("Cannot serve the camera provider: %s exists and is not a "
                                       "socket",
                                       {path.string()})};
    }
    // A socket file outlives its process and would make bind fail, so a connection attempt tells a
    // served one from a leftover.
    if (connectToProvider(path)) {
        return Error{EADDRINUSE,
                     formatted("Cannot serve the camera provider: a live process serves %s",
                               {path.string()})};
    }
    ::unlink(path.c_str()); // stale: its process is gone
    return {};
}

Result<media::UniqueFd> listenOn(const std::filesystem::path& path)
{
    sockaddr_un address{};
    media::UniqueFd listenSocket(
        ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
    if (!listenSocket || ::bind(listenSocket.get(), reinterpret_cast<const sockaddr*>(&address),
                                sizeof address) != 0) {
        const int error = errno;
        return Error{error, formatted("Cannot serve the camera provider on %s: %s",
                                      {path.string(), std::strerror(error)})};
    }
    // The mode is set before listen, so no client can connect while the file still has the mode
    // bind gave it.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(listenSocket.get(), 16) != 0) {
        // Saved first, because unlink may overwrite errno.
        const int error = errno;
        ::unlink(path.c_str());
        return Error{error, formatted("Cannot serve the camera provider on %s: %s",
                                      {path.string(), std::strerror(error)})};
    }
    return listenSocket;
}

} // namespace

Result<std::unique_ptr<ProviderSocket>> ProviderSocket::open(const ServiceOptions& options)
{
    std::filesystem::path directory = options.socketDirectory;
    if (directory.empty()) {
        const auto standard = providerSocketDirectory();
        if (!standard) {
            return Error{ENOENT, "Cannot serve the camera provider: XDG_RUNTIME_DIR is not set"};
        }
        directory = *standard;
    }
    std::string extensionId = options.extensionId;
    if (extensionId.empty()) {
        extensionId = Bundle::main().infoValue("CFBundleIdentifier").value_or(std::string());
    }
    if (!isValidExtensionId(extensionId)) {
        return Error{EINVAL, formatted("Cannot serve the camera provider: \"%s\" is not a usable "
                                       "extension identifier",
                                       {extensionId})};
    }
    if (auto isPrivate = ensurePrivateDirectory(directory); !isPrivate) {
        return std::move(isPrivate).error();
    }
    const std::filesystem::path path = directory / (extensionId + ".sock");
    const std::filesystem::path lockPath = directory / (extensionId + ".lock");
    // The path needs room for its terminating zero, which listenOn() copies too: with the 108
    // bytes of Linux, 107 characters fit and 108 are refused.
    if (path.string().size() >= sizeof(sockaddr_un{}.sun_path)) {
        return Error{ENAMETOOLONG,
                     formatted("Cannot serve the camera provider: the socket path %s is too long",
                               {path.string()})};
    }
    // The lock comes before the stale check. Otherwise two starting processes could both find the
    // old socket dead, and the slower one would remove the socket the faster one had just bound.
    auto lockFile = takeLock(lockPath, path);
    if (!lockFile) {
        return std::move(lockFile).error();
    }
    if (auto isFree = removeStaleSocket(path); !isFree) {
        return std::move(isFree).error();
    }
    auto listenSocket = listenOn(path);
    if (!listenSocket) {
        return std::move(listenSocket).error();
    }
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<ProviderSocket>(
        new ProviderSocket(path, std::move(*listenSocket), std::move(*lockFile)));
}

ProviderSocket::ProviderSocket(std::filesystem::path path, media::UniqueFd listenSocket,
                               media::UniqueFd lockFile)
    : path_(std::move(path)), listenSocket_(std::move(listenSocket)), lockFile_(std::move(lockFile))
{
}

ProviderSocket::~ProviderSocket()
{
    ::unlink(path_.c_str());
    // The lock goes last, after the unlink. Given up earlier, it would let a new process bind the
    // same path and then lose its socket file to this unlink. Plain member destruction would close
    // the lock file before the socket.
    listenSocket_.reset();
    lockFile_.reset();
}

media::UniqueFd ProviderSocket::acceptNext()
{
    for (;;) {
        media::UniqueFd socket(
            ::accept4(listenSocket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (socket) {
            return socket;
        }
        // These concern a single attempt, an interrupting signal or a client that gave up while
        // queued, so the next connection is tried.
        if (errno == EINTR || errno == ECONNABORTED) {
            continue;
        }
        // EAGAIN is the normal end of the queue and stays quiet. Other errors are logged and also
        // end the caller's accept loop.
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            serviceLog().error("accept failed: %s", std::strerror(errno));
        }
        return {};
    }
}

} // namespace orvello::cmio::detail
