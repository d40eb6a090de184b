#include "TessivaneSensors/platform/codesign/TrustStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/platform/codesign/CodeSigningKey.h"
#include "TessivaneSensors/platform/codesign/CodeSigningSupport.h"
#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors {

namespace {

constexpr std::size_t maximumStoreBytes = 1 << 20;
constexpr std::size_t maximumKeys = 1024;

void normalise(std::vector<std::string>& keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

std::optional<std::string> find(const std::vector<std::string>& keys, std::string_view identifier) {
    for (const std::string& key : keys)
        if (CodeSigningKey::keyIdentifier(key) == identifier) return key;
    return std::nullopt;
}

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

}  // namespace

std::optional<TrustStore> TrustStore::fromKeys(const std::vector<std::string>& anchors,
                                               const std::vector<std::string>& notaries) {
    TrustStore store;
    for (const auto* list : {&anchors, &notaries})
        for (const std::string& key : *list)
            if (key.size() != CodeSigningKey::publicKeyBytes) return std::nullopt;
    store.anchors_ = anchors;
    store.notaries_ = notaries;
    normalise(store.anchors_);
    normalise(store.notaries_);
    std::string material = "anchors";
    for (const auto& key : store.anchors_) material += key;
    material += "notaries";
    for (const auto& key : store.notaries_) material += key;
    store.fingerprint_ = CodeSigningSupport::hex(CodeSigningSupport::sha256(material));
    return store;
}

std::optional<TrustStore> TrustStore::load(const std::filesystem::path& path, std::string* whyNot) {
    auto refuse = [&](std::string why) -> std::optional<TrustStore> {
        if (whyNot) *whyNot = path.string() + ": " + why;
        return std::nullopt;
    };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return refuse(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refuse(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return refuse("owned by another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("writable by group or others");
    if (st.st_size <= 0 || st.st_size > static_cast<off_t>(maximumStoreBytes))
        return refuse("empty or too large");
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return refuse("cannot be read");
        used += static_cast<std::size_t>(n);
    }
    try {
        const nlohmann::json document = Json::parseOrThrow(text, maximumStoreBytes);
        const Json::ObjectReader reader(document, "trust store");
        auto keys = [&](std::string_view field) {
            std::vector<std::string> out;
            if (const nlohmann::json* list = reader.optional(field)) {
                for (const std::string& text : Json::array<std::string>(
                         *list, maximumKeys,
                         [](const nlohmann::json& v) { return Json::string(v, "key"); }, field)) {
                    const auto key = CodeSigningSupport::unhex(text);
                    if (!key || key->size() != CodeSigningKey::publicKeyBytes)
                        throw JsonDecodeError("a key is not 64 hex digits");
                    out.push_back(*key);
                }
            }
            return out;
        };
        auto anchors = keys("anchors");
        auto notaries = keys("notaries");
        return fromKeys(anchors, notaries);
    } catch (const JsonDecodeError& e) {
        return refuse(std::string("malformed: ") + e.what());
    }
}

std::filesystem::path TrustStore::defaultPath() {
    if (const char* explicitPath = std::getenv("TESSIVANE_TRUST_STORE"); explicitPath && *explicitPath)
        return explicitPath;
    std::filesystem::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        config = xdg;
    } else {
        const std::string home = homeFolder();
        if (home.empty()) return {};
        config = std::filesystem::path(home) / ".config";
    }
    return config / "tessivane" / "trust-store.json";
}

const TrustStore& TrustStore::processDefault() {
    static const TrustStore store = [] {
        const std::filesystem::path path = defaultPath();
        if (path.empty()) return TrustStore{};
        return load(path).value_or(TrustStore{});
    }();
    return store;
}

std::string TrustStore::encode() const {
    nlohmann::json anchors = nlohmann::json::array(), notaries = nlohmann::json::array();
    for (const auto& key : anchors_) anchors.push_back(CodeSigningSupport::hex(key));
    for (const auto& key : notaries_) notaries.push_back(CodeSigningSupport::hex(key));
    return Json::encode(nlohmann::json{{"anchors", anchors}, {"notaries", notaries}}) + "\n";
}

std::optional<std::string> TrustStore::anchor(std::string_view keyIdentifier) const {
    return find(anchors_, keyIdentifier);
}

std::optional<std::string> TrustStore::notary(std::string_view keyIdentifier) const {
    return find(notaries_, keyIdentifier);
}

}  // namespace TessivaneSensors
