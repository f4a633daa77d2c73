#pragma once

namespace orvello {

// The application's entry: one process per user with a tray icon and a
// settings window, no main window. A second launch asks the running
// instance to open its settings window and ends.
class MiranoApp final {
public:
    static int main(int argc, char** argv);
};

} // namespace orvello
