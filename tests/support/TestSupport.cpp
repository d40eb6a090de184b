#include "support/TestSupport.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>


namespace TessivaneSensors::Testing {

namespace {

/// Whether `folder` is shared as /tmp is: every user can reach it and make folders in it, and
/// remove only their own (the sticky bit).
bool sharedLikeTmp(const std::filesystem::path& folder) {
    std::filesystem::path way;
    struct stat info {};
    for (const std::filesystem::path& part : folder) {
        way /= part;
        if (::stat(way.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    }
    return S_ISDIR(info.st_mode) && (info.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

/// The folder temporary folders go in: TMPDIR when it is an absolute path that suits the suite,
/// else /tmp.
///  - Socket addresses hold at most 103 bytes, and the suite binds sockets up to 71 bytes below
///    a temporary folder (a runtime folder's group container and its socket): a temporary folder
///    of at most 32 bytes, TMPDIR of at most 21 and "/tsv-XXXXXX", leaves them room. With a
///    longer TMPDIR those tests would fail on addresses that do not fit.
///  - Run as root, tests hand temporary folders to another user, who must be able to reach them
///    and, in a copy of the test program running as that user, to remove the ones it took over:
///    TMPDIR is followed then only when it is shared as /tmp is.
std::string temporaryParent() {
    constexpr std::size_t longestParent = 21;
    const char* value = std::getenv("TMPDIR");
    if (!value || value[0] != '/') return "/tmp";
    std::string given = value;
    while (given.size() > 1 && given.back() == '/') given.pop_back();
    if (given.size() > longestParent || (::geteuid() == 0 && !sharedLikeTmp(given))) return "/tmp";
    return given == "/" ? "" : given;
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = temporaryParent() + "/tsv-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make everything writable again first: tests create unreadable folders on purpose.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::filesystem::path& path, std::string_view contents) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

unsigned modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::string codeBlockBelow(const std::string& markdown, const std::string& heading, std::size_t skipping) {
    std::istringstream lines(markdown);
    std::string line, block;
    bool underHeading = false, inBlock = false;
    while (std::getline(lines, line)) {
        if (line.rfind("## ", 0) == 0) {
            if (inBlock || underHeading) break;
            underHeading = line == heading;
            continue;
        }
        if (!underHeading) continue;
        if (line.rfind("    ", 0) == 0) {
            inBlock = true;
            block += line.substr(4) + "\n";
        } else if (inBlock) {
            if (skipping == 0) break;
            --skipping;
            inBlock = false;
            block.clear();
        }
    }
    return skipping == 0 ? block : std::string();
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > until) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool waitUntilAsleepIn(pid_t thread, std::initializer_list<long> calls) {
    const std::string statPath = "/proc/" + std::to_string(thread) + "/stat";
    const std::string callPath = "/proc/" + std::to_string(thread) + "/syscall";
    return waitUntil([&] {
        // The state comes after the command's closing parenthesis; "S" is an interruptible sleep.
        std::ifstream statFile(statPath);
        const std::string statLine((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        const std::size_t close = statLine.rfind(')');
        long number = -1;
        std::ifstream callFile(callPath);
        if (close != std::string::npos && close + 2 < statLine.size() && statLine[close + 2] == 'S' &&
            callFile >> number) {
            for (long call : calls)
                if (call == number) return true;
        }
        return false;
    });
}

namespace {

/// Every other thread of this process with how often it has been switched out (voluntarily and
/// not); nothing when one of them is not asleep in an interruptible wait. A thread asleep at two
/// looks with the same counts did not run in between.
std::optional<std::map<pid_t, std::pair<long, long>>> otherThreadsAsleep() {
    std::map<pid_t, std::pair<long, long>> threads;
    const pid_t self = currentThreadId();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const pid_t thread = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        if (thread == self) continue;
        std::ifstream status(entry.path() / "status");
        char state = 0;
        long voluntary = -1, involuntary = -1;
        for (std::string line; std::getline(status, line);) {
            std::istringstream fields(line);
            std::string name;
            fields >> name;
            if (name == "State:") fields >> state;
            else if (name == "voluntary_ctxt_switches:") fields >> voluntary;
            else if (name == "nonvoluntary_ctxt_switches:") fields >> involuntary;
        }
        if (state != 'S' || voluntary < 0 || involuntary < 0) return std::nullopt;
        threads[thread] = {voluntary, involuntary};
    }
    if (error) return std::nullopt;
    return threads;
}

}  // namespace

pid_t forkWhenQuiet() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        if (const auto before = otherThreadsAsleep()) {
            int go[2];
            if (::pipe2(go, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
            const pid_t child = ::fork();
            if (child < 0) {
                const int failure = errno;
                ::close(go[0]);
                ::close(go[1]);
                throw std::system_error(failure, std::generic_category(), "fork");
            }
            if (child == 0) {
                ::close(go[1]);
                char word = 0;
                while (::read(go[0], &word, 1) < 0 && errno == EINTR) {
                }
                if (word != 'g') ::_exit(0);  // not a quiet moment: another child is forked
                ::close(go[0]);
                return 0;
            }
            ::close(go[0]);
            const bool quiet = otherThreadsAsleep() == before;
            if (quiet && ::write(go[1], "g", 1) == 1) {
                ::close(go[1]);
                return child;
            }
            ::close(go[1]);
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        if (std::chrono::steady_clock::now() > until)
            throw std::runtime_error("the other threads of this process were never all quiet for a fork within a minute");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool libraryMapped(const std::string& library) {
    std::ifstream maps("/proc/self/maps");
    const std::string text{std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
    return text.find(library) != std::string::npos;
}

std::vector<std::string> entriesOf(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::uint32_t filterArchitecture() {
#if defined(__x86_64__)
    return AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    return AUDIT_ARCH_AARCH64;
#endif
}

bool refuseThreads() {
    sock_filter noThreads[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, filterArchitecture(), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof noThreads / sizeof noThreads[0]), noThreads};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace TessivaneSensors::Testing
