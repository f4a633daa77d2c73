/*
 * Prints the message as one line on standard error and exits without running destructors.
 */
#include "MiranoExtension/ExtensionFailure.h"

#include <cstdio>
#include <cstdlib>

namespace orvello {

void stopExtension(std::string_view message)
{
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

} // namespace orvello
