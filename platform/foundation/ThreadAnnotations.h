#pragma once

// Clang's thread-safety attributes. Under Clang with -Wthread-safety the
// compiler checks, for every function, that a member marked GUARDED_BY(m) is
// touched only while m is held, that a function marked REQUIRES(m) is called
// only with m held, and so on. Other compilers see nothing.
//
// std::mutex carries no attributes in libstdc++, so guarded state uses
// orvello::Mutex and orvello::MutexLock (Mutex.h), which do.
//
//     mutable Mutex mutex_;
//     std::deque<Block> blocks_ GUARDED_BY(mutex_);
//     void drainLocked() REQUIRES(mutex_);

#if defined(__clang__)
#define ORVELLO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVELLO_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex"), or a lock holder that releases on
// destruction.
#define CAPABILITY(x) ORVELLO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ORVELLO_THREAD_ANNOTATION(scoped_lockable)

// Data that may be read or written only with the lock held; for pointers,
// PT_GUARDED_BY guards what they point to.
#define GUARDED_BY(x) ORVELLO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ORVELLO_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken before / after the others.
#define ACQUIRED_BEFORE(...) ORVELLO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORVELLO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller must hold the locks (exclusively, or at least shared).
#define REQUIRES(...) ORVELLO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORVELLO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes or releases the locks and returns with them held or not.
#define ACQUIRE(...) ORVELLO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORVELLO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVELLO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The caller must not hold the locks (the function takes them itself).
#define EXCLUDES(...) ORVELLO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function checks at run time that the lock is held, and tells the
// analysis so.
#define ASSERT_CAPABILITY(x) ORVELLO_THREAD_ANNOTATION(assert_capability(x))

// The function returns a reference to the given lock.
#define RETURN_CAPABILITY(x) ORVELLO_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function; say at the site why it is sound.
#define NO_THREAD_SAFETY_ANALYSIS ORVELLO_THREAD_ANNOTATION(no_thread_safety_analysis)
