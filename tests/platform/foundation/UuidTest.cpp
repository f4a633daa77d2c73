#include "foundation/Uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <unordered_set>

using orvello::Uuid;

TEST(UuidTest, RandomUuidsAreVersionFourInCanonicalUpperCase)
{
    const std::regex canonical("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        const Uuid uuid = Uuid::random();
        EXPECT_TRUE(std::regex_match(uuid.toString(), canonical)) << uuid.toString();
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 1000u);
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
    std::unordered_set<Uuid> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
}
