#pragma once

// The release manifest: the JSON document the maker's web host serves beside the update archive,
// describing the one release on offer. Every key is required (a missing key, null or a value of
// the wrong JSON type fails the whole document); keys not listed are ignored. Decoding only
// reads: whether the road accepts the values is its own decision.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace TessivaneSensors {

struct SensorInstallManifest {
    std::int64_t schemaVersion = 0;
    std::string bundleIdentifier;
    std::string teamIdentifier;
    std::string version;
    std::string build;
    std::string minimumMacOS;
    std::vector<std::string> architectures;
    std::string signing;
    bool notarized = false;
    bool stapled = false;
    bool gatekeeperAccepted = false;
    std::string archive;
    std::string sha256;
    std::int64_t bytes = 0;

    bool operator==(const SensorInstallManifest&) const = default;

    /// Largest document `decode` parses (the road reads at most 8192 bytes anyway).
    static constexpr std::size_t maximumDecodeBytes = 1 << 20;

    /// Strict decoding; throws `JsonDecodeError` (json/JsonReader.h) for anything else.
    static SensorInstallManifest decode(std::string_view bytes);
    /// The JSON form with the same keys (the project's encoder: compact, sorted keys).
    std::string encode() const;
};

}  // namespace TessivaneSensors
