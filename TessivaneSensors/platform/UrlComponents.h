#pragma once

// A strict splitter of an absolute URL into its components, for exact address checks.
// It works on the text as written: nothing is normalised ("/a/../b" stays so, a trailing "/"
// is kept, "%41" is not decoded in the path), an empty query ("?") or fragment ("#") counts as
// present, and an explicit port is kept even when it is the scheme's default. Text that is
// not a well-formed absolute URL (RFC 3986: a scheme, only allowed characters, valid
// percent escapes, a numeric port) is refused whole.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TessivaneSensors/platform/PercentEncoding.h"

namespace TessivaneSensors {

struct UrlComponents {
    std::string scheme;
    /// Present only with an authority ("//...").
    std::optional<std::string> user;
    std::optional<std::string> password;
    /// The host as written (an IPv6 literal keeps its brackets); empty for "scheme:///path".
    std::optional<std::string> host;
    /// Only when the text names a port.
    std::optional<int> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    /// The components of `text`, or absent when it is not a well-formed absolute URL.
    static std::optional<UrlComponents> split(std::string_view text);

    /// The query split at "&" into name and value (split at the first "="; absent without
    /// one), both percent-decoded; absent without a query, empty for an empty query.
    /// Absent as well when an item does not decode.
    std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> queryItems() const;
};

}  // namespace TessivaneSensors
