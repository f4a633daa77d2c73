#pragma once

#include <functional>

namespace orvello::imaging::detail {

// The render threads: the calling thread and one helper that sleeps on a
// condition variable while there is no work, so an idle renderer costs no
// CPU and a render never uses more than two cores, however many the machine
// has. Stripes are taken one at a time by whichever thread is free.
//
// Several threads may call run() at once: the helper joins one of them, the
// others run their stripes by themselves. A call from inside a stripe runs
// on its own thread. An exception thrown by a stripe reaches the caller of
// run() after every stripe has finished.
class StripeWorkers {
public:
    static constexpr int kThreads = 2;

    static StripeWorkers& shared();

    // Runs body(stripe) for every stripe in [0, stripes) and returns when all
    // have run.
    void run(int stripes, const std::function<void(int)>& body);

    // Whether the calling thread is the helper.
    static bool isHelperThread();

private:
    StripeWorkers();
    struct State;
    State* state_; // lives as long as the process: the helper may outlive static destruction
};

} // namespace orvello::imaging::detail
