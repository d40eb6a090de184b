// The account tool end to end: a real child process with its own configuration home, talking
// to a loopback service.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/platform/process/ChildProcess.h"
#include "TessivaneSensors/platform/prefs/UserDefaults.h"
#include "support/TestHttpServer.h"
#include "tests/account/service/ServiceRequests.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

using Testing::HttpRequest;
using Testing::TempDir;
using Testing::TestHttpServer;
using Testing::apiUrl;
using Testing::bodyOf;
using Testing::failureOf;
using Testing::hexSha256;
using Testing::json;
using Testing::port;

const std::string api = "http://127.0.0.1:3002/access/";

struct ToolRun {
    int status = -1;
    std::string output;
};

// Runs the tool with `arguments`, `input` on its standard input, in the configuration home `home`.
ToolRun runTool(const TempDir& home, std::vector<std::string> arguments, const std::string& input = "") {
    ChildProcess::Options options;
    options.program = std::string(TESSIVANE_BINARY_DIR) + "/tessivane-account";
    options.arguments = {options.program, "--api", api};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = std::vector<std::string>{"XDG_CONFIG_HOME=" + home.path().string(),
                                                   "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                                   "HOME=" + home.path().string(), "LANG=C.UTF-8"};
    options.standardInput = ChildProcess::Stream::capture;
    options.standardOutput = ChildProcess::Stream::capture;
    ChildProcess child = ChildProcess::spawn(options);
    if (!input.empty()) {
        EXPECT_EQ(::write(child.inputFd(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    child.closeInput();
    ChildProcess::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    ChildProcess::Result result = child.run(limits);
    return {WIFEXITED(result.status) ? WEXITSTATUS(result.status) : -1, result.output};
}

std::filesystem::path preferencesFile(const TempDir& home) {
    return home.path() / "preferences" / (std::string(UserDefaults::standardDomainName) + ".plist");
}

// Whether any file below `folder` contains `needle`.
bool anyFileContains(const std::filesystem::path& folder, const std::string& needle) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (contents.find(needle) != std::string::npos) return true;
    }
    return false;
}

TEST(AccountTool, PasswordSignInSendsTheHashAndKeepsNoClearPassword) {
    TestHttpServer server(port, [](const HttpRequest&) {
        return json(200, R"({"ok":true,"userId":5,"verified":true,"sessionId":"signed-1","email":"a@example.com"})");
    });
    TempDir home;
    ToolRun run = runTool(home, {"sign-in-password", "a@example.com"}, "Corr3ct horse!");
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(Testing::accountRequests(server).size(), 1u);
    nlohmann::json body = nlohmann::json::parse(Testing::accountRequests(server)[0].body);
    EXPECT_EQ(body["passwordHash"], hexSha256("Corr3ct horse!"));
    EXPECT_EQ(body["existingAccountOnly"], true);
    EXPECT_FALSE(anyFileContains(home.path(), "Corr3ct"));
    std::string preferences = Testing::readFile(preferencesFile(home));
    EXPECT_NE(preferences.find("signed-1"), std::string::npos);
    EXPECT_NE(preferences.find("<key>user</key>"), std::string::npos);
}

TEST(AccountTool, SessionRunTwiceAsksOnceAndKeepsTheFilePrivate) {
    TestHttpServer server(port, [](const HttpRequest&) { return json(200, R"({"sessionId":"visitor-1"})"); });
    TempDir home;
    ToolRun first = runTool(home, {"session"});
    ToolRun second = runTool(home, {"session"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.output, "{\"sessionId\":\"visitor-1\"}\n");
    EXPECT_EQ(second.output, first.output);
    EXPECT_EQ(Testing::accountRequests(server).size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(preferencesFile(home).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AccountTool, SignOutSucceedsWhileTheServiceFails) {
    TestHttpServer server(port, [](const HttpRequest& request) {
        if (request.target == "/access/auth/login")
            return json(200, R"({"ok":true,"userId":5,"verified":true,"sessionId":"s-out-1","email":"a@x"})");
        return json(500, "{}");
    });
    TempDir home;
    ASSERT_EQ(runTool(home, {"sign-in-password", "a@x"}, "pw\n").status, 0);
    ToolRun run = runTool(home, {"sign-out"});
    EXPECT_EQ(run.status, 0);
    UserDefaults store(home.path() / "preferences", std::string(UserDefaults::standardDomainName));
    EXPECT_EQ(store.object("pendingLogout"), PropertyList("s-out-1"));
    // The failed logout and the failed visitor session were reported to the service, without
    // the session that was signed out.
    std::size_t reports = 0;
    for (const auto& request : server.requests()) {
        if (request.target != "/access/client-error") continue;
        ++reports;
        EXPECT_EQ(request.body.find("s-out-1"), std::string::npos) << request.body;
    }
    EXPECT_GE(reports, 2u);
    EXPECT_EQ(store.object("sessionId"), PropertyList(""));
    EXPECT_FALSE(store.object("user"));
    EXPECT_FALSE(store.object("emailLinkToken"));
}

TEST(AccountTool, ProviderStartRefusesAReturnAddressWithAPath) {
    const std::string ticket(43, 'k');
    TestHttpServer server(port, [&](const HttpRequest& request) {
        if (request.target == "/access/auth/check") return json(200, R"({"sessionId":"v"})");
        return json(200, R"({"ok":true,"authorizationUrl":")" + api + "auth/launch?ticket=" + ticket + "\"}");
    });
    TempDir home;
    EXPECT_EQ(runTool(home, {"provider-start", "google", "myapp://callback/"}).status, 1);
    EXPECT_TRUE(Testing::accountRequests(server).empty());
    // A stand-in for the browser opener that writes down the arguments it was given.
    const std::filesystem::path opener = home.path() / "opener";
    const std::filesystem::path seen = home.path() / "opener-arguments";
    Testing::writeFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " + seen.string() + ".part && mv " +
                                   seen.string() + ".part " + seen.string() + "\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    ToolRun run = runTool(home, {"--opener", opener.string(), "provider-start", "google", "myapp://callback"});
    EXPECT_EQ(run.status, 0);
    const std::string launch = api + "auth/launch?ticket=" + ticket;
    EXPECT_EQ(nlohmann::json::parse(run.output)["authorizationUrl"], launch);
    auto requests = Testing::accountRequests(server);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(requests[1].body)["codeChallenge"].get<std::string>().size(), 43u);
    for (int i = 0; i < 500 && !std::filesystem::exists(seen); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Testing::readFile(seen), opener.string() + "\n" + launch + "\n");
}

}  // namespace
}  // namespace TessivaneSensors
