#pragma once

#include "dispatch/DispatchQueue.h"

#include <memory>

namespace orvello::dispatch {

// A serial queue with a thread of its own: blocks run one at a time, in the
// order they were submitted (FIFO), on that thread.
//
// Thread-safe. Destroying the queue runs the blocks already submitted, then
// joins its thread. Destruction from one of the queue's own blocks is allowed:
// the thread then finishes the remaining blocks and ends by itself.
class SerialQueue final : public DispatchQueue {
public:
    explicit SerialQueue(std::string label, QualityOfService qos = QualityOfService::Default);
    ~SerialQueue() override;

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Block block) override;

    // Runs the block on the queue and waits for it. Calling sync() from the
    // queue's own thread would wait for itself; that is a programming error.
    void sync(const Block& block);

    bool isCurrent() const override;
    const std::string& label() const override;
    QualityOfService qualityOfService() const;

private:
    struct State;
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

} // namespace orvello::dispatch
