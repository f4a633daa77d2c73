#pragma once

#include <atomic>
#include <string>
#include <thread>

// Run-time checks of the thread rules written in the headers ("thread-bound
// to ...", "called on ..."). They are on in debug and sanitizer builds and
// compiled out of optimised builds (NDEBUG), where they cost nothing.
// Define ORVELLO_THREAD_CHECKS to 0 or 1 for the whole build to choose
// otherwise. A failed check prints where and on which thread, then aborts:
// a call on the wrong thread is a bug, never an input error.
#ifndef ORVELLO_THREAD_CHECKS
#ifdef NDEBUG
#define ORVELLO_THREAD_CHECKS 0
#else
#define ORVELLO_THREAD_CHECKS 1
#endif
#endif

namespace orvello {

inline constexpr bool kThreadChecksEnabled = ORVELLO_THREAD_CHECKS != 0;

// Where a check was called from. As a default argument it names the caller
// of the function that takes it. (std::source_location in the standard
// library needs a newer Clang than the one the analysis build uses.)
struct CallSite {
    const char* file;
    unsigned line;
    const char* function;

    static constexpr CallSite current(const char* file = __builtin_FILE(),
                                      unsigned line = __builtin_LINE(),
                                      const char* function = __builtin_FUNCTION())
    {
        return {file, line, function};
    }
};

// Prints "Thread check failed in <function> (<file>:<line>) on thread
// '<name>': <rule>" to stderr and aborts.
[[noreturn]] void failThreadCheck(const char* rule, const CallSite& where);

// The calling thread's name, as the queues set it ("io.orvello.videoQ...").
// Empty when it has none.
std::string currentThreadName();

// For an object bound to one thread that is not a dispatch queue: the thread
// that first calls assertOnBoundThread() binds it, and every later call must
// come from that thread. detach() lets the next caller bind it again (an
// object handed to another thread).
//
// Thread-safe.
class ThreadChecker {
public:
    // A copy belongs to a new object: it starts unbound.
    ThreadChecker() = default;
    ThreadChecker(const ThreadChecker&) {}
    ThreadChecker& operator=(const ThreadChecker&) { return *this; }

    void assertOnBoundThread(CallSite where = CallSite::current()) const
    {
#if ORVELLO_THREAD_CHECKS
        if (!bind()) {
            failThreadCheck("bound to another thread", where);
        }
#else
        (void)where;
#endif
    }

    void detach()
    {
#if ORVELLO_THREAD_CHECKS
        owner_.store(std::thread::id{}, std::memory_order_relaxed);
#endif
    }

private:
#if ORVELLO_THREAD_CHECKS
    // Binds to the calling thread if unbound; whether the caller is the owner.
    bool bind() const;
    mutable std::atomic<std::thread::id> owner_{};
#endif
};

// For an object used by "one thread at a time": any thread may use it, but
// never two at once. Each entry point holds a Use for its duration; a second
// thread entering while the first is inside fails. The same thread may enter
// again from inside (a callback).
//
// Thread-safe.
class ExclusiveUseChecker {
public:
    class Use;

    // A copy belongs to a new object: nobody is using it yet.
    ExclusiveUseChecker() = default;
    ExclusiveUseChecker(const ExclusiveUseChecker&) {}
    ExclusiveUseChecker& operator=(const ExclusiveUseChecker&) { return *this; }

    [[nodiscard]] Use use(CallSite where = CallSite::current()) const;

private:
#if ORVELLO_THREAD_CHECKS
    mutable std::atomic<std::thread::id> user_{};
    // Relaxed throughout: the checker must not order the users' work, or it
    // would hide from ThreadSanitizer a hand-over that lacks its own
    // synchronisation.
    mutable std::atomic<int> depth_{0};
#endif
};

class [[nodiscard]] ExclusiveUseChecker::Use {
public:
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use();

private:
    friend class ExclusiveUseChecker;
#if ORVELLO_THREAD_CHECKS
    explicit Use(const ExclusiveUseChecker& checker) : checker_(checker)
    {
    }
    const ExclusiveUseChecker& checker_;
#else
    Use() = default;
#endif
};

#if !ORVELLO_THREAD_CHECKS
inline ExclusiveUseChecker::Use ExclusiveUseChecker::use(CallSite) const
{
    return Use();
}
inline ExclusiveUseChecker::Use::~Use() = default;
#endif

} // namespace orvello
