#include "sysext/loopback-helper/LoopbackModuleSetup.h"

#include <string>
#include <vector>

// Run by pkexec as root; see LoopbackModuleSetup.h for what it does and the
// one argument it takes.
int main(int argc, char** argv)
{
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return orvello::sysext::loopback::runHelper(arguments);
}
