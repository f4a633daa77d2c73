/*
 * Checks that the German translation covers the user interface by comparing two scans: the message
 * file read as XML, and the C++ sources searched for localized() calls with regular expressions.
 * The two meet at the source text, which has to match character for character. ORVELLO_GERMAN_TS
 * and ORVELLO_APP_SOURCE_DIR supply the paths, and the files are read when the tests run. A
 * separate test goes through localized() itself to show that the translation is also loaded.
 */
#include "UiTestEnvironment.h"
#include "qtfoundation/Localization.h"

#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

using namespace orvello;

namespace {

struct Translation {
    QString text;
    bool isFinished = true;
};

// The messages of the "Orvello" context: source → translation.
QMap<QString, Translation> readTranslations(const QString& path)
{
    QMap<QString, Translation> messages;
    QFile file(path);
    // An unreadable file gives an empty map, which the callers assert against before they look
    // anything up.
    if (!file.open(QIODevice::ReadOnly)) {
        return messages;
    }
    QXmlStreamReader xml(&file);
    // In a .ts file the context name precedes its messages and each source precedes its
    // translation, so these two variables describe the translation element reached next.
    QString context;
    QString source;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) {
            continue;
        }
        if (xml.name() == QLatin1String("name")) {
            context = xml.readElementText();
        } else if (xml.name() == QLatin1String("source")) {
            source = xml.readElementText();
        } else if (xml.name() == QLatin1String("translation") &&
                   context == QLatin1String("Orvello")) {
            // The attributes must be read before readElementText() moves the reader to the end
            // tag. A finished message has no type attribute; "unfinished" or "vanished" makes it
            // count as not finished.
            const QString type = xml.attributes().value(QLatin1String("type")).toString();
            Translation translation;
            translation.isFinished = type.isEmpty();
            translation.text = xml.readElementText();
            messages.insert(source, translation);
        }
    }
    // The loop also ends on malformed XML, so without this check a broken file would look like a
    // short one. readElementText() raises an error on a child element too, so plural forms would
    // show up here.
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return messages;
}

// One C++ string literal's text (the escapes the sources use).
QString unescape(QStringView literal)
{
    QString text;
    for (qsizetype index = 0; index < literal.size(); ++index) {
        QChar character = literal[index];
        // A backslash followed by n becomes a line break; any other escaped character stands for
        // itself, so an escaped quote gives a quote. Further escapes, such as a tab, would need
        // their own case. A backslash at the very end is kept.
        if (character == QLatin1Char('\\') && index + 1 < literal.size()) {
            const QChar next = literal[++index];
            character = next == QLatin1Char('n') ? QChar(QLatin1Char('\n')) : next;
        }
        text += character;
    }
    return text;
}

// isLiteral is false, and the key empty, when the call does not start with a string literal.
struct Lookup {
    QString file;
    QString key;
    bool isLiteral;
};

// Every localized(...) and localizedFormat(...) call of the sources below
// the directory, with the literal key (adjacent literals joined, as the
// compiler does).
std::vector<Lookup> scanLookups(const QString& directory)
{
    std::vector<Lookup> lookups;
    static const QRegularExpression call(QStringLiteral(R"re(\blocalized(?:Format)?\s*\()re"));
    // Matches one quoted literal after optional white space. A backslash is consumed together with
    // the character behind it, so an escaped quote does not end the literal.
    static const QRegularExpression literal(QStringLiteral(R"re(\G\s*"((?:[^"\\]|\\.)*)")re"));
    QDirIterator files(directory, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            ADD_FAILURE() << "cannot read " << path.toStdString();
            continue;
        }
        const QString source = QString::fromUtf8(file.readAll());
        auto calls = call.globalMatch(source);
        while (calls.hasNext()) {
            const auto match = calls.next();
            qsizetype position = match.capturedEnd();
            QString key;
            bool found = false;
            // Takes one literal per pass, starting right after the opening parenthesis: "Reset "
            // "colors" becomes "Reset colors". The first thing that is not a literal, such as a
            // comma, ends the key.
            for (;;) {
                const auto piece = literal.match(source, position, QRegularExpression::NormalMatch,
                                                 QRegularExpression::AnchorAtOffsetMatchOption);
                if (!piece.hasMatch()) {
                    break;
                }
                key += unescape(piece.capturedView(1));
                position = piece.capturedEnd();
                found = true;
            }
            // Stored even when no literal was found, so that the test can report the call.
            lookups.push_back({QFileInfo(path).fileName(), key, found});
        }
    }
    return lookups;
}

} // namespace

TEST(TranslationsTest, EveryTextOfTheUserInterfaceHasAGermanTranslation)
{
    const QMap<QString, Translation> german = readTranslations(QStringLiteral(ORVELLO_GERMAN_TS));
    ASSERT_FALSE(german.isEmpty()) << ORVELLO_GERMAN_TS;
    const std::vector<Lookup> lookups = scanLookups(QStringLiteral(ORVELLO_APP_SOURCE_DIR));
    // Guards against a scan that finds little or nothing, for which the loop below would pass
    // without checking much.
    ASSERT_GT(lookups.size(), 40u) << "the scan found the texts of the pages";
    for (const Lookup& lookup : lookups) {
        SCOPED_TRACE(lookup.file.toStdString() + ": " + lookup.key.toStdString());
        // A key that is not a literal cannot be checked, so none is allowed.
        ASSERT_TRUE(lookup.isLiteral) << "localized() needs a string literal";
        const auto it = german.constFind(lookup.key);
        ASSERT_NE(it, german.constEnd()) << "missing from orvello_de.ts";
        EXPECT_TRUE(it->isFinished);
        EXPECT_FALSE(it->text.trimmed().isEmpty());
        // Placeholders survive the translation.
        EXPECT_EQ(it->text.count(QStringLiteral("%@")), lookup.key.count(QStringLiteral("%@")));
    }
}

TEST(TranslationsTest, TheShippedGermanTranslationIsLoaded)
{
    test::ensureApplication();
    // Restores the previous locale when the test ends, so later tests do not run in German.
    const test::ScopedLocale locale(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(localized("Settings..."), QStringLiteral("Einstellungen..."));
    EXPECT_EQ(localized("Reset colors"), QStringLiteral("Farben zurücksetzen"));
}

// The pattern is case-sensitive, so "viewfinder" does not match "Finder", and the word boundaries
// let "Machine" and "Docking" pass. It holds German names as well because the translations are
// searched with it.
TEST(TranslationsTest, NoTextSendsTheUserToMacOsPlaces)
{
    // Orvello runs on Linux: a text that names a place of another system
    // leaves the user looking for something that is not there.
    static const QRegularExpression foreign(QStringLiteral(
        R"re(macOS|\bMac\b|System Settings|Systemeinstellungen|Login Items|Anmeldeobjekte|Finder|\bDock\b)re"));
    const QMap<QString, Translation> german = readTranslations(QStringLiteral(ORVELLO_GERMAN_TS));
    ASSERT_FALSE(german.isEmpty()) << ORVELLO_GERMAN_TS;
    for (const Lookup& lookup : scanLookups(QStringLiteral(ORVELLO_APP_SOURCE_DIR))) {
        EXPECT_FALSE(foreign.match(lookup.key).hasMatch())
            << lookup.file.toStdString() << ": " << lookup.key.toStdString();
    }
    // Walks the whole map, so a message that no scanned call uses is checked too.
    for (auto it = german.constBegin(); it != german.constEnd(); ++it) {
        EXPECT_FALSE(foreign.match(it.key()).hasMatch()) << it.key().toStdString();
        EXPECT_FALSE(foreign.match(it->text).hasMatch()) << it->text.toStdString();
    }
}
