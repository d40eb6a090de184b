#include "TessivaneSensors/platform/hardware/SmcKeyTable.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/hardware/AttributeFiles.h"
#include "TessivaneSensors/platform/hardware/SysfsText.h"

namespace TessivaneSensors {

namespace {

constexpr std::string_view alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

/// A numbered sysfs entry such as "hwmon3" or "thermal_zone0".
struct NumberedEntry {
    unsigned number;
    std::filesystem::path path;
};

/// Calls `visit` with the name of every entry of `folder` but "." and "..", in directory order;
/// a folder that cannot be read has none. Plain readdir: this runs for every snapshot, over every
/// chip folder.
template <typename Visit>
void forEachName(const std::filesystem::path& folder, Visit&& visit) {
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(folder.c_str()), ::closedir);
    if (!stream) return;
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") visit(name);
    }
}

/// The entries of `folder` named `prefix` followed by a decimal number, in number order.
std::vector<NumberedEntry> numberedEntries(const std::filesystem::path& folder, std::string_view prefix) {
    std::vector<NumberedEntry> entries;
    forEachName(folder, [&](std::string_view name) {
        if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return;
        std::optional<std::uint64_t> number = SysfsText::parseUnsigned(name.substr(prefix.size()));
        if (!number || *number > 1u << 20) return;
        entries.push_back({static_cast<unsigned>(*number), folder / name});
    });
    std::sort(entries.begin(), entries.end(),
              [](const NumberedEntry& a, const NumberedEntry& b) { return a.number < b.number; });
    return entries;
}

/// The folder that holds a chip's "name" and attributes: the hwmon entry itself, or, for older
/// drivers (the ACPI power meter among them), its "device" folder when only that has a name.
std::filesystem::path chipFolder(const std::filesystem::path& entry) {
    std::error_code error;
    if (!std::filesystem::exists(entry / "name", error) && std::filesystem::exists(entry / "device/name", error))
        return entry / "device";
    return entry;
}

/// A hwmon chip: its numbered entry, the folder of its name and attributes, and its name file's
/// text (empty when it has none).
struct Chip {
    NumberedEntry entry;
    std::filesystem::path folder;
    std::string name;
};

/// Chip names and zone types are read through kept descriptors: every snapshot reads them.
std::string nameText(const std::filesystem::path& file) {
    return AttributeFiles::shared().read(file, 256).value_or("");
}

std::vector<Chip> hwmonChips(const std::filesystem::path& sysRoot) {
    std::vector<Chip> chips;
    for (NumberedEntry& entry : numberedEntries(sysRoot / "class/hwmon", "hwmon")) {
        std::filesystem::path folder = chipFolder(entry.path);
        std::string name = nameText(folder / "name");
        chips.push_back({std::move(entry), std::move(folder), std::move(name)});
    }
    return chips;
}

/// Whether a thermal zone is already served by a hwmon chip: the kernel registers one chip per
/// zone type (named after the type, "-" written as "_"), below the first zone of that type. Such
/// zones are listed once, through the chip.
bool servedByHwmonChip(const std::filesystem::path& zone, const std::vector<Chip>& chips) {
    bool hasChip = false;
    forEachName(zone, [&](std::string_view name) { hasChip = hasChip || name.substr(0, 5) == "hwmon"; });
    if (hasChip) return true;
    std::string type(SysfsText::trim(nameText(zone / "type")));
    std::replace(type.begin(), type.end(), '-', '_');
    return !type.empty() && std::any_of(chips.begin(), chips.end(),
                                        [&](const Chip& chip) { return SysfsText::trim(chip.name) == type; });
}

std::vector<NumberedEntry> thermalZones(const std::filesystem::path& sysRoot, const std::vector<Chip>& chips) {
    std::vector<NumberedEntry> zones = numberedEntries(sysRoot / "class/thermal", "thermal_zone");
    std::erase_if(zones, [&](const NumberedEntry& zone) { return servedByHwmonChip(zone.path, chips); });
    return zones;
}

/// One hwmon attribute such as "temp2_input": its quantity, its index and its role.
struct Attribute {
    HwmonQuantity quantity;
    unsigned index;
    bool maximum;  // "fan<n>_max"
    bool average;  // "power<n>_average", used where the chip has no "power<n>_input"
};

std::optional<Attribute> parseAttribute(std::string_view name) {
    static constexpr struct {
        std::string_view prefix;
        HwmonQuantity quantity;
    } kinds[] = {{"temp", HwmonQuantity::temperature}, {"in", HwmonQuantity::voltage},
                 {"curr", HwmonQuantity::current},     {"power", HwmonQuantity::power},
                 {"fan", HwmonQuantity::fanSpeed}};
    for (const auto& kind : kinds) {
        if (name.rfind(kind.prefix, 0) != 0) continue;
        std::string_view rest = name.substr(kind.prefix.size());
        std::size_t underscore = rest.find('_');
        if (underscore == std::string_view::npos || underscore == 0) return std::nullopt;
        std::optional<std::uint64_t> index = SysfsText::parseUnsigned(rest.substr(0, underscore));
        if (!index || *index >= alphabet.size() * alphabet.size()) return std::nullopt;
        std::string_view suffix = rest.substr(underscore + 1);
        Attribute attribute{kind.quantity, static_cast<unsigned>(*index), false, false};
        if (suffix == "input") return attribute;
        if (suffix == "max" && kind.quantity == HwmonQuantity::fanSpeed) {
            attribute.maximum = true;
            return attribute;
        }
        if (suffix == "average" && kind.quantity == HwmonQuantity::power) {
            attribute.average = true;
            return attribute;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

char quantityLetter(HwmonQuantity quantity) {
    switch (quantity) {
        case HwmonQuantity::temperature: return 'T';
        case HwmonQuantity::voltage: return 'V';
        case HwmonQuantity::current: return 'I';
        case HwmonQuantity::power: return 'P';
        case HwmonQuantity::fanSpeed: return 'F';
    }
    return '?';
}

SmcKey liveKey(std::string name, std::string file, HwmonQuantity quantity) {
    SmcKey key;
    key.name = std::move(name);
    key.type = "flt ";
    key.size = 4;
    key.file = std::move(file);
    key.quantity = quantity;
    return key;
}

std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

/// Where a class entry leads: the target of its link as the kernel wrote it (unique to the device
/// under /sys/devices), or, for a folder that is no link (a fixture tree), its own path. One
/// readlink, where resolving every component would cost one failing readlink per component.
std::string deviceText(const std::filesystem::path& entry) {
    char target[4096];
    const ssize_t length = ::readlink(entry.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return entry.native();
    return std::string(target, static_cast<std::size_t>(length));
}

/// The names of the entries of class/hwmon and class/thermal with the targets of their links;
/// absent when an entry is no link or its target cannot be read, as in a fixture tree, where a
/// folder can change without its entry changing.
std::optional<std::string> classLinks(const std::filesystem::path& sysRoot) {
    std::string text;
    for (const char* kind : {"class/hwmon", "class/thermal"}) {
        const std::filesystem::path folder = sysRoot / kind;
        std::vector<std::string> names;
        forEachName(folder, [&](std::string_view name) { names.emplace_back(name); });
        std::sort(names.begin(), names.end());
        text.append(kind).push_back('\0');
        for (const std::string& name : names) {
            char target[4096];
            const ssize_t length = ::readlink((folder / name).c_str(), target, sizeof target);
            if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
            text.append(name).push_back('\0');
            text.append(target, static_cast<std::size_t>(length)).push_back('\0');
        }
    }
    return text;
}

std::uint64_t identityOf(const std::vector<Chip>& chips, const std::filesystem::path& sysRoot) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    hash = fnv1a(hash, "smc-stand-in");
    for (const Chip& chip : chips) {
        hash = fnv1a(hash, chip.name);
        hash = fnv1a(hash, std::string_view("\0", 1));
        hash = fnv1a(hash, deviceText(chip.entry.path));
        hash = fnv1a(hash, std::string_view("\0", 1));
    }
    for (const NumberedEntry& zone : thermalZones(sysRoot, chips)) {
        hash = fnv1a(hash, nameText(zone.path / "type"));
        hash = fnv1a(hash, std::string_view("\0", 1));
        hash = fnv1a(hash, deviceText(zone.path));
        hash = fnv1a(hash, std::string_view("\0", 1));
    }
    return hash == 0 ? 1 : hash;
}

}  // namespace

namespace HwmonValue {

std::optional<double> scale(HwmonQuantity quantity, std::string_view text) {
    std::optional<std::int64_t> raw = SysfsText::parseInteger(SysfsText::trim(text));
    if (!raw) return std::nullopt;
    double value = static_cast<double>(*raw);
    switch (quantity) {
        case HwmonQuantity::temperature:
        case HwmonQuantity::voltage:
        case HwmonQuantity::current: return value / 1000.0;
        case HwmonQuantity::power: return value / 1000000.0;
        case HwmonQuantity::fanSpeed: return value;
    }
    return std::nullopt;
}

std::array<std::uint8_t, 4> encodeFloat(float value) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
            static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
}

std::optional<std::string> keyName(char letter, unsigned chip, unsigned index) {
    if (chip >= alphabet.size() || index >= alphabet.size() * alphabet.size()) return std::nullopt;
    return std::string{letter, alphabet[chip], alphabet[index / alphabet.size()], alphabet[index % alphabet.size()]};
}

}  // namespace HwmonValue

SmcKeyTable SmcKeyTable::scan(const std::filesystem::path& sysRoot) {
    SmcKeyTable table;
    std::map<std::string, SmcKey> keys;
    struct Fan {
        std::string speed, maximum;
    };
    std::vector<Fan> fans;

    const std::vector<Chip> chips = hwmonChips(sysRoot);
    unsigned chip = 0;
    for (const Chip& found : chips) {
        if (chip >= alphabet.size()) break;
        std::map<unsigned, Fan> chipFans;
        std::map<unsigned, std::string> averages;
        std::vector<std::pair<Attribute, std::string>> attributes;
        // Attribute paths are joined as text: a path object per attribute would be parsed into
        // its components for every key of every snapshot.
        const std::string folder = found.folder.native() + "/";
        forEachName(found.folder, [&](std::string_view name) {
            if (std::optional<Attribute> attribute = parseAttribute(name))
                attributes.emplace_back(*attribute, folder + std::string(name));
        });
        for (auto& [attribute, file] : attributes) {
            if (attribute.quantity == HwmonQuantity::fanSpeed) {
                (attribute.maximum ? chipFans[attribute.index].maximum : chipFans[attribute.index].speed) = file;
                continue;
            }
            if (attribute.average) {
                averages[attribute.index] = file;
                continue;
            }
            std::optional<std::string> name = HwmonValue::keyName(quantityLetter(attribute.quantity), chip, attribute.index);
            if (name) keys.emplace(*name, liveKey(*name, std::move(file), attribute.quantity));
        }
        for (const auto& [index, file] : averages) {
            std::optional<std::string> name = HwmonValue::keyName('P', chip, index);
            if (name && !keys.count(*name)) keys.emplace(*name, liveKey(*name, file, HwmonQuantity::power));
        }
        for (const auto& [index, fan] : chipFans) {
            if (!fan.speed.empty()) fans.push_back(fan);
        }
        ++chip;
    }

    // Thermal zones without a chip of their own share one further chip character.
    if (chip < alphabet.size()) {
        for (const NumberedEntry& zone : thermalZones(sysRoot, chips)) {
            std::optional<std::string> name = HwmonValue::keyName('T', chip, zone.number);
            if (name) keys.emplace(*name, liveKey(*name, (zone.path / "temp").native(), HwmonQuantity::temperature));
        }
    }

    if (fans.size() > maximumFans) fans.resize(maximumFans);
    for (std::size_t i = 0; i < fans.size(); ++i) {
        std::string digit(1, alphabet[i]);
        keys.emplace("F" + digit + "Ac", liveKey("F" + digit + "Ac", fans[i].speed, HwmonQuantity::fanSpeed));
        if (!fans[i].maximum.empty())
            keys.emplace("F" + digit + "Mx", liveKey("F" + digit + "Mx", fans[i].maximum, HwmonQuantity::fanSpeed));
    }

    SmcKey fanCount;
    fanCount.name = "FNum";
    fanCount.type = "ui8 ";
    fanCount.size = 1;
    fanCount.fixedValue = {static_cast<std::uint8_t>(fans.size())};
    keys.emplace(fanCount.name, fanCount);

    // Leave room for "#KEY" itself within the SMC's key-list bound.
    while (keys.size() > maximumKeys - 1) keys.erase(std::prev(keys.end()));
    SmcKey keyCount;
    keyCount.name = "#KEY";
    keyCount.type = "ui32";
    keyCount.size = 4;
    std::uint32_t count = static_cast<std::uint32_t>(keys.size() + 1);
    keyCount.fixedValue = {static_cast<std::uint8_t>(count >> 24), static_cast<std::uint8_t>(count >> 16),
                           static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
    keys.emplace(keyCount.name, keyCount);

    table.keys_.reserve(keys.size());
    for (auto& [name, key] : keys) table.keys_.push_back(std::move(key));
    return table;
}

const SmcKey* SmcKeyTable::find(std::string_view name) const {
    auto it = std::lower_bound(keys_.begin(), keys_.end(), name,
                               [](const SmcKey& key, std::string_view wanted) { return key.name < wanted; });
    return it != keys_.end() && it->name == name ? &*it : nullptr;
}

std::optional<std::vector<std::uint8_t>> SmcKeyTable::value(const SmcKey& key) {
    if (!key.fixedValue.empty()) return key.fixedValue;
    std::optional<std::string> text = AttributeFiles::shared().read(key.file, 64);
    if (!text) return std::nullopt;
    std::optional<double> value = HwmonValue::scale(key.quantity, *text);
    if (!value) return std::nullopt;
    std::array<std::uint8_t, 4> bytes = HwmonValue::encodeFloat(static_cast<float>(*value));
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::uint64_t SmcKeyTable::chipIdentity(const std::filesystem::path& sysRoot) {
    return identityOf(hwmonChips(sysRoot), sysRoot);
}

SmcKeyTable::Current SmcKeyTable::current(const std::filesystem::path& sysRoot) {
    // One root is kept: the machine's. The key list and the identity depend on the chips, their
    // names and their attribute files, all of which the kernel makes when a chip registers and
    // removes when it goes; a chip that comes or goes changes the class links.
    struct Kept {
        std::string root;
        std::string links;
        Current current;
    };
    static std::mutex mutex;
    static NeverDestroyed<std::optional<Kept>> keptTable;
    std::optional<Kept>& kept = *keptTable;

    std::optional<std::string> links = classLinks(sysRoot);
    {
        std::lock_guard lock(mutex);
        if (links && kept && kept->root == sysRoot.native() && kept->links == *links) return kept->current;
    }
    Current fresh{std::make_shared<const SmcKeyTable>(scan(sysRoot)), chipIdentity(sysRoot)};
    if (links) {
        std::lock_guard lock(mutex);
        kept = Kept{sysRoot.native(), std::move(*links), fresh};
    }
    return fresh;
}

}  // namespace TessivaneSensors
