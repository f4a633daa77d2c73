/*
 * Connects toggles and sliders to one effects record in the view model. A user's change runs from
 * the row's signal through edit(), which replaces the record in the model. The other direction is
 * refresh(), which copies the record into the rows. Which rows are enabled is decided only there,
 * so a strength row follows its toggle once refresh() has run after the edit.
 */
#include "ui/pages/EffectsPage.h"

#include "dispatch/QueueChecks.h"
#include "model/AppViewModel.h"
#include "qtfoundation/Localization.h"
#include "ui/controls/PushButton.h"
#include "ui/controls/SettingsSection.h"
#include "ui/controls/SettingsSliderRow.h"
#include "ui/controls/SettingsToggleRow.h"
#include "ui/controls/ValueFormat.h"

#include <QHBoxLayout>

namespace orvello {

// Expresses the value as a share of the slider's half range, so 0.15 becomes 0.5 and 0.3 becomes
// 1. The divisor has to match the bounds of ±0.3 given to the brightness row in the constructor.
QString EffectsPage::brightnessLabel(double brightness)
{
    dispatch::assertOnMainQueue();
    return ValueFormat::signedPercent(brightness / 0.3);
}

// Contrast is neutral at 1.0, so the label shows the distance from it: the row's bounds of 0.7 and
// 1.4 become -0.3 and +0.4.
QString EffectsPage::contrastLabel(double contrast)
{
    dispatch::assertOnMainQueue();
    return ValueFormat::signedPercent(contrast - 1.0);
}

// Neutral is 1.0 here too, so the row's range of 0 to 2 becomes -1 to +1.
QString EffectsPage::saturationLabel(double saturation)
{
    dispatch::assertOnMainQueue();
    return ValueFormat::signedPercent(saturation - 1.0);
}

// Warmth already runs from -1 to 1 around a neutral 0 and needs no conversion.
QString EffectsPage::warmthLabel(double warmth)
{
    dispatch::assertOnMainQueue();
    return ValueFormat::signedPercent(warmth);
}

// Creates all rows first, then connects them, and calls refresh() last, because refresh() uses
// each of the row pointers. The page keeps a reference to the view model, which must outlive it.
EffectsPage::EffectsPage(AppViewModel& viewModel, QWidget* parent)
    : SettingsPageView(parent), viewModel_(viewModel)
{
    dispatch::assertOnMainQueue();
    const auto percent = [](double value) {
        return ValueFormat::percent(value);
    };

    auto* background = new SettingsSection(localized("Background"), std::nullopt);
    blur_ = new SettingsToggleRow(localized("Blur background"));
    blurStrength_ = new SettingsSliderRow(localized("Strength"), 0.0, 1.0, percent);
    background->addRow(blur_);
    background->addDivider();
    background->addRow(blurStrength_);
    addSection(background);

    auto* eyes = new SettingsSection(
        localized("Eye contact"),
        localized("When you look at the screen, your eyelids drop slightly. This gently "
                  "opens your eyes and lifts your gaze toward the camera. It fades out "
                  "when you blink or turn your head."));
    eyeContact_ = new SettingsToggleRow(localized("Keep eyes open"));
    eyeContactStrength_ = new SettingsSliderRow(localized("Strength"), 0.0, 1.0, percent);
    eyes->addRow(eyeContact_);
    eyes->addDivider();
    eyes->addRow(eyeContactStrength_);
    addSection(eyes);

    auto* image = new SettingsSection(
        localized("Image"),
        localized("Mirroring also changes what others see, so text behind you appears reversed."));
    mirror_ = new SettingsToggleRow(localized("Mirror image"));
    brightness_ =
        new SettingsSliderRow(localized("Brightness"), -0.3, 0.3, &EffectsPage::brightnessLabel);
    contrast_ = new SettingsSliderRow(localized("Contrast"), 0.7, 1.4, &EffectsPage::contrastLabel);
    saturation_ =
        new SettingsSliderRow(localized("Saturation"), 0.0, 2.0, &EffectsPage::saturationLabel);
    warmth_ = new SettingsSliderRow(localized("Warmth"), -1.0, 1.0, &EffectsPage::warmthLabel);
    image->addRow(mirror_);
    // The divider comes before each row, as the mirror row already stands above the first one.
    for (SettingsSliderRow* row : {brightness_, contrast_, saturation_, warmth_}) {
        image->addDivider();
        image->addRow(row);
    }
    image->addDivider();
    auto* resetRow = new QWidget;
    auto* resetLayout = new QHBoxLayout(resetRow);
    resetLayout->setContentsMargins(16, 10, 16, 10);
    // The stretch takes the free width and pushes the button to the trailing edge.
    resetLayout->addStretch(1);
    resetColors_ = new PushButton(localized("Reset colors"));
    resetLayout->addWidget(resetColors_);
    image->addRow(resetRow);
    addSection(image);

    // Each handler captures the new value by copy and names the single field it changes; edit()
    // does the rest. With the page as context object, the connections end when it is destroyed.
    connect(blur_, &SettingsToggleRow::toggled, this, [this](bool isOn) {
        edit([isOn](VideoEffects& effects) { effects.isBackgroundBlurEnabled = isOn; });
    });
    connect(blurStrength_, &SettingsSliderRow::valueEdited, this, [this](double value) {
        edit([value](VideoEffects& effects) { effects.blurStrength = value; });
    });
    connect(eyeContact_, &SettingsToggleRow::toggled, this, [this](bool isOn) {
        edit([isOn](VideoEffects& effects) { effects.isEyeContactEnabled = isOn; });
    });
    connect(eyeContactStrength_, &SettingsSliderRow::valueEdited, this, [this](double value) {
        edit([value](VideoEffects& effects) { effects.eyeContactStrength = value; });
    });
    connect(mirror_, &SettingsToggleRow::toggled, this, [this](bool isOn) {
        edit([isOn](VideoEffects& effects) { effects.isMirrored = isOn; });
    });
    connect(brightness_, &SettingsSliderRow::valueEdited, this, [this](double value) {
        edit([value](VideoEffects& effects) { effects.brightness = value; });
    });
    connect(contrast_, &SettingsSliderRow::valueEdited, this, [this](double value) {
        edit([value](VideoEffects& effects) { effects.contrast = value; });
    });
    connect(saturation_, &SettingsSliderRow::valueEdited, this, [this](double value) {
        edit([value](VideoEffects& effects) { effects.saturation = value; });
    });
    connect(warmth_, &SettingsSliderRow::valueEdited, this, [this](double value) {
        edit([value](VideoEffects& effects) { effects.warmth = value; });
    });
    // Reset takes the same way as a slider movement, so the model gets one assignment and not one
    // for each colour.
    connect(resetColors_, &PushButton::clicked, this,
            [this] { edit([](VideoEffects& effects) { effects.resetColors(); }); });

    refresh();
}

// Takes a fresh copy of the model's record, lets the callback change it and assigns it back whole.
// Starting from the model and not from the controls keeps the other fields exact: moving the blur
// strength from 0.4 to 0.5 does not write back a brightness that its slider had rounded. The
// callback runs before this returns, so it may capture locals.
void EffectsPage::edit(const std::function<void(VideoEffects&)>& change)
{
    dispatch::assertOnMainQueue();
    VideoEffects effects = viewModel_.effects.get();
    change(effects);
    viewModel_.effects = effects;
}

// Shows the current record in the rows and derives from it which of them can be used.
void EffectsPage::refresh()
{
    dispatch::assertOnMainQueue();
    const VideoEffects& effects = viewModel_.effects.get();
    blur_->setOn(effects.isBackgroundBlurEnabled);
    blurStrength_->setValue(effects.blurStrength);
    // The strength is still shown while its effect is off; only the row is disabled, and the value
    // in the model stays as it was.
    blurStrength_->setRowDisabled(!effects.isBackgroundBlurEnabled);
    eyeContact_->setOn(effects.isEyeContactEnabled);
    eyeContactStrength_->setValue(effects.eyeContactStrength);
    eyeContactStrength_->setRowDisabled(!effects.isEyeContactEnabled);
    mirror_->setOn(effects.isMirrored);
    brightness_->setValue(effects.brightness);
    contrast_->setValue(effects.contrast);
    saturation_->setValue(effects.saturation);
    warmth_->setValue(effects.warmth);
    // The button can be pressed only while the record reports a colour adjustment to undo.
    resetColors_->setEnabled(effects.hasColorAdjustments());
}

} // namespace orvello
