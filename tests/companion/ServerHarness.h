#pragma once

// What the server tests share: child processes with pipes and the sealed programs (the companion
// test program, support/companion/TestCompanion.cpp, sealed as the companion and as a raw
// client, and the example client sealed as the main application), each a program of the size of
// a real bundle's.
//
// A server child runs `SensorCompanion::main` with fixture sensor readers: a fixture sysfs and
// procfs tree for the sensor and accessory-battery readers and a fixture home for the
// directory jobs; process details, the inventory and app quits read the real machine.

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/wire/ProcessDetailRequest.h"
#include "support/CodeSigningFixture.h"
#include "support/TestSupport.h"

namespace TessivaneSensors::Testing {

/// A descriptor limit (RLIMIT_NOFILE) to start a program with: its soft limit (what `ulimit -n`
/// shows, the most it may have open) and its hard limit (the most it may raise the soft one to).
/// One number sets both.
struct DescriptorLimit {
    rlim_t soft;
    rlim_t hard;
    DescriptorLimit(rlim_t both) : soft(both), hard(both) {}
    DescriptorLimit(rlim_t softLimit, rlim_t hardLimit) : soft(softLimit), hard(hardLimit) {}
};

/// One child process with its standard input, output and error on pipes; killed and reaped when
/// the object goes away.
class Child {
public:
    struct Options {
        std::filesystem::path executable;
        std::vector<std::string> arguments;
        /// Added to (or replacing in) this process's environment.
        std::vector<std::pair<std::string, std::string>> environment;
        /// The child switches to this user (and its group) before it runs the program.
        std::optional<uid_t> user;
        /// The most descriptors the program may have open at once (RLIMIT_NOFILE), when given.
        std::optional<DescriptorLimit> descriptors = std::nullopt;
        /// Standard descriptors (0, 1, 2) the program starts without: closed before it runs.
        std::vector<int> closed = {};
        /// The program runs under a system-call filter that allows every call (as a container's
        /// seccomp profile puts programs under one).
        bool filtered = false;
    };

    explicit Child(const Options& options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    /// The next line of standard output (without its line feed); absent at end of file or when
    /// none is complete within `seconds`.
    std::optional<std::string> readLine(double seconds = 20);
    /// Everything left on standard output until end of file (at most `seconds`).
    std::string readRest(double seconds = 20);
    /// Standard error so far and until end of file (at most `seconds`).
    std::string readError(double seconds = 20);

    void writeInput(const std::string& bytes);
    void closeInput();
    /// Sends `signal` to the child.
    void signal(int signal);
    /// Stops the child (SIGSTOP) and returns once it is stopped (or has ended).
    void stop();
    /// Lets a stopped child go on (SIGCONT).
    void resume();

    /// Waits for the child to end: its exit status, 128 + the signal that ended it, or absent
    /// when it is still running after `seconds`.
    std::optional<int> wait(double seconds = 20);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    UniqueFd input_, output_, error_;
    std::string buffered_;
};

/// The sealed programs of this test process, made once.
struct SealedCompanion {
    TempDir dir;
    SigningIdentity identity;
    std::filesystem::path server;          ///< the companion test program, sealed as the companion
    std::filesystem::path rawClient;       ///< the companion test program, sealed as the main application
    std::filesystem::path unsealedClient;  ///< the companion test program in a bundle without a seal
    std::filesystem::path client;          ///< the example client, sealed as the main application
    std::filesystem::path product;         ///< the built companion program (unsealed, as built)
    std::filesystem::path trustStore;

    SealedCompanion();
};
const SealedCompanion& sealedCompanion();

/// `program` (one of `sealedCompanion()`'s sealed executables, whose file it shares) in a bundle
/// of its own at `bundle`, sealed as `identifier` by `sealedCompanion().identity` as release
/// `version` (`build`); returns its executable.
std::filesystem::path sealedRelease(const std::filesystem::path& bundle, const std::filesystem::path& program,
                                    const std::string& identifier, const std::string& version,
                                    const std::string& build);

/// A private runtime folder (the group container goes below it), fixture trees for the server
/// and the environment that points a child at them.
struct ServerWorld {
    TempDir runtime;
    TempDir sys;
    TempDir proc;
    TempDir home;
    /// Idle time of server children; the product's 15 s when absent.
    std::optional<double> idleSeconds;
    /// The `du` that the directory jobs of server children run; "/usr/bin/du" when absent.
    std::optional<std::filesystem::path> duProgram;
    /// The trust store of the children; `sealedCompanion().trustStore` when absent.
    std::optional<std::filesystem::path> trustStore;

    ServerWorld();

    std::filesystem::path container() const;
    std::filesystem::path socketPath() const { return container() / "sensors-v1.sock"; }
    std::filesystem::path lockPath() const { return container() / "sensors-v1.lock"; }
    std::vector<std::pair<std::string, std::string>> environment() const;

    /// A server child (the sealed companion test program, or `program` when given) in `mode`.
    std::unique_ptr<Child> startServer(const std::string& mode, std::optional<uid_t> user = std::nullopt,
                                       const std::optional<std::filesystem::path>& program = std::nullopt) const;
    /// The supervisor test program supervising `program` as a "--managed-server" child: it prints
    /// "started" once the child is ready (or "failed: <error>") and then waits to be killed.
    std::unique_ptr<Child> startSupervisor(const std::filesystem::path& program) const;
    /// The built companion program in `arguments`.
    std::unique_ptr<Child> startProduct(const std::vector<std::string>& arguments) const;

    /// Runs the example client with `arguments` (and `variables` added to this world's
    /// environment, replacing its own) and returns its exit status, its lines and its standard
    /// error. `program` runs in its place when given (the example client as built, say).
    struct ClientRun {
        int status = -1;
        pid_t pid = -1;
        std::vector<nlohmann::json> lines;
        std::string errors;
        /// Earlier runs `runClientChecked` gave up because their exchanges missed the deadline:
        /// each left a server in a diagnostic mode one line of a connection that was not served.
        int runsGivenUp = 0;
    };
    ClientRun runClient(const std::vector<std::string>& arguments,
                        const std::vector<std::pair<std::string, std::string>>& variables = {},
                        const std::optional<std::filesystem::path>& program = std::nullopt,
                        std::optional<DescriptorLimit> descriptors = std::nullopt) const;
    /// `runClient` run again, at most five times in all, while a run ends only because its
    /// exchanges missed their deadline ("timeout"), as a busy machine can make them: the client's
    /// check of the companion, or the companion's of the client, took longer than an exchange
    /// allows. For tests where a served exchange is a step, not what is tested. The run returned
    /// counts the runs given up.
    ClientRun runClientChecked(const std::vector<std::string>& arguments,
                               const std::vector<std::pair<std::string, std::string>>& variables = {}) const;
    /// `runClient` in two steps: the client started, then its run once it has ended.
    std::unique_ptr<Child> startClient(const std::vector<std::string>& arguments,
                                       const std::vector<std::pair<std::string, std::string>>& variables = {},
                                       const std::optional<std::filesystem::path>& program = std::nullopt,
                                       std::optional<DescriptorLimit> descriptors = std::nullopt) const;
    static ClientRun finish(Child& client);

    /// The companion test program, unsealed, playing the exec race: it connects, sends `bytes`, forks a
    /// reader that keeps the connection (its one line: the reply in hex), writes "connected",
    /// and execs `sealedProgram` ("hold") once a byte is written to its standard input.
    std::unique_ptr<Child> startExecRacer(const std::string& bytes, const std::filesystem::path& sealedProgram) const;

    /// Sends `bytes` from a raw client (sealed unless `sealed` is false) after `delaySeconds`
    /// and returns what the server wrote back before closing.
    std::string rawExchange(const std::string& bytes, bool sealed = true, double delaySeconds = 0) const;
    /// The same with the given child environment ("TESSIVANE_TEST_SOCKET" names the socket to
    /// use instead of the group container's).
    static std::string rawExchange(const std::string& bytes, bool sealed, double delaySeconds,
                                   std::vector<std::pair<std::string, std::string>> variables);
};

/// A client run for a failure message: its status, its lines and its standard error.
std::ostream& operator<<(std::ostream& stream, const ServerWorld::ClientRun& run);

/// The lines a server in a diagnostic mode writes for `run`: one for each run given up (a
/// connection not served) and one for the run itself, in the order the server wrote them.
std::vector<nlohmann::json> serverLinesOf(Child& server, const ServerWorld::ClientRun& run);

/// Success when the client ended with status 0; otherwise a failure that shows the run.
::testing::AssertionResult succeeded(const ServerWorld::ClientRun& run);

/// A copy of /bin/sleep running for a minute: in a bundle with the given Info.plist entries, or
/// `program` itself. Killed and reaped when the object goes away.
class BundledSleeper {
public:
    BundledSleeper(const TempDir& dir, const std::string& name,
                   const std::vector<std::pair<std::string, PlistValue>>& entries);
    explicit BundledSleeper(const std::filesystem::path& program);
    ~BundledSleeper();
    BundledSleeper(const BundledSleeper&) = delete;
    BundledSleeper& operator=(const BundledSleeper&) = delete;

    pid_t pid() const { return pid_; }
    /// Waits for the end: the exit status, or 128 + the signal.
    int waitForEnd();
    /// Whether it is still running (not yet ended).
    bool running() const;
    /// Its pid and start time, as a client names it.
    ProcessDetailRequest identity() const;
    /// "pid:seconds:microseconds", as the example client takes it.
    std::string identityText() const;

private:
    void start(const std::filesystem::path& program);
    pid_t pid_ = -1;
    bool reaped_ = false;
};

/// The lowest descriptor number that the running process `pid` does not have open.
int lowestFreeDescriptor(pid_t pid);

/// Sets the soft descriptor limit (RLIMIT_NOFILE) of the running process `pid`, keeping its hard
/// one; returns the limits it had.
rlimit setSoftDescriptorLimit(pid_t pid, rlim_t soft);

/// The reply frame's payload: absent unless `bytes` is a 4-byte big-endian length followed by
/// exactly that many bytes.
std::optional<std::string> replyPayload(const std::string& bytes);

/// A 4-byte big-endian length followed by `body`, announcing `length` (default: the body's).
std::string framed(const std::string& body, std::optional<std::uint32_t> length = std::nullopt);

}  // namespace TessivaneSensors::Testing
