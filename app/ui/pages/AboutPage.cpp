/*
 * Builds a static page once, in the constructor: a centred identity block, a section with version
 * and website rows, and a closing caption. The static helpers turn bundle values and the web
 * address into display text, and the constructor uses them for its labels. Nothing is read again
 * later, so a changed theme colour or bundle value shows only on a newly built page.
 */
#include "ui/pages/AboutPage.h"

#include "dispatch/QueueChecks.h"
#include "foundation/Bundle.h"
#include "qtfoundation/Localization.h"
#include "ui/controls/SettingsRow.h"
#include "ui/controls/SettingsSection.h"
#include "ui/controls/Symbols.h"
#include "ui/controls/TextLabel.h"
#include "ui/controls/Theme.h"

#include <QVBoxLayout>

namespace orvello {

namespace {

QString infoValueOrUnknown(const Bundle& bundle, std::string_view key)
{
    const auto value = bundle.infoValue(key);
    return value ? QString::fromStdString(*value) : QStringLiteral("?");
}

// The wordmark's three runs; the middle one is drawn in the tracking tint.
constexpr const char* kWordmarkRuns[] = {"Or", "v", "ello"};

} // namespace

// The two parts fall back separately, so a bundle that has the short version 1.2 but no build
// number gives "1.2 (?)".
QString AboutPage::versionText(const Bundle& bundle)
{
    dispatch::assertOnMainQueue();
    return infoValueOrUnknown(bundle, "CFBundleShortVersionString") + QStringLiteral(" (") +
           infoValueOrUnknown(bundle, "CFBundleVersion") + QLatin1Char(')');
}

QUrl AboutPage::websiteUrl()
{
    dispatch::assertOnMainQueue();
    return QUrl(QStringLiteral("https://orvello.io/"));
}

QString AboutPage::websiteLinkText(const QUrl& url)
{
    dispatch::assertOnMainQueue();
    // Removing the scheme leaves the two slashes before the host, so "//host/path/" still has to
    // become "host/path".
    QString text = url.toString(QUrl::RemoveScheme);
    if (text.startsWith(QStringLiteral("//"))) {
        text.remove(0, 2);
    }
    // The loop drops several trailing slashes as well as a single one.
    while (text.endsWith(QLatin1Char('/'))) {
        text.chop(1);
    }
    return text;
}

AboutPage::AboutPage(const Bundle& bundle, QWidget* parent) : SettingsPageView(parent)
{
    dispatch::assertOnMainQueue();
    // Icon, wordmark and tagline, centred.
    auto* identity = new QWidget;
    auto* identityLayout = new QVBoxLayout(identity);
    identityLayout->setContentsMargins(0, 8, 0, 8);
    identityLayout->setSpacing(8);
    icon_ = new QLabel;
    icon_->setFixedSize(iconSize, iconSize);
    // The size is in logical pixels, so the screen's pixel ratio is passed along with it; the
    // ratio is the one known while the page is being built.
    icon_->setPixmap(Symbols::applicationIconPixmap(iconSize, devicePixelRatioF()));
    icon_->setAccessibleName(QString());
    identityLayout->addWidget(icon_, 0, Qt::AlignHCenter);

    wordmark_ = new QLabel;
    QFont wordmarkFont = Theme::font(TextStyle::body, QFont::Black);
    wordmarkFont.setPixelSize(wordmarkSize);
    wordmark_->setFont(wordmarkFont);
    wordmark_->setTextFormat(Qt::RichText);
    // The tint is written into the markup as #rrggbb, without alpha, so the label does not follow
    // later changes of the colour.
    wordmark_->setText(QString::fromLatin1(kWordmarkRuns[0]) +
                       QStringLiteral("<span style=\"color:") +
                       Theme::trackingTint().name(QColor::HexRgb) + QStringLiteral("\">") +
                       QString::fromLatin1(kWordmarkRuns[1]) + QStringLiteral("</span>") +
                       QString::fromLatin1(kWordmarkRuns[2]));
    // The visible text is cut up by markup, so assistive technology gets the name in one piece.
    wordmark_->setAccessibleName(QStringLiteral("Orvello"));
    identityLayout->addWidget(wordmark_, 0, Qt::AlignHCenter);

    auto* tagline = new TextLabel(localized("Stay in frame. Effortlessly."), TextStyle::body,
                                  TextLabel::Tone::secondary);
    identityLayout->addWidget(tagline, 0, Qt::AlignHCenter);
    addWidget(identity);

    // Version and website.
    auto* details = new SettingsSection(
        std::nullopt,
        localized(
            "Face detection runs locally on your computer. No account, no cloud, no telemetry."));
    version_ = new TextLabel(versionText(bundle), TextStyle::body, TextLabel::Tone::secondary);
    // Lets the user select and copy the version text.
    version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    details->addRow(new SettingsRow(localized("Version"), version_));
    details->addDivider();
    const QUrl url = websiteUrl();
    website_ = new QLabel;
    website_->setFont(Theme::font(TextStyle::body));
    website_->setTextFormat(Qt::RichText);
    // The address is percent-encoded for use as a link and then HTML-escaped for the attribute, so
    // an "&" or a quote in it cannot break the markup. The visible text is escaped for the same
    // reason.
    website_->setText(QStringLiteral("<a href=\"") +
                      url.toString(QUrl::FullyEncoded).toHtmlEscaped() +
                      QStringLiteral("\" style=\"text-decoration:none\">") +
                      websiteLinkText(url).toHtmlEscaped() + QStringLiteral("</a>"));
    // The label opens the link itself, so no handler for linkActivated is needed.
    website_->setOpenExternalLinks(true);
    // These flags make the link reachable by keyboard as well as by mouse.
    website_->setTextInteractionFlags(Qt::TextBrowserInteraction);
    website_->setCursor(Qt::PointingHandCursor);
    details->addRow(new SettingsRow(localized("Website"), website_));
    addSection(details);

    // The maker, as is.
    auto* maker =
        new TextLabel(QStringLiteral("by Korvane"), TextStyle::caption, TextLabel::Tone::secondary);
    maker->setAlignment(Qt::AlignHCenter);
    addWidget(maker);
}

} // namespace orvello
