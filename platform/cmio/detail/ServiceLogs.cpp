/*
 * Creates each logger on its first call and never frees it, so code that runs during exit can
 * still log.
 */
#include "cmio/detail/ServiceLogs.h"

namespace orvello::cmio::detail {

const Logger& serviceLog()
{
    static const Logger& logger = *new Logger("io.orvello.cmio", "Service");
    return logger;
}

const Logger& clientLog()
{
    static const Logger& logger = *new Logger("io.orvello.cmio", "Client");
    return logger;
}

} // namespace orvello::cmio::detail
