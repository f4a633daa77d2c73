/*
 * Styles a label as a sidebar group heading, entirely in the constructor.
 */
#include "ui/controls/SidebarHeader.h"

#include "dispatch/QueueChecks.h"
#include "ui/controls/Theme.h"

namespace orvello {

SidebarHeader::SidebarHeader(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    dispatch::assertOnMainQueue();
    // Keeps QLabel from guessing that a heading with markup-like characters is rich text.
    setTextFormat(Qt::PlainText);
    setFont(Theme::font(TextStyle::subheadline, QFont::DemiBold));
    setForegroundRole(QPalette::PlaceholderText);
    setContentsMargins(8, 18, 8, 4);
}

} // namespace orvello
