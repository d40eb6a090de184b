// tessivane-sensors-client: an example of the main application's side of the sensor socket.
// It asks a running companion for its readings through `SensorClient` and prints each outcome
// as one JSON line: {"request":...,"status":...,"reply":<the decoded reply>}. The companion
// answers only a client that runs from a bundle sealed as the main application
// ("com.zarvik.orvanta"); the build seals this program as such (see README).
//
//   tessivane-sensors-client [REQUEST]...
//     sensors                       sensor snapshot (version 2, else version 1)
//     batteries                     accessory batteries
//     inventory                     this user's processes
//     process PID[:SEC:USEC][,...]  process details (start time looked up when not given)
//     quit PID:SEC:USEC BUNDLE-ID   ask the companion to have that application quit
//     disk [RELATIVE-PATH]          size a folder of the home folder, polling until the job ends
//   Without a request: sensors, batteries, process (this client), inventory, disk.
//
// Exit status: 0 when every request connected, 1 when one did not, 2 for a bad command line.

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/platform/process/ProcessStat.h"
#include "TessivaneSensors/wire/SensorClient.h"

using namespace TessivaneSensors;

namespace {

struct UsageError {
    std::string message;
};

template <typename Number>
Number parseNumber(std::string_view text, const char* what) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) throw UsageError{std::string("bad ") + what};
    return value;
}

/// "PID" (start time of the live process) or "PID:SECONDS:MICROSECONDS".
ProcessDetailRequest parseProcess(std::string_view text) {
    const std::size_t colon = text.find(':');
    ProcessDetailRequest request;
    request.pid = parseNumber<std::int32_t>(text.substr(0, colon), "pid");
    if (colon == std::string_view::npos) {
        const std::optional<ProcessStartTime> start = ProcessStat::startTimeOf(request.pid);
        if (!start) throw UsageError{"no process " + std::string(text)};
        request.startSeconds = start->seconds;
        request.startMicroseconds = start->microseconds;
        return request;
    }
    const std::string_view rest = text.substr(colon + 1);
    const std::size_t second = rest.find(':');
    if (second == std::string_view::npos) throw UsageError{"give PID or PID:SECONDS:MICROSECONDS"};
    request.startSeconds = parseNumber<std::uint64_t>(rest.substr(0, second), "start seconds");
    request.startMicroseconds = parseNumber<std::uint64_t>(rest.substr(second + 1), "start microseconds");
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

/// Prints one outcome; true when it connected.
template <typename Reply>
bool print(std::string_view request, SensorClientResult::Status status, const std::optional<Reply>& reply) {
    nlohmann::json line = {{"request", request}, {"status", rawValue(status)}};
    if (reply) line["reply"] = reply->toJson();
    std::cout << Json::encode(line) << '\n' << std::flush;
    return status == SensorClientResult::Status::connected;
}

/// Starts a directory job and polls it until it has ended (or a minute has passed).
bool sizeFolder(const std::string& relativePath) {
    StorageDirectoryRequest request;
    request.action = StorageDirectoryRequest::Action::start;
    request.jobID = UUID::random();
    request.relativePath = relativePath;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        StorageDirectoryClientResult result = SensorClient::readStorage(request);
        const bool ended = !result.snapshot || (result.snapshot->phase != StorageDirectorySnapshot::Phase::listing &&
                                                result.snapshot->phase != StorageDirectorySnapshot::Phase::sizing);
        if (ended || std::chrono::steady_clock::now() > giveUp) return print("disk", result.status, result.snapshot);
        request.action = StorageDirectoryRequest::Action::poll;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

int run(std::vector<std::string> arguments) {
    if (arguments.empty())
        arguments = {"sensors", "batteries", "process", std::to_string(::getpid()), "inventory", "disk"};
    bool allConnected = true;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& request = arguments[i];
        auto next = [&](const char* what) -> const std::string& {
            if (i + 1 >= arguments.size()) throw UsageError{request + " needs " + what};
            return arguments[++i];
        };
        bool connected = false;
        if (request == "sensors") {
            const SensorClientResult result = SensorClient::read();
            connected = print(request, result.status, result.snapshot);
        } else if (request == "batteries") {
            const AccessoryBatteryClientResult result = SensorClient::readAccessoryBatteries();
            connected = print(request, result.status, result.snapshot);
        } else if (request == "inventory") {
            const ProcessInventoryClientResult result = SensorClient::readInventory();
            connected = print(request, result.status, result.snapshot);
        } else if (request == "process") {
            const ProcessDetailClientResult result = SensorClient::readProcesses(parseProcesses(next("a process")));
            connected = print(request, result.status, result.snapshot);
        } else if (request == "quit") {
            AppQuitRequest quit;
            quit.process = parseProcess(next("PID:SECONDS:MICROSECONDS"));
            quit.bundleIdentifier = next("a bundle identifier");
            const AppQuitClientResult result = SensorClient::requestQuit(quit);
            connected = print(request, result.status, result.response);
        } else if (request == "disk") {
            std::string path;
            if (i + 1 < arguments.size() && arguments[i + 1].find('/') != 0 &&
                arguments[i + 1] != "sensors" && arguments[i + 1] != "batteries" && arguments[i + 1] != "inventory" &&
                arguments[i + 1] != "process" && arguments[i + 1] != "quit" && arguments[i + 1] != "disk")
                path = arguments[++i];
            connected = sizeFolder(path);
        } else {
            throw UsageError{"unknown request " + request};
        }
        allConnected = allConnected && connected;
    }
    return allConnected ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    } catch (const UsageError& error) {
        std::cerr << "tessivane-sensors-client: " << error.message
                  << "\nusage: tessivane-sensors-client [sensors | batteries | inventory | process PID[:SEC:USEC][,...]"
                     " | quit PID:SEC:USEC BUNDLE-ID | disk [RELATIVE-PATH]]...\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "tessivane-sensors-client: " << error.what() << '\n';
        return 1;
    }
}
