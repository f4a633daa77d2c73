/*
 * Checks the conversion between property addresses and their text names, in both directions. A
 * name holds the selector and scope as four characters each and the element as four decimal
 * digits.
 */
#include "cmio/CustomPropertyName.h"

#include <gtest/gtest.h>

namespace orvello::cmio {
namespace {

TEST(CustomPropertyNameTest, ConsumerActiveNameIsVcacGlobalMain)
{
    const auto address = parseCustomPropertyName("4cc_vcac_glob_0000");
    ASSERT_TRUE(address);
    EXPECT_EQ(address->selector, 0x76636163u); // 'vcac', big-endian
    EXPECT_EQ(address->scope, kPropertyScopeGlobal);
    EXPECT_EQ(address->element, kPropertyElementMain);
    EXPECT_EQ(customPropertyName(*address), "4cc_vcac_glob_0000");
}

TEST(CustomPropertyNameTest, ElementsAndSpacesParse)
{
    const auto address = parseCustomPropertyName("4cc_uid _outp_0042");
    ASSERT_TRUE(address);
    // The trailing space belongs to the code and has to survive the round trip.
    EXPECT_EQ(address->selector, fourCharCode("uid "));
    EXPECT_EQ(address->scope, fourCharCode("outp"));
    EXPECT_EQ(address->element, 42u);
    EXPECT_EQ(customPropertyName(*address), "4cc_uid _outp_0042");
}

TEST(CustomPropertyNameTest, OtherFormsAreRefused)
{
    // Length alone does not decide: "4cc_vca_glob_00000" has the right 18 characters, but its
    // separators sit one place early.
    for (const char* name :
         {"", "4cc_vcac_glob_000", "4cc_vcac_glob_00000", "4cc-vcac_glob_0000",
          "5cc_vcac_glob_0000", "4cc_vca_glob_00000", "4cc_vcac_glob_00a0", "4cc_vcac-glob_0000",
          "4cc_vc\x01\x63_glob_0000", "cmio.device.model"}) {
        EXPECT_FALSE(parseCustomPropertyName(name)) << name;
    }
    // Element 10000 needs a fifth digit, and the selector after it consists of unprintable bytes,
    // so neither has a name.
    EXPECT_FALSE(
        customPropertyName(PropertyAddress{fourCharCode("vcac"), kPropertyScopeGlobal, 10000}));
    EXPECT_FALSE(customPropertyName(PropertyAddress{0x01020304, kPropertyScopeGlobal, 0}));
}

} // namespace
} // namespace orvello::cmio
