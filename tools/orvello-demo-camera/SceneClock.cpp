#include "SceneClock.h"

#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace orvello::demo {

namespace {

constexpr std::string_view kHeader = "orvello-demo-scene 1";
// A scene clock is a few lines; anything longer is not one.
constexpr std::uintmax_t kMaximumSize = 8192;

template <typename T> bool parseWhole(std::string_view text, T& value)
{
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    return status == std::errc() && end == text.data() + text.size();
}

} // namespace

bool SceneClock::write(const std::filesystem::path& path, std::string* error) const
{
    std::ostringstream text;
    text << kHeader << "\nstart " << startNanoseconds << "\nfps " << framesPerSecond << "\nsize "
         << width << "x" << height << "\nportrait " << portrait.x << " " << portrait.y << " "
         << portrait.side << " " << portrait.path.string() << "\n";
    const std::string contents = text.str();
    const auto temporary = path.string() + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot write " + temporary;
        return false;
    }
    const bool isWritten =
        ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
    const bool isClosed = ::close(fd) == 0;
    if (!isWritten || !isClosed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        *error = "cannot write " + path.string();
        return false;
    }
    return true;
}

std::optional<SceneClock> SceneClock::read(const std::filesystem::path& path, std::string* error)
{
    std::error_code status;
    if (!std::filesystem::is_regular_file(path, status)) {
        *error = "no scene clock at " + path.string();
        return std::nullopt;
    }
    if (std::filesystem::file_size(path, status) > kMaximumSize || status) {
        *error = path.string() + " is not a scene clock";
        return std::nullopt;
    }
    // The clock names a picture to read: only one the user wrote is taken.
    struct stat owner {};
    if (::stat(path.c_str(), &owner) != 0 || owner.st_uid != ::geteuid() ||
        (owner.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error = path.string() + " is not the user's own scene clock (owner or mode)";
        return std::nullopt;
    }
    std::ifstream file(path);
    std::string line;
    if (!std::getline(file, line) || line != kHeader) {
        *error = path.string() + " is not a scene clock";
        return std::nullopt;
    }
    SceneClock clock;
    bool hasStart = false;
    bool hasPortrait = false;
    while (std::getline(file, line)) {
        const auto space = line.find(' ');
        const std::string_view key = std::string_view(line).substr(0, space);
        const std::string_view value = space == std::string::npos
                                           ? std::string_view()
                                           : std::string_view(line).substr(space + 1);
        bool isValid = true;
        if (key == "start") {
            isValid = parseWhole(value, clock.startNanoseconds);
            hasStart = isValid;
        } else if (key == "fps") {
            isValid = parseWhole(value, clock.framesPerSecond) && clock.framesPerSecond >= 1 &&
                      clock.framesPerSecond <= 120;
        } else if (key == "size") {
            const auto x = value.find('x');
            isValid = x != std::string_view::npos && parseWhole(value.substr(0, x), clock.width) &&
                      parseWhole(value.substr(x + 1), clock.height) && clock.width >= 16 &&
                      clock.width <= 4096 && clock.height >= 16 && clock.height <= 4096;
        } else if (key == "portrait") {
            std::istringstream fields{std::string(value)};
            fields >> clock.portrait.x >> clock.portrait.y >> clock.portrait.side;
            std::string rest;
            std::getline(fields >> std::ws, rest);
            clock.portrait.path = rest;
            isValid = !fields.bad() && !rest.empty() && clock.portrait.x >= 0 &&
                      clock.portrait.y >= 0 && clock.portrait.side >= 0;
            hasPortrait = isValid;
        }
        if (!isValid) {
            *error = path.string() + ": a wrong value in \"" + line + "\"";
            return std::nullopt;
        }
    }
    if (!hasStart || !hasPortrait) {
        *error = path.string() + " lacks the scene's start or portrait";
        return std::nullopt;
    }
    return clock;
}

} // namespace orvello::demo
