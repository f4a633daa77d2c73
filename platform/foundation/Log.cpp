#include "foundation/Log.h"

#include <cstdarg>
#include <cstdio>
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

LogSink& currentSink()
{
    static LogSink sink;
    return sink;
}

std::string vformat(const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) {
        return {};
    }
    std::string text(std::size_t(length), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

void emit(const std::string& category, LogLevel level, const std::string& message)
{
    LogSink sink;
    {
        std::lock_guard lock(sinkMutex());
        sink = currentSink();
    }
    if (sink) {
        sink(category, level, message);
        return;
    }
    std::fprintf(stderr, "%s%s: %s\n", level == LogLevel::Error ? "error: " : "", category.c_str(),
                 message.c_str());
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

void Logger::log(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    std::string message = vformat(format, args);
    va_end(args);
    emit(name_, LogLevel::Default, message);
}

LogSink setLogSink(LogSink sink)
{
    std::lock_guard lock(sinkMutex());
    return std::exchange(currentSink(), std::move(sink));
}

} // namespace orvello
