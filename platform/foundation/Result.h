#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvello {

// Why a call failed. `code` is the failing layer's own number (a camera
// device service status, an errno value, ...); its header says which. The
// message is one line for the log, naming what failed (not a user text unless
// the call's contract says so).
struct Error {
    std::int32_t code = 0;
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
};

namespace detail {
// Ends the process: a result's value was read although it holds an error, or
// its error although it holds a value. That is a bug in the caller, never a
// reaction to input, so it is not recoverable.
[[noreturn]] void resultAccessedWrongly(const char* what) noexcept;
} // namespace detail

// The outcome of a call that can fail: a value of T, or an Error.
//
//     Result<Format> format = chooseFormat(...);
//     if (!format) {
//         log.error("...: " + format.error().message);
//         return format.error();
//     }
//     use(*format);
//
// A Result converts from a T and from an Error, so a function returns either
// directly. Reading value() of a failed result (or error() of a successful
// one) ends the process. Moves as cheaply as T and std::string do.
//
// Value type; thread-safe as any value is.
template <typename T> class [[nodiscard]] Result {
    static_assert(!std::is_reference_v<T>, "a Result holds values, not references");
    static_assert(!std::is_same_v<std::remove_cv_t<T>, Error>, "Result<Error> is ambiguous");

public:
    using ValueType = T;

    // From anything a T is made of (a T, a string literal for a
    // Result<std::string>, ...); implicit where that conversion is.
    template <typename U = T>
    requires(
        std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
        !std::is_same_v<std::remove_cvref_t<U>, Error>) explicit(!std::is_convertible_v<U&&, T>)
        Result(U&& value)
        : state_(std::in_place_index<0>, std::forward<U>(value))
    {
    }
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return *checkedValue(); }
    const T& value() const& { return *checkedValue(); }
    T&& value() && { return std::move(*checkedValue()); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return checkedValue(); }
    const T* operator->() const { return checkedValue(); }

    // The value, or `fallback` when the call failed.
    template <typename U> T valueOr(U&& fallback) const&
    {
        return ok() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
    }
    template <typename U> T valueOr(U&& fallback) &&
    {
        return ok() ? std::move(std::get<0>(state_)) : static_cast<T>(std::forward<U>(fallback));
    }

    const Error& error() const&
    {
        if (ok()) {
            detail::resultAccessedWrongly("error() of a successful result");
        }
        return std::get<1>(state_);
    }
    Error&& error() &&
    {
        if (ok()) {
            detail::resultAccessedWrongly("error() of a successful result");
        }
        return std::move(std::get<1>(state_));
    }

private:
    T* checkedValue()
    {
        if (!ok()) {
            detail::resultAccessedWrongly("value() of a failed result");
        }
        return &std::get<0>(state_);
    }
    const T* checkedValue() const
    {
        if (!ok()) {
            detail::resultAccessedWrongly("value() of a failed result");
        }
        return &std::get<0>(state_);
    }

    std::variant<T, Error> state_;
};

// The outcome of a call that gives nothing back but can fail. A
// default-constructed Result<void> is success:
//
//     Result<void> start() { if (...) return Error{EBUSY, "..."}; return {}; }
template <> class [[nodiscard]] Result<void> {
public:
    using ValueType = void;

    Result() = default;
    Result(Error error) : error_(std::move(error)), isOk_(false) {}

    bool ok() const noexcept { return isOk_; }
    explicit operator bool() const noexcept { return ok(); }

    const Error& error() const&
    {
        if (isOk_) {
            detail::resultAccessedWrongly("error() of a successful result");
        }
        return error_;
    }
    Error&& error() &&
    {
        if (isOk_) {
            detail::resultAccessedWrongly("error() of a successful result");
        }
        return std::move(error_);
    }

private:
    Error error_;
    bool isOk_ = true;
};

} // namespace orvello
