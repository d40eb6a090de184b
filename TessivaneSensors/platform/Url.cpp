/*
 * Wraps libcurl's URL API. `parse` first screens the text itself for cases where libcurl's reading
 * differs from the strict one, then lets curl_url_set split it and copies each part into a field.
 * `part` pairs every string libcurl hands back with curl_free, and UrlHandle frees each handle on
 * every return path. `appendingPathComponent` and `redactedString` load the stored text into a
 * fresh handle, edit parts and read the URL back; the appended form goes through `parse` again, so
 * it passes the same checks.
 */
#include "TessivaneSensors/platform/Url.h"

#include <curl/curl.h>

#include <memory>

namespace TessivaneSensors {

namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    // Absent both when libcurl reports an error (such as a part the URL lacks) and when it yields
    // no string.
    if (curl_url_get(handle, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string result(value);
    curl_free(value);
    return result;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    // Only the form with an authority ("scheme://"): libcurl would read "https:/h/p" or
    // "https:h" as naming the host "h", where RFC 3986 (and the strict splitter) reads a path.
    if (text.substr(colon + 1, 2) != "//") return std::nullopt;
    // An empty authority names no host except in a file URL; libcurl would take the first
    // path segment of "https:///h/p" for the host.
    const std::string_view afterSlashes = text.substr(colon + 3);
    // ORing with 0x20 folds ASCII upper case to lower, so "FILE:" and "File:" count. `colon == 4`
    // makes the scheme exactly those four letters, so "files:" does not count.
    const bool fileScheme = text.size() >= 4 && (text[0] | 0x20) == 'f' && (text[1] | 0x20) == 'i' &&
                            (text[2] | 0x20) == 'l' && (text[3] | 0x20) == 'e' && colon == 4;
    if (!fileScheme && (afterSlashes.empty() || afterSlashes.front() == '/' || afterSlashes.front() == '?' ||
                        afterSlashes.front() == '#'))
        return std::nullopt;
    UrlHandle handle(curl_url());
    if (!handle) return std::nullopt;
    // curl_url_set needs a NUL-terminated string, which a string_view need not be.
    std::string owned(text);
    // CURLU_NON_SUPPORT_SCHEME lets schemes libcurl cannot fetch parse as well.
    if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    Url url;
    url.text_ = std::move(owned);
    // Taken from the text itself, so its letter case stays as written.
    url.scheme_ = std::string(text.substr(0, colon));
    url.user_ = part(handle.get(), CURLUPART_USER);
    url.password_ = part(handle.get(), CURLUPART_PASSWORD);
    url.host_ = part(handle.get(), CURLUPART_HOST);
    if (auto port = part(handle.get(), CURLUPART_PORT)) {
        try {
            // A port that stoi cannot read as an int makes the whole URL absent rather than
            // dropping the port.
            url.port_ = std::stoi(*port);
        } catch (...) {
            return std::nullopt;
        }
    }
    // A missing path reads as empty.
    url.path_ = part(handle.get(), CURLUPART_PATH).value_or("");
    url.query_ = part(handle.get(), CURLUPART_QUERY);
    url.fragment_ = part(handle.get(), CURLUPART_FRAGMENT);
    return url;
}

std::optional<Url> Url::appendingPathComponent(std::string_view component) const {
    UrlHandle handle(curl_url());
    if (!handle) return std::nullopt;
    if (curl_url_set(handle.get(), CURLUPART_URL, text_.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    std::string path = path_;
    // Exactly one slash joins them: "/a" + "b" and "/a/" + "b" both give "/a/b". The component
    // itself is added as given.
    if (path.empty() || path.back() != '/') path += '/';
    path += component;
    if (curl_url_set(handle.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto text = part(handle.get(), CURLUPART_URL);
    if (!text) return std::nullopt;
    // Parsed again, so the result has all its fields filled and has passed every check of `parse`.
    return parse(*text);
}

std::string Url::redactedString() const {
    // With nothing to hide, the original text is returned unchanged.
    if (!user_ && !password_ && !query_ && !fragment_) return text_;
    UrlHandle handle(curl_url());
    if (!handle ||
        curl_url_set(handle.get(), CURLUPART_URL, text_.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return scheme_ + "://<redacted>";
    // Setting a part to null removes it. The query is kept as the word "redacted", so the log
    // still shows that one was there.
    curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
    if (query_) curl_url_set(handle.get(), CURLUPART_QUERY, "redacted", 0);
    return part(handle.get(), CURLUPART_URL).value_or(scheme_ + "://<redacted>");
}

}  // namespace TessivaneSensors
