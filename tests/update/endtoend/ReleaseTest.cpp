// The release recipe end to end, on the companion bundle this build sealed: a release made by
// `tessivane-update release` is served on the loopback port and installed over the build's own
// bundle by `tessivane-update check`, as the README shows it and with a copy of the installed
// companion running.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/prefs/PropertyList.h"
#include "TessivaneSensors/platform/process/ChildProcess.h"
#include "TessivaneSensors/platform/process/RunningApplication.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Testing;

// Runs the release recipe against the companion bundle this build sealed, in two ways. The first
// test executes the README's release code block in bash, inside a temporary tree that links to the
// build's tools, bundles and signing folders. The second calls the update tool directly to make a
// next-build release, serves it with python3's http.server on loopback port 20081, and runs a
// check over a running installed copy. Both read results back through bundleKey on Info.plist,
// expect exactly one Trash entry holding the previous bundle and an empty cache folder. Each
// test's Cleanup destructor kills companions below its home by bundle path when the test ends,
// also after an early ASSERT return.
const fs::path build = TESSIVANE_BINARY_DIR;
const fs::path product = build / "bundles" / "Tessivane Sensors.app";

/// The text of `key` in `bundle`'s property list, or "missing".
std::string bundleKey(const fs::path& bundle, const std::string& key) {
    // The error_code overload keeps a missing or unreadable path from throwing, so an absent
    // bundle reads as "missing" instead of aborting the test.
    std::error_code error;
    if (!fs::exists(bundle / "Contents/Info.plist", error)) return "missing";
    const std::optional<PropertyList> plist = PropertyListXml::decode(readFile(bundle / "Contents/Info.plist"));
    // A property list that fails to decode, or whose root is not a dictionary, also reads as
    // "missing".
    if (!plist || !plist->dictionary()) return "missing";
    const auto it = plist->dictionary()->find(key);
    // A key that is absent, or whose value is not a string, leaves text null and so also reads as
    // "missing".
    const std::string* text = it == plist->dictionary()->end() ? nullptr : it->second.string();
    return text ? *text : "missing";
}

/// The build number after the product's: one more when it is a whole number.
std::string nextBuild() {
    // For example "1" gives "2", while "1.0" is not all digits and gives "1.0.1"; an empty value
    // gives ".1" and "missing" gives "missing.1".
    const std::string current = bundleKey(product, "CFBundleVersion");
    if (!current.empty() && std::all_of(current.begin(), current.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::to_string(std::stoll(current) + 1);
    return current + ".1";
}

/// Stops every companion running from below `folder` (relaunched copies are nobody's children).
void stopCopiesBelow(const fs::path& folder) {
    // Matches on the prefix of the bundle path string, so copies at any depth below folder get
    // SIGKILL and copies with the same identifier elsewhere are left running.
    for (const auto& copy : RunningApplication::runningApplications("com.zarvik.orvanta.sensors"))
        if (copy.bundleURL().string().rfind(folder.string(), 0) == 0) ::kill(copy.processIdentifier(), SIGKILL);
}

// Runs the child under a deadline of limit from now, 300 s by default, and hands back its result.
ChildProcess::Result runToEnd(ChildProcess& child, std::chrono::seconds limit = 300s) {
    ChildProcess::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + limit;
    return child.run(limits);
}

// Reads standard error until end of file or a read error, so it returns whatever the child wrote
// there.
std::string errorsOf(ChildProcess& child) {
    std::string errors;
    char buffer[4096];
    for (ssize_t got; (got = ::read(child.errorFd(), buffer, sizeof buffer)) > 0;)
        errors.append(buffer, static_cast<std::size_t>(got));
    return errors;
}

bool portAnswers() {
    const UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(20081);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

TEST(Release, TheReadmeLinesMakeAReleaseServeItAndUpdateTheBuildsOwnBundle) {
    // The script run below is this README code block, so the test fails as soon as the README
    // stops showing the release command or the "--build 2" argument.
    const std::string block =
        codeBlockBelow(readFile(fs::path(TESSIVANE_SOURCE_DIR) / "README.md"), "## Releases and updates");
    ASSERT_NE(block.find("tessivane-update release"), std::string::npos) << block;
    ASSERT_NE(block.find("--build 2"), std::string::npos) << block;
    // The block hard-codes build 2, so its expected output and the checks below only hold when the
    // sealed product is build 1.
    if (bundleKey(product, "CFBundleVersion") != "1") GTEST_SKIP() << "this build's number is not 1, and the README's release lines update build 1 to build 2";

    // build/run stands for this build: its programs and bundles, and a release folder of its own.
    const TempDir top;
    // The block runs from top, so its build/run paths resolve inside the tree: the symlinks reach
    // the real build's tool, bundles and signing, while the release folder is written into the
    // tree.
    fs::create_directories(top / "build" / "run");
    for (const char* name : {"tessivane-update", "bundles", "signing"})
        fs::create_symlink(build / name, top / "build" / "run" / name);
    fs::create_directories(top / "home");
    fs::create_directories(top / "runtime");
    // XDG_RUNTIME_DIR must be private to the user, hence 0700.
    fs::permissions(top / "runtime", fs::perms(0700));
    // Declared after top, so its destructor runs before top's and kills relaunched companions
    // while their bundle folder still exists.
    struct Cleanup {
        fs::path home;
        ~Cleanup() { stopCopiesBelow(home); }
    } cleanup{top / "home"};

    ChildProcess::Options options;
    options.program = "/bin/bash";
    // The background server ends with the lines, also when one of them fails.
    options.arguments = {"bash", "-e", "-c", "trap 'kill $(jobs -p) 2> /dev/null || true' EXIT\n" + block};
    options.workingDirectory = top.path().string();
    // Only these four variables reach the shell, so HOME and the runtime folder point into the
    // tree and nothing from the test's own environment leaks in.
    options.environment = std::vector<std::string>{"HOME=" + (top / "home").string(),
                                                   "XDG_RUNTIME_DIR=" + (top / "runtime").string(),
                                                   "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    options.standardOutput = ChildProcess::Stream::capture;
    options.standardError = ChildProcess::Stream::capture;
    // A group of its own lets everything the block started be killed together after bash ends.
    options.newProcessGroup = true;
    ChildProcess shell = ChildProcess::spawn(options);
    // The shell leads its new group, so its pid is the group's id.
    const pid_t group = shell.pid();
    const ChildProcess::Result result = runToEnd(shell);
    ::kill(-group, SIGKILL);
    // Read only after the whole group is dead, so no background process still holds the pipe open
    // and the drain reaches end of file.
    const std::string errors = errorsOf(shell);
    ASSERT_TRUE(result.succeeded()) << result.output << errors;

    const std::string version = bundleKey(product, "CFBundleShortVersionString");
    // The release line is followed by the block's two check runs: the first installs build 2, the
    // second finds nothing newer.
    EXPECT_EQ(result.output, "release " + version + " (2) in build/run/release: Tessivane-Sensors-" + version +
                                 "-2.zip, tessivane-sensors.json\ninstalled\nnot installed\n")
        << errors;
    // This run sets no TESSIVANE_APPLICATIONS_DIR, and the install is expected in HOME's
    // Applications folder.
    const fs::path installed = top / "home/Applications/Tessivane Sensors.app";
    EXPECT_EQ(bundleKey(installed, "CFBundleVersion"), "2");
    // No XDG_DATA_HOME is set, so the Trash is looked for under HOME's .local/share; its single
    // entry must hold the build 1 bundle under unpacked.
    const auto trashed = entriesOf(top / "home/.local/share/Trash/files");
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_EQ(bundleKey(top / "home/.local/share/Trash/files" / trashed[0] / "unpacked/Tessivane Sensors.app",
                        "CFBundleVersion"),
              "1");
    // The staging folder in HOME's .cache must be empty once the block ends.
    EXPECT_TRUE(entriesOf(top / "home/.cache/com.zarvik.orvanta.sensors").empty());
}

// Installs a real copy of the sealed product in a private applications folder and starts it. A
// single update check must then replace it, stop it, trash the old copy and start the new one with
// --on-demand.
TEST(Release, TheBuildsCompanionRunningFromTheApplicationsFolderIsUpdatedAndRelaunched) {
    const TempDir home;
    const fs::path applications = home / "Applications";
    const fs::path installed = applications / "Tessivane Sensors.app";
    const fs::path served = home / "served";
    fs::create_directories(applications);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms(0700));
    // A recursive copy rather than a link, so the update replaces this copy and the build's
    // product stays untouched for later reads.
    fs::copy(product, installed, fs::copy_options::recursive);
    struct Cleanup {
        fs::path home;
        ~Cleanup() { stopCopiesBelow(home); }
    } cleanup{home.path()};

    // Shared by every process this test starts; TESSIVANE_APPLICATIONS_DIR aims the tool at the
    // private applications folder, and TESSIVANE_TRUST_STORE names the trust store in the build's
    // signing folder.
    const std::vector<std::string> environment{
        "HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(), "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(), "TESSIVANE_APPLICATIONS_DIR=" + applications.string(),
        "TESSIVANE_TRUST_STORE=" + (build / "signing/trust-store.json").string(), "PATH=/usr/bin:/bin",
        "LANG=C.UTF-8"};
    // Runs the update tool with arguments, argv[0] put in front, and returns its result paired
    // with its drained standard error.
    auto tool = [&](std::vector<std::string> arguments) {
        ChildProcess::Options options;
        options.program = (build / "tessivane-update").string();
        arguments.insert(arguments.begin(), "tessivane-update");
        options.arguments = arguments;
        options.environment = environment;
        options.standardOutput = ChildProcess::Stream::capture;
        options.standardError = ChildProcess::Stream::capture;
        ChildProcess child = ChildProcess::spawn(options);
        ChildProcess::Result result = runToEnd(child);
        return std::make_pair(result, errorsOf(child));
    };

    // Release N+1 of the installed build N, made by the recipe.
    const std::string next = nextBuild();
    // The release is written into served, the folder the web server exposes below; next is the
    // product's build plus one, so 1 becomes 2.
    auto [made, madeErrors] = tool({"release", "--out", served.string(), "--build", next});
    ASSERT_TRUE(made.succeeded()) << madeErrors;

    // The installed companion runs, as a diagnostics server that ends only when asked.
    ChildProcess::Options running;
    running.program = (installed / "Contents/MacOS/Tessivane Sensors").string();
    running.arguments = {running.program, "--manual-diagnostics"};
    running.environment = environment;
    running.standardOutput = ChildProcess::Stream::capture;
    // Only standard output is captured; the loop below reads it until some output holds
    // "ready":true.
    ChildProcess copy = ChildProcess::spawn(running);
    std::string firstLines;
    // The copy gets up to 120 s to report ready; the loop also stops if the copy exits or its
    // output ends.
    const auto readyBy = std::chrono::steady_clock::now() + 120s;
    while (firstLines.find("\"ready\":true") == std::string::npos && std::chrono::steady_clock::now() < readyBy &&
           !copy.tryWait()) {
        // Woken by the copy's output; the bounded wait only lets the deadline and its end be seen.
        pollfd readable{copy.outputFd(), POLLIN, 0};
        // On a timeout or a poll error the loop comes back round and rechecks the deadline and
        // whether the copy has ended.
        if (::poll(&readable, 1, 100) != 1) continue;
        char buffer[4096];
        const ssize_t got = ::read(copy.outputFd(), buffer, sizeof buffer);
        if (got == 0) break;  // its output has ended
        if (got > 0) firstLines.append(buffer, static_cast<std::size_t>(got));
    }
    // A timeout or an early exit fails here and shows the output read so far.
    ASSERT_NE(firstLines.find("\"ready\":true"), std::string::npos) << firstLines;

    ChildProcess::Options serve;
    serve.program = "/usr/bin/python3";
    serve.arguments = {"python3", "-m", "http.server", "20081", "--bind", "127.0.0.1", "--directory", served.string()};
    serve.standardError = ChildProcess::Stream::discard;
    ChildProcess server = ChildProcess::spawn(serve);
    // Waits up to 60 s for the port to answer, giving up early if the server process has ended;
    // any listener already on the port also counts as answering.
    Testing::waitUntil([&] { return portAnswers() || server.tryWait().has_value(); }, 60s);
    ASSERT_TRUE(portAnswers()) << "the loopback server did not start";

    auto [checked, checkErrors] = tool({"check", "--downloads", "http://127.0.0.1:20081/"});
    EXPECT_TRUE(checked.succeeded()) << checkErrors;
    // Exactly one line on standard output, since this single check installs the release.
    EXPECT_EQ(checked.output, "installed\n") << checkErrors;

    // The installed copy is the release; the previous one lies in the Trash with its staging.
    EXPECT_EQ(bundleKey(installed, "CFBundleVersion"), next);
    // XDG_DATA_HOME is home/data here, so the Trash lies under it; its one entry is the staging
    // folder, named after the archive, with the old build under unpacked and a matching .trashinfo
    // record.
    const auto trashed = entriesOf(home / "data/Trash/files");
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_EQ(trashed[0].rfind("Tessivane-Sensors-", 0), 0u);
    EXPECT_EQ(bundleKey(home / "data/Trash/files" / trashed[0] / "unpacked/Tessivane Sensors.app", "CFBundleVersion"),
              bundleKey(product, "CFBundleVersion"));
    EXPECT_TRUE(fs::exists(home / "data/Trash/info" / (trashed[0] + ".trashinfo")));
    // The staging folder under XDG_CACHE_HOME is left empty.
    EXPECT_TRUE(entriesOf(home / "cache/com.zarvik.orvanta.sensors").empty());

    // The running copy was stopped and the new copy started on demand in its place.
    EXPECT_TRUE(copy.tryWait().has_value()) << "the running copy was stopped";
    // The wait below sets this to the pid of any companion at the installed path whose pid is not
    // the old copy's.
    std::optional<pid_t> relaunched;
    Testing::waitUntil([&] {
        for (const auto& application : RunningApplication::runningApplications("com.zarvik.orvanta.sensors"))
            if (application.bundleURL() == installed && application.processIdentifier() != copy.pid())
                relaunched = application.processIdentifier();
        return relaunched.has_value();
    }, 60s);
    ASSERT_TRUE(relaunched) << "no copy was relaunched";
    // /proc cmdline ends every argument with a NUL, so after replacement the expected string ends
    // in a space.
    std::string commandLine = readFile("/proc/" + std::to_string(*relaunched) + "/cmdline");
    std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
    EXPECT_EQ(commandLine, (installed / "Contents/MacOS/Tessivane Sensors").string() + " --on-demand ");
    ::kill(*relaunched, SIGTERM);
    // The relaunched copy was just sent SIGTERM; if it is still running, Cleanup's SIGKILL ends
    // it.
    server.kill();
}

}  // namespace
}  // namespace TessivaneSensors
