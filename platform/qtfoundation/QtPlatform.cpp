#include "qtfoundation/QtPlatform.h"

#include "dispatch/MainQueue.h"
#include "foundation/Log.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QPointer>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace orvello {

namespace {

// QLoggingCategory keeps a pointer to its name, so names and categories live
// for the rest of the process.
QLoggingCategory& categoryNamed(const std::string& name)
{
    static std::mutex mutex;
    static auto* categories = new std::map<std::string, std::unique_ptr<QLoggingCategory>>();
    std::lock_guard lock(mutex);
    auto it = categories->find(name);
    if (it == categories->end()) {
        // The map's key is the stored name: map nodes never move.
        it = categories->emplace(name, nullptr).first;
        it->second = std::make_unique<QLoggingCategory>(it->first.c_str());
    }
    return *it->second;
}

} // namespace

void installQtPlatform()
{
    QPointer<QCoreApplication> application = QCoreApplication::instance();
    dispatch::setMainQueueExecutor([application](dispatch::Block block) {
        if (application) {
            QMetaObject::invokeMethod(application.data(), std::move(block), Qt::QueuedConnection);
        }
    });
    setLogSink([](const std::string& category, LogLevel level, const std::string& message) {
        const QLoggingCategory& qtCategory = categoryNamed(category);
        switch (level) {
        case LogLevel::Error:
            qCCritical(qtCategory, "%s", message.c_str());
            break;
        case LogLevel::Info:
            qCInfo(qtCategory, "%s", message.c_str());
            break;
        case LogLevel::Debug:
            qCDebug(qtCategory, "%s", message.c_str());
            break;
        }
    });
}

} // namespace orvello
