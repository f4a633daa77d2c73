#pragma once

#include "ui/Theme.h"

#include <QLabel>

namespace orvello {

// A label in one of the text styles, in the primary or the secondary text
// colour (the secondary colour is the palette's placeholder role, so it
// follows the colour scheme).
//
// Thread-bound to the main thread.
class TextLabel final : public QLabel {
    Q_OBJECT
public:
    enum class Tone { primary, secondary };

    TextLabel(const QString& text, TextStyle style, Tone tone = Tone::primary,
              QFont::Weight weight = QFont::Normal, QWidget* parent = nullptr);

    // Wraps over as many lines as the text needs; its height follows.
    void setWrapping(bool wraps);

    // A wrapping label asks for the width of its text on one line, so it
    // wraps only when the row has no room for that.
    QSize sizeHint() const override;
};

} // namespace orvello
