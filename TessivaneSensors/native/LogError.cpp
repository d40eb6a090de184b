/*
 * Records a native error or info message in three places: the system log line, an in-memory log
 * row, and, for errors with an API URL configured, a JSON packet POSTed to the server. `logError`
 * and `logInfo` take the time and the diagnostic context on the caller's thread, then run
 * `deliver` or `deliverInfo` on a detached task. Every text from outside is redacted where needed
 * and sanitized to valid UTF-8 before it reaches a row or packet. `logError` brackets each report
 * with `NativeErrorDelivery` begin and finish calls; `logInfo` does not, so info messages never
 * count as in flight. The server packet takes its session id from a reader installed through
 * `setStoredSessionIdReader`.
 */
#include "TessivaneSensors/native/LogError.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>

#include "TessivaneSensors/account/NativeAccount.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/native/NativeAIValue.h"
#include "TessivaneSensors/native/NativeDebugText.h"
#include "TessivaneSensors/native/NativeDiagnosticScope.h"
#include "TessivaneSensors/native/NativeErrorDelivery.h"
#include "TessivaneSensors/native/NativeErrorReport.h"
#include "TessivaneSensors/native/NativeHTTP.h"
#include "TessivaneSensors/native/NativeLogs.h"
#include "TessivaneSensors/native/NativeRedaction.h"
#include "TessivaneSensors/platform/Clock.h"
#include "TessivaneSensors/platform/SystemInfo.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/platform/Uuid.h"

namespace TessivaneSensors {

namespace {

std::mutex sessionReaderMutex;
// Allocated once and never freed, so the reader is never destroyed during exit while detached
// tasks may still call it.
std::function<std::optional<std::string>()>& sessionReader() {
    static auto* reader = new std::function<std::optional<std::string>()>();
    return *reader;
}

// The reader is copied under the lock and called after the lock is released, so a slow reader
// never blocks `setStoredSessionIdReader`, and a reader that installs another reader cannot
// deadlock. An empty reader yields nullopt.
std::optional<std::string> storedSessionId() {
    std::function<std::optional<std::string>()> reader;
    {
        std::lock_guard lock(sessionReaderMutex);
        reader = sessionReader();
    }
    return reader ? reader() : std::nullopt;
}

// Text from outside may not be valid UTF-8; rows and packets hold only valid text.
std::string clean(std::string_view text) { return Unicode::sanitizeUtf8(text); }

std::optional<std::string> cleanOptional(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return clean(*text);
}

// Each of the six fields that is present is redacted first and then sanitized; absent fields stay
// absent.
NativeDiagnosticContext cleanContext(const NativeDiagnosticContext& context) {
    NativeDiagnosticContext out = context;
    for (auto* field : {&out.pageId, &out.screen, &out.componentId, &out.operation, &out.stage, &out.requestId})
        if (*field) *field = clean(NativeRedaction::redactText(**field));
    return out;
}

// UTF-8 length of `text`, counting no further than `limit` + 1 bytes.
bool fitsWithin(const std::string& text, std::int64_t limit) {
    // A negative limit admits no text, not even an empty one; otherwise only the byte count is
    // compared, e.g. a 10-byte id fits a limit of 10 but not 9.
    return limit >= 0 && static_cast<std::uint64_t>(text.size()) <= static_cast<std::uint64_t>(limit);
}

// Everything `deliver` needs, captured on the caller's thread so the detached task owns its own
// copy.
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
    // The error given here is the redacted one, so message and description carry no unredacted
    // text.
    NativeDetailValue::Map errorFacts{
        {"domain", error.domain},
        {"code", static_cast<std::int64_t>(error.code)},
        {"message", error.localizedDescription()},
        {"userInfo", error.userInfo},
        {"description", error.debugDescription()},
    };
    NativeDetailValue::Map details{{"filename", report.filename}, {"error", std::move(errorFacts)}};
    // Only the caller's data is redacted here; the filename is already sanitized by `logError`.
    if (report.data) {
        NativeDetailValue::Map data;
        for (auto& [key, value] : *report.data) data.emplace(key, value);
        details.emplace("data", NativeRedaction::redactDetails(data));
    }
    return details;
}

// HTTP failures and URL errors carry their own NativeError; any other exception is converted by
// `nativeError`. `localizedOf` follows the same order.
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

// Without a short version there is no app version, even when a build number exists; with both it
// reads like "2.1 (45)".
std::optional<std::string> nativeAppVersion() {
    auto shortVersion = SystemInfo::mainBundleInfoString("CFBundleShortVersionString");
    if (!shortVersion) return std::nullopt;
    auto build = SystemInfo::mainBundleInfoString("CFBundleVersion");
    return build ? *shortVersion + " (" + *build + ")" : *shortVersion;
}

void writeLine(const std::string& line) {
    if (NativeErrorOutput::systemLoggingEnabled) SystemLog::write(line);
}

// Runs on the detached task started by `logError`, whose `begin` call the `Finish` guard balances.
void deliver(const Report& input) {
    // Whatever happens below, the report stops counting as in flight exactly once, last.
    struct Finish {
        ~Finish() { NativeErrorDelivery::shared().finish(); }
    } finish;

    // A configuration passed in by the caller wins over the current client configuration.
    const NativeClientConfig config = input.configuration ? *input.configuration : clientConfig();
    const std::int64_t L = config.logMaximumBytes;
    // B is the byte budget clamped to zero, used for encoding and the context budget; L itself
    // goes to the log store and to `fitsWithin`, so with a negative L no field is copied to the
    // row.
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

    // The unbounded encoding goes into the server packet; the encoding bounded by B goes into the
    // in-memory row.
    const NativeErrorReport::DetailsEncoding full = NativeErrorReport::encodeDetails(details);
    const NativeErrorReport::DetailsEncoding bounded = NativeErrorReport::encodeDetails(details, B);

    NativeAIValue contextValue = NativeAIValue::null();
    // The present context fields' byte sizes are summed against B. With B = 100, a 60-byte pageId
    // leaves 40, and a 50-byte screen then exceeds it, so the row holds the placeholder instead of
    // the context text.
    if (context) {
        std::int64_t remaining = B;
        bool overBudget = false;
        for (auto* field : {&context->pageId, &context->screen, &context->componentId, &context->operation,
                            &context->stage, &context->requestId}) {
            if (!*field) continue;
            std::int64_t n = static_cast<std::int64_t>((*field)->size());
            if (n > remaining) {
                overBudget = true;
                break;
            }
            remaining -= n;
        }
        contextValue = NativeAIValue::string(overBudget ? "(omitted: [\"context\"])" : context->debugDescription());
    }

    NativeAIValue::Object row{
        {"epochMs", NativeAIValue::integer(input.epochMs)},
        {"level", NativeAIValue::string("error")},
        {"location", NativeAIValue::string(input.location)},
        {"filename", NativeAIValue::string(input.filename)},
        {"message", NativeAIValue::string(message)},
        {"details", NativeAIValue::string(clean(bounded.debugDescription()))},
        {"context", contextValue},
    };
    // These three fields are also copied to the row as top-level keys, each only when it fits
    // within L.
    if (context) {
        for (auto [key, field] : {std::pair{"pageId", &context->pageId}, std::pair{"requestId", &context->requestId},
                                  std::pair{"operation", &context->operation}})
            if (*field && fitsWithin(**field, L)) row.emplace(key, NativeAIValue::string(**field));
    }
    if (input.recordInMemory) NativeLogs::shared().append(NativeAIValue::object(row), L, true);

    // Without an API URL the report ends after the log line and the row.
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
        // A URL with no transport allowed, no host, an empty host, credentials, a query or a
        // fragment is refused. The throw lands in the catch below, so it is logged and recorded
        // like any other send failure.
        if (!NativeClientConfig::allowsTransport(api) || !api.host() || api.host()->empty() || api.user() ||
            api.password() || api.query() || api.fragment())
            throw NativeURLError(NativeURLError::badURL);

        NativeErrorReport report;
        report.eventId = Uuid::randomText();
        report.level = 2;
        // Domain and numeric code joined by a dot, e.g. domain "Net" with code -1 gives "Net.-1".
        report.code = clean(error.domain) + "." + std::to_string(error.code);
        report.message = message;
        report.source = input.location;
        report.details = full.text;
        report.locale = SystemInfo::localeIdentifier();
        report.timezone = SystemInfo::timeZoneIdentifier();
        report.platform = SystemInfo::platformName;
        report.platformVersion = clean(SystemInfo::operatingSystemVersionString());
        report.nativeAppVersion = cleanOptional(nativeAppVersion());
        report.sessionId = cleanOptional(NativeAccount::diagnosticSessionId(storedSessionId));
        report.context = context;
        // Fields dropped even by the unbounded encoding are reported as oversized, with their
        // names.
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
        request.timeoutInterval = 30.0;
        request.setValue("application/json", "Content-Type");
        request.setValue(report.eventId, "X-Client-Error-Event-Id");
        request.body = NativeErrorReport::encodePacket(report);

        // At most 16384 bytes of the response body are read.
        auto [body, response] = NativeHTTP::read(request, NativeURLSession::shared(), 16384, false);
        // Any 2xx status counts as delivered and leaves no further trace.
        if (response.statusCode >= 200 && response.statusCode <= 299) return;

        // The response body is sanitized before redaction and cleaned again after it, so both the
        // system log line and the row get valid UTF-8.
        std::string reply = clean(NativeRedaction::redactText(Unicode::sanitizeUtf8(body)));
        writeLine("Native error send failed at " + input.location + ": HTTP " + std::to_string(response.statusCode) +
                  "; response: " + reply);
        recordSendFailure("Client error HTTP " + std::to_string(response.statusCode), NativeAIValue::string(reply));
    } catch (const std::exception& failure) {
        thrownFailure(failure);
    }
}

// Unlike `deliver`, there is no server send and no system log line. The context fields are checked
// against the clamped budget B, so with a negative L only empty ids are copied.
void deliverInfo(const std::string& message, const std::string& location, const std::string& filename,
                 const std::optional<std::map<std::string, std::string>>& data, std::int64_t epochMs,
                 const std::optional<NativeDiagnosticContext>& context) {
    const std::int64_t L = clientConfig().logMaximumBytes;
    const std::int64_t B = std::max<std::int64_t>(0, L);
    NativeAIValue details = NativeAIValue::null();
    if (data) {
        NativeDetailValue::Map map;
        for (auto& [key, value] : *data) map.emplace(key, value);
        // The data is redacted, then encoded within budget B.
        details = NativeAIValue::string(
            clean(NativeErrorReport::encodeDetails(NativeRedaction::redactDetails(map), B).debugDescription()));
    }
    NativeAIValue::Object row{
        {"epochMs", NativeAIValue::integer(epochMs)},
        {"level", NativeAIValue::string("info")},
        {"location", NativeAIValue::string(location)},
        {"filename", NativeAIValue::string(filename)},
        {"message", NativeAIValue::string(clean(NativeRedaction::redactText(message)))},
        {"details", details},
        {"context", NativeAIValue::null()},
    };
    if (context) {
        NativeDiagnosticContext cleaned = cleanContext(*context);
        if (cleaned.pageId && fitsWithin(*cleaned.pageId, B)) row.emplace("pageId", NativeAIValue::string(*cleaned.pageId));
        if (cleaned.requestId && fitsWithin(*cleaned.requestId, B))
            row.emplace("requestId", NativeAIValue::string(*cleaned.requestId));
    }
    NativeLogs::shared().append(NativeAIValue::object(std::move(row)), L, true);
}

}  // namespace

// Replaces the reader for every later session lookup; an empty function makes the session id
// lookups find none.
void setStoredSessionIdReader(std::function<std::optional<std::string>()> reader) {
    std::lock_guard lock(sessionReaderMutex);
    sessionReader() = std::move(reader);
}

TaskHandle logError(const NativeError& error, std::string_view location, std::string_view filename,
                    std::optional<NativeDiagnosticContext> context, std::optional<std::map<std::string, std::string>> data,
                    std::optional<NativeClientConfig> configuration, bool recordInMemory) {
    std::int64_t epochMs = Clock::epochMilliseconds();
    // Without an explicit context, the diagnostic scope active on the calling thread supplies one
    // before the work moves to another thread.
    if (!context) context = NativeDiagnosticScope::context();
    // Called before the task starts so the report already counts as in flight; the `Finish` guard
    // in `deliver` ends it.
    NativeErrorDelivery::shared().begin();
    Report report{error,
                  clean(location),
                  clean(filename),
                  std::move(context),
                  std::move(data),
                  std::move(configuration),
                  epochMs,
                  recordInMemory};
    // The report is moved into the task, which owns it until `deliver` returns.
    return Task::detached([report = std::move(report)] { deliver(report); });
}

TaskHandle logInfo(std::string_view message, std::string_view location, std::string_view filename,
                   std::optional<std::map<std::string, std::string>> data) {
    std::int64_t epochMs = Clock::epochMilliseconds();
    // The context is read here, on the calling thread; inside the detached task the caller's scope
    // would no longer apply.
    auto context = NativeDiagnosticScope::context();
    return Task::detached([message = std::string(message), location = clean(location), filename = clean(filename),
                           data = std::move(data), epochMs, context] {
        deliverInfo(message, location, filename, data, epochMs, context);
    });
}

}  // namespace TessivaneSensors
