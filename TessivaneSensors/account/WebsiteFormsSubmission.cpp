// Preparing, sending and submitting the website forms.

#include "TessivaneSensors/account/WebsiteForms.h"

#include <algorithm>
#include <array>
#include <vector>

#include "TessivaneSensors/account/NativeAccount.h"
#include "TessivaneSensors/account/NativeAccountInternal.h"
#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/native/errors/NativeRedaction.h"
#include "TessivaneSensors/native/http/NativeClientConfig.h"
#include "TessivaneSensors/platform/UrlComponents.h"
#include "TessivaneSensors/platform/app/SystemInfo.h"

namespace TessivaneSensors {

using namespace AccountDetail;

namespace {

constexpr const char* errorDomain = "NativeWebsiteConnection";

// The form endpoints in the order they are tried; sending accepts only the first three.
constexpr std::array<const char*, 4> formNames = {"auth/register", "support/send", "reset-alerts", "life-report"};
// `sendForm` tries only the first three names, so "life-report" can be prepared but not sent.
constexpr std::size_t sentFormCount = 3;

constexpr std::int64_t csrfReplyBytes = 16384;
// 64 hex digits, ".", 13 digits, ".", 64 hex digits: 64 + 1 + 13 + 1 + 64 = 143.
constexpr std::size_t csrfLength = 143;

// The address's components as written, or, for text the strict splitter refuses, as the URL
// parser read them.
UrlComponents componentsOf(const Url& url) {
    // The fallback keeps the forms working for addresses that only the URL parser understands.
    if (auto parts = UrlComponents::split(url.absoluteString())) return *parts;
    UrlComponents parts;
    parts.scheme = url.scheme();
    parts.user = url.user();
    parts.password = url.password();
    parts.host = url.host();
    parts.port = url.port();
    parts.path = url.path();
    parts.query = url.query();
    parts.fragment = url.fragment();
    return parts;
}

// The first form name that the address's percent-decoded path ends with ("/" and the name).
std::optional<std::string> formName(const Url& address, std::size_t count) {
    // A path whose escapes do not decode matches no form; e.g. "/x/support%2Fsend" decodes to
    // "/x/support/send" and matches "support/send".
    auto decoded = percentDecoded(componentsOf(address).path);
    if (!decoded) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string suffix = std::string("/") + formNames[i];
        if (decoded->size() >= suffix.size() && decoded->compare(decoded->size() - suffix.size(), suffix.size(), suffix) == 0)
            return formNames[i];
    }
    return std::nullopt;
}

// The report of an address the forms cannot take apart or put together again. The address may
// carry a session or a csrf token in its query, so it is logged redacted.
[[noreturn]] void refuseUrl(const Url& url) {
    logError(NativeError(errorDomain, 2, "A form URL could not be split into components."),
             "NativeWebsiteConnection.prepareForm", filename, std::nullopt,
             std::map<std::string, std::string>{{"url", NativeRedaction::redactText(url.absoluteString())}});
    // Every address refusal reaches the user as the generic invalid-session sentence.
    throw WebsiteForms::SubmissionError::invalidSession();
}

// `address` with the percent-encoded `query` in place of its own.
Url withQuery(const Url& address, const std::optional<std::string>& query) {
    auto parts = UrlComponents::split(address.absoluteString());
    if (!parts) refuseUrl(address);
    // The query is set as given; an absent one removes the address's own query.
    parts->query = query;
    auto rebuilt = rebuiltUrl(*parts);
    if (!rebuilt) refuseUrl(address);
    return *rebuilt;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// 64 lower-case hex digits, ".", 13 decimal digits, ".", 64 lower-case hex digits.
bool isCsrfToken(std::string_view token) {
    // Positions 0–63 and 79–142 must be hex digits, 64 and 78 dots, 65–77 decimal digits.
    if (token.size() != csrfLength || token[64] != '.' || token[78] != '.') return false;
    for (std::size_t i = 0; i < 64; ++i)
        if (!isLowerHex(token[i]) || !isLowerHex(token[79 + i])) return false;
    for (std::size_t i = 65; i < 78; ++i)
        if (!isDigit(token[i])) return false;
    return true;
}

// Number of characters of possibly ill-formed UTF-8: every byte that does not continue a
// sequence.
std::size_t characterCount(std::string_view text) {
    // For example "é" as the bytes C3 A9 counts once, because A9 is a continuation byte.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// One key or value of the form body; a text that is not UTF-8 cannot be encoded.
std::string formEncoded(const std::string& text) {
    // Only the field's length is logged, never its text.
    if (!Unicode::isValidUtf8(text)) {
        logError(NativeError(errorDomain, 3, "A form field could not be percent-encoded."),
                 "NativeWebsiteConnection.sendForm", filename, std::nullopt,
                 std::map<std::string, std::string>{{"length", std::to_string(characterCount(text))}});
        throw WebsiteForms::SubmissionError::invalidSession();
    }
    return WebsiteForms::percentEncoded(text);
}

// Keys in ascending order of the scalar values of their canonical composition.
std::string formBody(const WebsiteForms::Fields& fields) {
    // Keys that are not valid UTF-8 sort by their raw bytes; `formEncoded` then refuses them.
    std::vector<std::pair<std::string, const WebsiteForms::Fields::value_type*>> ordered;
    ordered.reserve(fields.size());
    for (const auto& entry : fields)
        ordered.emplace_back(Unicode::isValidUtf8(entry.first) ? Unicode::canonicalComposition(entry.first)
                                                               : entry.first,
                             &entry);
    // UTF-8 byte order is scalar value order.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string body;
    for (const auto& [sortKey, entry] : ordered) {
        // Pairs are joined with "&"; an empty field map gives an empty body.
        if (!body.empty()) body += '&';
        body += formEncoded(entry->first);
        body += '=';
        body += formEncoded(entry->second);
    }
    return body;
}

NativeURLSessionConfiguration privateFormConfiguration() {
    NativeURLSessionConfiguration configuration = NativeURLSessionConfiguration::ephemeral();
    configuration.httpShouldSetCookies = true;
    configuration.timeoutIntervalForRequest = 20;
    configuration.timeoutIntervalForResource = 40;
    return configuration;
}

// Ends every transfer of a private session on the way out of sending, however it ends.
class SessionInvalidation {
public:
    explicit SessionInvalidation(const NativeURLSession* session) : session_(session) {}
    ~SessionInvalidation() {
        // A null pointer, used for a caller's session, leaves that session running.
        if (session_) session_->cancelAll();
    }
    SessionInvalidation(const SessionInvalidation&) = delete;
    SessionInvalidation& operator=(const SessionInvalidation&) = delete;

private:
    const NativeURLSession* session_;
};

}  // namespace

// ----- Preparation -----

WebsiteForms::PreparedForm WebsiteForms::prepareForm(const Url& endpoint, const Fields& fields,
                                                     const NativeURLSession& session,
                                                     const std::optional<std::string>& locale,
                                                     const std::optional<std::string>& timeZone) {
    const std::optional<std::string> name = formName(endpoint, formNames.size());
    // The service base comes from `serverUrl`, whose errors pass through unchanged.
    const Url base = serverUrl("");

    // Only the service's own origin, and only the known forms.
    const UrlComponents target = componentsOf(endpoint);
    const UrlComponents service = componentsOf(base);
    // Every origin or name mismatch gives the same invalid-session error and sends nothing.
    if (!NativeClientConfig::allowsTransport(endpoint) || target.scheme != service.scheme ||
        target.host != service.host || target.port != service.port || target.user || target.password ||
        target.fragment || !name)
        throw SubmissionError::invalidSession();

    auto endpointParts = UrlComponents::split(endpoint.absoluteString());
    if (!endpointParts) refuseUrl(endpoint);
    // The endpoint's query goes to both the csrf call and the final form address.
    const std::optional<std::string> query = endpointParts->query;

    NativeHTTP::Request request(withQuery(serverUrl("support/prepare"), query));
    // This request is returned and reused for the form, so its timeout and User-Agent and Accept
    // headers carry over.
    request.timeoutInterval = 20;
    request.setValue(NativeHTTP::userAgent(), "User-Agent");
    request.method = "POST";
    request.setValue("application/json", "Content-Type");
    request.body = "{}";
    request.setValue("application/json", "Accept");

    // A fresh csrf token; any reply that is not exactly the expected one is refused.
    const auto [bytes, response] = NativeHTTP::read(request, session, csrfReplyBytes, false);
    // A non-200 status or a non-JSON reply refuses the form before the body is read.
    if (response.statusCode != 200 || !isJsonReply(response)) throw SubmissionError::invalidSession();
    Response reply;
    try {
        // Decoding errors here become invalid-session errors, unlike those of the form reply in
        // `sendForm`.
        reply = Response::decode(bytes);
    } catch (const std::exception&) {
        throw SubmissionError::invalidSession();
    }
    // `ok` must be present and true; missing counts as refused.
    if (reply.ok != true || !reply.csrf || !isCsrfToken(*reply.csrf)) throw SubmissionError::invalidSession();
    const std::string csrf = *reply.csrf;

    // The website session.
    NativeAccount& client = account();
    if (*name == "auth/register") {
        const NativeAccount::Account saved = client.restore();
        // A registration re-checks an account whose saved session is non-empty before a session is
        // ensured.
        if (nonEmpty(saved.sessionId)) client.checkSavedAccount(base);
    }
    const std::string sessionId = client.ensureSessionId(base);

    // The completed fields.
    Fields completed = fields;
    if (*name == "support/send") {
        if (auto topic = completed.find("topic"); topic != completed.end()) {
            // "general" becomes "general-question", other topics pass unchanged, and "topic"
            // itself is removed.
            completed["mode"] = topic->second == "general" ? "general-question" : topic->second;
            completed.erase("topic");
        }
    }
    completed["csrf"] = csrf;
    // The caller's own fields are tested, so a given "locale" or "timezone" is kept as it is.
    if (!fields.count("locale")) completed["locale"] = locale ? *locale : SystemInfo::localeIdentifier();
    if (*name != "support/send" && !fields.count("timezone"))
        completed["timezone"] = timeZone ? *timeZone : SystemInfo::timeZoneIdentifier();
    // A caller's "sessionId" is allowed only when it equals the ensured one; a different one
    // refuses the form rather than being replaced.
    if (auto given = fields.find("sessionId"); given != fields.end() && given->second != sessionId)
        throw SubmissionError::invalidSession();
    completed["sessionId"] = sessionId;

    // The request is re-aimed at the form's address on the service, keeping the endpoint's query.
    request.url = withQuery(serverUrl(*name), query);
    return PreparedForm{std::move(request), std::move(completed)};
}

// ----- Sending -----

WebsiteForms::Response WebsiteForms::sendForm(const Url& to, const Fields& fields,
                                              const std::optional<NativeURLSession>& session,
                                              const std::optional<std::string>& locale,
                                              const std::optional<std::string>& timeZone) {
    const std::optional<std::string> name = formName(to, sentFormCount);
    if (!name) throw SubmissionError::invalidSession();

    if (*name == "support/send") {
        auto message = fields.find("message");
        // A message of only whitespace counts as missing and is rejected with empty text, which
        // shows the generic sentence.
        if (message == fields.end() || Unicode::trimmingWhitespaceAndNewlines(message->second).empty())
            throw SubmissionError::rejected("");
        // Either limit refuses; e.g. 12,001 ASCII letters pass the byte limit but exceed the
        // scalar limit, and 12,000 four-byte scalars (48,000 bytes) pass both.
        if (message->second.size() > maximumMessageBytes ||
            Unicode::scalarCount(message->second) > maximumMessageScalars)
            throw SubmissionError::messageTooLong();
    }

    // The csrf call and the post share one session, so the cookies of the one go with the other.
    std::optional<NativeURLSession> privateSession;
    if (!session) privateSession.emplace(privateFormConfiguration());
    const NativeURLSession& used = session ? *session : *privateSession;
    // Declared after `privateSession`, so it is destroyed first and cancels transfers while the
    // session still exists.
    SessionInvalidation invalidation(privateSession ? &*privateSession : nullptr);

    PreparedForm prepared = prepareForm(to, fields, used, locale, timeZone);

    std::string body = formBody(prepared.fields);
    // The limit applies to the whole encoded body, csrf token and session included.
    if (body.size() > maximumBodyBytes) throw SubmissionError::messageTooLong();

    NativeHTTP::Request& request = prepared.request;
    request.method = "POST";
    // The JSON content type of the csrf call is replaced; the method and the JSON "Accept" header
    // stay.
    request.setValue("application/x-www-form-urlencoded; charset=UTF-8", "Content-Type");
    request.body = std::move(body);
    checkCancellation();

    const auto [bytes, response] =
        NativeHTTP::read(request, used, static_cast<std::int64_t>(maximumResponseBytes), false);
    // A cancelled caller gets `CancellationError` even though the post was sent.
    checkCancellation();  // the website may already have the form
    // Status 429 is tested before the content type, so a non-JSON 429 still reads as too many
    // requests.
    if (response.statusCode == 429) throw SubmissionError::tooManyRequests();
    if (!isJsonReply(response)) throw SubmissionError::invalidSession();
    // Decoding errors of the form reply propagate as `JsonDecodeError`.
    Response reply = Response::decode(bytes);
    if (response.statusCode >= 200 && response.statusCode <= 299 && reply.ok == true) return reply;
    // The rejection text is the reply's "message", else its "error", else empty.
    throw SubmissionError::rejected(reply.message ? *reply.message : reply.error ? *reply.error : std::string());
}

// ----- Submission -----

void WebsiteForms::submit(const Url& to, const Fields& fields, const std::optional<NativeURLSession>& session,
                          const std::optional<std::string>& locale, const std::optional<std::string>& timeZone) {
    const Response reply = sendForm(to, fields, session, locale, timeZone);
    checkCancellation();
    NativeAccount& client = account();
    auto field = [&](const char* key) -> std::optional<std::string> {
        auto it = fields.find(key);
        if (it == fields.end()) return std::nullopt;
        return it->second;
    };

    if (reply.emailSubscription) {
        const EmailSubscription& proof = *reply.emailSubscription;
        // Consent must equal the purpose exactly, the email matches ignoring case (a missing field
        // compares as ""), and the token length must lie within 20–200.
        const bool matches = field("consent") == proof.purpose &&
                             Unicode::equalIgnoringCase(field("email").value_or(""), proof.email) &&
                             proof.token.size() >= 20 && proof.token.size() <= 200;
        if (!matches) throw SubmissionError::invalidSession();
        client.rememberEmailSubscription(proof);
    }

    // Only "auth/register" is tried, so other forms skip the account update.
    if (formName(to, 1) == std::optional<std::string>("auth/register")) {
        // The reply's email is preferred over the submitted field.
        const std::optional<std::string> email = reply.email ? reply.email : field("email");
        if (nonEmpty(email)) client.rememberEmail(*email);
        const NativeAccount::Account saved = client.restore();
        // A registration without a saved session is refused after the email was already
        // remembered.
        if (!nonEmpty(saved.sessionId)) throw SubmissionError::invalidSession();
        // The email saved is the reply's, else the field's, else the one already saved.
        const std::string chosen = reply.email ? *reply.email : field("email").value_or(saved.email);
        client.saveAccount(chosen, *saved.sessionId, saved.sessionId);
    }
}

}  // namespace TessivaneSensors
