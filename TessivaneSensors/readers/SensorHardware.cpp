/*
 * Reads SMC sensor keys, fan speeds and the one installed battery's capacities into a version-2
 * SensorSnapshot. Each snapshot opens the device afresh, reads "#KEY" and "FNum", adds the
 * performance readings, then spends a time budget probing pending keys and walking the key list by
 * index, keeping usable temperature, voltage, current and power keys in a sorted list that later
 * snapshots read again. Key size and type are kept in one process-wide, mutex-guarded cache shared
 * by every instance; discovered keys, walk position and fan maximums belong to the instance and
 * are reset when the device identifier or key count changes. Every device request passes through
 * exchange, which refuses and reports anything outside a small set of commands and keys.
 */
#include "TessivaneSensors/readers/SensorHardware.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/platform/Ascii.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/hardware/CpuBrand.h"
#include "TessivaneSensors/platform/hardware/SysfsText.h"
#include "TessivaneSensors/platform/runtime/Clock.h"
#include "TessivaneSensors/readers/ReaderRefusal.h"
#include "TessivaneSensors/readers/SensorPerformanceHardware.h"

namespace TessivaneSensors {

namespace {

using Unit = SensorReading::Unit;

constexpr std::size_t recordSize = SmcConnection::recordSize;
// Largest value size a request may ask for or a key-information reply may announce; larger keys
// are never read.
constexpr std::size_t maximumValueSize = 32;
// A key-at-index request with an index at or above this bound is refused by exchange.
constexpr std::uint32_t keyListIndexLimit = 0x10000;
/// The longest CPU brand text, terminating zero included, and the shortest.
constexpr std::size_t maximumModelSize = 129;
// A brand must keep at least one character besides the terminating zero, so an empty brand fails
// the snapshot.
constexpr std::size_t minimumModelSize = 2;
/// Battery services examined at most.
constexpr std::size_t maximumBatteryServices = 16;

// Big-endian value of the first two bytes; callers must pass at least two, as decode does by
// checking the count first. Bytes 0x1F 0x40 give 8000.
std::uint32_t big16(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 8 | bytes[1];
}

/// The four characters of a 32-bit code, most significant byte first.
std::string fourCharacters(std::uint32_t code) {
    // Each cast to char keeps only the low byte of its shifted code, so the first character comes
    // from bits 24 to 31.
    return {static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
            static_cast<char>(code)};
}

// Names built from reply bytes that hold a byte at or above 0x80 are neither looked up as units
// nor stored as types.
bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

/// The raw value of `bytes` under SMC type `type`, before any check of the key.
std::optional<double> decode(std::span<const std::uint8_t> bytes, std::string_view type) {
    const std::size_t count = bytes.size();
    // Each named type is accepted only with its exact byte count; anything else falls through to
    // the generic fixed-point test below, which takes two bytes only.
    if (type == "ui8 " && count == 1) return bytes[0];
    if (type == "ui16" && count == 2) return big16(bytes);
    if (type == "ui32" && count == 4)
        return static_cast<double>(static_cast<std::uint32_t>(bytes[0]) << 24 |
                                   static_cast<std::uint32_t>(bytes[1]) << 16 |
                                   static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3]);
    // Unlike the integer types, "flt " is little-endian: the four bytes go through little32 and
    // are reinterpreted as a float.
    if (type == "flt " && count == 4)
        return static_cast<double>(std::bit_cast<float>(SensorHardware::little32(bytes, 0)));
    // Signed with eight fraction bits: 0x19 0x80 is 6528, giving 25.5; 0xFF 0x00 reads as -256,
    // giving -1.0.
    if (type == "sp78" && count == 2) return static_cast<std::int16_t>(big16(bytes)) / 256.0;
    // Unsigned with two fraction bits: 0x1F 0x40 is 8000, giving 2000.0.
    if (type == "fpe2" && count == 2) return big16(bytes) / 4.0;

    // Generic fixed point: "fpXY" unsigned or "spXY" signed, X integer and Y fraction bits.
    if (count != 2 || type.size() != 4) return std::nullopt;
    const bool isSigned = type[0] == 's';
    const int integerBits = Ascii::hexDigitValue(type[2]);
    const int fractionBits = Ascii::hexDigitValue(type[3]);
    if ((type[0] != 'f' && !isSigned) || type[1] != 'p' || integerBits < 0 || fractionBits < 0) return std::nullopt;
    // A signed type gives one bit to the sign, so its fields add up to 15, an unsigned one's to
    // 16: "fp88" reads 0x01 0x80 as 384 scaled by 2^-8, giving 1.5, and "sp69" splits 6 integer
    // and 9 fraction bits.
    if (integerBits + fractionBits != (isSigned ? 15 : 16)) return std::nullopt;
    const std::uint32_t raw = big16(bytes);
    const double value = isSigned ? static_cast<double>(static_cast<std::int16_t>(raw)) : static_cast<double>(raw);
    return std::ldexp(value, -fractionBits);
}

// Lower-case hex, two digits per byte in order: 0x1A 0x05 gives "1a05".
std::string hexText(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

/// A number (never a Boolean) whose decimal text reads as an unsigned 64-bit integer.
std::optional<std::uint64_t> capacityValue(const PowerProperties* properties, std::string_view key) {
    // A missing property set or key, a property of another kind, or text that does not parse all
    // give absent.
    if (!properties) return std::nullopt;
    auto it = properties->find(key);
    if (it == properties->end() || it->second.kind != PowerProperty::Kind::number) return std::nullopt;
    return SysfsText::parseUnsigned(it->second.text);
}

const PowerProperty* findProperty(const PowerProperties* properties, std::string_view key) {
    if (!properties) return nullptr;
    auto it = properties->find(key);
    return it == properties->end() ? nullptr : &it->second;
}

}  // namespace

// MARK: - Exchange and decoding

bool SensorHardware::Exchange::succeeded() const {
    // A reply counts only when the call returned 0, filled exactly one whole record and left the
    // byte at offset 40 zero; a refused exchange has length 0 and so never succeeds.
    return status == 0 && length == static_cast<std::int64_t>(recordSize) && bytes.size() == recordSize &&
           bytes[40] == 0;
}

bool SensorHardware::isFanMaximumKey(std::string_view key) {
    // Matches names such as "F0Mx": 'F', one hex digit, then "Mx".
    return key.size() == 4 && key[0] == 'F' && Ascii::isHexDigit(key[1]) && key[2] == 'M' && key[3] == 'x';
}

SensorHardware::Exchange SensorHardware::exchange(SmcConnection& connection, std::string_view key,
                                                  std::uint8_t command, std::uint32_t size, std::uint32_t index) {
    // Anything not matched below stays refused, any other command included.
    bool allowed = false;
    if (size <= maximumValueSize) {
        if (command == SmcCommand::keyAtIndex) {
            // Listing by index takes no key and no size.
            allowed = key.empty() && size == 0 && index < keyListIndexLimit;
        } else if (command == SmcCommand::keyInformation || command == SmcCommand::readValue) {
            // Information and value reads need index 0 and a four-character key this reader
            // decodes: the key count, the fan count, a fan maximum, or a key with a unit.
            allowed = index == 0 && key.size() == 4 &&
                      (key == "#KEY" || key == "FNum" || isFanMaximumKey(key) || SensorReading::unitFor(key));
        }
    }
    if (!allowed) {
        reportReaderRefusal("Refused SMC request for key " + std::string(key), "SensorHardware.exchange",
                            {{"command", std::to_string(command)},
                             {"size", std::to_string(size)},
                             {"index", std::to_string(index)}});
        // The refused status with length 0 and no bytes makes every caller's status and length
        // checks fail without the device being called.
        return {refusedStatus, 0, {}};
    }

    std::uint8_t request[recordSize] = {};
    std::uint32_t code = 0;
    // The key's characters are packed first-character-most-significant, then stored
    // least-significant byte first, so the first character lands in request[3]; size and index are
    // stored the same little-endian way at offsets 28 and 44.
    for (unsigned char c : key) code = code << 8 | c;
    for (int i = 0; i < 4; ++i) {
        request[i] = static_cast<std::uint8_t>(code >> (8 * i));
        request[28 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        request[44 + i] = static_cast<std::uint8_t>(index >> (8 * i));
    }
    request[42] = command;

    Exchange result;
    // The reply buffer is one zeroed record; outputSize reports how much the call filled, and
    // callers compare it with recordSize.
    result.bytes.assign(recordSize, 0);
    std::size_t outputSize = recordSize;
    result.status = connection.callStructMethod(SmcConnection::structSelector, request, recordSize,
                                                result.bytes.data(), &outputSize);
    result.length = static_cast<std::int64_t>(outputSize);
    return result;
}

std::uint32_t SensorHardware::little32(std::span<const std::uint8_t> bytes, std::int64_t offset) {
    // The bound is checked in 64 bits so a large offset cannot wrap past it; an out-of-range field
    // is reported and reads as 0. Bytes 01 02 03 04 give 0x04030201.
    if (offset < 0 || static_cast<std::uint64_t>(offset) + 4 > bytes.size()) {
        reportReaderRefusal("SMC reply is shorter than its field", "SensorHardware.little32",
                            {{"offset", std::to_string(offset)}, {"bytes", std::to_string(bytes.size())}});
        return 0;
    }
    const std::size_t at = static_cast<std::size_t>(offset);
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::optional<double> SensorHardware::number(std::span<const std::uint8_t> bytes, std::string_view type,
                                             std::string_view key) {
    std::optional<double> value = decode(bytes, type);
    // Non-finite results, a float NaN for one, are dropped before any range test.
    if (!value || !std::isfinite(*value)) return std::nullopt;
    const double v = *value;
    // The key count must be a ui32 from 1 to 65536 and the fan count a ui8 of at most 16, which
    // keeps the fan loop's single hex digit in range.
    if (key == "#KEY") return type == "ui32" && v >= 1 && v <= 65536 ? value : std::nullopt;
    if (key == "FNum") return type == "ui8 " && v <= 16 ? value : std::nullopt;
    const bool fanMaximum = isFanMaximumKey(key);
    // Fan maximums must be at least 1 and, like fan speeds, come as "flt " or "fpe2" within 0 to
    // 20000.
    if (fanMaximum && v < 1) return std::nullopt;
    const std::optional<Unit> unit = SensorReading::unitFor(key);
    if (unit == Unit::rpm || fanMaximum)
        return (type == "flt " || type == "fpe2") && v >= 0 && v <= 20000 ? value : std::nullopt;
    // Any other key without a unit is never a sensor; temperatures must also be "flt " or "sp78"
    // before the unit's range applies.
    if (!unit) return std::nullopt;
    if (unit == Unit::celsius && type != "flt " && type != "sp78") return std::nullopt;
    return SensorReading::range(*unit).contains(v) ? value : std::nullopt;
}

// MARK: - Key metadata cache

std::optional<SensorHardware::KeyRecord> SensorHardware::KeyMetadataCache::find(const std::string& key) const {
    // Returns a copy taken under the lock, so the caller's record is unaffected by later changes
    // from other threads.
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void SensorHardware::KeyMetadataCache::insert(const std::string& key, const KeyRecord& record) {
    std::lock_guard lock(mutex_);
    // A full cache gives up an arbitrary entry; the reader only loses one call's worth of work.
    if (entries_.size() >= countLimit && !entries_.count(key)) entries_.erase(entries_.begin());
    entries_[key] = record;
}

void SensorHardware::KeyMetadataCache::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
}

void SensorHardware::KeyMetadataCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

std::size_t SensorHardware::KeyMetadataCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

SensorHardware::KeyMetadataCache& SensorHardware::keyMetadata() {
    // One cache for the whole process, shared by every SensorHardware and not destroyed at exit.
    static NeverDestroyed<KeyMetadataCache> cache;
    return *cache;
}

SensorHardware::KeyRecord SensorHardware::read(SmcConnection& connection, std::string_view keyText) {
    const std::string key(keyText);
    KeyRecord record;
    // A cached record is used only with both size and type; it keeps the information fields it was
    // stored with, and only the read fields below are refreshed.
    if (std::optional<KeyRecord> cached = keyMetadata().find(key); cached && cached->size && cached->type) {
        record = std::move(*cached);
    } else {
        Exchange info = exchange(connection, key, SmcCommand::keyInformation);
        record.key = key;
        record.infoStatus = info.status;
        record.infoLength = info.length;
        // A failed information call returns the record with its status fields but no size or type,
        // so probe treats the key as one to retry.
        if (info.status != 0 || info.length != static_cast<std::int64_t>(recordSize) || info.bytes.size() != recordSize)
            return record;
        record.infoResult = info.bytes[40];
        if (*record.infoResult != 0) return record;
        // As read here, the information reply gives the value size at offset 28 and the type's
        // four characters at offset 32.
        record.size = little32(info.bytes, 28);
        std::string type = fourCharacters(little32(info.bytes, 32));
        if (!isAscii(type)) return record;
        // A size of 0 or above 32 leaves the type unset, so the key is never read and probe keeps
        // it pending.
        if (*record.size == 0 || *record.size > maximumValueSize) return record;
        record.type = std::move(type);
        // Only complete metadata is cached.
        keyMetadata().insert(key, record);
    }

    Exchange value = exchange(connection, key, SmcCommand::readValue, *record.size);
    record.readStatus = value.status;
    record.readLength = value.length;
    if (value.status != 0 || value.length != static_cast<std::int64_t>(recordSize) || value.bytes.size() != recordSize) {
        // A failed value read drops the cached metadata, so the next read asks for the key's
        // information again.
        keyMetadata().remove(key);
        return record;
    }
    record.readResult = value.bytes[40];
    if (*record.readResult != 0) {
        keyMetadata().remove(key);
        return record;
    }
    // The value starts at offset 48 and is exactly the announced size long; the hex text is kept
    // even when the number fails validation.
    std::span<const std::uint8_t> bytes(value.bytes.data() + 48, *record.size);
    record.hex = hexText(bytes);
    record.validatedNumber = number(bytes, *record.type, key);
    return record;
}

// MARK: - Snapshot

SensorHardware::SensorHardware(const std::filesystem::path& sysRoot, const std::filesystem::path& procRoot)
    : SensorHardware(Environment{sysRoot, procRoot, Clock::uptime, {}},
                     std::make_unique<SensorPerformanceHardware>(sysRoot, procRoot)) {}

SensorHardware::SensorHardware(Environment environment, std::unique_ptr<SensorPerformanceHardware> performance)
    : environment_(std::move(environment)), performance_(std::move(performance)) {
    // An environment without a clock gets the system uptime, so snapshot can always call it.
    if (!environment_.uptime) environment_.uptime = Clock::uptime;
}

SensorHardware::~SensorHardware() = default;
SensorHardware::SensorHardware(SensorHardware&&) noexcept = default;
SensorHardware& SensorHardware::operator=(SensorHardware&&) noexcept = default;

void SensorHardware::resetKeyState(std::uint64_t registryID, std::uint32_t keyCount) {
    registryID_ = registryID;
    keyCount_ = keyCount;
    nextIndex_ = 0;
    sensorKeys_.clear();
    pendingKeys_.clear();
    fanMaximums_.clear();
    sensorOrderChanged_ = false;
    // Clears the shared metadata cache as well, for every instance.
    keyMetadata().clear();
}

SensorHardware::ProbeOutcome SensorHardware::probe(SmcConnection& connection, const std::string& key) {
    KeyRecord record = read(connection, key);
    // No type or size means the information read failed; the key stays in pendingKeys_ for a later
    // snapshot.
    if (!record.type || !record.size) return ProbeOutcome::retryLater;
    bool usable = false;
    // Zero-filled bytes of the announced size, at most four, test only the type, size and range
    // rules for this key, not its current value; an eight-byte key is never usable.
    if (*record.size <= 4) {
        const std::uint8_t zeros[4] = {};
        usable = number(std::span<const std::uint8_t>(zeros, *record.size), *record.type, key).has_value();
    }
    // A usable key beyond the bound of readings is dropped rather than kept pending: kept, it
    // would be probed again by every snapshot and fail each one until the key state is reset.
    if (usable && sensorKeys_.size() < SensorSnapshot::maximumReadings &&
        std::find(sensorKeys_.begin(), sensorKeys_.end(), key) == sensorKeys_.end()) {
        sensorKeys_.push_back(key);
        sensorOrderChanged_ = true;
    }
    // The key leaves the pending set whether kept or not, so it is not probed again until the key
    // state is reset.
    pendingKeys_.erase(key);
    return ProbeOutcome::done;
}

std::optional<SensorSnapshot> SensorHardware::snapshot() {
    // The device is found and opened anew on every call; any failure here, or a registry
    // identifier of 0, gives no snapshot.
    std::optional<SmcDevice> device = SmcDevice::find(environment_.sysRoot);
    if (!device) return std::nullopt;
    const std::uint64_t identifier = device->registryEntryID();
    if (identifier == 0) return std::nullopt;
    std::unique_ptr<SmcConnection> connection = device->open();
    // The optional filter may wrap or replace the connection, or return none to fail the snapshot.
    if (connection && environment_.connectionFilter) connection = environment_.connectionFilter(std::move(connection));
    if (!connection) return std::nullopt;

    // A different device invalidates the CPU model and the shared metadata before anything is read
    // from it.
    if (identifier != registryID_) {
        cpuModel_.reset();
        keyMetadata().clear();
    }
    if (!cpuModel_) {
        std::optional<std::string> brand =
            CpuBrand::model(environment_.procRoot, environment_.sysRoot, maximumModelSize - 1);
        if (!brand || brand->size() + 1 < minimumModelSize) return std::nullopt;
        // The model ends at its first zero byte; a brand without one is kept whole.
        cpuModel_ = brand->substr(0, brand->find('\0'));
    }

    KeyRecord keys = read(*connection, "#KEY");
    if (!keys.validatedNumber) return std::nullopt;
    const std::uint32_t count = static_cast<std::uint32_t>(*keys.validatedNumber);
    // A new device or a changed key count clears the discovered keys, walk position and fan
    // maximums; a stale snapshot skips discovery, so it carries only fan and performance readings
    // and the walk begins with the next call.
    const bool stale = identifier != registryID_ || count != keyCount_;
    if (stale) resetKeyState(identifier, count);

    std::vector<SensorReading> readings;
    KeyRecord fans = read(*connection, "FNum");
    if (fans.validatedNumber) {
        const int fanCount = static_cast<int>(*fans.validatedNumber);
        // FNum is at most 16, so each fan index maps to one hex digit: fan 10 reads "FAAc" and
        // "FAMx".
        for (int fan = 0; fan < fanCount; ++fan) {
            const char digit = "0123456789ABCDEF"[fan];
            const std::string speedKey = std::string("F") + digit + "Ac";
            KeyRecord speed = read(*connection, speedKey);
            std::optional<double> maximum;
            // A fan maximum once valid is kept until the key state is reset; until then it is read
            // again on every snapshot.
            if (auto stored = fanMaximums_.find(speedKey); stored != fanMaximums_.end()) {
                maximum = stored->second;
            } else {
                maximum = read(*connection, std::string("F") + digit + "Mx").validatedNumber;
            }
            if (maximum && *maximum > 0) fanMaximums_[speedKey] = *maximum;
            readings.emplace_back(speedKey, Unit::rpm, speed.validatedNumber,
                                  maximum && *maximum > 0 ? maximum : std::nullopt);
        }
    }

    // Room left after the fans for performance readings, clamped at 0 before it is passed on.
    const std::int64_t room = static_cast<std::int64_t>(SensorSnapshot::maximumReadings) -
                              static_cast<std::int64_t>(readings.size());
    if (performance_) {
        for (SensorReading& reading : performance_->readings(std::max<std::int64_t>(room, 0)))
            readings.push_back(std::move(reading));
    }

    if (!stale) {
        // The budget runs on the environment's clock; the test below is written as a negation so a
        // clock giving NaN ends discovery at once.
        const double deadline = environment_.uptime() + discoveryBudget;
        // Keys left pending by earlier snapshots are probed first, in reverse of their order in
        // pendingKeys_, before the walk moves on.
        std::vector<std::string> working(pendingKeys_.begin(), pendingKeys_.end());
        for (;;) {
            if (nextIndex_ >= keyCount_ && working.empty()) break;
            if (!(environment_.uptime() < deadline)) break;
            if (!working.empty()) {
                std::string key = std::move(working.back());
                working.pop_back();
                probe(*connection, key);
                continue;
            }
            Exchange entry = exchange(*connection, "", SmcCommand::keyAtIndex, 0, nextIndex_);
            // A failed listing call fails the whole snapshot; nextIndex_ has not moved, so the
            // same index is asked again next time.
            if (!entry.succeeded()) return std::nullopt;
            const std::string name = fourCharacters(little32(entry.bytes, 0));
            ++nextIndex_;
            // Only temperature, voltage, current and power keys are probed; any other listed name
            // just advances the walk.
            const std::optional<Unit> unit = isAscii(name) ? SensorReading::unitFor(name) : std::nullopt;
            if (unit != Unit::celsius && unit != Unit::volts && unit != Unit::amperes && unit != Unit::watts)
                continue;
            if (pendingKeys_.size() >= SensorSnapshot::maximumReadings) {
                // Too many keys wait for a probe: read this position again next time, and serve
                // this snapshot with what is known.
                --nextIndex_;
                break;
            }
            // Marked pending before the probe, so a probe that must retry leaves the key for the
            // next snapshot.
            pendingKeys_.insert(name);
            probe(*connection, name);
        }
    }

    if (sensorOrderChanged_) {
        // Sorting only after a change keeps the key order, and so the reading order, stable
        // between snapshots.
        std::sort(sensorKeys_.begin(), sensorKeys_.end());
        sensorOrderChanged_ = false;
    }

    // Stored keys fill whatever room fans and performance readings left; keys beyond it are kept
    // but not read this time.
    const std::size_t sensorRoom =
        readings.size() < SensorSnapshot::maximumReadings ? SensorSnapshot::maximumReadings - readings.size() : 0;
    const std::size_t sensorCount = std::min(sensorRoom, sensorKeys_.size());
    for (std::size_t i = 0; i < sensorCount; ++i) {
        const std::string& key = sensorKeys_[i];
        const std::optional<Unit> unit = SensorReading::unitFor(key);
        if (!unit) continue;
        // Each stored key is read afresh; a failed read still yields a reading, without a value.
        readings.emplace_back(key, *unit, read(*connection, key).validatedNumber);
    }

    SensorSnapshot result;
    result.version = 2;
    result.uptime = environment_.uptime();
    result.batteryCapacity = batteryCapacity(environment_.sysRoot);
    result.registryID = identifier;
    result.model = *cpuModel_;
    result.readings = std::move(readings);

    // What a receiver's decoding would refuse is refused here, without encoding and decoding the
    // snapshot: it must be valid now, and its one free text, the model, must be UTF-8, the only
    // text the encoder writes. Every other way encoding can fail, a number that is not finite,
    // is one `isValid` refuses, and a valid snapshot always encodes within the receivers' byte
    // limit (at most 512 readings of short keys and two numbers each). What decoding the encoded
    // form would give is this very snapshot.
    if (!Unicode::isValidUtf8(result.model) || !result.isValid(environment_.uptime())) return std::nullopt;
    return result;
}

// MARK: - Battery capacity

std::optional<BatteryCapacity> SensorHardware::batteryCapacity(const std::filesystem::path& sysRoot) {
    // Reads the machine's batteries through PowerSupply under sysRoot and judges them below.
    return batteryCapacity(PowerSupply(sysRoot).batteries());
}

std::optional<BatteryCapacity> SensorHardware::batteryCapacity(
    const std::optional<std::vector<BatteryService>>& services) {
    if (!services) return std::nullopt;
    std::optional<BatteryCapacity> result;
    std::size_t examined = 0;
    std::size_t installed = 0;
    for (const BatteryService& service : *services) {
        // More than 16 services, or any service without a Boolean BatteryInstalled, gives no
        // capacity at all.
        if (++examined > maximumBatteryServices) return std::nullopt;
        const PowerProperty* present = findProperty(&service.properties, "BatteryInstalled");
        if (!present || present->kind != PowerProperty::Kind::boolean) return std::nullopt;
        if (!present->flag) continue;
        // Exactly one installed battery is wanted; a second makes the answer absent.
        if (++installed > 1) return std::nullopt;

        const PowerProperties* data = service.batteryData ? &*service.batteryData : nullptr;
        const PowerProperties* top = &service.properties;
        // Each capacity comes from batteryData when it holds that key, else from the top-level
        // properties, chosen key by key: DesignCapacity 5000 in batteryData and
        // NominalChargeCapacity 4500 only at top level give {5000, 4500}.
        const PowerProperties* designSource = findProperty(data, "DesignCapacity") ? data : top;
        const PowerProperties* fullSource = findProperty(data, "NominalChargeCapacity") ? data : top;
        std::optional<std::uint64_t> design = capacityValue(designSource, "DesignCapacity");
        std::optional<std::uint64_t> full = capacityValue(fullSource, "NominalChargeCapacity");
        if (design && full) {
            BatteryCapacity capacity{*design, *full};
            // Capacities failing BatteryCapacity's own test leave the result absent, though the
            // battery still counts as installed.
            if (capacity.isValid()) result = capacity;
        }
    }
    // No installed battery gives absent.
    if (installed == 0) return std::nullopt;
    return result;
}

}  // namespace TessivaneSensors
