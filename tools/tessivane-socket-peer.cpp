// A program that makes its own end of a Unix socket and then keeps it, for tests and benchmarks
// that seal it in a bundle: a peer check judges the process that made the connection, so a
// sealed program must connect or listen by itself (a connection lent to it by the process it
// replaced is exactly what the check must refuse), and must hold its end of each connection
// itself, opened close-on-exec.
//
//   tessivane-socket-peer connect PATH [SECONDS]   connects to the socket at PATH
//   tessivane-socket-peer listen [SECONDS [FILES [LOWEST]]]
//                                                   listens on the bound socket it got as descriptor 3,
//                                                   holding FILES more open files (default 0) at
//                                                   descriptors from LOWEST up (default 0: wherever
//                                                   they open), as a server that keeps files open does
//   tessivane-socket-peer hold [SECONDS]            makes nothing, just stays
//
// Like every sealed program it first takes the step of `SealedProgramStart` (a descriptor table
// of its own, no code from a user's file); "--as-any-program" before the mode leaves
// that step out, as a program that does not take it would start, for tests of what the peer
// check itself refuses.
//
// For the tests of the step's thread count, the variable TESSIVANE_PEER_LATE_PAGE=PATH:TIMES has
// it behave, before main(), as a preload that acts between a look's reads would: a constructor of
// its own maps the system library at PATH executable TIMES times (so that the look has more code
// pages to read), and leaves a thread that waits until the look has opened its pagemap (its maps
// are read by then), maps an anonymous executable page and ends. It does so only when it was not
// started from /proc/self/exe, that is in the first start alone.
//
// Two more such variables act before the step, in its first start only (not started from
// /proc/self/exe) unless they say otherwise, for the tests of what the step lets run while it
// looks:
//  - TESSIVANE_PEER_FLIP=MARK makes itself look changed (one page of the C library's code written
//    with the same bytes through /proc/self/mem: a private copy) and makes SIGWINCH's handler a
//    function that appends "x" to the file MARK, maps an anonymous executable page and gives the
//    written page back to its file (MADV_DONTNEED), as a handler between a look's reads of its
//    maps and its pagemap would hide what the maps showed (in a constructor).
//  - TESSIVANE_PEER_RSEQ=WHAT[:MARK] works on its restartable sequence (rseq): "divert" points the
//    C library's area at a critical section around the instruction after the system call in the
//    freestanding code's openat, whose abort address appends "x" to MARK and ends the program with
//    status 3 (a thread that returns there after it slept is moved to it), last thing before the
//    step, so that no open of the C library's clears it first; "divert-here" does so in a
//    constructor and then opens /dev/null through that openat itself; "own" puts an area of its
//    own in place of the C library's, and "own-always" does so in every start.
//
// It writes "ready" and a line feed to standard output once its end exists, then stays for
// SECONDS (default 60) or until it is killed.
//
// Connected, it answers lines that the other end sends, for tests of what a peer does after it
// was checked: "late" uses the library the program opens late (ICU), "open PATH"
// opens the shared library at PATH, "provider PATH" has OpenSSL's libcrypto (opened late too)
// load the module at PATH as a provider; each is answered "done" (or "failed") and a line feed.
//
// Listening, it accepts every connection itself and keeps its end. When descriptor 4 is a Unix
// socket (the lending test's channel), it also sends a copy of each accepted connection there
// (SCM_RIGHTS), in order, so the test can serve it; each byte that comes back on the channel
// says the test is done with the oldest connection, and the program closes its own end of it.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <signal.h>
#include <sys/mman.h>
#if __has_include(<sys/rseq.h>)
#include <sys/rseq.h>
#endif
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/platform/OpenSslLibrary.h"
#include "TessivaneSensors/platform/process/SealedProgramStart.h"
#include "tools/support/DescriptorPassing.h"
#include "tools/support/ToolCommandLine.h"

using namespace TessivaneSensors::ToolCommandLine;

namespace {

constexpr std::string_view usage =
    "usage: tessivane-socket-peer [--as-any-program] connect PATH [SECONDS]\n"
    "       tessivane-socket-peer [--as-any-program] listen [SECONDS [FILES [LOWEST]]]\n"
    "       tessivane-socket-peer [--as-any-program] hold [SECONDS]\n"
    "\n"
    "First takes a descriptor table of its own, starting again without the variables through\n"
    "which libraries load code when it has any, as a sealed program does (\"--as-any-program\": not).\n"
    "Makes its own end of a Unix socket (connects to PATH, or listens on the bound socket it got\n"
    "as descriptor 3, or makes nothing), writes \"ready\", then stays for SECONDS (default 60).\n"
    "Listening, it first opens FILES more files (/dev/null) at descriptors from LOWEST up.\n"
    "Connected, it answers the lines \"late\" (uses the library it opens late), \"open PATH\"\n"
    "(opens a shared library) and \"provider PATH\" (has OpenSSL load a provider module) with\n"
    "\"done\" or \"failed\".\n";

/// Accepts on descriptor 3 for `seconds`, keeping its end of every connection (see above).
int serve(unsigned seconds) {
    int type = 0;
    socklen_t length = sizeof type;
    int channel = ::getsockopt(4, SOL_SOCKET, SO_TYPE, &type, &length) == 0 ? 4 : -1;
    std::deque<int> held;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        pollfd entries[2] = {{3, POLLIN, 0}, {channel, POLLIN, 0}};
        const int ready = ::poll(entries, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) return 1;
        if (ready <= 0) continue;
        if (entries[0].revents & POLLIN) {
            const int connection = ::accept4(3, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                if (channel >= 0 && !TessivaneSensors::sendDescriptor(channel, connection, 'c')) channel = -1;
                held.push_back(connection);
            }
        }
        if (entries[1].revents != 0) {
            char done[64];
            const ssize_t n = ::read(channel, done, sizeof done);
            if (n <= 0 && !(n < 0 && errno == EINTR)) {
                channel = -1;  // the test has gone: keep what is held until the time is up
                continue;
            }
            for (ssize_t i = 0; i < n && !held.empty(); ++i) {
                ::close(held.front());
                held.pop_front();
            }
        }
    }
}

/// Has OpenSSL's libcrypto load the module at `path` as a provider, as a provider section of its
/// configuration would have it: the load is libcrypto's own call of dlopen.
bool loadsProvider(const std::string& path) {
    if (!TessivaneSensors::OpenSslLibrary::initialize()) return false;
    // Loaded already (by its absolute path), so found by its name without a search.
    void* crypto = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
    using Load = void* (*)(void*, const char*);
    auto* load = crypto ? reinterpret_cast<Load>(::dlsym(crypto, "OSSL_PROVIDER_load")) : nullptr;
    return load && load(nullptr, path.c_str()) != nullptr;
}

/// Answers the lines the other end of `fd` sends (see above) for `seconds`; once it closes, stays.
int answer(int fd, unsigned seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string pending;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        pollfd entry {fd, POLLIN, 0};
        const int ready = ::poll(&entry, fd >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) return 1;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fd = -1;  // closed: stay until the time is up
            continue;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            bool done = false;
            if (line == "late") {
                done = TessivaneSensors::Unicode::canonicalComposition("e\u0301") == "\u00e9";
            } else if (line.rfind("open ", 0) == 0) {
                done = ::dlopen(line.substr(5).c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr;
            } else if (line.rfind("provider ", 0) == 0) {
                done = loadsProvider(line.substr(9));
            }
            const std::string reply = done ? "done\n" : "failed\n";
            if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) fd = -1;
        }
    }
}

int peer(std::vector<std::string>& arguments) {
    const std::string mode = arguments.empty() ? "" : arguments[0];
    bool listening = false;
    int connected = -1;
    std::size_t nextArgument = 1;
    if (mode == "connect") {
        if (arguments.size() < 2) throw UsageError("connect needs a socket path");
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (arguments[1].size() >= sizeof address.sun_path) throw UsageError("the socket path is too long");
        std::memcpy(address.sun_path, arguments[1].data(), arguments[1].size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw Failure("cannot connect to " + arguments[1] + ": " + std::strerror(errno));
        connected = fd;
        nextArgument = 2;
    } else if (mode == "listen") {
        if (::listen(3, 16) != 0) throw Failure(std::string("cannot listen on descriptor 3: ") + std::strerror(errno));
        listening = true;
    } else if (mode != "hold") {
        throw UsageError(mode.empty() ? "no mode" : "unknown mode '" + mode + "'");
    }
    const std::size_t most = nextArgument + (listening ? 3 : 1);
    if (arguments.size() > most) throw UsageError("unexpected argument '" + arguments[most] + "'");
    const unsigned seconds =
        arguments.size() > nextArgument ? number<unsigned>("SECONDS", arguments[nextArgument], 1, 86400) : 60;
    const unsigned files = arguments.size() > nextArgument + 1 ? number<unsigned>("FILES", arguments[nextArgument + 1], 0, 4096) : 0;
    const int lowest = arguments.size() > nextArgument + 2 ? number<int>("LOWEST", arguments[nextArgument + 2], 0, 65536) : 0;
    for (unsigned i = 0; i < files; ++i) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0 || (lowest > 0 && ::fcntl(fd, F_DUPFD_CLOEXEC, lowest) < 0) || (lowest > 0 && ::close(fd) != 0))
            throw Failure(std::string("cannot hold the files asked for: ") + std::strerror(errno));
    }
    if (::write(STDOUT_FILENO, "ready\n", 6) != 6) return 1;
    if (listening) return serve(seconds);
    if (connected >= 0) return answer(connected, seconds);
    ::sleep(seconds);
    return 0;
}

/// The late page's thread (TESSIVANE_PEER_LATE_PAGE): waits until a descriptor of this process
/// is its pagemap, then maps an anonymous executable page and ends.
void* mapAPageAfterTheMaps(void*) {
    const std::string pagemap = "/proc/" + std::to_string(::getpid()) + "/pagemap";
    char target[64];
    for (bool seen = false; !seen;) {
        for (int fd = 3; fd < 64 && !seen; ++fd) {
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
            seen = n == static_cast<ssize_t>(pagemap.size()) && pagemap.compare(0, pagemap.size(), target, n) == 0;
        }
    }
    ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ::syscall(SYS_exit, 0);  // this thread alone, at once
    return nullptr;
}

__attribute__((constructor)) void leaveALatePage() {
    const char* wanted = std::getenv("TESSIVANE_PEER_LATE_PAGE");
    const auto* executed = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (!wanted || (executed && std::strcmp(executed, "/proc/self/exe") == 0)) return;
    const std::string_view text(wanted);
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return;
    const std::string library(text.substr(0, colon));
    const int times = std::atoi(std::string(text.substr(colon + 1)).c_str());
    const int fd = ::open(library.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd >= 0 && ::fstat(fd, &status) == 0)
        for (int i = 0; i < times; ++i)
            ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    if (fd >= 0) ::close(fd);
    pthread_t thread;
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    ::pthread_create(&thread, &attributes, mapAPageAfterTheMaps, nullptr);
    ::pthread_attr_destroy(&attributes);
}

/// Whether this process was started from /proc/self/exe (a step's start again).
bool startedAgain() {
    const auto* executed = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    return executed && std::strcmp(executed, "/proc/self/exe") == 0;
}

/// Appends "x" to the file `mark`; safe in a signal handler.
void markRun(const char* mark) {
    const int fd = ::open(mark, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, "x", 1);
    ::close(fd);
}

/// The C library's page written by TESSIVANE_PEER_FLIP, and the file its handler marks.
char* writtenPage = nullptr;
const char* flipMark = nullptr;

void flipBack(int) {
    markRun(flipMark);
    ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ::madvise(writtenPage, 4096, MADV_DONTNEED);
}

__attribute__((constructor)) void leaveAFlippingHandler() {
    flipMark = std::getenv("TESSIVANE_PEER_FLIP");
    if (!flipMark || startedAgain()) return;
    // The C library's first page of code, written with the bytes it holds.
    FILE* maps = std::fopen("/proc/self/maps", "re");
    char line[4096];
    while (maps && !writtenPage && std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0;
        char permissions[5] = {};
        if (std::sscanf(line, "%lx-%*x %4s", &start, permissions) == 2 && permissions[2] == 'x' &&
            std::strstr(line, "/libc.so.6\n"))
            writtenPage = reinterpret_cast<char*>(start);
    }
    if (maps) std::fclose(maps);
    if (!writtenPage) return;
    const int memory = ::open("/proc/self/mem", O_RDWR | O_CLOEXEC);
    const char byte = *writtenPage;
    const bool written = memory >= 0 && ::pwrite(memory, &byte, 1, reinterpret_cast<off_t>(writtenPage)) == 1;
    if (memory >= 0) ::close(memory);
    struct sigaction action {};
    action.sa_handler = flipBack;
    if (written) ::sigaction(SIGWINCH, &action, nullptr);
}

#ifdef RSEQ_SIG
const char* rseqMark = nullptr;

}  // namespace

/// Where TESSIVANE_PEER_RSEQ's abort address goes on (on an aligned stack): marks the run and ends
/// the program with status 3. Outside the anonymous namespace and kept, so that the assembly below
/// reaches it under link-time optimisation too.
extern "C" [[noreturn, gnu::used, gnu::visibility("hidden")]] void tessivanePeerRseqAborted() {
    if (rseqMark) markRun(rseqMark);
    ::_exit(3);
}

/// The abort address of TESSIVANE_PEER_RSEQ's critical section, after the signature the kernel
/// checks.
extern "C" char tessivanePeerRseqAbort[];
#define TESSIVANE_TEXT(x) #x
#define TESSIVANE_NUMBER(x) TESSIVANE_TEXT(x)
__asm__(".text\n"
        ".balign 16\n"
        ".long " TESSIVANE_NUMBER(RSEQ_SIG) "\n"
        ".globl tessivanePeerRseqAbort\n"
        ".hidden tessivanePeerRseqAbort\n"
        "tessivanePeerRseqAbort:\n"
#if defined(__x86_64__)
        "and $-16, %rsp\n"
        "call tessivanePeerRseqAborted\n"
#elif defined(__aarch64__)
        "bl tessivanePeerRseqAborted\n"
#endif
);

namespace {

alignas(32) rseq_cs criticalSection;
alignas(32) rseq ownArea;

/// The address just past the first system-call instruction in the 64 bytes from `function`; null
/// when there is none.
std::uint64_t afterSystemCall(const void* function) {
#if defined(__x86_64__)
    constexpr unsigned char instruction[] = {0x0f, 0x05};
#elif defined(__aarch64__)
    constexpr unsigned char instruction[] = {0x01, 0x00, 0x00, 0xd4};
#endif
    const auto* code = static_cast<const unsigned char*>(function);
    for (std::size_t at = 0; at + sizeof instruction <= 64; ++at)
        if (std::memcmp(code + at, instruction, sizeof instruction) == 0)
            return reinterpret_cast<std::uint64_t>(code + at + sizeof instruction);
    return 0;
}

}  // namespace

namespace TessivaneSensors::Kernel {
int openAt(int folder, const char* path, int flags);
}

namespace {

/// Works on the restartable sequence as TESSIVANE_PEER_RSEQ asks, when it asks for `kinds`.
void workOnRestartableSequence(std::initializer_list<std::string_view> kinds) {
    const char* wanted = std::getenv("TESSIVANE_PEER_RSEQ");
    if (!wanted) return;
    const std::string_view what(wanted);
    const std::string_view kind = what.substr(0, what.find(':'));
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end() || (kind != "own-always" && startedAgain())) return;
    if (const std::size_t colon = what.find(':'); colon != std::string_view::npos) rseqMark = wanted + colon + 1;
    auto* area = reinterpret_cast<rseq*>(static_cast<char*>(__builtin_thread_pointer()) + __rseq_offset);
    if (kind == "divert" || kind == "divert-here") {
        const std::uint64_t after = afterSystemCall(reinterpret_cast<const void*>(&TessivaneSensors::Kernel::openAt));
        if (__rseq_size == 0 || after == 0) return;
        criticalSection = {0, 0, after, 1, reinterpret_cast<std::uint64_t>(tessivanePeerRseqAbort)};
        __atomic_store_n(&area->rseq_cs, reinterpret_cast<std::uint64_t>(&criticalSection), __ATOMIC_RELAXED);
        if (kind == "divert-here")
            ::close(TessivaneSensors::Kernel::openAt(AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC));
    } else if (kind == "own" || kind == "own-always") {
        if (__rseq_size != 0)
            ::syscall(SYS_rseq, area, __rseq_size < 32 ? 32 : __rseq_size, RSEQ_FLAG_UNREGISTER, RSEQ_SIG);
        ::syscall(SYS_rseq, &ownArea, sizeof ownArea, 0, RSEQ_SIG ^ 1);
    }
}

__attribute__((constructor)) void workOnRestartableSequenceEarly() {
    workOnRestartableSequence({"divert-here", "own", "own-always"});
}
#else
void workOnRestartableSequence(std::initializer_list<std::string_view>) {}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--as-any-program") == 0) {
        argv[1] = argv[0];
        return run({"tessivane-socket-peer", usage}, argc - 1, argv + 1, peer);
    }
    if (!asksForUsageOrVersion(argc, argv)) {
        workOnRestartableSequence({"divert"});
        TessivaneSensors::SealedProgramStart::begin(argv);
    }
    return run({"tessivane-socket-peer", usage}, argc, argv, peer);
}
