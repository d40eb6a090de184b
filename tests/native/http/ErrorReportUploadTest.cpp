// The error report's upload to "client-error" against a real server on 127.0.0.1: the request
// itself, what each kind of reply leaves in the system log and the diagnostics log, and that
// every report stops counting as in flight exactly once.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/native/logs/NativeLogs.h"
#include "TessivaneSensors/platform/UUID.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

using Testing::HttpRequest;
using Testing::TestHttpServer;

NativeClientConfig serviceAt(const std::string& address) { return NativeClientConfig(Url::parse(address)); }

std::vector<NativeAIValue> rowsAt(const std::string& location, const std::string& filename) {
    std::vector<NativeAIValue> found;
    for (auto& row : NativeLogs::shared().currentEntries()) {
        auto object = row.objectValue();
        if (!object || !object->count("location") || !object->count("filename")) continue;
        if (std::string_view(*object->at("location").stringValue()) == location &&
            std::string_view(*object->at("filename").stringValue()) == filename)
            found.push_back(row);
    }
    return found;
}

std::string text(const NativeAIValue& row, const std::string& key) {
    auto object = row.objectValue();
    auto it = object->find(key);
    if (it == object->end()) return "<missing>";
    return it->second.stringValue() ? std::string(*it->second.stringValue()) : "<not text>";
}

// Runs one report to its end and checks that it stopped counting exactly once.
void report(const NativeError& error, const std::string& location, const std::string& filename,
            const NativeClientConfig& config, std::optional<NativeDiagnosticContext> context = std::nullopt) {
    logError(error, location, filename, std::move(context), std::nullopt, config).wait();
    EXPECT_EQ(NativeErrorDelivery::shared().pendingCount(), 0);
}

class ErrorReportUpload : public ::testing::Test {
protected:
    void SetUp() override {
        NativeErrorDelivery::shared().wait(30);
        NativeLogs::shared().removeAll();  // each test counts only its own rows
        setStoredSessionIdReader([] { return std::optional<std::string>("stored-session"); });
    }
    void TearDown() override { setStoredSessionIdReader(nullptr); }
};

TEST_F(ErrorReportUpload, PostsOnePacketWithItsHeadersAndEndsOnSuccess) {
    TestHttpServer server(20081, [](const HttpRequest&) { return TestHttpServer::reply(204, ""); });
    SystemLog::Capture capture;
    NativeDiagnosticContext context;
    context.pageId = "settings";
    context.elapsedMs = 12.5;
    report(NativeError("SensorCompanion", -5, "key refused"), "Upload.success", "TessivaneSensors/Upload",
           serviceAt("http://127.0.0.1:20081/access/"), context);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const HttpRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/access/client-error");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    std::string eventId = request.header("X-Client-Error-Event-Id");
    EXPECT_TRUE(UUID::isStandardText(eventId)) << eventId;
    EXPECT_LE(request.body.size(), 4096u);

    auto packet = nlohmann::json::parse(request.body);
    EXPECT_EQ(packet["eventId"], eventId);
    EXPECT_EQ(packet["level"], 2);
    EXPECT_EQ(packet["code"], "SensorCompanion.-5");
    EXPECT_EQ(packet["message"], "key refused");
    EXPECT_EQ(packet["source"], "Upload.success");
    EXPECT_EQ(packet["platform"], "linux");
    EXPECT_EQ(packet["sessionId"], "stored-session");
    EXPECT_EQ(packet["context"], (nlohmann::json{{"pageId", "settings"}, {"elapsedMs", 12.5}}));
    EXPECT_TRUE(packet.contains("locale"));
    EXPECT_TRUE(packet.contains("timezone"));
    EXPECT_TRUE(packet.contains("platformVersion"));
    EXPECT_FALSE(packet.contains("oversized"));
    auto details = nlohmann::json::parse(packet["details"].get<std::string>());
    EXPECT_EQ(details["filename"], "TessivaneSensors/Upload");
    EXPECT_EQ(details["error"]["code"], -5);
    // The packet's keys come sorted and "/" is escaped, as every byte limit assumes.
    EXPECT_NE(request.body.find("TessivaneSensors\\\\\\/Upload"), std::string::npos) << request.body;
    EXPECT_LT(request.body.find("\"code\""), request.body.find("\"context\""));

    EXPECT_EQ(capture.linesContaining("Upload.success").size(), 1u);  // no failure line
    EXPECT_EQ(rowsAt("Upload.success", "TessivaneSensors/Upload").size(), 1u);
    EXPECT_TRUE(rowsAt("logError.send", "TessivaneSensors/Upload").empty());
}

TEST_F(ErrorReportUpload, AnErrorStatusIsLoggedAndRecordedOnceWithTheReplyEscaped) {
    TestHttpServer server(20081,
                          [](const HttpRequest&) { return TestHttpServer::reply(500, "oops\nNative error at forged"); });
    SystemLog::Capture capture;
    NativeDiagnosticContext context;
    context.pageId = "p";
    context.requestId = "r";
    context.operation = "o";
    report(NativeError("D", 1, "m"), "Upload.status", "TessivaneSensors/Status",
           serviceAt("http://127.0.0.1:20081/access/"), context);

    auto failures = capture.linesContaining("Native error send failed at Upload.status");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "Native error send failed at Upload.status: HTTP 500; response: oops\\nNative error at forged");
    for (auto& line : capture.lines()) EXPECT_EQ(line.find('\n'), std::string::npos);

    auto rows = rowsAt("logError.send", "TessivaneSensors/Status");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(text(rows[0], "message"), "Client error HTTP 500");
    EXPECT_EQ(text(rows[0], "details"), "oops\nNative error at forged");
    EXPECT_EQ(text(rows[0], "level"), "error");
    // The error row's identifiers and context stay; the other members are the failure's.
    EXPECT_EQ(text(rows[0], "pageId"), "p");
    EXPECT_EQ(text(rows[0], "requestId"), "r");
    EXPECT_EQ(text(rows[0], "operation"), "o");
    auto original = rowsAt("Upload.status", "TessivaneSensors/Status");
    ASSERT_EQ(original.size(), 1u);
    EXPECT_EQ(text(rows[0], "context"), text(original[0], "context"));
}

TEST_F(ErrorReportUpload, ThrownSendFailuresAreRecordedOnceWithoutARequest) {
    struct Case {
        const char* name;
        std::string address;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"nothing listens", "http://127.0.0.1:3002/access/", "Could not connect to the server."},
        {"host by name", "http://localhost:20081/access/", "bad URL"},
        {"other port", "http://127.0.0.1:8080/access/", "bad URL"},
        {"user and password", "https://user:secret@tessivane.com/access/", "bad URL"},
        {"query", "http://127.0.0.1:20081/access/?token=abc", "bad URL"},
        {"fragment", "http://127.0.0.1:20081/access/#top", "bad URL"},
    };
    TestHttpServer server(20081, [](const HttpRequest&) { return TestHttpServer::reply(200, ""); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string filename = std::string("TessivaneSensors/") + c.name;
        SystemLog::Capture capture;
        report(NativeError("D", 1, "m"), "Upload.thrown", filename, serviceAt(c.address));
        auto rows = rowsAt("logError.send", filename);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(text(rows[0], "message"), c.message);
        EXPECT_EQ(rows[0].objectValue()->at("details").kind(), NativeAIValue::Kind::null);
        auto lines = capture.linesContaining("Native error send failed at Upload.thrown: ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("; original: ["), std::string::npos) << lines[0];
        // No secret of the address reaches the log.
        for (auto& line : capture.lines()) {
            EXPECT_EQ(line.find("secret"), std::string::npos) << line;
            EXPECT_EQ(line.find("token=abc"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ErrorReportUpload, AServiceThatTricklesItsReplyIsCutOffAtTheWholeUploadLimit) {
    // A byte every 50 ms never trips the idle limit; only the limit of the whole upload ends it.
    // The service would go on for two minutes and then answer 200, which would record nothing.
    TestHttpServer server(20081, [](const HttpRequest&, const TestHttpServer::Send& send) {
        if (!send(TestHttpServer::head(200, {{"Content-Length", "2400"}}))) return;
        for (int i = 0; i < 2400 && send("x"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    setErrorUploadTimeLimit(1.0);
    SystemLog::Capture capture;
    report(NativeError("D", 1, "m"), "Upload.trickle", "TessivaneSensors/Trickle",
           serviceAt("http://127.0.0.1:20081/access/"));
    setErrorUploadTimeLimit(std::nullopt);

    auto rows = rowsAt("logError.send", "TessivaneSensors/Trickle");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(text(rows[0], "message"), "The request timed out.");
    EXPECT_EQ(capture.linesContaining("Native error send failed at Upload.trickle: ").size(), 1u);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ErrorReportUpload, ReplyLimitIsSixteenKibibytes) {
    for (std::size_t size : {16384u, 16385u}) {
        SCOPED_TRACE(size);
        TestHttpServer server(20081, [&](const HttpRequest&) { return TestHttpServer::reply(200, std::string(size, 'r')); });
        std::string filename = "TessivaneSensors/Limit" + std::to_string(size);
        report(NativeError("D", 1, "m"), "Upload.limit", filename, serviceAt("http://127.0.0.1:20081/access/"));
        auto rows = rowsAt("logError.send", filename);
        if (size == 16384) {
            EXPECT_TRUE(rows.empty());
        } else {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(text(rows[0], "message"),
                      "The operation couldn\u2019t be completed. (TessivaneSensors.NativeHTTP.Failure error 1.)");
        }
    }
}

TEST_F(ErrorReportUpload, ARedirectIsTheFinalReply) {
    TestHttpServer server(20081, [](const HttpRequest& request) {
        if (request.target == "/elsewhere") return TestHttpServer::reply(200, "");
        return TestHttpServer::reply(302, "moved", {{"Location", "http://127.0.0.1:20081/elsewhere"}});
    });
    report(NativeError("D", 1, "m"), "Upload.redirect", "TessivaneSensors/Redirect",
           serviceAt("http://127.0.0.1:20081/access/"));
    EXPECT_EQ(server.requests().size(), 1u);
    auto rows = rowsAt("logError.send", "TessivaneSensors/Redirect");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(text(rows[0], "message"), "Client error HTTP 302");
}

TEST_F(ErrorReportUpload, WithoutRecordInMemoryNoRowButStillOneRequest) {
    TestHttpServer server(20081, [](const HttpRequest&) { return TestHttpServer::reply(500, "no"); });
    SystemLog::Capture capture;
    logError(NativeError("D", 1, "m"), "Upload.noRow", "TessivaneSensors/NoRow", std::nullopt, std::nullopt,
             serviceAt("http://127.0.0.1:20081/access/"), false)
        .wait();
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(capture.linesContaining("Upload.noRow").size(), 2u);
    EXPECT_TRUE(rowsAt("Upload.noRow", "TessivaneSensors/NoRow").empty());
    EXPECT_TRUE(rowsAt("logError.send", "TessivaneSensors/NoRow").empty());
}

TEST_F(ErrorReportUpload, SecretsInTheErrorAndDataNeverLeave) {
    TestHttpServer server(20081, [](const HttpRequest&) { return TestHttpServer::reply(200, ""); });
    SystemLog::Capture capture;
    NativeError error(
        "NSURLErrorDomain", -1001,
        NativeDetailValue::Map{
            {"NSLocalizedDescription", "timed out for https://u:pw@h.example/x?sid=S3CR3T"},
            {"password", "hunter2"},
            {"tokens", NativeDetailValue::Array{"TOKEN-ONE", "TOKEN-TWO"}},
            {"request", NativeDetailValue::Map{{"headers", "Authorization: Bearer BEARER-XYZ\r\nAccept: */*"}}},
        });
    logError(error, "Upload.secrets", "TessivaneSensors/Secrets", std::nullopt,
             std::map<std::string, std::string>{{"sessionId", "SESSION-42"},
                                                {"note", "token=abcdef"},
                                                {"sent", "Authorization: Bearer DATA-BEARER"}},
             serviceAt("http://127.0.0.1:20081/access/"))
        .wait();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::vector<std::string> everything = capture.lines();
    everything.push_back(requests[0].body);
    for (auto& row : rowsAt("Upload.secrets", "TessivaneSensors/Secrets")) everything.push_back(row.encode());
    for (std::string_view secret :
         {"S3CR3T", "hunter2", "SESSION-42", "abcdef", ":pw@", "TOKEN-ONE", "TOKEN-TWO", "BEARER-XYZ", "DATA-BEARER"})
        for (auto& text : everything) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    // The report's own session field is the one place a session travels.
    EXPECT_EQ(nlohmann::json::parse(requests[0].body)["sessionId"], "stored-session");
}

// A service that takes connections and never reads or answers: the kernel completes each
// connection into the listen backlog, the request sits in its buffer, no reply ever comes.
class SilentService {
public:
    explicit SilentService(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Another program on this machine may hold the port for a moment: wait for it.
        for (int attempt = 0; attempt < 300 && !bound_; ++attempt) {
            bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            if (!bound_ && errno != EADDRINUSE) break;
            if (!bound_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        bound_ = bound_ && ::listen(fd_, 4096) == 0;
    }
    /// Stops listening: the connections still waiting in the backlog are reset.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    ~SilentService() { close(); }
    bool bound() const { return bound_; }

private:
    int fd_ = -1;
    bool bound_ = false;
};

TEST_F(ErrorReportUpload, ABurstAgainstAServiceThatNeverAnswersStillDrains) {
    SilentService service(20081);
    ASSERT_TRUE(service.bound());
    SystemLog::Capture capture;
    const std::uint64_t droppedBefore = droppedErrorUploads();
    const NativeClientConfig config = serviceAt("http://127.0.0.1:20081/access/");
    for (int i = 0; i < 1000; ++i)
        logError(NativeError("D", 1, "silent"), "Upload.silent", "TessivaneSensors/Silent", std::nullopt, std::nullopt,
                 config);

    // The quit's wait gives up on its own time, not the uploads' (they each wait 30 seconds).
    auto started = std::chrono::steady_clock::now();
    NativeErrorDelivery::shared().wait(5);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
    EXPECT_GT(NativeErrorDelivery::shared().pendingCount(), 0) << "the uploads should still be waiting";

    // The uploads that did start would each wait out their limit; ending the service ends them
    // early, so the port is not held longer than needed.
    service.close();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (NativeErrorDelivery::shared().pendingCount() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(NativeErrorDelivery::shared().pendingCount(), 0);

    // Only so many uploads ran; the reports that found them all busy were dropped and counted,
    // and the dropping ...
    EXPECT_GT(droppedErrorUploads() - droppedBefore, 0u);
    EXPECT_EQ(capture.linesContaining("Native error at Upload.silent").size(), 1000u);
    // ... said once in the life of the process: by this burst unless an earlier one said it.
    // (Only the report's own line counts; a failed upload of that report repeats its text.)
    std::size_t said = 0;
    for (const auto& line : capture.linesContaining("Native error at logError.send "))
        said += line.find("uploads at once are kept in the diagnostics log only") != std::string::npos;
    EXPECT_EQ(said, droppedBefore == 0 ? 1u : 0u);
}

}  // namespace
}  // namespace TessivaneSensors
