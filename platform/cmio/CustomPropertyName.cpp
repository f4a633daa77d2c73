/*
 * Converts between property addresses and their fixed-width textual names. Both directions share
 * the same printable test and the same limit of four digits, so a name that parses is rebuilt
 * character for character.
 */
#include "cmio/CustomPropertyName.h"

#include <cstdio>

namespace orvello::cmio {

namespace {

bool isPrintable(char c)
{
    return c >= 0x20 && c <= 0x7e;
}

std::optional<FourCharCode> parseCode(std::string_view text)
{
    if (text.size() != 4) {
        return std::nullopt;
    }
    for (const char c : text) {
        if (!isPrintable(c)) {
            return std::nullopt;
        }
    }
    return fourCharCodeFromString(text);
}

// Appends the highest byte first. On failure the characters before the bad one remain in out, so
// callers discard the string.
bool appendCode(std::string& out, FourCharCode code)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((code >> shift) & 0xff);
        if (!isPrintable(c)) {
            return false;
        }
        out.push_back(c);
    }
    return true;
}

} // namespace

std::optional<PropertyAddress> parseCustomPropertyName(std::string_view name)
{
    // "4cc_" + 4 + "_" + 4 + "_" + 4 digits
    constexpr std::size_t kLength = 18;
    // The length is tested first, which keeps the indexing below in range: selector at 4 to 7,
    // scope at 9 to 12, digits at 14 to 17.
    if (name.size() != kLength || name.substr(0, 4) != "4cc_" || name[8] != '_' ||
        name[13] != '_') {
        return std::nullopt;
    }
    const auto selector = parseCode(name.substr(4, 4));
    const auto scope = parseCode(name.substr(9, 4));
    if (!selector || !scope) {
        return std::nullopt;
    }
    PropertyElement element = 0;
    for (const char c : name.substr(14, 4)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // "0012" runs through 0, 0, 1 and 12. Four digits reach at most 9999, so this cannot
        // overflow.
        element = element * 10 + PropertyElement(c - '0');
    }
    return PropertyAddress{*selector, *scope, element};
}

std::optional<std::string> customPropertyName(const PropertyAddress& address)
{
    // %04u sets a minimum width, not a maximum: 10000 would give five digits and a name the parser
    // rejects.
    if (address.element > 9999) {
        return std::nullopt;
    }
    std::string name = "4cc_";
    if (!appendCode(name, address.selector)) {
        return std::nullopt;
    }
    name.push_back('_');
    if (!appendCode(name, address.scope)) {
        return std::nullopt;
    }
    char element[8];
    std::snprintf(element, sizeof element, "_%04u", unsigned(address.element));
    name += element;
    return name;
}

} // namespace orvello::cmio
