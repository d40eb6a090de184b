// Every tool's command line, as a person meets it: help and version on standard output with
// status 0, one line on standard error with status 2 for a bad command line, and text from
// outside written with its control characters escaped.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TessivaneSensors/platform/process/ChildProcess.h"
#include "support/ProgramRun.h"
#include "support/TestSupport.h"
#include "tools/support/ToolCommandLine.h"

namespace TessivaneSensors {
namespace {

using Testing::ProgramRun;
using Testing::runProgram;

/// Runs the built tool with `arguments` in a private home, nothing on its standard input; unless
/// the run may leave files, nothing may be left in that home.
ProgramRun runTool(const std::string& tool, const std::vector<std::string>& arguments, bool mayLeaveFiles = false,
                   const std::function<void(const std::filesystem::path&)>& prepareHome = {}) {
    const Testing::TempDir home;
    if (prepareHome) prepareHome(home.path());
    ChildProcess::Options options;
    options.program = std::string(TESSIVANE_BINARY_DIR) + "/" + tool;
    options.arguments = {tool};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = std::vector<std::string>{"HOME=" + home.path().string(),
                                                   "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                                                   "XDG_RUNTIME_DIR=" + home.path().string(), "LANG=C.UTF-8",
                                                   "PATH=/usr/bin:/bin"};
    ProgramRun run = runProgram(options);
    // Nothing of a help, version or refused command line is left in the home folder.
    if (!mayLeaveFiles) {
        EXPECT_TRUE(std::filesystem::is_empty(home.path())) << tool;
    }
    return run;
}

const std::vector<std::string> tools = {"tessivane-account",        "tessivane-codesign",    "tessivane-sensors-client",
                                        "tessivane-tracking",       "tessivane-update",      "tessivane-socket-peer",
                                        "tessivane-test-application"};

TEST(ToolCommandLine, HelpAndVersionGoToStandardOutputWithStatusZero) {
    for (const std::string& tool : tools) {
        SCOPED_TRACE(tool);
        for (const char* help : {"--help", "-h"}) {
            const ProgramRun run = runTool(tool, {help});
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.output.rfind("usage: " + tool, 0), 0u) << run.output;
            EXPECT_EQ(run.output.back(), '\n');
            EXPECT_EQ(run.error, "");
        }
        const ProgramRun version = runTool(tool, {"--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.output, tool + " " + std::string(ToolCommandLine::version()) + "\n");
        EXPECT_EQ(version.error, "");
    }
    // A command's own options know the help too.
    EXPECT_EQ(runTool("tessivane-codesign", {"verify", "--help"}).status, 0);
    EXPECT_EQ(runTool("tessivane-update", {"check", "-h"}).status, 0);
}

TEST(ToolCommandLine, OutputThatCannotBeWrittenIsAFailure) {
    // Standard output on a full device: the version cannot reach it, which the tool says in one
    // line on standard error, with status 1.
    for (const std::string& tool : tools) {
        SCOPED_TRACE(tool);
        ChildProcess::Options options;
        options.program = "/bin/sh";
        options.arguments = {"/bin/sh", "-c", "exec \"$0\" --version > /dev/full", std::string(TESSIVANE_BINARY_DIR) + "/" + tool};
        options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
        const ProgramRun run = runProgram(options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.error, tool + ": cannot write standard output\n");
    }
    // The commands demonstration in the same words, with its output on a full device or closed.
    for (const char* redirect : {"> /dev/full", ">&-"}) {
        SCOPED_TRACE(redirect);
        ChildProcess::Options options;
        options.program = "/bin/sh";
        options.arguments = {"/bin/sh", "-c", std::string("exec \"$0\" --list-actions ") + redirect,
                             std::string(TESSIVANE_BINARY_DIR) +
                                 "/bundles/Tessivane Commands Demo.app/Contents/MacOS/tessivane-commands-demo"};
        options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
        const ProgramRun run = runProgram(options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.error, "App command: cannot write standard output\n");
    }
    // A number out of range names its bounds as whole numbers.
    const ProgramRun process = runTool("tessivane-sensors-client", {"process", "12x"});
    EXPECT_EQ(process.error, "tessivane-sensors-client: process needs a number from 1 to 2147483647, not '12x' (see "
                             "tessivane-sensors-client --help)\n");
}

TEST(ToolCommandLine, TheCodesignUsageShowsEveryCommandsSyntax) {
    const std::string usage = runTool("tessivane-codesign", {"--help"}).output;
    for (const char* syntax : {"identity --dir DIR --team TEAM", "bundle --executable FILE --out APP --identifier ID",
                               "keygen --out KEY", "pubkey --key KEY", "certify --issuer-key KEY",
                               "seal --bundle APP --identifier ID --key LEAFKEY --chain CERT",
                               "notarize --bundle APP --notary-key KEY",
                               "trust-store [--keys-from STORE] [--anchor HEX]...",
                               "[--minimum-build IDENTIFIER VERSION BUILD]... --out FILE",
                               "verify --bundle APP [--requirement TEXT]", "own-entitlement --name NAME"})
        EXPECT_NE(usage.find(syntax), std::string::npos) << syntax;
}

TEST(ToolCommandLine, ABadCommandLineSaysWhatIsWrongInOneLineWithStatusTwo) {
    struct Case {
        std::string tool;
        std::vector<std::string> arguments;
        std::string says;
    };
    const std::string transport = "the transport rule allows https, or plain http only to 127.0.0.1";
    const Case cases[] = {
        {"tessivane-tracking", {"--service", "http://example.com", "--session", "s", "--seconds", "1"}, transport},
        {"tessivane-tracking", {"--service", "http://127.0.0.1:8080/", "--seconds", "1"}, transport},
        {"tessivane-tracking", {"--service", "https://example.com/", "--seconds", "0"}, "--seconds"},
        {"tessivane-tracking", {"--service", "https://example.com/", "--seconds", "1", "--other", "x"}, "'--other'"},
        {"tessivane-tracking", {}, "--service URL is required"},
        {"tessivane-account", {"--api", "http://example.com/", "session"}, transport},
        {"tessivane-account", {"--bogus"}, "unknown option '--bogus'"},
        {"tessivane-account", {"sign-in-code"}, "sign-in-code takes 1 argument(s)"},
        {"tessivane-account", {}, "no command"},
        {"tessivane-update", {"check", "--downloads", "http://example.com/"}, transport},
        {"tessivane-update", {"check", "--dry-run"}, "check needs --downloads"},
        {"tessivane-update", {"check", "--bogus"}, "unknown argument '--bogus'"},
        {"tessivane-codesign", {"verify", "--bundle", "x.app", "--bogus", "1"}, "verify takes no option --bogus"},
        {"tessivane-codesign", {"verify", "--bundle", "x.app", "--flags", "-1"}, "--flags needs a number"},
        {"tessivane-codesign", {"verify", "--bundle", "x.app", "--requirement", "anchor ("}, "does not compile"},
        {"tessivane-codesign", {"frobnicate"}, "unknown command 'frobnicate'"},
        // The whole command line is read before anything is sent: the bad request at the end
        // stops the run before the first request goes out (nothing on standard output).
        {"tessivane-sensors-client", {"sensors", "disk", "/etc"}, "not '/etc'"},
        {"tessivane-sensors-client", {"disk", "../.."}, "not '../..'"},
        {"tessivane-sensors-client", {"disk", "Documents//Old"}, "not 'Documents//Old'"},
        {"tessivane-sensors-client", {"quit", "1:5:0", "com.zarvik.orvanta"}, "not 'com.zarvik.orvanta'"},
        {"tessivane-sensors-client", {"quit", "1:5:0", "com.example..app"}, "bundle identifier of another application"},
        {"tessivane-sensors-client", {"quit", "1:0:0", "com.example.app"}, "start time above 0 seconds"},
        {"tessivane-sensors-client", {"process", "1:0:0"}, "a process needs a start time above 0 seconds, not 1:0:0"},
        {"tessivane-sensors-client", {"sensors", "frobnicate"}, "unknown request 'frobnicate'"},
        {"tessivane-sensors-client", {"process", "12x"}, "process needs a number"},
        {"tessivane-socket-peer", {"dance"}, "unknown mode 'dance'"},
        {"tessivane-socket-peer", {"hold", "5", "30"}, "unexpected argument '30'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool + " " + ::testing::PrintToString(c.arguments));
        const ProgramRun run = runTool(c.tool, c.arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(run.error.rfind(c.tool + ": ", 0), 0u) << run.error;
        EXPECT_EQ(run.error.find('\n'), run.error.size() - 1) << run.error;
        EXPECT_NE(run.error.find(c.says), std::string::npos) << run.error;
    }
}

TEST(ToolCommandLine, FailuresGoToStandardErrorAsOneLineWithStatusOne) {
    const Testing::TempDir folder;
    const ProgramRun verify = runTool("tessivane-codesign", {"verify", "--bundle", (folder.path() / "None.app").string(),
                                                      "--trust-store", (folder.path() / "none.json").string()},
                               true);
    EXPECT_EQ(verify.status, 1);
    EXPECT_EQ(verify.output, "");
    EXPECT_EQ(verify.error.rfind("tessivane-codesign: cannot load trust store", 0), 0u) << verify.error;
    EXPECT_EQ(verify.error.find('\n'), verify.error.size() - 1) << verify.error;

    // A bundle that is not there is named as such.
    const std::string absent = (folder.path() / "nonexistent.app").string();
    const ProgramRun release =
        runTool("tessivane-update", {"release", "--bundle", absent, "--out", (folder.path() / "out").string()}, true);
    EXPECT_EQ(release.status, 1);
    EXPECT_EQ(release.error, "tessivane-update: no bundle at " + absent + "\n");

    // An empty standard input gives no password, and the service is not asked with an empty one.
    const ProgramRun password = runTool("tessivane-account", {"--api", "https://127.0.0.1:9/", "sign-in-password", "a@b.c"}, true);
    EXPECT_EQ(password.status, 1);
    EXPECT_EQ(password.error, "tessivane-account: no password was given\n");

    // Nothing tracked without a session: the tool says why and fails.
    const ProgramRun tracking = runTool("tessivane-tracking", {"--service", "https://127.0.0.1:9/", "--seconds", "0.2"}, true);
    EXPECT_EQ(tracking.status, 1);
    EXPECT_NE(tracking.output.find("\"requests\":0}"), std::string::npos) << tracking.output;
    EXPECT_NE(tracking.error.find("tessivane-tracking: nothing was sent: tracking waits for a session identifier"),
              std::string::npos)
        << tracking.error;
}

TEST(ToolCommandLine, AnErrorReportLeavingTheMachineIsAnnouncedOnStandardError) {
    // A damaged settings file is set aside and reported; the report goes to the account service,
    // here an address where nothing listens, so that nothing leaves this machine.
    const ProgramRun run = runTool("tessivane-account", {"--api", "https://127.0.0.1:9/", "remember-email", "a@b.c"}, true,
                                [](const std::filesystem::path& home) {
                                    Testing::writeFile(home / "config/preferences/com.zarvik.orvanta.sensors.plist",
                                                       "not a property list");
                                });
    EXPECT_EQ(run.status, 0) << run.error;
    EXPECT_EQ(run.output, "{\"email\":\"a@b.c\"}\n");
    EXPECT_EQ(run.error.rfind("tessivane-account: sending an error report (", 0), 0u) << run.error;
    EXPECT_NE(run.error.find(") to https://127.0.0.1:9/client-error\n"), std::string::npos) << run.error;
}

TEST(ToolCommandLine, PrintableTextKeepsWordsAndEscapesEveryControl) {
    struct Case {
        std::string text;
        std::string printed;
    };
    const Case cases[] = {
        {"plain words, ünïcödé and \xe2\x80\x94 dashes", "plain words, ünïcödé and \xe2\x80\x94 dashes"},
        {"title\x1b]0;owned\x07" "clear\x1b[2J", "title\\x1b]0;owned\\x07clear\\x1b[2J"},
        {"two\nlines\r\n", "two\\nlines\\r\\n"},
        {"tab\tdel\x7f", "tab\\tdel\\x7f"},
        {"c1 csi \xc2\x9b" "2J and nel \xc2\x85", "c1 csi \\u009b2J and nel \\u0085"},
        {"no-break\xc2\xa0space", "no-break\xc2\xa0space"},
    };
    for (const Case& c : cases) EXPECT_EQ(ToolCommandLine::printable(c.text), c.printed);
}

}  // namespace
}  // namespace TessivaneSensors
