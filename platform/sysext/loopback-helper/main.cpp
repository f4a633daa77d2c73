#include "sysext/loopback-helper/LoopbackModuleSetup.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

// Run by pkexec as root; see LoopbackModuleSetup.h for what it does and the
// arguments it takes.
//
// The test build (never installed) also runs against a scratch root named
// by ORVELLO_LOOPBACK_HELPER_TEST_ROOT, and refuses to when it could be
// running for someone else: under pkexec, setuid or setgid.
int main(int argc, char** argv)
{
    namespace loopback = orvello::sysext::loopback;
    std::filesystem::path root = "/";
#ifdef ORVELLO_LOOPBACK_HELPER_TEST_BUILD
    const char* testRoot = std::getenv("ORVELLO_LOOPBACK_HELPER_TEST_ROOT");
    if (std::getenv("PKEXEC_UID") != nullptr || ::getuid() != ::geteuid() ||
        ::getgid() != ::getegid() || testRoot == nullptr || testRoot[0] != '/') {
        std::fprintf(stderr, "orvello-loopback-helper (test build): runs only for its own user "
                             "against ORVELLO_LOOPBACK_HELPER_TEST_ROOT\n");
        return int(loopback::HelperExit::Usage);
    }
    root = testRoot;
#endif
    loopback::prepareHelperProcess();
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return loopback::runHelper(arguments, root);
}
