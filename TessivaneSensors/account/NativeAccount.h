#pragma once

// The website account client. This program reaches it only for the session identifier that
// error reports carry.

#include <functional>
#include <optional>
#include <string>

namespace TessivaneSensors {

class SettingPreferences;

class NativeAccount {
public:
    /// The website session for diagnostics: once a web document has been begun, the session
    /// that document has seen (absent while it has seen none, without falling back to the
    /// setting); before any web document, the stored "sessionId" of `defaults` when it is
    /// text; else absent. Never fails; callable from any thread (never from the
    /// error-delivery queue).
    static std::optional<std::string> diagnosticSessionId(SettingPreferences& defaults);

    /// The website session for diagnostics: once a web document has been begun, the session
    /// that document has seen (absent while it has seen none, without falling back to the
    /// setting); before any web document, the stored "sessionId" text read by
    /// `storedSessionId`; else absent. Never fails; callable from any thread (never from the
    /// error-delivery queue).
    static std::optional<std::string> diagnosticSessionId(
        const std::function<std::optional<std::string>()>& storedSessionId);

    /// Forwards web-document and session events to the error delivery.
    static void beginWebDocument(const std::string& document);
    static void observeWebSession(const std::string& sessionId, const std::string& document);
};

}  // namespace TessivaneSensors
