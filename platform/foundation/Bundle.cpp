/*
 * Locates the installed tree from the running executable's path and serves resource files and
 * key=value settings from it. The shared bundle is built on first use: the executable's directory
 * gives the prefix, the prefix gives the resource directory, and the constructor parses that
 * directory's Info file once. Lookups then read the parsed map or probe the file system, and
 * report a miss as an empty optional.
 */
#include "foundation/Bundle.h"

#include <fstream>
#include <system_error>

namespace orvello {

namespace {

std::string trimmed(std::string_view text)
{
    // getline() removes only the "\n", so "\r" is stripped here to let CRLF files parse alike.
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) {
        return {};
    }
    const auto end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

} // namespace

const Bundle& Bundle::main()
{
    static const Bundle bundle(installPrefix() / "share" / "orvello");
    return bundle;
}

Bundle::Bundle(std::filesystem::path resourcesDirectory)
    : resourcesDirectory_(std::move(resourcesDirectory))
{
    // If the file cannot be opened, the loop never runs and info_ stays empty.
    std::ifstream file(resourcesDirectory_ / "Info");
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        // Only the first '=' splits, so "a = b=c" stores "b=c" under "a". emplace() keeps the
        // first value of a repeated key.
        info_.emplace(trimmed(std::string_view(line).substr(0, equals)),
                      trimmed(std::string_view(line).substr(equals + 1)));
    }
}

std::optional<std::filesystem::path> Bundle::pathForResource(std::string_view name,
                                                             std::string_view extension) const
{
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == ".." ||
        extension.find('/') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string fileName(name);
    if (!extension.empty()) {
        fileName += '.';
        fileName += extension;
    }
    auto path = resourcesDirectory_ / fileName;
    std::error_code error;
    // With an error code, a failed probe counts as a miss instead of throwing.
    if (!std::filesystem::is_regular_file(path, error)) {
        return std::nullopt;
    }
    return path;
}

std::optional<std::string> Bundle::infoValue(std::string_view key) const
{
    const auto it = info_.find(key);
    if (it == info_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::filesystem::path Bundle::executableDirectory()
{
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::filesystem::current_path(error);
    }
    return exe.parent_path();
}

std::filesystem::path Bundle::installPrefix()
{
    const auto directory = executableDirectory();
    // "/opt/x/libexec/orvello/tool" and "/opt/x/bin/tool" both give "/opt/x".
    if (directory.filename() == "orvello" && directory.parent_path().filename() == "libexec") {
        return directory.parent_path().parent_path();
    }
    return directory.parent_path();
}

} // namespace orvello
