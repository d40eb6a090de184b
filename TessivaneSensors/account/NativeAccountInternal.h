#pragma once

// Helpers shared by the source files of the account client; not part of its interface.

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/account/NativeAccount.h"
#include "TessivaneSensors/platform/UrlComponents.h"
#include "TessivaneSensors/platform/prefs/PropertyList.h"
#include "TessivaneSensors/platform/runtime/Task.h"

namespace TessivaneSensors {

// A session allocation shared by the callers of one account generation.
struct NativeAccount::Allocation {
    std::string id;
    std::int64_t generation = 0;  // moved along by a check that commits inside the allocation
    bool confirm = false;
    Url apiUrl;
    Account account;
    TaskHandle task;

    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::string session;
    std::exception_ptr failure;

    Allocation(Url url) : apiUrl(std::move(url)) {}
};

namespace AccountDetail {


inline constexpr const char* filename = "TessivaneSensors/utils";
inline constexpr std::int64_t maximumReplyBytes = 262144;
inline constexpr std::size_t maximumProofBytes = 4096;
inline constexpr std::size_t maximumProofPurposes = 32;

// Keys whose stored values are secrets: a repair report names the key and the type, never the
// value.
inline bool isSecretKey(std::string_view key) {
    return key == "sessionId" || key == "website.accountSessionId" || key == "website.sessionId" ||
           key == "user" || key == "emailLinkToken" || key == "accountIdentity.v1" || key == "pendingLogout";
}

inline std::string typeName(const PropertyList& value) {
    switch (value.kind()) {
        case PropertyList::Kind::boolean: return "Bool";
        case PropertyList::Kind::integer: return "Int";
        case PropertyList::Kind::unsignedInteger: return "UInt64";
        case PropertyList::Kind::real: return "Double";
        case PropertyList::Kind::string: return "String";
        case PropertyList::Kind::data: return "Data";
        case PropertyList::Kind::date: return "Date";
        case PropertyList::Kind::array: return "Array<Any>";
        case PropertyList::Kind::dictionary: return "Dictionary<String, Any>";
    }
    return "Any";
}

inline std::optional<std::string> text(const std::optional<PropertyList>& value) {
    if (!value || !value->string()) return std::nullopt;
    return *value->string();
}

inline std::optional<std::string> entryText(const PropertyList::Dictionary& map, const std::string& key) {
    auto it = map.find(key);
    if (it == map.end() || !it->second.string()) return std::nullopt;
    return *it->second.string();
}

inline bool nonEmpty(const std::optional<std::string>& value) { return value && !value->empty(); }

// A stored user number: a number (not a Boolean) with an integral value in 0...2^53-1.
inline bool isUsableUserId(const PropertyList& value) {
    if (const std::int64_t* integer = value.integer()) return *integer >= 0 && *integer <= NativeAccount::maximumUserId;
    if (const double* real = value.real())
        return std::isfinite(*real) && std::floor(*real) == *real && *real >= 0 &&
               *real <= static_cast<double>(NativeAccount::maximumUserId);
    return false;
}

// A stored number read through its integer value; absent for anything that is not a number.
inline std::optional<std::int64_t> storedInteger(const std::optional<PropertyList>& value) {
    if (!value || !value->isNumber() || value->boolean()) return std::nullopt;
    return PropertyListConversion::numberInteger(*value);
}

// A map of text to text (every value text); absent for any other shape.
inline std::optional<std::map<std::string, std::string>> textMap(const std::optional<PropertyList>& value) {
    if (!value || !value->dictionary()) return std::nullopt;
    std::map<std::string, std::string> result;
    for (const auto& [key, entry] : *value->dictionary()) {
        if (!entry.string()) return std::nullopt;
        result.emplace(key, *entry.string());
    }
    return result;
}

// A map of purpose to a map of text to text; absent for any other shape.
inline std::optional<std::map<std::string, std::map<std::string, std::string>>> proofMap(
    const std::optional<PropertyList>& value) {
    if (!value || !value->dictionary()) return std::nullopt;
    std::map<std::string, std::map<std::string, std::string>> result;
    for (const auto& [purpose, entry] : *value->dictionary()) {
        auto inner = textMap(entry);
        if (!inner) return std::nullopt;
        result.emplace(purpose, std::move(*inner));
    }
    return result;
}

inline nlohmann::json proofJson(const std::map<std::string, std::map<std::string, std::string>>& proofs) {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [purpose, entry] : proofs) {
        nlohmann::json inner = nlohmann::json::object();
        for (const auto& [key, value] : entry) inner[key] = value;
        json[purpose] = std::move(inner);
    }
    return json;
}

inline std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

/// Whether a reply declares itself JSON: its Content-Type begins with "application/json" in
/// any letter case.
inline bool isJsonReply(const NativeHTTP::Response& response) {
    auto type = response.value("Content-Type");
    return type && lowercased(*type).rfind("application/json", 0) == 0;
}

// Releases the object's lock for a wait and takes it back afterwards.
class Unlocked {
public:
    explicit Unlocked(std::unique_lock<std::mutex>& lock) : lock_(lock) { lock_.unlock(); }
    ~Unlocked() { lock_.lock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    std::unique_lock<std::mutex>& lock_;
};


/// The address text of `parts` put back together, parsed; absent when it does not parse.
inline std::optional<Url> rebuiltUrl(const UrlComponents& parts) {
    std::string text = parts.scheme + ":";
    if (parts.host) {
        text += "//";
        if (parts.user || parts.password) {
            text += parts.user.value_or("");
            if (parts.password) text += ":" + *parts.password;
            text += "@";
        }
        text += *parts.host;
        if (parts.port) text += ":" + std::to_string(*parts.port);
    }
    text += parts.path;
    if (parts.query) text += "?" + *parts.query;
    if (parts.fragment) text += "#" + *parts.fragment;
    return Url::parse(text);
}

/// Runs `job` on the main executor and waits for it: in place on the main thread, and in place
/// as well while no main loop runs (a tool or a test without one).
void onMainExecutor(const std::function<void()>& job);

/// The lower-case hex SHA-256 of the password's exact UTF-8 bytes.
std::string passwordHash(std::string_view password);

/// Throws `CancellationError` when the running task was cancelled.
void checkCancellation();

/// The error value of any failure the account client reports or wraps.
NativeError errorValue(const std::exception_ptr& failure);

}  // namespace AccountDetail
}  // namespace TessivaneSensors
