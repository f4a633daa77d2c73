// Reading the browsers' PipeWire camera switches from the files they write.

#include "systemcheck/BrowserSettings.h"

#include <gtest/gtest.h>

using namespace orvello::systemcheck;

namespace {

TEST(BrowserSettingsTest, chromiumsLocalStateSaysOnOffOrNotSet)
{
    const struct {
        const char* json;
        BrowserSwitch expected;
    } cases[] = {
        {R"({"browser":{"enabled_labs_experiments":["a@1","enable-webrtc-pipewire-camera@1"]}})",
         BrowserSwitch::on},
        {R"({"browser":{"enabled_labs_experiments":["enable-webrtc-pipewire-camera@2"]}})",
         BrowserSwitch::off},
        // @0 is "Default": not set by the user.
        {R"({"browser":{"enabled_labs_experiments":["enable-webrtc-pipewire-camera@0"]}})",
         BrowserSwitch::notSet},
        {R"({"browser":{"enabled_labs_experiments":["enable-webrtc-pipewire-camera-extra@1"]}})",
         BrowserSwitch::notSet},
        {R"({"browser":{}})", BrowserSwitch::notSet},
        {R"({"browser":{"enabled_labs_experiments":"enable-webrtc-pipewire-camera@1"}})",
         BrowserSwitch::notSet},
        {R"({})", BrowserSwitch::notSet},
        {R"([])", BrowserSwitch::unreadable},
        {"", BrowserSwitch::unreadable},
        {"{\"browser\":", BrowserSwitch::unreadable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chromiumPipeWireCamera(c.json), c.expected) << c.json;
    }
}

TEST(BrowserSettingsTest, firefoxsPrefsTheLastSettingWins)
{
    const struct {
        const char* prefs;
        BrowserSwitch expected;
    } cases[] = {
        {"user_pref(\"media.webrtc.camera.allow-pipewire\", true);\n", BrowserSwitch::on},
        {"user_pref(\"media.webrtc.camera.allow-pipewire\",false);", BrowserSwitch::off},
        {"  user_pref( \"media.webrtc.camera.allow-pipewire\" , true );\r\n", BrowserSwitch::on},
        {"user_pref(\"media.webrtc.camera.allow-pipewire\", true);\n"
         "user_pref(\"media.webrtc.camera.allow-pipewire\", false);\n",
         BrowserSwitch::off},
        {"// user_pref(\"media.webrtc.camera.allow-pipewire\", true);\n", BrowserSwitch::notSet},
        {"user_pref(\"media.webrtc.camera.allow-pipewire.other\", true);\n", BrowserSwitch::notSet},
        {"pref(\"media.webrtc.camera.allow-pipewire\", true);\n", BrowserSwitch::notSet},
        {"user_pref(\"media.webrtc.camera.allow-pipewire\", \"true\");\n", BrowserSwitch::notSet},
        {"", BrowserSwitch::notSet},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(firefoxPipeWireCamera(c.prefs), c.expected) << c.prefs;
    }
}

TEST(BrowserSettingsTest, firefoxProfilesAreReadFromProfilesIni)
{
    const auto profiles =
        firefoxProfiles("[Install4F96D1932A9F858E]\nDefault=x.default-release\n\n"
                        "[Profile1]\nName=work\nIsRelative=0\nPath=/data/ff/work\n\n"
                        "[Profile0]\r\nName=default-release\r\nIsRelative=1\r\n"
                        "Path=x.default-release\r\nDefault=1\r\n\n"
                        "[Profile2]\nName=broken\n\n[General]\nVersion=2\n",
                        "/home/ada/.mozilla/firefox");
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[0].name, "work");
    EXPECT_EQ(profiles[0].path, "/data/ff/work");
    EXPECT_EQ(profiles[1].name, "default-release");
    EXPECT_EQ(profiles[1].path, "/home/ada/.mozilla/firefox/x.default-release");
    EXPECT_TRUE(firefoxProfiles("", "/x").empty());
}

} // namespace
