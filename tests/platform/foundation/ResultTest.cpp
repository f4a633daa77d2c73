/*
 * Exercises Result through three small functions that return either a value or an Error, covering
 * plain, string, move-only and void values. The tests read both sides, move them out, pass an
 * error on to a Result of another type, and check that reading the side that is not there ends the
 * process.
 */
#include "foundation/Result.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <string>

using orvello::Error;
using orvello::Result;

namespace {

Result<int> parseDigit(char c)
{
    if (c < '0' || c > '9') {
        return Error{EINVAL, std::string("not a digit: ") + c};
    }
    // The digits are consecutive in the character set, so '7' - '0' is 7.
    return c - '0';
}

Result<std::string> greeting(bool isWorking)
{
    if (!isWorking) {
        return Error{EIO, "no greeting"};
    }
    return "hello"; // made from a literal, not mistaken for an error
}

Result<void> check(bool isFine)
{
    if (!isFine) {
        return Error{ENODEV, "gone"};
    }
    // Empty braces build a Result<void> without an error, which counts as success.
    return {};
}

} // namespace

TEST(ResultTest, HoldsEitherTheValueOrTheError)
{
    const Result<int> seven = parseDigit('7');
    ASSERT_TRUE(seven.ok());
    EXPECT_TRUE(static_cast<bool>(seven));
    EXPECT_EQ(*seven, 7);
    EXPECT_EQ(seven.valueOr(-1), 7);

    const Result<int> bad = parseDigit('x');
    ASSERT_FALSE(bad.ok());
    EXPECT_FALSE(static_cast<bool>(bad));
    EXPECT_EQ(bad.error(), (Error{EINVAL, "not a digit: x"}));
    EXPECT_EQ(bad.valueOr(-1), -1);

    EXPECT_EQ(greeting(true).value(), "hello");
    EXPECT_EQ(greeting(false).error().code, EIO);
    EXPECT_EQ(greeting(false).valueOr("fallback"), "fallback");
}

TEST(ResultTest, VoidResultIsSuccessByDefaultAndCarriesAnError)
{
    EXPECT_TRUE(check(true).ok());
    const Result<void> failed = check(false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ENODEV);
    EXPECT_EQ(failed.error().message, "gone");
}

TEST(ResultTest, MoveOnlyValuesAndErrorsMoveOut)
{
    Result<std::unique_ptr<int>> owned = std::make_unique<int>(42);
    ASSERT_TRUE(owned);
    EXPECT_EQ(**owned, 42);
    // A unique_ptr cannot be copied, so the Result is cast to an rvalue to let value() give its
    // content up.
    std::unique_ptr<int> taken = std::move(owned).value();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, 42);

    // Two hundred characters are more than common std::string implementations store inline, so the
    // message sits on the heap and the move has real storage to hand over.
    Result<std::unique_ptr<int>> failed = Error{EPERM, std::string(200, 'm')};
    const Error error = std::move(failed).error();
    EXPECT_EQ(error.code, EPERM);
    EXPECT_EQ(error.message.size(), 200u);

    // A failure passes up a layer as it stands.
    auto forward = [](Result<int> inner) -> Result<std::string> {
        if (!inner) {
            // The error is moved across although the value types differ, so code and message reach
            // the caller unchanged.
            return std::move(inner).error();
        }
        return std::to_string(*inner);
    };
    EXPECT_EQ(forward(parseDigit('3')).value(), "3");
    EXPECT_EQ(forward(parseDigit('?')).error().message, "not a digit: ?");
}

TEST(ResultDeathTest, ReadingTheWrongSideEndsTheProcess)
{
    // This style starts the test program afresh for a death test instead of carrying on from a
    // bare fork, which matters when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is a regular expression, so the parentheses are escaped to match
    // literally.
    EXPECT_DEATH((void)parseDigit('x').value(), "value\\(\\) of a failed result");
    EXPECT_DEATH((void)parseDigit('1').error(), "error\\(\\) of a successful result");
    EXPECT_DEATH((void)check(true).error(), "error\\(\\) of a successful result");
}
