#pragma once

// What both ends of the sensor socket share: the app group and the names in its container, the
// request words, every byte limit, the bundle and team identifiers, the application bundle names
// and the release addresses. The socket operations of the same namespace are declared in
// SensorTransportSocket.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

/// The maker's web host: a setting of the build, the same host as the client configuration's
/// service address.
#ifndef TESSIVANE_MAKER_WEB_HOST
#define TESSIVANE_MAKER_WEB_HOST "tessivane.com"
#endif

namespace TessivaneSensors {
class SigningRequirement;  // TessivaneSensors/platform/codesign/SigningRequirement.h
}

namespace TessivaneSensors::SensorTransport {

/// App-group identifier shared with the main application: the team, a dot, the application id.
inline constexpr std::string_view group = "Q7M2VX9KLT.com.zarvik.orvanta";
/// Name of the Unix-domain socket in the group container.
inline constexpr std::string_view endpoint = "sensors-v1.sock";
/// Name of the companion's single-instance lock file beside it.
inline constexpr std::string_view lockFile = "sensors-v1.lock";
/// Name of the on-demand launch request file in the group container.
inline constexpr std::string_view onDemandRequest = "sensors-on-demand-request";

// Request words: 9 bytes each, the last a line feed, compared byte for byte, no NUL.
inline constexpr std::string_view request = "snapshot\n";                  ///< sensor snapshot, version 1
inline constexpr std::string_view extendedRequest = "sensors2\n";          ///< sensor snapshot, version 2
inline constexpr std::string_view accessoryBatteryRequest = "battery1\n";  ///< accessory batteries
inline constexpr std::string_view processRequest = "process1\n";          ///< process details; a body follows
inline constexpr std::string_view quitRequest = "quitapp1\n";             ///< ask an application to quit; a body follows
inline constexpr std::string_view inventoryRequest = "appview1\n";        ///< process inventory of the caller's user
inline constexpr std::string_view storageRequest = "diskview\n";          ///< directory-size job; a body follows
inline constexpr std::size_t requestWordLength = 9;

// Byte limits (and one entry limit), as signed 64-bit counts.
/// Default limit of send and receive; reply limit of "process1\n", "battery1\n" and "quitapp1\n".
inline constexpr std::int64_t maximumPacket = 16384;
/// Largest body of "process1\n" and "quitapp1\n".
inline constexpr std::int64_t maximumProcessRequest = 2048;
/// Reply limit of "snapshot\n", "sensors2\n" and "appview1\n".
inline constexpr std::int64_t maximumInventoryPacket = 262144;
/// Largest body of "diskview\n".
inline constexpr std::int64_t maximumStorageRequest = 8192;
/// Reply limit of "diskview\n".
inline constexpr std::int64_t maximumStoragePacket = 1048576;
/// Most entries in one directory snapshot.
inline constexpr std::int64_t maximumStorageEntries = 4096;

// Values shared with the main application's collector and account code; the companion reads none.
inline constexpr std::int64_t maximumCollectorBytes = 8388608;
inline constexpr std::string_view collectorVersion = "1.3.0";
inline constexpr std::array<std::int64_t, 5> collectorIntervalMinutes{5, 10, 15, 30, 60};
inline constexpr std::int64_t collectorDefaultIntervalMinutes = 15;
inline constexpr std::string_view accountConfigurationFilename = "tessivane.conf";
inline constexpr std::int64_t maximumAccountSessionBytes = 4000;

/// Bundle identifier of the main application: the only client the server accepts.
inline constexpr std::string_view applicationID = "com.zarvik.orvanta";
/// Bundle identifier of the companion itself: the only server the client accepts.
inline constexpr std::string_view companionID = "com.zarvik.orvanta.sensors";
/// The maker's code-signing team identifier.
inline constexpr std::string_view teamIdentifier = "Q7M2VX9KLT";
/// The companion's bundle name in the Applications folder, and its former name.
inline constexpr std::string_view sensorsApplicationName = "Tessivane Sensors.app";
inline constexpr std::string_view sensorsHistoricalApplicationName = "Orvanta Sensors.app";


/// Base of update downloads (trailing slash included).
inline constexpr std::string_view sensorsDownloadsURL = "https://" TESSIVANE_MAKER_WEB_HOST "/assets/downloads/";
/// The release manifest the update check fetches.
inline constexpr std::string_view sensorsReleaseURL =
    "https://" TESSIVANE_MAKER_WEB_HOST "/assets/downloads/tessivane-sensors.json";

/// The code-signing requirement text a peer with `identifier` must satisfy: for the main
/// application an Apple-anchored signature with its identifier and the App Store marker, the
/// TestFlight marker or the maker's team; for the companion the maker's team and its identifier.
/// Absent for every other identifier (compared exactly, letter case included).
std::optional<std::string> signingRequirementText(std::string_view identifier);

/// `signingRequirementText(identifier)` compiled by the code-signing layer; absent for every
/// other identifier and whenever the text does not compile. Never throws.
std::optional<SigningRequirement> createSigningRequirement(std::string_view identifier);

/// The folder applications are installed in: `$TESSIVANE_APPLICATIONS_DIR` when set to an
/// absolute path, else `~/Applications`.
std::filesystem::path applicationsDirectory();

/// Where the companion is, or would be, installed, evaluated afresh on every call: the current
/// bundle name when something exists there, else the former name when something exists there,
/// else the current name. Existence follows symbolic links.
std::filesystem::path sensorsInstalledApplicationURL();

/// The app-group container of `group`; absent when the platform has none for this user.
std::optional<std::filesystem::path> groupContainer();

/// Asks for the next plain start of the companion to count as on demand: atomically replaces
/// the request file in the group container with the current Unix time (shortest exact decimal,
/// always with a fraction). Throws `std::system_error`: `no_such_file_or_directory` without a
/// group container, `operation_canceled` when `cancellation` was requested (nothing is written),
/// or the file system's error. Never leaves a partly written file.
void requestOnDemandLaunch(std::stop_token cancellation = {});

/// The request file's text for Unix time `seconds`: shortest decimal that reads back exactly,
/// never in exponent form, an integral time ending in ".0".
std::string onDemandRequestText(double seconds);

/// Whether request file content `text` asks for an on-demand launch at Unix time `now`: the whole
/// text (at most 32 bytes, untrimmed) is a number no more than 30 s before `now` and not after it.
bool isOnDemandRequest(std::string_view text, double now);

/// The companion's side: reads the request file (at most 33 bytes; a longer file, a symbolic
/// link or a file not owned by the effective user is ignored) and, when it holds a current
/// request, atomically resets it to "0" so that one request serves one launch. `now` is the
/// Unix time; false whenever anything is missing or unreadable.
bool consumeOnDemandRequest(double now);

}  // namespace TessivaneSensors::SensorTransport
