// The tracking demonstration program against the loopback service, end to end: the first page
// line alone, batches in a JSON-array body, a heartbeat, and the unload notice as the program
// closes; what it says when no request is acknowledged; and nothing at all for a session that
// would break the lines.

#include <gtest/gtest.h>

#include <chrono>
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
    struct Case {
        const char* name;
        bool serving;  // a service that refuses every request; else nothing listens
        std::string cause;
    };
    for (const Case& c : {Case{"a refusing service", true, "it answered with HTTP status 501"},
                          Case{"no service", false, "Could not connect to the server."}}) {
        SCOPED_TRACE(c.name);
        std::optional<TrackingService> service;
        if (c.serving)
            service.emplace(TrackingService::Answer([](const std::string&) { return TestHttpServer::reply(501, ""); }));
        const Testing::ProgramRun run = Testing::runProgram(
            toolWith({"--service", TrackingService::address(), "--session", "S-demo", "--seconds", "1"}),
            std::chrono::seconds(120));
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
                              " acknowledged none of the requests sent (" + std::to_string(sent) + "): " + c.cause + "\n");
    }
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
