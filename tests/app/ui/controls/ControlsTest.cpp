/*
 * Exercises the settings controls as real widgets: values are set from code, mouse and key events
 * are sent, and signals, geometry and rendered pixels are inspected. One rule runs through these
 * tests: a value set from code is shown silently, and only the user's action is reported, so a
 * control bound to a model does not echo the model's own change. Where the look matters, widgets
 * are drawn into images and compared by grey value or colour instead of against stored pictures.
 */
#include "../UiTestEnvironment.h"
#include "ui/controls/SegmentedControl.h"
#include "ui/controls/SettingsDivider.h"
#include "ui/controls/SettingsSection.h"
#include "ui/controls/SettingsSliderRow.h"
#include "ui/controls/SettingsToggleRow.h"
#include "ui/controls/SwitchToggle.h"
#include "ui/controls/Symbols.h"
#include "ui/controls/TextLabel.h"
#include "ui/controls/ValueFormat.h"
#include "ui/controls/ValueSlider.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <set>

using namespace orvello;

namespace {

class ControlsTest : public ::testing::Test {
protected:
    // Widgets cannot be constructed without a QApplication, so this runs before each test body.
    void SetUp() override { test::ensureApplication(); }
};

// Presses at a point of the slider and drags to another, as a user does.
void drag(QWidget* widget, QPoint from, QPoint to)
{
    // Points are in the widget's own coordinates. The release repeats the last position, so it
    // adds no movement.
    QTest::mousePress(widget, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(widget, to);
    QTest::mouseRelease(widget, Qt::LeftButton, Qt::NoModifier, to);
}

} // namespace

TEST_F(ControlsTest, SteppedSliderSnapsToDecimalSteps)
{
    ValueSlider zoom(1.0, 3.0, 0.1);
    // (3.0 - 1.0) / 0.1 gives 20 steps, which makes 21 positions from 0 to 20. The values are
    // compared exactly: each step must be the double its decimal literal gives, without a rounding
    // residue.
    EXPECT_EQ(zoom.maximum(), 20);
    EXPECT_EQ(zoom.valueAt(0), 1.0);
    EXPECT_EQ(zoom.valueAt(6), 1.6);
    EXPECT_EQ(zoom.valueAt(20), 3.0);
    // 1.05 is not a step: the slider shows a neighbour and can only produce
    // steps.
    zoom.setValue(1.05);
    // 1.05 lies halfway between two steps, and rounding in binary decides the side, so both
    // neighbours are accepted.
    EXPECT_TRUE(zoom.value() == 1.0 || zoom.value() == 1.1) << zoom.value();
    // A value handed out by the slider must lead back to the same position, or setting it again
    // would shift the handle.
    for (int position = 0; position <= zoom.maximum(); ++position) {
        EXPECT_EQ(zoom.positionOf(zoom.valueAt(position)), position);
    }

    ValueSlider smoothing(0.02, 0.25, 0.01);
    // 0.23 / 0.01 makes 23 steps. Neither number is exact in binary, so the count must not depend
    // on the quotient reaching 23; cutting it to 22 would put the maximum out of reach.
    EXPECT_EQ(smoothing.maximum(), 23);
    EXPECT_EQ(smoothing.valueAt(6), 0.08);
    EXPECT_EQ(smoothing.valueAt(23), 0.25);
}

TEST_F(ControlsTest, ContinuousSliderReachesBothEndsAndTheExactMiddle)
{
    ValueSlider brightness(-0.3, 0.3);
    // Without a step, the range is divided into continuousSteps. That number has to stay even, or
    // no position would lie exactly in the middle.
    EXPECT_EQ(brightness.maximum(), ValueSlider::continuousSteps);
    EXPECT_EQ(brightness.valueAt(0), -0.3);
    EXPECT_EQ(brightness.valueAt(ValueSlider::continuousSteps), 0.3);
    // The neutral middle is exactly 0, so dragging back to it clears the
    // colour adjustment.
    EXPECT_EQ(brightness.valueAt(ValueSlider::continuousSteps / 2), 0.0);
    // NaN has no position, and converting it to an integer is undefined in C++, so setValue() has
    // to catch it first. The slider then rests at its left end.
    brightness.setValue(std::numeric_limits<double>::quiet_NaN());
    // The qualified call reads the integer position; ValueSlider's own value() returns the number
    // it stands for.
    EXPECT_EQ(brightness.QSlider::value(), 0);
}

TEST_F(ControlsTest, SliderReportsEveryPositionWhileDraggingButNotWhenSetFromOutside)
{
    ValueSlider slider(0.0, 1.0);
    slider.resize(SettingsSliderRow::sliderWidth, 24);
    QSignalSpy edits(&slider, &ValueSlider::valueEdited);
    slider.setValue(0.25);
    EXPECT_EQ(edits.count(), 0);

    const int y = slider.height() / 2;
    QTest::mousePress(&slider, Qt::LeftButton, Qt::NoModifier, QPoint(20, y));
    // The press alone may or may not move the handle, so its reports are only a baseline for the
    // move.
    const int afterPress = int(edits.count());
    QTest::mouseMove(&slider, QPoint(90, y));
    const int afterMove = int(edits.count());
    EXPECT_GT(afterMove, afterPress) << "a drag reports before the release";
    QTest::mouseRelease(&slider, Qt::LeftButton, Qt::NoModifier, QPoint(90, y));
    ASSERT_GT(edits.count(), 0);
    EXPECT_NEAR(edits.last().at(0).toDouble(), slider.value(), 1e-12);
    // The slider started at 0.25, so this shows that the handle followed the mouse and not just
    // that signals came.
    EXPECT_GT(slider.value(), 0.4);
}

TEST_F(ControlsTest, DisabledSliderRowCannotMoveAndIsDrawnAtHalfOpacity)
{
    SettingsSliderRow row(QStringLiteral("Strength"), 0.0, 1.0, [](double value) {
        return ValueFormat::percent(value, QLocale(QLocale::English));
    });
    row.resize(480, row.sizeHint().height());
    row.show();
    row.setValue(0.5);
    QSignalSpy edits(&row, &SettingsSliderRow::valueEdited);

    row.setRowDisabled(true);
    EXPECT_DOUBLE_EQ(row.opacity(), 0.5);
    EXPECT_FALSE(row.isEnabled());
    EXPECT_FALSE(row.slider()->isEnabled());
    EXPECT_FALSE(row.titleLabel()->isEnabled()) << "the title is part of the disabled row";
    ValueSlider* slider = row.slider();
    // On an enabled row this drag would take the value from the middle almost to the maximum. The
    // key press after it covers the keyboard path.
    drag(slider, QPoint(slider->width() / 2, slider->height() / 2),
         QPoint(slider->width() - 2, slider->height() / 2));
    QTest::keyClick(slider, Qt::Key_Right);
    EXPECT_EQ(edits.count(), 0);
    EXPECT_DOUBLE_EQ(slider->value(), 0.5);
    EXPECT_EQ(row.valueLabel()->text(), QStringLiteral("50%"));

    // Drawn at half strength: the title's pixels are lighter than when the
    // row is enabled.
    const QImage disabledImage = row.grab().toImage();
    // The same row is drawn again, so the two images differ only by the disabled state.
    row.setRowDisabled(false);
    EXPECT_DOUBLE_EQ(row.opacity(), 1.0);
    const QImage enabledImage = row.grab().toImage();
    const QRect title = row.titleLabel()->geometry();
    const auto darkest = [&title](const QImage& grabbed) {
        // Over the card's white, as in the window.
        QImage image(grabbed.size(), QImage::Format_RGB32);
        image.fill(Qt::white);
        // The temporary painter is destroyed at the end of this statement, so drawing is complete
        // before the pixels are read.
        QPainter(&image).drawImage(0, 0, grabbed);
        int darkestValue = 255;
        for (int y = title.top(); y <= title.bottom(); ++y) {
            for (int x = title.left(); x <= title.right(); ++x) {
                darkestValue = qMin(darkestValue, qGray(image.pixel(x, y)));
            }
        }
        return darkestValue;
    };
    // Black text has grey value 0 and, at half opacity over white, about 128. The margin of 40
    // leaves room for a lighter text colour and smoothed edges.
    EXPECT_GT(darkest(disabledImage), darkest(enabledImage) + 40);

    drag(slider, QPoint(slider->width() / 2, slider->height() / 2),
         QPoint(slider->width() - 2, slider->height() / 2));
    EXPECT_GT(edits.count(), 0) << "an enabled row moves again";
}

TEST_F(ControlsTest, ValueLabelsKeepTheirDigitsInPlaceWhileTheValueChanges)
{
    // While a slider is dragged the value label changes on every step; with
    // digits of one width, the text around them stays where it is, whatever
    // widths the font gives its own digits.
    SettingsSliderRow row(QStringLiteral("Warmth"), -1.0, 1.0, [](double value) {
        return ValueFormat::signedPercent(value, QLocale(QLocale::English));
    });
    row.resize(480, row.sizeHint().height());
    row.show();
    auto* label = qobject_cast<TextLabel*>(row.valueLabel());
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->hasTabularDigits());
    // The leftmost inked column: where the sign is drawn.
    const auto signColumn = [label] {
        QImage image(label->size(), QImage::Format_RGB32);
        image.fill(Qt::white);
        {
            QPainter painter(&image);
            label->render(&painter);
        }
        // Columns are scanned from the left, so the first dark pixel gives the sign's left edge.
        // The limit of 160 skips faint smoothing, and -1 means that nothing was drawn.
        for (int x = 0; x < image.width(); ++x) {
            for (int y = 0; y < image.height(); ++y) {
                if (qGray(image.pixel(x, y)) < 160) {
                    return x;
                }
            }
        }
        return -1;
    };
    std::set<int> columns;
    for (int digit = 1; digit <= 9; ++digit) {
        row.setValue(digit * 0.11); // +11%, +22%, ... +99%
        // A sign, two digits and the percent sign each time. With the length constant, only the
        // width of the digits could move the sign.
        ASSERT_EQ(label->text().size(), 4) << label->text().toStdString();
        columns.insert(signColumn());
    }
    EXPECT_EQ(columns.size(), 1u) << "the sign moved with the digits";
    // Nine blank images would all yield -1 and pass the check above, so that case is excluded
    // here.
    EXPECT_NE(*columns.begin(), -1);
    // The widest value fits the label whole.
    row.setValue(-1.0);
    EXPECT_LE(label->sizeHint().width(), label->width());
}

TEST_F(ControlsTest, DisabledToggleRowDisablesOnlyTheSwitch)
{
    SettingsToggleRow row(QStringLiteral("Blur background"));
    row.show();
    QSignalSpy toggles(&row, &SettingsToggleRow::toggled);
    // The switch has no text of its own, so it carries the row's title for assistive technology.
    EXPECT_EQ(row.toggle()->accessibleName(), QStringLiteral("Blur background"));

    row.setToggleDisabled(true);
    EXPECT_TRUE(row.titleLabel()->isEnabled());
    EXPECT_FALSE(row.toggle()->isEnabled());
    QTest::mouseClick(row.toggle(), Qt::LeftButton);
    EXPECT_EQ(toggles.count(), 0);

    row.setToggleDisabled(false);
    QTest::mouseClick(row.toggle(), Qt::LeftButton);
    ASSERT_EQ(toggles.count(), 1);
    EXPECT_TRUE(toggles.first().at(0).toBool());

    // The bound value is shown without a report.
    row.setOn(false);
    EXPECT_FALSE(row.isOn());
    EXPECT_EQ(toggles.count(), 1);
}

TEST_F(ControlsTest, SegmentedControlReportsOnlyTheUsersChoice)
{
    SegmentedControl control({QStringLiteral("Center"), QStringLiteral("Upper third")});
    control.resize(control.sizeHint());
    control.show();
    QSignalSpy choices(&control, &SegmentedControl::activated);
    control.setCurrentIndex(1);
    EXPECT_EQ(choices.count(), 0);
    // Both segments get the same width although their texts differ in length.
    EXPECT_EQ(control.segmentRect(0).width(), control.segmentRect(1).width());

    // Segment 1 is current at this point, so clicking segment 0 is a real change.
    QTest::mouseClick(&control, Qt::LeftButton, Qt::NoModifier, control.segmentRect(0).center());
    ASSERT_EQ(choices.count(), 1);
    EXPECT_EQ(choices.first().at(0).toInt(), 0);
    EXPECT_EQ(control.currentIndex(), 0);
    // Choosing the chosen segment again is no change.
    QTest::mouseClick(&control, Qt::LeftButton, Qt::NoModifier, control.segmentRect(0).center());
    EXPECT_EQ(choices.count(), 1);
}

TEST_F(ControlsTest, SectionSpacesHeadingAndNoteSixPointsFromTheCard)
{
    SettingsSection both(QStringLiteral("Framing"),
                         QStringLiteral("A note that explains the setting."));
    both.addRow(new SettingsToggleRow(QStringLiteral("Face tracking")));
    // The note wraps, so the height depends on the width. heightForWidth() returns -1 for a widget
    // without such a dependency, and the size hint is used then.
    both.resize(480,
                both.heightForWidth(480) > 0 ? both.heightForWidth(480) : both.sizeHint().height());
    both.show();
    // Pending layout events have to run before the geometry is read.
    test::pumpEvents();
    ASSERT_NE(both.titleLabel(), nullptr);
    ASSERT_NE(both.footerLabel(), nullptr);
    // QRect::bottom() is top + height - 1, hence the extra 1. A title at 0 with height 16 has its
    // bottom at 15; a card at 22 then gives 22 - 15 - 1 = 6.
    EXPECT_EQ(both.card()->geometry().top() - both.titleLabel()->geometry().bottom() - 1, 6);
    EXPECT_EQ(both.footerLabel()->geometry().top() - both.card()->geometry().bottom() - 1, 6);

    // Without a heading or note no label is created at all, so no empty one can take up space.
    SettingsSection bare(std::nullopt, std::nullopt);
    bare.addRow(new SettingsToggleRow(QStringLiteral("Face tracking")));
    EXPECT_EQ(bare.titleLabel(), nullptr);
    EXPECT_EQ(bare.footerLabel(), nullptr);
}

TEST_F(ControlsTest, SymbolsAreTemplateImagesInTheAskedColour)
{
    for (const char* name : {"video", "video.fill", "video.slash", "gearshape.fill", "viewfinder",
                             "wand.and.stars", "info.circle.fill", "trash", "minus"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(Symbols::contains(QString::fromLatin1(name)));
        const QImage image =
            Symbols::pixmap(QString::fromLatin1(name), 24, QColor(200, 30, 40)).toImage();
        ASSERT_EQ(image.size(), QSize(24, 24));
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Only fully opaque pixels are compared, because the colour of half-transparent
                // edge pixels can be off through rounding.
                if (pixel.alpha() == 255) {
                    ++opaque;
                    EXPECT_EQ(pixel.rgb(), QColor(200, 30, 40).rgb());
                }
            }
        }
        // Without a minimum, a blank image would pass the colour check unseen.
        EXPECT_GT(opaque, 10);
    }
    EXPECT_TRUE(Symbols::pixmap(QStringLiteral("no.such.symbol"), 24, Qt::black).isNull());
    // A name is looked up as it stands and not resolved as a path, even though "video" itself
    // exists.
    EXPECT_TRUE(Symbols::pixmap(QStringLiteral("../video"), 24, Qt::black).isNull());
}
