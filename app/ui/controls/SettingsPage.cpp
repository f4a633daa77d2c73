/*
 * Gives each settings page its fixed look, its translated title and its answer to whether a live
 * preview is shown. The title inside the appearance is the untranslated key; the translated text
 * comes from localizedTitle().
 */
#include "ui/controls/SettingsPage.h"

#include "qtfoundation/Localization.h"
#include "ui/controls/Theme.h"

namespace orvello {

SettingsPageAppearance appearance(SettingsPage page)
{
    switch (page) {
    case SettingsPage::general:
        return {"General", "gearshape.fill", QColor::fromRgbF(0.55f, 0.55f, 0.58f)};
    case SettingsPage::tracking:
        return {"Tracking", "viewfinder", Theme::trackingTint()};
    case SettingsPage::effects:
        return {"Effects", "wand.and.stars", Theme::effectsTint()};
    case SettingsPage::about:
        return {"About", "info.circle.fill", QColor::fromRgbF(0.42f, 0.42f, 0.46f)};
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler that
    // checks enum switches can warn when a new page lacks a case.
    return {"General", "gearshape.fill", QColor::fromRgbF(0.55f, 0.55f, 0.58f)};
}

QString localizedTitle(SettingsPage page)
{
    // The literals are spelled out so the translation check finds them.
    switch (page) {
    case SettingsPage::general:
        return localized("General");
    case SettingsPage::tracking:
        return localized("Tracking");
    case SettingsPage::effects:
        return localized("Effects");
    case SettingsPage::about:
        return localized("About");
    }
    // An out-of-range value gives an empty title here, whereas appearance() falls back to General.
    return {};
}

bool showsPreview(SettingsPage page)
{
    return page == SettingsPage::tracking || page == SettingsPage::effects;
}

} // namespace orvello
