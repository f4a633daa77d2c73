#pragma once

#include "ui/controls/SettingsRow.h"

#include <functional>

class QGraphicsOpacityEffect;

namespace orvello {

class ValueSlider;

// A row with a title, a continuous slider 180 points wide and a value label
// 44 points wide (trailing-aligned, secondary colour) right of it. The label
// shows the bound value through `label`. A disabled row is locked as a whole
// (title, slider and label) and drawn at half opacity.
//
// Thread-bound to the main thread.
class SettingsSliderRow final : public SettingsRow {
    Q_OBJECT
public:
    using LabelFormat = std::function<QString(double)>;

    static constexpr int sliderWidth = 180;
    static constexpr int labelWidth = 44;
    static constexpr int trailingSpacing = 10;
    static constexpr double disabledOpacity = 0.5;

    // step 0 is a continuous slider; a positive step snaps.
    SettingsSliderRow(const QString& title, double lower, double upper, LabelFormat label,
                      double step = 0.0, QWidget* parent = nullptr);

    ValueSlider* slider() const { return slider_; }
    QLabel* valueLabel() const { return valueLabel_; }

    // Shows the bound value on the slider and in the label; sends nothing.
    void setValue(double value);
    void setRowDisabled(bool isDisabled);
    bool isRowDisabled() const { return !isEnabled(); }
    // The opacity the row is drawn at.
    double opacity() const;

Q_SIGNALS:
    // The user moved the slider; sent on every change of its position.
    void valueEdited(double value);

private:
    ValueSlider* slider_;
    QLabel* valueLabel_;
    LabelFormat label_;
    QGraphicsOpacityEffect* opacityEffect_ = nullptr;
};

// The slider, its value label and their spacing, as the trailing view of
// plain rows with stepped sliders (Zoom, Smoothing) and of slider rows.
QWidget* makeSliderWithLabel(ValueSlider* slider, QLabel* valueLabel);

// The width of a value label: 44 points, or more if the font needs it to
// show the widest value of a settings slider in full.
int valueLabelWidth(const QFont& font);

} // namespace orvello
