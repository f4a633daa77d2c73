#pragma once

#include <QColor>
#include <QString>
#include <array>

namespace orvello {

// The pages of the settings window, in sidebar order.
enum class SettingsPage { general, tracking, effects, about };

inline constexpr std::array<SettingsPage, 4> allSettingsPages = {
    SettingsPage::general, SettingsPage::tracking, SettingsPage::effects, SettingsPage::about};

// How a page appears in the sidebar and in the page header.
struct SettingsPageAppearance {
    const char* title; // localisation key
    const char* symbol;
    QColor tint;
};

SettingsPageAppearance appearance(SettingsPage page);

// The localised page title.
QString localizedTitle(SettingsPage page);

// The Tracking and Effects pages show the live preview above the page.
bool showsPreview(SettingsPage page);

} // namespace orvello
