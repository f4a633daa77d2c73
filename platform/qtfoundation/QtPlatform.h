#pragma once

namespace orvello {

// Plugs the platform stand-ins into a running QCoreApplication: the main
// queue posts to the Qt event loop, and log messages go to the Qt logging
// categories "<subsystem>.<category>" (error as critical, default as info,
// debug as debug).
// Call once, on the main thread, right after creating the application.
void installQtPlatform();

} // namespace orvello
