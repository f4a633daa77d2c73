/*
 * Checks that random UUIDs come out in canonical text form and do not repeat, that parsing takes
 * either letter case but only one layout, and that comparison and hashing go by value. A local
 * helper judges the text on its own, without relying on Uuid::parse.
 */
#include "foundation/Uuid.h"

#include <gtest/gtest.h>
#include <set>
#include <unordered_set>

using orvello::Uuid;

namespace {

// 8-4-4-4-12 upper-case hexadecimal digits, version 4, RFC 4122 variant.
bool isCanonicalVersionFour(const std::string& text)
{
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // 32 digits and 4 dashes make 36 characters; groups of 8, 4, 4 and 4 digits put the dashes
        // at 8, 13, 18 and 23.
        const bool isDash = i == 8 || i == 13 || i == 18 || i == 23;
        if (isDash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
    // variant bits 10 leave only 8, 9, A or B.
    return text[14] == '4' && std::string_view("89AB").find(text[19]) != std::string_view::npos;
}

} // namespace

TEST(UuidTest, RandomUuidsAreVersionFourInCanonicalUpperCase)
{
    std::set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        const Uuid uuid = Uuid::random();
        EXPECT_TRUE(isCanonicalVersionFour(uuid.toString())) << uuid.toString();
        seen.insert(uuid);
    }
    // A repeated UUID would be dropped by the set and make it smaller than the loop count.
    EXPECT_EQ(seen.size(), 1000u);
    // Makes sure the helper can say no, as otherwise the loop above would prove nothing.
    EXPECT_FALSE(isCanonicalVersionFour("6f3b2c1a-9d4e-4b7f-8a21-3c5d7e9f0b12")); // lower case
}

TEST(UuidTest, ParsesEitherCaseAndPrintsUpperCase)
{
    const auto lower = Uuid::parse("6f3b2c1a-9d4e-4b7f-8a21-3c5d7e9f0b12");
    const auto upper = Uuid::parse("6F3B2C1A-9D4E-4B7F-8A21-3C5D7E9F0B12");
    ASSERT_TRUE(lower && upper);
    EXPECT_EQ(*lower, *upper);
    EXPECT_EQ(lower->toString(), "6F3B2C1A-9D4E-4B7F-8A21-3C5D7E9F0B12");
    EXPECT_EQ(Uuid::parse(lower->toString()), lower);
}

TEST(UuidTest, RejectsAnythingButTheCanonicalLayout)
{
    // In order: empty, no dashes, braces, one digit short, one digit too many, an underscore for a
    // dash, a letter beyond F, and a dash one place early with the total length still 36.
    for (const char* text : {
             "",
             "6F3B2C1A9D4E4B7F8A213C5D7E9F0B12",
             "{6F3B2C1A-9D4E-4B7F-8A21-3C5D7E9F0B12}",
             "6F3B2C1A-9D4E-4B7F-8A21-3C5D7E9F0B1",
             "6F3B2C1A-9D4E-4B7F-8A21-3C5D7E9F0B123",
             "6F3B2C1A-9D4E-4B7F-8A21_3C5D7E9F0B12",
             "6F3B2C1G-9D4E-4B7F-8A21-3C5D7E9F0B12",
             "6F3B2C1-A9D4E-4B7F-8A21-3C5D7E9F0B12",
         }) {
        EXPECT_FALSE(Uuid::parse(text)) << text;
    }
}

TEST(UuidTest, ComparesAndHashesByValue)
{
    const Uuid a = *Uuid::parse("00000000-0000-0000-0000-000000000001");
    const Uuid b = *Uuid::parse("00000000-0000-0000-0000-000000000002");
    EXPECT_LT(a, b);
    EXPECT_NE(a, b);
    EXPECT_TRUE(Uuid().isNil());
    // a is given twice and kept once, which needs equal values to have equal hashes.
    std::unordered_set<Uuid> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
}
