// The strict address splitter: components exactly as written, malformed text refused whole.

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/PercentEncoding.h"
#include "TessivaneSensors/platform/Url.h"
#include "TessivaneSensors/platform/UrlComponents.h"

namespace TessivaneSensors {
namespace {

TEST(UrlComponents, SplitsTheTextAsWritten) {
    auto parts = UrlComponents::split("https://u:p@example.com:443/a/../b/?x=1&y#");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->user, "u");
    EXPECT_EQ(parts->password, "p");
    EXPECT_EQ(parts->host, "example.com");
    EXPECT_EQ(parts->port, 443);
    EXPECT_EQ(parts->path, "/a/../b/");
    EXPECT_EQ(parts->query, "x=1&y");
    EXPECT_EQ(parts->fragment, "");  // an empty fragment is still a fragment

    auto bare = UrlComponents::split("myapp://callback");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->host, "callback");
    EXPECT_EQ(bare->path, "");
    EXPECT_FALSE(bare->port || bare->user || bare->password || bare->query || bare->fragment);

    auto slash = UrlComponents::split("myapp://callback/");
    ASSERT_TRUE(slash);
    EXPECT_EQ(slash->path, "/");

    auto emptyQuery = UrlComponents::split("http://h/p?");
    ASSERT_TRUE(emptyQuery);
    EXPECT_EQ(emptyQuery->query, "");
    EXPECT_TRUE(emptyQuery->queryItems()->empty());

    auto ipv6 = UrlComponents::split("http://[::1]:3002/x");
    ASSERT_TRUE(ipv6);
    EXPECT_EQ(ipv6->host, "[::1]");
    EXPECT_EQ(ipv6->port, 3002);

    auto noAuthority = UrlComponents::split("mailto:a@b.example");
    ASSERT_TRUE(noAuthority);
    EXPECT_FALSE(noAuthority->host);
    EXPECT_EQ(noAuthority->path, "a@b.example");
}

TEST(UrlComponents, RefusesMalformedText) {
    for (const char* text : {"", "no-scheme", "://h", "1http://h", "http://h:port/", "http://h:/", "http://h:70000/",
                             "http://h/a b", "http://h/%zz", "http://h/%4", "http://h/\xc3\xa9", "http://h/<x>",
                             "http://[::1/x", "http://h^/", "http://h/p#a#b", "ht_tp://h"}) {
        EXPECT_FALSE(UrlComponents::split(text)) << text;
    }
}

TEST(Url, TakesOnlyTextTheSplitterReadsTheSameWay) {
    // libcurl would read a host into these; the splitter reads a path (or no host at all), so
    // the libcurl-backed parser refuses them rather than disagree.
    for (const char* text : {"https:/h/p", "https:h", "https:///h/p", "https://", "https://?q", "myapp:callback"}) {
        EXPECT_FALSE(Url::parse(text)) << text;
    }
    for (const char* text : {"https://h/p", "file:///etc/hosts", "myapp://callback", "http://[::1]:3002/x"}) {
        EXPECT_TRUE(Url::parse(text)) << text;
        EXPECT_TRUE(UrlComponents::split(text)) << text;
    }
}

TEST(PercentEncoding, KeepsOnlyWhatTheCallerAllows) {
    EXPECT_EQ(percentEncoded("a b/c%d~\xc3\xa9", unreservedPunctuation), "a%20b%2Fc%25d~%C3%A9");
    EXPECT_EQ(percentEncoded("a b/c%d", "/%"), "a%20b/c%25d") << "a percent sign is always escaped";
    EXPECT_EQ(percentDecoded("a%20b%2fc%C3%A9"), "a b/c\xc3\xa9");
    for (const char* malformed : {"%", "%4", "%zz", "a%g0"}) EXPECT_FALSE(percentDecoded(malformed)) << malformed;
}

TEST(UrlComponents, QueryItemsAreSplitAndDecoded) {
    auto parts = UrlComponents::split("https://h/auth/launch?ticket=a%2Bb&flag&empty=");
    ASSERT_TRUE(parts);
    auto items = parts->queryItems();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 3u);
    EXPECT_EQ((*items)[0].first, "ticket");
    EXPECT_EQ((*items)[0].second, "a+b");
    EXPECT_EQ((*items)[1].first, "flag");
    EXPECT_EQ((*items)[1].second, std::nullopt);
    EXPECT_EQ((*items)[2].second, "");
    EXPECT_FALSE(UrlComponents::split("https://h/")->queryItems());
}

}  // namespace
}  // namespace TessivaneSensors
