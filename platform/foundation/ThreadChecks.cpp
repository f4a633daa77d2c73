/*
 * Names the current thread, ends the process when a thread rule is broken, and implements the
 * run-time checks. Both checkers claim an atomic thread id by swapping their own id in for the
 * empty one. bind() leaves the claim in place, while use() returns a guard that gives it up when
 * the outermost use ends.
 */
#include "foundation/ThreadChecks.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string>

namespace orvello {

std::string currentThreadName()
{
    std::array<char, 64> name{};
    if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0) {
        return {};
    }
    return name.data();
}

void failThreadCheck(const char* rule, const CallSite& where)
{
    // Straight to stderr: the logger may hand lines to another thread, and
    // the process ends right after.
    std::fprintf(stderr, "Thread check failed in %s (%s:%u) on thread '%s': %s\n", where.function,
                 where.file, where.line, currentThreadName().c_str(), rule);
    std::fflush(stderr);
    std::abort();
}

#if ORVELLO_THREAD_CHECKS

bool ThreadChecker::bind() const
{
    const auto self = std::this_thread::get_id();
    auto owner = std::thread::id{};
    // On failure the exchange writes the current owner into the local, which the comparison below
    // then uses.
    if (owner_.compare_exchange_strong(owner, self, std::memory_order_relaxed)) {
        return true;
    }
    return owner == self;
}

ExclusiveUseChecker::Use ExclusiveUseChecker::use(CallSite where) const
{
    const auto self = std::this_thread::get_id();
    auto user = std::thread::id{};
    if (!user_.compare_exchange_strong(user, self, std::memory_order_relaxed) && user != self) {
        failThreadCheck("used by another thread at the same time", where);
    }
    depth_.fetch_add(1, std::memory_order_relaxed);
    return Use(*this);
}

ExclusiveUseChecker::Use::~Use()
{
    // fetch_sub() returns the old depth: two nested uses see 2, then 1, and only the last clears
    // the user.
    if (checker_.depth_.fetch_sub(1, std::memory_order_relaxed) == 1) {
        checker_.user_.store(std::thread::id{}, std::memory_order_relaxed);
    }
}

#endif

} // namespace orvello
