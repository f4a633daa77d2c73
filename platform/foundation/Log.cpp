/*
 * Formats printf-style messages and hands each one to the installed sink, or to standard error
 * when there is none. The Logger methods format on the calling thread and pass the text to emit(),
 * which picks the destination. The sink is shared by all loggers under one mutex, while the debug
 * switch is a separate atomic, so checking it takes no lock.
 */
#include "foundation/Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace orvello {

namespace {

std::mutex& sinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::atomic<bool>& debugFlag()
{
    // The environment is read once, on first access. setDebugLogging() also comes through here, so
    // its store lands after this initial value and wins.
    static std::atomic<bool> flag = [] {
        const char* value = std::getenv("ORVELLO_DEBUG");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return flag;
}

LogSink& currentSink()
{
    static LogSink sink;
    return sink;
}

std::string vformat(const char* format, va_list args)
{
    // Measuring consumes a va_list, so the first pass uses a copy and leaves args for the second.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) {
        return {};
    }
    std::string text(std::size_t(length), '\0');
    // The extra byte is for the terminator, which lands on the string's own closing null.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

void emit(const std::string& category, LogLevel level, const std::string& message)
{
    // The sink is copied and then called without the lock, so it may itself log or call
    // setLogSink() without deadlock. A sink just replaced can therefore still receive a message
    // already under way.
    LogSink sink;
    {
        std::lock_guard lock(sinkMutex());
        sink = currentSink();
    }
    if (sink) {
        sink(category, level, message);
        return;
    }
    const char* prefix = level == LogLevel::Error   ? "error: "
                         : level == LogLevel::Debug ? "debug: "
                                                    : "";
    std::fprintf(stderr, "%s%s: %s\n", prefix, category.c_str(), message.c_str());
}

} // namespace

Logger::Logger(std::string subsystem, std::string category)
    : name_(std::move(subsystem) + "." + std::move(category))
{
}

void Logger::error(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    std::string message = vformat(format, args);
    va_end(args);
    emit(name_, LogLevel::Error, message);
}

void Logger::info(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    std::string message = vformat(format, args);
    va_end(args);
    emit(name_, LogLevel::Info, message);
}

void Logger::debug(const char* format, ...) const
{
    if (!debugLoggingEnabled()) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::string message = vformat(format, args);
    va_end(args);
    emit(name_, LogLevel::Debug, message);
}

LogSink setLogSink(LogSink sink)
{
    std::lock_guard lock(sinkMutex());
    return std::exchange(currentSink(), std::move(sink));
}

void setDebugLogging(bool enabled)
{
    debugFlag().store(enabled, std::memory_order_relaxed);
}

bool debugLoggingEnabled()
{
    return debugFlag().load(std::memory_order_relaxed);
}

} // namespace orvello
