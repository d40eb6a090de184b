#pragma once

// The shared layer's one way of reading an HTTP reply (libcurl underneath): the request is
// sent as prepared by the caller, redirects are never followed (a 3xx reply is the final
// reply), the body is read under a byte limit, and on request an error status becomes a
// failure carrying the service's error code.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "TessivaneSensors/native/errors/NativeError.h"
#include "TessivaneSensors/native/http/NativeURLError.h"
#include "TessivaneSensors/platform/Url.h"

namespace TessivaneSensors {

struct NativeHTTP;

/// The settings of a URL session. Sessions are ephemeral: nothing (cookies, caches,
/// credentials) outlives the session, and by default nothing outlives a request.
struct NativeURLSessionConfiguration {
    /// Idle limit of a request whose own timeout is not set: the longest stretch without a
    /// byte sent or received (connecting included); its breach fails with
    /// `NativeURLError::timedOut` within a second of the limit.
    double timeoutIntervalForRequest = 60.0;
    /// Limit of a whole transfer, from the start of the request to the body's last byte, however
    /// steadily bytes arrive; its breach fails with `NativeURLError::timedOut`. Seven days by
    /// default, as the platform's.
    double timeoutIntervalForResource = 604800.0;
    /// Headers added to every request that does not set them itself.
    std::map<std::string, std::string> httpAdditionalHeaders;
    /// When true the session keeps the cookies its replies set in memory and sends them with
    /// its later requests (one store shared by all transfers of the session, never written to
    /// disk). Off by default: no cookie is kept or sent.
    bool httpShouldSetCookies = false;

    static NativeURLSessionConfiguration ephemeral() { return {}; }
};

/// A URL session: a configuration plus the redirect policy of its delegate. Copies share one
/// session (its cookie store and its transfers in flight), so a session is passed by value.
class NativeURLSession {
public:
    explicit NativeURLSession(NativeURLSessionConfiguration configuration = {});
    /// The process's shared session.
    static const NativeURLSession& shared();
    const NativeURLSessionConfiguration& configuration() const;

    /// Ends every transfer of this session that is in flight now: each `read` on it fails with
    /// a cancelled `NativeURLError`. Later transfers are not affected.
    void cancelAll() const;

private:
    friend struct NativeHTTP;
    /// Shared by copies and by the transfers that run on the session.
    struct State;
    std::shared_ptr<State> state_;
};

struct NativeHTTP {
    /// The browser user agent the layer's callers put into "User-Agent".
    static const std::string& userAgent();
    static constexpr std::int64_t maximumResponseBytes = 16384;

    struct Response;

    struct Request {
        Url url;
        std::string method = "GET";
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        /// Idle limit of this request (the longest stretch without a byte sent or received,
        /// connecting included); absent takes the session's.
        std::optional<double> timeoutInterval;
        /// Called once the reply's headers are complete (the final reply, never an interim 1xx),
        /// before any byte of the body is taken and before `read`'s own length test. Whatever it
        /// throws ends the transfer and comes out of `read` unchanged.
        std::function<void(const Response&)> responseHeadCheck;

        explicit Request(Url url) : url(std::move(url)) {}
        void setValue(const std::string& value, const std::string& header);
    };

    struct Response {
        Url url;
        int statusCode = 0;
        /// Header fields in arrival order (names as sent).
        std::vector<std::pair<std::string, std::string>> headers;
        /// The announced body length, or -1 when the headers announce none.
        std::int64_t expectedContentLength = -1;

        /// The first header of that name, compared without regard to case.
        std::optional<std::string> value(std::string_view header) const;
    };

    /// The redirect refusal of every session: answers "no new request" at once, so the
    /// transfer completes with the redirect reply itself.
    struct RedirectPolicy {
        std::optional<Request> willPerformHTTPRedirection(const Response& response, const Request& newRequest) const;
    };
    static const RedirectPolicy& redirectPolicy();

    /// The failures of `read`.
    class Failure : public std::exception {
    public:
        enum class Kind { responseRefused, responseUnavailable };

        static Failure responseRefused(int status, std::optional<std::string> code) {
            return Failure(Kind::responseRefused, status, std::move(code));
        }
        static Failure responseUnavailable() { return Failure(Kind::responseUnavailable, 0, std::nullopt); }

        Kind kind() const { return kind_; }
        int status() const { return status_; }
        const std::optional<std::string>& code() const { return code_; }
        const char* what() const noexcept override { return description_.c_str(); }
        /// "TessivaneSensors.NativeHTTP.Failure.responseUnavailable", or
        /// "...responseRefused(status: 404, code: Optional("x"))", domain
        /// "TessivaneSensors.NativeHTTP.Failure", code 0 or 1 (the case's position).
        NativeError nativeError() const;
        bool operator==(const Failure& other) const {
            return kind_ == other.kind_ && status_ == other.status_ && code_ == other.code_;
        }

    private:
        Failure(Kind kind, int status, std::optional<std::string> code);
        Kind kind_;
        int status_;
        std::optional<std::string> code_;
        std::string description_;
    };

    /// Sends `request` on `session` and reads the reply body under `maximumBytes`.
    ///  - A body of exactly `maximumBytes` is read whole; an announced length above it, or the
    ///    first byte beyond it, fails with `responseUnavailable` (`responseRefused(status, nil)`
    ///    when the reply is rejected).
    ///  - With `rejectErrorStatus`, a status outside 200 to 299 fails with
    ///    `responseRefused(status, code)`, where code is the body's JSON "code" string.
    ///  - A failure to reach the server throws `NativeURLError`; so does cancellation through
    ///    `stop` (or the running task's stop token) — or, for a rejected reply whose body was
    ///    being read, `responseRefused(status, nil)`.
    /// Nothing is added to the request; the transfer ends on every way out.
    static std::pair<std::string, Response> read(const Request& request, const NativeURLSession& session,
                                                 std::int64_t maximumBytes, bool rejectErrorStatus = false,
                                                 std::optional<std::stop_token> stop = std::nullopt);
};

}  // namespace TessivaneSensors
