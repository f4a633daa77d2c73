#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvello::systemcheck {

// Where the browsers keep their PipeWire camera switches, read from the
// files they write. Reentrant.

// A switch as a browser's files hold it.
enum class BrowserSwitch {
    on,
    off,        // set, to off
    notSet,     // the file does not mention it: the browser's default
    unreadable, // the file is not what the browser writes
};

// Chromium's chrome://flags entry for PipeWire cameras, as it is stored in
// the profile directory's "Local State" (JSON): the list
// "browser.enabled_labs_experiments" holds "enable-webrtc-pipewire-camera@1"
// when it is on and "...@2" when it is off.
inline constexpr std::string_view kChromiumPipeWireFlag = "enable-webrtc-pipewire-camera";
BrowserSwitch chromiumPipeWireCamera(std::string_view localStateJson);

// Firefox's preference, as prefs.js and user.js set it with
// user_pref("media.webrtc.camera.allow-pipewire", true); the last setting in
// the text wins.
inline constexpr std::string_view kFirefoxPipeWirePref = "media.webrtc.camera.allow-pipewire";
BrowserSwitch firefoxPipeWireCamera(std::string_view prefsText);

// A profile listed in Firefox's profiles.ini.
struct FirefoxProfile {
    std::string name;
    std::string path; // absolute
};

// The profiles of profiles.ini, whose directory is firefoxDirectory. A
// profile whose path leaves that directory (".." or an absolute path
// elsewhere is allowed by Firefox) is kept as written; one without a path
// is left out.
std::vector<FirefoxProfile> firefoxProfiles(std::string_view profilesIni,
                                            const std::string& firefoxDirectory);

} // namespace orvello::systemcheck
