// A sealed program's first look at its own code (FirstLook.h). Compiled freestanding: this file
// calls no function it does not define itself but the rule's and the system calls of the
// freestanding code (kernel/), so that a sealed program can judge itself before it trusts the C
// library. Only the kernel's headers are included, for numbers and layouts.

#include "TessivaneSensors/platform/process/FirstLook.h"

#include <asm/unistd.h>
#include <linux/auxvec.h>
#include <linux/errno.h>
#include <linux/fcntl.h>
#include <linux/resource.h>
#include <linux/sched.h>
#include <linux/stat.h>

#include "TessivaneSensors/platform/StandardDescriptors.h"
#include "TessivaneSensors/platform/kernel/CodeRule.h"
#include "TessivaneSensors/platform/kernel/SystemCalls.h"

namespace TessivaneSensors::FirstLook {

using namespace Kernel;
using CodeRule::Finding;
using CodeRule::MainExecutable;
using CodeRule::Verdict;
using CodeRule::Workspace;

namespace {

// The variables the first step drops: through each, a library that a sealed program maps loads
// code, or hands its secrets to a file. Those libraries are, at start, the C and C++ runtimes and
// nettle; late, libcurl with OpenSSL, GnuTLS (through librtmp), Kerberos and GSSAPI, LDAP, SASL,
// p11-kit and the rest of what it needs, and ICU. The program starts again without them, and so
// do the programs it starts. Beyond them, the load wall (LoadWall.cpp) refuses any library opened
// by a path outside root's folders, whatever named it.
constexpr char droppedPrefix[] = "LD_";  // the loader's preloads, audit modules and library folders
constexpr const char* droppedNames[] = {
    "GCONV_PATH",              // glibc's character conversions load modules from its folders
    "OPENSSL_CONF",            // OpenSSL's configuration, whose provider and engine sections name modules
    "OPENSSL_CONF_INCLUDE",    // the folder of that configuration's relative includes
    "OPENSSL_MODULES",         // the folder of OpenSSL's provider modules named without a path
    "OPENSSL_ENGINES",         // the folder of OpenSSL's engines named without a path
    "SSLKEYLOGFILE",           // libcurl and GnuTLS append every TLS session's secrets to that file
    "KRB5_CONFIG",             // Kerberos's configuration, whose plugin sections name modules
    "GSS_MECH_CONFIG",         // GSSAPI's list of mechanisms, which names modules
    "SASL_PATH",               // the folders SASL loads its mechanism plugins from
    "SASL_CONF_PATH",          // the folders of SASL's configuration, which chooses plugins
    "ICU_PLUGINS",             // an ICU built with plugins loads the libraries its plugin list there names
                               // (ICU's default, and Debian 12's libicuuc.so.72, has none and never reads it)
    "ICU_DATA",                // a folder ICU reads its tables from before its own, as trusted as its own
    "ICU_TIMEZONE_FILES_DIR",  // the same for ICU's zone tables
};
// Kept on purpose, each for its reason:
//  - The system's openssl.cnf: applied only when it is root's (OpenSslLibrary.h).
//  - The loader's search folders: root's only, or the program does not start
//    (SealedProgramStart.cpp).
//  - LDAPCONF, LDAPRC, ~/.ldaprc, ./ldaprc: read by libldap when an LDAP transfer starts; libcurl
//    is limited to http and https (NativeHTTP.cpp).
//  - KRB5CCNAME, KRB5_TRACE: read by Kerberos once it starts, which only GSSAPI authentication
//    does, and no transfer allows it (Basic only, NativeHTTP.cpp). (~/.k5login is read by a
//    Kerberos acceptor only, never by a client such as these programs.)
//  - ~/.config/pkcs11/: p11-kit's user module files, read when GnuTLS starts PKCS #11, which no
//    transfer does; the load wall refuses modules outside root's folders anyway.
//  - LOCPATH: locale files, read when a locale other than C or POSIX is set (setlocale,
//    newlocale, a named std::locale), which nothing in the programs does; ICU and libunistring
//    only ask setlocale for the current name.
//  - NLSPATH: message catalogues, read by catopen, which nothing in the programs calls.
//  - TZDIR: zone files glibc parses, as it parses the one TZ itself may name.
//  - http_proxy, https_proxy, all_proxy: libcurl speaks to a proxy with Basic authentication
//    only; the programs' children need them.
//  - NETTLE_FAT_OVERRIDE, OPENSSL_ia32cap, GLIBC_TUNABLES: choose among the libraries' own code
//    and settings.

/// The length of the name of the environment entry `entry` ("NAME=value").
std::size_t nameLength(const char* entry) {
    std::size_t name = 0;
    while (entry[name] != '\0' && entry[name] != '=') ++name;
    return name;
}

/// The C library's text for the errno values a look can meet (strerror's, which the look cannot
/// call): its own system calls' and a start again's (execve). Null for any other.
const char* errorName(int error) {
    switch (error) {
        case 1: return "Operation not permitted";
        case 2: return "No such file or directory";
        case 3: return "No such process";
        case 5: return "Input/output error";
        case 7: return "Argument list too long";
        case 8: return "Exec format error";
        case 11: return "Resource temporarily unavailable";
        case 12: return "Cannot allocate memory";
        case 13: return "Permission denied";
        case 14: return "Bad address";
        case 20: return "Not a directory";
        case 21: return "Is a directory";
        case 22: return "Invalid argument";
        case 23: return "Too many open files in system";
        case 24: return "Too many open files";
        case 26: return "Text file busy";
        case 36: return "File name too long";
        case 38: return "Function not implemented";
        case 40: return "Too many levels of symbolic links";
        case 80: return "Accessing a corrupted shared library";
        default: return nullptr;
    }
}

/// Adds ": " and the C library's name of `error` (strerror's), or "error <number>" for one it
/// has no name for here.
void addErrorName(Text& text, int error) {
    text << ": ";
    if (const char* name = errorName(error))
        text << name;
    else
        text << "error " << static_cast<std::uint64_t>(error);
}

/// Writes "<programName>: refusing to start: <what><detail>" and, for an `error`, what it was
/// (": <its name>", or for a want of descriptors " for want of descriptors: " and the words of
/// `whyDescriptorsShort`) to standard error as one line, and ends the process with status 1.
[[noreturn]] void refuse(const char* programName, const char* what, const char* detail, std::size_t detailLength,
                         int error = 0) {
    char line[4096 + 512];
    Text text(line, sizeof line - 1);
    text << programName << ": refusing to start: " << what;
    text.add(detail, detailLength);
    if (error == EMFILE || error == ENFILE) {
        text << " for want of descriptors: ";
        char why[128];
        text.add(why, whyDescriptorsShort(error, why, sizeof why));
    } else if (error != 0) {
        addErrorName(text, error);
    }
    const std::size_t n = text.size();
    line[n] = '\n';
    writeAll(2, line, n + 1);
    endProcess(1);
}

/// Opens /dev/null in place of each standard descriptor the program was started without, as
/// every program does first (StandardDescriptors.h): write-only for 0, read-only for 1 and 2, so
/// that nothing it opens later takes a standard stream's number. Refuses to start when one is
/// closed and /dev/null cannot be opened, in the words of every other program's line for it (the
/// error named as strerror names it, a want of descriptors too).
void openStandardDescriptors(const char* programName) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (systemCall(__NR_fcntl, fd, F_GETFD) != -EBADF) continue;
        // The lowest free number: every one below is open by now.
        const int opened = openAt(AT_FDCWD, "/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
        if (opened >= 0) continue;
        char detail[256];
        Text text(detail, sizeof detail);
        text << withoutDevNull;
        addErrorName(text, -opened);
        refuse(programName, closedStandardStream[fd], detail, text.size());
    }
}

/// Whether this process was started from /proc/self/exe: the first step's own start again, or a
/// start made to look like it.
bool startedAgain() {
    const auto* executed = reinterpret_cast<const char*>(auxiliaryValue(AT_EXECFN));
    return executed && same(executed, length(executed), "/proc/self/exe", 14);
}

// ---- Signals ---------------------------------------------------------------------------------

/// A signal mask as rt_sigprocmask and rt_sigaction take it: 64 signals in 8 bytes, with the
/// numbers below, on every architecture the freestanding code builds for.
using SignalMask = std::uint64_t;
constexpr long setMask = 2;  // SIG_SETMASK
constexpr int lastSignal = 64;
constexpr int killSignal = 9;  // SIGKILL and SIGSTOP, which no process catches, blocks or ignores
constexpr int stopSignal = 19;
constexpr std::uint64_t ignoredAction = 1;  // SIG_IGN; SIG_DFL is 0

/// A disposition as rt_sigaction takes it (both architectures have sa_restorer).
struct SignalAction {
    std::uint64_t handler = 0;
    std::uint64_t flags = 0;
    std::uint64_t restorer = 0;
    SignalMask mask = 0;
};

/// Blocks every signal that can be blocked; gives the mask the thread had.
SignalMask blockEverySignal() {
    const SignalMask every = ~SignalMask{0};
    SignalMask before = 0;
    systemCall(__NR_rt_sigprocmask, setMask, arg(&every), arg(&before), sizeof(SignalMask));
    return before;
}

void setSignalMask(SignalMask mask) { systemCall(__NR_rt_sigprocmask, setMask, arg(&mask), 0, sizeof(SignalMask)); }

/// Gives every caught signal its default action back and leaves the ignored ones ignored, as an
/// exec does.
void dropSignalHandlers() {
    const SignalAction byDefault;
    for (int signal = 1; signal <= lastSignal; ++signal) {
        if (signal == killSignal || signal == stopSignal) continue;
        SignalAction before;
        // Fails only for a number that is no signal: SIGKILL and SIGSTOP are left out.
        if (systemCall(__NR_rt_sigaction, signal, arg(&byDefault), arg(&before), sizeof(SignalMask)) != 0) continue;
        if (before.handler == ignoredAction)
            systemCall(__NR_rt_sigaction, signal, arg(&before), 0, sizeof(SignalMask));
    }
}

// ---- Restartable sequences --------------------------------------------------------------------

/// The size of the first rseq area, the smallest the kernel registers.
constexpr std::uint32_t firstSequenceAreaSize = 32;
/// An address above every process's memory, aligned as an area must be: registering an area there
/// fails with EFAULT when the thread has none registered, and with EINVAL (another area) when it has.
constexpr std::uint64_t nowhere = ~std::uint64_t{31};

/// Makes sure that no restartable sequence can move this thread while the look reads. On return to
/// the program after a preemption, a migration or a signal, the kernel reads the thread's
/// registered area (`rseq_cs`, the pointer at offset 8) and, when the thread stopped inside the
/// critical section it points to, moves it to that section's abort address: code that ran before
/// main() could set it, or register an area of its own. So the registration must be exactly the C
/// library's (`area`; none when the C library registered none), whose `rseq_cs` is then cleared:
/// no code of the program is inside a critical section when it takes its first step, and nothing
/// but the look runs to set one. False when the registration is another, which a start again
/// clears.
bool clearRestartableSequence(const SequenceArea& area) {
    if (area.size == 0) {
        const long registered = systemCall(__NR_rseq, static_cast<long>(nowhere), firstSequenceAreaSize, 0, 0);
        return registered == -EFAULT || registered == -ENOSYS;
    }
    const std::uint32_t size = area.size < firstSequenceAreaSize ? firstSequenceAreaSize : area.size;
    const long registered = systemCall(__NR_rseq, arg(area.address), size, 0, area.signature);
    // EBUSY: the thread has exactly that area registered. 0: it had none (code before main() took
    // the C library's away) and now has the C library's, as the C library believes.
    if (registered != -EBUSY && registered != 0) return false;
    __atomic_store_n(reinterpret_cast<std::uint64_t*>(static_cast<char*>(area.address) + 8), std::uint64_t{0},
                     __ATOMIC_RELAXED);
    return true;
}

// ---- The process's stat -----------------------------------------------------------------------

/// What the look takes from the process's stat: its threads as the kernel counts them
/// (num_threads, the 20th field: raised before a new thread first runs, lowered only once an
/// ending thread has let go of the process's memory), and its code range (start_code and
/// end_code, the 26th and 27th).
struct OwnStat {
    std::uint64_t threads = 0;
    std::uint64_t startCode = 0;
    std::uint64_t endCode = 0;
};

/// Reads the process's stat into `out`. False when it cannot be read or parsed, with `error` the
/// errno value of the open or read that failed (0 when none did).
bool readOwnStat(int procSelf, OwnStat& out, int& error) {
    char text[4096];
    long n;
    {
        const Fd file(openAt(procSelf, "stat", O_RDONLY | O_CLOEXEC));
        n = file ? readWhole(file.get(), text, sizeof text) : file.get();
    }
    error = n < 0 ? static_cast<int>(-n) : 0;
    if (n <= 0 || n > static_cast<long>(sizeof text)) return false;
    // The fields after the second, the name in parentheses (which may hold spaces and parentheses
    // of its own).
    long close = n - 1;
    while (close >= 0 && text[close] != ')') --close;
    if (close < 0) return false;
    const char* at = text + close + 1;
    const char* end = text + n;
    for (int fieldNumber = 3; fieldNumber <= 27; ++fieldNumber) {
        const char* start;
        std::size_t size;
        field(at, end, start, size);
        if (size == 0) return false;
        std::uint64_t* const wanted = fieldNumber == 20   ? &out.threads
                                      : fieldNumber == 26 ? &out.startCode
                                      : fieldNumber == 27 ? &out.endCode
                                                          : nullptr;
        if (wanted && !number(start, size, 10, *wanted)) return false;
    }
    return true;
}

/// The uid that this process's user namespace shows for an owner it does not map (the overflow
/// uid), when no user of the namespace has that number: `shownAs`, with the length of the first
/// folder on the way to `path` (from "/" down, the file itself last) that shows that owner.
/// False when the number may be a real owner's, or nothing on the way shows it.
bool unmappedOwnerOnTheWay(const char* path, std::uint64_t& shownAs, std::size_t& prefixLength) {
    char text[4096];
    std::uint64_t overflow = 65534;
    {
        const Fd file(openAt(AT_FDCWD, "/proc/sys/kernel/overflowuid", O_RDONLY | O_CLOEXEC));
        const long n = file ? readWhole(file.get(), text, sizeof text) : -1;
        std::size_t digits = 0;
        while (n > 0 && digits < static_cast<std::size_t>(n) && text[digits] >= '0' && text[digits] <= '9') ++digits;
        if (digits > 0) number(text, digits, 10, overflow);
    }
    const Fd map(openAt(AT_FDCWD, "/proc/self/uid_map", O_RDONLY | O_CLOEXEC));
    const long n = map ? readWhole(map.get(), text, sizeof text) : -1;
    if (n < 0 || n > static_cast<long>(sizeof text)) return false;
    for (const char* at = text; at < text + n;) {
        const char* end = at;
        while (end < text + n && *end != '\n') ++end;
        std::uint64_t values[3];
        bool ok = true;
        const char* cursor = at;
        for (std::uint64_t& value : values) {
            const char* start;
            std::size_t size;
            field(cursor, end, start, size);
            ok = ok && number(start, size, 10, value);
        }
        if (ok && overflow >= values[0] && overflow - values[0] < values[2]) return false;
        at = end + 1;
    }
    const std::size_t total = length(path);
    PathCopy copy(path, total);
    if (!copy || total == 0 || path[0] != '/') return false;
    char* walk = copy.mutableText();
    // "/", then each folder below it, then the file itself.
    const auto showsOverflow = [&](std::size_t size) {
        const char saved = walk[size];
        walk[size] = '\0';
        struct statx st;
        const bool shown = status(AT_FDCWD, walk, AT_SYMLINK_NOFOLLOW, st) && st.stx_uid == overflow;
        walk[size] = saved;
        return shown;
    };
    for (std::size_t size = 1; size <= total; ++size) {
        if (size != 1 && size != total && walk[size] != '/') continue;
        if (showsOverflow(size)) {
            shownAs = overflow;
            prefixLength = size;
            return true;
        }
    }
    return false;
}

/// The folders a start's look has found only root's, so that its libraries, which share a few
/// folders, each cost one status call: a few, in memory of this file's own (the look runs once,
/// on the main thread, before any other).
struct StartFolders {
    char names[8][256];
    std::size_t lengths[8];
    std::size_t count;
};
StartFolders startFolders;

bool knownStartFolder(void*, const char* folder, std::size_t n) {
    for (std::size_t i = 0; i < startFolders.count; ++i)
        if (same(startFolders.names[i], startFolders.lengths[i], folder, n)) return true;
    return false;
}

void rememberStartFolder(void*, const char* folder, std::size_t n) {
    if (startFolders.count == 8 || n > sizeof startFolders.names[0]) return;
    copyBytes(startFolders.names[startFolders.count], folder, n);
    startFolders.lengths[startFolders.count++] = n;
}

alignas(16) char initialWorkspace[64 * 1024];
char* const noArguments[] = {nullptr};

/// The judgement of this process, with a workspace that grows (in memory mapped here) until the
/// maps fit.
Verdict judgeItself(int procSelf, const MainExecutable& main, std::uint64_t startCode, std::uint64_t endCode,
                    Workspace& workspace) {
    workspace = {initialWorkspace, sizeof initialWorkspace};
    CodeRule::Memo memo;
    memo.knownRootOnlyFolder = knownStartFolder;
    memo.rememberRootOnlyFolder = rememberStartFolder;
    for (;;) {
        const Verdict v = CodeRule::judgeProcess(procSelf, main, startCode, endCode, workspace, &memo);
        if (v.finding != Finding::needsLargerWorkspace || workspace.size >= CodeRule::maximumWorkspace) return v;
        if (workspace.bytes != initialWorkspace) unmap(workspace.bytes, workspace.size);
        const std::size_t larger =
            workspace.size * 4 < CodeRule::maximumWorkspace ? workspace.size * 4 : CodeRule::maximumWorkspace;
        void* const memory = mapMemory(larger);
        if (!memory) return v;
        workspace = {static_cast<char*>(memory), larger};
    }
}

/// The most threads a refusal names one by one.
constexpr std::size_t mostThreadsNamed = 8;

/// Adds the name of the thread whose entry `entry` is in the task folder open at `tasks`, as its
/// comm file gives it and quoted (a byte that is no printable character shown as "?"); nothing
/// when it cannot be read.
void addThreadName(int tasks, const char* entry, Text& text) {
    char path[64];
    Text pathText(path, sizeof path - 1);
    pathText << entry << "/comm";
    path[pathText.size()] = '\0';
    char name[64];
    const Fd file(openAt(tasks, path, O_RDONLY | O_CLOEXEC));
    long n = file ? readWhole(file.get(), name, sizeof name) : -1;
    if (n <= 0 || n > static_cast<long>(sizeof name)) return;
    if (name[n - 1] == '\n') --n;
    for (long i = 0; i < n; ++i)
        if (name[i] < ' ' || name[i] == '"' || name[i] == 0x7f) name[i] = '?';
    text << " \"";
    text.add(name, static_cast<std::size_t>(n));
    text << "\"";
}

/// Adds ", of which /proc/self/task lists 4242 "name", ... besides its main thread" (or "none
/// besides its main thread"): the other threads' ids and names, which tell what started them.
/// Adds nothing when the list cannot be read. The list may show fewer threads than run: it leaves
/// out every thread after one that is ending.
void nameOtherThreads(int procSelf, Text& text) {
    const Fd tasks(openAt(procSelf, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tasks) return;
    const auto self = static_cast<std::uint64_t>(systemCall(__NR_getpid));
    char named[1024];
    Text list(named, sizeof named);
    std::size_t others = 0;
    alignas(8) char entries[4096];
    for (;;) {
        const long n = systemCall(__NR_getdents64, tasks.get(), arg(entries), sizeof entries);
        if (n == 0) break;
        if (n < 0) return;
        // Each entry: its inode (8 bytes), offset (8), length (2), type (1), then its name.
        for (long at = 0; at + 19 < n;) {
            std::uint16_t entryLength = 0;
            copyBytes(reinterpret_cast<char*>(&entryLength), entries + at + 16, sizeof entryLength);
            if (entryLength <= 19 || at + entryLength > n) return;
            const char* name = entries + at + 19;
            at += entryLength;
            std::uint64_t tid = 0;
            if (!number(name, length(name), 10, tid) || tid == self) continue;  // ".", "..", the main thread
            if (++others > mostThreadsNamed) continue;
            if (others > 1) list << ", ";
            list << tid;
            addThreadName(tasks.get(), name, list);
        }
    }
    text << ", of which /proc/self/task lists ";
    if (others == 0) text << "none";
    text.add(named, list.size());
    if (others > mostThreadsNamed) text << " and " << static_cast<std::uint64_t>(others - mostThreadsNamed) << " more";
    text << " besides its main thread";
}

/// This process's code judged by the rule, its workspace left holding its maps, and its threads
/// as the kernel counts them (`threads`, read from the stat just before the maps); refuses when
/// it cannot look at its own code at all.
Verdict judgeOwnCode(int procSelf, const char* programName, Workspace& workspace, std::uint64_t& threads) {
    char executable[4096];
    const long executableLength =
        systemCall(__NR_readlinkat, procSelf, arg("exe"), arg(executable), static_cast<long>(sizeof executable));
    struct statx st;
    OwnStat stat;
    int error = executableLength < 0 ? static_cast<int>(-executableLength) : 0;
    if (executableLength <= 0 || executableLength >= static_cast<long>(sizeof executable) ||
        !status(procSelf, "exe", 0, st, &error) || !readOwnStat(procSelf, stat, error))
        refuse(programName, "cannot look at its own code in /proc/self", "", 0, error);
    threads = stat.threads;
    const MainExecutable main{executable, static_cast<std::size_t>(executableLength), deviceOf(st), st.stx_ino};
    return judgeItself(procSelf, main, stat.startCode, stat.endCode, workspace);
}

/// What the look found that calls for a start again.
struct Cause {
    Verdict verdict;
    /// The process's threads as the kernel counts them.
    std::uint64_t threads = 1;
    /// Whether the thread's restartable-sequence registration is another than the C library's.
    bool foreignSequence = false;
    /// The first dropped variable of the environment, or null.
    const char* firstDropped = nullptr;
    /// Whether its code, its threads or its restartable sequence call for it (the variables
    /// alone do not).
    bool foreignCode() const { return verdict.finding != Finding::byTheRule || threads != 1 || foreignSequence; }
};

/// Describes what calls for a start again other than the variables, into `out`: "it runs code
/// from ...", "it runs 2 threads, of which /proc/self/task lists ...", "its restartable sequence
/// area ...".
std::size_t describeForeignCode(const Cause& cause, int procSelf, char* out, std::size_t size) {
    if (cause.verdict.finding != Finding::byTheRule) return CodeRule::describe(cause.verdict, "it", out, size);
    Text text(out, size);
    if (cause.threads != 1) {
        text << "it runs " << cause.threads << (cause.threads == 1 ? " thread" : " threads");
        nameOtherThreads(procSelf, text);
    } else {
        text << "its thread has a restartable sequence (rseq) area registered that is not the C library's";
    }
    return text.size();
}

/// Refuses what no start again changes: code that cannot be judged, and files whose owner a user
/// namespace does not map.
void refuseWhatNoStartChanges(const Verdict& v, const char* programName) {
    if (v.finding == Finding::byTheRule) return;
    char reason[4096 + 256];
    const std::size_t n = CodeRule::describe(v, "it", reason, sizeof reason);
    if (!CodeRule::isVerdictOnCode(v.finding)) refuse(programName, "cannot judge its own code: ", reason, n, v.error);
    // In a user namespace that does not map root, root's files show as the overflow uid's:
    // nothing tells whether only root can change them, and no start again changes that.
    std::uint64_t shownAs = 0;
    std::size_t prefix = 0;
    const PathCopy path(v.path, v.pathLength);
    if ((v.finding == Finding::foreignFile || v.finding == Finding::replacedFile) && path &&
        unmappedOwnerOnTheWay(path.get(), shownAs, prefix)) {
        Text text(reason + n, sizeof reason - n);
        text << ", and the owner of ";
        text.add(path.get(), prefix);
        text << " is not mapped in this user namespace (it shows as uid " << shownAs
             << "), so this program cannot tell whether only root can change it";
        refuse(programName, "", reason, n + text.size());
    }
}

/// Refuses a process started from /proc/self/exe that still calls for a start again: it starts
/// again at most once. Such a start may be its own start again, or another's made to look like
/// it (a preload that keeps its variable can start the program so), so the line claims neither.
[[noreturn]] void refuseSecondStart(const Cause& cause, int procSelf, const char* programName) {
    char line[4096 + 1024];
    std::size_t n;
    if (cause.foreignCode()) {
        n = describeForeignCode(cause, procSelf, line, sizeof line);
    } else {
        const std::size_t name = nameLength(cause.firstDropped);
        Text text(line, sizeof line);
        text << "it has ";
        text.add(cause.firstDropped, name);
        text << " set";
        n = text.size();
    }
    Text text(line + n, sizeof line - n);
    text << " after a start from /proc/self/exe (its own start again without the variables it drops, or a start "
            "made to look like it)";
    if (cause.verdict.finding == Finding::byTheRule && cause.threads != 1)
        text << "; a sealed program takes its first step alone, and a thread started before main() by a library's "
                "constructor (a preload of its starter's whose LD_PRELOAD it hid from the environment, one of "
                "root's, or one that /etc/ld.so.preload names) or by the sanitizers' run-time (hard_rss_limit_mb, "
                "soft_rss_limit_mb) runs beside it";
    else if (cause.verdict.finding == Finding::byTheRule && cause.foreignSequence)
        text << "; the C library registers its own area, and code that ran before main() (a library's constructor) "
                "put another in its place";
    refuse(programName, "", line, n + text.size());
}

}  // namespace

const char* programName(char* const* arguments) {
    const char* name = arguments && arguments[0] ? arguments[0] : "program";
    for (const char* at = name; *at; ++at)
        if (*at == '/' && at[1] != '\0') name = at + 1;
    return name;
}

std::size_t whyDescriptorsShort(int error, char* out, std::size_t size) {
    Text text(out, size);
    if (error == ENFILE) {
        text << "the system has none left";
        return text.size();
    }
    rlimit64 limit{};
    const bool known = systemCall(__NR_prlimit64, 0, RLIMIT_NOFILE, 0, arg(&limit)) == 0 &&
                       limit.rlim_cur != RLIM64_INFINITY;
    text << "this program may have ";
    if (known)
        text << static_cast<std::uint64_t>(limit.rlim_cur);
    else
        text << "too few";
    text << " open at once (ulimit -n), too few for the check";
    return text.size();
}

bool dropped(const char* entry) {
    const std::size_t name = nameLength(entry);
    if (startsWith(entry, name, droppedPrefix)) return true;
    for (const char* dropped : droppedNames)
        if (same(entry, name, dropped, length(dropped))) return true;
    return false;
}

Look takeFirstLook(char* const* arguments, char* const* environment, const SequenceArea& sequenceArea) {
    // Nothing but the look is to run in the process while it reads its code: no other thread (by
    // the kernel's count, below), no signal handler (every signal blocked, the started-with mask
    // given back once the code is judged) and no restartable sequence (cleared). A fault while
    // signals are blocked ends the program without a handler; a signal sent meanwhile is delivered
    // once the mask is given back.
    const SignalMask startedWith = blockEverySignal();
    Cause cause;
    cause.foreignSequence = !clearRestartableSequence(sequenceArea);
    const char* programName = FirstLook::programName(arguments);
    openStandardDescriptors(programName);
    const Fd procSelf(openAt(AT_FDCWD, "/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!procSelf) refuse(programName, "cannot look at its own code in /proc/self", "", 0, -procSelf.get());
    // One thread by the kernel's count, read just before the maps: with no other thread, no signal
    // handler and no restartable sequence, nothing but the look runs until it returns (a thread
    // is started only by code that runs), so nothing can map code once the maps are read, or move
    // a mapping between the reads of the judgement.
    Workspace workspace;
    cause.verdict = judgeOwnCode(procSelf.get(), programName, workspace, cause.threads);
    refuseWhatNoStartChanges(cause.verdict, programName);
    std::size_t entries = 0;
    for (char* const* entry = environment; entry && *entry; ++entry, ++entries)
        if (!cause.firstDropped && dropped(*entry)) cause.firstDropped = *entry;
    Look look;
    look.startedAgain = startedAgain();
    if (!cause.foreignCode() && !cause.firstDropped) {
        setSignalMask(startedWith);
        return look;
    }
    if (look.startedAgain) refuseSecondStart(cause, procSelf.get(), programName);

    // The same file, whatever is at its path by now, with the same arguments, and every variable
    // but the dropped ones, listed in the workspace (the maps in it are judged).
    const std::size_t needed = (entries + 1) * sizeof(char*);
    if (needed > workspace.size) refuse(programName, "cannot start again: its environment is too large", "", 0);
    auto** kept = reinterpret_cast<const char**>(workspace.bytes);
    std::size_t keptCount = 0;
    for (char* const* entry = environment; entry && *entry; ++entry)
        if (!dropped(*entry)) kept[keptCount++] = *entry;
    kept[keptCount] = nullptr;
    // No handler may run before the exec: one that a signal sent during the look would run could
    // be the very code the look refused, free to skip the exec. The handlers go first, then the
    // started-with mask comes back, so that the program started again begins with that mask as
    // any start would (a mask survives an exec; handlers do not), and a pending signal meets its
    // default action. Keeping every signal blocked across the exec instead would need the
    // started-with mask handed to the new program in something only it reads, which an exec
    // leaves nothing for. What else could set a handler in between shares the program's memory (a
    // thread, a child made with CLONE_SIGHAND) and could turn this thread aside without one.
    dropSignalHandlers();
    setSignalMask(startedWith);
    const long error = -systemCall(__NR_execve, arg("/proc/self/exe"), arg(arguments ? arguments : noArguments),
                                   arg(kept));
    // "... without the variables it drops (it runs code from ...)" for the code, the threads or
    // the restartable sequence, "... without NAME and the other variables it drops" for the
    // variables alone.
    char reason[4096 + 256];
    Text text(reason, sizeof reason);
    std::size_t n;
    if (cause.foreignCode()) {
        text << "the variables it drops (";
        n = text.size();
        n += describeForeignCode(cause, procSelf.get(), reason + n, sizeof reason - n - 1);
        reason[n++] = ')';
    } else {
        const std::size_t name = nameLength(cause.firstDropped);
        text.add(cause.firstDropped, name);
        text << " and the other variables it drops";
        n = text.size();
    }
    refuse(programName, "cannot start again from /proc/self/exe without ", reason, n, static_cast<int>(error));
}

int takeOwnTables() {
    const long r = systemCall(__NR_unshare, CLONE_FILES | CLONE_FS);
    return r < 0 ? static_cast<int>(-r) : 0;
}

}  // namespace TessivaneSensors::FirstLook
