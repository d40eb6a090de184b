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

/// One report on its way, redacted and cleaned: what its line, its row and its packet hold.
struct Delivery {
    Delivery(const Report& report, std::int64_t limit)
        : input(report), logLimit(limit), error(NativeRedaction::redactError(report.error)) {}

    const Report& input;
    std::int64_t logLimit;  // the configuration's logMaximumBytes
    NativeError error;
    std::string message;
    std::optional<NativeDiagnosticContext> context;
    NativeDetailValue::Map details;
    std::string detailsDebug;
    NativeAIValue contextValue;
    NativeAIValue::Object row;
};

/// Redacts and cleans the report, writes its line and, with recordInMemory, appends its row.
Delivery recordLocally(const Report& input, std::int64_t logLimit) {
    Delivery delivery(input, logLimit);
    delivery.message = clean(delivery.error.localizedDescription());
    const std::string errorDebug = clean(delivery.error.debugDescription());
    if (input.context) delivery.context = cleanContext(*input.context);
    delivery.details = detailsMap(input, delivery.error);
    delivery.detailsDebug = clean(NativeDebugText::map(delivery.details));

    writeLine("Native error at " + input.location + " (" + input.filename + "): " + errorDebug +
              "; context: " + debugDescription(delivery.context) + "; details: " + delivery.detailsDebug);

    const NativeErrorReport::DetailsEncoding bounded =
        NativeErrorReport::encodeDetails(delivery.details, std::max<std::int64_t>(0, logLimit));
    delivery.contextValue = NativeLogRows::contextValue(delivery.context, logLimit);
    delivery.row = NativeLogRows::errorRow(input.epochMs, input.location, input.filename, delivery.message,
                                           clean(bounded.debugDescription()), delivery.context, logLimit);
    if (input.recordInMemory) NativeLogs::shared().append(NativeAIValue::object(delivery.row), logLimit, true);
    return delivery;
}

/// A failed send, with recordInMemory: the report's row with the failure's message and details,
/// appended after the report's own.
void recordSendFailure(const Delivery& delivery, const std::string& failureMessage, NativeAIValue failureDetails) {
    if (!delivery.input.recordInMemory) return;
    NativeAIValue::Object merged = delivery.row;
    merged["epochMs"] = NativeAIValue::integer(Clock::epochMilliseconds());
    merged["level"] = NativeAIValue::string("error");
    merged["location"] = NativeAIValue::string("logError.send");
    merged["filename"] = NativeAIValue::string(delivery.input.filename);
    merged["message"] = NativeAIValue::string(failureMessage);
    merged["details"] = std::move(failureDetails);
    merged["context"] = delivery.contextValue;
    NativeLogs::shared().append(NativeAIValue::object(std::move(merged)), delivery.logLimit, true);
}

/// A send that threw: the second line, and the failure's row.
void recordThrownSendFailure(const Delivery& delivery, const std::exception& failure) {
    writeLine("Native error send failed at " + delivery.input.location + ": " +
              clean(NativeRedaction::redactText(debugOf(failure))) + "; original: " + delivery.detailsDebug);
    recordSendFailure(delivery, clean(NativeRedaction::redactText(localizedOf(failure))), NativeAIValue::null());
}

/// The service's address, refused (badURL) unless it may carry reports: an allowed transport,
/// a host, and no user, password, query or fragment.
const Url& checkedServiceAddress(const Url& api) {
    if (!NativeClientConfig::allowsTransport(api) || !api.host() || api.host()->empty() || api.user() ||
        api.password() || api.query() || api.fragment())
        throw NativeURLError(NativeURLError::badURL);
    return api;
}

/// The packet's report: the redacted error, the full details and this system's facts.
NativeErrorReport reportOf(const Delivery& delivery) {
    const NativeErrorReport::DetailsEncoding full = NativeErrorReport::encodeDetails(delivery.details);
    NativeErrorReport report;
    report.eventId = UUID::random().uuidString();
    report.level = 2;
    report.code = clean(delivery.error.domain) + "." + std::to_string(delivery.error.code);
    report.message = delivery.message;
    report.source = delivery.input.location;
    report.details = full.text;
    report.locale = SystemInfo::localeIdentifier();
    report.timezone = SystemInfo::timeZoneIdentifier();
    report.platform = SystemInfo::platformName;
    report.platformVersion = clean(SystemInfo::operatingSystemVersionString());
    report.nativeAppVersion = cleanOptional(nativeAppVersion());
    report.sessionId = cleanOptional(reportSessionId());
    report.context = delivery.context;
    if (!full.omitted.empty()) {
        report.oversized = true;
        report.omittedFields = full.omitted;
    }
    report.originalBytes = full.originalBytes;
    if (full.failed) report.encodingFailure = true;
    return report;
}

/// The POST of `report` to the service's "client-error".
NativeHTTP::Request uploadRequest(const Url& api, const NativeErrorReport& report) {
    auto url = api.appendingPathComponent("client-error");
    if (!url) throw NativeURLError(NativeURLError::badURL);
    NativeHTTP::Request request(*url);
    request.method = "POST";
    request.timeoutInterval = uploadTimeLimitSeconds;
    request.setValue("application/json", "Content-Type");
    request.setValue(report.eventId, "X-Client-Error-Event-Id");
    request.body = NativeErrorReport::encodePacket(report);
    return request;
}

/// Sends the report when an upload slot is free (else counts it as dropped); a reply other than
/// 2xx is a failure with its second line and row. Throws what the send throws.
void upload(const Delivery& delivery, const NativeHTTP::Request& request) {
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
    if (observer) observer(request.url, delivery.input.location, delivery.message);
    auto [body, response] = NativeHTTP::read(request, uploadSession(), 16384, false);
    if (response.statusCode >= 200 && response.statusCode <= 299) return;

    std::string reply = clean(NativeRedaction::redactText(Unicode::sanitizeUtf8(body)));
    writeLine("Native error send failed at " + delivery.input.location + ": HTTP " +
              std::to_string(response.statusCode) + "; response: " + reply);
    recordSendFailure(delivery, "Client error HTTP " + std::to_string(response.statusCode),
                      NativeAIValue::string(reply));
}

void deliver(const Report& input) {
    // Whatever happens below, the report stops counting as in flight exactly once, last.
    struct Finish {
        ~Finish() { NativeErrorDelivery::shared().finish(); }
    } finish;

    const NativeClientConfig config = input.configuration ? *input.configuration : clientConfig();
    const Delivery delivery = recordLocally(input, config.logMaximumBytes);
    if (!config.apiUrl) return;
    try {
        const Url& api = checkedServiceAddress(*config.apiUrl);
        upload(delivery, uploadRequest(api, reportOf(delivery)));
    } catch (const std::exception& failure) {
        recordThrownSendFailure(delivery, failure);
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
