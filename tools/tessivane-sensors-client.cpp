// tessivane-sensors-client: an example of the main application's side of the sensor socket.
// It asks a running companion for its readings through `SensorClient` and prints each outcome
// as JSON: {"reply":<the decoded reply>,"request":...,"status":...}, one object per line when
// standard output is not a terminal, indented for reading when it is. The companion answers
// only a client that runs from a bundle sealed as the main application ("com.zarvik.orvanta");
// the build seals this program as such (see README). The requests are in `usage` below.
//
// The whole command line is read before anything is sent, so a bad request sends nothing.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/platform/DescriptorExhaustion.h"
#include "TessivaneSensors/platform/HomeFolder.h"
#include "TessivaneSensors/platform/codesign/CodeCheck.h"
#include "TessivaneSensors/platform/codesign/TrustStore.h"
#include "TessivaneSensors/platform/process/ProcessStat.h"
#include "TessivaneSensors/platform/process/SealedProgramStart.h"
#include "TessivaneSensors/platform/process/SystemCallFilters.h"
#include "TessivaneSensors/wire/SensorClient.h"
#include "TessivaneSensors/wire/SensorTransport.h"
#include "tools/support/HomeRelativePath.h"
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
    "  disk [FOLDER]                 size a folder of the home folder (default: the home folder),\n"
    "                                named relative to it, as ~/FOLDER or by its absolute path\n"
    "Without a request: sensors, batteries, process (this client), inventory, disk.\n"
    "\n"
    "  --once           ask for the sensor snapshot once; by default a snapshot without a value\n"
    "                   (a companion's first one), or a companion not listening yet, is asked\n"
    "                   again for up to 3 seconds\n"
    "  -h, --help       show this help\n"
    "  --version        show the version\n"
    "\n"
    "A folder-size exchange that times out is tried up to 3 times before the job is given up.\n"
    "Exit status: 0 when every request was answered and every job succeeded, 1 when one was not\n"
    "(each such failure is named in one line on standard error), 2 for a bad command line.\n";

/// Standard output and error are written with the C library's streams: the C++ standard streams
/// (and with them the C++ locales) are never started, which spares every one-shot run their start.
void writeLine(std::FILE* stream, std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

void complain(const std::string& line) { writeLine(stderr, "tessivane-sensors-client: " + line); }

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

/// What the run learnt: whether everything succeeded, which exchanges failed (with what the
/// first failure of each kind met), and the lines that name the failures of exchanges that
/// went well (a folder that could not be sized, a refused quit), each once, in the order met.
struct Outcome {
    bool succeeded = true;
    std::map<SensorClientResult::Status, SensorClient::Failure> failures;
    std::vector<std::string> problems;

    void fail(std::string line) {
        succeeded = false;
        for (const std::string& known : problems)
            if (known == line) return;
        problems.push_back(std::move(line));
    }
};

/// Prints replies for people (indented) on a terminal, and one line each for programs.
class Printer {
public:
    Printer() : options_{.escapeSlashes = false, .pretty = ::isatty(STDOUT_FILENO) == 1} {}

    /// Prints one outcome (`failure`: what the call met when it did not connect); true when it
    /// connected.
    template <typename Reply>
    bool print(std::string_view request, SensorClientResult::Status status, const std::optional<Reply>& reply,
               const SensorClient::Failure& failure, Outcome& outcome) {
        std::string text;
        if constexpr (std::is_same_v<Reply, SensorSnapshot> || std::is_same_v<Reply, ProcessInventorySnapshot>) {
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
        writeLine(stdout, std::move(text));
        const bool connected = status == SensorClientResult::Status::connected;
        if (!connected) {
            outcome.succeeded = false;
            outcome.failures.emplace(status, failure);
        }
        return connected;
    }

private:
    Json::EncodeOptions options_;
};

/// Whether some reading of `snapshot` carries a value.
bool holdsAValue(const SensorSnapshot& snapshot) {
    return std::any_of(snapshot.readings.begin(), snapshot.readings.end(),
                       [](const SensorReading& reading) { return reading.value.has_value(); });
}

/// The sensor snapshot. Unless `once`, a snapshot without a single value and a companion not
/// listening yet (one just started) are asked again for a little while: a companion's first
/// snapshot may hold no reading at all (its readers have not found their keys yet) or only
/// readings without values (CPU activity is measured between two requests, and a machine without
/// hardware monitors has nothing else to show).
void readSensors(bool once, Printer& printer, Outcome& outcome) {
    const auto giveUp = std::chrono::steady_clock::now() + readingsPatience;
    for (;;) {
        SensorClient::Failure failure;
        SensorClientResult result = SensorClient::read(&failure);
        const bool again = result.status == SensorClientResult::Status::missing ||
                           (result.snapshot && !holdsAValue(*result.snapshot));
        if (!again || once || std::chrono::steady_clock::now() + readingsRetry > giveUp) {
            printer.print("sensors", result.status, result.snapshot, failure, outcome);
            return;
        }
        std::this_thread::sleep_for(readingsRetry);
    }
}

/// Why the folder `relative` of `home` cannot be sized, as far as this client (the same user)
/// can see it: the companion opens each folder on the way without following a symbolic link,
/// and says no more than that the job failed.
std::string folderProblem(const std::filesystem::path& home, const std::string& relative) {
    std::filesystem::path folder = home;
    for (const std::filesystem::path& part : std::filesystem::path(relative)) {
        folder /= part;
        struct stat status {};
        if (::lstat(folder.c_str(), &status) != 0) return std::strerror(errno);
        if (S_ISLNK(status.st_mode)) return "a symbolic link on the way (" + folder.string() + "), which is not followed";
        if (!S_ISDIR(status.st_mode)) return "not a folder";
    }
    if (::access(folder.c_str(), R_OK | X_OK) != 0) return std::strerror(errno);
    return "the companion could not open or list it (a folder on a volume that is not local?)";
}

/// The folder as a person names it: the home folder and the relative path.
std::string folderName(const StorageDirectorySnapshot& snapshot) {
    if (snapshot.relativePath.empty()) return printable(snapshot.homePath);
    return printable((std::filesystem::path(snapshot.homePath) / snapshot.relativePath).string());
}

/// Starts a directory job and polls it until it has ended (or a minute has passed); a job that
/// did not complete counts as a failure, named on standard error.
void sizeFolder(const std::string& relativePath, Printer& printer, Outcome& outcome) {
    StorageDirectoryRequest request;
    request.action = StorageDirectoryRequest::Action::start;
    request.jobID = UUID::random();
    request.relativePath = relativePath;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        SensorClient::Failure failure;
        StorageDirectoryClientResult result = retried([&] { return SensorClient::readStorage(request, &failure); });
        const bool running = result.snapshot && (result.snapshot->phase == StorageDirectorySnapshot::Phase::listing ||
                                                 result.snapshot->phase == StorageDirectorySnapshot::Phase::sizing);
        if (!running || std::chrono::steady_clock::now() > giveUp) {
            if (!printer.print("disk", result.status, result.snapshot, failure, outcome) || !result.snapshot) return;
            const StorageDirectorySnapshot& snapshot = *result.snapshot;
            using Phase = StorageDirectorySnapshot::Phase;
            if (snapshot.phase == Phase::failed)
                outcome.fail("cannot size " + folderName(snapshot) + ": " +
                             printable(folderProblem(snapshot.homePath, snapshot.relativePath)));
            else if (snapshot.phase == Phase::cancelled)
                outcome.fail("the companion cancelled sizing " + folderName(snapshot));
            else if (snapshot.phase != Phase::complete)
                outcome.fail("the companion had not finished sizing " + folderName(snapshot) + " after a minute");
            return;
        }
        request.action = StorageDirectoryRequest::Action::poll;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

/// The companion's own bundle beside this client's in the build's bundles folder, when it is
/// there: the program to start, which the client trusts (the build folder's unsealed copy is
/// trusted by no client).
std::optional<std::filesystem::path> companionBeside() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    // <bundles>/Tessivane Sensors Client.app/Contents/MacOS/<program>
    const std::filesystem::path companion = self.parent_path().parent_path().parent_path().parent_path() /
                                            "Tessivane Sensors.app" / "Contents" / "MacOS" / "Tessivane Sensors";
    if (!std::filesystem::is_regular_file(companion, error)) return std::nullopt;
    return companion;
}

/// When this client does not run from a bundle sealed as the main application, the line that
/// says to run it from its bundle: the companion answers no other client, and refuses it without
/// a word. Absent when it runs sealed, or when its seal fails for another reason (a trust store
/// that cannot be used, say), which the other lines name.
std::optional<std::string> unsealedClient() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    // <Name>.app/Contents/MacOS/<program>
    const std::filesystem::path bundle = self.parent_path().parent_path().parent_path();
    if (self.parent_path().filename() == "MacOS" && self.parent_path().parent_path().filename() == "Contents" &&
        bundle.extension() == ".app") {
        const std::optional<SigningRequirement> requirement =
            SensorTransport::createSigningRequirement(SensorTransport::applicationID);
        if (!requirement) return std::nullopt;
        const CodeSigningResult sealed = CodeCheck::checkStaticCode(
            bundle, *requirement, CodeCheckFlags::noNetworkAccess, TrustStore::processDefault());
        if (sealed.ok() || (sealed.error != CodeSigningError::unsealed &&
                            sealed.error != CodeSigningError::requirementUnsatisfied))
            return std::nullopt;
    }
    // The build's own sealed copy: <build>/bundles/... beside <build>/tessivane-sensors-client.
    const std::filesystem::path beside = self.parent_path() / "bundles" / "Tessivane Sensors Client.app" /
                                         "Contents" / "MacOS" / self.filename();
    const std::string copy = std::filesystem::is_regular_file(beside, error)
                                 ? beside.string()
                                 : "<build>/bundles/Tessivane Sensors Client.app/Contents/MacOS/tessivane-sensors-client";
    return "this client does not run from a bundle sealed as the main application, and the companion answers no "
           "other client: run \"" + printable(copy) + "\" instead";
}

/// When the companion's lock file beside `socketPath` keeps every companion from starting (it
/// must be an empty regular file of this user, mode 0600, with one link, and a companion that
/// finds it otherwise ends at once without a word): what is wrong with it. Looked at with lstat
/// only: a client that opened or locked it, even for a moment, could make a companion starting
/// then step aside as already running.
std::optional<std::string> lockFileProblem(const std::string& socketPath) {
    if (socketPath.empty()) return std::nullopt;
    const std::filesystem::path lock =
        std::filesystem::path(socketPath).parent_path() / std::string(SensorTransport::lockFile);
    struct stat info {};
    std::string wrong;
    if (::lstat(lock.c_str(), &info) != 0) {
        if (errno == ENOENT) return std::nullopt;  // a companion makes it when it starts
        wrong = "cannot be examined (" + std::string(std::strerror(errno)) + ")";
    } else if (S_ISLNK(info.st_mode)) {
        wrong = "is a symbolic link";
    } else if (!S_ISREG(info.st_mode)) {
        wrong = "is not a regular file";
    } else if (info.st_uid != ::geteuid()) {
        wrong = "belongs to user " + std::to_string(info.st_uid);
    } else if (info.st_size != 0) {
        wrong = "holds " + std::to_string(info.st_size) + " bytes";
    } else if (info.st_nlink != 1) {
        wrong = "has " + std::to_string(info.st_nlink) + " links";
    } else if ((info.st_mode & 0777) != 0600) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 0777));
        wrong = "has mode " + std::string(mode);
    } else {
        return std::nullopt;
    }
    return "no companion is listening, and none can start: its lock file \"" + printable(lock.string()) + "\" " +
           wrong + ", and a companion ends at once, without a word, unless that file is empty, private (0600), "
           "this user's own and has one link; remove it while no companion runs";
}

/// Seconds for a person, with two decimals.
std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

/// Why a check could not be made, for the errno `error` of a want of descriptors or memory.
std::string wantOf(int error) {
    return isDescriptorExhaustion(error) ? "for want of descriptors: " + whyDescriptorsShort(error, "client")
                                         : "for want of memory";
}

/// The line for a companion the peer check refused for a cause a person can name and act on
/// (the check's `refusal`), in place of the general line about seals and the trust store; absent
/// for every other refusal.
std::optional<std::string> namedRefusal(const SensorClient::Failure& failure) {
    switch (failure.refusal) {
        case CodeSigningError::belowMinimumBuild: {
            // The check's words name the release and the floor; the store that sets the floor is
            // what a person would look at next.
            const std::optional<std::string> source =
                TrustStore::processDefaultMinimumBuildSource(SensorTransport::companionID);
            return "this client refuses the program serving the socket as an older release than this machine "
                   "trusts: " + printable(failure.refusalMessage) + (source ? " (set by " + *source + ")" : "") +
                   "; start the companion's current release; nothing was sent";
        }
        case CodeSigningError::peerFiltered:
            // The seal is not in question: any filter's supervisor could act in the companion.
            return "this client refuses the program serving the socket because it runs under a system-call filter "
                   "(seccomp), which no companion may (" + std::string(SystemCallFilters::usualSources) +
                   "); run both programs outside such a sandbox; nothing was sent";
        default:
            return std::nullopt;
    }
}

/// What both programs need for the companion and this client to trust each other.
constexpr std::string_view trustRule =
    "both programs must run from bundles sealed by an identity that the trust store trusts (a "
    "development build reads the store named by TESSIVANE_TRUST_STORE; see README)";

/// Why no companion answered at the socket.
std::string whyMissing(const SensorClient::Failure& failure) {
    if (std::optional<std::string> lock = lockFileProblem(failure.socketPath)) return std::move(*lock);
    const std::optional<std::filesystem::path> companion = companionBeside();
    return "no companion is listening (start it from its sealed bundle, e.g. \"" +
           printable(companion ? companion->string()
                               : "<build>/bundles/Tessivane Sensors.app/Contents/MacOS/Tessivane Sensors") +
           "\" --diagnostics)";
}

/// Why this client would not talk to the program serving the socket.
std::string whyUntrusted(const SensorClient::Failure& failure) {
    if (failure.checkUnmadeFor != 0)
        return "this client could not check the program serving the socket " + wantOf(failure.checkUnmadeFor) +
               "; nothing was sent";
    if (std::optional<std::string> named = namedRefusal(failure)) return std::move(*named);
    if (const std::optional<std::string> store = TrustStore::processDefaultProblem()) return printable(*store);
    return "this client does not trust the program serving the socket: " + std::string(trustRule);
}

/// Why an exchange ran out of time; `socket` names the socket for a sentence (or is empty).
std::string whyTimedOut(const SensorClient::Failure& failure, const std::string& socket) {
    // A client the companion never answers hears that first, however the exchange ended.
    if (std::optional<std::string> unsealed = unsealedClient()) return std::move(*unsealed);
    if (failure.checkSeconds)  // its own time ran out: nothing was refused
        return "this client could not finish checking the companion in time: the check took " +
               seconds(*failure.checkSeconds) + " s, and an exchange allows " + seconds(SensorClient::exchangeSeconds) +
               " s (the check hashes every byte of the companion's sealed bundle, too many for this machine as busy "
               "as it is); nothing was sent";
    if (failure.notTaken)
        return "the companion did not take the connection in time (it is busy, stopped or stalled, or has no "
               "descriptor left to take it, which it then says on its standard error)";
    if (!failure.socketProblem.empty())
        return "cannot connect to the companion's socket" + socket + ": " + printable(failure.socketProblem);
    if (SystemCallFilters::thisProcessFiltered())
        return "the companion closed the connection without a reply: it refuses a client that runs under a "
               "system-call filter (seccomp), and this client does (" + std::string(SystemCallFilters::usualSources) +
               "); run both programs outside such a sandbox";
    return "the companion closed the connection without a reply in time, as it does when it does not trust this "
           "client, when it has no descriptor left to check it (its ulimit -n too low; it then says so on its "
           "standard error), when a newer request took this one's place (another client's folder-size job replaces "
           "this client's), or when it ended; to be trusted, " + std::string(trustRule);
}

/// What a failure usually means, once per kind of failure, for the person who ran the client;
/// `failures` holds what the first failure of each kind met.
void explain(const std::map<SensorClientResult::Status, SensorClient::Failure>& failures) {
    using Status = SensorClientResult::Status;
    for (const auto& [status, failure] : failures) {
        const std::string socket = failure.socketPath.empty() ? "" : " " + printable(failure.socketPath);
        switch (status) {
        case Status::missing:
            complain(whyMissing(failure));
            break;
        case Status::untrusted:
            complain(whyUntrusted(failure));
            break;
        case Status::timeout:
            complain(whyTimedOut(failure, socket));
            break;
        case Status::invalid:
            complain("a reply of the companion was refused (too long, malformed or not fresh): is the companion of "
                     "another version than this client?");
            break;
        case Status::unavailable:
            complain("cannot use the companion's socket" + socket + ": " +
                     printable(failure.socketProblem.empty() ? "the connection failed" : failure.socketProblem));
            break;
        case Status::connected:
            break;
        }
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
                SensorClient::Failure failure;
                const AccessoryBatteryClientResult result = SensorClient::readAccessoryBatteries(&failure);
                printer.print("batteries", result.status, result.snapshot, failure, outcome);
            });
        } else if (request == "inventory") {
            jobs.push_back([](Printer& printer, Outcome& outcome) {
                SensorClient::Failure failure;
                const ProcessInventoryClientResult result = SensorClient::readInventory(&failure);
                printer.print("inventory", result.status, result.snapshot, failure, outcome);
            });
        } else if (request == "process") {
            jobs.push_back([processes = parseProcesses(next("a process"))](Printer& printer, Outcome& outcome) {
                SensorClient::Failure failure;
                const ProcessDetailClientResult result = SensorClient::readProcesses(processes, &failure);
                printer.print("process", result.status, result.snapshot, failure, outcome);
            });
        } else if (request == "quit") {
            AppQuitRequest quit;
            quit.process = parseProcess(next("PID:SECONDS:MICROSECONDS"));
            quit.bundleIdentifier = next("a bundle identifier");
            // The companion closes the connection on a request it cannot take, without a word.
            if (!quit.process.isValid())
                throw UsageError("quit needs a start time above 0 seconds, not " + quit.process.id());
            if (!quit.isValid())
                throw UsageError("quit needs the bundle identifier of another application (letters, digits, \"-\", "
                                 "\"_\" and \".\" between names; not the main application, the companion or "
                                 "the Finder), not '" + printable(quit.bundleIdentifier) + "'");
            jobs.push_back([quit](Printer& printer, Outcome& outcome) {
                SensorClient::Failure failure;
                const AppQuitClientResult result = SensorClient::requestQuit(quit, &failure);
                if (printer.print("quit", result.status, result.response, failure, outcome) && result.response &&
                    result.response->outcome != AppQuitResponse::Outcome::requested)
                    outcome.fail("the companion refused to have process " + std::to_string(quit.process.pid) +
                                 " quit: it asks only a regular application of this user that runs with that start "
                                 "time and bundle identifier");
            });
        } else if (request == "disk") {
            std::string path;
            if (i + 1 < arguments.size() && !isRequestWord(arguments[i + 1])) {
                const std::string& folder = arguments[++i];
                // An absolute path is taken in the home folder the companion sizes in.
                path = homeRelativePath(folder, folder.starts_with('/') ? HomeFolder::accountHome() : std::string());
            }
            jobs.push_back([path](Printer& printer, Outcome& outcome) { sizeFolder(path, printer, outcome); });
        } else {
            throw UsageError("unknown request '" + request + "'");
        }
    }

    Printer printer;
    Outcome outcome;
    for (const auto& job : jobs) job(printer, outcome);
    for (const std::string& problem : outcome.problems) complain(problem);
    explain(outcome.failures);
    return outcome.succeeded ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything else but "--help" and "--version" (which open no connection): a descriptor
    // table no other process shares.
    if (!asksForUsageOrVersion(argc, argv)) TessivaneSensors::SealedProgramStart::begin(argv);
    return run({"tessivane-sensors-client", usage}, argc, argv, runRequests);
}
