#include "tools/support/ToolCommandLine.h"

#include <cmath>
#include <cstdio>

#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/native/settings/SettingStore.h"
#include "TessivaneSensors/platform/SystemLog.h"

namespace TessivaneSensors::ToolCommandLine {

namespace {

// The lines here are written with the C library's streams, which the C++ standard streams of the
// tools write through (they stay synchronised with them): a program that does not use the C++
// streams itself, such as the one-shot example client, never starts them, nor the C++ locales.

void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

/// Standard error is unbuffered: each line goes out in one piece.
void writeError(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

/// Results must reach standard output; a tool whose output could not be written has failed.
int flushed(const Tool& tool, int status) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    writeError(std::string(tool.name) + ": cannot write standard output\n");
    return 1;
}

}  // namespace

std::string_view version() { return TESSIVANE_VERSION; }

bool isHelp(std::string_view argument) { return argument == "--help" || argument == "-h"; }

bool asksForUsageOrVersion(int argc, char** argv) {
    return argc > 1 && argv[1] && (isHelp(argv[1]) || std::string_view(argv[1]) == "--version");
}

std::string printable(std::string_view text) { return SystemLog::singleLine(text); }

void refuseNumber(std::string_view option, std::string_view text, double minimum, double maximum) {
    // Whole bounds read as whole numbers ("2147483647", not "2.14748e+09").
    const auto bound = [](double value) {
        char out[64];
        if (std::floor(value) == value && std::fabs(value) < 1e18)
            std::snprintf(out, sizeof out, "%.0f", value);
        else
            std::snprintf(out, sizeof out, "%g", value);  // as a stream writes a double
        return std::string(out);
    };
    throw UsageError(std::string(option) + " needs a number from " + bound(minimum) + " to " + bound(maximum) +
                     ", not '" + printable(text) + "'");
}

int run(const Tool& tool, int argc, char** argv, const std::function<int(std::vector<std::string>&)>& body) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        if (!arguments.empty() && isHelp(arguments.front())) throw HelpRequested{};
        if (!arguments.empty() && arguments.front() == "--version") {
            writeOut(std::string(tool.name) + ' ' + std::string(version()) + '\n');
            return flushed(tool, 0);
        }
        // An error report leaves the machine: the person who ran the tool is told where to.
        setErrorReportSendObserver([name = std::string(tool.name)](const Url& address, std::string_view location,
                                                                   std::string_view message) {
            writeError(name + ": sending an error report (" + printable(location) + ": " + printable(message) +
                       ") to " + printable(address.absoluteString()) + "\n");
        });
        startSettingsReporting();
        return flushed(tool, body(arguments));
    } catch (const HelpRequested&) {
        writeOut(tool.usage);
        return flushed(tool, 0);
    } catch (const UsageError& error) {
        std::fflush(stdout);
        writeError(std::string(tool.name) + ": " + printable(error.what()) + " (see " + std::string(tool.name) +
                   " --help)\n");
        return 2;
    } catch (const Failure& error) {
        std::fflush(stdout);
        writeError(std::string(tool.name) + ": " + printable(error.what()) + '\n');
        return 1;
    } catch (const std::exception& error) {
        std::fflush(stdout);
        writeError(std::string(tool.name) + ": " +
                   (tool.describeFailure ? tool.describeFailure(error) : printable(error.what())) + '\n');
        return 1;
    }
}

}  // namespace TessivaneSensors::ToolCommandLine
