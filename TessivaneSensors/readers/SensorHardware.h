#pragma once

// The sensor snapshot of the "sensors2\n" and "snapshot\n" requests: fan speeds, CPU performance
// readings, the SMC's temperature, voltage, current and power keys, the CPU model, the SMC's
// registry identifier and the built-in battery's capacity, as a version-2 `SensorSnapshot` that
// passes the wire model's validity check and encodes as a receiver's decoding accepts it.
//
// Key access goes through four static operations over an open SMC user client. A whitelist
// refuses, before the device sees it, every request other than reading an entry of the key list,
// the information of an allowed key or the value of an allowed key, so the program can never
// write to the SMC. Key information is cached process-wide so that a known key costs one call.
//
// The value keeps discovery state between requests: each snapshot walks a further part of the
// SMC's key list for at most 0.2 s, probes the keys that look like sensors and remembers those
// that can be read, so that once discovery is done each snapshot reads only known keys.
// Used by the server's request thread only; the value needs no lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "TessivaneSensors/platform/hardware/PowerSupply.h"
#include "TessivaneSensors/platform/hardware/SmcDevice.h"
#include "TessivaneSensors/readers/SensorPerformanceHardware.h"
#include "TessivaneSensors/wire/BatteryCapacity.h"
#include "TessivaneSensors/wire/SensorSnapshot.h"

namespace TessivaneSensors {

class SensorHardware {
public:
    /// The outcome of one structure call: the call's return code (4 for a refused request), the
    /// reply length the device reported (0 when refused) and the reply (empty when refused).
    struct Exchange {
        std::int32_t status = 0;
        std::int64_t length = 0;
        std::vector<std::uint8_t> bytes;

        /// Status 0, an 80-byte reply and result byte 0.
        bool succeeded() const;
    };

    /// What one key read found; a field that was not reached is absent.
    struct KeyRecord {
        std::string key;
        std::int32_t infoStatus = 0;
        std::int64_t infoLength = 0;
        std::optional<std::uint8_t> infoResult;
        std::optional<std::uint32_t> size;
        std::optional<std::string> type;
        std::optional<std::int32_t> readStatus;
        std::optional<std::int64_t> readLength;
        std::optional<std::uint8_t> readResult;
        std::optional<std::string> hex;
        std::optional<double> validatedNumber;

        bool operator==(const KeyRecord&) const = default;
    };

    /// The key metadata cache: key → the record as it stood right after a successful
    /// key-information step. Safe for concurrent use; may drop entries when full.
    class KeyMetadataCache {
    public:
        /// `SensorSnapshot::maximumReadings` plus 32.
        static constexpr std::size_t countLimit = 544;

        std::optional<KeyRecord> find(const std::string& key) const;
        void insert(const std::string& key, const KeyRecord& record);
        void remove(const std::string& key);
        void clear();
        std::size_t size() const;

    private:
        mutable std::mutex mutex_;
        std::unordered_map<std::string, KeyRecord> entries_;
    };

    /// Where a snapshot takes its figures from.
    struct Environment {
        std::filesystem::path sysRoot = "/sys";
        std::filesystem::path procRoot = "/proc";
        /// Seconds of system uptime.
        std::function<double()> uptime;
        /// Given each newly opened SMC connection, returns the one to use (lets a caller watch
        /// the exchanges); absent: the connection as it is.
        std::function<std::unique_ptr<SmcConnection>(std::unique_ptr<SmcConnection>)> connectionFilter;
    };

    /// Result status of a refused exchange.
    static constexpr std::int32_t refusedStatus = 4;
    /// Discovery time per snapshot, in seconds of system uptime.
    static constexpr double discoveryBudget = 0.2;

    /// The machine's sensors under the given roots, with its own CPU performance-state reader.
    explicit SensorHardware(const std::filesystem::path& sysRoot = "/sys",
                            const std::filesystem::path& procRoot = "/proc");
    SensorHardware(Environment environment, std::unique_ptr<SensorPerformanceHardware> performance);
    ~SensorHardware();
    SensorHardware(SensorHardware&&) noexcept;
    SensorHardware& operator=(SensorHardware&&) noexcept;

    /// One validated version-2 snapshot, or absent when a step it cannot do without fails.
    /// Opens the SMC user client for the call and closes it on every path. Never throws.
    std::optional<SensorSnapshot> snapshot();

    /// The design and full-charge capacity of the one installed built-in battery, or absent.
    static std::optional<BatteryCapacity> batteryCapacity(const std::filesystem::path& sysRoot = "/sys");
    /// The same decision over battery services already read (absent: they could not be listed).
    static std::optional<BatteryCapacity> batteryCapacity(const std::optional<std::vector<BatteryService>>& services);

    /// One structure call, or a refusal (reported, status 4, no call) for anything outside the
    /// whitelist: key at index (empty key, size 0, index below 65536), or key information / read
    /// value (index 0) of "#KEY", "FNum", a fan maximum key or a key with a sensor unit; size at
    /// most 32 always.
    static Exchange exchange(SmcConnection& connection, std::string_view key, std::uint8_t command,
                             std::uint32_t size = 0, std::uint32_t index = 0);
    /// The little-endian 32-bit field at `offset`; 0 (reported) when `bytes` is too short.
    static std::uint32_t little32(std::span<const std::uint8_t> bytes, std::int64_t offset);
    /// The value of `bytes` of SMC type `type` when it decodes and passes the checks for `key`.
    static std::optional<double> number(std::span<const std::uint8_t> bytes, std::string_view type,
                                        std::string_view key);
    /// Reads `key`: its information (from the cache when known), then its value.
    static KeyRecord read(SmcConnection& connection, std::string_view key);
    /// The process-wide key metadata cache.
    static KeyMetadataCache& keyMetadata();

    /// Whether `key` is "F", one hexadecimal digit and "Mx".
    static bool isFanMaximumKey(std::string_view key);

    // The discovery state, for inspection.
    std::uint64_t registryID() const { return registryID_; }
    std::uint32_t keyCount() const { return keyCount_; }
    std::uint32_t nextIndex() const { return nextIndex_; }
    const std::vector<std::string>& sensorKeys() const { return sensorKeys_; }
    const std::set<std::string>& pendingKeys() const { return pendingKeys_; }
    const std::map<std::string, double>& fanMaximums() const { return fanMaximums_; }
    const std::optional<std::string>& cpuModel() const { return cpuModel_; }

private:
    enum class ProbeOutcome { done, retryLater };
    ProbeOutcome probe(SmcConnection& connection, const std::string& key);
    void resetKeyState(std::uint64_t registryID, std::uint32_t keyCount);

    Environment environment_;
    std::unique_ptr<SensorPerformanceHardware> performance_;
    std::uint64_t registryID_ = 0;
    std::uint32_t keyCount_ = 0;
    std::uint32_t nextIndex_ = 0;
    std::vector<std::string> sensorKeys_;
    std::set<std::string> pendingKeys_;
    std::optional<std::string> cpuModel_;
    bool sensorOrderChanged_ = false;
    std::map<std::string, double> fanMaximums_;
};

}  // namespace TessivaneSensors
