#pragma once

#include "cmio/client/HardwareCalls.h"
#include "media/SimpleQueue.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orvello::testing {

// A camera device service on a table, for tests of the code that reads it:
// each (object, selector) has a value, and reads of it can be made to fail.
// A device costs one line (addDevice). The stream calls answer from the fields below and
// record what was asked.
//
// Thread-compatible: configure it and read its records on the test's thread
// while nothing else calls it.
class FakeHardware final : public cmio::HardwareCalls {
public:
    // A read that succeeds but hands out a null reference.
    struct NullHandle {};
    // How a value is read: a string or an integer as one owned handle, a
    // std::uint32_t as four bytes, a list as whole object ids.
    using Value = std::variant<std::string, std::int64_t, std::uint32_t,
                               std::vector<cmio::ObjectID>, NullHandle>;

    // Starts with an empty device list on the system object.
    FakeHardware();

    void set(cmio::ObjectID object, cmio::PropertySelector selector, Value value);
    void remove(cmio::ObjectID object, cmio::PropertySelector selector);
    // Reads of the value fail with the status; a missing property is added
    // (as an empty string) so the object still has it.
    void failReads(cmio::ObjectID object, cmio::PropertySelector selector,
                   cmio::Status status = cmio::kStatusUnspecifiedError);
    // The same for reads of the value's size.
    void failSizeReads(cmio::ObjectID object, cmio::PropertySelector selector,
                       cmio::Status status = cmio::kStatusUnspecifiedError);

    // Appends a device to the system object's list, with its UID, name and
    // streams (id and 'sdir' value each).
    void addDevice(cmio::ObjectID device, std::string uid, std::string name,
                   std::vector<std::pair<cmio::ObjectID, std::uint32_t>> streams = {});

    // What the stream calls answer.
    cmio::Status copyQueueStatus = cmio::kStatusOk;
    bool copyQueueGivesNothing = false;
    std::int32_t queueCapacity = 4;
    cmio::Status startStatus = cmio::kStatusOk;

    // What was asked.
    int propertyCalls = 0;
    std::vector<std::pair<cmio::ObjectID, cmio::ObjectID>> starts;
    std::vector<std::pair<cmio::ObjectID, cmio::ObjectID>> stops;
    void* lastRefCon = nullptr;
    std::weak_ptr<media::SimpleQueue> lastQueue;

    bool objectHasProperty(cmio::ObjectID object, const cmio::PropertyAddress& address) override;
    cmio::Status objectGetPropertyDataSize(cmio::ObjectID object,
                                           const cmio::PropertyAddress& address, std::uint32_t,
                                           const void*, std::uint32_t* dataSize) override;
    cmio::Status objectGetPropertyData(cmio::ObjectID object, const cmio::PropertyAddress& address,
                                       std::uint32_t, const void*, std::uint32_t dataSize,
                                       std::uint32_t* dataUsed, void* data) override;
    cmio::Status streamCopyBufferQueue(cmio::ObjectID stream,
                                       void (*queueAlteredProc)(cmio::ObjectID, void*, void*),
                                       void* queueAlteredRefCon,
                                       media::SimpleQueueRef* queue) override;
    cmio::Status deviceStartStream(cmio::ObjectID device, cmio::ObjectID stream) override;
    cmio::Status deviceStopStream(cmio::ObjectID device, cmio::ObjectID stream) override;

private:
    struct Property {
        Value value;
        cmio::Status sizeStatus = cmio::kStatusOk;
        cmio::Status readStatus = cmio::kStatusOk;
    };
    using Key = std::pair<cmio::ObjectID, cmio::PropertySelector>;

    Property* find(cmio::ObjectID object, const cmio::PropertyAddress& address);

    std::map<Key, Property> properties_;
};

} // namespace orvello::testing
