#include "TessivaneSensors/account/NativeAccount.h"

#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/platform/prefs/SettingPreferences.h"

namespace TessivaneSensors {

std::optional<std::string> NativeAccount::diagnosticSessionId(SettingPreferences& defaults) {
    return diagnosticSessionId([&defaults]() -> std::optional<std::string> {
        auto value = defaults.object("sessionId");
        if (!value || !value->string()) return std::nullopt;
        return *value->string();
    });
}

std::optional<std::string> NativeAccount::diagnosticSessionId(
    const std::function<std::optional<std::string>()>& storedSessionId) {
    if (auto web = NativeErrorDelivery::webSessionId()) return *web;
    return storedSessionId ? storedSessionId() : std::nullopt;
}

void NativeAccount::beginWebDocument(const std::string& document) { NativeErrorDelivery::beginWebDocument(document); }

void NativeAccount::observeWebSession(const std::string& sessionId, const std::string& document) {
    NativeErrorDelivery::observeWebSession(sessionId, document);
}

}  // namespace TessivaneSensors
