#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvello {

// The application bundle: the tree a program was started from. Programs live
// in bin/ or libexec/orvello/, resources in share/orvello/, in the build tree
// and in the installed tree alike.
//
// Immutable after construction; thread-safe.
class Bundle {
public:
    // The bundle of the running program, found from /proc/self/exe.
    static const Bundle& main();

    // A bundle whose resources are in the given directory. Its info values
    // come from the file "Info" there: one "key=value" per line.
    explicit Bundle(std::filesystem::path resourcesDirectory);

    const std::filesystem::path& resourcesDirectory() const { return resourcesDirectory_; }

    // "<resources>/<name>.<extension>" (or "<name>" with an empty extension),
    // if that file exists. Names with a path separator or ".." give nothing.
    std::optional<std::filesystem::path> pathForResource(std::string_view name,
                                                         std::string_view extension) const;

    // An info value such as "CFBundleShortVersionString"; nothing if missing.
    std::optional<std::string> infoValue(std::string_view key) const;

    // The directory holding the running program's executable.
    static std::filesystem::path executableDirectory();

    // The prefix of the tree the running program belongs to (the parent of
    // bin/, or the grandparent of libexec/orvello/).
    static std::filesystem::path installPrefix();

private:
    std::filesystem::path resourcesDirectory_;
    std::map<std::string, std::string, std::less<>> info_;
};

} // namespace orvello
