#include "systemcheck/SystemCheck.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace orvello::systemcheck {

namespace {

std::string homeDirectory()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    if (const passwd* entry = ::getpwuid(::getuid());
        entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return "/";
}

std::string kernelRelease()
{
    utsname name{};
    return ::uname(&name) == 0 ? std::string(name.release) : std::string("unknown");
}

} // namespace

SystemProbes::SystemProbes()
    : files_(CheckFiles::system()), commands_(CommandRunner::system()),
      pipeWire_(PipeWireProbe::system()), portal_(CameraPortalProbe::system()),
      videoNodes_(VideoNodeProbe::system())
{
}

SystemProbes::~SystemProbes() = default;

SystemCheck::Environment SystemProbes::environment(std::string programVersion)
{
    SystemCheck::Environment environment;
    environment.files = files_.get();
    environment.commands = commands_.get();
    environment.pipeWire = pipeWire_.get();
    environment.portal = portal_.get();
    environment.videoNodes = videoNodes_.get();
    environment.homeDirectory = homeDirectory();
    environment.kernelRelease = kernelRelease();
    environment.programVersion = std::move(programVersion);
    environment.ownProcessId = ::getpid();
    return environment;
}

} // namespace orvello::systemcheck
