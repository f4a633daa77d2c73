#pragma once

#include "pipeline/VideoDeviceInfo.h"
#include "ui/pages/SettingsPageView.h"

#include <vector>

class QLabel;
class QStackedWidget;

namespace orvello {

class AppViewModel;
class PopUpButton;
class SegmentedControl;
class SettingsToggleRow;
class TextLabel;
class ValueSlider;

// The Tracking page: the camera source, face tracking, and the framing
// (zoom, smoothing, eye line).
//
// Thread-bound to the main thread.
class TrackingPage final : public SettingsPageView {
    Q_OBJECT
public:
    explicit TrackingPage(AppViewModel& viewModel, QWidget* parent = nullptr);

    void refresh() override;

    // Zoom 1 to 3 in steps of 0.1; smoothing 0.02 to 0.25 in steps of 0.01.
    static constexpr double zoomLower = 1.0;
    static constexpr double zoomUpper = 3.0;
    // Twenty steps span the zoom range: (3.0 - 1.0) / 0.1 = 20.
    static constexpr double zoomStep = 0.1;
    static constexpr double smoothingLower = 0.02;
    static constexpr double smoothingUpper = 0.25;
    // The upper end lies on the step grid: (0.25 - 0.02) / 0.01 = 23 steps.
    static constexpr double smoothingStep = 0.01;

    PopUpButton* cameraMenu() const { return cameraMenu_; }
    TextLabel* lookingForCameras() const { return lookingForCameras_; }
    // Below the camera source: why the camera picked last is not the one
    // in use, while the model's notice lasts; hidden otherwise.
    QLabel* cameraNotice() const { return cameraNotice_; }
    SettingsToggleRow* faceTrackingRow() const { return faceTracking_; }
    ValueSlider* zoomSlider() const { return zoomSlider_; }
    TextLabel* zoomLabel() const { return zoomLabel_; }
    ValueSlider* smoothingSlider() const { return smoothingSlider_; }
    TextLabel* smoothingLabel() const { return smoothingLabel_; }
    SegmentedControl* eyeLine() const { return eyeLine_; }

private:
    void refreshCameras();

    AppViewModel& viewModel_;
    QStackedWidget* cameraSource_;
    PopUpButton* cameraMenu_;
    TextLabel* lookingForCameras_;
    QLabel* cameraNotice_;
    std::vector<VideoDeviceInfo> shownCameras_;
    SettingsToggleRow* faceTracking_;
    ValueSlider* zoomSlider_;
    TextLabel* zoomLabel_;
    ValueSlider* smoothingSlider_;
    TextLabel* smoothingLabel_;
    SegmentedControl* eyeLine_;
};

} // namespace orvello
