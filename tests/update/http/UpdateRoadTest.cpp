// One update check against a real HTTP server on 127.0.0.1: the manifest and the archive are
// fetched through the guarded download, checked, and handed to a recording files object.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/platform/runtime/Task.h"
#include "TessivaneSensors/update/SensorInstallDownload.h"
#include "TessivaneSensors/update/SensorInstallPreparation.h"
#include "TessivaneSensors/wire/SensorTransport.h"
#include "support/TestHttpServer.h"

namespace TessivaneSensors {
namespace {

using Testing::HttpRequest;
using Testing::TestHttpServer;

// The server listens on this port, and `downloads` names the same one; the last test changes only
// the port to 8080 and expects the address to be refused before any request is made.
constexpr std::uint16_t port = 20081;
const std::string downloads = "http://127.0.0.1:20081/assets/downloads/";
const std::string manifestPath = "/assets/downloads/tessivane-sensors.json";
const std::string archivePath = "/assets/downloads/Tessivane-Sensors-2.4.1-318.zip";
const std::string logPrefix = "[com.zarvik.orvanta.sensors Sensors update] ";

// Builds the 3000-byte archive the manifests describe: byte i is i * 7 cut to one byte, so byte 1
// is 7 and byte 40 is 280 - 256 = 24.
std::string archiveBytes() {
    std::string bytes(3000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    return bytes;
}

// Builds a manifest whose digest, size, minimum system and schema a test can vary. The default
// minimum "5.10" is below the 6.1 reported by `platform()`. The one-past-default schema 2 is
// refused as untrusted in the manifest test.
std::string manifestText(const std::string& sha256, std::int64_t bytes, const std::string& minimum = "5.10",
                         int schema = 1) {
    return R"({"schemaVersion":)" + std::to_string(schema) +
           R"(,"bundleIdentifier":"com.zarvik.orvanta.sensors","teamIdentifier":"Q7M2VX9KLT",)"
           R"("version":"2.4.1","build":"318","minimumMacOS":")" + minimum +
           R"(","architectures":["x86_64"],"signing":"Developer ID Application","notarized":true,)"
           R"("stapled":true,"gatekeeperAccepted":true,"archive":"Tessivane-Sensors-2.4.1-318.zip",)"
           R"("sha256":")" + sha256 + R"(","bytes":)" + std::to_string(bytes) + "}";
}

// A files object that records what the road asks of it; each step can be made to fail.
struct RecordingFiles : SensorInstallationFiles {
    // Returned by `updateRequired`; setting it false ends the check with a false result before the
    // archive is fetched.
    bool required = true;
    // Each hook runs after its step has recorded itself, so a throwing step still shows in
    // `calls`, followed by "recycle".
    std::function<void()> failPrepare, failVerify, failInstall, failRecycle;
    std::vector<std::string> calls;
    // The bytes handed to `prepare`, compared with the bytes the server sent.
    std::string archive;
    // The folder handed to `install`; the good-release test expects the transport's applications
    // directory.
    std::filesystem::path destination;

    // Records the call and always accepts; the happy path's expected call list omits it.
    bool verifyInstalledApplication(const SensorInstallManifest&) override {
        calls.push_back("verifyInstalledApplication");
        return true;
    }
    bool updateRequired(const SensorInstallManifest&) override {
        calls.push_back("updateRequired");
        return required;
    }
    // Returns a fixed path so the tests can see that `verify` receives exactly what `prepare`
    // produced.
    std::filesystem::path prepare(const std::string& bytes) override {
        calls.push_back("prepare");
        archive = bytes;
        if (failPrepare) failPrepare();
        return "/staging/unpacked/Tessivane Sensors.app";
    }
    void verify(const std::filesystem::path& application, const SensorInstallManifest&) override {
        calls.push_back("verify " + application.string());
        if (failVerify) failVerify();
    }
    void install(const std::filesystem::path&, const std::filesystem::path& folder,
                 const SensorInstallManifest&) override {
        calls.push_back("install");
        destination = folder;
        if (failInstall) failInstall();
    }
    void uninstall(const SensorInstallManifest&) override { calls.push_back("uninstall"); }
    void recycle() override {
        calls.push_back("recycle");
        if (failRecycle) failRecycle();
    }
};

// Reports the given major.minor with patch 0 and compares three-part versions lexicographically.
// With 6.1, a minimum of (6, 1, 0) passes since {6,1,0} >= {6,1,0}, while (6, 2, 0) fails.
SensorInstallDownload::Platform platform(std::int64_t major = 6, std::int64_t minor = 1) {
    SensorInstallDownload::Platform result;
    result.architecture = "x86_64";
    // Captures major and minor by value, so the returned Platform stays valid after this function
    // returns.
    result.isOperatingSystemAtLeast = [=](std::int64_t a, std::int64_t b, std::int64_t c) {
        return std::array<std::int64_t, 3>{major, minor, 0} >= std::array<std::int64_t, 3>{a, b, c};
    };
    return result;
}

// The server's two files; tests replace either reply.
struct Release {
    std::string archive = archiveBytes();
    // The manifest carries the real digest and the 3000-byte size, so an unchanged Release passes
    // every check.
    std::string manifest = manifestText(SensorInstallPreparation::digest(archive), 3000);
    // The replies are members, so a test can swap one after construction; the server calls them at
    // request time through `this`.
    std::function<std::string()> manifestReply = [this] {
        return TestHttpServer::reply(200, manifest, {{"Content-Type", "application/json"}});
    };
    std::function<std::string()> archiveReply = [this] {
        return TestHttpServer::reply(200, archive, {{"Content-Type", "application/zip"}});
    };
    // Declared after the members its handler reads, so those are initialised before it serves and
    // are destroyed after it stops. Any target other than the two paths gets 404.
    TestHttpServer server{port, [this](const HttpRequest& request) {
                              if (request.target == manifestPath) return manifestReply();
                              if (request.target == archivePath) return archiveReply();
                              return TestHttpServer::reply(404, "");
                          }};
    // Counts recorded requests whose target matches exactly; each comparison adds 1 or 0.
    std::size_t requestsFor(const std::string& path) const {
        std::size_t count = 0;
        for (const auto& request : server.requests()) count += request.target == path;
        return count;
    }
};

// How one check ended: its result, or the error it threw (as text), and the lines it wrote.
struct Outcome {
    // Left empty when the check threw; `refusal` is set only for a SensorInstallationError.
    std::optional<bool> result;
    std::optional<SensorInstallationError::Case> refusal;
    // Holds `what()` for an installation error, or the thrown type's name for any other exception,
    // which the tests search for a class name.
    std::string error;
    std::vector<std::string> lines;
};

Outcome check(RecordingFiles& files, const SensorInstallDownload::Platform& system = platform(),
              const std::string& address = downloads) {
    // Created before the call and read after it, so it holds exactly the lines this check wrote.
    SystemLog::Capture capture;
    Outcome outcome;
    try {
        outcome.result = SensorInstallDownload::updateInstalled(NativeURLSession::shared(), files,
                                                                Url::parse(address).value(), system);
    } catch (const SensorInstallationError& error) {
        outcome.refusal = error.kind();
        outcome.error = error.what();
    } catch (const std::exception& error) {
        outcome.error = typeid(error).name();
    }
    outcome.lines = capture.lines();
    return outcome;
}

// The success path: one fetch of each file, every step in order, and no log line at all.
TEST(UpdateRoad, AGoodReleaseIsDownloadedVerifiedInstalledAndRecycled) {
    Release release;
    RecordingFiles files;
    Outcome outcome = check(files);
    ASSERT_EQ(outcome.result, true) << outcome.error;
    EXPECT_EQ(files.calls, (std::vector<std::string>{"updateRequired", "prepare",
                                                     "verify /staging/unpacked/Tessivane Sensors.app", "install",
                                                     "recycle"}));
    EXPECT_EQ(files.archive, release.archive);
    EXPECT_EQ(files.destination, SensorTransport::applicationsDirectory());
    EXPECT_TRUE(outcome.lines.empty());
    // Every request must be a plain GET asking for an uncoded, uncached reply.
    for (const auto& request : release.server.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("Accept-Encoding"), "identity");
        EXPECT_EQ(request.header("Cache-Control"), "no-cache");
    }
    EXPECT_EQ(release.requestsFor(manifestPath), 1u);
    EXPECT_EQ(release.requestsFor(archivePath), 1u);
}

// Every manifest refusal must stop before the files object or the log is touched. A refusal
// therefore leaves nothing to recycle, unlike the archive refusals below.
TEST(UpdateRoad, ARefusedManifestEndsTheCheckWithoutALogLineOrRecycling) {
    // Its digest never matters, because each case ends before any archive is fetched.
    const std::string good = manifestText(std::string(64, 'a'), 3000);
    struct Case {
        const char* name;
        std::string reply;
        std::optional<SensorInstallationError::Case> refusal;  // absent: a decoding error
    };
    using E = SensorInstallationError::Case;
    const std::vector<Case> cases = {
        {"302 elsewhere", TestHttpServer::reply(302, "", {{"Location", "https://127.0.0.1:3001/x.json"}}), E::download},
        {"404", TestHttpServer::reply(404, good, {{"Content-Type", "application/json"}}), E::download},
        {"500", TestHttpServer::reply(500, good, {{"Content-Type", "application/json"}}), E::download},
        {"html", TestHttpServer::reply(200, good, {{"Content-Type", "text/html"}}), E::download},
        {"no media type", TestHttpServer::reply(200, good), E::download},
        {"gzip", TestHttpServer::reply(200, good, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}),
         E::download},
        {"declared over 8192",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 8193\r\nConnection: close\r\n\r\n" + good,
         E::download},
        {"8193 bytes without a length",
         TestHttpServer::reply(200, std::string(8193, ' '), {{"Content-Type", "application/json"}}, false), E::download},
        {"empty", TestHttpServer::reply(200, "", {{"Content-Type", "application/json"}}), E::download},
        {"schema 2",
         TestHttpServer::reply(200, manifestText(std::string(64, 'a'), 3000, "5.10", 2),
                               {{"Content-Type", "application/json"}}),
         E::untrusted},
        {"not JSON", TestHttpServer::reply(200, "<html/>", {{"Content-Type", "application/json"}}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Release release;
        // Capturing `c` by reference is sound because `release` and its server end within this
        // iteration.
        release.manifestReply = [&] { return c.reply; };
        RecordingFiles files;
        Outcome outcome = check(files);
        EXPECT_FALSE(outcome.result);
        if (c.refusal) {
            EXPECT_EQ(outcome.refusal, c.refusal) << outcome.error;
        }
        else EXPECT_NE(outcome.error.find("JsonDecodeError"), std::string::npos) << outcome.error;
        EXPECT_TRUE(files.calls.empty());
        EXPECT_TRUE(outcome.lines.empty());
        // A 302 yields one manifest request and no second one, so the Location is never followed.
        EXPECT_EQ(release.requestsFor(manifestPath), 1u);  // the redirect is not followed
        EXPECT_EQ(release.requestsFor(archivePath), 0u);
    }
}

// The media type matches whatever its case and parameters, and a manifest without a Content-Length
// is still read to its end.
TEST(UpdateRoad, TheManifestMayComeAsCapitalisedJsonWithACharsetAndWithoutALength) {
    Release release;
    release.manifestReply = [&] {
        return TestHttpServer::reply(200, release.manifest, {{"Content-Type", "Application/JSON; charset=utf-8"}}, false);
    };
    RecordingFiles files;
    EXPECT_EQ(check(files).result, true);
}

// An archive refusal writes two lines: the step's own line, then a reason line built from the
// step's name. Recycling follows even though nothing was extracted.
TEST(UpdateRoad, ARefusedArchiveIsLoggedUnderItsStepAndRecycled) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& archive)> reply;
        const char* line;
        const char* reason;
    };
    auto zip = [](int status, const std::string& body, bool withLength = true) {
        return TestHttpServer::reply(status, body, {{"Content-Type", "application/zip"}}, withLength);
    };
    const std::vector<Case> cases = {
        {"404", [&](const std::string& a) { return zip(404, a); }, "download archive: download",
         "the reply's status is 404"},
        {"declared one over the manifest's size",
         [](const std::string& a) {
             // Declares 3001 bytes against the manifest's 3000, so the reply is refused from its
             // head alone.
             return "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 3001\r\nConnection: close\r\n\r\n" + a;
         },
         "download archive: download", "the reply declares 3001 bytes, more than 3000"},
        {"one byte over without a length", [&](const std::string& a) { return zip(200, a + "x", false); },
         "download archive: download", "the reply is longer than 3000 bytes"},
        {"empty", [&](const std::string&) { return zip(200, ""); }, "download archive: download", "the reply is empty"},
        {"gzip",
         [](const std::string& a) {
             return TestHttpServer::reply(200, a, {{"Content-Type", "application/zip"}, {"Content-Encoding", "gzip"}});
         },
         "download archive: download", "the reply is sent with a content coding"},
        {"json", [](const std::string& a) { return TestHttpServer::reply(200, a, {{"Content-Type", "application/json"}}); },
         "download archive: download", "the reply's media type is application/json"},
        {"flipped byte",
         [&](const std::string& a) {
             // The flipped copy keeps the length at 3000, so the download passes and only the
             // digest check refuses it.
             std::string flipped = a;
             // Flips the lowest bit of byte 1234; "stops short" below instead sends 2999 bytes,
             // which fits the limit and so fails only at the size check.
             flipped[1234] ^= 0x01;
             return zip(200, flipped);
         },
         "verify archive digest: untrusted", "the archive's SHA-256 is not the manifest's"},
        {"stops short", [&](const std::string& a) { return zip(200, a.substr(0, 2999)); },
         "verify archive digest: untrusted", "the archive has 2999 bytes, the manifest says 3000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Release release;
        // Reads `release.archive` at request time, so each case works on this iteration's bytes.
        release.archiveReply = [&] { return c.reply(release.archive); };
        RecordingFiles files;
        Outcome outcome = check(files);
        EXPECT_FALSE(outcome.result);
        EXPECT_TRUE(outcome.refusal);
        EXPECT_EQ(files.calls, (std::vector<std::string>{"updateRequired", "recycle"}));  // never extracted
        // The step's own line, and beside it the reason.
        const std::string line = c.line;
        // For "verify archive digest: untrusted" the second line is "verify archive digest reason:
        // " plus the reason, taken from the text before the first colon.
        EXPECT_EQ(outcome.lines, (std::vector<std::string>{logPrefix + line,
                                                           logPrefix + line.substr(0, line.find(':')) + " reason: " +
                                                               c.reason}));
    }

    // application/octet-stream is an archive type as well.
    Release release;
    // This reply is not a refusal case; it is expected to complete the whole update.
    release.archiveReply = [&] {
        return TestHttpServer::reply(200, release.archive, {{"Content-Type", "application/octet-stream"}});
    };
    RecordingFiles files;
    EXPECT_EQ(check(files).result, true);
}

TEST(UpdateRoad, NoUpdateIsDueForAnOlderSystemOrWhenTheFilesSayNone) {
    {
        Release release;
        RecordingFiles files;
        // Only `updateRequired` runs, the result is false, and the archive is never requested.
        files.required = false;
        EXPECT_EQ(check(files).result, false);
        EXPECT_EQ(files.calls, std::vector<std::string>{"updateRequired"});
        EXPECT_EQ(release.requestsFor(archivePath), 0u);
    }
    // Each minimum is above 6.1, including a four-part one and one past the 64-bit range. Each
    // must end with false rather than an error, before the files object is asked anything.
    for (const char* minimum : {"6.2", "7", "6.1.0.0", "99999999999999999999"}) {
        SCOPED_TRACE(minimum);
        Release release;
        release.manifest = manifestText(SensorInstallPreparation::digest(release.archive), 3000, minimum);
        RecordingFiles files;
        Outcome outcome = check(files);
        EXPECT_EQ(outcome.result, false) << outcome.error;
        EXPECT_TRUE(files.calls.empty());
    }
    // The system's own version counts at its minor number: 6.1 accepts a minimum of 6.1.0.
    Release release;
    // A third part of 0 is padded on the system side too, so 6.1 meets 6.1.0.
    release.manifest = manifestText(SensorInstallPreparation::digest(release.archive), 3000, "6.1.0");
    RecordingFiles files;
    EXPECT_EQ(check(files).result, true);
}

// A failing `prepare` logs "extract archive: install" with no reason line. A failing recycle then
// adds its own line without the prefix, carrying the error's description.
TEST(UpdateRoad, AFailedStepIsLoggedAndRecycledAndARecycleFailureAddsItsLine) {
    Release release;
    RecordingFiles files;
    files.failPrepare = [] { throw SensorInstallationError::install(); };
    files.failRecycle = [] { throw SensorInstallationError::install(); };
    Outcome outcome = check(files);
    EXPECT_EQ(outcome.refusal, SensorInstallationError::Case::install);
    EXPECT_EQ(files.calls, (std::vector<std::string>{"updateRequired", "prepare", "recycle"}));
    EXPECT_EQ(outcome.lines,
              (std::vector<std::string>{logPrefix + "extract archive: install",
                                        "Sensors update staging could not be recycled: The operation couldn\u2019t be "
                                        "completed. (TessivaneSensors.SensorInstallationError error 2.)"}));

    // A refused verify leaves recycling as the last step and logs the step with the error's case.
    RecordingFiles refusing;
    refusing.failVerify = [] { throw SensorInstallationError::untrusted(); };
    outcome = check(refusing);
    EXPECT_EQ(outcome.refusal, SensorInstallationError::Case::untrusted);
    EXPECT_EQ(refusing.calls.back(), "recycle");
    EXPECT_EQ(outcome.lines, std::vector<std::string>{logPrefix + "verify downloaded app: untrusted"});

    RecordingFiles failing;
    // A plain exception is not a SensorInstallationError, so `refusal` stays empty. The step line
    // still begins with the step's name and includes the exception's message.
    failing.failInstall = [] { throw std::runtime_error("disk full"); };
    outcome = check(failing);
    // An empty optional also passes here; the check threw, so `result` was never set.
    EXPECT_FALSE(outcome.result);
    ASSERT_EQ(outcome.lines.size(), 1u);
    EXPECT_EQ(outcome.lines[0].rfind(logPrefix + "install verified app: ", 0), 0u) << outcome.lines[0];
    EXPECT_NE(outcome.lines[0].find("disk full"), std::string::npos);
}

// Once `install` has succeeded, a failing recycle is only logged, under "Installed", and the check
// still returns true.
TEST(UpdateRoad, AFailedFinalRecycleStillCountsAsInstalled) {
    Release release;
    RecordingFiles files;
    files.failRecycle = [] { throw SensorInstallationError::install(); };
    Outcome outcome = check(files);
    EXPECT_EQ(outcome.result, true);
    EXPECT_EQ(outcome.lines, std::vector<std::string>{"Installed Sensors update staging could not be recycled: The "
                                                      "operation couldn\u2019t be completed. "
                                                      "(TessivaneSensors.SensorInstallationError error 2.)"});
}

TEST(UpdateRoad, CancellingDuringASlowArchiveEndsWithTheCancellationError) {
    const std::string archive = archiveBytes();
    const std::string manifest = manifestText(SensorInstallPreparation::digest(archive), 3000);
    // Written by the server thread and read by the test thread, hence atomic.
    std::atomic<int> bodyBytesSent{0};
    // The archive's head at once, then its body one byte every 20 ms: far too slow to finish.
    TestHttpServer server(port, [&](const HttpRequest& request, const TestHttpServer::Send& send) {
        if (request.target == manifestPath) {
            send(TestHttpServer::reply(200, manifest, {{"Content-Type", "application/json"}}));
            return;
        }
        // The head announces the full 3000 bytes at once, then the body trickles; at 20 ms a byte
        // it would take a minute. A false `send` means the client has gone, so the handler stops.
        if (!send(TestHttpServer::head(200, {{"Content-Type", "application/zip"}, {"Content-Length", "3000"}}))) return;
        for (char byte : archive) {
            if (!send(std::string(1, byte))) return;
            ++bodyBytesSent;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    RecordingFiles files;
    Outcome outcome;
    // Runs the check on a task so this thread can cancel it. `outcome` is written only inside the
    // task and read after `waitFor`.
    TaskHandle task = Task::detached([&] {
        // Created inside the task so it wraps exactly the update call there.
        SystemLog::Capture capture;
        try {
            SensorInstallDownload::updateInstalled(NativeURLSession::shared(), files, Url::parse(downloads).value(),
                                                   platform());
        } catch (const CancellationError&) {
            outcome.error = "cancelled";
        } catch (const std::exception& error) {
            outcome.error = typeid(error).name();
        }
        outcome.lines = capture.lines();
    });
    while (bodyBytesSent < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    task.cancel();
    ASSERT_TRUE(task.waitFor(20));
    EXPECT_EQ(outcome.error, "cancelled");
    // Fewer than 3000 bytes sent shows the download was cut off rather than finished.
    EXPECT_LT(bodyBytesSent, 3000);
    // Cancellation still recycles the staging, and the log names the archive download as the step
    // that ended.
    EXPECT_EQ(files.calls, (std::vector<std::string>{"updateRequired", "recycle"}));
    ASSERT_EQ(outcome.lines.size(), 1u);
    EXPECT_EQ(outcome.lines[0].rfind(logPrefix + "download archive: ", 0), 0u) << outcome.lines[0];
}

TEST(UpdateRoad, AnAddressOutsideTheTransportRuleIsRefusedBeforeAnythingIsFetched) {
    Release release;
    RecordingFiles files;
    // Same host and path as `downloads`, only on port 8080; the refusal is a NativeURLError thrown
    // before any request.
    Outcome outcome = check(files, platform(), "http://127.0.0.1:8080/assets/downloads/");
    EXPECT_NE(outcome.error.find("NativeURLError"), std::string::npos) << outcome.error;
    // The server on 20081 saw nothing, so the address was refused before any connection was
    // attempted.
    EXPECT_TRUE(release.server.requests().empty());
    EXPECT_TRUE(files.calls.empty());
}

}  // namespace
}  // namespace TessivaneSensors
