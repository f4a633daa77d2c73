#pragma once

#include <QCoreApplication>
#include <string>

namespace orvello::testing {

// Makes the test process's one QCoreApplication, named `programName`, unless
// there is one already. Qt's categories, translations and D-Bus want it, as
// they have it in the app. Made on the calling thread (the test's main
// thread) and never destroyed: Qt objects of other tests may outlive any
// scope that would own it.
inline void ensureCoreApplication(const char* programName)
{
    if (QCoreApplication::instance()) {
        return;
    }
    static int argc = 1;
    static std::string name = programName;
    static char* argv[] = {name.data(), nullptr};
    new QCoreApplication(argc, argv);
}

} // namespace orvello::testing
