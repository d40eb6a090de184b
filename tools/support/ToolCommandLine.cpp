#include "tools/support/ToolCommandLine.h"

#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/native/settings/SettingStore.h"
#include "TessivaneSensors/platform/SystemLog.h"

namespace TessivaneSensors::ToolCommandLine {

namespace {

/// Results must reach standard output; a tool whose output could not be written has failed.
int flushed(const Tool& tool, int status) {
    std::cout.flush();
    if (std::cout) return status;
    std::cerr << tool.name << ": cannot write standard output\n";
    return 1;
}

}  // namespace

std::string_view version() { return TESSIVANE_VERSION; }

bool isHelp(std::string_view argument) { return argument == "--help" || argument == "-h"; }

std::string printable(std::string_view text) { return SystemLog::singleLine(text); }

void refuseNumber(std::string_view option, std::string_view text, double minimum, double maximum) {
    // Whole bounds read as whole numbers ("2147483647", not "2.14748e+09").
    const auto bound = [](double value) {
        std::ostringstream out;
        if (std::floor(value) == value && std::fabs(value) < 1e18)
            out << std::fixed << std::setprecision(0) << value;
        else
            out << value;
        return out.str();
    };
    throw UsageError(std::string(option) + " needs a number from " + bound(minimum) + " to " + bound(maximum) +
                     ", not '" + printable(text) + "'");
}

int run(const Tool& tool, int argc, char** argv, const std::function<int(std::vector<std::string>&)>& body) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        if (!arguments.empty() && isHelp(arguments.front())) throw HelpRequested{};
        if (!arguments.empty() && arguments.front() == "--version") {
            std::cout << tool.name << ' ' << version() << '\n';
            return flushed(tool, 0);
        }
        // An error report leaves the machine: the person who ran the tool is told where to.
        setErrorReportSendObserver([name = std::string(tool.name)](const Url& address, std::string_view location,
                                                                   std::string_view message) {
            std::cerr << name + ": sending an error report (" + printable(location) + ": " + printable(message) +
                             ") to " + printable(address.absoluteString()) + "\n"
                      << std::flush;
        });
        startSettingsReporting();
        return flushed(tool, body(arguments));
    } catch (const HelpRequested&) {
        std::cout << tool.usage;
        return flushed(tool, 0);
    } catch (const UsageError& error) {
        std::cout.flush();
        std::cerr << tool.name << ": " << printable(error.what()) << " (see " << tool.name << " --help)\n";
        return 2;
    } catch (const Failure& error) {
        std::cout.flush();
        std::cerr << tool.name << ": " << printable(error.what()) << '\n';
        return 1;
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << tool.name << ": " << (tool.describeFailure ? tool.describeFailure(error) : printable(error.what()))
                  << '\n';
        return 1;
    }
}

}  // namespace TessivaneSensors::ToolCommandLine
