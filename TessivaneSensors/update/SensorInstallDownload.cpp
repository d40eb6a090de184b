/*
 * Checks for and installs an update of the companion over HTTP. `updateInstalled` reads the
 * manifest through `read`, which runs under `runOperation` with timeouts and lets `checkHead`
 * judge the reply head before the body is taken. It validates the manifest with `checkManifest`
 * and compares its minimum system with the running kernel through `Platform`. If the files report
 * an update is needed, it downloads the archive, checks size and SHA-256, and has
 * `SensorInstallationFiles` prepare, verify and install in that order. The current step's name is
 * kept for the failure log, and staging is recycled after success and after failure.
 */
#include "TessivaneSensors/update/SensorInstallDownload.h"

#include <sys/utsname.h>

#include <cctype>
#include <charconv>
#include <exception>
#include <vector>

#include "TessivaneSensors/native/http/NativeClientConfig.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/platform/runtime/Task.h"
#include "TessivaneSensors/update/SensorInstallPreparation.h"
#include "TessivaneSensors/update/SensorUpdateLog.h"
#include "TessivaneSensors/wire/SensorTransport.h"

namespace TessivaneSensors {

namespace {

std::string lowercased(std::string_view text) {
    std::string out(text);
    // Passing through `unsigned char` keeps bytes above 127 from reaching `std::tolower` as
    // negative values.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and "" gives one empty part, so callers can
// refuse them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::optional<std::int64_t> integer(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Empty text is refused; `from_chars` accepts a leading "-" for this signed type but no "+" or
    // spaces.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The media type of a "Content-Type" value: before any parameter, without spaces, lower-cased.
std::string mediaType(std::string_view value) {
    // Example: " Application/JSON ; charset=utf-8" becomes "application/json".
    std::string_view type = value.substr(0, value.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    return lowercased(type);
}

// The error as the road's step line shows it: a refusal of our own by its case name, anything
// else by its debug description.
std::string textForm(const std::exception& error) {
    if (auto own = dynamic_cast<const SensorInstallationError*>(&error)) return own->what();
    if (auto url = dynamic_cast<const NativeURLError*>(&error)) return url->nativeError().debugDescription();
    if (auto http = dynamic_cast<const NativeHTTP::Failure*>(&error)) return http->nativeError().debugDescription();
    return nativeError(error).debugDescription();
}

std::string localizedDescription(const std::exception& error) {
    if (auto own = dynamic_cast<const SensorInstallationError*>(&error)) return own->nativeError().localizedDescription();
    if (auto url = dynamic_cast<const NativeURLError*>(&error)) return url->nativeError().localizedDescription();
    return nativeError(error).localizedDescription();
}

}  // namespace

SensorInstallDownload::Platform SensorInstallDownload::Platform::current() {
    Platform platform;
#if defined(__x86_64__)
    // Chosen at compile time; `checkManifest` requires the manifest's architecture list to be
    // exactly this one name.
    platform.architecture = "x86_64";
#elif defined(__aarch64__)
    platform.architecture = "arm64";
#elif defined(__riscv) && __riscv_xlen == 64
    platform.architecture = "riscv64";
#else
    platform.architecture = "unknown";
#endif
    // A failing `uname` or an unreadable release answers false, which makes `updateInstalled` skip
    // the update rather than fail.
    platform.isOperatingSystemAtLeast = [](std::int64_t major, std::int64_t minor, std::int64_t patch) {
        utsname names{};
        if (uname(&names) != 0) return false;
        auto running = kernelVersion(names.release);
        if (!running) return false;
        // The arrays compare left to right: {23,1,0} against {22,6,0} is true because 23 > 22.
        return *running >= std::array<std::int64_t, 3>{major, minor, patch};
    };
    return platform;
}

void SensorInstallDownload::checkHead(const NativeHTTP::Response& response, const Url& requested,
                                      std::int64_t maximum, const std::set<std::string>& contentTypes) {
    using Error = SensorInstallationError;
    if (response.statusCode != 200) throw Error::download("the reply's status is " + std::to_string(response.statusCode));
    // A reply whose final address differs from the one requested, as after a redirect, is refused.
    if (!(response.url == requested)) throw Error::download("the reply came from another address");
    // A missing header becomes "", which no caller's set holds, so it is refused as having no
    // media type.
    const std::string type = mediaType(response.value("Content-Type").value_or(""));
    if (!contentTypes.count(type))
        throw Error::download(type.empty() ? "the reply has no media type" : "the reply's media type is " + type);
    // Only the declared length is checked here; the body itself is capped by the limit passed to
    // `NativeHTTP::read`.
    if (response.expectedContentLength > maximum)
        throw Error::download("the reply declares " + std::to_string(response.expectedContentLength) +
                              " bytes, more than " + std::to_string(maximum));
    // A missing `Content-Encoding` counts as "identity", and the value is compared without regard
    // to case.
    if (lowercased(response.value("Content-Encoding").value_or("identity")) != "identity")
        throw Error::download("the reply is sent with a content coding");
}

std::string SensorInstallDownload::read(const NativeURLSession& session, const Url& url, std::int64_t maximum,
                                        const std::set<std::string>& contentTypes) {
    RunOperationOptions options;
    options.location = "SensorInstallDownload.read";
    options.timeout = NativeOperationTimeout::Duration(downloadTimeoutSeconds);
    options.priority = TaskPriority::utility;
    options.filename = "TessivaneSensors/SensorDetails";
    return runOperation(options, [&]() -> std::string {
        NativeHTTP::Request request(url);
        request.timeoutInterval = requestTimeoutSeconds;
        request.setValue("identity", "Accept-Encoding");
        request.setValue("no-cache", "Cache-Control");
        bool headAccepted = false;
        // Runs when the reply head arrives; `headAccepted` then tells the failures below apart.
        request.responseHeadCheck = [&](const NativeHTTP::Response& response) {
            checkHead(response, url, maximum, contentTypes);
            headAccepted = true;
        };
        std::string body;
        try {
            body = NativeHTTP::read(request, session, maximum).first;
        } catch (const NativeHTTP::Failure&) {
            // Not an HTTP reply, or byte `maximum` + 1 arrived.
            throw SensorInstallationError::download(headAccepted ? "the reply is longer than " + std::to_string(maximum) +
                                                                       " bytes"
                                                                 : "not an HTTP reply");
        } catch (const NativeURLError& error) {
            // A cancellation after an accepted head, while the task itself is cancelled, becomes
            // `CancellationError`; every other URL error is rethrown as it is.
            if (headAccepted && error.code() == NativeURLError::cancelled && Task::isCancelled())
                throw CancellationError();
            throw;
        }
        if (body.empty()) throw SensorInstallationError::download("the reply is empty");
        return body;
    });
}

// "1.2.10" passes; "1..2", ".1", "1." and "1.a" fail on an empty or non-digit part.
bool SensorInstallDownload::isDottedDecimal(std::string_view text) {
    if (text.empty()) return false;
    for (std::string_view part : split(text, '.')) {
        if (part.empty()) return false;
        for (char c : part)
            if (c < '0' || c > '9') return false;
    }
    return true;
}

void SensorInstallDownload::checkManifest(const SensorInstallManifest& release, std::string_view architecture) {
    auto refuse = [](const std::string& why) { throw SensorInstallationError::untrusted("the manifest's " + why); };
    if (release.schemaVersion != 1) refuse("schema version is " + std::to_string(release.schemaVersion) + ", not 1");
    if (release.bundleIdentifier != SensorTransport::companionID) refuse("bundle identifier is not the companion's");
    if (release.teamIdentifier != SensorTransport::teamIdentifier) refuse("team identifier is not the maker's");
    if (release.signing != "Developer ID Application") refuse("signing is not \"Developer ID Application\"");
    if (!release.notarized) refuse("release is not notarised");
    if (!release.stapled) refuse("notarisation ticket is not stapled");
    if (!release.gatekeeperAccepted) refuse("release was not accepted by the system's assessment");
    // The list must hold exactly one element equal to the architecture, so a list of two names is
    // refused even when one matches.
    if (release.architectures != std::vector<std::string>{std::string(architecture)})
        refuse("architectures are not exactly \"" + std::string(architecture) + "\"");
    if (!isDottedDecimal(release.version)) refuse("version is not a dotted decimal");
    if (!isDottedDecimal(release.build)) refuse("build is not a dotted decimal");
    if (!isDottedDecimal(release.minimumMacOS)) refuse("minimum system is not a dotted decimal");
    // Example: version "2.1" and build "45" require "Tessivane-Sensors-2.1-45.zip".
    if (release.archive != "Tessivane-Sensors-" + release.version + "-" + release.build + ".zip")
        refuse("archive name does not match its version and build");
    // Only lower-case hex passes, so the later string comparison with the computed digest stays
    // exact.
    if (release.sha256.size() != 64 || release.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
        refuse("digest is not 64 lower-case hexadecimal digits");
    if (release.bytes <= 0 || release.bytes > maximumArchiveBytes)
        refuse("archive size is not from 1 to " + std::to_string(maximumArchiveBytes) + " bytes");
}

std::optional<std::array<std::int64_t, 3>> SensorInstallDownload::minimumSystemVersion(std::string_view text) {
    std::vector<std::string_view> parts = split(text, '.');
    if (parts.empty() || parts.size() > 3) return std::nullopt;
    std::array<std::int64_t, 3> version{0, 0, 0};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto value = integer(parts[i]);
        if (!value) return std::nullopt;
        version[i] = *value;
    }
    return version;
}

// Takes the leading digits and dots only, so "6.1.0-generic" gives {6,1,0}; it stops at the first
// unparseable part and is absent only when none parsed.
std::optional<std::array<std::int64_t, 3>> SensorInstallDownload::kernelVersion(std::string_view release) {
    std::size_t end = 0;
    while (end < release.size() && (std::isdigit(static_cast<unsigned char>(release[end])) || release[end] == '.')) ++end;
    std::array<std::int64_t, 3> version{0, 0, 0};
    std::size_t index = 0;
    for (std::string_view part : split(release.substr(0, end), '.')) {
        if (index == 3) break;
        auto value = integer(part);
        if (!value) break;
        version[index++] = *value;
    }
    if (index == 0) return std::nullopt;
    return version;
}

Url SensorInstallDownload::defaultDownloadsURL() {
    // Parsed once and kept for the process's life; `value()` throws if the constant address does
    // not parse.
    static const NeverDestroyed<Url> url(Url::parse(SensorTransport::sensorsDownloadsURL).value());
    return *url;
}

bool SensorInstallDownload::updateInstalled(const NativeURLSession& session, SensorInstallationFiles& files,
                                            const Url& downloadsURL, const Platform& platform) {
    // Checked before any request, so a refused address sends nothing.
    if (!NativeClientConfig::allowsTransport(downloadsURL)) throw NativeURLError(NativeURLError::badURL);
    std::optional<Url> manifestURL = downloadsURL.appendingPathComponent(manifestName);
    if (!manifestURL) throw NativeURLError(NativeURLError::badURL);

    // The manifest: nothing is staged yet, so nothing is logged or recycled.
    const std::string manifestBytes = read(session, *manifestURL, maximumManifestBytes, {"application/json"});
    const SensorInstallManifest release = SensorInstallManifest::decode(manifestBytes);
    checkManifest(release, platform.architecture);
    auto minimum = minimumSystemVersion(release.minimumMacOS);
    // An unparseable minimum or a missing callback returns false, which skips the update rather
    // than throwing.
    if (!minimum || !platform.isOperatingSystemAtLeast ||
        !platform.isOperatingSystemAtLeast((*minimum)[0], (*minimum)[1], (*minimum)[2]))
        return false;
    if (!files.updateRequired(release)) return false;

    // Holds the name of the stage in progress, so the log line in `catch` says where the failure
    // happened.
    std::string step;
    try {
        step = "download archive";
        std::optional<Url> archiveURL = downloadsURL.appendingPathComponent(release.archive);
        if (!archiveURL) throw SensorInstallationError::download("the archive name does not make an address");
        const std::string archive =
            read(session, *archiveURL, release.bytes, {"application/zip", "application/octet-stream"});

        step = "verify archive digest";
        // `read` already caps the body at `release.bytes`, so this catches a shorter archive.
        if (static_cast<std::int64_t>(archive.size()) != release.bytes)
            throw SensorInstallationError::untrusted("the archive has " + std::to_string(archive.size()) +
                                                     " bytes, the manifest says " + std::to_string(release.bytes));
        if (SensorInstallPreparation::digest(archive) != release.sha256)
            throw SensorInstallationError::untrusted("the archive's SHA-256 is not the manifest's");

        step = "extract archive";
        const std::filesystem::path application = files.prepare(archive);

        step = "verify downloaded app";
        files.verify(application, release);
        // Cancellation is checked once more after verification and before install starts.
        if (Task::isCancelled()) throw CancellationError();

        step = "install verified app";
        files.install(application, SensorTransport::applicationsDirectory(), release);
    } catch (const std::exception& error) {
        SensorUpdateLog::error(step + ": " + textForm(error));
        // The reason line is written only when `refusalReason` returns non-empty text.
        if (const std::string why = refusalReason(error); !why.empty()) SensorUpdateLog::error(step + " reason: " + why);
        // A failure to recycle is only logged, so `throw;` rethrows the original error.
        try {
            files.recycle();
        } catch (const std::exception& recycleError) {
            SystemLog::write("Sensors update staging could not be recycled: " + localizedDescription(recycleError));
        }
        throw;
    }
    // After a successful install, a recycle failure is logged and the call still returns true.
    try {
        files.recycle();
    } catch (const std::exception& recycleError) {
        SystemLog::write("Installed Sensors update staging could not be recycled: " +
                         localizedDescription(recycleError));
    }
    return true;
}

}  // namespace TessivaneSensors
