#pragma once

#include <QProxyStyle>

namespace orvello {

// Fusion with the settings window's own sliders (thin track, round knob,
// clicks jump to the pointer) and slim scroll bars without arrow buttons.
// Colours come from Theme.
//
// Thread-bound to the main thread, like every QStyle.
class SettingsStyle final : public QProxyStyle {
    Q_OBJECT
public:
    explicit SettingsStyle(QStyle* base);

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option,
                         SubControl subControl, const QWidget* widget = nullptr) const override;
    SubControl hitTestComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                     const QPoint& position,
                                     const QWidget* widget = nullptr) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
    int styleHint(StyleHint hint, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override;

    static constexpr int knobDiameter = 18;
    static constexpr int trackThickness = 4;
    static constexpr int scrollBarExtent = 10;
};

} // namespace orvello
