#include "cmio/detail/ClientRegistry.h"

#include "cmio/ProviderDirectory.h"
#include "cmio/detail/MessageSocket.h"
#include "cmio/detail/ServiceLogs.h"
#include "foundation/Mutex.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace orvello::cmio::detail {

namespace {

// Messages read from one connection before the delivery thread looks at the
// others.
constexpr int kMaxMessagesPerWakeup = 64;

} // namespace

ClientRegistry& ClientRegistry::shared()
{
    // A forked child must not use its parent's connections (their delivery
    // thread did not come along): it gets a registry of its own, and the
    // parent's copy is left alone.
    static std::atomic<ClientRegistry*> instance{nullptr};
    ClientRegistry* current = instance.load();
    if (current != nullptr && current->processId == ::getpid()) {
        return *current;
    }
    auto* fresh = new ClientRegistry();
    if (instance.compare_exchange_strong(current, fresh)) {
        return *fresh;
    }
    delete fresh;
    return *instance.load();
}

ClientRegistry::ClientRegistry() : processId(::getpid()), loop_(EventLoop::create())
{
}

ClientRegistry::~ClientRegistry()
{
    {
        MutexLock lock(registryLock_);
        isStopping_ = true;
    }
    if (loop_) {
        (*loop_)->stop();
    }
}

bool ClientRegistry::isDeliveryThread() const
{
    return loop_ && (*loop_)->isLoopThread();
}

bool ClientRegistry::ensureDeliveryThread()
{
    if (!loop_) {
        clientLog().error("Cannot start the camera service's delivery thread: %s",
                          std::strerror(loop_.error().code));
        return false;
    }
    if (!isDeliveryStarted_) {
        (*loop_)->start("cmio-delivery", clientLog(),
                        [this](std::uint64_t token, std::uint32_t) { deliver(token); });
        isDeliveryStarted_ = true;
    }
    return true;
}

std::uint64_t ClientRegistry::tokenOf(const ClientConnection& connection)
{
    return std::uint64_t(reinterpret_cast<std::uintptr_t>(&connection));
}

std::shared_ptr<ClientConnection> ClientRegistry::connect(const std::filesystem::path& path)
{
    media::UniqueFd socket = connectToProvider(path);
    if (!socket) {
        return nullptr; // nobody listens: a stale socket
    }
    if (!isPeerSameUser(socket.get())) {
        clientLog().error("Ignoring the provider socket %s: its process runs as another user",
                          path.c_str());
        return nullptr;
    }
    MutexLock lock(registryLock_);
    if (isStopping_ || !ensureDeliveryThread()) {
        return nullptr;
    }
    // Another thread may have connected meanwhile: one connection per socket.
    if (const auto it = connections_.find(path);
        it != connections_.end() && !it->second->isClosed()) {
        return it->second;
    }
    auto connection = std::make_shared<ClientConnection>(*this, path, std::move(socket));
    if (!(*loop_)->add(connection->socketDescriptor(), tokenOf(*connection))) {
        return nullptr;
    }
    connections_[path] = connection;
    return connection;
}

std::vector<ObjectID> ClientRegistry::refreshDevices()
{
    std::vector<ObjectID> devices;
    const auto directory = providerSocketDirectory();
    if (!directory) {
        return devices;
    }
    // Each provider once, by the socket's identity rather than its name: an
    // entry linked to another entry's socket is the same provider. Of the
    // names of one socket the socket itself wins over a link to it.
    struct Entry {
        std::filesystem::path path;
        bool isLink;
    };
    std::map<std::pair<dev_t, ino_t>, Entry> byIdentity;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(*directory, error)) {
        if (entry.path().extension() != ".sock") {
            continue;
        }
        struct stat target {};
        struct stat name {};
        if (::stat(entry.path().c_str(), &target) != 0 || !S_ISSOCK(target.st_mode) ||
            ::lstat(entry.path().c_str(), &name) != 0) {
            continue;
        }
        const Entry candidate{entry.path(), S_ISLNK(name.st_mode)};
        const auto [it, isNew] = byIdentity.try_emplace({target.st_dev, target.st_ino}, candidate);
        const bool isBetter =
            (it->second.isLink && !candidate.isLink) ||
            (it->second.isLink == candidate.isLink && candidate.path < it->second.path);
        if (!isNew && isBetter) {
            it->second = candidate;
        }
    }
    std::vector<std::filesystem::path> sockets;
    for (const auto& [identity, entry] : byIdentity) {
        sockets.push_back(entry.path);
    }
    std::sort(sockets.begin(), sockets.end());
    for (const auto& path : sockets) {
        std::shared_ptr<ClientConnection> connection;
        {
            MutexLock lock(registryLock_);
            const auto it = connections_.find(path);
            if (it != connections_.end() && !it->second->isClosed()) {
                connection = it->second;
            }
        }
        // A provider that went away may already serve again on the same
        // socket. Its old connection ends on the delivery thread, which may
        // not have seen the hang-up yet: wait for that rather than answer
        // with the devices of a process that is gone.
        if (connection && connection->hasPeerHungUp()) {
            if (!connection->waitUntilClosed(kPropertyTimeout)) {
                continue;
            }
            connection = nullptr;
        }
        if (!connection) {
            connection = connect(path);
            if (!connection) {
                continue;
            }
        }
        if (connection->beginGreeting()) {
            // The answer's topology is applied as it arrives (a late one too),
            // so whether this wait got it does not matter here.
            [[maybe_unused]] const auto greeting =
                connection->request(protocol::Hello{}, kPropertyTimeout);
        }
        // Every caller waits for the greeting's answer, at most until its
        // deadline, once per connection; a provider that answers later
        // shows up when its answer arrives.
        if (connection->waitUntilReady()) {
            const auto ids = connection->devices();
            devices.insert(devices.end(), ids.begin(), ids.end());
        }
    }
    return devices;
}

std::shared_ptr<ClientConnection> ClientRegistry::connectionOf(ObjectID id) const
{
    MutexLock lock(registryLock_);
    const auto it = objects_.find(id);
    if (it == objects_.end()) {
        return nullptr;
    }
    auto connection = it->second.lock();
    if (!connection || connection->isClosed()) {
        return nullptr;
    }
    return connection;
}

ObjectID ClientRegistry::assignId(const std::shared_ptr<ClientConnection>& connection)
{
    MutexLock lock(registryLock_);
    const ObjectID id = nextObjectId_++;
    objects_[id] = connection;
    return id;
}

std::uint64_t ClientRegistry::addConnectionLostHandler(ProviderConnectionLostHandler handler)
{
    MutexLock lock(registryLock_);
    const std::uint64_t token = nextHandlerToken_++;
    lostHandlers_[token] = std::move(handler);
    return token;
}

void ClientRegistry::removeConnectionLostHandler(std::uint64_t token)
{
    MutexLock lock(registryLock_);
    lostHandlers_.erase(token);
}

void ClientRegistry::lose(const std::shared_ptr<ClientConnection>& connection)
{
    std::vector<ProviderConnectionLostHandler> handlers;
    {
        MutexLock lock(registryLock_);
        if (loop_) {
            (*loop_)->remove(connection->socketDescriptor());
        }
        const auto it = connections_.find(connection->path);
        if (it != connections_.end() && it->second == connection) {
            connections_.erase(it);
        }
        for (auto object = objects_.begin(); object != objects_.end();) {
            const auto owner = object->second.lock();
            object = (!owner || owner == connection) ? objects_.erase(object) : std::next(object);
        }
        for (const auto& [token, handler] : lostHandlers_) {
            (void)token;
            handlers.push_back(handler);
        }
    }
    connection->close();
    for (const auto& handler : handlers) {
        handler();
    }
}

void ClientRegistry::deliver(std::uint64_t token)
{
    std::shared_ptr<ClientConnection> connection;
    {
        MutexLock lock(registryLock_);
        for (const auto& [path, candidate] : connections_) {
            (void)path;
            if (tokenOf(*candidate) == token) {
                connection = candidate;
                break;
            }
        }
    }
    if (!connection) {
        return;
    }
    bool isLost = false;
    for (int n = 0; n < kMaxMessagesPerWakeup && !isLost; ++n) {
        ReceivedMessage received;
        const auto result =
            receiveMessage(connection->socketDescriptor(), connection->receiveBuffer, received);
        if (result == ReceiveResult::WouldBlock) {
            break;
        }
        if (result == ReceiveResult::Packet) {
            connection->handle(received.message, received.fileDescriptors);
            continue;
        }
        if (result == ReceiveResult::Malformed) {
            clientLog().error("Closing the connection to %s: malformed message",
                              connection->path.c_str());
        }
        isLost = true;
    }
    if (isLost) {
        lose(connection);
    }
}

} // namespace orvello::cmio::detail
