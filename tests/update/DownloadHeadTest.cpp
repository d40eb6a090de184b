// The head tests of the guarded download, on reply heads built in place (a reply URL that
// differs from the request's cannot come from a server, since redirects are never followed).

#include <gtest/gtest.h>

#include "TessivaneSensors/update/SensorInstallDownload.h"

namespace TessivaneSensors {
namespace {

// `checkHead` takes the reply, the requested URL, a byte limit (100 here) and the allowed media
// types. It throws a download-kind error on any refusal.
TEST(SensorInstallDownloadHead, AcceptsOnlyAStraight200OfAnAllowedTypeLengthAndCoding) {
    const Url requested = Url::parse("https://tessivane.com/assets/downloads/tessivane-sensors.json").value();
    const std::set<std::string> types{"application/json"};
    struct Case {
        const char* name;
        int status;
        std::optional<std::string> url;  // absent: the requested one
        std::vector<std::pair<std::string, std::string>> headers;
        std::int64_t length;
        bool accepted;
    };
    // Only status 200 passes, and 201 and 302 are refused like 404. The media type is matched
    // ignoring case, and any parameter after ";" is ignored. A declared length of 100 passes and
    // 101 fails, while -1 (undeclared) passes. A Content-Encoding header is accepted only as
    // identity, in any case.
    const std::vector<Case> cases = {
        {"plain", 200, {}, {{"Content-Type", "application/json"}}, 10, true},
        {"type in capitals with a parameter", 200, {}, {{"content-type", "Application/JSON; charset=utf-8"}}, 10, true},
        {"undeclared length", 200, {}, {{"Content-Type", "application/json"}}, -1, true},
        {"length at the limit", 200, {}, {{"Content-Type", "application/json"}}, 100, true},
        {"identity in capitals", 200, {}, {{"Content-Type", "application/json"}, {"Content-Encoding", "IDENTITY"}}, 10, true},
        {"redirect", 302, {}, {{"Content-Type", "application/json"}, {"Location", "https://elsewhere/"}}, 10, false},
        {"created", 201, {}, {{"Content-Type", "application/json"}}, 10, false},
        {"not found", 404, {}, {{"Content-Type", "application/json"}}, 10, false},
        {"reply from another address", 200, "https://tessivane.com/assets/downloads/other.json",
         {{"Content-Type", "application/json"}}, 10, false},
        {"no media type", 200, {}, {}, 10, false},
        {"other media type", 200, {}, {{"Content-Type", "text/html"}}, 10, false},
        {"length one over the limit", 200, {}, {{"Content-Type", "application/json"}}, 101, false},
        {"gzip coding", 200, {}, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case without its own URL replies from the requested URL itself.
        NativeHTTP::Response response{c.url ? Url::parse(*c.url).value() : requested, c.status, c.headers, c.length};
        if (c.accepted) {
            EXPECT_NO_THROW(SensorInstallDownload::checkHead(response, requested, 100, types));
        } else {
            try {
                SensorInstallDownload::checkHead(response, requested, 100, types);
                ADD_FAILURE() << "accepted";
            } catch (const SensorInstallationError& error) {
                // Every refusal must be of the download kind, not some other installation error.
                EXPECT_EQ(error.kind(), SensorInstallationError::Case::download);
            }
        }
    }
}

}  // namespace
}  // namespace TessivaneSensors
