/*
 * Replaces the platform in device and stream tests by storing what it is told instead of acting on
 * it. Each override appends its arguments to a list of its own, in order of arrival, and the
 * accessors hand the lists to the test. One mutex guards all four lists, so calls may arrive on a
 * different thread from the one that checks them.
 */
#pragma once

#include "MiranoExtension/DevicePlatformCalls.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvello::testing {

// Records the device source's platform calls; consume completions are kept
// for the test to run, as the service would later on its completion queue.
class FakePlatformCalls final : public DevicePlatformCalls {
public:
    // One outstanding request for a sink buffer. Whoever takes it owns the completion and decides
    // when, or whether, it runs.
    struct Consume {
        cmio::ClientRef client;
        cmio::Stream::ConsumeCompletion completion;
    };
    struct Send {
        media::SampleBufferRef sampleBuffer;
        cmio::StreamDiscontinuityFlags discontinuity;
        std::uint64_t hostTimeInNanoseconds;
    };

    void consumeSampleBuffer(const cmio::ClientRef& client,
                             cmio::Stream::ConsumeCompletion completion) override
    {
        std::lock_guard lock(mutex_);
        // The completion is stored and not called here. Running it under the lock could lead back
        // into this object and deadlock, as the mutex is not recursive.
        consumes_.push_back({client, std::move(completion)});
    }
    void sendSampleBuffer(const media::SampleBufferRef& sampleBuffer,
                          cmio::StreamDiscontinuityFlags discontinuity,
                          std::uint64_t hostTimeInNanoseconds) override
    {
        std::lock_guard lock(mutex_);
        sends_.push_back({sampleBuffer, discontinuity, hostTimeInNanoseconds});
    }
    void notifyScheduledOutputChanged(const cmio::ScheduledOutput& scheduledOutput) override
    {
        std::lock_guard lock(mutex_);
        scheduledOutputs_.push_back(scheduledOutput);
    }
    void notifyDevicePropertiesChanged(const cmio::PropertyStates& propertyStates) override
    {
        std::lock_guard lock(mutex_);
        notifications_.push_back(propertyStates);
    }

    std::size_t consumeCount() const
    {
        std::lock_guard lock(mutex_);
        return consumes_.size();
    }
    // Takes the oldest outstanding consume.
    std::optional<Consume> takeConsume()
    {
        std::lock_guard lock(mutex_);
        // Calling front() on an empty vector is undefined, so having no outstanding consume is
        // reported as nullopt.
        if (consumes_.empty()) {
            return std::nullopt;
        }
        // Moved out before the erase destroys the element. With A and B stored, the first call
        // returns A and leaves a count of 1, and the next returns B.
        Consume consume = std::move(consumes_.front());
        consumes_.erase(consumes_.begin());
        return consume;
    }
    std::vector<Send> sends() const
    {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so the test can walk through it while further calls
        // are being recorded.
        return sends_;
    }
    std::vector<cmio::ScheduledOutput> scheduledOutputs() const
    {
        std::lock_guard lock(mutex_);
        return scheduledOutputs_;
    }
    std::vector<cmio::PropertyStates> notifications() const
    {
        std::lock_guard lock(mutex_);
        return notifications_;
    }

private:
    // Mutable because the const accessors have to lock it too.
    mutable std::mutex mutex_;
    std::vector<Consume> consumes_;
    std::vector<Send> sends_;
    std::vector<cmio::ScheduledOutput> scheduledOutputs_;
    std::vector<cmio::PropertyStates> notifications_;
};

} // namespace orvello::testing
