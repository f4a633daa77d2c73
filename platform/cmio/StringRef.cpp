#include "cmio/StringRef.h"

namespace orvello::cmio {

struct OpaqueString {
    std::string text;
};

StringRef stringCreate(std::string_view text)
{
    return new OpaqueString{std::string(text)};
}

std::string_view stringView(StringRef string)
{
    return string ? std::string_view(string->text) : std::string_view();
}

std::string stringCopy(StringRef string)
{
    return string ? string->text : std::string();
}

void stringRelease(StringRef string)
{
    delete string;
}

} // namespace orvello::cmio
