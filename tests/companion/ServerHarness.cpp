/*
 * Runs and drives the server tests' child processes and builds the programs and fixtures they use.
 * Child forks a program with pipes on its standard streams and applies optional setup: switching
 * user, limiting descriptors, closing standard descriptors or installing a filter. It then execs
 * the program; its read methods share one deadline-based poll helper and a line buffer, and its
 * destructor kills and reaps any child that wait has not reaped. SealedCompanion is built once per
 * process through sealedCompanion() and supplies the bundles and trust store that ServerWorld's
 * start and run methods launch, with an environment pointing at ServerWorld's temporary fixture
 * trees. BundledSleeper spawns a sleep program and waits until its /proc image matches, and the
 * free functions read descriptor state and build or check length-prefixed frames.
 */
#include "ServerHarness.h"

#include <algorithm>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "TessivaneSensors/platform/process/ProcessStat.h"
#include "TessivaneSensors/wire/SensorTransport.h"
#include "TessivaneSensors/wire/SensorTransportSocket.h"
#include "tests/support/companion/HexText.h"

// The parent's environment: Child copies it into each child's environment, and BundledSleeper
// passes it unchanged to posix_spawn.
extern char** environ;

namespace TessivaneSensors::Testing {

namespace fs = std::filesystem;

namespace {

// Tells the companion test program which part to play; set below to "server", "exec-racer" or
// "raw-client".
constexpr const char* roleVariable = "TESSIVANE_TEST_ROLE";


/// The companion test program as built (unsealed): it plays the server and the clients of the
/// main application (support/companion/TestCompanion.cpp).
fs::path testCompanion() { return TESSIVANE_TEST_COMPANION; }

/// Copies the build's program `source` to `target` as the build's bundles hold it (stripped):
/// every client hashes the server's whole executable within one exchange's deadline.
void copyProgram(const fs::path& source, const fs::path& target) {
    // The parent folder is made first so copy_file has a destination; overwrite_existing lets a
    // second call replace an earlier copy.
    fs::create_directories(target.parent_path());
    fs::copy_file(bundledProgram(source), target, fs::copy_options::overwrite_existing);
    // rwxr-xr-x, so processes of other users can run the copy too.
    fs::permissions(target, fs::perms(0755));
}

/// A bundle around `program` (linked, not copied, so one stripped copy serves every bundle of
/// this process), sealed as `identifier` unless that is absent; `entries` go into its Info.plist
/// too.
fs::path sealedLink(const SigningIdentity& identity, const fs::path& bundle, const std::string& executable,
                    const fs::path& program, const std::optional<std::string>& identifier,
                    const std::vector<std::pair<std::string, PlistValue>>& entries = {}) {
    // CFBundleExecutable names the executable and CFBundleIdentifier takes the seal's identifier,
    // or a fixed placeholder when unsealed; caller entries are appended after these two keys.
    std::vector<std::pair<std::string, PlistValue>> plist{
        {"CFBundleExecutable", executable}, {"CFBundleIdentifier", identifier.value_or("com.example.unsealed")}};
    plist.insert(plist.end(), entries.begin(), entries.end());
    makeBundle(bundle, infoPlist(plist), executable);
    const fs::path target = bundle / "Contents/MacOS" / executable;
    // Clears the executable path (a no-op when nothing is there) because create_hard_link fails on
    // an existing target.
    fs::remove(target);
    fs::create_hard_link(program, target);
    // Opens the bundle folders to everyone so other users can reach the executable; chmod's result
    // is not checked.
    for (const fs::path& folder : {bundle, bundle / "Contents", bundle / "Contents/MacOS"}) ::chmod(folder.c_str(), 0755);
    // Sealing runs only after the executable link and permissions are in place; without an
    // identifier the bundle stays unsealed.
    if (identifier) identity.seal(bundle, *identifier, false);
    return target;
}

}  // namespace

// MARK: - Child

Child::Child(const Options& options) {
    // argv[0] is the executable path itself, which execve below also runs.
    std::vector<std::string> arguments{options.executable.string()};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    std::map<std::string, std::string> variables;
    // Copies this process's environment into a map keyed by name; an entry without '=' is dropped.
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // Option values replace inherited ones of the same name, and a name given twice keeps its last
    // value; the map also sorts the final list by name.
    for (const auto& [name, value] : options.environment) variables[name] = value;
    std::vector<std::string> environment;
    for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    // argv and envp point into the strings of arguments and environment, which stay alive until
    // execve has copied them.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);

    // Each pair is [0] read end and [1] write end; O_CLOEXEC keeps every pipe end out of the
    // executed program, while the dup2 copies onto 0, 1 and 2 lose that flag.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    // argv and envp were built before fork, so the child makes only system calls before execve or
    // _exit.
    if (pid_ == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // The group is set before the user because setgroups and setgid need the privilege that
        // setuid gives up; the group id is taken equal to the user id. Status 126 marks a failed
        // setup step and 127 a failed execve, as wait reports them.
        if (options.user) {
            const gid_t group = *options.user;
            if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(*options.user) != 0) ::_exit(126);
        }
        // Set in the child, so only the executed program runs under the limit.
        if (options.descriptors) {
            const rlimit limit{options.descriptors->soft, options.descriptors->hard};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
        }
        // Closed after the dup2 calls, so a listed standard descriptor is really absent when the
        // program starts.
        for (const int fd : options.closed) ::close(fd);
        if (options.filtered) {
            // A one-instruction BPF program that returns SECCOMP_RET_ALLOW; PR_SET_NO_NEW_PRIVS
            // comes first because installing a filter without it needs CAP_SYS_ADMIN.
            sock_filter allowAll[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
            const sock_fprog program{1, allowAll};
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
                ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps the write end of input and the read ends of output and error; the other
    // ends were closed above so end of file arrives once the child's copies close.
    input_.reset(in[1]);
    output_.reset(out[0]);
    error_.reset(err[0]);
}

// Kills and reaps only a child that wait has not reaped, so no process or zombie outlives the
// object.
Child::~Child() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

namespace {

/// Reads what `fd` offers within the time left; false at end of file or when time is up.
bool readSome(int fd, std::string& into, std::chrono::steady_clock::time_point until) {
    // Time left is truncated to whole milliseconds for poll; 0.4 ms left counts as 0 and returns
    // false without polling.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    // A timeout (0) and an error (negative, EINTR included) both end the read.
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    // One read of up to 4096 bytes; a partial line is appended as it is, and the caller assembles
    // lines.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// Turns fractional seconds into a steady_clock deadline; after(0.5) is now plus 500 ms.
std::chrono::steady_clock::time_point after(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// A complete buffered line is returned before anything more is read. All reads share one deadline,
// so seconds bounds the whole call, not each read.
std::optional<std::string> Child::readLine(double seconds) {
    const auto until = after(seconds);
    for (;;) {
        if (const std::size_t end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            // Bytes after the line feed stay buffered for the next readLine or readRest.
            buffered_.erase(0, end + 1);
            return line;
        }
        // At end of file, a trailing partial line without a line feed is not returned here; it
        // stays buffered for readRest.
        if (!readSome(output_.get(), buffered_, until)) return std::nullopt;
    }
}

std::string Child::readRest(double seconds) {
    const auto until = after(seconds);
    while (readSome(output_.get(), buffered_, until)) {
    }
    // Hands over everything buffered, including a partial line that readLine left, and empties the
    // buffer.
    return std::exchange(buffered_, std::string());
}

std::string Child::readError(double seconds) {
    const auto until = after(seconds);
    // A local string rather than buffered_, so error text never mixes with output lines.
    std::string text;
    while (readSome(error_.get(), text, until)) {
    }
    return text;
}

void Child::writeInput(const std::string& bytes) {
    // Throws unless one write takes all the bytes at once.
    if (::write(input_.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::system_error(errno, std::generic_category(), "write");
}

// Closing the write end lets the child read end of file on its standard input.
void Child::closeInput() { input_.reset(); }

void Child::signal(int signal) { ::kill(pid_, signal); }

void Child::stop() {
    ::kill(pid_, SIGSTOP);
    siginfo_t info {};
    // WNOWAIT only observes the stop or exit without consuming it, so a later wait still reaps the
    // child; the loop repeats only on EINTR.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

void Child::resume() { ::kill(pid_, SIGCONT); }

// Polls every 10 ms with WNOHANG; the deadline check follows waitpid, so a zero timeout still
// tries once.
std::optional<int> Child::wait(double seconds) {
    const auto until = after(seconds);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            // A death by signal maps to 128 plus its number, so SIGKILL (9) gives 137, as a shell
            // reports it.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// MARK: - Sealed programs

SealedCompanion::SealedCompanion() {
    ::chmod(dir.path().c_str(), 0755);
    // Both programs are stripped copies in one programs folder, and the bundles hard-link to them.
    const fs::path self = dir / "programs/tessivane-test-companion";
    const fs::path example = dir / "programs/tessivane-sensors-client";
    copyProgram(testCompanion(), self);
    copyProgram(fs::path(TESSIVANE_BINARY_DIR) / "tessivane-sensors-client", example);
    ::chmod((dir / "programs").c_str(), 0755);
    // Four bundles over two files: server, raw client and unsealed client share the companion
    // copy, and the example client has its own.
    server = sealedLink(identity, dir / "Tessivane Sensors.app", "tessivane-sensors", self,
                        std::string(SensorTransport::companionID));
    rawClient = sealedLink(identity, dir / "Raw Client.app", "raw-client", self, std::string(SensorTransport::applicationID));
    // The same executable file as rawClient, in a bundle left without a seal.
    unsealedClient = sealedLink(identity, dir / "Unsealed Client.app", "raw-client", self, std::nullopt);
    client = sealedLink(identity, dir / "Example Client.app", "tessivane-sensors-client", example,
                        std::string(SensorTransport::applicationID));
    product = fs::path(TESSIVANE_BINARY_DIR) / "tessivane-sensors";
    trustStore = dir / "trust-store.json";
    // The signing identity's encoded trust, readable by all (0644) so children of other users can
    // read it.
    writeFile(trustStore, identity.trust.encode());
    ::chmod(trustStore.c_str(), 0644);
    waitUntilChangesSettle(dir.path());
}

// Function-local static, so it is built on the first call only, once per process, and that
// initialization is synchronized; its TempDir lasts until exit.
const SealedCompanion& sealedCompanion() {
    static const SealedCompanion programs;
    return programs;
}

fs::path sealedRelease(const fs::path& bundle, const fs::path& program, const std::string& identifier,
                       const std::string& version, const std::string& build) {
    // The hard link needs bundle on the same filesystem as program; the version keys go into the
    // Info.plist next to the executable and identifier.
    const fs::path sealed = sealedLink(sealedCompanion().identity, bundle, program.filename().string(), program,
                                       identifier,
                                       {{"CFBundleShortVersionString", version}, {"CFBundleVersion", build}});
    waitUntilChangesSettle(bundle);
    return sealed;
}

// MARK: - Server world

ServerWorld::ServerWorld() {
    // Sensors: one hardware-monitor chip with temperatures, a voltage, a current, a power and two
    // fans (one with its top speed), and a CPU without frequency tables.
    writeFile(proc.path() / "cpuinfo", "processor\t: 0\nmodel name\t: Test CPU 9000\n\n");
    // An aggregate cpu line, two per-CPU lines and a btime line.
    writeFile(proc.path() / "stat", "cpu  20 0 20 160 0 0 0 0 0 0\ncpu0 10 0 10 80 0 0 0 0 0 0\n"
                                    "cpu1 10 0 10 80 0 0 0 0 0 0\nbtime 1700000000\n");
    // Each attribute is written with a trailing line feed, one value per file.
    const fs::path chip = sys.path() / "class/hwmon/hwmon0";
    for (const auto& [name, value] : std::map<std::string, std::string>{
             {"name", "nct6775"}, {"temp1_input", "45000"}, {"temp2_input", "51500"}, {"in0_input", "1200"},
             {"curr1_input", "2500"}, {"power1_input", "15000000"}, {"fan1_input", "1200"}, {"fan1_max", "5000"},
             {"fan2_input", "800"}})
        writeFile(chip / name, value + "\n");
    // One accessory battery: a Bluetooth keyboard at 80 %.
    const fs::path device = sys.path() / "devices/hid/0005:046D:B023.1";
    // The device the battery links to, identified by its driver and HID_ID.
    writeFile(device / "uevent", "DRIVER=hid-generic\nHID_ID=0005:0000046D:0000B023\n");
    const fs::path supply = sys.path() / "class/power_supply/hid-keyboard-battery";
    for (const auto& [name, value] : std::map<std::string, std::string>{
             {"scope", "Device"}, {"type", "Battery"}, {"model_name", "Test Keyboard"}, {"capacity", "80"}})
        writeFile(supply / name, value + "\n");
    // The supply's device entry is a symlink to the device folder.
    fs::create_directory_symlink(device, supply / "device");
    // A home with one folder to size.
    writeFile(home.path() / "Documents/a.txt", std::string(10000, 'a'));
    writeFile(home.path() / "Documents/b.txt", std::string(30000, 'b'));
    writeFile(home.path() / "Documents/Deep/c.txt", "c");
}

fs::path ServerWorld::container() const {
    // The group container sits below the private runtime folder, named by SensorTransport::group.
    return runtime.path() / "group-containers" / std::string(SensorTransport::group);
}

// Every child of this world gets these variables; the optional ones are added only when set, so
// children otherwise use their own defaults.
std::vector<std::pair<std::string, std::string>> ServerWorld::environment() const {
    std::vector<std::pair<std::string, std::string>> variables{
        {"XDG_RUNTIME_DIR", runtime.path().string()},
        {"TESSIVANE_TRUST_STORE", trustStore.value_or(sealedCompanion().trustStore).string()},
        {"TESSIVANE_TEST_SYS", sys.path().string()},
        {"TESSIVANE_TEST_PROC", proc.path().string()},
        {"TESSIVANE_TEST_HOME", home.path().string()},
    };
    // std::to_string prints a double with six decimals: 2.5 becomes "2.500000".
    if (idleSeconds) variables.emplace_back("TESSIVANE_TEST_IDLE", std::to_string(*idleSeconds));
    if (duProgram) variables.emplace_back("TESSIVANE_TEST_DU", duProgram->string());
    return variables;
}

std::unique_ptr<Child> ServerWorld::startServer(const std::string& mode, std::optional<uid_t> user,
                                                const std::optional<fs::path>& program) const {
    auto variables = environment();
    variables.emplace_back(roleVariable, "server");
    // Aggregate order: program, mode as the only argument, environment with the role, then user.
    return std::make_unique<Child>(Child::Options{program.value_or(sealedCompanion().server), {mode}, variables, user});
}

std::unique_ptr<Child> ServerWorld::startSupervisor(const fs::path& program) const {
    // The supervisor gets program's path as its only argument and this world's environment with no
    // role.
    return std::make_unique<Child>(Child::Options{TESSIVANE_TEST_SUPERVISOR, {program.string()}, environment(), std::nullopt});
}

std::unique_ptr<Child> ServerWorld::startProduct(const std::vector<std::string>& arguments) const {
    return std::make_unique<Child>(Child::Options{sealedCompanion().product, arguments, environment(), std::nullopt});
}

ServerWorld::ClientRun ServerWorld::runClient(const std::vector<std::string>& arguments,
                                              const std::vector<std::pair<std::string, std::string>>& variables,
                                              const std::optional<fs::path>& program,
                                              std::optional<DescriptorLimit> descriptors) const {
    // If finish throws, the unique_ptr still kills and reaps the client.
    const std::unique_ptr<Child> client = startClient(arguments, variables, program, descriptors);
    return finish(*client);
}

ServerWorld::ClientRun ServerWorld::runClientChecked(const std::vector<std::string>& arguments,
                                                     const std::vector<std::pair<std::string, std::string>>& variables) const {
    constexpr int attempts = 5;
    // Late only when the run failed and every line it wrote has status "timeout"; a run without
    // lines is not late.
    const auto late = [](const ClientRun& run) {
        return run.status != 0 && !run.lines.empty() &&
               std::all_of(run.lines.begin(), run.lines.end(),
                           [](const nlohmann::json& line) { return line.value("status", "") == "timeout"; });
    };
    for (int given = 0;; ++given) {
        ClientRun run = runClient(arguments, variables);
        run.runsGivenUp = given;
        // given counts runs already discarded; the fifth run (given 4) is returned whatever its
        // outcome.
        if (given + 1 == attempts || !late(run)) return run;
    }
}

std::unique_ptr<Child> ServerWorld::startClient(const std::vector<std::string>& arguments,
                                                const std::vector<std::pair<std::string, std::string>>& variables,
                                                const std::optional<fs::path>& program,
                                                std::optional<DescriptorLimit> descriptors) const {
    auto childVariables = environment();
    // Caller variables come after the world's, and Child keeps the last value per name, so they
    // replace the world's.
    childVariables.insert(childVariables.end(), variables.begin(), variables.end());
    return std::make_unique<Child>(Child::Options{program.value_or(sealedCompanion().client), arguments,
                                                  childVariables, std::nullopt, descriptors});
}

ServerWorld::ClientRun ServerWorld::finish(Child& client) {
    ClientRun run;
    run.pid = client.pid();
    while (std::optional<std::string> next = client.readLine(60)) run.lines.push_back(nlohmann::json::parse(*next));
    // -1 when the client is still running after 60 s; Child's destructor then kills it.
    run.status = client.wait(60).value_or(-1);
    run.errors = client.readError(5);
    return run;
}

std::unique_ptr<Child> ServerWorld::startExecRacer(const std::string& bytes, const fs::path& sealedProgram) const {
    auto variables = environment();
    variables.emplace_back(roleVariable, "exec-racer");
    // The as-built companion gets the bytes hex-encoded and the sealed program's path.
    return std::make_unique<Child>(Child::Options{testCompanion(), {toHex(bytes), sealedProgram.string()}, variables,
                                                  std::nullopt});
}

std::string ServerWorld::rawExchange(const std::string& bytes, bool sealed, double delaySeconds) const {
    return rawExchange(bytes, sealed, delaySeconds, environment());
}

std::string ServerWorld::rawExchange(const std::string& bytes, bool sealed, double delaySeconds,
                                     std::vector<std::pair<std::string, std::string>> variables) {
    variables.emplace_back(roleVariable, "raw-client");
    // Bytes go out hex-encoded on the command line and come back as one hex line, so binary data
    // passes through text streams.
    Child client(Child::Options{sealed ? sealedCompanion().rawClient : sealedCompanion().unsealedClient,
                                {toHex(bytes), std::to_string(delaySeconds)}, variables, std::nullopt});
    const std::string hex = client.readLine(60).value_or("");
    // Any status but 0 throws with up to one second of standard error; -1 stands for a client
    // still running after 60 s.
    if (const auto s = client.wait(60); s != 0) throw std::runtime_error("the raw client failed: " + std::to_string(s.value_or(-1)) + client.readError(1));
    return fromHex(hex);
}

std::ostream& operator<<(std::ostream& stream, const ServerWorld::ClientRun& run) {
    stream << "the client ended with status " << run.status << ", wrote " << run.lines.size() << " line(s)";
    for (const nlohmann::json& line : run.lines) stream << "\n  " << line.dump();
    return stream << "\nand on standard error:\n" << (run.errors.empty() ? "(nothing)\n" : run.errors);
}

std::vector<nlohmann::json> serverLinesOf(Child& server, const ServerWorld::ClientRun& run) {
    std::vector<nlohmann::json> lines;
    // One line per run given up plus one for the run itself, so runsGivenUp 2 reads three; a line
    // not ready within readLine's default 20 s is skipped.
    for (int i = 0; i <= run.runsGivenUp; ++i)
        if (const std::optional<std::string> line = server.readLine()) lines.push_back(nlohmann::json::parse(*line));
    return lines;
}

::testing::AssertionResult succeeded(const ServerWorld::ClientRun& run) {
    if (run.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << run;
}

// MARK: - Bundled sleeper

BundledSleeper::BundledSleeper(const TempDir& dir, const std::string& name,
                               const std::vector<std::pair<std::string, PlistValue>>& entries) {
    const fs::path bundle = dir / (name + ".app");
    makeBundle(bundle, infoPlist(entries), "sleeper", "/bin/sleep");
    start(bundle / "Contents/MacOS/sleeper");
}

BundledSleeper::BundledSleeper(const fs::path& program) { start(program); }

BundledSleeper::~BundledSleeper() {
    // Kills and reaps unless waitForEnd has already reaped.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        waitForEnd();
    }
}

void BundledSleeper::start(const fs::path& program) {
    std::string path = program.string(), seconds = "60";
    // posix_spawn takes non-const char*, so the path and the 60-second argument live in local
    // strings through the call.
    char* argv[] = {path.data(), seconds.data(), nullptr};
    // posix_spawn returns an error number instead of setting errno; nonzero means no child was
    // started.
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0)
        throw std::runtime_error("cannot start " + path);
    // Running applications are known by their running executable: wait until the image is in place.
    const fs::path image = fs::canonical(program);
    for (int i = 0; i < 5000; ++i) {
        std::error_code error;
        // Polls /proc/<pid>/exe up to 5000 times, 1 ms apart, until it resolves to the canonical
        // program path; before the exec completes it names this test process, and a read error
        // gives an empty path that never matches.
        if (fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error) == image) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("did not start " + path);
}

int BundledSleeper::waitForEnd() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    // Same mapping as Child::wait: 128 plus the signal number for a signal death.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool BundledSleeper::running() const {
    siginfo_t info{};
    // WNOHANG with WNOWAIT checks without reaping: si_pid stays 0 while the child has not ended,
    // and a failing waitid counts as not running.
    return !reaped_ && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

ProcessDetailRequest BundledSleeper::identity() const {
    const auto start = ProcessStat::startTimeOf(pid_);
    // Both start-time fields are 0 when ProcessStat cannot give the start time.
    return ProcessDetailRequest{pid_, start ? start->seconds : 0, start ? start->microseconds : 0};
}

std::string BundledSleeper::identityText() const {
    const ProcessDetailRequest request = identity();
    // A pid of 1234 started at 10 s and 500 µs gives "1234:10:500".
    return std::to_string(request.pid) + ":" + std::to_string(request.startSeconds) + ":" +
           std::to_string(request.startMicroseconds);
}

std::optional<std::string> replyPayload(const std::string& bytes) {
    if (bytes.size() < 4) return std::nullopt;
    const std::optional<std::uint32_t> length = SensorTransport::headerLength(bytes.substr(0, 4));
    // headerLength decodes the first four bytes, and the frame must end exactly after that many: a
    // header of 5 with 5 bytes after it passes, with 6 it does not.
    if (!length || bytes.size() != 4 + *length) return std::nullopt;
    return bytes.substr(4);
}

std::string framed(const std::string& body, std::optional<std::uint32_t> length) {
    // An explicit length lets a test announce a size other than the body's; otherwise the body's
    // size is cast to 32 bits.
    const auto header = SensorTransport::lengthHeader(length.value_or(static_cast<std::uint32_t>(body.size())));
    return std::string(header.data(), header.size()) + body;
}

// Takes the numeric names in /proc/<pid>/fd and returns the smallest number from 0 not among them:
// open {0, 1, 2, 4} gives 3.
int lowestFreeDescriptor(pid_t pid) {
    std::set<int> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        open.insert(std::stoi(entry.path().filename().string()));
    int free = 0;
    while (open.count(free) != 0) ++free;
    return free;
}

rlimit setSoftDescriptorLimit(pid_t pid, rlim_t soft) {
    // The old limits are read first so the hard limit can be kept and the caller can restore both.
    rlimit old {};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &old) != 0)
        throw std::system_error(errno, std::generic_category(), "prlimit");
    const rlimit lowered{soft, old.rlim_max};
    if (::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "prlimit");
    return old;
}

}  // namespace TessivaneSensors::Testing
