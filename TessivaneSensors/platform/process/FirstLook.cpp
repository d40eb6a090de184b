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
        text << ": ";
        if (const char* name = errorName(error))
            text << name;
        else
            text << "error " << static_cast<std::uint64_t>(error);
    }
    const std::size_t n = text.size();
    line[n] = '\n';
    writeAll(2, line, n + 1);
    endProcess(1);
}

/// Opens /dev/null in place of each standard descriptor the program was started without, as
/// every program does first (StandardDescriptors.h): write-only for 0, read-only for 1 and 2, so
/// that nothing it opens later takes a standard stream's number. Refuses to start when one is
/// closed and /dev/null cannot be opened.
void openStandardDescriptors(const char* programName) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (systemCall(__NR_fcntl, fd, F_GETFD) != -EBADF) continue;
        // The lowest free number: every one below is open by now.
        const int opened = openAt(AT_FDCWD, "/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
        if (opened < 0)
            refuse(programName, closedStandardStream[fd], withoutDevNull, sizeof withoutDevNull - 1, -opened);
    }
}

/// Whether this process was started from /proc/self/exe: the first step's own start again, or a
/// start made to look like it.
bool startedAgain() {
    const auto* executed = reinterpret_cast<const char*>(auxiliaryValue(AT_EXECFN));
    return executed && same(executed, length(executed), "/proc/self/exe", 14);
}

/// A stat file of /proc (the process's or a thread's), read whole.
struct Stat {
    char text[4096];
    /// What the read gave: the file's length, or the errno value of the open or read that failed,
    /// negated.
    long n = 0;
    /// Just past the second field, the name in parentheses (which may hold spaces and parentheses
    /// of its own), where " <state> " and the fields after it begin; null when the file was not
    /// read whole or holds no closing parenthesis.
    const char* fields = nullptr;
    const char* end() const { return text + n; }
};

/// Reads the stat file `path` of the folder open at `folder` into `stat`.
void readStat(int folder, const char* path, Stat& stat) {
    const Fd file(openAt(folder, path, O_RDONLY | O_CLOEXEC));
    stat.n = file ? readWhole(file.get(), stat.text, sizeof stat.text) : file.get();
    stat.fields = nullptr;
    if (stat.n <= 0 || stat.n > static_cast<long>(sizeof stat.text)) return;
    long close = stat.n - 1;
    while (close >= 0 && stat.text[close] != ')') --close;
    if (close >= 0) stat.fields = stat.text + close + 1;
}

/// start_code and end_code of the process's stat (its 26th and 27th fields). False when they
/// cannot be read, with `error` the errno value of the open or read that failed (0 when none did).
bool codeRange(int procSelf, std::uint64_t& startCode, std::uint64_t& endCode, int& error) {
    Stat stat;
    readStat(procSelf, "stat", stat);
    error = stat.n < 0 ? static_cast<int>(-stat.n) : 0;
    if (!stat.fields) return false;
    const char* at = stat.fields;
    const char* end = stat.end();
    for (int fieldNumber = 3; fieldNumber <= 27; ++fieldNumber) {
        const char* start;
        std::size_t size;
        field(at, end, start, size);
        if (size == 0) return false;
        if (fieldNumber == 26 && !number(start, size, 10, startCode)) return false;
        if (fieldNumber == 27 && !number(start, size, 10, endCode)) return false;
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

/// What a thread's entry in /proc/self/task shows.
enum class ThreadState {
    live,
    /// Gone, or as good as gone: its entry vanished under the look (ENOENT or ESRCH, a thread
    /// reaped while it was counted), or its stat, read whole, shows it a zombie or dead.
    gone,
    /// Nothing tells: its stat could not be opened or read for another reason (`error`), or was
    /// short or unparsable (`error` 0).
    unknown,
};

/// The state of the thread `name` of the task folder open at `tasks`. Only positive evidence
/// counts a thread as gone: a stat that cannot be read is no sign that the thread has ended
/// (a want of descriptors can be arranged, by a thread that lowers the limit while the look
/// counts).
ThreadState threadState(int tasks, const char* name, int& error) {
    char path[64];
    Text text(path, sizeof path - 1);
    text << name << "/stat";
    path[text.size()] = '\0';
    Stat stat;
    readStat(tasks, path, stat);
    if (stat.n == -ENOENT || stat.n == -ESRCH) return ThreadState::gone;
    error = stat.n < 0 ? static_cast<int>(-stat.n) : 0;
    // Whole (not empty, not cut), ending in its line feed; "<tid> (<name>) <state> ...": the state
    // is one letter, after one space.
    const char* fields = stat.fields;
    if (!fields || stat.end()[-1] != '\n' || stat.end() - fields <= 2 || fields[0] != ' ' || fields[2] != ' ')
        return ThreadState::unknown;
    const char state = fields[1];
    if (state == 'Z' || state == 'X' || state == 'x') return ThreadState::gone;
    return (state >= 'A' && state <= 'Z') || (state >= 'a' && state <= 'z') ? ThreadState::live : ThreadState::unknown;
}

/// The threads that one read of /proc/self/task lists: those live, and those counted out as gone.
struct ThreadCount {
    std::uint64_t live = 0;
    std::uint64_t gone = 0;
};

/// This process's threads as /proc/self/task lists them, those gone counted apart (ThreadState).
/// Refuses to start, in one line naming the cause, when they cannot be counted: the folder or a
/// thread's stat cannot be read (want of descriptors or memory, say), or the entry of the main
/// thread, the one that looks, is missing or not live.
ThreadCount countThreads(int procSelf, const char* programName) {
    constexpr const char* cannotCount = "cannot count its own threads in /proc/self/task";
    const Fd tasks(openAt(procSelf, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tasks) refuse(programName, cannotCount, "", 0, -tasks.get());
    const auto self = static_cast<std::uint64_t>(systemCall(__NR_getpid));
    bool selfLive = false;
    alignas(8) char entries[4096];
    ThreadCount count;
    for (;;) {
        const long n = systemCall(__NR_getdents64, tasks.get(), arg(entries), sizeof entries);
        if (n == 0) break;
        if (n < 0) refuse(programName, cannotCount, "", 0, static_cast<int>(-n));
        // Each entry: its inode (8 bytes), offset (8), length (2), type (1), then its name.
        for (long at = 0; at + 19 < n;) {
            std::uint16_t entryLength = 0;
            copyBytes(reinterpret_cast<char*>(&entryLength), entries + at + 16, sizeof entryLength);
            if (entryLength <= 19 || at + entryLength > n) {
                constexpr char malformed[] = ": its list is malformed";
                refuse(programName, cannotCount, malformed, sizeof malformed - 1);
            }
            const char* name = entries + at + 19;
            at += entryLength;
            std::uint64_t tid = 0;
            if (!number(name, length(name), 10, tid)) continue;  // "." and ".."
            int error = 0;
            const ThreadState state = threadState(tasks.get(), name, error);
            if (state == ThreadState::unknown) {
                char detail[128];
                Text text(detail, sizeof detail);
                text << ": the stat of thread " << tid;
                text << (error != 0 ? " cannot be read" : " is short or unparsable");
                refuse(programName, cannotCount, detail, text.size(), error);
            }
            if (state != ThreadState::live) {
                ++count.gone;
                continue;
            }
            ++count.live;
            if (tid == self) selfLive = true;
        }
    }
    if (!selfLive) {
        char detail[128];
        Text text(detail, sizeof detail);
        text << ": the entry of its main thread (" << self << "), which looks, is missing or shows it ended";
        refuse(programName, cannotCount, detail, text.size());
    }
    return count;
}

/// The threads this process runs at its look, counted again once when the list shows another
/// than the main thread, live or gone: a thread that was ending may be gone by then, and one
/// that ended while it was counted may have started another after the list was read, which only
/// a later read lists. It is alone only by a read that lists its main thread and nothing else.
ThreadCount threadsAtTheLook(int procSelf, const char* programName) {
    ThreadCount count = countThreads(procSelf, programName);
    if (count.live > 1 || count.gone > 0) {
        systemCall(__NR_sched_yield);
        count = countThreads(procSelf, programName);
    }
    return count;
}

/// This process's code judged by the rule, its workspace left holding its maps; refuses when it
/// cannot look at its own code at all.
Verdict judgeOwnCode(int procSelf, const char* programName, Workspace& workspace) {
    char executable[4096];
    const long executableLength =
        systemCall(__NR_readlinkat, procSelf, arg("exe"), arg(executable), static_cast<long>(sizeof executable));
    struct statx st;
    std::uint64_t startCode = 0, endCode = 0;
    int error = executableLength < 0 ? static_cast<int>(-executableLength) : 0;
    if (executableLength <= 0 || executableLength >= static_cast<long>(sizeof executable) ||
        !status(procSelf, "exe", 0, st, &error) || !codeRange(procSelf, startCode, endCode, error))
        refuse(programName, "cannot look at its own code in /proc/self", "", 0, error);
    const MainExecutable main{executable, static_cast<std::size_t>(executableLength), deviceOf(st), st.stx_ino};
    return judgeItself(procSelf, main, startCode, endCode, workspace);
}

/// What the look found that calls for a start again.
struct Cause {
    Verdict verdict;
    ThreadCount threads{1, 0};
    /// The first dropped variable of the environment, or null.
    const char* firstDropped = nullptr;
    /// Whether its threads call for it: more than one, or one that ended as they were counted.
    bool threadsCallForIt() const { return threads.live > 1 || threads.gone > 0; }
    /// Whether the code or the threads call for it (the variables alone do not).
    bool foreignCode() const { return verdict.finding != Finding::byTheRule || threadsCallForIt(); }
};

/// Describes the code or the threads that call for a start again, into `out`: "it runs code
/// from ...", "it runs 2 threads", "it runs 1 thread, and 1 ended as it counted them".
std::size_t describeForeignCode(const Cause& cause, char* out, std::size_t size) {
    if (cause.verdict.finding != Finding::byTheRule) return CodeRule::describe(cause.verdict, "it", out, size);
    Text text(out, size);
    text << "it runs " << cause.threads.live << (cause.threads.live == 1 ? " thread" : " threads");
    if (cause.threads.gone > 0)
        text << ", and " << cause.threads.gone
             << " ended as it counted them, which may have started another after the list was read";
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
[[noreturn]] void refuseSecondStart(const Cause& cause, const char* programName) {
    char line[4096 + 1024];
    std::size_t n;
    if (cause.foreignCode()) {
        n = describeForeignCode(cause, line, sizeof line);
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
    if (cause.verdict.finding == Finding::byTheRule && cause.threadsCallForIt())
        text << "; a sealed program takes its first step alone, and a thread started before main() by a library's "
                "constructor (a preload of its starter's whose LD_PRELOAD it hid from the environment, one of "
                "root's, or one that /etc/ld.so.preload names) or by the sanitizers' run-time (hard_rss_limit_mb, "
                "soft_rss_limit_mb) runs beside it";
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

Look takeFirstLook(char* const* arguments, char* const* environment) {
    const char* programName = FirstLook::programName(arguments);
    openStandardDescriptors(programName);
    const Fd procSelf(openAt(AT_FDCWD, "/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!procSelf) refuse(programName, "cannot look at its own code in /proc/self", "", 0, -procSelf.get());
    // The threads first: once the count finds the look alone, nothing else runs in the process
    // (a thread is started only by code that runs), so no thread can change the code between the
    // reads of the judgement, or map code after the maps are read and end before a count.
    Cause cause;
    cause.threads = threadsAtTheLook(procSelf.get(), programName);
    Workspace workspace;
    cause.verdict = judgeOwnCode(procSelf.get(), programName, workspace);
    refuseWhatNoStartChanges(cause.verdict, programName);
    std::size_t entries = 0;
    for (char* const* entry = environment; entry && *entry; ++entry, ++entries)
        if (!cause.firstDropped && dropped(*entry)) cause.firstDropped = *entry;
    Look look;
    look.startedAgain = startedAgain();
    if (!cause.foreignCode() && !cause.firstDropped) return look;
    if (look.startedAgain) refuseSecondStart(cause, programName);

    // The same file, whatever is at its path by now, with the same arguments, and every variable
    // but the dropped ones, listed in the workspace (the maps in it are judged).
    const std::size_t needed = (entries + 1) * sizeof(char*);
    if (needed > workspace.size) refuse(programName, "cannot start again: its environment is too large", "", 0);
    auto** kept = reinterpret_cast<const char**>(workspace.bytes);
    std::size_t keptCount = 0;
    for (char* const* entry = environment; entry && *entry; ++entry)
        if (!dropped(*entry)) kept[keptCount++] = *entry;
    kept[keptCount] = nullptr;
    const long error = -systemCall(__NR_execve, arg("/proc/self/exe"), arg(arguments ? arguments : noArguments),
                                   arg(kept));
    // "... without the variables it drops (it runs code from ...)" for the code or the threads,
    // "... without NAME and the other variables it drops" for the variables alone.
    char reason[4096 + 256];
    Text text(reason, sizeof reason);
    std::size_t n;
    if (cause.foreignCode()) {
        text << "the variables it drops (";
        n = text.size();
        n += describeForeignCode(cause, reason + n, sizeof reason - n - 1);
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
