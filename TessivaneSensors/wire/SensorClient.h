#pragma once

// The client half of the sensor socket: the calls with which the main application queries the
// companion over the socket in the shared group container. Each call performs one exchange over
// a fresh connection (`read()` at most two), blocks the calling thread for at most about
// `exchangeSeconds` of socket waiting per exchange plus the peer check, and never throws: every
// failure, from a missing container to a reply that does not validate, becomes one
// `SensorClientResult::Status`. The payload of a result is present exactly when its status is
// `connected`. Calls share no state and may run on several threads at once.
//
// A program that uses them takes a descriptor table of its own first thing in main()
// (`SealedProgramStart::begin`): otherwise a library loaded at its start could leave a process
// behind that reads and writes its connections to the companion.

#include <optional>
#include <string>
#include <vector>

#include "TessivaneSensors/platform/codesign/CodeSigningResult.h"
#include "TessivaneSensors/wire/AccessoryBatterySnapshot.h"
#include "TessivaneSensors/wire/AppQuitRequest.h"
#include "TessivaneSensors/wire/AppQuitResponse.h"
#include "TessivaneSensors/wire/ProcessDetailRequest.h"
#include "TessivaneSensors/wire/ProcessDetailSnapshot.h"
#include "TessivaneSensors/wire/ProcessInventorySnapshot.h"
#include "TessivaneSensors/wire/SensorClientResult.h"
#include "TessivaneSensors/wire/StorageDirectoryRequest.h"
#include "TessivaneSensors/wire/StorageDirectorySnapshot.h"

namespace TessivaneSensors {

/// The outcome of `SensorClient::readAccessoryBatteries()`.
struct AccessoryBatteryClientResult {
    SensorClientResult::Status status = SensorClientResult::Status::unavailable;
    std::optional<AccessoryBatterySnapshot> snapshot;
};

/// The outcome of `SensorClient::readProcesses`.
struct ProcessDetailClientResult {
    SensorClientResult::Status status = SensorClientResult::Status::unavailable;
    std::optional<ProcessDetailSnapshot> snapshot;
};

/// The outcome of `SensorClient::readInventory()`.
struct ProcessInventoryClientResult {
    SensorClientResult::Status status = SensorClientResult::Status::unavailable;
    std::optional<ProcessInventorySnapshot> snapshot;
};

/// The outcome of `SensorClient::requestQuit`.
struct AppQuitClientResult {
    SensorClientResult::Status status = SensorClientResult::Status::unavailable;
    std::optional<AppQuitResponse> response;
};

/// The outcome of `SensorClient::readStorage`.
struct StorageDirectoryClientResult {
    SensorClientResult::Status status = SensorClientResult::Status::unavailable;
    std::optional<StorageDirectorySnapshot> snapshot;
};

namespace SensorClient {

/// Every socket wait of one exchange ends this many seconds after the socket was prepared. The
/// check of the companion runs within the same time: when it ends after the deadline, the
/// exchange ends `timeout` without sending anything.
inline constexpr double exchangeSeconds = 0.75;

/// What a call that did not end `connected` met, for the one line a person reads about it; the
/// status stays the verdict. A call given one fills it in afresh (`read()` keeps that of the
/// exchange whose outcome stands).
struct Failure {
    /// The socket the client tried, or where it would have been when its folder could not be
    /// had; empty when not even that is known.
    std::string socketPath;
    /// What failed with that socket or its folder: the folder or step and the system error's
    /// text. Empty when nothing of the sort failed.
    std::string socketProblem;
    /// Set when the exchange's deadline passed while this client was still checking the
    /// companion, before any verdict on it: the seconds the check took. Nothing was sent.
    std::optional<double> checkSeconds;
    /// Set when the check itself ended in time but the companion had not taken the connection
    /// by the deadline (it is busy or stalled). Nothing was sent.
    bool notTaken = false;
    /// The errno (EMFILE, ENFILE, ENOMEM) when the check of the companion could not be made for
    /// want of descriptors or memory, else 0. The status stays `untrusted`: nothing unchecked is
    /// trusted. Nothing was sent.
    int checkUnmadeFor = 0;
    /// What the check of the companion refused it as, when it did (`untrusted`), and the check's
    /// own words for it (which release it is, and the floor, for `belowMinimumBuild`), so that a
    /// client can name the cause; `none` and empty otherwise. Nothing was sent.
    CodeSigningError refusal = CodeSigningError::none;
    std::string refusalMessage;
};

/// Asks for a version-2 sensor snapshot ("sensors2\n"); when that ends `unavailable` or
/// `timeout`, asks once more for a version-1 snapshot ("snapshot\n"), whose outcome then
/// stands. `missing`, `untrusted` and `invalid` end the call at once.
SensorClientResult read(Failure* failure = nullptr);

/// Asks for the accessory batteries ("battery1\n"); replies of at most 16384 bytes.
AccessoryBatteryClientResult readAccessoryBatteries(Failure* failure = nullptr);

/// Asks for the details of `requests` ("process1\n" with the encoded list as its body); the
/// reply must answer exactly these requests. A list the encoder refuses (empty, more than 8,
/// duplicates, an invalid request) gives `invalid` without connecting.
ProcessDetailClientResult readProcesses(const std::vector<ProcessDetailRequest>& requests,
                                        Failure* failure = nullptr);

/// Asks for the process inventory of this user ("appview1\n"); replies of at most 262144 bytes.
ProcessInventoryClientResult readInventory(Failure* failure = nullptr);

/// Asks the companion to have another application quit ("quitapp1\n" with the encoded request
/// as its body); the reply must echo exactly this request. A request the encoder refuses (for
/// example a protected bundle identifier) gives `invalid` without connecting.
AppQuitClientResult requestQuit(const AppQuitRequest& request, Failure* failure = nullptr);

/// Asks for a directory-size job ("diskview\n" with the encoded request as its body); replies
/// of at most 1048576 bytes, checked against this request. A request the encoder refuses gives
/// `invalid` without connecting.
StorageDirectoryClientResult readStorage(const StorageDirectoryRequest& request, Failure* failure = nullptr);

}  // namespace SensorClient

}  // namespace TessivaneSensors
