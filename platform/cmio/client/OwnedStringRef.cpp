/*
 * Moves leave the source null, so each handle has one owner to release it.
 */
#include "cmio/client/OwnedStringRef.h"

#include <utility>

namespace orvello::cmio {

OwnedStringRef::~OwnedStringRef()
{
    stringRelease(handle_);
}

OwnedStringRef::OwnedStringRef(OwnedStringRef&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr))
{
}

OwnedStringRef& OwnedStringRef::operator=(OwnedStringRef&& other) noexcept
{
    // Without this check, a self-move would release the handle and then keep it.
    if (this != &other) {
        stringRelease(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

StringRef OwnedStringRef::release() noexcept
{
    return std::exchange(handle_, nullptr);
}

} // namespace orvello::cmio
