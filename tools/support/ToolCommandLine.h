#pragma once

// The command-line conventions every tool of this project follows, kept in one place:
//  - "--help" or "-h" prints the tool's usage on standard output and exits with status 0;
//    "--version" prints "<tool> <project version>" and exits with status 0;
//  - a bad command line (an unknown option, a missing or refused value) prints one line saying
//    what is wrong on standard error and exits with status 2;
//  - a failure prints one readable line on standard error (the error's localized description,
//    never its debug form) and exits with status 1;
//  - results go to standard output;
//  - an error report that leaves the machine is announced on standard error, with the address
//    it goes to.
// Text that came from outside (a service's reply, a website's message, a file name) is written
// with its control characters escaped, so it cannot move the cursor, retitle or clear the
// terminal.

#include <charconv>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TessivaneSensors/platform/Url.h"

namespace TessivaneSensors::ToolCommandLine {

/// A bad command line: the tool ends with status 2 after one line with this message.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// An operation failed in a way the tool words itself: status 1 after one line with this message.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Thrown by a tool's parser where it meets "--help" or "-h": the usage is printed, status 0.
struct HelpRequested {};

struct Tool {
    /// The program's name as it introduces its lines ("tessivane-update").
    std::string_view name;
    /// The whole usage text, ending with a line feed.
    std::string_view usage;
    /// The line for a failure the tool does not word itself; absent: the exception's message,
    /// control characters escaped. Tools that talk to a service pass `describe`.
    std::string (*describeFailure)(const std::exception&) = nullptr;
};

/// The project version this build was configured with.
std::string_view version();

/// Runs `body` with the arguments after the program path and maps what it throws to the
/// conventions above; returns the exit status. "--help", "-h" and "--version" as the first
/// argument are answered before `body` runs.
int run(const Tool& tool, int argc, char** argv, const std::function<int(std::vector<std::string>&)>& body);

/// Whether `argument` asks for the usage.
bool isHelp(std::string_view argument);

/// Whether the command line asks for the usage or the version, which `run` answers before
/// anything else of the tool runs (a sealed program answers them before its first step).
bool asksForUsageOrVersion(int argc, char** argv);

/// A one-line, readable description of `error`: the localized description of the shared
/// layer's errors (an HTTP refusal with its status and the service's code), control characters
/// escaped.
std::string describe(const std::exception& error);

/// `text` with line breaks and other control characters written as escapes.
std::string printable(std::string_view text);

/// The address given to `option`: absolute, and one the client's transport rule allows (https,
/// or plain http only to 127.0.0.1 on the ports it names); a `UsageError` says why not.
Url serviceAddress(std::string_view option, std::string_view text);

[[noreturn]] void refuseNumber(std::string_view option, std::string_view text, double minimum, double maximum);

/// A decimal number in [minimum, maximum] given to `option` (whole, for an integral `Number`),
/// else a `UsageError`.
template <typename Number>
Number number(std::string_view option, std::string_view text, Number minimum, Number maximum) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || !(value >= minimum) ||
        !(value <= maximum))
        refuseNumber(option, text, static_cast<double>(minimum), static_cast<double>(maximum));
    return value;
}

}  // namespace TessivaneSensors::ToolCommandLine
