/*
 * Pins down the value type that holds the video settings: its neutral defaults, which fields count
 * as a colour adjustment, how equality works, and its JSON form. The encoder and decoder are
 * checked against each other and also against hand-written JSON, so a renamed member shows up even
 * where a round trip would still agree. Both directions report failure through an empty result.
 * Numbers are compared exactly throughout, because a small drift would turn a neutral record into
 * an adjusted one.
 */
#include "pipeline/VideoEffects.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace orvello;

TEST(VideoEffectsTest, DefaultsAreNeutral)
{
    const VideoEffects effects;
    EXPECT_FALSE(effects.hasColorAdjustments());
    EXPECT_EQ(effects, VideoEffects{});
    EXPECT_EQ(effects.blurStrength, 0.5);
    EXPECT_EQ(effects.contrast, 1.0);
}

TEST(VideoEffectsTest, ColourAdjustmentsAreAnyColourValueAwayFromNeutral)
{
    const struct {
        const char* name;
        // A lambda without captures converts to this plain function pointer, so each row carries
        // its own edit of a fresh default record.
        void (*change)(VideoEffects&);
        bool hasColorAdjustments;
    } cases[] = {
        {"mirrored only", [](VideoEffects& e) { e.isMirrored = true; }, false},
        {"blur only",
         [](VideoEffects& e) {
             e.isBackgroundBlurEnabled = true;
             // Differs from the default 0.5, so the row proves that a moved strength does not
             // count as colour.
             e.blurStrength = 1;
         },
         false},
        {"brightness", [](VideoEffects& e) { e.brightness = 0.1; }, true},
        {"contrast barely", [](VideoEffects& e) { e.contrast = 1.0000001; }, true},
        {"saturation", [](VideoEffects& e) { e.saturation = 0; }, true},
        {"warmth", [](VideoEffects& e) { e.warmth = -0.004; }, true},
        {"NaN", [](VideoEffects& e) { e.brightness = std::nan(""); }, true},
    };
    // The neutral test must be exact. A contrast of 1.0000001 or a warmth of -0.004 would round to
    // neutral in whole percent, yet both have to count. NaN is unequal to every number, so
    // comparing with "not equal to neutral" reports it too.
    for (const auto& c : cases) {
        VideoEffects effects;
        c.change(effects);
        EXPECT_EQ(effects.hasColorAdjustments(), c.hasColorAdjustments) << c.name;
    }
}

TEST(VideoEffectsTest, ResetColorsKeepsTheOtherFields)
{
    VideoEffects effects;
    effects.isBackgroundBlurEnabled = true;
    effects.blurStrength = 0.8;
    effects.brightness = 0.2;
    effects.warmth = -0.5;
    effects.resetColors();
    EXPECT_TRUE(effects.isBackgroundBlurEnabled);
    EXPECT_EQ(effects.blurStrength, 0.8);
    // One colour field left behind would make this true, so it covers both fields changed above.
    EXPECT_FALSE(effects.hasColorAdjustments());
}

TEST(VideoEffectsTest, ANaNRecordIsUnequalToItself)
{
    VideoEffects effects;
    effects.warmth = std::numeric_limits<double>::quiet_NaN();
    // The same object stands on both sides, so a shortcut by address or a bytewise comparison
    // would fail here. Code that compares an old and a new record to detect a change sees one
    // every time a field is NaN.
    EXPECT_NE(effects, effects);
}

TEST(VideoEffectsTest, JsonRoundTripsNumbersBitExactly)
{
    VideoEffects effects;
    effects.isEyeContactEnabled = true;
    effects.blurStrength = 0.1 + 0.2; // 0.30000000000000004
    // The next double above 0.5, about 1.1e-16 away. Writing fewer than 17 significant digits
    // could collapse it into 0.5.
    effects.eyeContactStrength = std::nextafter(0.5, 1.0);
    effects.brightness = -0.29999999999999999;
    effects.contrast = 1.0000001;
    effects.saturation = 5e-324; // the smallest subnormal
    effects.warmth = -1;
    const auto json = effects.encodedJson();
    ASSERT_TRUE(json);
    const auto decoded = VideoEffects::decodeJson(*json);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, effects);
    // An empty result is unequal to any record, so a failed decode fails this line as well.
    EXPECT_EQ(VideoEffects::decodeJson(*VideoEffects{}.encodedJson()), VideoEffects{});
}

TEST(VideoEffectsTest, DefaultsEncodeToTheNineMembers)
{
    const auto object = QJsonDocument::fromJson(*VideoEffects{}.encodedJson()).object();
    EXPECT_EQ(object.size(), 9);
    // The fallback is true, so a missing or wrongly typed member cannot pass for false.
    EXPECT_EQ(object.value(QStringLiteral("isBackgroundBlurEnabled")).toBool(true), false);
    EXPECT_EQ(object.value(QStringLiteral("blurStrength")).toDouble(), 0.5);
    EXPECT_EQ(object.value(QStringLiteral("contrast")).toDouble(), 1.0);
    EXPECT_EQ(object.value(QStringLiteral("warmth")).toDouble(), 0.0);
}

TEST(VideoEffectsTest, EncodingFailsForNumbersJsonCannotHold)
{
    // JSON has no notation for NaN or infinity, and Qt would write null in their place. The
    // encoder has to refuse the whole record instead.
    for (double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()}) {
        VideoEffects effects;
        effects.saturation = bad;
        EXPECT_FALSE(effects.encodedJson());
    }
}

TEST(VideoEffectsTest, DecodingNeedsAllNineMembersWithTheirTypes)
{
    const QByteArray complete =
        R"({"isBackgroundBlurEnabled":true,"blurStrength":0.8,"isEyeContactEnabled":false,
        "eyeContactStrength":0.5,"isMirrored":true,"brightness":0.1,"contrast":1.2,"saturation":0.9,"warmth":-0.3})";
    const auto decoded = VideoEffects::decodeJson(complete);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->isBackgroundBlurEnabled);
    // Exact comparison works because the JSON text and the C++ literal both round to the nearest
    // double.
    EXPECT_EQ(decoded->blurStrength, 0.8);
    EXPECT_EQ(decoded->warmth, -0.3);

    // The first four rows are a complete record with a single defect each, so nothing else can
    // explain the refusal. With "Brightness", the capitalised name is just an unknown member and
    // the required one is missing. The last three are valid JSON that is no object, text that is
    // no JSON, and no bytes at all.
    const struct {
        const char* name;
        QByteArray json;
    } failures[] = {
        {"missing warmth",
         R"({"isBackgroundBlurEnabled":true,"blurStrength":0.8,"isEyeContactEnabled":false,
            "eyeContactStrength":0.5,"isMirrored":true,"brightness":0.1,"contrast":1.2,"saturation":0.9})"},
        {"flag as number",
         R"({"isBackgroundBlurEnabled":1,"blurStrength":0.8,"isEyeContactEnabled":false,
            "eyeContactStrength":0.5,"isMirrored":true,"brightness":0.1,"contrast":1.2,"saturation":0.9,"warmth":0})"},
        {"number as string",
         R"({"isBackgroundBlurEnabled":true,"blurStrength":"0.8","isEyeContactEnabled":false,
            "eyeContactStrength":0.5,"isMirrored":true,"brightness":0.1,"contrast":1.2,"saturation":0.9,"warmth":0})"},
        {"wrong case",
         R"({"isBackgroundBlurEnabled":true,"blurStrength":0.8,"isEyeContactEnabled":false,
            "eyeContactStrength":0.5,"isMirrored":true,"Brightness":0.1,"contrast":1.2,"saturation":0.9,"warmth":0})"},
        {"array", "[1,2,3]"},
        {"not json", "blur please"},
        {"empty", ""},
    };
    for (const auto& f : failures) {
        EXPECT_FALSE(VideoEffects::decodeJson(f.json)) << f.name;
    }
}

TEST(VideoEffectsTest, OtherMembersAreIgnored)
{
    QJsonObject object = QJsonDocument::fromJson(*VideoEffects{}.encodedJson()).object();
    // A record written with additional settings still loads, and the unknown member leaves no
    // trace in the result.
    object.insert(QStringLiteral("futureSetting"), QStringLiteral("anything"));
    EXPECT_EQ(VideoEffects::decodeJson(QJsonDocument(object).toJson()), VideoEffects{});
}
