#pragma once

#include "ui/pages/SettingsPageView.h"

#include <QUrl>

class QLabel;

namespace orvello {

class Bundle;
class TextLabel;

// The About page: the application icon, the wordmark, the tagline, the
// version and the website, and the maker line.
//
// Thread-bound to the main thread.
class AboutPage final : public SettingsPageView {
    Q_OBJECT
public:
    // Reads the version from `bundle` (the main bundle in the application).
    explicit AboutPage(const Bundle& bundle, QWidget* parent = nullptr);

    void refresh() override {}

    // "<short version> (<build number>)", "?" for a value that is missing.
    static QString versionText(const Bundle& bundle);

    // The product's web page, and its address without the scheme and the
    // trailing slash as the link text.
    static QUrl websiteUrl();
    static QString websiteLinkText(const QUrl& url);

    static constexpr int iconSize = 88;
    static constexpr int wordmarkSize = 26;

    QLabel* iconLabel() const { return icon_; }
    QLabel* wordmarkLabel() const { return wordmark_; }
    TextLabel* versionLabel() const { return version_; }
    QLabel* websiteLabel() const { return website_; }

private:
    QLabel* icon_;
    QLabel* wordmark_;
    TextLabel* version_;
    QLabel* website_;
};

} // namespace orvello
