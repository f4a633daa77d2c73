/*
 * Checks how four characters are packed into a 32-bit code and turned back into text.
 */
#include "foundation/FourCharCode.h"

#include <gtest/gtest.h>

using namespace orvello;

TEST(FourCharCodeTest, PacksBigEndianFirstCharacterHighest)
{
    // 'v' is 0x76 and lands in the top byte, the last 'c' is 0x63 in the lowest.
    static_assert(fourCharCode("vcac") == 0x76636163);
    EXPECT_EQ(fourCharCode("uid "), 0x75696420u);
    EXPECT_EQ(fourCharCodeFromString("glob"), fourCharCode("glob"));
    EXPECT_EQ(fourCharCodeToString(fourCharCode("BGRA")), "BGRA");
}

TEST(FourCharCodeTest, OnlyFourCharactersParse)
{
    EXPECT_EQ(fourCharCodeFromString("abc"), 0u);
    EXPECT_EQ(fourCharCodeFromString("abcde"), 0u);
}
