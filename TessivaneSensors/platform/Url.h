#pragma once

// An absolute URL, parsed once (by libcurl's RFC 3986 parser), with the parts the shared layer
// inspects: scheme, user, password, host, explicit port, path, query and fragment.

#include <optional>
#include <string>
#include <string_view>

namespace TessivaneSensors {

class Url {
public:
    /// Parses an absolute URL with a scheme and an authority ("scheme://..."); absent for
    /// anything else (including text with spaces or control characters).
    static std::optional<Url> parse(std::string_view text);

    /// The scheme as written ("https").
    const std::string& scheme() const { return scheme_; }
    const std::optional<std::string>& user() const { return user_; }
    const std::optional<std::string>& password() const { return password_; }
    /// The host as the parser reports it (an IPv6 address keeps its brackets).
    const std::optional<std::string>& host() const { return host_; }
    /// The port, only when the text names one explicitly.
    std::optional<int> port() const { return port_; }
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    /// The text the URL was parsed from.
    const std::string& absoluteString() const { return text_; }

    /// This URL with `component` appended to its path, one "/" between them.
    std::optional<Url> appendingPathComponent(std::string_view component) const;

    /// The text with any user, password, query and fragment replaced, for log lines.
    std::string redactedString() const;

    bool operator==(const Url& other) const { return text_ == other.text_; }

private:
    std::string text_;
    std::string scheme_;
    std::optional<std::string> user_, password_, host_, query_, fragment_;
    std::optional<int> port_;
    std::string path_;
};

}  // namespace TessivaneSensors
