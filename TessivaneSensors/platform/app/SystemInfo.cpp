#include "TessivaneSensors/platform/app/SystemInfo.h"

#include <plist/plist.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace TessivaneSensors::SystemInfo {

namespace {

std::string readSmallFile(const std::filesystem::path& path, std::size_t limit = 65536) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

const char* nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

std::string unquote(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
    }
    return out;
}

std::mutex infoMutex;
// Never destroyed: error reports still being sent at exit read it.
std::optional<std::filesystem::path>& infoOverride = *new std::optional<std::filesystem::path>;

}  // namespace

std::string localeIdentifier(const std::string& posixName) {
    std::string name = posixName;
    std::size_t cut = name.find_first_of(".@");
    if (cut != std::string::npos) name = name.substr(0, cut);
    if (name.empty() || name == "C" || name == "POSIX") return "en_US_POSIX";
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return "en_US_POSIX";
    return name;
}

std::string localeIdentifier() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = nonEmptyEnv(variable)) return localeIdentifier(value);
    return "en_US_POSIX";
}

std::optional<std::string> languageTag(const std::string& posixName) {
    std::string name = posixName.substr(0, posixName.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
    for (char& c : name) {
        if (c == '_') c = '-';
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return std::nullopt;
    }
    if (name.front() == '-' || name.back() == '-') return std::nullopt;
    return name;
}

std::vector<std::string> preferredLanguages() {
    std::vector<std::string> names;
    if (const char* list = nonEmptyEnv("LANGUAGE")) {
        std::stringstream in{std::string(list)};
        for (std::string item; std::getline(in, item, ':');) names.push_back(item);
    }
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = nonEmptyEnv(variable)) {
            names.emplace_back(value);
            break;
        }
    }
    std::vector<std::string> tags;
    for (const auto& name : names) {
        auto tag = languageTag(name);
        if (tag && std::find(tags.begin(), tags.end(), *tag) == tags.end()) tags.push_back(*tag);
    }
    return tags;
}

std::string timeZoneIdentifier() {
    auto plausible = [](const std::string& name) {
        if (name.empty() || name.size() > 64 || name.front() == '/' || name.find("..") != std::string::npos)
            return false;
        for (char c : name)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '+'))
                return false;
        return true;
    };
    if (const char* tz = nonEmptyEnv("TZ")) {
        std::string name = tz[0] == ':' ? tz + 1 : tz;
        if (plausible(name)) return name;
    }
    std::error_code error;
    auto target = std::filesystem::read_symlink("/etc/localtime", error);
    if (!error) {
        std::string text = target.string();
        std::size_t at = text.find("zoneinfo/");
        if (at != std::string::npos && plausible(text.substr(at + 9))) return text.substr(at + 9);
    }
    std::string name = readSmallFile("/etc/timezone", 256);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
    if (plausible(name)) return name;
    return "UTC";
}

std::optional<std::string> operatingSystemVersionString(const std::string& osRelease) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(osRelease);
    for (std::string line; std::getline(lines, line);) {
        std::size_t equals = line.find('=');
        if (equals == std::string::npos || line.empty() || line[0] == '#') continue;
        fields[line.substr(0, equals)] = unquote(line.substr(equals + 1));
    }
    if (!fields["PRETTY_NAME"].empty()) return fields["PRETTY_NAME"];
    std::string name = fields["NAME"], version = fields["VERSION_ID"];
    if (name.empty()) return std::nullopt;
    return version.empty() ? name : name + " " + version;
}

std::string operatingSystemVersionString() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"})
        if (auto text = operatingSystemVersionString(readSmallFile(path))) return *text;
    utsname names{};
    if (uname(&names) == 0) return std::string("Linux ") + names.release;
    return "Linux";
}

void setMainBundleInfoPlistForTesting(std::optional<std::filesystem::path> infoPlist) {
    std::lock_guard lock(infoMutex);
    infoOverride = std::move(infoPlist);
}

std::optional<std::string> mainBundleInfoString(const std::string& key) {
    std::filesystem::path infoPlist;
    {
        std::lock_guard lock(infoMutex);
        if (infoOverride) infoPlist = *infoOverride;
    }
    if (infoPlist.empty()) {
        std::error_code error;
        auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) return std::nullopt;
        auto macos = executable.parent_path();
        if (macos.filename() != "MacOS" || macos.parent_path().filename() != "Contents") return std::nullopt;
        infoPlist = macos.parent_path() / "Info.plist";
    }
    std::string bytes = readSmallFile(infoPlist, 1 << 20);
    if (bytes.empty()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) return std::nullopt;
    std::optional<std::string> result;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_t node = plist_dict_get_item(root, key.c_str());
        if (node && plist_get_node_type(node) == PLIST_STRING) {
            char* value = nullptr;
            plist_get_string_val(node, &value);
            if (value) result = value;
            std::free(value);
        }
    }
    plist_free(root);
    return result;
}

}  // namespace TessivaneSensors::SystemInfo
