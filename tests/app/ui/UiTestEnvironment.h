#pragma once

#include <QLocale>

namespace orvello::test {

// The QApplication of the ui tests, on the offscreen platform, with the Qt
// event loop as the main queue and the light theme. Created once, on first
// use.
void ensureApplication();

// Runs the main queue until nothing more is posted right away.
void pumpEvents();

// Sets the default locale and loads its translation; restores English on
// destruction.
class ScopedLocale {
public:
    explicit ScopedLocale(const QLocale& locale);
    ~ScopedLocale();
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

private:
    QLocale previous_;
};

} // namespace orvello::test
