#include "systemcheck/CheckReport.h"

#include <algorithm>

namespace orvello::systemcheck {

namespace {

const char* statusWord(CheckStatus status)
{
    switch (status) {
    case CheckStatus::ok:
        return "OK     ";
    case CheckStatus::problem:
        return "PROBLEM";
    case CheckStatus::note:
        return "NOTE   ";
    }
    return "NOTE   ";
}

} // namespace

bool CheckReport::isHealthy() const
{
    return std::none_of(lines.begin(), lines.end(),
                        [](const CheckLine& line) { return line.status == CheckStatus::problem; });
}

std::string CheckReport::text() const
{
    std::string text;
    for (const auto& line : lines) {
        text += statusWord(line.status);
        text += ' ';
        text += line.step;
        text += ": ";
        text += line.finding;
        if (line.status == CheckStatus::problem && !line.fix.empty()) {
            text += " Fix: ";
            text += line.fix;
        }
        text += '\n';
    }
    return text;
}

} // namespace orvello::systemcheck
