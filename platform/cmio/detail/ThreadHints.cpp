/*
 * Applies both hints to the calling thread through Linux calls and ignores their results, so a
 * refusal changes nothing for the caller.
 */
#include "cmio/detail/ThreadHints.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvello::cmio::detail {

void applyFrameThreadHints(const char* name)
{
    pthread_setname_np(pthread_self(), name);
    // Linux takes a thread id here and changes that one thread's nice value; lower means more
    // favoured.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    setpriority(PRIO_PROCESS, tid, -5);
}

} // namespace orvello::cmio::detail
