#include "systemcheck/BrowserSettings.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace orvello::systemcheck {

namespace {

std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

} // namespace

BrowserSwitch chromiumPipeWireCamera(std::string_view localStateJson)
{
    QJsonParseError error;
    const auto document = QJsonDocument::fromJson(
        QByteArray(localStateJson.data(), qsizetype(localStateJson.size())), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return BrowserSwitch::unreadable;
    }
    const auto browser = document.object().value(QStringLiteral("browser"));
    if (!browser.isObject()) {
        return BrowserSwitch::notSet;
    }
    const auto experiments = browser.toObject().value(QStringLiteral("enabled_labs_experiments"));
    if (!experiments.isArray()) {
        return BrowserSwitch::notSet;
    }
    const QString flag =
        QString::fromUtf8(kChromiumPipeWireFlag.data(), qsizetype(kChromiumPipeWireFlag.size()));
    for (const auto& entry : experiments.toArray()) {
        const QString text = entry.toString();
        if (text == flag + QStringLiteral("@1")) {
            return BrowserSwitch::on;
        }
        if (text == flag + QStringLiteral("@2")) {
            return BrowserSwitch::off;
        }
    }
    return BrowserSwitch::notSet;
}

BrowserSwitch firefoxPipeWireCamera(std::string_view prefsText)
{
    // Lines read: user_pref("media.webrtc.camera.allow-pipewire", true);
    BrowserSwitch found = BrowserSwitch::notSet;
    std::size_t start = 0;
    while (start < prefsText.size()) {
        auto end = prefsText.find('\n', start);
        if (end == std::string_view::npos) {
            end = prefsText.size();
        }
        auto line = trimmed(prefsText.substr(start, end - start));
        start = end + 1;
        constexpr std::string_view call = "user_pref(";
        if (line.substr(0, call.size()) != call) {
            continue;
        }
        line.remove_prefix(call.size());
        line = trimmed(line);
        const std::string quoted = "\"" + std::string(kFirefoxPipeWirePref) + "\"";
        if (line.substr(0, quoted.size()) != quoted) {
            continue;
        }
        line = trimmed(line.substr(quoted.size()));
        if (line.empty() || line.front() != ',') {
            continue;
        }
        line = trimmed(line.substr(1));
        const auto close = line.find(')');
        const auto value = trimmed(line.substr(0, close));
        if (value == "true") {
            found = BrowserSwitch::on;
        } else if (value == "false") {
            found = BrowserSwitch::off;
        }
    }
    return found;
}

std::vector<FirefoxProfile> firefoxProfiles(std::string_view profilesIni,
                                            const std::string& firefoxDirectory)
{
    struct Section {
        bool isProfile = false;
        std::string name;
        std::string path;
        bool isRelative = true;
    };
    std::vector<FirefoxProfile> profiles;
    Section section;
    const auto finish = [&] {
        if (section.isProfile && !section.path.empty()) {
            profiles.push_back(
                {section.name.empty() ? section.path : section.name,
                 section.isRelative ? firefoxDirectory + "/" + section.path : section.path});
        }
        section = Section{};
    };
    std::size_t start = 0;
    while (start <= profilesIni.size()) {
        auto end = profilesIni.find('\n', start);
        if (end == std::string_view::npos) {
            end = profilesIni.size();
        }
        const auto line = trimmed(profilesIni.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == ';' || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            finish();
            section.isProfile = line.substr(0, 8) == "[Profile";
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const auto key = trimmed(line.substr(0, equals));
        const auto value = std::string(trimmed(line.substr(equals + 1)));
        if (key == "Name") {
            section.name = value;
        } else if (key == "Path") {
            section.path = value;
        } else if (key == "IsRelative") {
            section.isRelative = value != "0";
        }
    }
    finish();
    return profiles;
}

} // namespace orvello::systemcheck
