/*
 * Reports a misused result on standard error, then aborts without unwinding.
 */
#include "foundation/Result.h"

#include <cstdio>
#include <cstdlib>

namespace orvello::detail {

void resultAccessedWrongly(const char* what) noexcept
{
    std::fprintf(stderr, "orvello: %s\n", what);
    std::abort();
}

} // namespace orvello::detail
