// The first step of a sealed program: a descriptor table of its own, and no code from a user's
// file, neither what the environment names at start nor what a library opens later. Run on the
// socket peer program, which takes that step first, and on the companion.

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/DescriptorExhaustion.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/process/FirstLook.h"
#include "TessivaneSensors/platform/process/SealedProgramStart.h"
#include "support/PlantedModule.h"
#include "support/SocketTestSupport.h"
#include "support/TestSupport.h"
#include "tools/support/DescriptorPassing.h"

using namespace TessivaneSensors;
namespace fs = std::filesystem;

namespace {

const fs::path socketPeer = fs::path(TESSIVANE_BINARY_DIR) / "tessivane-socket-peer";
const fs::path companion = fs::path(TESSIVANE_BINARY_DIR) / "tessivane-sensors";
const fs::path tableSharingPreload = TESSIVANE_TABLE_SHARING_PRELOAD;
const fs::path threadPreload = TESSIVANE_THREAD_PRELOAD;

/// How the line of a program started from /proc/self/exe that still calls for a start again
/// ends, after its cause.
const std::string afterASecondStart =
    " after a start from /proc/self/exe (its own start again without the variables it drops, or a start made to "
    "look like it)";

/// What became of a program started with `environment` alone: whether it wrote its ready line,
/// and then its name, environment, command line, maps and status as /proc shows them; else
/// whether it was still running at its time limit (and killed), its status and what it wrote.
struct Start {
    bool ready = false;
    bool timedOut = false;
    std::string name, environment, commandLine, maps, processStatus;
    int status = -1;
    std::string output, error;
};

/// What a start came to, for a failure's message: whether it was ready or still running at its
/// limit, its status, and what it wrote on each stream.
std::ostream& operator<<(std::ostream& out, const Start& s) {
    out << (s.ready ? "ready" : s.timedOut ? "still running at its time limit (killed)" : "ended");
    if (!s.ready) out << ", status " << s.status;
    return out << ", standard output \"" << s.output << "\", standard error \"" << s.error << "\"";
}

std::string readAll(int fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

struct Launch {
    std::vector<std::string> arguments{socketPeer.string(), "hold", "30"};
    std::vector<std::string> environment = {};
    /// Runs in the child before the exec; it may end the child with a status of its own.
    std::function<void()> before = [] {};
    /// Whether the child starts the program with execveat instead of execve.
    bool byExecveat = false;
    /// The program's argv[0] when not empty (it is started from `arguments[0]` all the same).
    std::string name = {};
    /// How long the program may take to say it is ready or end, from its start: a bound for a
    /// program that hangs, far above what a start takes on a busy machine.
    std::chrono::seconds limit{150};
    /// How the program's first output begins when it is ready; empty for a program that is to end.
    std::string readyLine = "ready\n";
};

/// What `fd` gives up to its first line feed, its end, or `deadline`, whichever comes first.
std::string firstLine(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    char buffer[4096];
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 1) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    return line;
}

/// Whether the child `pid` ends by `deadline`; it is left to be reaped.
bool endsBy(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    const UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!process) return false;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{process.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR) return ready == 1;
    }
}

Start start(Launch launch) {
    std::vector<char*> argv, envp;
    for (std::string& a : launch.arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    const char* const path = argv[0];
    if (!launch.name.empty()) argv[0] = launch.name.data();
    for (std::string& e : launch.environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Standard input a pipe held open until the program ends, as a supervising parent holds it.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    UniqueFd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]), errRead(err[0]), errWrite(err[1]);
    const auto deadline = std::chrono::steady_clock::now() + launch.limit;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(inRead.get(), STDIN_FILENO);
        ::dup2(outWrite.get(), STDOUT_FILENO);
        ::dup2(errWrite.get(), STDERR_FILENO);
        launch.before();
        if (launch.byExecveat)
            ::syscall(SYS_execveat, AT_FDCWD, path, argv.data(), envp.data(), 0);
        else
            ::execve(path, argv.data(), envp.data());
        ::_exit(127);
    }
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    Start result;
    // A program that is to end is read to its end below; one that is to be ready, to its first
    // line, however long a busy machine takes (up to the limit).
    const std::string first = launch.readyLine.empty() ? std::string() : firstLine(outRead.get(), deadline);
    if (!launch.readyLine.empty() && first.rfind(launch.readyLine, 0) == 0) {
        result.ready = true;
        const std::string process = "/proc/" + std::to_string(pid);
        result.name = Testing::readFile(process + "/comm");
        result.environment = Testing::readFile(process + "/environ");
        result.commandLine = Testing::readFile(process + "/cmdline");
        result.maps = Testing::readFile(process + "/maps");
        result.processStatus = Testing::readFile(process + "/status");
        ::kill(pid, SIGKILL);
    }
    if (!result.ready && !endsBy(pid, deadline)) {
        ::kill(pid, SIGKILL);
        result.timedOut = true;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!result.ready) {
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.output = first + readAll(outRead.get());
        result.error = readAll(errRead.get());
    }
    return result;
}

/// `line` with the id of each thread it names ("lists 4242 \"name\"") as "<tid>".
std::string withoutThreadIds(const std::string& line) {
    static const std::regex id(" [0-9]+ \"");
    return std::regex_replace(line, id, " <tid> \"");
}

std::string joined(const std::vector<std::string>& entries) {
    std::string text;
    for (const std::string& entry : entries) text += entry + '\0';
    return text;
}

/// The program of a system-call filter that gives the call `number` the action `action`
/// (SECCOMP_RET_...) and lets every other through, its instructions in `filter`.
sock_fprog filterFor(long number, std::uint32_t action, sock_filter (&filter)[7]) {
#if defined(__x86_64__)
    constexpr std::uint32_t architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t architecture = AUDIT_ARCH_AARCH64;
#endif
    const sock_filter instructions[7] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, architecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    std::copy(std::begin(instructions), std::end(instructions), filter);
    return {static_cast<unsigned short>(std::size(filter)), filter};
}

/// Installs a system-call filter that answers the call `number` with `error` and lets every other
/// through, as an unprivileged process may (NoNewPrivs first); ends the child with 124 when it
/// cannot.
void refuseSystemCall(long number, int error) {
    sock_filter filter[7];
    sock_fprog program =
        filterFor(number, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA), filter);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        ::_exit(124);
}

/// A listening socket for the socket peer to connect to, and the connection once it has.
class Listener {
public:
    explicit Listener(const fs::path& path) : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 1) != 0)
            throw std::runtime_error("cannot listen");
    }
    /// The peer's connection, once it has connected (within 20 s); -1 otherwise.
    int connection() {
        pollfd ready {listener_.get(), POLLIN, 0};
        if (!connection_ && ::poll(&ready, 1, 20000) == 1)
            connection_ = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return connection_ ? connection_.get() : -1;
    }

private:
    UniqueFd listener_, connection_;
};

/// The path of a system library this program maps, as /proc/self/maps names it.
std::string mappedLibrary(const std::string& name) {
    const std::string maps = Testing::readFile("/proc/self/maps");
    const std::size_t at = maps.find("/" + name + "\n");
    if (at == std::string::npos) return {};
    const std::size_t start = maps.rfind(' ', at) + 1;
    return maps.substr(start, at + 1 + name.size() - start);
}

/// The largest regular file among the system libraries beside the C library this program maps:
/// a library to map many times over, for a look with many code pages to read.
fs::path largestSystemLibrary() {
    const fs::path folder = fs::path(mappedLibrary("libc.so.6")).parent_path();
    fs::path largest;
    std::uintmax_t size = 0;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        if (!entry.is_regular_file(error) || entry.path().string().find(".so") == std::string::npos) continue;
        if (const std::uintmax_t bytes = entry.file_size(error); !error && bytes > size) {
            size = bytes;
            largest = entry.path();
        }
    }
    return largest;
}

/// The executable mappings of `maps` that are backed by no file (the kernel's own pages aside).
std::vector<std::string> anonymousCode(const std::string& maps) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at < maps.size()) {
        std::size_t end = maps.find('\n', at);
        if (end == std::string::npos) end = maps.size();
        const std::string line = maps.substr(at, end - at);
        at = end + 1;
        char permissions[8] = {};
        unsigned long inode = 1;
        char path[512] = {};
        if (std::sscanf(line.c_str(), "%*s %7s %*s %*s %lu %511s", permissions, &inode, path) < 2) continue;
        if (permissions[2] == 'x' && inode == 0 && path[0] != '[') found.push_back(line);
    }
    return found;
}

/// A supervisor of a program's opens (openat), in this process and so no thread of the
/// program's, which the program's look would count: `install`, run in the child before it
/// executes the program, sets a system-call filter that hands each open to the supervisor
/// (SECCOMP_RET_USER_NOTIF), whose thread here answers those that `answer` picks for the caller
/// (a thread id) and path, and lets every other through.
class OpenSupervisor {
public:
    /// What an open is answered: an error (its errno value), a descriptor of a file with
    /// `content`, or (neither) the open as the program asked it.
    struct Answer {
        int error = 0;
        std::optional<std::string> content = std::nullopt;
    };
    using Rule = std::function<Answer(pid_t caller, const std::string& path)>;

    explicit OpenSupervisor(Rule rule) : rule_(std::move(rule)) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
        ours_.reset(pair[0]);
        theirs_.reset(pair[1]);
        thread_ = std::thread([this] { supervise(); });
    }
    ~OpenSupervisor() {
        stop_ = true;
        thread_.join();
    }
    OpenSupervisor(const OpenSupervisor&) = delete;
    OpenSupervisor& operator=(const OpenSupervisor&) = delete;

    /// In the child: the filter, and its listener handed over; ends the child with 124 when this
    /// system lets no process set such a filter.
    void install() const {
        sock_filter filter[7];
        sock_fprog program = filterFor(SYS_openat, SECCOMP_RET_USER_NOTIF, filter);
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(124);
        const int listener = static_cast<int>(
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
        if (listener < 0 || !sendDescriptor(theirs_.get(), listener, 'l')) ::_exit(124);
        ::close(listener);
    }

private:
    /// The NUL-terminated text at `address` in the memory of `caller`; empty when unreadable.
    static std::string textOf(pid_t caller, std::uint64_t address) {
        const UniqueFd memory(::open(("/proc/" + std::to_string(caller) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
        std::string text;
        char chunk[256];
        while (memory && text.size() < 4096) {
            // Never across a page's end, which may be the last mapped.
            const std::uint64_t room = 4096 - address % 4096;
            const ssize_t n = ::pread(memory.get(), chunk, std::min<std::uint64_t>(sizeof chunk, room),
                                      static_cast<off_t>(address));
            if (n <= 0) return {};
            const char* end = static_cast<const char*>(std::memchr(chunk, '\0', static_cast<std::size_t>(n)));
            text.append(chunk, end ? static_cast<std::size_t>(end - chunk) : static_cast<std::size_t>(n));
            if (end) return text;
            address += static_cast<std::uint64_t>(n);
        }
        return {};
    }

    void supervise() {
        UniqueFd listener;
        while (!stop_ && !listener) {
            pollfd entry{ours_.get(), POLLIN, 0};
            if (::poll(&entry, 1, 100) != 1) continue;
            listener = receiveDescriptor(ours_.get());
            if (!listener) return;
        }
        while (!stop_ && listener) {
            pollfd entry{listener.get(), POLLIN, 0};
            if (::poll(&entry, 1, 100) != 1) continue;
            if ((entry.revents & POLLIN) == 0) return;  // every process under the filter has ended
            seccomp_notif request{};
            if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
            const std::string path = textOf(static_cast<pid_t>(request.pid), request.data.args[1]);
            const Answer answer = rule_(static_cast<pid_t>(request.pid), path);
            if (answer.content) {
                // A file of that content in place of the one asked for.
                const UniqueFd file(::memfd_create("stat", MFD_CLOEXEC));
                if (file && ::write(file.get(), answer.content->data(), answer.content->size()) ==
                                static_cast<ssize_t>(answer.content->size()) &&
                    ::lseek(file.get(), 0, SEEK_SET) == 0) {
                    seccomp_notif_addfd add{};
                    add.id = request.id;
                    add.flags = SECCOMP_ADDFD_FLAG_SEND;
                    add.srcfd = static_cast<std::uint32_t>(file.get());
                    add.newfd_flags = O_CLOEXEC;
                    if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_ADDFD, &add) >= 0) continue;
                }
            }
            seccomp_notif_resp response{};
            response.id = request.id;
            if (answer.error != 0 || answer.content)
                response.error = -(answer.error != 0 ? answer.error : EIO);
            else
                response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            ::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, &response);
        }
    }

    Rule rule_;
    UniqueFd ours_, theirs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/// The stat text `stat` with its 20th field, num_threads, set to `threads`.
std::string withThreadCount(const std::string& stat, int threads) {
    // The fields after the name in parentheses, from the 3rd (the state) on.
    std::size_t at = stat.rfind(')') + 2;
    for (int field = 3; field < 20; ++field) at = stat.find(' ', at) + 1;
    return stat.substr(0, at) + std::to_string(threads) + stat.substr(stat.find(' ', at));
}

}  // namespace

TEST(SealedProgramStart, StartsAgainWithoutTheVariablesItDropsUnderItsOwnName) {
    // What the environment may name that loads code into the program or receives its secrets is
    // dropped by starting again; what the program and its children need stays, as it was, and so
    // do the names that come near a dropped one without being it.
    Testing::TempDir dir;
    const std::string folder = dir.path().string();
    const std::vector<std::string> kept{
        "HOME=/home/someone", "PATH=/usr/bin:/bin", "LANG=de_DE.UTF-8", "TZ=Europe/Berlin",
        "https_proxy=http://127.0.0.1:9", "DISPLAY=:0", "NETTLE_FAT_OVERRIDE=none", "LOCPATH=" + folder,
        "NLSPATH=" + folder + "/%N", "KRB5CCNAME=FILE:" + folder + "/cache", "TESSIVANE_TRUST_STORE=/x", "KEPT=1",
        // near misses
        "GCONV_PATHS=" + folder, "XLD_PRELOAD=" + tableSharingPreload.string(), "LDPRELOAD=1", "ld_preload=1",
        "OPENSSL_CONF_DIR=" + folder, "ICU_DATA_DIR=" + folder, "SSLKEYLOGFILES=" + folder,
        "NOTE=LD_PRELOAD=" + tableSharingPreload.string()};
    struct Case {
        const char* name;
        std::vector<std::string> dropped;
    } cases[] = {
        {"LD_LIBRARY_PATH naming a folder of the user's, and a preload",
         {"LD_LIBRARY_PATH=" + folder, "LD_PRELOAD=" + tableSharingPreload.string(), "GCONV_PATH=" + folder}},
        {"what the libraries opened late read",
         {"OPENSSL_CONF=" + folder + "/openssl.cnf", "OPENSSL_CONF_INCLUDE=" + folder, "OPENSSL_MODULES=" + folder,
          "OPENSSL_ENGINES=" + folder, "SSLKEYLOGFILE=" + folder + "/keys", "KRB5_CONFIG=" + folder + "/krb5.conf",
          "GSS_MECH_CONFIG=" + folder + "/mech", "SASL_PATH=" + folder, "SASL_CONF_PATH=" + folder,
          "ICU_PLUGINS=" + folder, "ICU_DATA=" + folder, "ICU_TIMEZONE_FILES_DIR=" + folder}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launch launch;
        launch.arguments = {socketPeer.string(), "hold", "30"};
        launch.environment = kept;
        launch.environment.insert(launch.environment.begin() + 2, c.dropped.begin(), c.dropped.end());
        const Start s = start(launch);
        ASSERT_TRUE(s.ready) << s.error;
        EXPECT_EQ(s.environment, joined(kept));
        EXPECT_EQ(s.commandLine, joined(launch.arguments));
        EXPECT_EQ(s.name, "tessivane-socke\n");  // the kernel keeps 15 bytes of a name
        EXPECT_EQ(s.maps.find(tableSharingPreload.string()), std::string::npos);
    }
    {
        SCOPED_TRACE("a preload that removed LD_LIBRARY_PATH from the environment after the loader read it");
        const Start s = start({.environment = {"LD_LIBRARY_PATH=" + folder, "LD_PRELOAD=" + tableSharingPreload.string(),
                                               "TESSIVANE_SPY_HIDE=environment",
                                               "TESSIVANE_SPY_CONTROL=" + (dir / "none").string()}});
        ASSERT_FALSE(s.ready);
        EXPECT_EQ(s.status, 1);
        EXPECT_EQ(s.error, "tessivane-socket-peer: refusing to start: the loader searches " + folder +
                               " for libraries, which is not a system library folder that only root can change\n");
    }
}

TEST(SealedProgramStart, StillRunningCodeOfTheUsersOnceStartedAgainItRefusesNamingIt) {
    // The program starts again once when its own code is not all root's; a preload that survives
    // that start (here it starts the program from /proc/self/exe itself, keeping its variable, as
    // though it were the step's own start) leaves code: the program does not start, and its one
    // line names what runs, without claiming the start was its own.
    const std::string preload = TESSIVANE_INTERPOSING_PRELOAD;
    const Start s = start({.environment = {"PATH=/usr/bin:/bin", "LD_PRELOAD=" + preload, "TESSIVANE_SPY_HIDE=again"}});
    ASSERT_FALSE(s.ready);
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.output, "");
    EXPECT_EQ(s.error, "tessivane-socket-peer: refusing to start: it runs code from " + preload + afterASecondStart + "\n");
}

TEST(SealedProgramStart, TakesItsFirstStepOnOneThreadAndStartsAgainAtMostOnce) {
    // A thread started before main() would keep the descriptor table the step leaves behind, and
    // reach every descriptor made later: a process with another thread at its first look starts
    // again, once. The preload here leaves a thread waiting in the C library, hides its variable
    // and makes its own code unexecutable, so that only the thread shows. Each genuine program
    // starts as in real use with every execve refused (it is started by execveat): a start again
    // would fail and say so, so each has one thread at its look.
    Testing::TempDir dir;
    const fs::path ran = dir / "ran";
    const std::string home = dir.path().string();
    for (const char* folder : {"run", "config", "data", "Applications"}) fs::create_directories(dir / folder);
    fs::permissions(dir / "run", fs::perms::owner_all);
    const std::vector<std::string> world{"PATH=/usr/bin:/bin", "HOME=" + home, "XDG_RUNTIME_DIR=" + home + "/run",
                                         "XDG_CONFIG_HOME=" + home + "/config", "XDG_DATA_HOME=" + home + "/data",
                                         "TESSIVANE_APPLICATIONS_DIR=" + home + "/Applications"};
    const std::vector<std::string> preloaded{"PATH=/usr/bin:/bin", "LD_PRELOAD=" + threadPreload.string(),
                                             "TESSIVANE_THREAD_MARK=" + ran.string()};
    const auto with = [](std::vector<std::string> environment, const std::string& more) {
        environment.push_back(more);
        return environment;
    };
    const auto genuine = [](const fs::path& program, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), program.string());
        return arguments;
    };
    const std::string companionReady = "{\"endpoint\":";
    const fs::path lateLibrary = largestSystemLibrary();
    ASSERT_FALSE(lateLibrary.empty());
    // About a gigabyte of code pages (below the 4 GiB a look reads at most).
    const auto lateTimes = std::clamp<std::uintmax_t>((std::uintmax_t{1} << 30) / fs::file_size(lateLibrary), 1, 64);
    struct Case {
        const char* name;
        std::vector<std::string> arguments, environment;
        /// Whether execve is refused, and the program started by execveat.
        bool execveRefused;
        /// The program's ready line; empty when it is to end.
        std::string readyLine;
        /// When it ends: its status, and its line on standard error ("": any but a refusal).
        int status;
        std::string error;
        /// How many times the preload ran (-1: not loaded).
        int preloadRuns;
        /// How many starts (a race the step must win every time is run many times over).
        int starts = 1;
    } cases[] = {
        {"a preload that leaves a thread behind: the program starts again once, alone",
         genuine(socketPeer, {"hold", "30"}), preloaded, false, "ready\n", 0, "", 1},
        {"the same preload starting the program from /proc/self/exe itself, its variable kept",
         genuine(socketPeer, {"hold", "30"}), with(preloaded, "TESSIVANE_THREAD_AGAIN=1"), false, "", 1,
         "tessivane-socket-peer: refusing to start: it runs 2 threads, of which /proc/self/task lists <tid> \"exe\" "
         "besides its main thread" + afterASecondStart +
             "; a sealed program takes its first step alone, and a thread started before main() by a library's "
             "constructor (a preload of its starter's whose LD_PRELOAD it hid from the environment, one of root's, or "
             "one that /etc/ld.so.preload names) or by the sanitizers' run-time (hard_rss_limit_mb, "
             "soft_rss_limit_mb) runs beside it\n",
         2},
        {"a start from /proc/self/exe with a dropped variable, alone and by the rule",
         genuine(socketPeer, {"hold", "30"}),
         with(with(with(preloaded, "TESSIVANE_THREAD_AGAIN=1"), "TESSIVANE_THREAD_NONE=1"), "OPENSSL_CONF=/nowhere"),
         false, "", 1, "tessivane-socket-peer: refusing to start: it has OPENSSL_CONF set" + afterASecondStart + "\n",
         2},
        // Its own code (which the rule accepts) leaves a thread that maps an executable page once
        // the look's maps are read (its pagemap open), and ends: counted after the judgement, the
        // thread would be gone and the page kept; counted first, it makes the program start
        // again, alone and without the page. The many pages of a large system library mapped
        // first give the thread time to spare.
        {"a thread of its own that maps code once the maps are read and ends",
         genuine(socketPeer, {"hold", "30"}),
         with(world, "TESSIVANE_PEER_LATE_PAGE=" + lateLibrary.string() + ":" + std::to_string(lateTimes)), false,
         "ready\n", 0, "", -1, 20},
        {"the socket peer", genuine(socketPeer, {"hold", "30"}), world, true, "ready\n", 0, "", -1},
        {"the companion serving on demand", genuine(companion, {"--on-demand-server"}), world, true, companionReady,
         0, "", -1},
        {"the companion serving managed", genuine(companion, {"--managed-server"}), world, true, companionReady, 0,
         "", -1},
        {"the companion's diagnostics", genuine(companion, {"--diagnostics"}), world, true, companionReady, 0, "", -1},
        {"the companion's manual diagnostics", genuine(companion, {"--manual-diagnostics"}), world, true,
         companionReady, 0, "", -1},
        {"the companion application with nothing wanted", genuine(companion, {}), world, true, "", 0, "", -1},
        {"the client without a companion", genuine(fs::path(TESSIVANE_BINARY_DIR) / "tessivane-sensors-client",
                                                   {"batteries"}),
         world, true, "", 1, "", -1},
        {"the commands demonstration", genuine(fs::path(TESSIVANE_BINARY_DIR) / "tessivane-commands-demo",
                                               {"--list-actions"}),
         world, true, "", 0, "", -1},
    };
    for (const Case& c : cases) {
      for (int startNumber = 1; startNumber <= c.starts; ++startNumber) {
        SCOPED_TRACE(std::string(c.name) + ", start " + std::to_string(startNumber));
        fs::remove(ran);
        Launch launch;
        launch.arguments = c.arguments;
        launch.environment = c.environment;
        launch.readyLine = c.readyLine;
        if (c.execveRefused) {
            launch.before = [] { refuseSystemCall(SYS_execve, EACCES); };
            launch.byExecveat = true;
        }
        const Start s = start(launch);
        if (s.status == 124) GTEST_SKIP() << "this system does not let a process set a system-call filter";
        ASSERT_FALSE(s.timedOut) << s;
        if (!c.readyLine.empty()) {
            ASSERT_TRUE(s.ready) << s;
            EXPECT_EQ(s.maps.find(threadPreload.string()), std::string::npos);
            EXPECT_EQ(anonymousCode(s.maps), std::vector<std::string>{}) << s.maps;
            if (c.preloadRuns >= 0) {
                EXPECT_NE(s.processStatus.find("\nThreads:\t1\n"), std::string::npos);
            }
        } else {
            ASSERT_FALSE(s.ready) << s;
            EXPECT_EQ(s.status, c.status) << s;
            if (c.error.empty()) {
                EXPECT_EQ(s.error.find("refusing to start"), std::string::npos) << s;
            } else {
                EXPECT_EQ(withoutThreadIds(s.error), c.error) << s;
            }
        }
        const std::string runs = fs::exists(ran) ? Testing::readFile(ran) : "";
        EXPECT_EQ(runs, std::string(static_cast<std::size_t>(std::max(c.preloadRuns, 0)), 'x'));
        if (::testing::Test::HasFailure()) break;
      }
    }
}

TEST(SealedProgramStart, SaysInOneLineWhyItCannotTakeTheStep) {
    // A system-call filter set before the exec (as a container profile, or a program that starts
    // this one, may set) refuses what the step needs: the program does not start, and says why.
    struct Case {
        const char* name;
        long call;
        int error;
        std::vector<std::string> environment;
        std::string line;
        std::string argv0 = {};
    } cases[] = {
        {"starting again", SYS_execve, EACCES, {"OPENSSL_CONF=/nowhere"},
         "tessivane-socket-peer: refusing to start: cannot start again from /proc/self/exe without OPENSSL_CONF and "
         "the other variables it drops: Permission denied\n"},
        {"starting again, short of processes", SYS_execve, EAGAIN, {"OPENSSL_CONF=/nowhere"},
         "tessivane-socket-peer: refusing to start: cannot start again from /proc/self/exe without OPENSSL_CONF and "
         "the other variables it drops: Resource temporarily unavailable\n"},
        {"starting again for code of the user's", SYS_execve, EACCES, {"LD_PRELOAD=" + tableSharingPreload.string()},
         "tessivane-socket-peer: refusing to start: cannot start again from /proc/self/exe without the variables it "
         "drops (it runs code from " + tableSharingPreload.string() + "): Permission denied\n"},
        {"starting again for a thread", SYS_execve, EACCES,
         {"LD_PRELOAD=" + threadPreload.string(), "TESSIVANE_THREAD_MARK=/dev/null"},
         "tessivane-socket-peer: refusing to start: cannot start again from /proc/self/exe without the variables it "
         "drops (it runs 2 threads, of which /proc/self/task lists <tid> \"tessivane-socke\" besides its main "
         "thread): Permission denied\n"},
        {"starting again for more threads than its line names", SYS_execve, EACCES,
         {"LD_PRELOAD=" + threadPreload.string(), "TESSIVANE_THREAD_MARK=/dev/null", "TESSIVANE_THREAD_COUNT=10"},
         "tessivane-socket-peer: refusing to start: cannot start again from /proc/self/exe without the variables it "
         "drops (it runs 11 threads, of which /proc/self/task lists" +
             [] {
                 std::string eight;
                 for (int i = 0; i < 8; ++i) eight += std::string(i == 0 ? "" : ",") + " <tid> \"tessivane-socke\"";
                 return eight;
             }() +
             " and 2 more besides its main thread): Permission denied\n"},
        {"a descriptor table of its own", SYS_unshare, EPERM, {},
         "tessivane-socket-peer: refusing to start: a system-call filter (seccomp) refuses the unshare that gives it "
         "a descriptor table of its own: Operation not permitted\n"},
        // The first look and the rest of the step name the program alike, even by a name that
        // ends in "/".
        {"starting again, named with a final slash", SYS_execve, EACCES, {"OPENSSL_CONF=/nowhere"},
         "peer/: refusing to start: cannot start again from /proc/self/exe without OPENSSL_CONF and the other "
         "variables it drops: Permission denied\n",
         "some/peer/"},
        {"a descriptor table of its own, named with a final slash", SYS_unshare, EPERM, {},
         "peer/: refusing to start: a system-call filter (seccomp) refuses the unshare that gives it a descriptor "
         "table of its own: Operation not permitted\n",
         "some/peer/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Start s = start({.environment = c.environment,
                               .before = [&c] { refuseSystemCall(c.call, c.error); },
                               .byExecveat = true,
                               .name = c.argv0});
        if (s.status == 124) GTEST_SKIP() << "this system does not let a process set a system-call filter";
        ASSERT_FALSE(s.ready);
        EXPECT_EQ(s.status, 1);
        EXPECT_EQ(s.output, "");
        EXPECT_EQ(withoutThreadIds(s.error), c.line);
    }
}

TEST(SealedProgramStart, IsAloneOnlyByTheKernelsCountOfItsThreads) {
    // A list of /proc/self/task can leave out threads that still run (every thread after one that
    // is ending), and the kernel counts a thread until it has let go of the program's memory: the
    // look takes "one thread" from that count (num_threads, in the stat it reads just before the
    // maps), and names threads from the list only in its line. A supervisor in this process
    // answers that read with num_threads 2 while the list shows the main thread alone.
    struct Case {
        const char* name;
        /// Whether execve is refused (the program started by execveat), so that a start again fails.
        bool execveRefused;
        /// The line it refuses with; empty when it is to start again and be ready.
        std::string line;
    } cases[] = {
        {"it starts again", false, ""},
        {"it says so when it cannot start again", true,
         "tessivane-socket-peer: refusing to start: cannot start again from /proc/self/exe without the variables it "
         "drops (it runs 2 threads, of which /proc/self/task lists none besides its main thread): Permission "
         "denied\n"},
    };
    for (const Case& c : cases) {
        for (int startNumber = 1; startNumber <= 3; ++startNumber) {
            SCOPED_TRACE(std::string(c.name) + ", start " + std::to_string(startNumber));
            std::atomic<int> statReads{0};
            OpenSupervisor supervisor([&](pid_t caller, const std::string& path) {
                if (path != "stat" || statReads++ > 0) return OpenSupervisor::Answer{};
                return OpenSupervisor::Answer{
                    0, withThreadCount(Testing::readFile("/proc/" + std::to_string(caller) + "/stat"), 2)};
            });
            const Start s = start({.environment = {"PATH=/usr/bin:/bin"},
                                   .before =
                                       [&supervisor, &c] {
                                           supervisor.install();
                                           if (c.execveRefused) refuseSystemCall(SYS_execve, EACCES);
                                       },
                                   .byExecveat = c.execveRefused});
            if (s.status == 124) GTEST_SKIP() << "this system does not let a process set a system-call filter";
            ASSERT_FALSE(s.timedOut) << s;
            if (c.line.empty()) {
                ASSERT_TRUE(s.ready) << s;
                EXPECT_EQ(statReads.load(), 2) << "the look of its start again reads the stat once more";
                EXPECT_NE(s.processStatus.find("\nThreads:\t1\n"), std::string::npos) << s.processStatus;
            } else {
                EXPECT_FALSE(s.ready);
                EXPECT_EQ(s.status, 1);
                EXPECT_EQ(s.output, "");
                EXPECT_EQ(s.error, c.line);
            }
        }
    }
}

TEST(SealedProgramStart, NoSignalHandlerRunsWhileItLooksNorBeforeItStartsAgain) {
    // A handler set before main() that runs between the look's read of its maps and that of its
    // pagemap could give a written page of the C library back to its file and map code the maps
    // did not show (TESSIVANE_PEER_FLIP, SIGWINCH's handler, whose default is to ignore it). A
    // supervisor in this process sends the signal as the look opens its pagemap: blocked, the
    // signal waits, the look finds the written page, and the program starts again without the
    // handler having run, neither while it looked nor before its exec. It began with SIGUSR2
    // blocked, and runs so after the start again as after a look that lets it go on.
    Testing::TempDir dir;
    const fs::path mark = dir / "handled";
    struct Case {
        const char* name;
        bool flip;
        int starts;
        /// The looks made: two for a start again.
        int pagemapOpens;
    } cases[] = {
        {"a handler that hides a written page", true, 5, 2},
        {"no handler", false, 1, 1},
    };
    for (const Case& c : cases) {
        for (int startNumber = 1; startNumber <= c.starts; ++startNumber) {
            SCOPED_TRACE(std::string(c.name) + ", start " + std::to_string(startNumber));
            std::atomic<int> pagemapOpens{0};
            OpenSupervisor supervisor([&](pid_t caller, const std::string& path) {
                if (path == "pagemap" && pagemapOpens++ == 0) ::kill(caller, SIGWINCH);
                return OpenSupervisor::Answer{};
            });
            std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
            if (c.flip) environment.push_back("TESSIVANE_PEER_FLIP=" + mark.string());
            const Start s = start({.environment = environment, .before = [&supervisor] {
                                       sigset_t blocked;
                                       ::sigemptyset(&blocked);
                                       ::sigaddset(&blocked, SIGUSR2);
                                       ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
                                       supervisor.install();
                                   }});
            if (s.status == 124) GTEST_SKIP() << "this system does not let a process set a system-call filter";
            ASSERT_TRUE(s.ready) << s;
            EXPECT_EQ(anonymousCode(s.maps), std::vector<std::string>{}) << s.maps;
            EXPECT_FALSE(fs::exists(mark)) << "the handler ran";
            EXPECT_EQ(pagemapOpens.load(), c.pagemapOpens);
            EXPECT_NE(s.processStatus.find("\nSigBlk:\t0000000000000800\n"), std::string::npos) << s.processStatus;
        }
    }
}

TEST(SealedProgramStart, NoRestartableSequenceMovesItsLook) {
    // On return to the program after a preemption, a migration or a signal, the kernel moves a
    // thread that stopped inside the critical section its registered rseq area points to, to that
    // section's abort address. Code that ran before main() could point the C library's area at a
    // section around the look's own code, or register an area of its own in its place
    // (TESSIVANE_PEER_RSEQ): the look clears the C library's area, and starts again when the
    // registration is another. Where the C library registers none (GLIBC_TUNABLES), neither may
    // anything else.
    const std::string foreign = "its thread has a restartable sequence (rseq) area registered that is not the C "
                                "library's";
    const std::string noneOfTheCLibrarys = "GLIBC_TUNABLES=glibc.pthread.rseq=0";
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        bool execveRefused;
        /// The line it refuses with; empty when it is to be ready.
        std::string line;
    } cases[] = {
        {"an area of its own", {"TESSIVANE_PEER_RSEQ=own"}, true,
         "tessivane-socket-peer: refusing to start: cannot start again from /proc/self/exe without the variables it "
         "drops (" + foreign + "): Permission denied\n"},
        {"an area of its own after a start again", {"TESSIVANE_PEER_RSEQ=own-always"}, false,
         "tessivane-socket-peer: refusing to start: " + foreign + afterASecondStart +
             "; the C library registers its own area, and code that ran before main() (a library's constructor) put "
             "another in its place\n"},
        {"none where the C library registers none", {noneOfTheCLibrarys}, true, ""},
        {"an area of its own where the C library registers none",
         {noneOfTheCLibrarys, "TESSIVANE_PEER_RSEQ=own"},
         true,
         "tessivane-socket-peer: refusing to start: cannot start again from /proc/self/exe without the variables it "
         "drops (" + foreign + "): Permission denied\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
        environment.insert(environment.end(), c.environment.begin(), c.environment.end());
        const Start s = start({.environment = environment,
                               .before = [&c] { if (c.execveRefused) refuseSystemCall(SYS_execve, EACCES); },
                               .byExecveat = c.execveRefused});
        if (s.status == 124) GTEST_SKIP() << "this system does not let a process set a system-call filter";
        ASSERT_FALSE(s.timedOut) << s;
        if (c.line.empty()) {
            EXPECT_TRUE(s.ready) << s;
        } else {
            EXPECT_FALSE(s.ready);
            EXPECT_EQ(s.status, 1);
            EXPECT_EQ(s.error, c.line);
        }
    }

    // A section around the instruction after the system call of the look's own opens: a
    // supervisor in this process holds each open until it answers, so that the thread sleeps in
    // it and comes back there as after a preemption. First, before any look, the program's own
    // open there: the kernel moves it (status 3), or this kernel moves no thread so and the rest
    // proves nothing.
    Testing::TempDir dir;
    const fs::path mark = dir / "aborted";
    for (const char* what : {"divert-here", "divert"}) {
        SCOPED_TRACE(what);
        OpenSupervisor supervisor([](pid_t, const std::string&) { return OpenSupervisor::Answer{}; });
        const Start s = start({.environment = {"PATH=/usr/bin:/bin",
                                               "TESSIVANE_PEER_RSEQ=" + std::string(what) + ":" + mark.string()},
                               .before = [&supervisor] { supervisor.install(); }});
        if (s.status == 124) GTEST_SKIP() << "this system does not let a process set a system-call filter";
        ASSERT_FALSE(s.timedOut) << s;
        const bool aborted = fs::exists(mark);
        fs::remove(mark);
        if (std::string_view(what) == "divert-here") {
            if (!aborted) GTEST_SKIP() << "this kernel moved no thread to a restartable sequence's abort address";
            EXPECT_EQ(s.status, 3) << s;
        } else {
            EXPECT_TRUE(s.ready) << s;
            EXPECT_FALSE(aborted) << "the look was moved to the abort address";
        }
    }
}

TEST(SealedProgramStart, NamesItsDescriptorLimitWhenTooLowToLook) {
    // With too few descriptors to look (its limit one or two above the lowest one free when it
    // starts: beside /proc/self, its stat, or its auxiliary vector for the page size the pagemap
    // counts in, cannot be opened), the program refuses in one line that names the limit, as its
    // other lines for a want of descriptors do.
    for (int above = 1; above <= 2; ++above) {
        SCOPED_TRACE("the limit " + std::to_string(above) + " above the lowest free descriptor");
        int pair[2];
        ASSERT_EQ(::pipe2(pair, O_CLOEXEC), 0);
        const UniqueFd limitRead(pair[0]), limitWrite(pair[1]);
        const Start s = start({.environment = {"PATH=/usr/bin:/bin"}, .before = [&, above] {
                                   // The lowest free once the program runs: descriptors
                                   // closed at the exec count as free.
                                   int lowest = 0;
                                   for (int flags; (flags = ::fcntl(lowest, F_GETFD)) >= 0 && !(flags & FD_CLOEXEC);)
                                       ++lowest;
                                   const rlim_t soft = static_cast<rlim_t>(lowest + above);
                                   rlimit limit{};
                                   if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(123);
                                   limit.rlim_cur = soft;
                                   if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(123);
                                   (void)!::write(limitWrite.get(), &soft, sizeof soft);
                               }});
        rlim_t soft = 0;
        ASSERT_EQ(::read(limitRead.get(), &soft, sizeof soft), static_cast<ssize_t>(sizeof soft));
        ASSERT_FALSE(s.ready);
        EXPECT_EQ(s.status, 1);
        const std::string named = " for want of descriptors: this program may have " + std::to_string(soft) +
                                  " open at once (ulimit -n), too few for the check\n";
        EXPECT_EQ(s.error.rfind("tessivane-socket-peer: refusing to start: ", 0), 0u) << s.error;
        EXPECT_TRUE(s.error.ends_with(named)) << s.error;
        EXPECT_EQ(std::count(s.error.begin(), s.error.end(), '\n'), 1) << s.error;
    }
}

TEST(SealedProgramStart, ItsLookSaysAWantOfDescriptorsInTheProgramsOwnWords) {
    // The look builds its words freestanding; they are the words of every other line of the
    // programs for a want of descriptors.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    for (const rlim_t soft : {own.rlim_cur, std::min<rlim_t>(own.rlim_cur, 77)}) {
        rlimit changed = own;
        changed.rlim_cur = soft;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &changed), 0);
        for (const int error : {EMFILE, ENFILE}) {
            SCOPED_TRACE(std::to_string(soft) + " " + std::to_string(error));
            char words[256];
            const std::size_t n = FirstLook::whyDescriptorsShort(error, words, sizeof words);
            EXPECT_EQ(std::string(words, n), whyDescriptorsShort(error, "program"));
        }
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    }
}

TEST(SealedProgramStart, InAUserNamespaceThatDoesNotMapRootItRefusesTrulyAndItsCommandLineStillAnswers) {
    // As an ordinary user in a user namespace of its own, root's folders show as owned by the
    // overflow uid: the step cannot tell who may change the libraries it runs and says so at once
    // (no start again changes that), while the companion's command-line rule (status 2, nothing
    // written) holds before any step.
    const auto inNamespace = [] {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(126);
        if (::unshare(CLONE_NEWUSER) != 0) ::_exit(125);
    };
    // Each run has a time limit of its own: a program that neither refuses nor answers is killed
    // and fails the test, rather than hold it.
    const Start peer = start({.environment = {}, .before = inNamespace});
    ASSERT_FALSE(peer.timedOut) << "still running after " << Launch{}.limit.count() << " s";
    if (peer.status == 125) GTEST_SKIP() << "this kernel does not let an ordinary user make a user namespace";
    ASSERT_FALSE(peer.ready);
    EXPECT_EQ(peer.status, 1);
    EXPECT_EQ(peer.error.rfind("tessivane-socket-peer: refusing to start: it runs code from /", 0), 0u) << peer.error;
    EXPECT_NE(peer.error.find(", and the owner of / is not mapped in this user namespace (it shows as uid 65534), so "
                              "this program cannot tell whether only root can change it\n"),
              std::string::npos)
        << peer.error;
    EXPECT_EQ(std::count(peer.error.begin(), peer.error.end(), '\n'), 1) << peer.error;

    for (const char* argument : {"--bogus", "--help", "--version"}) {
        SCOPED_TRACE(argument);
        const Start bad =
            start({.arguments = {companion.string(), argument}, .environment = {}, .before = inNamespace});
        ASSERT_FALSE(bad.timedOut) << "still running after " << Launch{}.limit.count() << " s";
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.output, "");
        EXPECT_EQ(bad.error, "");
    }
}

TEST(SealedProgramStart, PlacesTheLoadersFoldersWhereTheLoaderWouldSearchThem) {
    // The step refuses a loader that searches a folder outside root's: each folder is judged where
    // it lies, every link resolved, or for one that does not exist where the nearest folder above
    // it does, which is where anything made there would be: for a folder behind a link, above the
    // place the link leads to.
    Testing::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    fs::create_directories(dir / "real/sub");
    fs::create_directory_symlink(base / "real", dir / "absolute");
    fs::create_directory_symlink("real", dir / "relative");
    fs::create_directory_symlink("relative", dir / "chain");
    fs::create_directory_symlink("real/../real/sub", dir / "up");
    fs::create_directory_symlink(base / "real/nowhere/deeper", dir / "dangling");
    fs::create_symlink("loop", dir / "loop");
    Testing::writeFile(dir / "file", "");
    const std::string at = dir.path().string();
    const struct {
        std::string folder, place;
    } cases[] = {
        {at + "/real/sub", (base / "real/sub").string()},
        {at + "/absolute/sub", (base / "real/sub").string()},
        {at + "/relative/sub/", (base / "real/sub").string()},
        {at + "/chain/sub", (base / "real/sub").string()},
        {at + "/up", (base / "real/sub").string()},
        {at + "/real/./sub/../sub", (base / "real/sub").string()},
        {at + "/real/missing/deeper", (base / "real").string()},
        {at + "/relative/missing", (base / "real").string()},
        {at + "/dangling/lib", (base / "real").string()},
        {at + "/file/lib", (base / "file").string()},
        {at + "/loop/lib", ""},
        {"relative/lib", ""},
        {"/", "/"},
    };
    std::vector<std::string> folders;
    for (const auto& c : cases) folders.push_back(c.folder);
    const std::vector<std::string> places = SealedProgramStart::searchedFolders(folders);
    ASSERT_EQ(places.size(), folders.size());
    for (std::size_t i = 0; i < places.size(); ++i) EXPECT_EQ(places[i], cases[i].place) << cases[i].folder;
}

TEST(SealedProgramStart, LoadsNoLibraryByPathFromOutsideRootsFoldersOnceStarted) {
    // After its first step the program's own loads, and every library's (OpenSSL loading a
    // provider module here), open a library by a path only when it is root's in a system library
    // folder; a program that skipped the step runs the user's module at once.
    Testing::TempDir dir;
    const Testing::PlantedModule planted(dir / "user");
    const std::string system = mappedLibrary("libm.so.6");
    ASSERT_FALSE(system.empty());
    fs::create_symlink(system, dir / "user/libm.so.6");
    struct Case {
        const char* name;
        bool sealed;
        std::string line, answer;
        bool ran;
    } cases[] = {
        {"a library of the user's", true, "open " + planted.library.string(), "failed", false},
        {"a provider module of the user's", true, "provider " + planted.library.string(), "failed", false},
        {"a system library", true, "open " + system, "done", false},
        {"a system library through a link of the user's", true, "open " + (dir / "user/libm.so.6").string(), "done",
         false},
        {"a provider module of the user's, without the step", false, "provider " + planted.library.string(), "failed",
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(planted.library.string() + ".ran");
        Listener listener(dir / ("s" + std::to_string(n++)));
        Launch launch;
        launch.arguments = {socketPeer.string(), "connect", (dir / ("s" + std::to_string(n - 1))).string(), "30"};
        if (!c.sealed) launch.arguments.insert(launch.arguments.begin() + 1, "--as-any-program");
        launch.environment = {"PATH=/usr/bin:/bin"};
        pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv, envp;
            for (std::string& a : launch.arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (std::string& e : launch.environment) envp.push_back(e.data());
            envp.push_back(nullptr);
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ::dup2(null, STDOUT_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        const int connection = listener.connection();
        EXPECT_GE(connection, 0);
        if (connection >= 0) {
            EXPECT_EQ(Testing::askPeer(connection, c.line), c.answer);
            EXPECT_EQ(planted.ran(), c.ran);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}
