#pragma once

#include <sys/types.h>

namespace orvello::bench {

// The CPU time a process has used so far, user and system, in seconds
// (utime + stime of /proc/PID/stat). 0 when the process cannot be read.
double processCpuSeconds(pid_t pid);

} // namespace orvello::bench
