#include "ui/pages/TrackingPage.h"

#include "dispatch/QueueChecks.h"
#include "model/AppViewModel.h"
#include "qtfoundation/Localization.h"
#include "ui/controls/PopUpButton.h"
#include "ui/controls/SegmentedControl.h"
#include "ui/controls/SettingsRow.h"
#include "ui/controls/SettingsSection.h"
#include "ui/controls/SettingsSliderRow.h"
#include "ui/controls/SettingsToggleRow.h"
#include "ui/controls/TextLabel.h"
#include "ui/controls/ValueFormat.h"
#include "ui/controls/ValueSlider.h"

#include <QStackedWidget>

namespace orvello {

namespace {

// The segments of "Eye line", in order.
constexpr HeadPosition kEyeLineSegments[] = {HeadPosition::center, HeadPosition::upperThird};

// Gives -1 for a position that has no segment, and refresh() passes that on as the index. The
// bound of 2 has to follow the length of the array.
int segmentOf(HeadPosition position)
{
    for (int index = 0; index < 2; ++index) {
        if (kEyeLineSegments[index] == position) {
            return index;
        }
    }
    return -1;
}

// A stack that takes the size of the page it shows, not of its largest.
class CurrentPageStack final : public QStackedWidget {
public:
    using QStackedWidget::QStackedWidget;
    // With no page in the stack there is no current widget, and the invalid QSize stands for "no
    // preference".
    QSize sizeHint() const override
    {
        return currentWidget() ? currentWidget()->sizeHint() : QSize();
    }
    QSize minimumSizeHint() const override
    {
        return currentWidget() ? currentWidget()->minimumSizeHint() : QSize();
    }
};

} // namespace

TrackingPage::TrackingPage(AppViewModel& viewModel, QWidget* parent)
    : SettingsPageView(parent), viewModel_(viewModel)
{
    dispatch::assertOnMainQueue();
    // The camera and face tracking; below them, while it lasts, the notice
    // of a camera that could not be switched to, where the camera was
    // picked (the preview beside it shows the picture, not the status).
    auto* source = new SettingsSection(std::nullopt, QString());
    cameraNotice_ = source->footerLabel();
    cameraNotice_->hide();
    cameraSource_ = new CurrentPageStack;
    cameraSource_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    lookingForCameras_ = new TextLabel(localized("Looking for cameras..."), TextStyle::body,
                                       TextLabel::Tone::secondary);
    cameraMenu_ = new PopUpButton;
    cameraMenu_->setAccessibleName(localized("Camera source"));
    cameraSource_->addWidget(lookingForCameras_);
    cameraSource_->addWidget(cameraMenu_);
    source->addRow(new SettingsRow(localized("Camera source"), cameraSource_));
    source->addDivider();
    faceTracking_ = new SettingsToggleRow(localized("Face tracking"));
    source->addRow(faceTracking_);
    addSection(source);

    connect(cameraMenu_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && std::size_t(index) < shownCameras_.size()) {
            viewModel_.selectedCameraID = shownCameras_[std::size_t(index)].id;
        }
    });
    connect(faceTracking_, &SettingsToggleRow::toggled, this,
            [this](bool isOn) { viewModel_.isFaceTrackingEnabled = isOn; });

    // Framing. Zoom and smoothing are plain rows with stepped sliders.
    auto* framing = new SettingsSection(
        localized("Framing"),
        localized("Upper third places your eyes one third below the top edge, like a "
                  "classic portrait. Center keeps them in the middle of the frame."));
    zoomSlider_ = new ValueSlider(zoomLower, zoomUpper, zoomStep);
    zoomLabel_ = new TextLabel(QString(), TextStyle::body, TextLabel::Tone::secondary);
    framing->addRow(
        new SettingsRow(localized("Zoom"), makeSliderWithLabel(zoomSlider_, zoomLabel_)));
    framing->addDivider();
    smoothingSlider_ = new ValueSlider(smoothingLower, smoothingUpper, smoothingStep);
    smoothingLabel_ = new TextLabel(QString(), TextStyle::body, TextLabel::Tone::secondary);
    framing->addRow(new SettingsRow(localized("Smoothing"),
                                    makeSliderWithLabel(smoothingSlider_, smoothingLabel_)));
    framing->addDivider();
    eyeLine_ = new SegmentedControl({localized("Center"), localized("Upper third")});
    eyeLine_->setAccessibleName(localized("Eye line"));
    framing->addRow(new SettingsRow(localized("Eye line"), eyeLine_));
    addSection(framing);

    connect(zoomSlider_, &ValueSlider::valueEdited, this,
            [this](double value) { viewModel_.zoomFactor = value; });
    connect(smoothingSlider_, &ValueSlider::valueEdited, this,
            [this](double value) { viewModel_.smoothing = value; });
    connect(eyeLine_, &SegmentedControl::activated, this, [this](int index) {
        if (index >= 0 && index < 2) {
            viewModel_.headPosition = kEyeLineSegments[index];
        }
    });

    refresh();
}

void TrackingPage::refreshCameras()
{
    dispatch::assertOnMainQueue();
    const std::vector<VideoDeviceInfo>& cameras = viewModel_.availableCameras.get();
    if (cameras != shownCameras_) {
        shownCameras_ = cameras;
        const QSignalBlocker blocker(cameraMenu_);
        cameraMenu_->clear();
        for (const VideoDeviceInfo& camera : cameras) {
            cameraMenu_->addItem(camera.name);
        }
    }
    int selected = -1;
    for (std::size_t index = 0; index < shownCameras_.size(); ++index) {
        if (shownCameras_[index].id == viewModel_.selectedCameraID.get()) {
            selected = int(index);
            break;
        }
    }
    if (cameraMenu_->currentIndex() != selected) {
        const QSignalBlocker blocker(cameraMenu_);
        cameraMenu_->setCurrentIndex(selected);
    }
    QWidget* shown = cameras.empty() ? static_cast<QWidget*>(lookingForCameras_) : cameraMenu_;
    if (cameraSource_->currentWidget() != shown) {
        cameraSource_->setCurrentWidget(shown);
        cameraSource_->updateGeometry();
    }
    const QString& notice = viewModel_.statusNotice.get();
    if (cameraNotice_->text() != notice) {
        cameraNotice_->setText(notice);
    }
    cameraNotice_->setVisible(!notice.isEmpty());
}

// Setting the sliders is silent, so nothing flows back into the model from them. The texts use the
// model's value and not the slider's: with a step of 0.1 from 1, a value of 1.23 puts the slider
// at 1.2 while the text is made from 1.23.
void TrackingPage::refresh()
{
    dispatch::assertOnMainQueue();
    refreshCameras();
    faceTracking_->setOn(viewModel_.isFaceTrackingEnabled);
    zoomSlider_->setValue(viewModel_.zoomFactor);
    zoomLabel_->setText(ValueFormat::zoom(viewModel_.zoomFactor));
    smoothingSlider_->setValue(viewModel_.smoothing);
    smoothingLabel_->setText(ValueFormat::smoothing(viewModel_.smoothing));
    eyeLine_->setCurrentIndex(segmentOf(viewModel_.headPosition));
}

} // namespace orvello
