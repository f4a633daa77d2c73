#pragma once

#include "ui/pages/SettingsPageView.h"

#include <functional>

namespace orvello {

class AppViewModel;
class PushButton;
class SettingsSliderRow;
class SettingsToggleRow;
struct VideoEffects;

// The Effects page: background blur, eye contact, mirroring and the four
// colour adjustments with "Reset colors". Every control writes a changed
// copy of the whole effects record back to the model, so each movement is
// one assignment of the model's effects.
//
// Thread-bound to the main thread.
class EffectsPage final : public SettingsPageView {
    Q_OBJECT
public:
    explicit EffectsPage(AppViewModel& viewModel, QWidget* parent = nullptr);

    void refresh() override;

    SettingsToggleRow* blurRow() const { return blur_; }
    SettingsSliderRow* blurStrengthRow() const { return blurStrength_; }
    SettingsToggleRow* eyeContactRow() const { return eyeContact_; }
    SettingsSliderRow* eyeContactStrengthRow() const { return eyeContactStrength_; }
    SettingsToggleRow* mirrorRow() const { return mirror_; }
    SettingsSliderRow* brightnessRow() const { return brightness_; }
    SettingsSliderRow* contrastRow() const { return contrast_; }
    SettingsSliderRow* saturationRow() const { return saturation_; }
    SettingsSliderRow* warmthRow() const { return warmth_; }
    PushButton* resetColorsButton() const { return resetColors_; }

    // The value labels of the colour rows.
    static QString brightnessLabel(double brightness);
    static QString contrastLabel(double contrast);
    static QString saturationLabel(double saturation);
    static QString warmthLabel(double warmth);

private:
    void edit(const std::function<void(VideoEffects&)>& change);

    AppViewModel& viewModel_;
    SettingsToggleRow* blur_;
    SettingsSliderRow* blurStrength_;
    SettingsToggleRow* eyeContact_;
    SettingsSliderRow* eyeContactStrength_;
    SettingsToggleRow* mirror_;
    SettingsSliderRow* brightness_;
    SettingsSliderRow* contrast_;
    SettingsSliderRow* saturation_;
    SettingsSliderRow* warmth_;
    PushButton* resetColors_;
};

} // namespace orvello
