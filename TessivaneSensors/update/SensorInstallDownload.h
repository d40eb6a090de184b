#pragma once

// One update check of the companion, and the guarded download it is built on.
//
// `read` accepts a reply only when it comes straight from the requested address (redirects are
// never followed) with status 200, an expected media type, no content coding and a body of 1 to
// `maximum` bytes. Every test of the head is made before any body byte is taken, so a refused
// reply costs nothing but its head, and memory stays bounded by `maximum`.
//
// `updateInstalled` fetches the release manifest, checks it, asks the files object whether the
// release should replace the installed copy, and then runs five named steps (download, digest,
// extract, verify, install) through `SensorInstallationFiles`; a failed step is logged with its
// name, the staging is recycled and the error rethrown. It runs on the calling thread (blocking)
// and observes the calling task's cancellation.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "TessivaneSensors/native/http/NativeHTTP.h"
#include "TessivaneSensors/update/SensorInstallManifest.h"
#include "TessivaneSensors/update/SensorInstallationFiles.h"
#include "TessivaneSensors/update/SensorInstallationError.h"

namespace TessivaneSensors {

struct SensorInstallDownload {
    /// The deadline `read` runs under: an overrun is reported once, the transfer is not stopped.
    static constexpr double downloadTimeoutSeconds = 120;
    /// The idle limit of each request.
    static constexpr double requestTimeoutSeconds = 20;
    /// Limits of the two fetches of one check.
    static constexpr std::int64_t maximumManifestBytes = 8192;
    static constexpr std::int64_t maximumArchiveBytes = 629145600;
    static constexpr std::string_view manifestName = "tessivane-sensors.json";

    /// What the check needs to know about the running system.
    struct Platform {
        /// Whether the system is at least version major.minor.patch.
        std::function<bool(std::int64_t, std::int64_t, std::int64_t)> isOperatingSystemAtLeast;
        /// The architecture name the signing tool records for executables of this build.
        std::string architecture;

        /// This machine: the leading numbers of the kernel release, and this build's
        /// architecture ("x86_64", "arm64", ...).
        static Platform current();
    };

    /// A GET of `url` on `session` with identity encoding and no cache, under `runOperation`
    /// ("SensorInstallDownload.read", 120 s). `contentTypes` are lower-case media types.
    /// Throws `SensorInstallationError::download()` for a refused head, a body over `maximum`
    /// (as soon as byte `maximum` + 1 arrives) or an empty body; passes transport errors
    /// (`NativeURLError`) on unchanged; a cancellation of the calling task while the body is read
    /// is `CancellationError`.
    static std::string read(const NativeURLSession& session, const Url& url, std::int64_t maximum,
                            const std::set<std::string>& contentTypes);

    /// The head tests of `read`, in order: status exactly 200; the reply's URL equal to
    /// `requested`; media type (lower-cased, parameters dropped) in `contentTypes`; declared
    /// length not above `maximum` (undeclared passes); "Content-Encoding" (absent counts as
    /// identity) equal to "identity" in any letter case. Throws `download` at the first failure.
    static void checkHead(const NativeHTTP::Response& response, const Url& requested, std::int64_t maximum,
                          const std::set<std::string>& contentTypes);

    /// The manifest tests of the road, in order; throws `SensorInstallationError::untrusted()` at
    /// the first failure. `architecture` is the one architecture the release must name.
    static void checkManifest(const SensorInstallManifest& release, std::string_view architecture);

    /// Non-empty, and every "."-separated part non-empty ASCII digits.
    static bool isDottedDecimal(std::string_view text);

    /// The version a minimum-system text asks for: 1 to 3 parts, each a 64-bit integer, missing
    /// parts 0; absent otherwise.
    static std::optional<std::array<std::int64_t, 3>> minimumSystemVersion(std::string_view text);

    /// The leading version numbers of a kernel release text ("6.1.0-18-amd64" → 6, 1, 0; missing
    /// parts 0); absent when it does not begin with a number.
    static std::optional<std::array<std::int64_t, 3>> kernelVersion(std::string_view release);

    /// The default downloads address ("https://<maker's web host>/assets/downloads/").
    static Url defaultDownloadsURL();

    /// One update check against `downloadsURL` (the manifest is `manifestName` under it, the
    /// archive the manifest's `archive`). True when a new copy was installed, false when no update
    /// is due (the system is too old, or `files` says none is required). An address that fails
    /// `NativeClientConfig::allowsTransport` is refused with `NativeURLError::badURL` before
    /// anything is fetched. The copy is installed into `SensorTransport::applicationsDirectory()`.
    static bool updateInstalled(const NativeURLSession& session, SensorInstallationFiles& files,
                                const Url& downloadsURL = defaultDownloadsURL(),
                                const Platform& platform = Platform::current());
};

}  // namespace TessivaneSensors
