#pragma once

#include "foundation/ThreadChecks.h"

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace orvello {

// The per-user defaults store of the application's own domain, on QSettings.
//
// Reads follow the store's conversions: a double or boolean read of a value
// that is no number gives 0 or false; a string read gives strings (and
// numbers as text); a data read gives only stored data.
//
// Only a regular file of sane size is opened: anything else (a FIFO, a
// device, a link to one, a file far larger than settings ever are) is
// refused as unreadable before anything reads it.
//
// Writes are saved shortly after they are made, on the owner's thread's
// event loop, and by synchronize(). A save that fails (a full disk, a
// read-only directory) leaves the file as it was, keeps the changes pending
// for the next save, and is reported once, until a save succeeds again.
//
// Thread-bound to the thread that uses it (the main thread in the app).
class UserDefaults {
public:
    // $XDG_CONFIG_HOME/<organization>/<application>.conf, from the running
    // QCoreApplication's organisation and application name.
    static UserDefaults& standard();

    // A store in a file of its own, for tests and tools.
    explicit UserDefaults(const QString& filePath);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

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

    // Writes pending changes to disk now. False when the save failed (the
    // failure is reported as for a save on the event loop).
    bool synchronize();

    // Called on the owner's thread when a save fails, once until a save
    // succeeds again. Null for none.
    void setSaveFailureHandler(std::function<void()> handler);

    // Every key currently stored.
    QStringList keys() const;

    // The file could not be read (not INI, a directory, no access): the
    // store reads as empty, says so once in the log, and writes nothing, so
    // the file is never overwritten with defaults.
    bool isUnreadable() const { return isUnreadable_; }

    // The largest settings file that is opened.
    static constexpr std::int64_t kMaximumFileSize = 1 << 20;

private:
    void open(const QString& filePath);
    void checkReadable();
    bool contains(const QString& key) const;
    QVariant storedValue(const QString& key) const;
    void write(const std::function<void(QSettings&)>& change);
    void scheduleSave();

    std::unique_ptr<QSettings> settings_;
    bool isUnreadable_ = false;
    bool hasReportedSaveFailure_ = false;
    std::function<void()> saveFailureHandler_;
    // Made on first write, on the owner's thread, whose event loop runs it.
    std::unique_ptr<QTimer> saveTimer_;
    ThreadChecker ownerThread_;
};

} // namespace orvello
