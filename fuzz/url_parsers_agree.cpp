// Two URL parsers live side by side: libcurl's (`Url`, for requests and redaction) and the
// strict splitter (`UrlComponents`, for exact address checks). Where both accept a text they
// must agree on every component, or a check made with one could be passed by a request made
// with the other. The only differences allowed are the ones libcurl makes on purpose: scheme
// and host compared without case (and the host's escapes decoded, an IPv6 address compared as
// an address, as libcurl writes it in its shortest form, and an IPv4 address in any of the
// forms the C library reads, "127.1" or "0x7f.0.0.1", as the address), an empty path read as "/",
// dot segments removed from the path, and an empty query or fragment read as none.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TessivaneSensors/platform/PercentEncoding.h"
#include "TessivaneSensors/platform/Url.h"
#include "TessivaneSensors/platform/UrlComponents.h"

using namespace TessivaneSensors;

namespace {

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool hasDotSegment(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == ".." || lower(std::string(segment)).find("%2e") != std::string::npos)
            return true;
        start = end + 1;
    }
    return false;
}

// An IPv6 literal ("[::0]") as its 16 bytes, so that "[::0]" and "[::]" compare equal.
std::string hostKey(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        unsigned char address[16];
        if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), address) == 1)
            return std::string(reinterpret_cast<const char*>(address), sizeof address);
    }
    in_addr ipv4{};
    if (!host.empty() && ::inet_aton(host.c_str(), &ipv4) == 1)
        return "ipv4:" + std::string(reinterpret_cast<const char*>(&ipv4), sizeof ipv4);
    return lower(host);
}

std::optional<std::string> nonEmpty(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto strict = UrlComponents::split(text);
    if (!strict) return 0;
    const auto curl = Url::parse(text);
    if (!curl) return 0;

    if (lower(strict->scheme) != lower(curl->scheme())) __builtin_trap();
    if (strict->user != curl->user() || strict->password != curl->password()) __builtin_trap();
    const auto strictHost = strict->host ? percentDecoded(*strict->host) : std::nullopt;
    const std::string hostA = strictHost ? hostKey(*strictHost) : std::string();
    const std::string hostB = curl->host() ? hostKey(*curl->host()) : std::string();
    if (hostA != hostB) __builtin_trap();
    if (strict->port != curl->port()) __builtin_trap();
    if (!hasDotSegment(strict->path)) {
        const std::string path = strict->path.empty() ? "/" : strict->path;
        if (path != curl->path()) __builtin_trap();
    }
    if (nonEmpty(strict->query) != nonEmpty(curl->query())) __builtin_trap();
    if (nonEmpty(strict->fragment) != nonEmpty(curl->fragment())) __builtin_trap();
    return 0;
}
