/*
 * Keeps an application's settings in an INI file through QSettings and converts what comes back,
 * since a value that went through the file may return as text. Both constructors probe the file
 * once and record whether it was readable. Reads then go through two private helpers that make an
 * unreadable store look empty, and setters, removal and syncing do nothing in that state. The key
 * operations first assert that they run on the store's bound thread.
 */
#include "qtfoundation/UserDefaults.h"

#include "foundation/Log.h"

#include <QCoreApplication>

namespace orvello {

UserDefaults& UserDefaults::standard()
{
    // The domain is the application's organisation and name, which the
    // application sets before it first touches its defaults.
    static UserDefaults defaults(std::make_unique<QSettings>(
        QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
        QCoreApplication::applicationName()));
    return defaults;
}

UserDefaults::UserDefaults(const QString& filePath)
    : settings_(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{
    checkReadable();
}

UserDefaults::UserDefaults(std::unique_ptr<QSettings> settings) : settings_(std::move(settings))
{
    checkReadable();
}

void UserDefaults::checkReadable()
{
    // QSettings reads the file on first use; a file it cannot parse it
    // would replace with the values written since, losing whatever the file
    // held, so an unreadable store is never written.
    [[maybe_unused]] const QStringList stored = settings_->allKeys();
    // Any status but NoError counts, so denied access and a malformed file are treated alike.
    if (settings_->status() == QSettings::NoError) {
        return;
    }
    // Nothing clears this flag, so the store stays empty and unwritable for the life of the
    // object, even if the file is repaired meanwhile.
    isUnreadable_ = true;
    // The logger is allocated once and never destroyed, so it stays usable during static
    // destruction.
    static const Logger& log = *new Logger("io.orvello.qtfoundation", "UserDefaults");
    log.error("The settings in %s could not be read; the defaults are used and the file is not "
              "overwritten",
              settings_->fileName().toUtf8().constData());
}

bool UserDefaults::hasObject(const QString& key) const
{
    ownerThread_.assertOnBoundThread();
    return contains(key);
}

std::optional<QVariant> UserDefaults::objectForKey(const QString& key) const
{
    ownerThread_.assertOnBoundThread();
    if (!contains(key)) {
        return std::nullopt;
    }
    return storedValue(key);
}

// Lenient read: a missing key or text such as "abc" gives 0.0, which a caller cannot tell from a
// stored zero. Use numberForKey where that matters.
double UserDefaults::doubleForKey(const QString& key) const
{
    ownerThread_.assertOnBoundThread();
    bool isNumber = false;
    const double value = storedValue(key).toDouble(&isNumber);
    return isNumber ? value : 0.0;
}

// Lenient read: "Yes", "true" and "2" give true; "0.0", "on" and a missing key give false.
bool UserDefaults::boolForKey(const QString& key) const
{
    ownerThread_.assertOnBoundThread();
    const QVariant value = storedValue(key);
    // The INI backend stores every scalar as text: "true"/"false" for
    // booleans, digits for numbers. A number is true when it is not zero.
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    const QString text = value.toString().trimmed();
    if (text.compare(QLatin1StringView("true"), Qt::CaseInsensitive) == 0 ||
        text.compare(QLatin1StringView("yes"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    bool isNumber = false;
    const double number = text.toDouble(&isNumber);
    return isNumber && number != 0.0;
}

// Strict counterpart of doubleForKey: a missing key or text that is no number gives nothing, so a
// stored 0 stays distinguishable.
std::optional<double> UserDefaults::numberForKey(const QString& key) const
{
    ownerThread_.assertOnBoundThread();
    if (!contains(key)) {
        return std::nullopt;
    }
    const QVariant value = storedValue(key);
    // Checked before the text conversion, because stored bytes such as "12" would otherwise
    // convert to a string and pass as a number.
    if (value.typeId() == QMetaType::Bool || value.typeId() == QMetaType::QByteArray) {
        return std::nullopt;
    }
    bool isNumber = false;
    const double number = value.toString().trimmed().toDouble(&isNumber);
    if (!isNumber) {
        return std::nullopt;
    }
    return number;
}

// Stricter than boolForKey, which takes any non-zero number as true: here "1" is true, while "2"
// and "1.0" give nothing.
std::optional<bool> UserDefaults::booleanForKey(const QString& key) const
{
    ownerThread_.assertOnBoundThread();
    if (!contains(key)) {
        return std::nullopt;
    }
    const QVariant value = storedValue(key);
    // A value set in this process can still be a real bool; one read back from the INI file is
    // text and falls through to the word lists.
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    if (value.typeId() == QMetaType::QByteArray) {
        return std::nullopt;
    }
    const QString text = value.toString().trimmed();
    for (const char* yes : {"true", "yes", "1"}) {
        if (text.compare(QLatin1StringView(yes), Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    for (const char* no : {"false", "no", "0"}) {
        if (text.compare(QLatin1StringView(no), Qt::CaseInsensitive) == 0) {
            return false;
        }
    }
    return std::nullopt;
}

// A missing key yields an invalid variant and so lands in the default case, as do byte arrays and
// lists. QSettings reads an unquoted INI value with commas as a list, so such a hand-edited line
// gives nothing here.
std::optional<QString> UserDefaults::stringForKey(const QString& key) const
{
    ownerThread_.assertOnBoundThread();
    const QVariant value = storedValue(key);
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Double:
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Bool:
        return value.toString();
    default:
        return std::nullopt;
    }
}

// No conversion from text: only a value that QSettings restores as a byte array counts, so a plain
// string under the key gives nothing.
std::optional<QByteArray> UserDefaults::dataForKey(const QString& key) const
{
    ownerThread_.assertOnBoundThread();
    const QVariant value = storedValue(key);
    if (value.typeId() != QMetaType::QByteArray) {
        return std::nullopt;
    }
    return value.toByteArray();
}

void UserDefaults::setDouble(const QString& key, double value)
{
    ownerThread_.assertOnBoundThread();
    // In an unreadable store the value is dropped silently; the caller learns of it only through
    // isUnreadable().
    if (!isUnreadable_) {
        settings_->setValue(key, value);
    }
}

void UserDefaults::setBool(const QString& key, bool value)
{
    ownerThread_.assertOnBoundThread();
    if (!isUnreadable_) {
        settings_->setValue(key, value);
    }
}

void UserDefaults::setString(const QString& key, const QString& value)
{
    ownerThread_.assertOnBoundThread();
    if (!isUnreadable_) {
        settings_->setValue(key, value);
    }
}

void UserDefaults::setData(const QString& key, const QByteArray& value)
{
    ownerThread_.assertOnBoundThread();
    if (!isUnreadable_) {
        settings_->setValue(key, value);
    }
}

void UserDefaults::removeObject(const QString& key)
{
    ownerThread_.assertOnBoundThread();
    if (!isUnreadable_) {
        settings_->remove(key);
    }
}

// QSettings::sync also picks up changes that other processes made to the file, so values may
// differ after this call.
void UserDefaults::synchronize()
{
    ownerThread_.assertOnBoundThread();
    if (!isUnreadable_) {
        settings_->sync();
    }
}

QStringList UserDefaults::keys() const
{
    ownerThread_.assertOnBoundThread();
    return isUnreadable_ ? QStringList() : settings_->allKeys();
}

// Shared by the public reads without a thread check of its own; callers assert the thread first.
bool UserDefaults::contains(const QString& key) const
{
    return !isUnreadable_ && settings_->contains(key);
}

// An invalid variant stands for both a missing key and an unreadable store, which the lenient
// reads turn into 0, false or nothing.
QVariant UserDefaults::storedValue(const QString& key) const
{
    return isUnreadable_ ? QVariant() : settings_->value(key);
}

} // namespace orvello
