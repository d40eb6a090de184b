#pragma once

// The client configuration: where the maker's web service is, where a sign-in provider
// returns to, the byte budget of one diagnostics row, and the Apple sign-in switch. One
// process-wide value, built in code on first use from the fixed service address
// "https://<maker's web host>/access/"; there is no file, default or environment variable.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "TessivaneSensors/native/http/NativeURLError.h"
#include "TessivaneSensors/platform/Url.h"

namespace TessivaneSensors {

struct NativeClientConfig {
    /// The maker's web host: the host of the service address and of the update downloads.
    static constexpr const char* makerWebHost = "tessivane.com";
    /// The fixed service address the application's configuration is built with.
    static constexpr const char* serviceAddress = "https://tessivane.com/access/";

    std::optional<Url> apiUrl;
    std::optional<Url> providerReturnURL;
    std::int64_t logMaximumBytes = 100000;
    bool appleSignInSheet = false;

    NativeClientConfig() = default;
    explicit NativeClientConfig(std::optional<Url> apiUrl, std::optional<Url> providerReturnURL = std::nullopt,
                                std::int64_t logMaximumBytes = 100000, bool appleSignInSheet = false)
        : apiUrl(std::move(apiUrl)),
          providerReturnURL(std::move(providerReturnURL)),
          logMaximumBytes(logMaximumBytes),
          appleSignInSheet(appleSignInSheet) {}

    /// Whether the layer may talk to `url`: any "https" address, or "http" to host
    /// "127.0.0.1" with an explicit port 20081, 3001 or 3002. Exact text comparisons; user,
    /// password, query and fragment are not looked at here.
    static bool allowsTransport(const Url& url);
};

/// The holder of the one process-wide configuration value.
class NativeClientConfiguration {
public:
    explicit NativeClientConfiguration(NativeClientConfig value) : value(std::move(value)) {}
    NativeClientConfig value;
};

/// A copy of the process-wide configuration (built on first use, thread-safe).
NativeClientConfig clientConfig();
/// Replaces the whole process-wide configuration.
void setClientConfig(NativeClientConfig value);
/// Changes the process-wide configuration in place, as one step.
void modifyClientConfig(const std::function<void(NativeClientConfig&)>& change);

/// The address of a service path under `apiUrl`. Throws `NativeURLError` with code `badURL` when `apiUrl` is
/// absent, fails `allowsTransport`, has no host, or carries a user, password, query or
/// fragment, and when the joined text does not parse. Leading "/" of `path` are dropped; the
/// service address is joined with exactly one "/". Safe to call from any thread (the value is
/// read under the configuration's lock).
Url serverUrl(std::string_view path);

/// Whether the process carries the entitlement for Apple sign-in. This platform has no
/// entitlements, so the answer is always false.
bool nativeAppleSheetAvailable();

}  // namespace TessivaneSensors
