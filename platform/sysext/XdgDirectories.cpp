/*
 * Resolves the per-user base directories from the environment, with the password database as the
 * last source for the home directory. A relative value counts as unset, so callers get an absolute
 * path or nothing; whether the directory exists is not checked.
 */
#include "sysext/XdgDirectories.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace orvello::sysext {

namespace {

std::optional<std::filesystem::path> absoluteFromEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    // An empty value fails here too, since its first character is the terminator.
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> homeDirectory()
{
    if (auto home = absoluteFromEnvironment("HOME")) {
        return home;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit.
    std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 ||
        result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] != '/') {
        return std::nullopt;
    }
    // pw_dir points into buffer, so the path must be copied out before returning.
    return std::filesystem::path(result->pw_dir);
}

} // namespace

std::optional<std::filesystem::path> xdgConfigHome()
{
    if (auto configHome = absoluteFromEnvironment("XDG_CONFIG_HOME")) {
        return configHome;
    }
    if (auto home = homeDirectory()) {
        return *home / ".config";
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> xdgRuntimeDirectory()
{
    return absoluteFromEnvironment("XDG_RUNTIME_DIR");
}

} // namespace orvello::sysext
