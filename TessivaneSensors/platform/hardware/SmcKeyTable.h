#pragma once

// The key list of the SMC stand-in, built from the machine's hardware monitors: every hwmon chip
// (temperatures, voltages, currents, power, fans) and every thermal zone that has no hwmon chip
// of its own. Keys follow the SMC's naming: four printable ASCII characters, "T" for a
// temperature, "V" volts, "I" amperes, "P" watts, "F<n>Ac" / "F<n>Mx" for the speed and top speed
// of fan n, plus "#KEY" (the key count) and "FNum" (the fan count).
//
// Listing the keys reads only folder names; values are read live from their attribute file when
// asked for, so a table may outlive a sensor that goes away (its read then fails). The machine's
// table is kept between snapshots while its chips stay the same (`current`).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TessivaneSensors {

/// What a hwmon attribute file measures, which fixes its unit and scale.
enum class HwmonQuantity {
    temperature,  ///< millidegree Celsius
    voltage,      ///< millivolt
    current,      ///< milliampere
    power,        ///< microwatt
    fanSpeed,     ///< revolutions per minute
};

namespace HwmonValue {

/// The attribute text (a decimal integer, white space around it allowed) in the SMC's units:
/// degrees Celsius, volts, amperes, watts or rpm. Absent for anything but a whole number.
std::optional<double> scale(HwmonQuantity quantity, std::string_view text);

/// The four bytes of an SMC "flt " value: the IEEE 754 single of `value`, little-endian.
std::array<std::uint8_t, 4> encodeFloat(float value);

/// The SMC key of sensor `index` of chip `chip`: `letter`, the chip as one character and the
/// index as two, each from the 62 characters 0-9 A-Z a-z. Absent when chip or index is too large.
std::optional<std::string> keyName(char letter, unsigned chip, unsigned index);

}  // namespace HwmonValue

/// One key of the table.
struct SmcKey {
    std::string name;  ///< four bytes
    std::string type;  ///< four type characters, such as "flt " or "ui32"
    std::uint32_t size = 0;
    /// Fixed value bytes (the counters) or, when empty, read from the attribute file at `file`.
    std::vector<std::uint8_t> fixedValue;
    std::string file;
    HwmonQuantity quantity = HwmonQuantity::temperature;
};

class SmcKeyTable {
public:
    /// The most keys an SMC key list holds.
    static constexpr std::size_t maximumKeys = 65536;
    /// The most fans the SMC numbers ("F0Ac" to "FFAc").
    static constexpr std::size_t maximumFans = 16;

    /// Lists the keys of the chips under `sysRoot`/class/hwmon and the zones under
    /// `sysRoot`/class/thermal. Missing folders give an empty table (with its two counters).
    static SmcKeyTable scan(const std::filesystem::path& sysRoot);

    /// The keys in ascending byte order of their names, "#KEY" and "FNum" included.
    const std::vector<SmcKey>& keys() const { return keys_; }
    const SmcKey* find(std::string_view name) const;

    /// The current value bytes of `key` (exactly `key.size` of them); absent when its attribute
    /// cannot be read or does not hold a whole number.
    static std::optional<std::vector<std::uint8_t>> value(const SmcKey& key);

    /// A non-zero identity of the set of sensor chips under `sysRoot` (chip names and the
    /// devices their class links lead to): it changes when a chip appears or goes away.
    static std::uint64_t chipIdentity(const std::filesystem::path& sysRoot);

    /// The key table and chip identity of `sysRoot` as `scan` and `chipIdentity` give them, kept
    /// and given again while the entries of class/hwmon and class/thermal and the targets of
    /// their links are unchanged, so that a snapshot costs a listing and a readlink per entry
    /// instead of a scan of every chip folder. A tree whose class entries are folders rather than
    /// links (a fixture) is scanned every time. Safe for concurrent use.
    struct Current {
        std::shared_ptr<const SmcKeyTable> table;
        std::uint64_t identity = 0;
    };
    static Current current(const std::filesystem::path& sysRoot);

private:
    std::vector<SmcKey> keys_;
};

}  // namespace TessivaneSensors
