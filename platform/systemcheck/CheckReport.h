#pragma once

#include <string>
#include <vector>

namespace orvello::systemcheck {

// How one step of the check came out.
enum class CheckStatus {
    ok,      // this step works
    problem, // this step keeps some program from seeing Orvello Camera; the line says the fix
    note,    // information for a bug report, or a step that does not apply here
};

// One line of the report: the step ("PipeWire", "Firefox profile default"),
// what was found, and for a problem what to do about it. The texts are
// English, written for a user to paste into a bug report.
struct CheckLine {
    std::string step;
    CheckStatus status = CheckStatus::note;
    std::string finding;
    std::string fix; // empty unless status is problem
};

// The check's outcome, line by line, in the order the steps ran.
struct CheckReport {
    std::vector<CheckLine> lines;

    // No line is a problem.
    bool isHealthy() const;

    // The report as text: one line per step, "OK", "PROBLEM" or "NOTE", the
    // step, the finding and, for a problem, "Fix:" and the fix.
    std::string text() const;
};

} // namespace orvello::systemcheck
