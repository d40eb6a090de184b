// The account tool end to end: a real child process with its own configuration home, talking
// to a loopback service.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/platform/process/ChildProcess.h"
#include "TessivaneSensors/platform/prefs/UserDefaults.h"
#include "support/ProgramRun.h"
#include "support/TestHttpServer.h"
#include "tests/account/service/ServiceRequests.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

using namespace Testing;

// The service origin every run is pointed at; the form address on port 3001 below counts as
// another origin.
const std::string api = "http://127.0.0.1:3002/access/";

// Runs the tool with `arguments`, `input` on its standard input, in the configuration home `home`.
ProgramRun runTool(const TempDir& home, std::vector<std::string> arguments, const std::string& input = "") {
    ChildProcess::Options options;
    options.program = std::string(TESSIVANE_BINARY_DIR) + "/tessivane-account";
    // "--api" always comes first, so options a test passes, such as "--opener", follow it.
    options.arguments = {options.program, "--api", api};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    // Configuration, data and home all point into `home`, so each run reads and writes only its
    // own temporary settings; LANG is fixed to C.UTF-8.
    options.environment = std::vector<std::string>{"XDG_CONFIG_HOME=" + home.path().string(),
                                                   "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                                   "HOME=" + home.path().string(), "LANG=C.UTF-8"};
    // Each run is given 60 seconds.
    return runProgram(options, std::chrono::seconds(60), input);
}

// Because XDG_CONFIG_HOME is `home`, the settings file lives in <home>/preferences, named after
// the standard domain.
std::filesystem::path preferencesFile(const TempDir& home) {
    return home.path() / "preferences" / (std::string(UserDefaults::standardDomainName) + ".plist");
}

// Whether any file below `folder` contains `needle`.
bool anyFileContains(const std::filesystem::path& folder, const std::string& needle) {
    // Walks every regular file below and reads each whole in binary mode, so binary contents are
    // searched too.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (contents.find(needle) != std::string::npos) return true;
    }
    return false;
}

// The server answers every request with a successful sign-in.
TEST(AccountTool, PasswordSignInSendsTheHashAndKeepsNoClearPassword) {
    TestHttpServer server(port, [](const HttpRequest&) {
        return json(200, R"({"ok":true,"userId":5,"verified":true,"sessionId":"signed-1","email":"a@example.com"})");
    });
    TempDir home;
    // The password arrives on standard input without a trailing newline.
    ProgramRun run = runTool(home, {"sign-in-password", "a@example.com"}, "Corr3ct horse!");
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(Testing::accountRequests(server).size(), 1u);
    nlohmann::json body = nlohmann::json::parse(Testing::accountRequests(server)[0].body);
    // Only the SHA-256 of the password, in hex, goes to the service.
    EXPECT_EQ(body["passwordHash"], hexSha256("Corr3ct horse!"));
    EXPECT_EQ(body["existingAccountOnly"], true);
    // No file anywhere in the home, settings or data, holds even the start of the password.
    EXPECT_FALSE(anyFileContains(home.path(), "Corr3ct"));
    std::string preferences = Testing::readFile(preferencesFile(home));
    // The session from the reply and a saved "user" entry both reach the settings file.
    EXPECT_NE(preferences.find("signed-1"), std::string::npos);
    const auto stored = PropertyListXml::decode(preferences);
    ASSERT_TRUE(stored && stored->dictionary());
    EXPECT_EQ(stored->dictionary()->count("user"), 1u);
}

TEST(AccountTool, SessionRunTwiceAsksOnceAndKeepsTheFilePrivate) {
    TestHttpServer server(port, [](const HttpRequest&) { return json(200, R"({"sessionId":"visitor-1"})"); });
    TempDir home;
    // Two separate processes share one home; the second finds the saved session, so the service is
    // asked only once.
    ProgramRun first = runTool(home, {"session"});
    ProgramRun second = runTool(home, {"session"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.output, "{\"sessionId\":\"visitor-1\"}\n");
    EXPECT_EQ(second.output, first.output);
    EXPECT_EQ(Testing::accountRequests(server).size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(preferencesFile(home).c_str(), &info), 0);
    // The settings file is readable and writable by its owner alone (0600).
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AccountTool, AReplyWithoutASessionIsSaidToBeSo) {
    // A 200 reply with an empty body holds no session: the run ends with status 1, nothing on
    // standard output and the reason on standard error.
    TestHttpServer server(port, [](const HttpRequest&) { return TestHttpServer::reply(200, "", {}); });
    TempDir home;
    const ProgramRun run = runTool(home, {"session"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.error, "tessivane-account: the service's reply could not be used: it held no JSON account reply "
                         "(such as a session), or one the command cannot take\n");
}

TEST(AccountTool, SignOutSucceedsWhileTheServiceFails) {
    // Only the login succeeds; every other call, logout and the visitor-session check included,
    // gets a 500.
    TestHttpServer server(port, [](const HttpRequest& request) {
        if (request.target == "/access/auth/login")
            return json(200, R"({"ok":true,"userId":5,"verified":true,"sessionId":"s-out-1","email":"a@x"})");
        return json(500, "{}");
    });
    TempDir home;
    // Signs in first so there is a session to sign out; the trailing newline ends the typed line.
    ASSERT_EQ(runTool(home, {"sign-in-password", "a@x"}, "pw\n").status, 0);
    ProgramRun run = runTool(home, {"sign-out"});
    EXPECT_EQ(run.status, 0);
    UserDefaults store(home.path() / "preferences", std::string(UserDefaults::standardDomainName));
    // The session whose logout failed is kept under "pendingLogout".
    EXPECT_EQ(store.object("pendingLogout"), PropertyList("s-out-1"));
    // The failed logout and the failed visitor session were reported to the service, without
    // the session that was signed out.
    std::size_t reports = 0;
    // Error reports go to /access/client-error. At least the two failures must be reported, and
    // none may carry the signed-out session.
    for (const auto& request : server.requests()) {
        if (request.target != "/access/client-error") continue;
        ++reports;
        EXPECT_EQ(request.body.find("s-out-1"), std::string::npos) << request.body;
    }
    EXPECT_GE(reports, 2u);
    // The local account is dropped anyway: "sessionId" holds "", and "user" and "emailLinkToken"
    // are gone.
    EXPECT_EQ(store.object("sessionId"), PropertyList(""));
    EXPECT_FALSE(store.object("user"));
    EXPECT_FALSE(store.object("emailLinkToken"));
}

TEST(AccountTool, ACommandWhoseSettingsAreNotStoredFailsWithTheReason) {
    // Commands that only write settings and then print a result.
    const std::vector<std::vector<std::string>> commands = {
        {"remember-email", "a@example.com"}, {"remember-subscription", "news", "a@example.com", "token-1"}, {"forget"}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        {
            // With a normal home each command succeeds, prints and creates the settings file, so
            // the failure below comes from the link alone.
            TempDir home;
            const ProgramRun run = runTool(home, command);
            EXPECT_EQ(run.status, 0) << run.error;
            EXPECT_FALSE(run.output.empty());
            EXPECT_TRUE(std::filesystem::exists(preferencesFile(home)));
        }
        // The preferences folder is refused (a link in its place): nothing can be stored, and
        // the command says so instead of printing a result.
        TempDir home;
        std::filesystem::create_directory(home.path() / "elsewhere");
        // A directory link stands where the preferences folder belongs.
        std::filesystem::create_directory_symlink(home.path() / "elsewhere", home.path() / "preferences");
        const ProgramRun run = runTool(home, command);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, "");
        // The one failure line comes last, after a notice for each error report the store's
        // failures sent.
        const std::string failure = "tessivane-account: the settings were not stored: the preferences folder is not a folder (" +
                                    (home.path() / "preferences").string() + ")\n";
        // Standard error must be at least as long as the failure line and end with it.
        ASSERT_GE(run.error.size(), failure.size()) << run.error;
        EXPECT_EQ(run.error.substr(run.error.size() - failure.size()), failure);
        std::string notices = run.error.substr(0, run.error.size() - failure.size());
        // Removes one line at a time from the front, checking that each is an error-report notice
        // from UserDefaults, until no newline remains.
        for (std::size_t end; (end = notices.find('\n')) != std::string::npos; notices.erase(0, end + 1))
            EXPECT_EQ(notices.rfind("tessivane-account: sending an error report (UserDefaults.", 0), 0u) << notices;
        // Nothing may remain after the last newline, so every notice is a whole line.
        EXPECT_EQ(notices, "");
        // Nothing was written through the link into its target.
        EXPECT_TRUE(std::filesystem::is_empty(home.path() / "elsewhere"));
    }
}

TEST(AccountTool, ProviderStartRefusesAReturnAddressWithAPath) {
    // A 43-character ticket; the launch address must be passed on unchanged.
    const std::string ticket(43, 'k');
    // The session check gives a visitor session; every other call returns an authorization address
    // on the service's own origin.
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
    // The script writes to a ".part" file and renames it, so the polling below sees the arguments
    // file only once it is complete.
    Testing::writeFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " + seen.string() + ".part && mv " +
                                   seen.string() + ".part " + seen.string() + "\n");
    // Owner read, write and execute, so the tool can run the script.
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    ProgramRun run = runTool(home, {"--opener", opener.string(), "provider-start", "google", "myapp://callback"});
    EXPECT_EQ(run.status, 0);
    const std::string launch = api + "auth/launch?ticket=" + ticket;
    EXPECT_EQ(nlohmann::json::parse(run.output)["authorizationUrl"], launch);
    auto requests = Testing::accountRequests(server);
    // The session check, then the start request, whose code challenge is 43 characters long.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(requests[1].body)["codeChallenge"].get<std::string>().size(), 43u);
    // Polls up to 500 times at 10 ms, 5 seconds in all, in case the opener finishes after the tool
    // has exited.
    for (int i = 0; i < 500 && !std::filesystem::exists(seen); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // $0 is the opener's own path, and its one argument is the launch address.
    EXPECT_EQ(Testing::readFile(seen), opener.string() + "\n" + launch + "\n");
}

// The tool on a real pseudo-terminal: its standard streams are the terminal's slave side, the
// test holds the master side as the person at the keyboard would.
class TerminalRun {
public:
    TerminalRun(const TempDir& home, const std::vector<std::string>& arguments) {
        // Everything the child needs is built before the fork: the test's threads (the loopback
        // service) leave the child nothing but system calls until it execs.
        std::vector<std::string> argumentTexts{std::string(TESSIVANE_BINARY_DIR) + "/tessivane-account", "--api", api};
        argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
        const std::vector<std::string> environmentTexts{"XDG_CONFIG_HOME=" + home.path().string(),
                                                        "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                                        "HOME=" + home.path().string(), "LANG=C.UTF-8",
                                                        "TERM=dumb"};
        // execve needs null-terminated arrays of char*; these point into the strings above, which
        // the child's copy of memory still holds when it execs.
        std::vector<char*> argv, envp;
        for (const auto& text : argumentTexts) argv.push_back(const_cast<char*>(text.c_str()));
        for (const auto& text : environmentTexts) envp.push_back(const_cast<char*>(text.c_str()));
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        // forkpty gives the parent the master side and makes the slave the child's controlling
        // terminal and standard streams; on failure it returns -1, so started() reports false.
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        // Exit status 127 if the program cannot be executed; _exit skips the exit handlers copied
        // from the test process.
        if (pid_ == 0) {
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    // A child not yet waited for is killed and reaped so that no process outlives the test.
    ~TerminalRun() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    bool started() const { return pid_ > 0 && master_ >= 0; }
    void signal(int number) { ::kill(pid_, number); }

    /// Reads what the terminal shows until `text` has appeared (true) or the child closed it or
    /// `seconds` passed (false).
    bool readUntil(const std::string& text, double seconds = 30) {
        // The deadline is fixed once, and each poll waits only for the time left.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (screen.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd entry{master_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check rather than
            // reading.
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[1024];
            const ssize_t got = ::read(master_, buffer, sizeof buffer);
            if (got <= 0) return false;  // EIO: every slave descriptor is closed
            screen.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }
    // Keys are written to the master as if typed, so the line discipline handles them; \x03 raises
    // SIGINT while signals are enabled.
    void type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
    // Both ends of a pseudo-terminal share one set of settings, so reading them on the master
    // shows the echo the child set on its side.
    bool echoing() const {
        termios settings {};
        return ::tcgetattr(master_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    }
    /// The child's wait status once it has ended.
    int wait() {
        int status = -1;
        ::waitpid(pid_, &status, 0);
        // Marks the child as reaped so the destructor does not signal its pid again.
        reaped_ = true;
        readUntil("\x04", 1);  // whatever it wrote last (the text itself never appears)
        return status;
    }

    // Everything the child wrote to the terminal, echoed input included, in arrival order.
    std::string screen;

private:
    pid_t pid_ = -1;
    int master_ = -1;
    bool reaped_ = false;
};

TEST(AccountTool, PasswordPromptOnATerminalNeverShowsThePassword) {
    TestHttpServer server(port, [](const HttpRequest&) {
        return json(200, R"({"ok":true,"userId":5,"verified":true,"sessionId":"signed-2","email":"a@example.com"})");
    });
    TempDir home;
    TerminalRun terminal(home, {"sign-in-password", "a@example.com"});
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.readUntil("Password: ")) << terminal.screen;
    // Echo is off while the prompt waits.
    EXPECT_FALSE(terminal.echoing());
    terminal.type("Corr3ct horse!\n");
    const int status = terminal.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << terminal.screen;
    // The password never reaches the screen, while the session from the reply does.
    EXPECT_EQ(terminal.screen.find("Corr3ct"), std::string::npos) << terminal.screen;
    EXPECT_NE(terminal.screen.find("signed-2"), std::string::npos) << terminal.screen;
    // Echo is back once the tool has ended.
    EXPECT_TRUE(terminal.echoing());
    ASSERT_EQ(Testing::accountRequests(server).size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(Testing::accountRequests(server)[0].body)["passwordHash"],
              hexSha256("Corr3ct horse!"));
}

TEST(AccountTool, AnInterruptedPromptGivesTheTerminalItsEchoBack) {
    // Every request would fail, but none should be sent.
    TestHttpServer server(port, [](const HttpRequest&) { return json(500, "{}"); });
    // The terminal's own interrupt key (the line discipline sends the signal, as it does for a
    // person at the keyboard), and a termination request from elsewhere.
    for (const auto& [how, keys, signal] : {std::tuple<const char*, const char*, int>{"Ctrl-C", "secr\x03", SIGINT},
                                            {"SIGTERM", "secr", SIGTERM}}) {
        SCOPED_TRACE(how);
        TempDir home;
        TerminalRun terminal(home, {"sign-in-password", "a@example.com"});
        ASSERT_TRUE(terminal.started());
        ASSERT_TRUE(terminal.readUntil("Password: ")) << terminal.screen;
        EXPECT_FALSE(terminal.echoing());
        terminal.type(keys);
        // SIGTERM is sent after the same partial typing, while the prompt still waits.
        if (signal == SIGTERM) terminal.signal(SIGTERM);
        const int status = terminal.wait();
        // The child ends by the signal itself, not by a normal exit.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        // Echo is restored on both endings.
        EXPECT_TRUE(terminal.echoing());
        EXPECT_EQ(terminal.screen.find("secr"), std::string::npos) << terminal.screen;
        // The partial password is never sent.
        EXPECT_TRUE(Testing::accountRequests(server).empty());
    }
}

// The website's side of a support form: a csrf call that sets a cookie, a visitor session, and the
// form reply the test chooses.
struct SupportWebsite {
    // The csrf token the prepare call hands out; the form must send it back unchanged.
    const std::string csrf = std::string(64, 'c') + ".1700000000000." + std::string(64, '9');
    // Guards formReply, which the server thread reads while the test replaces it.
    std::mutex mutex;
    std::string formReply = json(200, R"({"ok":true})");
    // Declared after the fields its handler reads, so it is built after them and destroyed before
    // them.
    TestHttpServer server{port, [this](const HttpRequest& request) {
                              // Prepare returns the token and sets the "support" cookie, the
                              // session check gives a visitor session, and any other target gets
                              // formReply.
                              if (request.target == "/access/support/prepare")
                                  return TestHttpServer::reply(200, R"({"ok":true,"csrf":")" + csrf + "\"}",
                                                               {{"Content-Type", "application/json"},
                                                                {"Set-Cookie", "support=jar-7; Path=/; HttpOnly"}});
                              if (request.target == "/access/auth/check") return json(200, R"({"sessionId":"visitor-9"})");
                              std::lock_guard lock(mutex);
                              return formReply;
                          }};

    // Leaves out error reports, so the counts cover only the form flow.
    std::vector<HttpRequest> sent() const {
        std::vector<HttpRequest> found;
        for (auto& request : server.requests())
            if (request.target != "/access/client-error") found.push_back(request);
        return found;
    }
};

TEST(AccountTool, SubmitSendsTheSupportFormAsTheWebsiteExpects) {
    SupportWebsite website;
    TempDir home;
    // The form address, then its fields as raw key=value texts.
    ProgramRun run = runTool(home, {"submit", api + "support/send", "topic=general", "message=a b&c=d"});
    ASSERT_EQ(run.status, 0) << run.error;
    EXPECT_EQ(run.output, "{\"submitted\":true}\n");
    auto sent = website.sent();
    // Three requests in order: prepare (a POST with an empty JSON object), the session check, then
    // the form.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].target, "/access/support/prepare");
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_EQ(sent[1].target, "/access/auth/check");
    const HttpRequest& form = sent[2];
    EXPECT_EQ(form.target, "/access/support/send");
    EXPECT_EQ(form.header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
    // The cookie set by prepare comes back as its name and value only, without its attributes.
    EXPECT_EQ(form.header("Cookie"), "support=jar-7");
    std::vector<std::string> keys;
    std::map<std::string, std::string> values;
    // Splits the body on & and each pair at its first =, keeping the order of the keys.
    std::stringstream pairs(form.body);
    for (std::string pair; std::getline(pairs, pair, '&');) {
        keys.push_back(pair.substr(0, pair.find('=')));
        values[keys.back()] = pair.substr(pair.find('=') + 1);
    }
    // Keys arrive in alphabetical order; "topic" is not sent as itself but becomes "mode":
    // "general-question".
    EXPECT_EQ(keys, (std::vector<std::string>{"csrf", "locale", "message", "mode", "sessionId"}));
    EXPECT_EQ(values["csrf"], website.csrf);
    // Space, & and = are percent-encoded, so the message stays one field.
    EXPECT_EQ(values["message"], "a%20b%26c%3Dd");
    EXPECT_EQ(values["mode"], "general-question");
    EXPECT_EQ(values["sessionId"], "visitor-9");
    // Only the presence of a locale is checked.
    EXPECT_FALSE(values["locale"].empty());

    // Too many requests ends with status 1 and the user-facing sentence.
    {
        std::lock_guard lock(website.mutex);
        // A 429 HTML reply gives the too-many-requests sentence and status 1.
        website.formReply = TestHttpServer::reply(429, "<html>busy</html>", {{"Content-Type", "text/html"}});
    }
    run = runTool(home, {"submit", api + "support/send", "message=again"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.error, "tessivane-account: Too many requests. Please try again later.\n");

    // The website's own rejection text reaches the terminal with its control characters
    // escaped: it can neither retitle nor clear the screen.
    {
        std::lock_guard lock(website.mutex);
        // Escape, BEL, CSI (U+009B) and a newline inside the service's message.
        website.formReply = json(400, R"({"ok":false,"message":"Nope\u001b]0;owned\u0007\u001b[2J\u009b1m\nnext"})");
    }
    run = runTool(home, {"submit", api + "support/send", "message=again"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.error, "tessivane-account: Nope\\x1b]0;owned\\x07\\x1b[2J\\u009b1m\\nnext\n");

    // A form address on another origin sends nothing.
    const std::size_t before = website.sent().size();
    // Port 3001 differs from the service's 3002, so the form address is another origin: nothing is
    // sent and the connect sentence is shown.
    run = runTool(home, {"submit", "http://127.0.0.1:3001/access/support/send", "message=x"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.error, "tessivane-account: Could not connect. Please try again later.\n");
    EXPECT_EQ(website.sent().size(), before);
}

}  // namespace
}  // namespace TessivaneSensors
