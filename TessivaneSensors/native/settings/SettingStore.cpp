/*
 * Reads and writes settings through either the in-memory temporary store or the real user
 * defaults, choosing per call inside `NativeTemporarySettings::detail::access`. `getSetting` and
 * `saveSetting` handle a single key, a key in another application's domain, or a whole domain. The
 * typed reads in `SettingTypedRead` convert stored values to a requested type. Fault reports and
 * change notices are raised only after the queue section ends. `startSettingsReporting` installs,
 * once, the reporter for store failures and the reader of the stored session.
 */
#include "TessivaneSensors/native/settings/SettingStore.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/native/settings/NativeTemporarySettings.h"
#include "TessivaneSensors/native/errors/UIComponentFault.h"

namespace TessivaneSensors {
namespace {

// Renders values for fault reports: text is quoted, and absent text or an absent value reads nil.
std::string describe(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "nil"; }
std::string describe(const std::optional<PropertyList>& value) { return value ? value->description() : "nil"; }

void reportTransferFault(const std::optional<std::string>& domain, const std::optional<PropertyList>& value) {
    UIComponentFault::report("saveSetting: a complete-domain transfer requires domain and a preferences dictionary",
                             "saveSetting", {{"domain", describe(domain)}, {"value", describe(value)}});
}

}  // namespace

std::optional<PropertyList> getSetting(const std::optional<std::string>& key, SettingPreferences& defaults,
                                       const std::optional<std::string>& domain) {
    // With no key, the result is a whole dictionary: the entire temporary store, the named
    // persistent domain of the standard defaults, or this store's dictionary representation. A key
    // missing from the temporary store leaves the result absent.
    std::optional<PropertyList> result;
    NativeTemporarySettings::detail::access([&](std::optional<PropertyList::Dictionary>& store) {
        if (store) {
            if (key) {
                if (const auto found = store->find(*key); found != store->end()) result = found->second;
            } else {
                result = PropertyList(*store);
            }
            return;
        }
        // In the real store, a key with a domain reads that application's value. A domain alone
        // reads its persistent domain from the standard defaults, not from `defaults`.
        if (key && domain) {
            result = UserDefaults::copyAppValue(*key, *domain);
        } else if (key) {
            result = defaults.object(*key);
        } else if (domain) {
            if (auto whole = UserDefaults::standard().persistentDomain(*domain)) result = PropertyList(std::move(*whole));
        } else {
            result = PropertyList(defaults.dictionaryRepresentation());
        }
    });
    return result;
}

std::optional<PropertyList> getSetting(const std::optional<std::string>& key, const std::optional<std::string>& domain) {
    return getSetting(key, UserDefaults::standard(), domain);
}

namespace {

// How a failure of the settings files reads on the error road. It names the domain and the
// system's error number, never a path: a path holds the user's home folder, and reports leave
// the machine. Values never travel.
void reportStoreFailure(const UserDefaults::Failure& failure) {
    using Kind = UserDefaults::Failure::Kind;
    const char* location = "UserDefaults.write";
    std::string message;
    switch (failure.kind) {
    case Kind::write: message = "Settings could not be saved: "; break;
    case Kind::read:
        location = "UserDefaults.read";
        message = "Settings could not be read: ";
        break;
    case Kind::refusedValue:
        location = "UserDefaults.set";
        message = "A setting was refused: ";
        break;
    case Kind::unreadValue:
        location = "UserDefaults.read";
        message = "A stored setting was left out: ";
        break;
    case Kind::setAside: message = "A settings file was set aside: "; break;
    }
    message += failure.reason + ".";
    std::map<std::string, std::string> data{{"domain", failure.domain}};
    // Only fields that carry something are added: errno when it is non-zero, key and file when
    // they are non-empty. The error code is the kind's underlying value plus one.
    if (failure.error != 0) data.emplace("errno", std::to_string(failure.error));
    if (!failure.key.empty()) data.emplace("key", failure.key);
    if (!failure.file.empty()) data.emplace("file", failure.file);
    logError(NativeError("TessivaneSensors.UserDefaults", static_cast<std::int64_t>(failure.kind) + 1, message), location,
             "UserDefaults.cpp", std::nullopt, std::move(data));
}

}  // namespace

void startSettingsReporting() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Failures of the settings files take the error road, so that no setting is lost
        // silently; the store reports a failing write or read once until it works again.
        UserDefaults::setFailureReporter(reportStoreFailure);
        // Error reports carry the stored website session, read through this store, so that a run
        // with temporary settings reports its temporary session.
        setStoredSessionIdReader([]() -> std::optional<std::string> {
            const auto value = getSetting(std::string("sessionId"), std::nullopt);
            // Only a text value counts as a session; a stored number or a missing key yields no
            // session.
            if (const std::string* text = value ? value->string() : nullptr) return *text;
            return std::nullopt;
        });
    });
}

void saveSetting(const std::optional<std::string>& key, const std::optional<PropertyList>& value,
                 SettingPreferences& defaults, const std::optional<std::string>& domain) {
    enum class Outcome { normal, notice, fault };
    // `normal` means a real-store write, which posts nothing here; only temporary writes produce a
    // notice.
    Outcome outcome = Outcome::normal;
    NativeTemporarySettings::detail::access([&](std::optional<PropertyList::Dictionary>& store) {
        if (store) {
            if (key) {
                if (value) {
                    // A keyed write in temporary mode replaces the entry, and an absent value
                    // erases it. Erasing a key that is not present still posts a notice.
                    store->insert_or_assign(*key, *value);
                } else {
                    store->erase(*key);
                }
                outcome = Outcome::notice;
            } else if (domain && value && value->dictionary()) {
                // A whole-store replacement needs a domain and a dictionary value. The domain's
                // name is not stored, so any domain replaces the single temporary store.
                store = *value->dictionary();
                outcome = Outcome::notice;
            } else {
                // With no key and no usable dictionary, nothing is written and a fault is
                // reported. For example, a domain with a string value and no key ends here.
                outcome = Outcome::fault;
            }
            return;
        }
        if (key && domain) {
            UserDefaults::setAppValue(*key, value, *domain);
        } else if (key) {
            defaults.set(value, *key);
        } else if (domain && value && value->dictionary()) {
            UserDefaults::standard().setPersistentDomain(*value->dictionary(), *domain);
        } else {
            outcome = Outcome::fault;
        }
    });
    // Reports and notices come after the queue section has ended.
    if (outcome == Outcome::fault) {
        reportTransferFault(domain, value);
    } else if (outcome == Outcome::notice) {
        // The notice names the store that was passed in and the key. A whole-store replacement
        // sends no key, and bindings ignore a notice that has an object but no key.
        NativeTemporarySettings::detail::postChange(&defaults, key);
    }
}

void saveSetting(const std::optional<std::string>& key, const std::optional<PropertyList>& value,
                 const std::optional<std::string>& domain) {
    saveSetting(key, value, UserDefaults::standard(), domain);
}

namespace SettingTypedRead {
namespace {

// Converts a temporary-store entry to the requested type. A number serves any numeric or Boolean
// type, and serves the string type through its number text. Text goes through the text parsers. An
// absent entry gives false, 0 or 0.0, and no value for string and URL.
Value convert(const PropertyList* value, Type type) {
    using namespace PropertyListConversion;
    const std::string* text = value ? value->string() : nullptr;
    switch (type) {
    case Type::string:
        if (text) return *text;
        if (value) {
            if (auto number = numberText(*value)) return *number;
        }
        return std::monostate{};
    case Type::boolean:
        if (value && value->isNumber()) return *numberBool(*value);
        return text ? textBool(*text) : false;
    case Type::integer:
        if (value && value->isNumber()) return *numberInteger(*value);
        return text ? textInteger(*text) : std::int64_t{0};
    case Type::real:
        if (value && value->isNumber()) return *numberDouble(*value);
        return text ? textDouble(*text) : 0.0;
    case Type::floatingPoint:
        if (value && value->isNumber()) return static_cast<float>(*numberDouble(*value));
        return static_cast<float>(text ? textDouble(*text) : 0.0);
    // Only text becomes a URL, and it is turned into a file URL; a number gives no value.
    case Type::url:
        if (text) return SettingURL{UserDefaults::fileURL(*text)};
        return std::monostate{};
    }
    return std::monostate{};
}

}  // namespace

Value read(const std::string& key, Type type, UserDefaults& defaults) {
    Value result;
    NativeTemporarySettings::detail::access([&](std::optional<PropertyList::Dictionary>& store) {
        if (store) {
            const auto found = store->find(key);
            result = convert(found == store->end() ? nullptr : &found->second, type);
            return;
        }
        switch (type) {
        case Type::string:
            // A missing string or URL leaves `result` default-constructed, while the other types
            // always take the store's typed answer.
            if (auto text = defaults.stringForKey(key)) result = std::move(*text);
            break;
        case Type::boolean: result = defaults.boolForKey(key); break;
        case Type::integer: result = defaults.integerForKey(key); break;
        case Type::real: result = defaults.doubleForKey(key); break;
        case Type::floatingPoint: result = defaults.floatForKey(key); break;
        case Type::url:
            if (auto url = defaults.urlForKey(key)) result = SettingURL{std::move(*url)};
            break;
        }
    });
    return result;
}

void unsupported(const std::type_info& type) {
    int status = 0;
    // `__cxa_demangle` returns a malloc'd buffer, which the unique_ptr releases with `std::free`.
    // On a non-zero status the mangled name is reported instead.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    const std::string name = status == 0 && demangled ? demangled.get() : type.name();
    UIComponentFault::report("getSetting: typed reads support String, Bool, Int, Double, Float and URL", "getSetting",
                             {{"type", name}});
}

}  // namespace SettingTypedRead
}  // namespace TessivaneSensors
