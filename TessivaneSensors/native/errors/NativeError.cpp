/*
 * Builds `NativeError` values, renders their descriptions, and turns any caught `std::exception`
 * into one. The layer's errors keep their message under `localizedDescriptionKey`, and
 * `localizedDescription` reads it back. `debugDescription` returns the override that
 * `enumerationCase` or `nativeError` sets, or else builds the platform form from domain, code and
 * user information. `NativeErrorException` carries an error through a throw, so `nativeError` can
 * return it with domain and code unchanged.
 */
#include "TessivaneSensors/native/errors/NativeError.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "TessivaneSensors/native/errors/NativeDebugText.h"

namespace TessivaneSensors {

NativeError::NativeError(std::string domain, std::int64_t code, std::string message)
    : domain(std::move(domain)), code(code) {
    userInfo.emplace(localizedDescriptionKey, NativeDetailValue(std::move(message)));
}

NativeError::NativeError(std::string domain, std::int64_t code, NativeDetailValue::Map userInfo)
    : domain(std::move(domain)), code(code), userInfo(std::move(userInfo)) {}

std::string NativeError::localizedDescription() const {
    auto it = userInfo.find(localizedDescriptionKey);
    if (it != userInfo.end())
        if (auto text = it->second.get<std::string>()) return *text;
    return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::string NativeError::debugDescription() const {
    if (!debugDescriptionOverride.empty()) return debugDescriptionOverride;
    std::string text = "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" +
                       localizedDescription() + "\" UserInfo={";
    bool first = true;
    // `userInfo` is a `std::map`, so entries print in key order, and the message appears again
    // among them under "NSLocalizedDescription".
    for (auto& [key, value] : userInfo) {
        if (!first) text += ", ";
        first = false;
        text += key + "=" + NativeDebugText::plain(value);
    }
    return text + "}";
}

NativeError NativeError::enumerationCase(const std::string& type, std::int64_t code, const std::string& caseText,
                                         std::string message) {
    NativeError error(type, code, std::move(message));
    error.debugDescriptionOverride = type + "." + caseText;
    return error;
}

// `what()` of the exception is the localized description as it was at construction.
NativeErrorException::NativeErrorException(NativeError error)
    : std::runtime_error(error.localizedDescription()), error_(std::move(error)) {}

NativeError nativeError(const std::exception& failure) {
    if (auto carried = dynamic_cast<const NativeErrorException*>(&failure)) return carried->error();
    std::string type = typeid(failure).name();
    int status = 0;
    // On a failed demangle (`status` not 0), the raw `typeid` name is kept. `std::free` takes the
    // null pointer returned in that case.
    char* demangled = abi::__cxa_demangle(type.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled) type = demangled;
    std::free(demangled);
    const std::string prefix = "TessivaneSensors::";
    if (type.rfind(prefix, 0) == 0) type = type.substr(prefix.size());
    // Example: `TessivaneSensors::NativeHTTP::Failure` becomes "NativeHTTP.Failure", giving the
    // domain "TessivaneSensors.NativeHTTP.Failure". A `std::runtime_error` becomes
    // "std.runtime_error", so its domain is "TessivaneSensors.std.runtime_error".
    for (std::size_t at; (at = type.find("::")) != std::string::npos;) type.replace(at, 2, ".");
    NativeError error("TessivaneSensors." + type, 1, failure.what());
    // The debug text reads like the thrown value, for example
    // `TessivaneSensors.std.runtime_error("boom")`. The `what()` text is inserted as it is,
    // without escaping.
    error.debugDescriptionOverride = "TessivaneSensors." + type + "(\"" + failure.what() + "\")";
    return error;
}

}  // namespace TessivaneSensors
