#pragma once

#include <functional>
#include <string>

namespace orvello {

// The levels the system logs at. Info is the default level, for ordinary
// progress messages; Debug lines are written only while debug logging is on
// (setDebugLogging(), or ORVELLO_DEBUG=1 in the environment), and cost no
// formatting otherwise.
enum class LogLevel { Debug, Info, Error };

// A log category named "<subsystem>.<category>", printf-style.
//
// Thread-safe: one logger may be used from any thread. Messages go to the
// process's log sink: standard error by default, the Qt logging categories in
// the application (qtfoundation installs that sink).
//
// A file's logger is a function-local static that is never destroyed
// (`static const Logger& logger = *new Logger(...)`): a queue thread that
// ends on its own may still log while the process exits, after static
// destructors would have run.
class Logger {
public:
    Logger(std::string subsystem, std::string category);

    const std::string& name() const { return name_; }

    void error(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));

private:
    std::string name_;
};

// Receives every message of every logger. Called on the logging thread.
using LogSink =
    std::function<void(const std::string& category, LogLevel level, const std::string& message)>;

// Replaces the sink (an empty function restores standard error). Thread-safe;
// returns the previous sink so a test can restore it.
LogSink setLogSink(LogSink sink);

// Turns Debug lines on or off for every logger. Thread-safe.
void setDebugLogging(bool enabled);
bool debugLoggingEnabled();

} // namespace orvello
