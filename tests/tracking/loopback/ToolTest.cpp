// The tracking demonstration program against the loopback service, end to end: the first page
// line alone, batches in a JSON-array body, a heartbeat, and the unload notice as the program
// closes; what it says when no request is acknowledged; and nothing at all for a session that
// would break the lines.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "TrackingService.h"
#include "TessivaneSensors/platform/process/ChildProcess.h"
#include "TessivaneSensors/tracking/OstrelState.h"
#include "support/ProgramRun.h"

namespace TessivaneSensors {
namespace {

using Testing::TestHttpServer;
using Testing::TrackingService;

std::vector<std::string> fields(const std::string& line) { return OstrelInternal::splitLine(line); }

/// The tool as built, with `arguments`.
ChildProcess::Options toolWith(const std::vector<std::string>& arguments) {
    ChildProcess::Options options;
    options.program = std::string(TESSIVANE_BINARY_DIR) + "/tessivane-tracking";
    options.arguments = {options.program};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    return options;
}

ChildProcess::Result runTool(const std::vector<std::string>& arguments) {
    ChildProcess::Options options = toolWith(arguments);
    options.standardOutput = ChildProcess::Stream::capture;
    options.standardError = ChildProcess::Stream::inherit;
    auto child = ChildProcess::spawn(options);
    ChildProcess::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    return child.run(limits);
}

/// Runs the tool with `arguments` to its end, calling `onErrorLine` once a line of standard error
/// is complete: a tool whose request is still under way has said what it has to say by then,
/// and ends only once that request does.
Testing::ProgramRun runToolSaying(const std::vector<std::string>& arguments, const std::function<void()>& onErrorLine) {
    ChildProcess::Options options = toolWith(arguments);
    options.standardOutput = ChildProcess::Stream::capture;
    options.standardError = ChildProcess::Stream::capture;
    ChildProcess child = ChildProcess::spawn(options);
    Testing::ProgramRun run;
    pollfd error{child.errorFd(), POLLIN, 0};
    while (run.error.find('\n') == std::string::npos && ::poll(&error, 1, 120000) > 0) {
        char buffer[4096];
        const ssize_t got = ::read(child.errorFd(), buffer, sizeof buffer);
        if (got <= 0 && !(got < 0 && errno == EAGAIN)) break;
        if (got > 0) run.error.append(buffer, static_cast<std::size_t>(got));
    }
    onErrorLine();
    ChildProcess::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const ChildProcess::Result result = child.run(limits);
    if (result.ending == ChildProcess::Result::Ending::exited && WIFEXITED(result.status))
        run.status = WEXITSTATUS(result.status);
    run.output = result.output;
    char buffer[4096];
    for (ssize_t got; (got = ::read(child.errorFd(), buffer, sizeof buffer)) > 0;)
        run.error.append(buffer, static_cast<std::size_t>(got));
    return run;
}

TEST(TrackingTool, SendsPagesBatchesAHeartbeatAndTheUnloadNotice) {
    TrackingService service;
    const auto result =
        runTool({"--service", TrackingService::address(), "--session", "S-demo", "--seconds", "23"});
    ASSERT_TRUE(result.succeeded()) << result.output;
    const std::string sent = std::to_string(service.requests().size());
    EXPECT_EQ(result.output, "{\"acknowledged\":" + sent + ",\"queued\":0,\"requests\":" + sent + "}\n");

    const auto requests = service.requests();
    ASSERT_GE(requests.size(), 5u);
    const auto& first = requests.front();
    Testing::expectLoneLineRequest(first);
    const auto page = fields(first.line);
    ASSERT_EQ(page.size(), 20u);
    EXPECT_EQ(page[0], "1");
    EXPECT_EQ(page[1], "S-demo");

    bool batched = false;
    bool heartbeat = false;
    for (const auto& request : requests) {
        if (!request.further.empty()) {
            batched = true;
            EXPECT_TRUE(request.raw.body.starts_with("[\"")) << request.raw.body;
        }
        for (const auto& line : request.further) EXPECT_EQ(fields(line)[1], "S-demo");
        const auto f = fields(request.line);
        if (f.size() == 7 && f[0] == "3" && f[2] == "P1" && f[6].empty()) heartbeat = true;
    }
    EXPECT_TRUE(batched);
    EXPECT_TRUE(heartbeat);
    const auto last = fields(requests.back().line);
    ASSERT_GE(last.size(), 8u);
    EXPECT_EQ(last[0], "6");
    EXPECT_EQ(last[7], "unload");

    // Every line of the run reached the service once, the page change in between.
    std::size_t pageLines = 0, actions = 0;
    for (const auto& line : service.lines()) {
        const auto f = fields(line);
        if (f[0] == "1") ++pageLines;
        if (f[0] == "6" && f.size() > 7 && f[7] == "demo-action") ++actions;
    }
    EXPECT_EQ(pageLines, 2u);
    EXPECT_EQ(actions, 3u);
}

TEST(TrackingTool, WhenNoRequestIsAcknowledgedItSaysHowManyWentOutAndWhatTheyMet) {
    // A service that holds its reply until the tool has said why it failed.
    struct Held {
        std::mutex mutex;
        std::condition_variable released;
        bool release = false;
    };
    const auto held = std::make_shared<Held>();
    struct Case {
        const char* name;
        std::optional<TrackingService::Answer> answer;  // absent: nothing listens
        std::string cause;
    };
    const Case cases[] = {
        {"a refusing service", [](const std::string&) { return TestHttpServer::reply(501, ""); },
         "it answered with HTTP status 501"},
        {"no service", std::nullopt, "Could not connect to the server."},
        {"a service that is not HTTP", [](const std::string&) { return std::string("SSH-2.0-x\r\n"); },
         "The server returned a bad response."},
        {"a service that gives the page no identifier", [](const std::string&) { return TestHttpServer::reply(200, ""); },
         "it answered a page line with HTTP status 200 but without the page's identifier (a reply starting \"p:\"), "
         "so the page's lines were kept"},
        {"a service that does not answer in time",
         [held](const std::string&) {
             std::unique_lock lock(held->mutex);
             held->released.wait_for(lock, std::chrono::seconds(60), [&] { return held->release; });
             return TestHttpServer::reply(501, "");
         },
         "1 request(s) had no reply by the end of the run (1 s, and 5 s more for the last requests)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(held->mutex);
            held->release = false;
        }
        std::optional<TrackingService> service;
        if (c.answer) service.emplace(*c.answer);
        const Testing::ProgramRun run =
            runToolSaying({"--service", TrackingService::address(), "--session", "S-demo", "--seconds", "1"}, [&] {
                {
                    std::lock_guard lock(held->mutex);
                    held->release = true;
                }
                held->released.notify_all();
            });
        EXPECT_EQ(run.status, 1);
        // The first page went out at once, and was offered again until the run ended.
        const auto line = nlohmann::json::parse(run.output, nullptr, false);
        ASSERT_TRUE(line.is_object()) << run.output;
        EXPECT_EQ(line.value("acknowledged", -1), 0);
        const int sent = line.value("requests", -1);
        EXPECT_GE(sent, 1);
        if (service) {
            EXPECT_EQ(static_cast<std::size_t>(sent), service->requests().size());
        }
        EXPECT_EQ(run.error, "tessivane-tracking: the service at " + TrackingService::address() +
                              " acknowledged none of the " + std::to_string(sent) + " requests made: " + c.cause + "\n");
    }
}

// A run too short for the actions' batch: every request acknowledged, and the reason for the
// lines left is the batch timer, with the run length that leaves them time.
TEST(TrackingTool, LinesLeftOnlyByTheBatchTimerAreSaidToBeSo) {
    TrackingService service;
    const Testing::ProgramRun result =
        runToolSaying({"--service", TrackingService::address(), "--session", "S-demo", "--seconds", "3"}, [] {});
    ASSERT_EQ(result.status, 1) << result.output;
    EXPECT_NE(result.error.find(" lines were still waiting to be sent when the run ended: the batch timer still held "
                                "them (lines leave 3 to 4.5 s after they are recorded, and the actions are recorded 2 "
                                "s into the run): a run of --seconds 8 or more leaves them time\n"),
              std::string::npos)
        << result.error;
}

TEST(TrackingTool, ASessionThatWouldBreakTheLinesSendsNothing) {
    TrackingService service;
    const auto result = runTool({"--service", TrackingService::address(), "--session", "a|b", "--seconds", "5"});
    // Nothing delivered is a failure of the run (its reason goes to standard error).
    ASSERT_EQ(result.ending, ChildProcess::Result::Ending::exited);
    EXPECT_EQ(WEXITSTATUS(result.status), 1);
    EXPECT_NE(result.output.find("\"requests\":0"), std::string::npos);
    // No tracking packet left; the one report of the refused session does not carry it.
    for (const auto& request : service.requests()) {
        EXPECT_FALSE(request.raw.target.starts_with("/ostrel/")) << request.raw.target;
        EXPECT_EQ(request.raw.body.find("a|b"), std::string::npos);
    }
}

TEST(TrackingTool, RefusesABadCommandLine) {
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {},
             {"--service", "http://example.test/", "--seconds", "1"},  // plain http off the loopback ports
             {"--service", TrackingService::address(), "--seconds", "0"},
             {"--service", TrackingService::address(), "--seconds"},
             {"--service", TrackingService::address(), "--seconds", "1", "--other", "x"}}) {
        const auto result = runTool(arguments);
        EXPECT_EQ(result.ending, ChildProcess::Result::Ending::exited);
        EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 2);
    }
}

}  // namespace
}  // namespace TessivaneSensors
