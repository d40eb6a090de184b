#include "TessivaneSensors/update/SensorInstallDownload.h"

#include <sys/utsname.h>

#include <cctype>
#include <charconv>
#include <exception>
#include <vector>

#include "TessivaneSensors/native/http/NativeClientConfig.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/app/SystemLog.h"
#include "TessivaneSensors/platform/runtime/Task.h"
#include "TessivaneSensors/update/SensorInstallPreparation.h"
#include "TessivaneSensors/update/SensorUpdateLog.h"
#include "TessivaneSensors/wire/SensorTransport.h"

namespace TessivaneSensors {

namespace {

std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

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
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The media type of a "Content-Type" value: before any parameter, without spaces, lower-cased.
std::string mediaType(std::string_view value) {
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
    platform.architecture = "x86_64";
#elif defined(__aarch64__)
    platform.architecture = "arm64";
#elif defined(__riscv) && __riscv_xlen == 64
    platform.architecture = "riscv64";
#else
    platform.architecture = "unknown";
#endif
    platform.isOperatingSystemAtLeast = [](std::int64_t major, std::int64_t minor, std::int64_t patch) {
        utsname names{};
        if (uname(&names) != 0) return false;
        auto running = kernelVersion(names.release);
        if (!running) return false;
        return *running >= std::array<std::int64_t, 3>{major, minor, patch};
    };
    return platform;
}

void SensorInstallDownload::checkHead(const NativeHTTP::Response& response, const Url& requested,
                                      std::int64_t maximum, const std::set<std::string>& contentTypes) {
    if (response.statusCode != 200) throw SensorInstallationError::download();
    if (!(response.url == requested)) throw SensorInstallationError::download();
    if (!contentTypes.count(mediaType(response.value("Content-Type").value_or("")))) throw SensorInstallationError::download();
    if (response.expectedContentLength > maximum) throw SensorInstallationError::download();
    if (lowercased(response.value("Content-Encoding").value_or("identity")) != "identity")
        throw SensorInstallationError::download();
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
        request.responseHeadCheck = [&](const NativeHTTP::Response& response) {
            checkHead(response, url, maximum, contentTypes);
            headAccepted = true;
        };
        std::string body;
        try {
            body = NativeHTTP::read(request, session, maximum).first;
        } catch (const NativeHTTP::Failure&) {
            // Not an HTTP reply, or byte `maximum` + 1 arrived.
            throw SensorInstallationError::download();
        } catch (const NativeURLError& error) {
            if (headAccepted && error.code() == NativeURLError::cancelled && Task::isCancelled())
                throw CancellationError();
            throw;
        }
        if (body.empty()) throw SensorInstallationError::download();
        return body;
    });
}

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
    const bool accepted =
        release.schemaVersion == 1 && release.bundleIdentifier == SensorTransport::companionID &&
        release.teamIdentifier == SensorTransport::teamIdentifier && release.signing == "Developer ID Application" &&
        release.notarized && release.stapled && release.gatekeeperAccepted &&
        release.architectures == std::vector<std::string>{std::string(architecture)} &&
        isDottedDecimal(release.version) && isDottedDecimal(release.build) && isDottedDecimal(release.minimumMacOS) &&
        release.archive == "Tessivane-Sensors-" + release.version + "-" + release.build + ".zip" &&
        release.sha256.size() == 64 &&
        release.sha256.find_first_not_of("0123456789abcdef") == std::string::npos && release.bytes > 0 &&
        release.bytes <= maximumArchiveBytes;
    if (!accepted) throw SensorInstallationError::untrusted();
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
    static const Url& url = *new Url(Url::parse(SensorTransport::sensorsDownloadsURL).value());
    return url;
}

bool SensorInstallDownload::updateInstalled(const NativeURLSession& session, SensorInstallationFiles& files,
                                            const Url& downloadsURL, const Platform& platform) {
    if (!NativeClientConfig::allowsTransport(downloadsURL)) throw NativeURLError(NativeURLError::badURL);
    std::optional<Url> manifestURL = downloadsURL.appendingPathComponent(manifestName);
    if (!manifestURL) throw NativeURLError(NativeURLError::badURL);

    // The manifest: nothing is staged yet, so nothing is logged or recycled.
    const std::string manifestBytes = read(session, *manifestURL, maximumManifestBytes, {"application/json"});
    const SensorInstallManifest release = SensorInstallManifest::decode(manifestBytes);
    checkManifest(release, platform.architecture);
    auto minimum = minimumSystemVersion(release.minimumMacOS);
    if (!minimum || !platform.isOperatingSystemAtLeast ||
        !platform.isOperatingSystemAtLeast((*minimum)[0], (*minimum)[1], (*minimum)[2]))
        return false;
    if (!files.updateRequired(release)) return false;

    std::string step;
    try {
        step = "download archive";
        std::optional<Url> archiveURL = downloadsURL.appendingPathComponent(release.archive);
        if (!archiveURL) throw SensorInstallationError::download();
        const std::string archive =
            read(session, *archiveURL, release.bytes, {"application/zip", "application/octet-stream"});

        step = "verify archive digest";
        if (static_cast<std::int64_t>(archive.size()) != release.bytes) throw SensorInstallationError::untrusted();
        if (SensorInstallPreparation::digest(archive) != release.sha256) throw SensorInstallationError::untrusted();

        step = "extract archive";
        const std::filesystem::path application = files.prepare(archive);

        step = "verify downloaded app";
        files.verify(application, release);
        if (Task::isCancelled()) throw CancellationError();

        step = "install verified app";
        files.install(application, SensorTransport::applicationsDirectory(), release);
    } catch (const std::exception& error) {
        SensorUpdateLog::error(step + ": " + textForm(error));
        try {
            files.recycle();
        } catch (const std::exception& recycleError) {
            SystemLog::write("Sensors update staging could not be recycled: " + localizedDescription(recycleError));
        }
        throw;
    }
    try {
        files.recycle();
    } catch (const std::exception& recycleError) {
        SystemLog::write("Installed Sensors update staging could not be recycled: " +
                         localizedDescription(recycleError));
    }
    return true;
}

}  // namespace TessivaneSensors
