#pragma once

// The URL-loading error: a failure to reach or talk to a server (bad address, no such host,
// refused connection, time-out, cancellation, TLS failure), with the platform's error codes
// of the "NSURLErrorDomain".

#include <cstdint>
#include <stdexcept>
#include <string>

#include "TessivaneSensors/native/errors/NativeError.h"

namespace TessivaneSensors {

class NativeURLError : public std::runtime_error {
public:
    enum Code : std::int64_t {
        unknown = -1,
        cancelled = -999,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        badServerResponse = -1011,
        secureConnectionFailed = -1200,
        serverCertificateUntrusted = -1202,
    };

    explicit NativeURLError(Code code, std::string detail = {});

    Code code() const { return code_; }
    /// The platform sentence for the code ("bad URL", "The request timed out.", "cancelled").
    static std::string localizedDescription(Code code);
    /// The error as the reporting road sees it: domain "NSURLErrorDomain", the code, the
    /// sentence as its localized description (and the transport's own words, when any, under
    /// "NSDebugDescription"; never an address, which could carry secrets).
    NativeError nativeError() const;

private:
    Code code_;
    std::string detail_;
};

}  // namespace TessivaneSensors
