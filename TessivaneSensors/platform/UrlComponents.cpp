/*
 * Splits a URL by hand into the parts of RFC 3986 and refuses it whole at the first character out
 * of place. `split` works outside in: the scheme ends at the first colon, the fragment starts at
 * the first "#", and the query at the first "?" of what remains. When "//" follows, the authority
 * runs up to the next "/", and the path comes last; `allowed` and `validHost` check each piece's
 * characters. Nothing is decoded except in `queryItems`, which splits the stored query and decodes
 * each name and value with `percentDecoded`.
 */
#include "TessivaneSensors/platform/UrlComponents.h"

#include <cctype>

#include "TessivaneSensors/platform/Ascii.h"

namespace TessivaneSensors {

namespace {

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
using Ascii::isDigit;
using Ascii::isHexDigit;
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every character is unreserved, a sub-delimiter, one of `extra`, or part of a valid "%HH".
bool allowed(std::string_view text, std::string_view extra) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // A "%" needs two hexadecimal digits after it, so "%4" at the end or "%zz" refuses the
            // text. The pair is skipped whole, so its digits are not checked again as characters.
            if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
            i += 2;
            continue;
        }
        if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool validHost(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        // "[]" and text without a closing bracket are refused.
        if (host.size() < 3 || host.back() != ']') return false;
        std::string_view inside = host.substr(1, host.size() - 2);
        for (char c : inside)
            if (!isHexDigit(c) && c != ':' && c != '.') return false;
        return inside.find(':') != std::string_view::npos;
    }
    return allowed(host, "");
}

}  // namespace

std::optional<UrlComponents> UrlComponents::split(std::string_view text) {
    // Only printable ASCII: no spaces, controls or raw non-ASCII bytes.
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f) return std::nullopt;

    UrlComponents parts;
    std::size_t colon = text.find(':');
    // The scheme must start with a letter and be non-empty; "1x:" and ":x" are refused.
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
    for (char c : text.substr(0, colon))
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    parts.scheme = std::string(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);

    std::size_t hash = rest.find('#');
    // The fragment is cut first, at the first "#", so in "s:a#b?c" the "?" stays inside the
    // fragment. The query is then taken only from what remains.
    if (hash != std::string_view::npos) {
        std::string_view fragment = rest.substr(hash + 1);
        if (!allowed(fragment, ":@/?")) return std::nullopt;
        parts.fragment = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        std::string_view query = rest.substr(question + 1);
        if (!allowed(query, ":@/?")) return std::nullopt;
        parts.query = std::string(query);
        rest = rest.substr(0, question);
    }

    if (rest.substr(0, 2) == "//") {
        rest = rest.substr(2);
        std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        // The path keeps its leading slash; with no slash after the authority, the path is empty.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

        // The last "@" ends the user info. Since the user info may contain only ":" beyond the
        // usual characters, a second "@" in it refuses the text.
        std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view userInfo = authority.substr(0, at);
            if (!allowed(userInfo, ":")) return std::nullopt;
            // Split at the first colon: "u:p:q" gives user "u" and password "p:q". "u:" gives an
            // empty password that is present, not absent.
            std::size_t split = userInfo.find(':');
            parts.user = std::string(userInfo.substr(0, split));
            if (split != std::string_view::npos) parts.password = std::string(userInfo.substr(split + 1));
            authority = authority.substr(at + 1);
        }
        std::string_view host = authority;
        std::size_t portColon = authority.rfind(':');
        std::size_t bracket = authority.rfind(']');
        // Only a colon after the last "]" starts a port, so "[::1]:8080" gives host "[::1]" and
        // port 8080, while "[::1]" has no port.
        if (portColon != std::string_view::npos && (bracket == std::string_view::npos || portColon > bracket)) {
            std::string_view port = authority.substr(portColon + 1);
            // "host:" with an empty port is refused rather than read as no port. At most five
            // digits keeps the value well inside an int before the 65535 check.
            if (port.empty() || port.size() > 5) return std::nullopt;
            int value = 0;
            for (char c : port) {
                if (!isDigit(c)) return std::nullopt;
                value = value * 10 + (c - '0');
            }
            if (value > 65535) return std::nullopt;
            parts.port = value;
            host = authority.substr(0, portColon);
        }
        if (!validHost(host)) return std::nullopt;
        parts.host = std::string(host);
    }
    // Without "//" the whole rest is the path: "mailto:a@b" gives path "a@b" and no host.
    if (!allowed(rest, ":@/")) return std::nullopt;
    parts.path = std::string(rest);
    return parts;
}

std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> UrlComponents::queryItems() const {
    if (!query) return std::nullopt;
    std::vector<std::pair<std::string, std::optional<std::string>>> items;
    // An empty query ("?") gives no items, not one empty item.
    if (query->empty()) return items;
    std::string_view remaining = *query;
    while (true) {
        std::size_t amp = remaining.find('&');
        std::string_view item = remaining.substr(0, amp);
        std::size_t equals = item.find('=');
        // Split at the first "=": "a=b=c" gives name "a" and value "b=c", and "a" alone gives an
        // absent value. "a&&b" yields three items, the middle one with an empty name.
        auto name = percentDecoded(item.substr(0, equals));
        if (!name) return std::nullopt;
        std::optional<std::string> value;
        if (equals != std::string_view::npos) {
            value = percentDecoded(item.substr(equals + 1));
            if (!value) return std::nullopt;
        }
        items.emplace_back(std::move(*name), std::move(value));
        // The last item is the one with no "&" after it; a trailing "&" therefore adds one empty
        // item.
        if (amp == std::string_view::npos) break;
        remaining = remaining.substr(amp + 1);
    }
    return items;
}

}  // namespace TessivaneSensors
