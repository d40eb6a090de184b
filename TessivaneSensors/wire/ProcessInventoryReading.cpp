/*
 * Checks, trims and serializes one process entry of the inventory. applicationBundlePath cuts an
 * absolute path down to its first ".app" component. isValid uses it to require an icon path
 * already in that form, and inheritingIcons uses it to decide which readings have an icon of their
 * own before passing icons down parent links. inheritingIcons records each pid's outcome in
 * `icons` and `settled`, so no chain is walked twice. toJson and fromJson map fields to members of
 * the same names.
 */
#include "TessivaneSensors/wire/ProcessInventoryReading.h"

#include <unordered_map>
#include <unordered_set>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/platform/Ascii.h"

namespace TessivaneSensors {
namespace {

// Compares only the last four bytes, so "X.APP" and "x.app" both match.
bool endsWithAppIgnoringCase(std::string_view name) {
    return name.size() >= 4 && Ascii::equalsIgnoringCase(name.substr(name.size() - 4), ".app");
}

}  // namespace

std::optional<std::string> ProcessInventoryReading::applicationBundlePath(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    if (path.size() > maximumPathBytes) return std::nullopt;
    if (Unicode::containsControlCharacters(path)) return std::nullopt;
    // The root comes first, then every non-empty name between slashes; "." stays a component.
    std::vector<std::string_view> components;
    std::size_t start = 0;
    // `<=` lets the last segment end at path.size(); start then becomes size+1 and the loop stops.
    // For example, "//A.app/b" gives the components "A.app" and "b", and the result "/A.app".
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    // A ".." anywhere refuses the whole path, even one after the bundle component.
    for (std::string_view component : components)
        if (component == "..") return std::nullopt;
    std::string result;
    for (std::string_view component : components) {
        result += '/';
        result += component;
        // The first match wins, so "/X.app/Contents/Y.app" gives "/X.app".
        if (endsWithAppIgnoringCase(component)) return result;
    }
    return std::nullopt;
}

bool ProcessInventoryReading::isValid() const {
    if (pid <= 0) return false;
    if (name.empty() || name.size() > 128 || Unicode::containsControlCharacters(name)) return false;
    if (startSeconds == 0 || startMicroseconds >= 1000000) return false;
    // A parent pid of 0 passes; only negative values and the reading's own pid are refused.
    if (parentPID && (*parentPID < 0 || *parentPID == pid)) return false;
    if (iconBundlePath) {
        if (iconBundlePath->size() > maximumPathBytes) return false;
        const std::optional<std::string> bundle = applicationBundlePath(*iconBundlePath);
        // The icon path must already be trimmed: "/A.app/Contents" fails because its bundle
        // "/A.app" differs from it.
        if (!bundle || !Unicode::canonicallyEqual(*bundle, *iconBundlePath)) return false;
    }
    return true;
}

std::vector<ProcessInventoryReading> ProcessInventoryReading::inheritingIcons(
    const std::vector<ProcessInventoryReading>& readings) {
    if (readings.size() > maximumInheritanceReadings) return readings;
    // The map holds pointers into `readings`, which outlives every use of them in this call.
    std::unordered_map<std::int32_t, const ProcessInventoryReading*> byPID;
    byPID.reserve(readings.size());
    for (const ProcessInventoryReading& reading : readings)
        if (!byPID.emplace(reading.pid, &reading).second) return readings;

    // A settled pid's outcome is known: an entry in `icons` means an icon, none means no icon.
    std::unordered_map<std::int32_t, std::string> icons;
    std::unordered_set<std::int32_t> settled;
    // Readings with a bundle of their own are settled first, so a walk stops at the nearest such
    // ancestor.
    for (const ProcessInventoryReading& reading : readings) {
        if (!reading.iconBundlePath) continue;
        if (std::optional<std::string> bundle = applicationBundlePath(*reading.iconBundlePath)) {
            icons.emplace(reading.pid, std::move(*bundle));
            settled.insert(reading.pid);
        }
    }

    std::vector<ProcessInventoryReading> out;
    out.reserve(readings.size());
    std::unordered_set<std::int32_t> seen;
    std::vector<std::int32_t> chain;
    for (const ProcessInventoryReading& reading : readings) {
        seen.clear();
        chain.clear();
        const ProcessInventoryReading* current = &reading;
        std::optional<std::string> icon;
        while (true) {
            // A pid settled by its own bundle or by an earlier walk ends this walk with its known
            // result, which keeps the total work linear.
            if (settled.count(current->pid)) {
                if (auto it = icons.find(current->pid); it != icons.end()) icon = it->second;
                break;
            }
            if (!seen.insert(current->pid).second) break;  // a cycle
            chain.push_back(current->pid);
            // Parents 0 and 1, and any negative value, end the walk.
            if (!current->parentPID || *current->parentPID < 2) break;
            const auto parent = byPID.find(*current->parentPID);
            if (parent == byPID.end()) break;
            const ProcessInventoryReading& p = *parent->second;
            // A parent that started later is a newer process that reused the identifier.
            if (p.startSeconds > current->startSeconds ||
                (p.startSeconds == current->startSeconds && p.startMicroseconds > current->startMicroseconds))
                break;
            current = &p;
        }
        // Every pid on this walk shares its result, including "no icon". Later walks that reach
        // one of them stop at once.
        for (std::int32_t pid : chain) {
            settled.insert(pid);
            if (icon) icons.emplace(pid, *icon);
        }
        out.push_back(reading);
        // A reading that ends with no icon keeps its original path, even one that
        // applicationBundlePath refused. One that ends with an icon gets the trimmed form, so
        // "/A.app/Contents" becomes "/A.app".
        if (icon) out.back().iconBundlePath = std::move(icon);
    }
    return out;
}

nlohmann::json ProcessInventoryReading::toJson() const {
    nlohmann::json out = {{"pid", pid},
                          {"name", name},
                          {"startSeconds", startSeconds},
                          {"startMicroseconds", startMicroseconds},
                          {"userTicks", userTicks},
                          {"systemTicks", systemTicks},
                          {"residentBytes", residentBytes}};
    // Absent optionals are left out rather than written as null.
    if (physicalFootprint) out["physicalFootprint"] = *physicalFootprint;
    if (parentPID) out["parentPID"] = *parentPID;
    if (iconBundlePath) out["iconBundlePath"] = *iconBundlePath;
    return out;
}

// Required fields use the plain readers and the three optional fields use the optional readers,
// mirroring toJson.
ProcessInventoryReading ProcessInventoryReading::fromJson(const nlohmann::json& json) {
    const Json::ObjectReader r(json, "inventory reading");
    ProcessInventoryReading reading;
    reading.pid = r.integer<std::int32_t>("pid");
    reading.name = r.string("name");
    reading.startSeconds = r.integer<std::uint64_t>("startSeconds");
    reading.startMicroseconds = r.integer<std::uint64_t>("startMicroseconds");
    reading.userTicks = r.integer<std::uint64_t>("userTicks");
    reading.systemTicks = r.integer<std::uint64_t>("systemTicks");
    reading.residentBytes = r.integer<std::uint64_t>("residentBytes");
    reading.physicalFootprint = r.optionalInteger<std::uint64_t>("physicalFootprint");
    reading.parentPID = r.optionalInteger<std::int32_t>("parentPID");
    reading.iconBundlePath = r.optionalString("iconBundlePath");
    return reading;
}

}  // namespace TessivaneSensors
