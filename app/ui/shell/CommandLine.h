#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvello {

// bin/orvello takes one option for its behaviour, --capture-size (which size
// a camera that offers several is opened at); everything else it does is set
// in the settings window. --help and --version print their text and end the
// program before anything else starts (no display, no camera, no second
// instance check); every other argument is left to Qt (-platform, -display).

// The text to print on standard output (then exit with status 0) for the
// arguments after the program name, when they ask for help or the version;
// nothing when the application should start.
std::optional<std::string> informationRequest(const std::vector<std::string>& arguments);

// The value of --capture-size WxH | largest | output (also
// --capture-size=VALUE; the last one counts), as the text to hand to
// capture::CaptureSizePreference::parse: nothing when it is not given. An
// error whose message is the line for standard error (then exit with
// status 2) when the value is missing or not one of those.
struct CaptureSizeOption {
    std::optional<std::string> value;
    std::string error;
};
CaptureSizeOption captureSizeOption(const std::vector<std::string>& arguments);

// Whether the arguments ask for the system check (--check): the report is
// printed and the program ends without starting the application.
bool isCheckRequest(const std::vector<std::string>& arguments);

std::string orvelloHelpText();
std::string orvelloVersionText();

} // namespace orvello
