// The demonstration bundle end to end: real processes, a private XDG_RUNTIME_DIR, and raw
// frames from a client of our own.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/commands/NativeAIChannel.h"
#include "TessivaneSensors/commands/PublicAPI.h"
#include "TessivaneSensors/native/NativeAIValue.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/process/ChildProcess.h"
#include "support/TestSupport.h"

using namespace TessivaneSensors;
using namespace TessivaneSensors::Testing;
namespace fs = std::filesystem;

namespace {

// The demonstration's executable inside its bundle under the build directory; the fixture skips
// every test when it is missing.
const std::string program =
    std::string(TESSIVANE_BINARY_DIR) + "/bundles/Tessivane Commands Demo.app/Contents/MacOS/tessivane-commands-demo";
constexpr const char* bundleIdentifier = "com.zarvik.orvanta.commands-demo";

// status holds the exit code, or 128 plus the signal number when the child was killed; runDemo
// always overwrites the -1.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Every existing variable except XDG_RUNTIME_DIR is kept and the given directory appended, so the
// child sees exactly one runtime directory, the test's private one, where its socket lives.
std::vector<std::string> environmentWith(const fs::path& runtime) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        if (std::string_view(*entry).rfind("XDG_RUNTIME_DIR=", 0) != 0) environment.emplace_back(*entry);
    environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    return environment;
}

// argv[0] is the program path itself, followed by the given arguments; standard output is always
// captured, while standard error is captured only when asked and otherwise discarded.
ChildProcess spawnDemo(const fs::path& runtime, std::vector<std::string> arguments, bool captureError,
                       const std::vector<std::string>& extraEnvironment = {}) {
    ChildProcess::Options options;
    options.program = program;
    options.arguments = {program};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = environmentWith(runtime);
    // Extra variables are added after the runtime directory to the environment the child starts
    // with.
    options.environment->insert(options.environment->end(), extraEnvironment.begin(), extraEnvironment.end());
    options.standardOutput = ChildProcess::Stream::capture;
    options.standardError = captureError ? ChildProcess::Stream::capture : ChildProcess::Stream::discard;
    return ChildProcess::spawn(options);
}

/// Reads whatever `fd` holds now into `into`; false at end of file.
bool drain(int fd, std::string& into) {
    // Reads repeatedly, appending whatever arrives, until a read returns 0 or fails.
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        // Only a zero read, end of file, reports the stream closed; a failed read, as when nothing
        // is waiting, leaves it counted open.
        return !(got == 0);
    }
}

/// Runs one command-line request to its end.
Outcome runDemo(const fs::path& runtime, std::vector<std::string> arguments) {
    ChildProcess child = spawnDemo(runtime, std::move(arguments), true);
    Outcome outcome;
    bool outOpen = true, errOpen = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Both pipes are read until each reaches end of file, so neither can fill and stall the child;
    // the 60-second deadline bounds a child that never closes them.
    while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
        // poll ignores negative descriptors, so a stream already at end of file drops out; the 200
        // ms timeout only paces the loop, since each open stream is read whatever poll reports.
        pollfd fds[2] = {{outOpen ? child.outputFd() : -1, POLLIN, 0}, {errOpen ? child.errorFd() : -1, POLLIN, 0}};
        ::poll(fds, 2, 200);
        if (outOpen) outOpen = drain(child.outputFd(), outcome.out);
        if (errOpen) errOpen = drain(child.errorFd(), outcome.err);
    }
    const int status = child.wait();
    // A normal exit gives its code; a death by SIGKILL (9) gives 137, as a shell would report.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

// The socket sits at <runtime>/<bundle identifier>/c, inside the private folder the server
// creates.
fs::path socketOf(const fs::path& runtime) { return runtime / bundleIdentifier / "c"; }

// Sends one tools/list frame and counts any reply frame, even an error reply, as the server
// answering; a failed connection or a closed stream raises NativeAIError and gives false.
bool answers(const fs::path& socket) {
    try {
        UniqueFd client(NativeAIChannel::connect(socket.string()));
        NativeAIChannel::writeFrame(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", client.get());
        NativeAIChannel::readFrame(client.get());
        return true;
    } catch (const NativeAIError&) {
        return false;
    }
}

/// Waits until the server in `runtime` answers (at most 30 s).
void waitUntilItAnswers(const fs::path& runtime) {
    // Tries every 20 ms; at the deadline it returns without failing, so a server that never came
    // up shows in the assertions that follow.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!answers(socketOf(runtime)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

/// Starts the server and waits until it answers.
ChildProcess startServer(const fs::path& runtime, const std::vector<std::string>& extraEnvironment = {}) {
    // The server's standard error is discarded, since nothing reads it here.
    ChildProcess server = spawnDemo(runtime, {}, false, extraEnvironment);
    waitUntilItAnswers(runtime);
    return server;
}

/// The connected stream sockets `pid` holds: the command connections it has not closed yet (its
/// listener, its timers and a system log socket are not counted).
int connectionCount(pid_t pid) {
    // Rows of the kernel's Unix socket table whose type is 0001 and state 03 are the connected
    // stream sockets of the doc comment; their inodes are kept in the form a descriptor link
    // takes.
    std::set<std::string> connected;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode;
        if (fields >> slot >> references >> protocol >> flags >> type >> state >> inode && type == "0001" &&
            state == "03")
            connected.insert("socket:[" + inode + "]");
    }
    int count = 0;
    // A socket descriptor links to "socket:[inode]"; one naming a connected inode is counted, and
    // a descriptor closed between listing and reading only sets error and is skipped.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && connected.count(target.string())) ++count;
    }
    return count;
}

// A frame is a four-byte big-endian length followed by the payload: a 300-byte payload starts with
// the bytes 0, 0, 1 and 44.
std::string frame(const std::string& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           payload;
}

/// Sends raw bytes on a new connection; the reply frame's payload, or "" when the server closed.
std::string rawExchange(const fs::path& socket, const std::string& bytes) {
    UniqueFd client(NativeAIChannel::connect(socket.string()));
    // MSG_NOSIGNAL keeps a server that has already closed from raising SIGPIPE in the test; a
    // short or failed send returns "" just as a closed connection does.
    if (::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return "";
    try {
        return std::string(NativeAIChannel::readFrame(client.get()));
    } catch (const NativeAIError&) {
        return "";
    }
}

class DemoBundle : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(program)) GTEST_SKIP() << "the demonstration bundle is not built";
    }
    // A fresh temporary directory per test serves as the private XDG_RUNTIME_DIR, so servers in
    // different tests never share a socket.
    TempDir runtime_;
};

}  // namespace

TEST_F(DemoBundle, ClaimsAPrivateSocketOnceAndReplacesAStaleOne) {
    ChildProcess first = startServer(runtime_.path());
    struct stat folder {}, socket {};
    // lstat rather than stat, so a symbolic link standing in for the folder or the socket is seen
    // as itself.
    ASSERT_EQ(::lstat((runtime_.path() / bundleIdentifier).c_str(), &folder), 0);
    ASSERT_EQ(::lstat(socketOf(runtime_.path()).c_str(), &socket), 0);
    // Masking with 07777 keeps the permission bits and drops the file type: the folder is
    // owner-only, the socket owner read and write.
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(socket.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));

    {  // a second instance cannot take the socket: it says so and ends, leaving the first serving
        // A second server in the same runtime directory reports the socket taken and exits 1,
        // while the first keeps answering.
        const Outcome second = runDemo(runtime_.path(), {});
        EXPECT_EQ(second.err, "App commands: Another app instance already owns the MCP connection.\n");
        EXPECT_EQ(second.status, 1);
    }
    EXPECT_TRUE(answers(socketOf(runtime_.path())));

    // SIGKILL gives the server no chance to remove its socket file, so the replacement must find
    // the stale file and take it over.
    first.kill();  // SIGKILL: the socket file stays behind, stale
    ASSERT_TRUE(fs::exists(fs::symlink_status(socketOf(runtime_.path()))));
    ChildProcess replacement = startServer(runtime_.path());
    EXPECT_TRUE(answers(socketOf(runtime_.path())));

    // SIGTERM stops the server and takes its socket file away; the private folder stays for the
    // next start.
    replacement.sendSignal(SIGTERM);
    const int status = replacement.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(socketOf(runtime_.path()))));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(runtime_.path() / bundleIdentifier)));
}

// A commands socket that fails while the demonstration serves (shut down here, from a copy of
// its descriptor) stops the listener with one line, and the demonstration ends with status 1.
TEST_F(DemoBundle, AListeningSocketThatFailsEndsTheDemonstration) {
    ChildProcess server = spawnDemo(runtime_.path(), {}, true);
    waitUntilItAnswers(runtime_.path());
    // pidfd_open gives a handle on the server process, through which pidfd_getfd copies each of
    // its descriptors into this process.
    const UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, server.pid(), 0)));
    ASSERT_TRUE(process) << std::strerror(errno);
    bool shut = false;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd")) {
        const UniqueFd copy(static_cast<int>(
            ::syscall(SYS_pidfd_getfd, process.get(), std::stoi(entry.path().filename().string()), 0)));
        int listening = 0;
        socklen_t length = sizeof listening;
        // SO_ACCEPTCONN picks out the listening socket; shutting down the copy acts on the socket
        // the server shares, so its accept fails with EINVAL, which the expected message quotes.
        if (copy && ::getsockopt(copy.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening)
            shut = ::shutdown(copy.get(), SHUT_RDWR) == 0;
    }
    ASSERT_TRUE(shut);
    const int status = server.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::string errors;
    // The child has exited, so its error stream already holds the whole message and one drain
    // reads it.
    drain(server.errorFd(), errors);
    EXPECT_EQ(errors, "App commands: The MCP listener cannot accept connections (" + std::string(std::strerror(EINVAL)) +
                          "); it has stopped.\n");
}

TEST_F(DemoBundle, CommandLineRepliesAndStatuses) {
    ChildProcess server = startServer(runtime_.path());

    const Outcome echo = runDemo(runtime_.path(), {"--action", "echo", R"({"text":"a/b"})"});
    EXPECT_EQ(echo.status, 0);
    EXPECT_EQ(echo.err, "");
    // The reply is a single line of JSON.
    ASSERT_EQ(std::count(echo.out.begin(), echo.out.end(), '\n'), 1);
    const NativeAIValue reply = NativeAIValue::parse(echo.out);
    EXPECT_EQ(reply.objectValue()->at("result").objectValue()->at("structuredContent"),
              NativeAIValue::parse(R"({"text":"a/b"})"));
    EXPECT_NE(echo.out.find("\"isError\":false"), std::string::npos);

    const Outcome array = runDemo(runtime_.path(), {"--action", "echo", "[1]"});
    EXPECT_EQ(array.status, 1);
    EXPECT_EQ(array.out, "");
    EXPECT_EQ(array.err, "App command: Arguments must be a JSON object.\n");

    const Outcome unknown = runDemo(runtime_.path(), {"--action", "nope"});
    EXPECT_EQ(unknown.status, 1);
    // An unknown action is a JSON-RPC error with code -32602 on standard output, with status 1.
    EXPECT_EQ(NativeAIValue::parse(unknown.out),
              NativeAIValue::parse(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Unknown app action."}})"));

    const Outcome failed = runDemo(runtime_.path(), {"--action", "fail"});
    EXPECT_EQ(failed.status, 1);
    // A failing action still replies on standard output, marked isError true, with status 1.
    EXPECT_NE(failed.out.find("\"isError\":true"), std::string::npos);

    const Outcome sum = runDemo(runtime_.path(), {"--action", "add", R"({"a":2,"b":0.5})"});
    EXPECT_EQ(sum.status, 0);
    EXPECT_NE(sum.out.find(R"("structuredContent":{"value":2.5})"), std::string::npos);

    const Outcome list = runDemo(runtime_.path(), {"--list-actions"});
    EXPECT_EQ(list.status, 0);
    std::vector<std::string> names;
    const NativeAIValue catalogue = NativeAIValue::parse(list.out);
    for (const auto& tool : *catalogue.objectValue()->at("result").objectValue()->at("tools").arrayValue())
        names.emplace_back(*tool.objectValue()->at("name").stringValue());
    // The catalogue lists the demonstration's five actions in name order.
    EXPECT_EQ(names, (std::vector<std::string>{"add", "click_ui", "echo", "fail", "read_ui"}));

    const Outcome help = runDemo(runtime_.path(), {"--help", "echo"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("\necho\nGives back the text it was sent.\n"), std::string::npos);

    const Outcome tree = runDemo(runtime_.path(), {"/list"});
    EXPECT_EQ(tree.status, 0);
    // rfind at position 0 tests a prefix: the tree starts with the selected Sensors page and its
    // Temperatures tab.
    EXPECT_EQ(tree.out.rfind("Sensors(sensors) [selected] {\n  Temperatures {\n", 0), 0u);
    EXPECT_NE(tree.out.find("  Fans [not built]\n"), std::string::npos);
    EXPECT_NE(tree.out.find("  Launch at login(login) [disabled]\n"), std::string::npos);

    // As the README shows it: the button's ID names it alone; its label, which two buttons share,
    // clicks the first with a warning, and an index picks the second; the reply names the ID of
    // the control clicked.
    const Outcome byId = runDemo(runtime_.path(), {"/click", "Sensors:Temperatures:refresh"});
    EXPECT_EQ(byId.status, 0);
    EXPECT_NE(byId.out.find(R"("structuredContent":{"clicked":"Refresh","id":"refresh","path":"Sensors:Temperatures:refresh","warnings":[]})"),
              std::string::npos)
        << byId.out;
    const std::string several = R"("warnings":["Several controls match \"Refresh\"; give the control a unique ID."]})";
    // Two buttons share the label "Refresh": by label the first, id "refresh", is clicked with a
    // warning, and index 1 below picks the second, "refresh-all".
    const Outcome byLabel = runDemo(runtime_.path(), {"/click", "Sensors:Temperatures:Refresh"});
    EXPECT_EQ(byLabel.status, 0);
    EXPECT_NE(byLabel.out.find(R"("clicked":"Refresh","id":"refresh","path":"Sensors:Temperatures:Refresh",)" + several),
              std::string::npos)
        << byLabel.out;
    const Outcome second = runDemo(runtime_.path(), {"/click", "Sensors:Temperatures:Refresh", "1"});
    EXPECT_EQ(second.status, 0);
    EXPECT_NE(second.out.find(R"("clicked":"Refresh","id":"refresh-all","path":"Sensors:Temperatures:Refresh",)" + several),
              std::string::npos)
        << second.out;
    // A control without an ID is named by its label alone.
    const Outcome tab = runDemo(runtime_.path(), {"/click", "Sensors:Temperatures"});
    EXPECT_EQ(tab.status, 0);
    EXPECT_NE(tab.out.find(R"("structuredContent":{"clicked":"Temperatures","path":"Sensors:Temperatures","warnings":[]})"),
              std::string::npos)
        << tab.out;
    const Outcome disabled = runDemo(runtime_.path(), {"/click", "settings:login"});
    // A disabled control is not clicked, and the command exits 1.
    EXPECT_EQ(disabled.status, 1);

    // A reply that cannot be written is a failure: "App command: <reason>", status 1.
    const std::string shell = "exec \"$0\" --action echo '{\"text\":\"x\"}' > /dev/full";
    ChildProcess::Options options;
    options.program = "/bin/sh";
    // The argument after the script becomes "$0", so the shell execs the demonstration with
    // standard output on /dev/full, where each write fails for lack of space and the reply cannot
    // be written.
    options.arguments = {"/bin/sh", "-c", shell, program};
    options.environment = environmentWith(runtime_.path());
    options.standardError = ChildProcess::Stream::capture;
    ChildProcess full = ChildProcess::spawn(options);
    const int fullStatus = full.wait();
    std::string fullErr;
    drain(full.errorFd(), fullErr);
    EXPECT_TRUE(WIFEXITED(fullStatus) && WEXITSTATUS(fullStatus) == 1);
    EXPECT_EQ(fullErr.rfind("App command: ", 0), 0u);

    // With the server gone nothing answers on the socket, and the client asks for the app to be
    // opened.
    server.kill();
    const Outcome stopped = runDemo(runtime_.path(), {"--action", "echo", R"({"text":"x"})"});
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.err, "App command: Open the app before using commands. Enable MCP access for --mcp.\n");
    EXPECT_EQ(stopped.out, "");
}

TEST_F(DemoBundle, ServesAfterTheSealedProgramsFirstStep) {
    // Like every sealed program it starts again without the variables through which a library
    // would load code (and keeps its own name), then serves.
    ChildProcess server = startServer(runtime_.path(), {"OPENSSL_CONF=/nowhere/openssl.cnf", "LD_BIND_NOW=1"});
    ASSERT_TRUE(answers(socketOf(runtime_.path())));
    // Both variables were set for the server, yet its environment read from /proc after it answers
    // holds neither, while XDG_RUNTIME_DIR remains.
    const std::string environment = readFile("/proc/" + std::to_string(server.pid()) + "/environ");
    EXPECT_EQ(environment.find("OPENSSL_CONF="), std::string::npos);
    EXPECT_EQ(environment.find("LD_BIND_NOW="), std::string::npos);
    EXPECT_NE(environment.find("XDG_RUNTIME_DIR="), std::string::npos);
    // The kernel keeps at most 15 bytes of a process name, so "tessivane-commands-demo" shows as
    // "tessivane-comma".
    EXPECT_EQ(readFile("/proc/" + std::to_string(server.pid()) + "/comm"), "tessivane-comma\n");
}

TEST_F(DemoBundle, RawFramesAndTheConnectionLimit) {
    ChildProcess server = startServer(runtime_.path());
    const fs::path socket = socketOf(runtime_.path());

    // A tools/list request sent raw gets an error reply with id null rather than a catalogue;
    // answers() sends a like request and still counts such a reply as an answer.
    EXPECT_EQ(NativeAIValue::parse(rawExchange(socket, frame(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"))),
              NativeAIValue::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"Invalid local command request."}})"));
    // The server closes without replying to either of these length headers, so each exchange
    // yields "".
    EXPECT_EQ(rawExchange(socket, std::string(4, '\0')), "");
    EXPECT_EQ(rawExchange(socket, std::string("\x00\x80\x00\x01", 4)), "");

    std::vector<UniqueFd> held;
    // Eight connections are opened and held, then the test waits up to 10 s for the server to show
    // all eight as connected.
    for (int i = 0; i < 8; ++i) held.emplace_back(NativeAIChannel::connect(socket.string()));
    const auto admitted = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (connectionCount(server.pid()) != 8 && std::chrono::steady_clock::now() < admitted)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(connectionCount(server.pid()), 8);
    // A ninth connection beyond the eight held is accepted and closed at once: poll reports it
    // readable and recv returns 0, end of file with no bytes.
    UniqueFd ninth(NativeAIChannel::connect(socket.string()));
    pollfd closed{ninth.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&closed, 1, 10000), 1);
    char byte;
    EXPECT_EQ(::recv(ninth.get(), &byte, 1, MSG_DONTWAIT), 0);  // closed at once, nothing sent
    // Dropping the held connections closes them on this side; the server must notice and release
    // each one.
    held.clear();
    ninth.reset();

    // Still answering, with nothing left open.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool answered = false;
    // answers() is retried because the server may still be releasing connections; its own
    // connection closes when it returns, so the count can then fall to 0.
    while (!(answered = answers(socket)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(answered);
    int connectionsLeft = connectionCount(server.pid());
    while (connectionsLeft != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        connectionsLeft = connectionCount(server.pid());
    }
    EXPECT_EQ(connectionsLeft, 0);
}

TEST_F(DemoBundle, RefusesArgumentsItDoesNotServe) {
    // Each unknown argument is refused with the usage text after the message, and the absent
    // private folder shows no server was started.
    for (const char* argument : {"--bogus", "--version", "--mcp", "serve"}) {
        SCOPED_TRACE(argument);
        const Outcome refused = runDemo(runtime_.path(), {argument});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, std::string("App command: Unknown command: ") + argument + "\n" + PublicAPI::usageText());
        EXPECT_FALSE(fs::exists(fs::symlink_status(runtime_.path() / bundleIdentifier)));  // never served
    }
    // The command line's own statuses stand.
    EXPECT_EQ(runDemo(runtime_.path(), {"--help", "a", "b"}).err, "App command: Usage: --help [action_name]\n");
    // Usage errors keep their own message and status rather than the unknown-command reply.
    EXPECT_EQ(runDemo(runtime_.path(), {"/click", "x", "-1"}).status, 1);
}

TEST_F(DemoBundle, HelpAndCatalogueAnswerWithoutAServer) {
    // No server is started in this test; help and the catalogue come from the demonstration's own
    // table.
    const Outcome help = runDemo(runtime_.path(), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_NE(help.out.find("\nActions:\n  add \u2014 Adds two numbers.\n"), std::string::npos);

    const Outcome click = runDemo(runtime_.path(), {"--help", "click_ui"});
    EXPECT_EQ(click.status, 0);
    // The click_ui schema bounds its index at 1000.
    EXPECT_NE(click.out.find("\"maximum\": 1000"), std::string::npos);

    const Outcome list = runDemo(runtime_.path(), {"--list-actions"});
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("\"name\":\"click_ui\""), std::string::npos);

    const Outcome unknown = runDemo(runtime_.path(), {"--help", "nope"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "App command: Unknown app action: nope\n");
}

TEST_F(DemoBundle, ClickIndexIsBoundedBeforeAnyConversion) {
    ChildProcess server = startServer(runtime_.path());
    struct Case {
        const char* index;
        bool refusedBySchema;
    };
    // Past the schema's maximum, the request is refused; within it, an index past the matches is
    // the action's own failure. Either way the server lives on and clicks nothing.
    for (const Case& c : {Case{"1e300", true}, Case{"1001", true}, Case{"18446744073709551616", true},
                          Case{"2", false}, Case{"1000", false}}) {
        SCOPED_TRACE(c.index);
        // 1e300, 1001 and 18446744073709551616, one past the largest 64-bit unsigned value, exceed
        // the schema's maximum and get a -32602 error; 2 and 1000 pass the schema but exceed the
        // two matching controls, so the action itself fails.
        const Outcome outcome = runDemo(
            runtime_.path(),
            {"--action", "click_ui", std::string(R"({"path":"Sensors:Temperatures:Refresh","index":)") + c.index + "}"});
        EXPECT_EQ(outcome.status, 1);
        if (c.refusedBySchema) {
            EXPECT_NE(outcome.out.find("\"code\":-32602"), std::string::npos) << outcome.out;
        } else {
            EXPECT_NE(outcome.out.find("No control matches the path: Sensors:Temperatures:Refresh"), std::string::npos)
                << outcome.out;
        }
        EXPECT_EQ(outcome.out.find("\"clicked\""), std::string::npos);
    }
    EXPECT_TRUE(answers(socketOf(runtime_.path())));
    // After every refusal the server still clicks the second match as usual.
    const Outcome second = runDemo(runtime_.path(), {"/click", "Sensors:Temperatures:Refresh", "1"});
    EXPECT_EQ(second.status, 0);
    EXPECT_NE(second.out.find("\"clicked\":\"Refresh\""), std::string::npos);
}
