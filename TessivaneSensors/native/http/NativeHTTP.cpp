#include "TessivaneSensors/native/http/NativeHTTP.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/native/errors/NativeDebugText.h"
#include "TessivaneSensors/platform/Ascii.h"
#include "TessivaneSensors/platform/DescriptorExhaustion.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/runtime/Task.h"

namespace TessivaneSensors {

namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string trim(std::string_view text) {
    std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return {};
    std::size_t end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(start, end - start + 1));
}

struct ShareDeleter {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

// What one transfer has seen so far; filled by libcurl's callbacks.
struct Transfer {
    std::int64_t maximumBytes = 0;
    bool rejectErrorStatus = false;
    std::stop_token stop;
    std::optional<std::stop_token> callerStop;
    std::atomic<bool> sessionCancelled{false};
    const Url* url = nullptr;
    const std::function<void(const NativeHTTP::Response&)>* headCheck = nullptr;
    std::exception_ptr headCheckFailure;

    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    bool headersComplete = false;
    std::int64_t expectedLength = -1;
    bool refusedByLength = false;
    bool overLimit = false;
    std::string body;

    // The idle limit: the longest stretch without a byte in either direction (request body
    // sent, reply head or body received). Measured here rather than by libcurl's speed window,
    // which averages over the upload too and so lets a silent service run well past the limit.
    std::chrono::steady_clock::duration idleLimit{};
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    curl_off_t sent = 0;
    curl_off_t received = 0;
    bool idleTimedOut = false;
    // The errno of the last socket that could not be opened for the transfer, if any.
    int socketError = 0;

    void active() { lastActivity = std::chrono::steady_clock::now(); }

    bool rejected() const { return rejectErrorStatus && (status < 200 || status > 299); }
    bool cancelled() const {
        return sessionCancelled.load() || stop.stop_requested() || (callerStop && callerStop->stop_requested());
    }
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    std::size_t total = size * count;
    transfer->active();
    std::string_view line(data, total);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: an interim 1xx reply came before, or this is the first one.
        transfer->headers.clear();
        transfer->headersComplete = false;
        std::size_t space = line.find(' ');
        transfer->status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        return total;
    }
    std::string trimmed = trim(line);
    if (trimmed.empty()) {
        if (transfer->status >= 100 && transfer->status < 200) return total;  // interim reply
        transfer->headersComplete = true;
        for (auto& [name, value] : transfer->headers) {
            if (!Ascii::equalsIgnoringCase(name, "Content-Length")) continue;
            char* end = nullptr;
            long long announced = std::strtoll(value.c_str(), &end, 10);
            if (end && *end == '\0' && !value.empty() && announced >= 0) transfer->expectedLength = announced;
        }
        if (transfer->headCheck && *transfer->headCheck) {
            try {
                (*transfer->headCheck)(
                    NativeHTTP::Response{*transfer->url, transfer->status, transfer->headers, transfer->expectedLength});
            } catch (...) {
                transfer->headCheckFailure = std::current_exception();
                return 0;  // no byte of the body is taken
            }
        }
        if (transfer->expectedLength > transfer->maximumBytes) {
            transfer->refusedByLength = true;
            return 0;  // stop before reading any byte of the body
        }
        return total;
    }
    std::size_t colon = trimmed.find(':');
    if (colon != std::string::npos)
        transfer->headers.emplace_back(trimmed.substr(0, colon), trim(std::string_view(trimmed).substr(colon + 1)));
    return total;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    std::size_t total = size * count;
    transfer->active();
    std::size_t room = static_cast<std::size_t>(transfer->maximumBytes) - transfer->body.size();
    if (total > room) {
        transfer->body.append(data, room);
        transfer->overLimit = true;
        return 0;  // the first byte beyond the limit ends the transfer
    }
    transfer->body.append(data, total);
    return total;
}

// Called by libcurl many times a second while bytes flow and about once a second while the
// line is silent, so the idle limit fires within a second of its length.
int onProgress(void* context, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* transfer = static_cast<Transfer*>(context);
    if (transfer->cancelled()) return 1;
    if (received != transfer->received || sent != transfer->sent) {
        transfer->received = received;
        transfer->sent = sent;
        transfer->active();
    }
    if (std::chrono::steady_clock::now() - transfer->lastActivity > transfer->idleLimit) {
        transfer->idleTimedOut = true;
        return 1;
    }
    return 0;
}

// Opens the transfer's sockets as libcurl would (close-on-exec as well), noting why one could
// not be opened.
curl_socket_t onOpenSocket(void* context, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) static_cast<Transfer*>(context)->socketError = errno;
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

/// Whether the transfer failed for want of a descriptor: a socket of its own could not be
/// opened for that reason, or (for the descriptors libcurl opens itself: resolver, certificate
/// files) the process has none left now.
int descriptorExhaustion(const Transfer& transfer) {
    if (isDescriptorExhaustion(transfer.socketError)) return transfer.socketError;
    const UniqueFd probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return !probe && isDescriptorExhaustion(errno) ? errno : 0;
}

/// The URL error of a failed transfer; `connected` tells whether it reached a server.
NativeURLError urlError(CURLcode code, const char* detail, bool connected) {
    std::string words = detail && *detail ? detail : curl_easy_strerror(code);
    switch (code) {
        case CURLE_ABORTED_BY_CALLBACK: return NativeURLError(NativeURLError::cancelled);
        case CURLE_URL_MALFORMAT: return NativeURLError(NativeURLError::badURL, words);
        // libcurl gives the same code for a scheme it does not take, found before any connection,
        // and for a reply that is not HTTP (an HTTP/0.9 reply, which is not allowed, or another
        // protocol's greeting): only the first is the address's fault.
        case CURLE_UNSUPPORTED_PROTOCOL:
            return NativeURLError(connected ? NativeURLError::badServerResponse : NativeURLError::unsupportedURL,
                                  words);
        case CURLE_OPERATION_TIMEDOUT: return NativeURLError(NativeURLError::timedOut, words);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return NativeURLError(NativeURLError::cannotFindHost, words);
        case CURLE_COULDNT_CONNECT: return NativeURLError(NativeURLError::cannotConnectToHost, words);
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING: return NativeURLError(NativeURLError::networkConnectionLost, words);
        case CURLE_SSL_CONNECT_ERROR: return NativeURLError(NativeURLError::secureConnectionFailed, words);
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE: return NativeURLError(NativeURLError::serverCertificateUntrusted, words);
        default: return NativeURLError(NativeURLError::unknown, words);
    }
}

std::optional<std::string> serviceCode(const std::string& body) {
    const std::optional<nlohmann::json> parsed = Json::parse(body, body.size());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("code");
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

/// The options of every transfer: the address, only http and https, no redirect, no signal, no
/// proxy for this machine, Basic as the only authentication with the server and with a proxy (so
/// that Kerberos, GSSAPI or NTLM code, and the configuration and plugins those read, never
/// start, whatever proxy the environment names); the connection and idle limits of `timeout` seconds, the session's
/// limit for the whole exchange; the callbacks into `transfer`; the session's cookie store.
void configureTransfer(CURL* handle, Transfer& transfer, const Url& url, double timeout,
                       const NativeURLSessionConfiguration& configuration, CURLSH* cookies, char* errorText) {
    curl_easy_setopt(handle, CURLOPT_URL, url.absoluteString().c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are never followed
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(handle, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    const double timeoutMilliseconds = std::ceil(std::min(timeout, 1e12) * 1000);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMilliseconds));
    transfer.idleLimit = std::chrono::milliseconds(static_cast<std::int64_t>(timeoutMilliseconds));
    const double resourceTimeout = configuration.timeoutIntervalForResource;
    if (resourceTimeout > 0 && std::isfinite(resourceTimeout))
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                         std::max(1L, static_cast<long>(std::ceil(std::min(resourceTimeout, 1e12) * 1000))));
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &transfer);
    if (cookies) {
        curl_easy_setopt(handle, CURLOPT_SHARE, cookies);
        curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");  // the cookie engine, no file
    }
}

/// The request's method and body (the body itself stays the request's).
void setMethodAndBody(CURL* handle, const NativeHTTP::Request& request) {
    if (request.method == "POST") {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
}

/// The header lines: the request's own (refused with `badURL` when one would break the lines),
/// then the session's additional headers that the request does not set, then an empty "Expect:".
std::unique_ptr<curl_slist, ListDeleter> headerLines(const NativeHTTP::Request& request,
                                                     const NativeURLSessionConfiguration& configuration) {
    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto addHeader = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) throw NativeURLError(NativeURLError::unknown, "no memory for headers");
        headers.release();
        headers.reset(next);
    };
    for (auto& [name, value] : request.headers) {
        if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
            throw NativeURLError(NativeURLError::badURL, "header with a line break or colon in its name");
        addHeader(name + ": " + value);
    }
    for (auto& [name, value] : configuration.httpAdditionalHeaders) {
        bool set = false;
        for (auto& pair : request.headers) set = set || Ascii::equalsIgnoringCase(pair.first, name);
        if (!set && name.find_first_of(":\r\n") == std::string::npos && value.find_first_of("\r\n") == std::string::npos)
            addHeader(name + ": " + value);
    }
    addHeader("Expect:");  // send the body at once; no interim 100 round trip
    return headers;
}

/// Throws what a finished transfer ends in, unless it brought a reply to hand back: the head
/// check's failure, a reply over the limit, libcurl's failure (a transfer stopped for silence
/// is a timeout), no complete reply, or an error status when those are refused.
void throwUnlessAnswered(CURL* handle, CURLcode result, const Transfer& transfer, char* errorText,
                         std::size_t errorSize, double timeout) {
    if (result == CURLE_ABORTED_BY_CALLBACK && transfer.idleTimedOut && !transfer.cancelled()) {
        result = CURLE_OPERATION_TIMEDOUT;
        std::snprintf(errorText, errorSize, "no byte was sent or received for %g seconds", timeout);
    }
    if (transfer.headCheckFailure) std::rethrow_exception(transfer.headCheckFailure);
    if (transfer.refusedByLength || transfer.overLimit) {
        if (transfer.rejected()) throw NativeHTTP::Failure::responseRefused(transfer.status, std::nullopt);
        throw NativeHTTP::Failure::responseUnavailable();
    }
    if (result != CURLE_OK) {
        if (result == CURLE_WEIRD_SERVER_REPLY && !transfer.headersComplete)
            throw NativeHTTP::Failure::responseUnavailable();
        if (transfer.headersComplete && transfer.rejected())
            throw NativeHTTP::Failure::responseRefused(transfer.status, std::nullopt);
        // Not the server's doing: no descriptor was left for the exchange.
        if (result != CURLE_ABORTED_BY_CALLBACK && result != CURLE_OPERATION_TIMEDOUT)
            if (const int error = descriptorExhaustion(transfer))
                throw std::system_error(error, std::generic_category(), "no descriptor for a connection to the server");
        // A server's address is known once a connection to it was made.
        char* address = nullptr;
        const bool connected = curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &address) == CURLE_OK && address &&
                               *address != '\0';
        throw urlError(result, errorText, connected);
    }
    if (!transfer.headersComplete || transfer.status < 100) throw NativeHTTP::Failure::responseUnavailable();
    if (transfer.rejected())
        throw NativeHTTP::Failure::responseRefused(transfer.status, serviceCode(transfer.body));
}

}  // namespace

struct NativeURLSession::State {
    NativeURLSessionConfiguration configuration;

    // The transfers in flight, so that `cancelAll` can reach them.
    std::mutex transfersMutex;
    std::set<Transfer*> transfers;

    // The in-memory cookie store: a libcurl share handle whose cookie data is guarded by
    // `cookieMutex` (libcurl calls the lock functions from whichever thread runs a transfer).
    std::mutex cookieMutex;
    std::unique_ptr<CURLSH, ShareDeleter> share;

    static void lock(CURL*, curl_lock_data, curl_lock_access, void* state) {
        static_cast<State*>(state)->cookieMutex.lock();
    }
    static void unlock(CURL*, curl_lock_data, void* state) { static_cast<State*>(state)->cookieMutex.unlock(); }
};

NativeURLSession::NativeURLSession(NativeURLSessionConfiguration configuration)
    : state_(std::make_shared<State>()) {
    state_->configuration = std::move(configuration);
    if (state_->configuration.httpShouldSetCookies) {
        globalInit();
        state_->share.reset(curl_share_init());
        if (!state_->share) throw std::bad_alloc();
        curl_share_setopt(state_->share.get(), CURLSHOPT_LOCKFUNC, &State::lock);
        curl_share_setopt(state_->share.get(), CURLSHOPT_UNLOCKFUNC, &State::unlock);
        curl_share_setopt(state_->share.get(), CURLSHOPT_USERDATA, state_.get());
        curl_share_setopt(state_->share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
}

const NativeURLSessionConfiguration& NativeURLSession::configuration() const { return state_->configuration; }

void NativeURLSession::cancelAll() const {
    std::lock_guard lock(state_->transfersMutex);
    for (Transfer* transfer : state_->transfers) transfer->sessionCancelled = true;
}

const NativeURLSession& NativeURLSession::shared() {
    static const NeverDestroyed<NativeURLSession> session(NativeURLSessionConfiguration::ephemeral());
    return *session;
}

const std::string& NativeHTTP::userAgent() {
    static const NeverDestroyed<std::string> agent(
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/151.0.0.0 Safari/537.36");
    return *agent;
}

void NativeHTTP::Request::setValue(const std::string& value, const std::string& header) {
    for (auto& [name, existing] : headers)
        if (Ascii::equalsIgnoringCase(name, header)) {
            existing = value;
            return;
        }
    headers.emplace_back(header, value);
}

std::optional<std::string> NativeHTTP::Response::value(std::string_view header) const {
    for (auto& [name, value] : headers)
        if (Ascii::equalsIgnoringCase(name, header)) return value;
    return std::nullopt;
}

std::optional<NativeHTTP::Request> NativeHTTP::RedirectPolicy::willPerformHTTPRedirection(const Response&,
                                                                                          const Request&) const {
    return std::nullopt;
}

const NativeHTTP::RedirectPolicy& NativeHTTP::redirectPolicy() {
    static const RedirectPolicy policy;
    return policy;
}

NativeHTTP::Failure::Failure(Kind kind, int status, std::optional<std::string> code)
    : kind_(kind), status_(status), code_(std::move(code)) {
    description_ = kind_ == Kind::responseUnavailable
                       ? "TessivaneSensors.NativeHTTP.Failure.responseUnavailable"
                       : "TessivaneSensors.NativeHTTP.Failure.responseRefused(status: " + std::to_string(status_) +
                             ", code: " + NativeDebugText::optionalString(code_) + ")";
}

NativeError NativeHTTP::Failure::nativeError() const {
    std::string caseText = description_.substr(std::string("TessivaneSensors.NativeHTTP.Failure.").size());
    return NativeError::enumerationCase("TessivaneSensors.NativeHTTP.Failure", kind_ == Kind::responseRefused ? 0 : 1,
                                        caseText,
                                        "The operation couldn\u2019t be completed. (TessivaneSensors.NativeHTTP.Failure "
                                        "error " + std::to_string(kind_ == Kind::responseRefused ? 0 : 1) + ".)");
}

std::pair<std::string, NativeHTTP::Response> NativeHTTP::read(const Request& request, const NativeURLSession& session,
                                                              std::int64_t maximumBytes, bool rejectErrorStatus,
                                                              std::optional<std::stop_token> stop) {
    globalInit();
    if (maximumBytes < 0) maximumBytes = 0;
    Transfer transfer;
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        // Opening libcurl itself takes a descriptor.
        if (const int error = descriptorExhaustion(transfer))
            throw std::system_error(error, std::generic_category(), "no descriptor for a connection to the server");
        throw NativeURLError(NativeURLError::unknown, "no transfer handle");
    }
    CURL* handle = easy.get();

    transfer.maximumBytes = maximumBytes;
    transfer.rejectErrorStatus = rejectErrorStatus;
    transfer.stop = Task::currentStopToken();
    transfer.callerStop = stop;
    transfer.url = &request.url;
    transfer.headCheck = &request.responseHeadCheck;
    char errorText[CURL_ERROR_SIZE] = {0};

    // Held for the whole transfer: the cookie store must outlive every handle that uses it.
    std::shared_ptr<NativeURLSession::State> sessionState = session.state_;
    // Registered with its session for as long as it runs, so that `cancelAll` reaches it.
    struct Registration {
        NativeURLSession::State& state;
        Transfer& transfer;
        Registration(NativeURLSession::State& s, Transfer& t) : state(s), transfer(t) {
            std::lock_guard lock(state.transfersMutex);
            state.transfers.insert(&transfer);
        }
        ~Registration() {
            std::lock_guard lock(state.transfersMutex);
            state.transfers.erase(&transfer);
        }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
    } registration(*sessionState, transfer);
    const NativeURLSessionConfiguration& configuration = sessionState->configuration;
    double timeout = request.timeoutInterval.value_or(configuration.timeoutIntervalForRequest);
    if (!(timeout > 0)) timeout = configuration.timeoutIntervalForRequest;

    configureTransfer(handle, transfer, request.url, timeout, configuration, sessionState->share.get(), errorText);
    setMethodAndBody(handle, request);
    const std::unique_ptr<curl_slist, ListDeleter> headers = headerLines(request, configuration);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

    transfer.active();
    // The easy handle goes with `easy` on every way out, which ends the transfer.
    throwUnlessAnswered(handle, curl_easy_perform(handle), transfer, errorText, sizeof errorText, timeout);
    Response response{request.url, transfer.status, transfer.headers, transfer.expectedLength};
    return {std::move(transfer.body), std::move(response)};
}

}  // namespace TessivaneSensors
