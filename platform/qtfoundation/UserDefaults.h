#pragma once

#include "foundation/ThreadChecks.h"

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

namespace orvello {

// The per-user defaults store of the application's own domain, on QSettings.
//
// Reads follow the store's conversions: a double or boolean read of a value
// that is no number gives 0 or false; a string read gives strings (and
// numbers as text); a data read gives only stored data.
//
// Thread-bound to the thread that uses it (the main thread in the app).
class UserDefaults {
public:
    // $XDG_CONFIG_HOME/<organization>/<application>.conf, from the running
    // QCoreApplication's organisation and application name.
    static UserDefaults& standard();

    // A store in a file of its own, for tests and tools.
    explicit UserDefaults(const QString& filePath);

    bool hasObject(const QString& key) const;
    std::optional<QVariant> objectForKey(const QString& key) const;
    double doubleForKey(const QString& key) const;
    bool boolForKey(const QString& key) const;
    std::optional<QString> stringForKey(const QString& key) const;
    std::optional<QByteArray> dataForKey(const QString& key) const;

    // Strict reads for checking a stored value: the number or boolean the
    // key holds, or nothing when it holds another kind of value (text that
    // is no number; anything but true, false, yes, no, 1 or 0) or nothing.
    std::optional<double> numberForKey(const QString& key) const;
    std::optional<bool> booleanForKey(const QString& key) const;

    void setDouble(const QString& key, double value);
    void setBool(const QString& key, bool value);
    void setString(const QString& key, const QString& value);
    void setData(const QString& key, const QByteArray& value);
    void removeObject(const QString& key);

    // Writes pending changes to disk (QSettings also does so by itself).
    void synchronize();

    // Every key currently stored.
    QStringList keys() const;

    // The file could not be read (not INI, a directory, no access): the
    // store reads as empty, says so once in the log, and writes nothing, so
    // the file is never overwritten with defaults.
    bool isUnreadable() const { return isUnreadable_; }

private:
    explicit UserDefaults(std::unique_ptr<QSettings> settings);
    void checkReadable();
    bool contains(const QString& key) const;
    QVariant storedValue(const QString& key) const;

    std::unique_ptr<QSettings> settings_;
    bool isUnreadable_ = false;
    ThreadChecker ownerThread_;
};

} // namespace orvello
