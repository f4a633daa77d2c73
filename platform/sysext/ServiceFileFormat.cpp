/*
 * Turns commands and values into text that desktop entries and systemd units read back unchanged,
 * and moves such text to and from disk. Both Exec builders pass each word through
 * isWritableInServiceFile() before escaping it, so a word holding a line break is refused.
 * percentEncoded() and percentDecoded() are inverses, used for recorded values. readKeyFileGroup()
 * returns values raw and leaves any decoding to its caller. Writing and removing report failure by
 * returning false, and their message pointer may be null.
 */
#include "sysext/ServiceFileFormat.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace orvello::sysext {

namespace {

constexpr std::uintmax_t kMaximumKeyFileSize = 64 * 1024;

// Length of the UTF-8 sequence starting at text[index], or 0 if it is not a
// valid one (overlong forms and surrogates included).
std::size_t utf8SequenceLength(std::string_view text, std::size_t index)
{
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(text[i]);
    };
    const unsigned char lead = byte(index);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    // The high bits of the lead byte give the length, and its remaining bits begin the code point.
    // A stray continuation byte, or a lead of 0xF8 and above, matches no case and is refused.
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    // Must come before the continuation bytes are read: a sequence cut off by the end of the text
    // would otherwise be read past it.
    if (index + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(index + i) & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (byte(index + i) & 0x3F);
    }
    // Indexed by length: the smallest code point that needs that many bytes. C3 A9 decodes to
    // (0x03 << 6) | 0x29 = 0xE9 and passes; C0 80 decodes to 0, which is below 0x80, and is
    // refused as overlong.
    constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kSmallest[length] || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// strchr() also matches the terminating NUL, so a zero byte would count as reserved. The caller
// has refused such words beforehand.
bool isReservedInDesktopExec(char c)
{
    // The Desktop Entry rules: an argument holding one of these is quoted.
    return std::strchr(" \t\n\"'\\><~|&;$*?#()`", c) != nullptr;
}

std::string errnoText(int error)
{
    return std::system_category().message(error);
}

} // namespace

bool isWritableInServiceFile(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Looking at the first byte of each sequence is enough, since continuation bytes are 0x80
        // or above and cannot be one of these.
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::optional<std::string> desktopEntryExecValue(const std::vector<std::string>& command)
{
    if (command.empty() || command.front().empty() ||
        command.front().find('=') != std::string::npos) {
        return std::nullopt;
    }
    std::string quotedLine;
    for (std::size_t index = 0; index < command.size(); ++index) {
        const std::string& word = command[index];
        if (!isWritableInServiceFile(word)) {
            return std::nullopt;
        }
        // An empty argument must be quoted, or it would disappear between two spaces and shift the
        // arguments after it.
        bool isQuoted = index == 0 || word.empty();
        for (char c : word) {
            isQuoted = isQuoted || isReservedInDesktopExec(c);
        }
        if (index > 0) {
            quotedLine += ' ';
        }
        if (isQuoted) {
            quotedLine += '"';
        }
        for (char c : word) {
            // Within the double quotes only these four characters take a backslash. The '%' below
            // is doubled in unquoted words as well, because field codes are read there too.
            if (isQuoted && (c == '"' || c == '`' || c == '$' || c == '\\')) {
                quotedLine += '\\';
            }
            if (c == '%') {
                quotedLine += '%';
            }
            quotedLine += c;
        }
        if (isQuoted) {
            quotedLine += '"';
        }
    }
    // Exec is a string value: its escapes are undone before the quoting, so
    // every backslash of the quoted line is written twice.
    std::string value;
    value.reserve(quotedLine.size() + 8);
    // The argument a$b stands as "a\$b" in the quoted line and as "a\\$b" in the value.
    for (char c : quotedLine) {
        if (c == '\\') {
            value += '\\';
        }
        value += c;
    }
    return value;
}

std::optional<std::string> systemdExecValue(const std::vector<std::string>& command)
{
    if (command.empty() || command.front().empty() || command.front().front() != '/') {
        return std::nullopt;
    }
    std::string value;
    for (std::size_t index = 0; index < command.size(); ++index) {
        const std::string& word = command[index];
        if (!isWritableInServiceFile(word)) {
            return std::nullopt;
        }
        if (index > 0) {
            value += ' ';
        }
        value += '"';
        // One pass is enough here, as no second layer of string escapes follows. The word a"b%c
        // becomes "a\"b%%c".
        for (char c : word) {
            switch (c) {
            case '\\':
            case '"':
                value += '\\';
                value += c;
                break;
            case '%':
                value += "%%";
                break;
            case '$':
                value += "$$";
                break;
            default:
                value += c;
            }
        }
        value += '"';
    }
    return value;
}

std::string percentEncoded(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool isPlain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                             (byte >= '0' && byte <= '9') || std::strchr("/._-~", c) != nullptr;
        // For a zero byte strchr() finds its own terminator, so the extra test is what turns that
        // byte into %00. The '%' itself is not plain and becomes %25, which keeps the encoding
        // reversible.
        if (isPlain && c != '\0') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

std::optional<std::string> percentDecoded(std::string_view text)
{
    const auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Two characters must follow the '%'. In "%4" both i + 2 and the size are 2, so it is
        // refused; "%2F" has size 3 and yields 2 * 16 + 15 = 47, the '/'.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        decoded += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own increment then moves past the last of them.
        i += 2;
    }
    return decoded;
}

std::optional<std::map<std::string, std::string, std::less<>>>
readKeyFileGroup(const std::filesystem::path& path, std::string_view group)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // A missing file makes file_size() fail, so it ends here as well, before anything is opened.
    if (error || size > kMaximumKeyFileSize) {
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::map<std::string, std::string, std::less<>> keys;
    // Keys above the first group header belong to no group and are skipped.
    bool isInGroup = false;
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto begin = line.find_first_not_of(" \t");
        if (begin == std::string::npos || line[begin] == '#' || line[begin] == ';') {
            continue;
        }
        if (line[begin] == '[') {
            const auto end = line.find(']', begin);
            // For "[Desktop Entry]" begin is 0 and end is 14, so the 13 characters between are
            // compared. A header without ']' matches no group, and the keys under it are skipped.
            isInGroup = end != std::string::npos &&
                        std::string_view(line).substr(begin + 1, end - begin - 1) == group;
            continue;
        }
        if (!isInGroup) {
            continue;
        }
        // Only the first '=' separates, so "Exec = a=b" gives the key "Exec" and the value "a=b".
        // Spaces after the value are kept.
        const auto equals = line.find('=', begin);
        if (equals == std::string::npos) {
            continue;
        }
        std::string key = line.substr(begin, equals - begin);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) {
            key.pop_back();
        }
        auto valueBegin = line.find_first_not_of(" \t", equals + 1);
        std::string value =
            valueBegin == std::string::npos ? std::string() : line.substr(valueBegin);
        // emplace() leaves an existing key alone, which also holds when the same group header
        // appears again further down.
        keys.emplace(std::move(key), std::move(value));
    }
    // An empty map means that the file was readable but held no keys in this group, unlike the
    // empty optional above.
    return keys;
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view text,
                         std::string* error)
{
    // The error code is passed in rather than read from errno here, because the cleanup calls made
    // before a failure is reported may overwrite errno. Returning false lets callers return the
    // result directly.
    const auto fail = [&](const std::string& what, int code) {
        if (error) {
            *error = what + " " + path.parent_path().string() + ": " + errnoText(code);
        }
        return false;
    };
    std::error_code directoryError;
    std::filesystem::create_directories(path.parent_path(), directoryError);
    if (directoryError) {
        return fail("Cannot create the folder", directoryError.value());
    }
    std::random_device random;
    // Placed in the target's own directory because rename() cannot cross file systems. If the name
    // is already taken, O_EXCL makes the open fail instead of writing into that file.
    const auto temporary = path.parent_path() / ("." + path.filename().string() + "." +
                                                 std::to_string(random() % 1000000) + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return fail("Cannot write into the folder", errno);
    }
    std::size_t written = 0;
    // write() may take only part of the text, so the loop continues from what was accepted. Empty
    // text skips it and produces an empty file.
    while (written < text.size()) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            // A return of 0 sets no errno, so EIO is reported in its place.
            const int code = count < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(temporary.c_str());
            return fail("Cannot write into the folder", code);
        }
        written += std::size_t(count);
    }
    // The mode is given explicitly: the umask must not make the file
    // unreadable for the session's autostart reader.
    ::fchmod(fd, 0644);
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return fail("Cannot write into the folder", code);
    }
    // Readers of the path see the old file until this call succeeds; a failure at any earlier step
    // leaves that file as it was.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return fail("Cannot replace the file in the folder", code);
    }
    return true;
}

bool removeFileIfPresent(const std::filesystem::path& path, std::string* error)
{
    // unlink() does not follow a symbolic link: the link is removed and its target stays.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
        return true;
    }
    if (error) {
        *error = "Cannot remove " + path.string() + ": " + errnoText(errno);
    }
    return false;
}

} // namespace orvello::sysext
