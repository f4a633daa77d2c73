#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace orvello {

class ChangePublisher;

// Keeps an observer subscribed while it lives; destroying or cancelling it
// ends the subscription. May outlive the publisher.
class Subscription {
public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    void cancel();
    bool isActive() const;

private:
    friend class ChangePublisher;
    struct Registry;
    Subscription(std::weak_ptr<Registry> registry, std::uint64_t token);

    std::weak_ptr<Registry> registry_;
    std::uint64_t token_ = 0;
};

// The "object will change" signal of an observable object: it fires before
// every assignment to one of the object's published fields.
//
// Thread-bound: subscribe, send and cancel on the owner's thread (the main
// thread for the application model). Observers run synchronously inside
// send(), in subscription order; an observer may subscribe or cancel others.
class ChangePublisher {
public:
    ChangePublisher();
    ChangePublisher(const ChangePublisher&) = delete;
    ChangePublisher& operator=(const ChangePublisher&) = delete;

    [[nodiscard]] Subscription subscribe(std::function<void()> observer);
    void send() const;

private:
    std::shared_ptr<Subscription::Registry> registry_;
};

// A published field: every assignment, equal value or not, first notifies
// the owner's observers, then stores the value, then runs the field's change
// handling with the previous value. Value observers (see observe()) hear the
// new value right after it is stored and before the change handling runs.
//
// Thread-bound to the owner's thread.
template <typename T> class Published {
public:
    using ChangeHandler = std::function<void(const T& previous)>;

    Published(ChangePublisher& owner, T initial) : owner_(owner), value_(std::move(initial)) {}

    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return value_; }
    operator const T&() const { return value_; }

    void set(T value)
    {
        owner_.send();
        T previous = std::exchange(value_, std::move(value));
        values_.send();
        if (didSet_) {
            didSet_(previous);
        }
    }
    Published& operator=(T value)
    {
        set(std::move(value));
        return *this;
    }

    // The field's own change handling. Set once by the owner at construction.
    void onDidSet(ChangeHandler handler) { didSet_ = std::move(handler); }

    // Calls observer with the current value now and with every value assigned
    // later, for as long as the subscription lives.
    [[nodiscard]] Subscription observe(std::function<void(const T&)> observer)
    {
        observer(value_);
        return values_.subscribe([this, observer = std::move(observer)] { observer(value_); });
    }

private:
    ChangePublisher& owner_;
    ChangePublisher values_;
    T value_;
    ChangeHandler didSet_;
};

} // namespace orvello
