#pragma once

// Keeps secrets out of log lines and reports: session identifiers, tokens, passwords and the
// user, password, query and fragment of addresses are replaced by "<redacted>" before any text
// of a failure is written or sent. Only the report's own session field carries a session.

#include <string>
#include <string_view>

#include "TessivaneSensors/native/errors/NativeError.h"

namespace TessivaneSensors::NativeRedaction {

inline constexpr const char* placeholder = "<redacted>";

/// Whether a key names a secret: one holding "password", "token", "sessionId", "secret",
/// "authorization", "cookie", "apiKey" or "credential" in any spelling (compared without case,
/// "_" or "-"), or one of whose words is "auth", "bearer", "jwt", "pass", "pwd", "passphrase"
/// or "private key" (words split at case changes and punctuation, so "author" and
/// "passenger" are no secrets).
bool isSecretKey(std::string_view key);

/// `text` with every address's credentials, query and fragment removed and every
/// `secret-key=value` / `secret-key: value` / `secret-key => value` / `"secret-key": "value"`
/// value replaced (secret keys as above): a value that is a JSON array or object whole, an
/// "Authorization" or "Cookie" header value to the end of its line, the token after "Bearer"
/// wherever it stands, and every JSON web token standing alone.
std::string redactText(std::string_view text);

/// A copy of `details` in which everything under a secret key is replaced (texts, numbers,
/// lists and maps alike) and every other text is passed through `redactText`, at every level
/// (nested errors included).
NativeDetailValue::Map redactDetails(const NativeDetailValue::Map& details);

/// A copy of `error` whose user information, localized description and debug description are
/// redacted the same way.
NativeError redactError(const NativeError& error);

}  // namespace TessivaneSensors::NativeRedaction
