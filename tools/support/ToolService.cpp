// The parts of the command-line conventions for tools that talk to a service, kept apart so that
// the small test programs built on the conventions do not carry the HTTP layer.

#include "tools/support/ToolCommandLine.h"

#include "TessivaneSensors/native/errors/NativeError.h"
#include "TessivaneSensors/native/http/NativeClientConfig.h"
#include "TessivaneSensors/native/http/NativeHTTP.h"
#include "TessivaneSensors/native/http/NativeURLError.h"

namespace TessivaneSensors::ToolCommandLine {

// Picks the line by the exception's dynamic type: an HTTP layer failure is worded here, a URL
// error by the native error it carries, anything else through nativeError. Every branch ends in
// printable, because the text can hold a service's reply.
std::string describe(const std::exception& error) {
    std::string text;
    if (const auto* http = dynamic_cast<const NativeHTTP::Failure*>(&error)) {
        // A refusal names its status and, when the service sent one, its code, e.g. status 403
        // with no code gives "the service refused the request (HTTP status 403)". Every other kind
        // is reported as an unreadable reply.
        if (http->kind() == NativeHTTP::Failure::Kind::responseRefused) {
            text = "the service refused the request (HTTP status " + std::to_string(http->status());
            if (http->code()) text += ", code \"" + *http->code() + "\"";
            text += ")";
        } else {
            text = "the service's reply could not be read";
        }
    } else if (const auto* url = dynamic_cast<const NativeURLError*>(&error)) {
        text = url->nativeError().localizedDescription();
    } else {
        text = nativeError(error).localizedDescription();
    }
    return printable(text);
}

// A text that does not parse, or parses without a non-empty host (such as a bare path), is refused
// before the transport rule is asked. That keeps the two messages apart.
Url serviceAddress(std::string_view option, std::string_view text) {
    const std::optional<Url> address = Url::parse(text);
    if (!address || !address->host() || address->host()->empty())
        throw UsageError(std::string(option) + " needs an absolute address, not '" + printable(text) + "'");
    // The ports in the message are written out by hand here, not read from allowsTransport.
    if (!NativeClientConfig::allowsTransport(*address))
        throw UsageError(std::string(option) + " " + printable(text) +
                         ": the transport rule allows https, or plain http only to 127.0.0.1 on port 20081, 3001 "
                         "or 3002");
    return *address;
}

}  // namespace TessivaneSensors::ToolCommandLine
