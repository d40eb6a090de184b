/*
 * Builds one snapshot of accessory batteries from two sources read in turn: power-source
 * descriptions first, then HID battery services, which skip any accessory already reported as a
 * power source. Both append to one list and share an incomplete flag, set when a cap is reached or
 * a record lacks data. Only the HID pass can give up the whole snapshot. The list is then sorted
 * by registry ID and checked against the uptime; `Sources::system` binds the three callables to a
 * `PowerSupply` over the given sysfs root.
 */
#include "TessivaneSensors/readers/AccessoryBatteryHardware.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "TessivaneSensors/platform/hardware/SysfsText.h"
#include "TessivaneSensors/platform/runtime/Clock.h"

namespace TessivaneSensors::AccessoryBatteryHardware {

namespace {

using Transport = AccessoryBatteryReading::Transport;

const PowerProperty* find(const PowerProperties& properties, std::string_view key) {
    auto it = properties.find(key);
    return it == properties.end() ? nullptr : &it->second;
}

// A property of number or Boolean kind under this key reads as absent.
const std::string* text(const PowerProperties& properties, std::string_view key) {
    const PowerProperty* property = find(properties, key);
    return property && property->kind == PowerProperty::Kind::text ? &property->text : nullptr;
}

/// A number (never a Boolean) whose decimal text reads as an unsigned 64-bit integer.
std::optional<std::uint64_t> unsignedNumber(const PowerProperty* property) {
    // A Boolean is refused even when its text would parse; `parseUnsigned` decides which text
    // counts.
    if (!property || property->kind != PowerProperty::Kind::number) return std::nullopt;
    return SysfsText::parseUnsigned(property->text);
}

/// The power-source road: appends its valid, distinct readings.
void readPowerSources(const Sources& sources, std::vector<AccessoryBatteryReading>& readings, bool& incomplete) {
    std::optional<std::vector<PowerProperties>> list = sources.powerSources ? sources.powerSources() : std::nullopt;
    // A missing callable or list adds nothing, and a list longer than `maximumPowerSources` is
    // ignored whole, not cut short.
    if (!list || list->size() > maximumPowerSources) return;
    for (const PowerProperties& description : *list) {
        const PowerProperty* present = find(description, "Is Present");
        // Only a true Boolean counts; a missing flag, or one of another kind, skips the entry.
        if (!present || present->kind != PowerProperty::Kind::boolean || !present->flag) continue;
        const std::string* name = text(description, "Name");
        if (!name) continue;
        std::optional<std::uint64_t> id = unsignedNumber(find(description, "Power Source ID"));
        if (!id || *id == 0) continue;
        const std::string* transportText = text(description, "Transport Type");
        if (!transportText) continue;
        // "Bluetooth LE" is renamed to the raw name `fromRaw` knows; any other text is passed as
        // it is, and text that names no transport skips the entry.
        std::optional<Transport> transport =
            fromRaw<Transport>(*transportText == "Bluetooth LE" ? std::string_view("BluetoothLowEnergy")
                                                                : std::string_view(*transportText));
        if (!transport) continue;

        AccessoryBatteryReading reading;
        reading.registryID = *id;
        reading.name = *name;
        // For example, name "Earbuds" and part "Left" give "Earbuds · Left".
        if (const std::string* part = text(description, "Part Name")) reading.name += " \u00B7 " + *part;
        reading.transport = *transport;
        reading.percent = percent(find(description, "Current Capacity"), find(description, "Max Capacity"));
        reading.sourceID = "power:" + std::to_string(*id);

        // The cap is checked only once a reading is built, so at the cap any further present entry
        // ends this pass as incomplete, even one that would be invalid or a duplicate.
        if (readings.size() == AccessoryBatterySnapshot::maximumReadings) {
            incomplete = true;
            return;
        }
        bool listed = std::any_of(readings.begin(), readings.end(),
                                  [&](const AccessoryBatteryReading& other) { return other.id() == reading.id(); });
        // Invalid readings and repeated ids are dropped without marking the snapshot incomplete.
        if (reading.isValid() && !listed) readings.push_back(std::move(reading));
    }
}

/// The HID road; false when the whole snapshot is to be given up.
bool readHidServices(const Sources& sources, std::vector<AccessoryBatteryReading>& readings, bool& incomplete) {
    std::optional<HidServiceWalk> walk = sources.hidServices ? sources.hidServices() : std::nullopt;
    if (!walk) {
        // Without the HID walk, the power-source readings stand alone, flagged incomplete; with
        // none of them either, there is nothing to report.
        if (readings.empty()) return false;
        incomplete = true;
        return true;
    }
    // Seeded with the power-source IDs, so an HID service that reuses one of them gives up the
    // snapshot.
    std::set<std::uint64_t> known;
    for (const AccessoryBatteryReading& reading : readings) known.insert(reading.registryID);

    std::size_t examined = 0;
    for (const HidBatteryService& service : walk->services) {
        // Every service counts, skipped ones too; the first one past the cap ends the walk.
        if (++examined > maximumHidServices) {
            incomplete = true;
            break;
        }
        const PowerProperty* batteryPercent = find(service.properties, "BatteryPercent");
        if (!batteryPercent) continue;
        const std::string* transportText = text(service.properties, "Transport");
        std::optional<Transport> transport = transportText ? fromRaw<Transport>(*transportText) : std::nullopt;
        if (!transport) continue;
        const std::string* product = text(service.properties, "Product");
        if (!product) {
            incomplete = true;
            continue;
        }
        // Only power-source readings carry a `sourceID`, so this matches an accessory already seen
        // on the first pass by product name and transport.
        bool sameAsPowerSource = std::any_of(readings.begin(), readings.end(), [&](const AccessoryBatteryReading& r) {
            return r.sourceID && r.name == *product && r.transport == *transport;
        });
        if (sameAsPowerSource) continue;
        // A missing, zero or repeated registry ID gives up the whole snapshot rather than one
        // entry.
        if (!service.registryEntryID || *service.registryEntryID == 0 || known.count(*service.registryEntryID))
            return false;
        known.insert(*service.registryEntryID);

        AccessoryBatteryReading reading;
        reading.registryID = *service.registryEntryID;
        reading.name = *product;
        reading.transport = *transport;
        // Any other kind or a value outside 0–100 leaves the percent unset, and `isValid` judges
        // the result.
        if (batteryPercent->kind == PowerProperty::Kind::number) {
            std::optional<std::int64_t> value = SysfsText::parseInteger(batteryPercent->text);
            if (value && *value >= 0 && *value <= 100) reading.percent = *value;
        }
        if (!reading.isValid()) {
            incomplete = true;
            continue;
        }
        if (readings.size() >= AccessoryBatterySnapshot::maximumReadings) {
            incomplete = true;
            break;
        }
        readings.push_back(std::move(reading));
    }
    // A walk cut short keeps what it found, flagged incomplete, unless it found nothing.
    if (!walk->valid) {
        if (readings.empty()) return false;
        incomplete = true;
    }
    return true;
}

}  // namespace

Sources Sources::system(const std::filesystem::path& sysRoot) {
    PowerSupply supply(sysRoot);
    return Sources{[supply] { return supply.accessoryPowerSources(); },
                   [supply] { return supply.hidBatteryServices(); }, Clock::uptime};
}

std::optional<std::int64_t> percent(const PowerProperty* current, const PowerProperty* maximum) {
    std::optional<std::uint64_t> now = unsignedNumber(current);
    std::optional<std::uint64_t> full = unsignedNumber(maximum);
    // A zero maximum, or a current value above the maximum, gives no percent; 3 of 8, for example,
    // gives 37.5, rounded to 38.
    if (!now || !full || *full == 0 || *full < *now) return std::nullopt;
    // std::round takes halves away from zero.
    return static_cast<std::int64_t>(std::round(static_cast<double>(*now) / static_cast<double>(*full) * 100.0));
}

std::optional<AccessoryBatterySnapshot> snapshot(const std::filesystem::path& sysRoot) {
    return snapshot(Sources::system(sysRoot));
}

std::optional<AccessoryBatterySnapshot> snapshot(const Sources& sources) {
    std::vector<AccessoryBatteryReading> readings;
    bool incomplete = false;
    readPowerSources(sources, readings, incomplete);
    if (!readHidServices(sources, readings, incomplete)) return std::nullopt;

    AccessoryBatterySnapshot result;
    result.version = 1;
    // The validity check below calls `uptime` again instead of reusing this value.
    result.uptime = sources.uptime();
    result.incomplete = incomplete;
    // Orders the readings by registry ID whatever order the sources gave them in; `std::sort`
    // keeps no set order among equal IDs.
    std::sort(readings.begin(), readings.end(),
              [](const AccessoryBatteryReading& a, const AccessoryBatteryReading& b) { return a.registryID < b.registryID; });
    result.readings = std::move(readings);
    if (!result.isValid(sources.uptime())) return std::nullopt;
    return result;
}

}  // namespace TessivaneSensors::AccessoryBatteryHardware
