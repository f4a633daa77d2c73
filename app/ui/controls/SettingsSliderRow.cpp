/*
 * Combines a slider and a value label into the trailing widget of a settings row. A user's edit
 * leaves through valueEdited() without touching the label; the label text changes in setValue(),
 * so the owner has to pass the edited value back for it to follow. Disabling acts on the whole row
 * and adds an opacity effect, which opacity() reads.
 */
#include "ui/controls/SettingsSliderRow.h"

#include "dispatch/QueueChecks.h"
#include "ui/controls/TextLabel.h"
#include "ui/controls/ValueFormat.h"
#include "ui/controls/ValueSlider.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>

namespace orvello {

// Measures sample texts at the ends of the value ranges in the given font and adds 2 as slack. A
// widest sample of 41 gives 43, so the minimum of 44 wins; a widest sample of 50 gives 52.
int valueLabelWidth(const QFont& font)
{
    const QFontMetrics metrics(font);
    int widest = 0;
    for (const QString& sample : {ValueFormat::signedPercent(-1.0), ValueFormat::signedPercent(1.0),
                                  ValueFormat::percent(1.0), ValueFormat::zoom(3.0)}) {
        widest = qMax(widest, tabularTextWidth(metrics, sample));
    }
    return qMax(SettingsSliderRow::labelWidth, widest + 2);
}

QWidget* makeSliderWithLabel(ValueSlider* slider, QLabel* valueLabel)
{
    auto* trailing = new QWidget;
    auto* layout = new QHBoxLayout(trailing);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(SettingsSliderRow::trailingSpacing);
    slider->setFixedWidth(SettingsSliderRow::sliderWidth);
    valueLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    if (auto* label = qobject_cast<TextLabel*>(valueLabel)) {
        label->setTabularDigits(true);
    }
    // The fixed width keeps the slider in place while the text changes length.
    valueLabel->setFixedWidth(valueLabelWidth(valueLabel->font()));
    layout->addWidget(slider, 0, Qt::AlignVCenter);
    layout->addWidget(valueLabel, 0, Qt::AlignVCenter);
    return trailing;
}

SettingsSliderRow::SettingsSliderRow(const QString& title, double lower, double upper,
                                     LabelFormat label, double step, QWidget* parent)
    : SettingsRow(title, nullptr, parent), slider_(new ValueSlider(lower, upper, step)),
      valueLabel_(new TextLabel(QString(), TextStyle::body, TextLabel::Tone::secondary)),
      label_(std::move(label))
{
    dispatch::assertOnMainQueue();
    slider_->setAccessibleName(title);
    setTrailing(makeSliderWithLabel(slider_, valueLabel_));
    connect(slider_, &ValueSlider::valueEdited, this, &SettingsSliderRow::valueEdited);
}

void SettingsSliderRow::setValue(double value)
{
    dispatch::assertOnMainQueue();
    slider_->setValue(value);
    // Calling an empty std::function would throw, so a row without a formatter shows no text.
    valueLabel_->setText(label_ ? label_(value) : QString());
}

void SettingsSliderRow::setRowDisabled(bool isDisabled)
{
    dispatch::assertOnMainQueue();
    // Without this return, a repeated disable would install a new effect each time.
    if (isDisabled == !isEnabled()) {
        return;
    }
    setEnabled(!isDisabled);
    if (isDisabled) {
        opacityEffect_ = new QGraphicsOpacityEffect(this);
        opacityEffect_->setOpacity(disabledOpacity);
        setGraphicsEffect(opacityEffect_); // owned by the row from here
    } else {
        setGraphicsEffect(nullptr); // deletes the effect
        // Cleared because the effect is gone; opacity() then reports 1.0 instead of reading a
        // deleted object.
        opacityEffect_ = nullptr;
    }
}

double SettingsSliderRow::opacity() const
{
    dispatch::assertOnMainQueue();
    return opacityEffect_ ? opacityEffect_->opacity() : 1.0;
}

} // namespace orvello
