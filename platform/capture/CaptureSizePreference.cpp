#include "capture/CaptureSizePreference.h"

#include "foundation/Mutex.h"

#include <charconv>

namespace orvello::capture {

namespace {

struct ProcessPreference {
    Mutex lock;
    CaptureSizePreference preference GUARDED_BY(lock);
};

ProcessPreference& processPreference()
{
    static ProcessPreference instance;
    return instance;
}

std::optional<std::uint32_t> dimension(std::string_view text)
{
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<CaptureSizePreference> CaptureSizePreference::parse(std::string_view text)
{
    if (text == "largest") {
        return largest();
    }
    if (text == "output") {
        return outputSize();
    }
    const auto separator = text.find('x');
    if (separator == std::string_view::npos) {
        return std::nullopt;
    }
    const auto width = dimension(text.substr(0, separator));
    const auto height = dimension(text.substr(separator + 1));
    if (!width || !height || *width > kMaxCaptureWidth || *height > kMaxCaptureHeight) {
        return std::nullopt;
    }
    return covering(*width, *height);
}

std::string CaptureSizePreference::description() const
{
    if (kind == Kind::Largest) {
        return "largest";
    }
    return std::to_string(width) + "x" + std::to_string(height);
}

CaptureSizePreference CaptureSizePreference::processDefault()
{
    auto& shared = processPreference();
    MutexLock guard(shared.lock);
    return shared.preference;
}

void CaptureSizePreference::setProcessDefault(const CaptureSizePreference& preference)
{
    auto& shared = processPreference();
    MutexLock guard(shared.lock);
    shared.preference = preference;
}

} // namespace orvello::capture
