#pragma once

#include "cmio/StringRef.h"

#include <string_view>

namespace orvello::cmio {

// Owns one StringRef handle a property call handed out and releases it when
// it goes: no caller releases a handle by hand.
//
// Move-only; thread-compatible (one owner at a time).
class OwnedStringRef {
public:
    OwnedStringRef() = default;
    // Takes over the handle (null is allowed and owns nothing).
    explicit OwnedStringRef(StringRef handle) noexcept : handle_(handle) {}
    ~OwnedStringRef();

    OwnedStringRef(OwnedStringRef&& other) noexcept;
    OwnedStringRef& operator=(OwnedStringRef&& other) noexcept;
    OwnedStringRef(const OwnedStringRef&) = delete;
    OwnedStringRef& operator=(const OwnedStringRef&) = delete;

    StringRef get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }

    // Whether the handle holds a string (false for none).
    bool isString() const { return stringIsString(handle_); }
    // The text; empty for none or a value of another kind. Valid while this
    // owns the handle.
    std::string_view text() const { return stringView(handle_); }

    // Gives up ownership without releasing; the caller releases it.
    [[nodiscard]] StringRef release() noexcept;

private:
    StringRef handle_ = nullptr;
};

} // namespace orvello::cmio
