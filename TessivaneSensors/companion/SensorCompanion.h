#pragma once

// The companion process: its entry point with the mode chosen by the command line, the socket
// server that answers the main application's request words, and the server's output channel.
//
// The server owns the rendezvous in the app-group container: the socket "sensors-v1.sock" and
// the single-instance lock file "sensors-v1.lock". It serves one request per connection, one
// connection at a time, only to a peer that runs as the same user and carries the main
// application's code signature, and never answers a refused or failed request: the connection
// is simply closed.
//
// Standard output carries one compact JSON object with sorted keys per line: first the ready
// line ({"endpoint":...,"ready":true,"uid":...}) that a supervising parent waits for, then, in
// the diagnostic modes only, one line per event.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "TessivaneSensors/wire/AccessoryBatterySnapshot.h"
#include "TessivaneSensors/wire/ProcessDetailRequest.h"
#include "TessivaneSensors/wire/ProcessDetailSnapshot.h"
#include "TessivaneSensors/wire/ProcessInventorySnapshot.h"
#include "TessivaneSensors/wire/SensorSnapshot.h"
#include "TessivaneSensors/wire/StorageDirectoryRequest.h"

namespace TessivaneSensors {
class SensorHardware;        // TessivaneSensors/readers/SensorHardware.h
class StorageDirectoryJobs;  // TessivaneSensors/readers/StorageDirectoryJobs.h
}

namespace TessivaneSensors::SensorCompanion {

/// A server that is not persistent ends this long after its last fully sent reply.
inline constexpr double idleSeconds = 15;
/// The transport time one connection may take.
inline constexpr double connectionSeconds = 0.75;
/// The backlog of the listening socket.
inline constexpr int listenBacklog = 4;

/// One request-word reader, built once per run and kept for the whole run.
struct SensorReader {
    virtual ~SensorReader() = default;
    /// A validated version-2 snapshot, or absent.
    virtual std::optional<SensorSnapshot> snapshot() = 0;
};

/// The directory-size job manager as the server uses it.
struct StorageReader {
    virtual ~StorageReader() = default;
    /// The encoded snapshot answering `request`, or absent.
    virtual std::optional<std::string> reply(const StorageDirectoryRequest& request) = 0;
    /// Cancels the current job and waits until no work of it is left.
    virtual void stop() = 0;
};

/// Where the server takes its figures from and where it meets its clients. Every member left
/// empty means the machine's own; tests pass fixture readers and a short idle time.
struct Environment {
    /// The app-group container folder; absent when there is none.
    std::function<std::optional<std::filesystem::path>()> container;
    /// Built first, before anything else of the run.
    std::function<std::unique_ptr<SensorReader>()> sensors;
    std::function<ProcessDetailSnapshot(const std::vector<ProcessDetailRequest>&)> processDetails;
    /// The inventory of this user's processes, the given peer pid chosen first.
    std::function<std::optional<ProcessInventorySnapshot>(std::int32_t preferredPID)> inventory;
    std::function<std::optional<AccessoryBatterySnapshot>()> accessoryBatteries;
    /// Built after the ready line.
    std::function<std::unique_ptr<StorageReader>()> storage;
    double idleSeconds = SensorCompanion::idleSeconds;

    /// This environment with every empty member set to the machine's own.
    Environment completed() const;
};

/// The run's sensor reader over a `SensorHardware` value (which keeps its key discovery between
/// requests).
std::unique_ptr<SensorReader> makeSensorReader(SensorHardware hardware);
/// The run's job manager over `StorageDirectoryJobs`.
std::unique_ptr<StorageReader> makeStorageReader(std::unique_ptr<StorageDirectoryJobs> jobs);

/// Runs the socket server on the calling thread until it ends, and returns the process's exit
/// status: 0 when the loop ended or another instance holds the lock (printing
/// {"exit":"alreadyRunning"} first when `logging`), 1 for any set-up failure (nothing printed)
/// and when standard output cannot be written.
/// - `logging`: write the diagnostic lines (the ready line is written when `logging` or
///   `controlled`).
/// - `persistent`: never end for lack of requests.
/// - `controlled`: a parent holds the other end of standard input; any event on it (data, end
///   of file, hang-up, error) ends the server.
/// No signal is caught: SIGTERM, SIGINT and SIGHUP end the process at once by their default
/// action (no further line; the socket file stays for the next server to replace at set-up),
/// and the directory-size job's `du` ends with it.
int serve(bool logging, bool persistent, bool controlled, const Environment& environment = {});

/// Writes `object` as one compact JSON line with sorted keys to standard output, unbuffered,
/// when `enabled`. False when it cannot be encoded or written (the server then ends with
/// status 1); true otherwise, also when not enabled.
bool report(const nlohmann::json& object, bool enabled);

/// Whether `arguments` (after the program path) are one of the command lines `main` takes: none,
/// or exactly one of its five options.
bool acceptsArguments(const std::vector<std::string>& arguments);

/// The program's entry: `arguments` are the command-line arguments after the program path.
/// Accepts exactly none or one of "--diagnostics", "--manual-diagnostics", "--on-demand",
/// "--managed-server", "--on-demand-server"; anything else returns 2 at once, printing nothing.
/// The server and diagnostic modes run `serve`; no argument or "--on-demand" runs the
/// companion application (on demand with "--on-demand", or without arguments when the request
/// file holds a fresh request, which is then reset), returning 0 once it has terminated, or 1
/// when the program's own executable cannot be found. Returns the process's exit status.
int main(const std::vector<std::string>& arguments, const Environment& environment = {});

}  // namespace TessivaneSensors::SensorCompanion
