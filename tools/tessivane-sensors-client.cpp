// tessivane-sensors-client: an example of the main application's side of the sensor socket.
// It asks a running companion for its readings through `SensorClient` and prints each outcome
// as JSON: {"reply":<the decoded reply>,"request":...,"status":...}, one object per line when
// standard output is not a terminal, indented for reading when it is. The companion answers
// only a client that runs from a bundle sealed as the main application ("com.zarvik.orvanta");
// the build seals this program as such (see README). The requests are in `usage` below.
//
// The whole command line is read before anything is sent, so a bad request sends nothing.

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/platform/process/ProcessStat.h"
#include "TessivaneSensors/platform/process/SealedProgramStart.h"
#include "TessivaneSensors/wire/SensorClient.h"
#include "tools/support/ToolCommandLine.h"

using namespace TessivaneSensors;
using namespace TessivaneSensors::ToolCommandLine;

namespace {

constexpr std::string_view usage =
    "usage: tessivane-sensors-client [--once] [REQUEST]...\n"
    "\n"
    "Asks the running companion for its readings and prints each reply as JSON.\n"
    "\n"
    "  sensors                       the sensor snapshot (version 2, else version 1)\n"
    "  batteries                     accessory batteries\n"
    "  inventory                     this user's processes\n"
    "  process PID[:SEC:USEC][,...]  process details (start time looked up when not given)\n"
    "  quit PID:SEC:USEC BUNDLE-ID   ask the companion to have that application quit\n"
    "  disk [RELATIVE-PATH]          size a folder of the home folder (default: the home folder)\n"
    "Without a request: sensors, batteries, process (this client), inventory, disk.\n"
    "\n"
    "  --once           ask for the sensor snapshot once; by default a snapshot without readings\n"
    "                   (a companion's first one), or a companion not listening yet, is asked\n"
    "                   again for up to 3 seconds\n"
    "  -h, --help       show this help\n"
    "  --version        show the version\n"
    "\n"
    "A folder-size exchange that times out is tried up to 3 times before the job is given up.\n"
    "Exit status: 0 when every request was answered and every job succeeded, 1 when one was not,\n"
    "2 for a bad command line.\n";

constexpr std::string_view requestWords[] = {"sensors", "batteries", "inventory", "process", "quit", "disk"};

/// How long a snapshot without readings is asked for again, and how often.
constexpr auto readingsPatience = std::chrono::seconds(3);
constexpr auto readingsRetry = std::chrono::milliseconds(250);

/// A folder-size exchange that timed out (a busy machine can make one miss its deadline) is tried
/// this many times in all before the job is given up: asking again for the same job is safe, and
/// one slow exchange should not lose a job that has been running for a while.
constexpr int exchangeAttempts = 3;

template <typename Exchange>
auto retried(const Exchange& exchange) {
    for (int attempt = 1;; ++attempt) {
        auto result = exchange();
        if (result.status != SensorClientResult::Status::timeout || attempt == exchangeAttempts) return result;
        std::this_thread::sleep_for(readingsRetry);
    }
}

bool isRequestWord(std::string_view word) {
    for (std::string_view known : requestWords)
        if (word == known) return true;
    return false;
}

/// "PID" (start time of the live process) or "PID:SECONDS:MICROSECONDS".
ProcessDetailRequest parseProcess(std::string_view text) {
    const std::size_t colon = text.find(':');
    ProcessDetailRequest request;
    request.pid = number<std::int32_t>("process", text.substr(0, colon), 1, INT32_MAX);
    if (colon == std::string_view::npos) {
        const std::optional<ProcessStartTime> start = ProcessStat::startTimeOf(request.pid);
        if (!start) throw UsageError("no process " + std::string(text));
        request.startSeconds = start->seconds;
        request.startMicroseconds = start->microseconds;
        return request;
    }
    const std::string_view rest = text.substr(colon + 1);
    const std::size_t second = rest.find(':');
    if (second == std::string_view::npos) throw UsageError("give PID or PID:SECONDS:MICROSECONDS, not " + std::string(text));
    request.startSeconds = number<std::uint64_t>("the start seconds", rest.substr(0, second), 0, UINT64_MAX);
    request.startMicroseconds = number<std::uint64_t>("the start microseconds", rest.substr(second + 1), 0, 999999);
    return request;
}

std::vector<ProcessDetailRequest> parseProcesses(std::string_view text) {
    std::vector<ProcessDetailRequest> requests;
    for (;;) {
        const std::size_t comma = text.find(',');
        requests.push_back(parseProcess(text.substr(0, comma)));
        if (comma == std::string_view::npos) return requests;
        text.remove_prefix(comma + 1);
    }
}

/// What the run learnt: whether everything succeeded, and which failures it met.
struct Outcome {
    bool succeeded = true;
    std::set<SensorClientResult::Status> failures;
};

/// Prints replies for people (indented) on a terminal, and one line each for programs.
class Printer {
public:
    Printer() : options_{.escapeSlashes = false, .pretty = ::isatty(STDOUT_FILENO) == 1} {}

    /// Prints one outcome; true when it connected.
    template <typename Reply>
    bool print(std::string_view request, SensorClientResult::Status status, const std::optional<Reply>& reply,
               Outcome& outcome) {
        std::string text;
        if constexpr (std::is_same_v<Reply, SensorSnapshot>) {
            // A running client prints a snapshot per exchange: one line is written directly,
            // the same bytes as the document below gives.
            if (reply && !options_.pretty) {
                text = "{\"reply\":" + reply->encode(options_.escapeSlashes) + ",\"request\":";
                Json::appendString(text, request, options_.escapeSlashes);
                text += ",\"status\":";
                Json::appendString(text, rawValue(status), options_.escapeSlashes);
                text += '}';
            }
        }
        if (text.empty()) {
            nlohmann::json line = {{"request", request}, {"status", rawValue(status)}};
            if (reply) line["reply"] = reply->toJson();
            text = Json::encode(line, options_);
        }
        std::cout << text << '\n' << std::flush;
        const bool connected = status == SensorClientResult::Status::connected;
        if (!connected) {
            outcome.succeeded = false;
            outcome.failures.insert(status);
        }
        return connected;
    }

private:
    Json::EncodeOptions options_;
};

/// The sensor snapshot. Unless `once`, a snapshot without readings (a companion's first, before
/// its readers have found their keys) and a companion not listening yet (one just started) are
/// asked again for a little while.
void readSensors(bool once, Printer& printer, Outcome& outcome) {
    const auto giveUp = std::chrono::steady_clock::now() + readingsPatience;
    for (;;) {
        SensorClientResult result = SensorClient::read();
        const bool again = result.status == SensorClientResult::Status::missing ||
                           (result.snapshot && result.snapshot->readings.empty());
        if (!again || once || std::chrono::steady_clock::now() + readingsRetry > giveUp) {
            printer.print("sensors", result.status, result.snapshot, outcome);
            return;
        }
        std::this_thread::sleep_for(readingsRetry);
    }
}

/// Starts a directory job and polls it until it has ended (or a minute has passed); a job that
/// did not complete counts as a failure.
void sizeFolder(const std::string& relativePath, Printer& printer, Outcome& outcome) {
    StorageDirectoryRequest request;
    request.action = StorageDirectoryRequest::Action::start;
    request.jobID = UUID::random();
    request.relativePath = relativePath;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        StorageDirectoryClientResult result = retried([&] { return SensorClient::readStorage(request); });
        const bool running = result.snapshot && (result.snapshot->phase == StorageDirectorySnapshot::Phase::listing ||
                                                 result.snapshot->phase == StorageDirectorySnapshot::Phase::sizing);
        if (!running || std::chrono::steady_clock::now() > giveUp) {
            if (printer.print("disk", result.status, result.snapshot, outcome) &&
                result.snapshot->phase != StorageDirectorySnapshot::Phase::complete)
                outcome.succeeded = false;
            return;
        }
        request.action = StorageDirectoryRequest::Action::poll;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

/// What a failure usually means, once per kind of failure, for the person who ran the client.
void explain(const std::set<SensorClientResult::Status>& failures) {
    using Status = SensorClientResult::Status;
    constexpr std::string_view trust =
        "both programs must run from bundles sealed by an identity that the trust store trusts (a "
        "development build reads the store named by TESSIVANE_TRUST_STORE; see README)";
    for (Status status : failures) {
        if (status == Status::missing)
            std::cerr << "tessivane-sensors-client: no companion is listening (start it, e.g. with "
                         "\"tessivane-sensors --diagnostics\")\n";
        else if (status == Status::untrusted)
            std::cerr << "tessivane-sensors-client: this client does not trust the program serving the socket: "
                      << trust << "\n";
        else if (status == Status::timeout)
            std::cerr << "tessivane-sensors-client: the companion closed the connection without a reply in time; "
                         "when that happens every time, it usually means it does not trust this client: "
                      << trust << "\n";
    }
}

int runRequests(std::vector<std::string>& arguments) {
    bool once = false;
    if (!arguments.empty() && arguments.front() == "--once") {
        once = true;
        arguments.erase(arguments.begin());
    }
    if (arguments.empty())
        arguments = {"sensors", "batteries", "process", std::to_string(::getpid()), "inventory", "disk"};

    // The whole command line first: a mistake anywhere sends nothing.
    std::vector<std::function<void(Printer&, Outcome&)>> jobs;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string request = arguments[i];
        auto next = [&](const char* what) -> std::string {
            if (i + 1 >= arguments.size()) throw UsageError(request + " needs " + what);
            return arguments[++i];
        };
        if (isHelp(request)) throw HelpRequested{};
        if (request == "sensors") {
            jobs.push_back([once](Printer& printer, Outcome& outcome) { readSensors(once, printer, outcome); });
        } else if (request == "batteries") {
            jobs.push_back([](Printer& printer, Outcome& outcome) {
                const AccessoryBatteryClientResult result = SensorClient::readAccessoryBatteries();
                printer.print("batteries", result.status, result.snapshot, outcome);
            });
        } else if (request == "inventory") {
            jobs.push_back([](Printer& printer, Outcome& outcome) {
                const ProcessInventoryClientResult result = SensorClient::readInventory();
                printer.print("inventory", result.status, result.snapshot, outcome);
            });
        } else if (request == "process") {
            jobs.push_back([processes = parseProcesses(next("a process"))](Printer& printer, Outcome& outcome) {
                const ProcessDetailClientResult result = SensorClient::readProcesses(processes);
                printer.print("process", result.status, result.snapshot, outcome);
            });
        } else if (request == "quit") {
            AppQuitRequest quit;
            quit.process = parseProcess(next("PID:SECONDS:MICROSECONDS"));
            quit.bundleIdentifier = next("a bundle identifier");
            jobs.push_back([quit](Printer& printer, Outcome& outcome) {
                const AppQuitClientResult result = SensorClient::requestQuit(quit);
                if (printer.print("quit", result.status, result.response, outcome) &&
                    result.response->outcome != AppQuitResponse::Outcome::requested)
                    outcome.succeeded = false;
            });
        } else if (request == "disk") {
            std::string path;
            if (i + 1 < arguments.size() && !isRequestWord(arguments[i + 1])) {
                path = arguments[++i];
                if (path.starts_with("/"))
                    throw UsageError("disk takes a folder relative to the home folder, not " + path);
            }
            jobs.push_back([path](Printer& printer, Outcome& outcome) { sizeFolder(path, printer, outcome); });
        } else {
            throw UsageError("unknown request '" + request + "'");
        }
    }

    Printer printer;
    Outcome outcome;
    for (const auto& job : jobs) job(printer, outcome);
    explain(outcome.failures);
    return outcome.succeeded ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything else: a descriptor table no other process shares.
    TessivaneSensors::SealedProgramStart::begin(argv);
    return run({"tessivane-sensors-client", usage}, argc, argv, runRequests);
}
