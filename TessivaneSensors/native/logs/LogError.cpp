#include "TessivaneSensors/native/logs/LogError.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>

#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/native/NativeAIValue.h"
#include "TessivaneSensors/native/errors/NativeDebugText.h"
#include "TessivaneSensors/native/logs/LogErrorOnce.h"
#include "TessivaneSensors/native/logs/NativeDiagnosticScope.h"
#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/native/errors/NativeErrorReport.h"
#include "TessivaneSensors/native/http/NativeHTTP.h"
#include "TessivaneSensors/native/logs/NativeLogRows.h"
#include "TessivaneSensors/native/logs/NativeLogs.h"
#include "TessivaneSensors/native/errors/NativeRedaction.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/runtime/Clock.h"
#include "TessivaneSensors/platform/app/SystemInfo.h"
#include "TessivaneSensors/platform/prefs/UserDefaults.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/platform/UUID.h"

namespace TessivaneSensors {

namespace {

std::mutex sendObserverMutex;
std::function<void(const Url&, std::string_view, std::string_view)>& sendObserver() {
    static NeverDestroyed<std::function<void(const Url&, std::string_view, std::string_view)>> observer;
    return *observer;
}

std::mutex sessionReaderMutex;
std::function<std::optional<std::string>()>& sessionReader() {
    static NeverDestroyed<std::function<std::optional<std::string>()>> reader;
    return *reader;
}

// The session identifier the report carries: the web session being observed, else the stored
// one through the reader installed at start-up (`startSettingsReporting`), else the standard
// user defaults' "sessionId".
std::optional<std::string> reportSessionId() {
    if (auto web = NativeErrorDelivery::webSessionId()) return *web;
    std::function<std::optional<std::string>()> reader;
    {
        std::lock_guard lock(sessionReaderMutex);
        reader = sessionReader();
    }
    if (reader) return reader();
    try {
        const auto value = UserDefaults::standard().object("sessionId");
        if (value && value->string()) return *value->string();
    } catch (const std::exception&) {
        // an unusable preferences folder leaves the report without a session
    }
    return std::nullopt;
}

// Text from outside may not be valid UTF-8; rows and packets hold only valid text.
std::string clean(std::string_view text) { return Unicode::sanitizeUtf8(text); }

std::optional<std::string> cleanOptional(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return clean(*text);
}

NativeDiagnosticContext cleanContext(const NativeDiagnosticContext& context) {
    NativeDiagnosticContext out = context;
    for (auto* field : {&out.pageId, &out.screen, &out.componentId, &out.operation, &out.stage, &out.requestId})
        if (*field) *field = clean(NativeRedaction::redactText(**field));
    return out;
}

struct Report {
    NativeError error;
    std::string location;
    std::string filename;
    std::optional<NativeDiagnosticContext> context;
    std::optional<std::map<std::string, std::string>> data;
    std::optional<NativeClientConfig> configuration;
    std::int64_t epochMs;
    bool recordInMemory;
};

// The details map: the filename, the error's five facts, and the caller's data when given.
NativeDetailValue::Map detailsMap(const Report& report, const NativeError& error) {
    NativeDetailValue::Map errorFacts{
        {"domain", error.domain},
        {"code", static_cast<std::int64_t>(error.code)},
        {"message", error.localizedDescription()},
        {"userInfo", error.userInfo},
        {"description", error.debugDescription()},
    };
    NativeDetailValue::Map details{{"filename", report.filename}, {"error", std::move(errorFacts)}};
    if (report.data) {
        NativeDetailValue::Map data;
        for (auto& [key, value] : *report.data) data.emplace(key, value);
        details.emplace("data", NativeRedaction::redactDetails(data));
    }
    return details;
}

std::string debugOf(const std::exception& failure) {
    if (auto http = dynamic_cast<const NativeHTTP::Failure*>(&failure)) return http->nativeError().debugDescription();
    if (auto url = dynamic_cast<const NativeURLError*>(&failure)) return url->nativeError().debugDescription();
    return nativeError(failure).debugDescription();
}

std::string localizedOf(const std::exception& failure) {
    if (auto http = dynamic_cast<const NativeHTTP::Failure*>(&failure)) return http->nativeError().localizedDescription();
    if (auto url = dynamic_cast<const NativeURLError*>(&failure)) return url->nativeError().localizedDescription();
    return nativeError(failure).localizedDescription();
}

std::optional<std::string> nativeAppVersion() {
    auto shortVersion = SystemInfo::mainBundleInfoString("CFBundleShortVersionString");
    if (!shortVersion) return std::nullopt;
    auto build = SystemInfo::mainBundleInfoString("CFBundleVersion");
    return build ? *shortVersion + " (" + *build + ")" : *shortVersion;
}

// Uploads hold a pool thread while they wait for the service, so only so many run at once; a
// report that finds them all busy keeps its line and row but is not sent. The first such drop
// in the life of the process is reported (once); every one is counted.
constexpr int maximumUploadsInFlight = 32;
std::atomic<int> uploadsInFlight{0};
std::atomic<std::uint64_t> droppedUploads{0};

// Reports go out on a session of their own whose whole transfer is bounded as well, so a service
// that trickles its reply a byte at a time cannot hold an upload (and its slot) for longer than
// a service that never answers.
constexpr double uploadTimeLimitSeconds = 30.0;
std::mutex uploadSessionMutex;

NativeURLSession makeUploadSession(double resourceLimit) {
    NativeURLSessionConfiguration configuration;
    configuration.timeoutIntervalForRequest = uploadTimeLimitSeconds;
    configuration.timeoutIntervalForResource = resourceLimit;
    return NativeURLSession(configuration);
}

NativeURLSession& uploadSessionStorage() {
    static NeverDestroyed<NativeURLSession> session(makeUploadSession(uploadTimeLimitSeconds));
    return *session;
}

NativeURLSession uploadSession() {
    std::lock_guard lock(uploadSessionMutex);
    return uploadSessionStorage();
}

class UploadSlot {
public:
    UploadSlot() {
        int current = uploadsInFlight.load();
        while (current < maximumUploadsInFlight && !uploadsInFlight.compare_exchange_weak(current, current + 1)) {
        }
        taken_ = current < maximumUploadsInFlight;
    }
    ~UploadSlot() {
        if (taken_) uploadsInFlight.fetch_sub(1);
    }
    UploadSlot(const UploadSlot&) = delete;
    UploadSlot& operator=(const UploadSlot&) = delete;
    bool taken() const { return taken_; }

private:
    bool taken_ = false;
};

void reportDroppedUpload() {
    droppedUploads.fetch_add(1);
    nativeLogErrorOnce("NativeErrorDelivery",
                       "Error reports arrive faster than they can be sent; reports beyond " +
                           std::to_string(maximumUploadsInFlight) +
                           " uploads at once are kept in the diagnostics log only.",
                       "logError.send");
}

void writeLine(const std::string& line) {
    if (NativeErrorOutput::systemLoggingEnabled) SystemLog::write(line);
}

void deliver(const Report& input) {
    // Whatever happens below, the report stops counting as in flight exactly once, last.
    struct Finish {
        ~Finish() { NativeErrorDelivery::shared().finish(); }
    } finish;

    const NativeClientConfig config = input.configuration ? *input.configuration : clientConfig();
    const std::int64_t L = config.logMaximumBytes;
    const std::int64_t B = std::max<std::int64_t>(0, L);

    const NativeError error = NativeRedaction::redactError(input.error);
    const std::string message = clean(error.localizedDescription());
    const std::string errorDebug = clean(error.debugDescription());
    const std::optional<NativeDiagnosticContext> context =
        input.context ? std::optional(cleanContext(*input.context)) : std::nullopt;
    const NativeDetailValue::Map details = detailsMap(input, error);
    const std::string detailsDebug = clean(NativeDebugText::map(details));

    writeLine("Native error at " + input.location + " (" + input.filename + "): " + errorDebug +
              "; context: " + debugDescription(context) + "; details: " + detailsDebug);

    const NativeErrorReport::DetailsEncoding full = NativeErrorReport::encodeDetails(details);
    const NativeErrorReport::DetailsEncoding bounded = NativeErrorReport::encodeDetails(details, B);

    const NativeAIValue contextValue = NativeLogRows::contextValue(context, L);
    const NativeAIValue::Object row = NativeLogRows::errorRow(input.epochMs, input.location, input.filename, message,
                                                              clean(bounded.debugDescription()), context, L);
    if (input.recordInMemory) NativeLogs::shared().append(NativeAIValue::object(row), L, true);

    if (!config.apiUrl) return;

    // A failed send: the second line and, with recordInMemory, the row merged into the first.
    auto recordSendFailure = [&](const std::string& failureMessage, NativeAIValue failureDetails) {
        if (!input.recordInMemory) return;
        NativeAIValue::Object merged = row;
        merged["epochMs"] = NativeAIValue::integer(Clock::epochMilliseconds());
        merged["level"] = NativeAIValue::string("error");
        merged["location"] = NativeAIValue::string("logError.send");
        merged["filename"] = NativeAIValue::string(input.filename);
        merged["message"] = NativeAIValue::string(failureMessage);
        merged["details"] = std::move(failureDetails);
        merged["context"] = contextValue;
        NativeLogs::shared().append(NativeAIValue::object(std::move(merged)), L, true);
    };
    auto thrownFailure = [&](const std::exception& failure) {
        writeLine("Native error send failed at " + input.location + ": " + clean(NativeRedaction::redactText(debugOf(failure))) +
                  "; original: " + detailsDebug);
        recordSendFailure(clean(NativeRedaction::redactText(localizedOf(failure))), NativeAIValue::null());
    };

    try {
        const Url& api = *config.apiUrl;
        if (!NativeClientConfig::allowsTransport(api) || !api.host() || api.host()->empty() || api.user() ||
            api.password() || api.query() || api.fragment())
            throw NativeURLError(NativeURLError::badURL);

        NativeErrorReport report;
        report.eventId = UUID::random().uuidString();
        report.level = 2;
        report.code = clean(error.domain) + "." + std::to_string(error.code);
        report.message = message;
        report.source = input.location;
        report.details = full.text;
        report.locale = SystemInfo::localeIdentifier();
        report.timezone = SystemInfo::timeZoneIdentifier();
        report.platform = SystemInfo::platformName;
        report.platformVersion = clean(SystemInfo::operatingSystemVersionString());
        report.nativeAppVersion = cleanOptional(nativeAppVersion());
        report.sessionId = cleanOptional(reportSessionId());
        report.context = context;
        if (!full.omitted.empty()) {
            report.oversized = true;
            report.omittedFields = full.omitted;
        }
        report.originalBytes = full.originalBytes;
        if (full.failed) report.encodingFailure = true;

        auto url = api.appendingPathComponent("client-error");
        if (!url) throw NativeURLError(NativeURLError::badURL);
        NativeHTTP::Request request(*url);
        request.method = "POST";
        request.timeoutInterval = uploadTimeLimitSeconds;
        request.setValue("application/json", "Content-Type");
        request.setValue(report.eventId, "X-Client-Error-Event-Id");
        request.body = NativeErrorReport::encodePacket(report);

        UploadSlot slot;
        if (!slot.taken()) {
            reportDroppedUpload();
            return;
        }
        std::function<void(const Url&, std::string_view, std::string_view)> observer;
        {
            std::lock_guard lock(sendObserverMutex);
            observer = sendObserver();
        }
        if (observer) observer(*url, input.location, message);
        auto [body, response] = NativeHTTP::read(request, uploadSession(), 16384, false);
        if (response.statusCode >= 200 && response.statusCode <= 299) return;

        std::string reply = clean(NativeRedaction::redactText(Unicode::sanitizeUtf8(body)));
        writeLine("Native error send failed at " + input.location + ": HTTP " + std::to_string(response.statusCode) +
                  "; response: " + reply);
        recordSendFailure("Client error HTTP " + std::to_string(response.statusCode), NativeAIValue::string(reply));
    } catch (const std::exception& failure) {
        thrownFailure(failure);
    }
}

void deliverInfo(const std::string& message, const std::string& location, const std::string& filename,
                 const std::optional<std::map<std::string, std::string>>& data, std::int64_t epochMs,
                 const std::optional<NativeDiagnosticContext>& context) {
    const std::int64_t L = clientConfig().logMaximumBytes;
    std::optional<std::map<std::string, std::string>> redacted;
    if (data) {
        redacted.emplace();
        for (auto& [key, value] : *data)
            redacted->emplace(key, NativeRedaction::isSecretKey(key) ? NativeRedaction::placeholder
                                                                     : NativeRedaction::redactText(value));
    }
    auto row = NativeLogRows::infoRow(epochMs, clean(NativeRedaction::redactText(message)), location, filename, redacted,
                                      context ? std::optional(cleanContext(*context)) : std::nullopt, L);
    NativeLogs::shared().append(NativeAIValue::object(std::move(row)), L, true);
}

}  // namespace

std::uint64_t droppedErrorUploads() { return droppedUploads.load(); }

void setErrorUploadTimeLimit(std::optional<double> seconds) {
    std::lock_guard lock(uploadSessionMutex);
    uploadSessionStorage() = makeUploadSession(seconds.value_or(uploadTimeLimitSeconds));
}

void setErrorReportSendObserver(std::function<void(const Url&, std::string_view, std::string_view)> observer) {
    std::lock_guard lock(sendObserverMutex);
    sendObserver() = std::move(observer);
}

void setStoredSessionIdReader(std::function<std::optional<std::string>()> reader) {
    std::lock_guard lock(sessionReaderMutex);
    sessionReader() = std::move(reader);
}

TaskHandle logError(const NativeError& error, std::string_view location, std::string_view filename,
                    std::optional<NativeDiagnosticContext> context, std::optional<std::map<std::string, std::string>> data,
                    std::optional<NativeClientConfig> configuration, bool recordInMemory) {
    std::int64_t epochMs = Clock::epochMilliseconds();
    if (!context) context = NativeDiagnosticScope::context();
    NativeErrorDelivery::shared().begin();
    Report report{error,
                  clean(location),
                  clean(filename),
                  std::move(context),
                  std::move(data),
                  std::move(configuration),
                  epochMs,
                  recordInMemory};
    return Task::detached([report = std::move(report)] { deliver(report); });
}

TaskHandle logInfo(std::string_view message, std::string_view location, std::string_view filename,
                   std::optional<std::map<std::string, std::string>> data) {
    std::int64_t epochMs = Clock::epochMilliseconds();
    auto context = NativeDiagnosticScope::context();
    return Task::detached([message = std::string(message), location = clean(location), filename = clean(filename),
                           data = std::move(data), epochMs, context] {
        deliverInfo(message, location, filename, data, epochMs, context);
    });
}

}  // namespace TessivaneSensors
