// A stand-in for the camera extension in tests: serves a provider socket
// ($XDG_RUNTIME_DIR/camera-providers/<identifier>.sock) and accepts and
// closes every connection, until SIGTERM ends it with exit status 0.
//
//   orvello-test-provider [--identifier ID] [--exit-at-once STATUS]
//                         [--crash-first-run MARKER] [--no-bind] [--ignore-term]
//                         [more words, ignored]
//
// --exit-at-once ends at once with the status; --crash-first-run kills
// itself by a signal when the marker file does not exist yet (creating it),
// so that the next run serves; --no-bind runs without serving; --ignore-term
// needs SIGKILL to end.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t isTerminationRequested = 0;

void requestTermination(int)
{
    isTerminationRequested = 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string identifier = "io.orvello.MiranoApp.Extension";
    bool isServing = true;
    bool isIgnoringTerm = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const bool hasValue = i + 1 < argc;
        if (word == "--identifier" && hasValue) {
            identifier = argv[++i];
        } else if (word == "--exit-at-once" && hasValue) {
            return std::atoi(argv[++i]);
        } else if (word == "--crash-first-run" && hasValue) {
            const char* marker = argv[++i];
            const int fd = ::open(marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::close(fd);
                ::raise(SIGKILL);
            }
        } else if (word == "--no-bind") {
            isServing = false;
        } else if (word == "--ignore-term") {
            isIgnoringTerm = true;
        }
    }

    struct sigaction action {};
    action.sa_handler = isIgnoringTerm ? SIG_IGN : requestTermination;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);

    int listener = -1;
    std::string path;
    if (isServing) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || runtime[0] != '/') {
            std::fprintf(stderr, "orvello-test-provider: XDG_RUNTIME_DIR is not set\n");
            return 2;
        }
        const std::string directory = std::string(runtime) + "/camera-providers";
        ::mkdir(directory.c_str(), 0700);
        path = directory + "/" + identifier + ".sock";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) {
            return 2;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ::unlink(path.c_str());
        if (listener < 0 ||
            ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 16) != 0) {
            std::perror("orvello-test-provider: cannot serve the socket");
            return 2;
        }
    }

    while (!isTerminationRequested) {
        pollfd entry{listener, POLLIN, 0};
        if (::poll(&entry, listener >= 0 ? 1 : 0, 100) > 0) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                ::close(client);
            }
        }
    }
    if (listener >= 0) {
        ::close(listener);
        ::unlink(path.c_str());
    }
    return 0;
}
