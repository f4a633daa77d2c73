#pragma once

namespace orvello {

// `orvello --check`: runs the system check in this process, prints its
// report on standard output and returns the exit status, 0 when every step
// is fine and 1 otherwise. Starts no window, no camera and no instance: it
// runs beside a running Orvello, whose camera it sees as the process that
// holds the camera's device open.
int runSystemCheckCommand(int argc, char** argv);

} // namespace orvello
