/*
 * Turns a camera into an opened input: create() opens the device and hands the connection to the
 * private constructor, or returns a null input with a message fit to show.
 */
#include "capture/CaptureDeviceInput.h"

#include "capture/CaptureDeviceConnection.h"

namespace orvello::capture {

CaptureDeviceInput::Result CaptureDeviceInput::create(const CaptureDeviceRef& device)
{
    if (!device) {
        return {nullptr, "There is no camera."};
    }
    auto connection = device->open();
    if (!connection) {
        const std::string& error = connection.error().message;
        // An error without text is replaced by a sentence naming the camera, so a failure is never
        // reported as an empty description.
        return {nullptr, error.empty() ? "The camera \u201c" + device->localizedName() +
                                             "\u201d cannot be opened."
                                       : error};
    }
    return {CaptureDeviceInputRef(new CaptureDeviceInput(device, std::move(connection).value())),
            {}};
}

CaptureDeviceInput::CaptureDeviceInput(CaptureDeviceRef device,
                                       std::unique_ptr<CaptureDeviceConnection> connection)
    : device_(std::move(device)), connection_(std::move(connection))
{
}

CaptureDeviceInput::~CaptureDeviceInput()
{
    // Runs even if no session started the stream.
    connection_->stop();
}

} // namespace orvello::capture
