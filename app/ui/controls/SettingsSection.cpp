/*
 * Stacks an optional heading, a card and an optional footer, and lets callers fill the card from
 * top to bottom. The card has its own layout, so added rows and dividers appear in call order and
 * stay above the footer.
 */
#include "ui/controls/SettingsSection.h"

#include "dispatch/QueueChecks.h"
#include "ui/controls/SettingsCard.h"
#include "ui/controls/SettingsDivider.h"
#include "ui/controls/TextLabel.h"

#include <QVBoxLayout>

namespace orvello {

// cardLayout_ is built on card_, which relies on card_ being declared first in the class.
SettingsSection::SettingsSection(std::optional<QString> title, std::optional<QString> footer,
                                 QWidget* parent)
    : QWidget(parent), card_(new SettingsCard), cardLayout_(new QVBoxLayout(card_))
{
    dispatch::assertOnMainQueue();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    // Without a title titleLabel_ stays null; an empty but present title still creates a label.
    if (title) {
        titleLabel_ = new TextLabel(*title, TextStyle::subheadline, TextLabel::Tone::secondary,
                                    QFont::DemiBold);
        titleLabel_->setContentsMargins(textInset, 0, textInset, 0);
        layout->addWidget(titleLabel_);
    }
    // Rows and dividers reach the card's edges and touch each other; padding is left to the rows.
    cardLayout_->setContentsMargins(0, 0, 0, 0);
    cardLayout_->setSpacing(0);
    layout->addWidget(card_);
    if (footer) {
        auto* note = new TextLabel(*footer, TextStyle::caption, TextLabel::Tone::secondary);
        note->setWrapping(true);
        note->setContentsMargins(textInset, 0, textInset, 0);
        footerLabel_ = note;
        layout->addWidget(footerLabel_);
    }
}

void SettingsSection::addRow(QWidget* row)
{
    dispatch::assertOnMainQueue();
    cardLayout_->addWidget(row);
}

void SettingsSection::addDivider()
{
    dispatch::assertOnMainQueue();
    cardLayout_->addWidget(new SettingsDivider);
}

} // namespace orvello
