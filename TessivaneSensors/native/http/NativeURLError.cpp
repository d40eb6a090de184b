/*
 * Turns a URL-loading error code into an exception whose message is the fixed English sentence for
 * that code. nativeError() then repackages the code, that sentence and any transport detail as a
 * NativeError for reporting.
 */
#include "TessivaneSensors/native/http/NativeURLError.h"

namespace TessivaneSensors {

// Any code without its own case falls to the generic sentence, including unknown (-1) and any
// other value cast into the enum.
std::string NativeURLError::localizedDescription(Code code) {
    switch (code) {
        case cancelled: return "cancelled";
        case badURL: return "bad URL";
        case timedOut: return "The request timed out.";
        case unsupportedURL: return "unsupported URL";
        case cannotFindHost: return "A server with the specified hostname could not be found.";
        case cannotConnectToHost: return "Could not connect to the server.";
        case networkConnectionLost: return "The network connection was lost.";
        case badServerResponse: return "The server returned a bad response.";
        case secureConnectionFailed: return "An SSL error has occurred and a secure connection to the server cannot be made.";
        case serverCertificateUntrusted: return "The certificate for this server is invalid.";
        default: return "An unknown error occurred.";
    }
}

// The base message is built from the code alone, so what() never includes the detail text.
NativeURLError::NativeURLError(Code code, std::string detail)
    : std::runtime_error(localizedDescription(code)), code_(code), detail_(std::move(detail)) {}

NativeError NativeURLError::nativeError() const {
    NativeDetailValue::Map userInfo{{NativeError::localizedDescriptionKey, localizedDescription(code_)}};
    // An empty detail adds no debug key, and the map then holds only the description.
    if (!detail_.empty()) userInfo.emplace("NSDebugDescription", detail_);
    return NativeError("NSURLErrorDomain", code_, std::move(userInfo));
}

}  // namespace TessivaneSensors
