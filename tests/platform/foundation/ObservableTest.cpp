/*
 * Exercises the path of an assignment to a published value: subscribers of the change publisher
 * hear of it while the old value is still stored, then the value changes and the did-set handler
 * runs. A subscription lasts as long as the object returned by subscribe, so the tests keep it in
 * a variable.
 */
#include "foundation/Observable.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace orvello;

namespace {

// A small observable object in the shape the application model has.
struct Model {
    // Has to be declared before zoom, which is constructed from it; members are initialised in
    // declaration order.
    ChangePublisher objectWillChange;
    Published<int> zoom{objectWillChange, 1};
    std::vector<std::string> journal;

    Model()
    {
        // The handler captures this, so it is tied to the address of this Model. When it runs,
        // zoom.get() already gives the new value and previous the old one.
        zoom.onDidSet([this](const int& previous) {
            journal.push_back("didSet " + std::to_string(previous) + "->" +
                              std::to_string(zoom.get()));
        });
    }
};

} // namespace

TEST(ObservableTest, NotifiesBeforeStoringThenRunsTheChangeHandling)
{
    Model model;
    auto subscription = model.objectWillChange.subscribe(
        [&] { model.journal.push_back("willChange sees " + std::to_string(model.zoom.get())); });
    model.zoom = 2;
    EXPECT_EQ(model.journal, (std::vector<std::string>{"willChange sees 1", "didSet 1->2"}));
}

TEST(ObservableTest, AnEqualValueStillNotifiesAndRunsTheHandling)
{
    Model model;
    int notifications = 0;
    auto subscription = model.objectWillChange.subscribe([&] { ++notifications; });
    model.zoom = 1;
    model.zoom = 1;
    EXPECT_EQ(notifications, 2);
    EXPECT_EQ(model.journal.size(), 2u);
}

TEST(ObservableTest, CancelledAndDestroyedSubscriptionsHearNothing)
{
    Model model;
    int heard = 0;
    auto cancelled = model.objectWillChange.subscribe([&] { ++heard; });
    cancelled.cancel();
    {
        auto scoped = model.objectWillChange.subscribe([&] { ++heard; });
    }
    model.zoom = 3;
    EXPECT_EQ(heard, 0);
    EXPECT_FALSE(cancelled.isActive());
}

TEST(ObservableTest, AnObserverMayCancelAnotherWhileBeingNotified)
{
    Model model;
    std::vector<int> heard;
    // Declared ahead of first, whose callback refers to it, and filled in only after first has
    // subscribed.
    Subscription second;
    auto first = model.objectWillChange.subscribe([&] {
        heard.push_back(1);
        second.cancel();
    });
    second = model.objectWillChange.subscribe([&] { heard.push_back(2); });
    model.zoom = 4;
    // The callback of first runs ahead of the one for second, and the cancellation counts within
    // the same round of notifications.
    EXPECT_EQ(heard, (std::vector<int>{1}));
}

TEST(ObservableTest, ValueObserversStartWithTheCurrentValue)
{
    Model model;
    std::vector<int> values;
    auto subscription = model.zoom.observe([&](const int& value) { values.push_back(value); });
    model.zoom = 5;
    model.zoom = 5;
    // The 1 arrives on observing, before any assignment; the second 5 shows that equal values are
    // passed on too.
    EXPECT_EQ(values, (std::vector<int>{1, 5, 5}));
}

TEST(ObservableTest, ASubscriptionMayOutliveItsPublisher)
{
    Subscription subscription;
    {
        Model model;
        subscription = model.objectWillChange.subscribe([] {});
    }
    // Destroying the publisher ends the subscription, and a later cancel() still has to be
    // harmless.
    EXPECT_FALSE(subscription.isActive());
    subscription.cancel();
}
