#pragma once

#include <QWidget>

namespace orvello {

class AppViewModel;
class PreviewPicture;
class SwitchToggle;
class TextLabel;

// The live preview above the Tracking and Effects pages: the picture, the
// caption about the camera, and the "Preview" switch bound to the model's
// isPreviewEnabled, disabled while automatic capture is off. Padded 24 left
// and right and 16 at the bottom.
//
// Thread-bound to the main thread. Reads and writes the model there.
class PreviewPanel final : public QWidget {
    Q_OBJECT
public:
    explicit PreviewPanel(AppViewModel& viewModel, QWidget* parent = nullptr);

    // Shows the model's current state.
    void refresh();

    PreviewPicture* picture() const { return picture_; }
    SwitchToggle* previewSwitch() const { return previewSwitch_; }

private:
    AppViewModel& viewModel_;
    PreviewPicture* picture_;
    SwitchToggle* previewSwitch_;
};

} // namespace orvello
