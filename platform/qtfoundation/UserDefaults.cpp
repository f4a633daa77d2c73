#include "qtfoundation/UserDefaults.h"

#include "foundation/Log.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace orvello {

namespace {

const Logger& log()
{
    static const Logger& logger = *new Logger("io.orvello.qtfoundation", "UserDefaults");
    return logger;
}

// How long after a write the store saves: a slider drag writes many times a
// second, and one save covers them all.
constexpr int kSaveDelayMilliseconds = 500;

// Why the file at the path must not be opened, or nothing when it may be (it
// is a regular file of sane size, or there is none yet). Follows links: a
// link to a regular file is fine, a link to a FIFO or a device is not.
std::optional<std::string> refusalOf(const QString& filePath)
{
    struct stat status {};
    if (::stat(QFile::encodeName(filePath).constData(), &status) != 0) {
        return std::nullopt; // none yet (or unreachable: QSettings says so)
    }
    if (!S_ISREG(status.st_mode)) {
        return std::string("it is not a regular file");
    }
    if (status.st_size > UserDefaults::kMaximumFileSize) {
        return "it is " + std::to_string(status.st_size) + " bytes long, more than " +
               std::to_string(UserDefaults::kMaximumFileSize) + " settings ever take";
    }
    return std::nullopt;
}

} // namespace

UserDefaults& UserDefaults::standard()
{
    // The domain is the application's organisation and name, which the
    // application sets before it first touches its defaults. The file is
    // where QSettings puts a user-scope INI file of that domain.
    static UserDefaults defaults(
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') +
        QCoreApplication::organizationName() + QLatin1Char('/') +
        QCoreApplication::applicationName() + QStringLiteral(".ini"));
    return defaults;
}

UserDefaults::UserDefaults(const QString& filePath)
{
    open(filePath);
}

// QSettings saves what is pending as it goes.
UserDefaults::~UserDefaults() = default;

void UserDefaults::open(const QString& filePath)
{
    if (const auto refusal = refusalOf(filePath)) {
        // Not even QSettings may look: reading a FIFO blocks for ever, and a
        // device or a huge file is read whole into memory.
        isUnreadable_ = true;
        log().error("The settings in %s could not be read (%s); the defaults are used and the "
                    "file is not overwritten",
                    filePath.toUtf8().constData(), refusal->c_str());
        return;
    }
    settings_ = std::make_unique<QSettings>(filePath, QSettings::IniFormat);
    checkReadable();
}

void UserDefaults::checkReadable()
{
    // QSettings reads the file on first use; a file it cannot parse it
    // would replace with the values written since, losing whatever the file
    // held, so an unreadable store is never written.
    [[maybe_unused]] const QStringList stored = settings_->allKeys();
    if (settings_->status() == QSettings::NoError) {
        return;
    }
    isUnreadable_ = true;
    log().error("The settings in %s could not be read; the defaults are used and the file is not "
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
    write([&](QSettings& settings) { settings.setValue(key, value); });
}

void UserDefaults::setBool(const QString& key, bool value)
{
    write([&](QSettings& settings) { settings.setValue(key, value); });
}

void UserDefaults::setString(const QString& key, const QString& value)
{
    write([&](QSettings& settings) { settings.setValue(key, value); });
}

void UserDefaults::setData(const QString& key, const QByteArray& value)
{
    write([&](QSettings& settings) { settings.setValue(key, value); });
}

void UserDefaults::removeObject(const QString& key)
{
    write([&](QSettings& settings) { settings.remove(key); });
}

void UserDefaults::write(const std::function<void(QSettings&)>& change)
{
    ownerThread_.assertOnBoundThread();
    if (isUnreadable_) {
        return;
    }
    change(*settings_);
    scheduleSave();
}

void UserDefaults::scheduleSave()
{
    // Without an event loop on this thread the save waits for
    // synchronize() or the end of the store.
    if (!QCoreApplication::instance() || !QAbstractEventDispatcher::instance()) {
        return;
    }
    if (!saveTimer_) {
        saveTimer_ = std::make_unique<QTimer>();
        saveTimer_->setSingleShot(true);
        saveTimer_->setInterval(kSaveDelayMilliseconds);
        QObject::connect(saveTimer_.get(), &QTimer::timeout, saveTimer_.get(),
                         [this] { synchronize(); });
    }
    if (!saveTimer_->isActive()) {
        saveTimer_->start();
    }
}

bool UserDefaults::synchronize()
{
    ownerThread_.assertOnBoundThread();
    if (isUnreadable_) {
        return true;
    }
    if (saveTimer_) {
        saveTimer_->stop();
    }
    // QSettings writes a new file and renames it over the old one, so a
    // failed save leaves the old file whole. Its status keeps the first
    // error for good, so after a failure the next save goes through a fresh
    // QSettings holding every value of the old one.
    if (hasReportedSaveFailure_) {
        auto fresh = std::make_unique<QSettings>(settings_->fileName(), QSettings::IniFormat);
        const QStringList kept = settings_->allKeys();
        for (const QString& key : fresh->allKeys()) {
            if (!kept.contains(key)) {
                fresh->remove(key);
            }
        }
        for (const QString& key : kept) {
            fresh->setValue(key, settings_->value(key));
        }
        settings_ = std::move(fresh);
    }
    settings_->sync();
    if (settings_->status() == QSettings::NoError) {
        hasReportedSaveFailure_ = false;
        return true;
    }
    if (!hasReportedSaveFailure_) {
        hasReportedSaveFailure_ = true;
        log().error("The settings could not be saved to %s; the file keeps its earlier contents",
                    settings_->fileName().toUtf8().constData());
        if (saveFailureHandler_) {
            saveFailureHandler_();
        }
    }
    return false;
}

void UserDefaults::setSaveFailureHandler(std::function<void()> handler)
{
    ownerThread_.assertOnBoundThread();
    saveFailureHandler_ = std::move(handler);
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
