/*
 * Turns an Exec= or ExecStart= value back into its words, or returns nothing when the value is
 * malformed or would be expanded. Both parsers collect characters into a word and push it at a
 * separator, then run undoPercent over the finished words, so percent signs are handled after
 * quoting. The desktop parser undoes the string escapes of the whole value in a pass of its own,
 * while the systemd parser resolves escapes as it splits. Neither returns a partial list: the
 * first offending character ends the parse.
 */
#include "ExecLineParsers.h"

#include <cstring>

namespace orvello::sysext::testing {

namespace {

// "%%" becomes "%"; any other '%' is a field code or specifier: nothing.
std::optional<std::string> undoPercent(const std::string& word)
{
    // "100%%" gives "100%", while "100%" and "%u" give nothing. Pairs are taken from the left, so
    // "%%%" fails on its third sign.
    std::string result;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            result += word[i];
            continue;
        }
        if (i + 1 < word.size() && word[i + 1] == '%') {
            result += '%';
            ++i;
            continue;
        }
        return std::nullopt;
    }
    return result;
}

} // namespace

std::optional<std::vector<std::string>> parseDesktopExec(std::string_view value)
{
    // 1. The string escapes of every desktop entry value.
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            text += value[i];
            continue;
        }
        // A backslash at the very end has nothing to escape.
        if (i + 1 >= value.size()) {
            return std::nullopt;
        }
        switch (value[++i]) {
        case '\\':
            text += '\\';
            break;
        case 's':
            text += ' ';
            break;
        case 'n':
            text += '\n';
            break;
        case 't':
            text += '\t';
            break;
        case 'r':
            text += '\r';
            break;
        default:
            return std::nullopt;
        }
    }
    // 2. The Exec quoting.
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word.empty() so that a quoted empty string still counts as a word: "" in the
    // text pushes an empty argument.
    bool isInWord = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Only a space separates words. A tab or newline that the first pass produced reaches the
        // reserved check below and fails the parse.
        if (c == ' ') {
            if (isInWord) {
                words.push_back(word);
                word.clear();
                isInWord = false;
            }
            continue;
        }
        isInWord = true;
        // A quoted part joins the word around it, so a"b c"d is the single word "ab cd".
        if (c == '"') {
            // The end of the text is tested inside the loop because reaching it is an error. On a
            // closing quote, i stays on that quote and the outer loop steps past it.
            for (++i;; ++i) {
                if (i >= text.size()) {
                    return std::nullopt; // unterminated quote
                }
                if (text[i] == '"') {
                    break;
                }
                if (text[i] == '\\') {
                    // Inside quotes a backslash may precede only a quote, a backtick, a dollar
                    // sign or another backslash. A dollar sign is thus written "\\$" in the file:
                    // the first pass leaves "\$", and this one "$".
                    if (i + 1 >= text.size() || std::strchr("\"`$\\", text[i + 1]) == nullptr) {
                        return std::nullopt;
                    }
                    ++i;
                } else if (text[i] == '`' || text[i] == '$') {
                    return std::nullopt; // must be escaped inside quotes
                }
                word += text[i];
            }
            continue;
        }
        if (std::strchr("\t\n'\\><~|&;$*?#()`", c) != nullptr) {
            return std::nullopt; // reserved outside quotes
        }
        word += c;
    }
    if (isInWord) {
        words.push_back(word);
    }
    // 3. Field codes.
    for (auto& each : words) {
        auto undone = undoPercent(each);
        if (!undone) {
            return std::nullopt;
        }
        each = *undone;
    }
    // A blank value has no words. A program name containing '=' is refused, as the desktop entry
    // format forbids it.
    if (words.empty() || words.front().find('=') != std::string::npos) {
        return std::nullopt;
    }
    return words;
}

std::optional<std::vector<std::string>> parseSystemdExec(std::string_view value)
{
    std::vector<std::string> words;
    std::string word;
    bool isInWord = false;
    // Returns -1 for anything but a hex digit, which keeps a bad digit apart from the digit 0.
    const auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    // A C escape after a backslash at value[i]; appends it and advances i.
    const auto escape = [&](std::size_t& i) -> bool {
        if (i + 1 >= value.size()) {
            return false;
        }
        // From here i is on the character after the backslash. On success it ends on the last
        // character used, so the caller's ++i goes on right behind the escape.
        const char c = value[++i];
        switch (c) {
        case '\\':
        case '"':
        case '\'':
            word += c;
            return true;
        case 'n':
            word += '\n';
            return true;
        case 't':
            word += '\t';
            return true;
        case 's':
            word += ' ';
            return true;
        case 'x': {
            // i is on the 'x', and both digits must exist: "\x4" at the end of the value is
            // refused.
            if (i + 2 >= value.size()) {
                return false;
            }
            const int high = hexValue(value[i + 1]);
            const int low = hexValue(value[i + 2]);
            if (high < 0 || low < 0) {
                return false;
            }
            // "\x41" gives 4 * 16 + 1 = 65, the letter A.
            word += static_cast<char>(high * 16 + low);
            i += 2;
            return true;
        }
        default:
            return false;
        }
    };
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == ' ' || c == '\t') {
            if (isInWord) {
                words.push_back(word);
                word.clear();
                isInWord = false;
            }
            continue;
        }
        isInWord = true;
        // Only the quote character that opened the part closes it, so the other kind is an
        // ordinary character inside.
        if (c == '"' || c == '\'') {
            for (++i;; ++i) {
                if (i >= value.size()) {
                    return std::nullopt;
                }
                if (value[i] == c) {
                    break;
                }
                if (value[i] == '\\') {
                    if (!escape(i)) {
                        return std::nullopt;
                    }
                    continue;
                }
                word += value[i];
            }
            continue;
        }
        if (c == '\\') {
            if (!escape(i)) {
                return std::nullopt;
            }
            continue;
        }
        word += c;
    }
    if (isInWord) {
        words.push_back(word);
    }
    for (auto& each : words) {
        auto undone = undoPercent(each);
        if (!undone) {
            return std::nullopt;
        }
        // Environment substitution: "$$" is a dollar sign, anything else
        // after '$' would be replaced.
        std::string result;
        // "$$HOME" becomes the literal "$HOME"; a single '$' gives up, also at the end of a word.
        for (std::size_t i = 0; i < undone->size(); ++i) {
            if ((*undone)[i] != '$') {
                result += (*undone)[i];
                continue;
            }
            if (i + 1 < undone->size() && (*undone)[i + 1] == '$') {
                result += '$';
                ++i;
                continue;
            }
            return std::nullopt;
        }
        each = result;
    }
    // The program must be an absolute path, so a prefix such as '-' or '@' is refused too. The
    // empty test comes first because front() on an empty string is undefined.
    if (words.empty() || words.front().empty() || words.front().front() != '/') {
        return std::nullopt;
    }
    return words;
}

} // namespace orvello::sysext::testing
