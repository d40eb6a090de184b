// The rule of running code (CodeRule.h). Compiled freestanding: this file calls no function it
// does not define itself, so that a sealed program can judge itself before it trusts the C
// library, and no function the compiler would add a call to (memcpy, memset, a stack guard's
// report) is used. Only the kernel's headers are included, for numbers and layouts.

#include "TessivaneSensors/platform/codesign/CodeRule.h"

#include <asm/unistd.h>
#include <linux/auxvec.h>
#include <linux/fcntl.h>
#include <linux/mman.h>
#include <linux/sched.h>
#include <linux/stat.h>

namespace TessivaneSensors::CodeRule {

namespace {

// ---- System calls, made here ----------------------------------------------------------------

#if defined(__x86_64__)
long systemCall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result;
}
#elif defined(__aarch64__)
long systemCall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    register long x5 __asm__("x5") = f;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
    return x0;
}
#else
#error "the rule of running code makes its system calls itself: add this architecture's calling convention"
#endif

constexpr long EINTR_ = 4;

long arg(const void* pointer) { return reinterpret_cast<long>(pointer); }

int openAt(int folder, const char* path, int flags) {
    for (;;) {
        const long fd = systemCall(__NR_openat, folder, arg(path), flags, 0);
        if (fd != -EINTR_) return static_cast<int>(fd);
    }
}

void closeFd(int fd) {
    if (fd >= 0) systemCall(__NR_close, fd);
}

/// A descriptor closed when it goes.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { closeFd(fd_); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

long readSome(int fd, char* into, std::size_t size) {
    for (;;) {
        const long n = systemCall(__NR_read, fd, arg(into), static_cast<long>(size));
        if (n != -EINTR_) return n;
    }
}

long readAt(int fd, void* into, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const long n = systemCall(__NR_pread64, fd, arg(into), static_cast<long>(size), static_cast<long>(offset));
        if (n != -EINTR_) return n;
    }
}

/// Reads the whole file open at `fd` into `into`: its length, -1 when it cannot be read, and
/// `size` + 1 when it does not fit.
long readWhole(int fd, char* into, std::size_t size) {
    std::size_t used = 0;
    for (;;) {
        if (used == size) {
            char probe;
            const long n = readSome(fd, &probe, 1);
            return n == 0 ? static_cast<long>(used) : n < 0 ? -1 : static_cast<long>(size) + 1;
        }
        const long n = readSome(fd, into + used, size - used);
        if (n < 0) return -1;
        if (n == 0) return static_cast<long>(used);
        used += static_cast<std::size_t>(n);
    }
}

/// The status of `path` relative to `folder` (flags as statx takes them).
bool status(int folder, const char* path, int flags, struct statx& out) {
    const long r = systemCall(__NR_statx, folder, arg(path), flags, STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO |
                                                                          STATX_SIZE | STATX_MTIME | STATX_CTIME,
                              arg(&out));
    return r == 0;
}

std::uint64_t deviceOf(const struct statx& st) { return deviceNumber(st.stx_dev_major, st.stx_dev_minor); }

void* mapFirstPage(int fd) {
    const long r = systemCall(__NR_mmap, 0, 1, PROT_READ, MAP_PRIVATE, fd, 0);
    return r < 0 && r > -4096 ? nullptr : reinterpret_cast<void*>(r);
}

void unmap(void* at, std::size_t size) { systemCall(__NR_munmap, arg(at), static_cast<long>(size)); }

void writeAll(int fd, const char* text, std::size_t size) {
    while (size > 0) {
        const long n = systemCall(__NR_write, fd, arg(text), static_cast<long>(size));
        if (n == -EINTR_) continue;
        if (n <= 0) return;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

[[noreturn]] void endProcess(int status) {
    for (;;) systemCall(__NR_exit_group, status);
}

// ---- Texts ----------------------------------------------------------------------------------

std::size_t length(const char* text) {
    std::size_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

bool same(const char* a, std::size_t aLength, const char* b, std::size_t bLength) {
    if (aLength != bLength) return false;
    for (std::size_t i = 0; i < aLength; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

bool startsWith(const char* text, std::size_t textLength, const char* prefix) {
    const std::size_t n = length(prefix);
    return textLength >= n && same(text, n, prefix, n);
}

bool contains(const char* text, std::size_t textLength, const char* part) {
    const std::size_t n = length(part);
    for (std::size_t at = 0; at + n <= textLength; ++at)
        if (same(text + at, n, part, n)) return true;
    return false;
}

void copyBytes(char* to, const char* from, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
}

/// A text built in a fixed buffer; what does not fit is cut.
class Text {
public:
    Text(char* buffer, std::size_t size) : buffer_(buffer), size_(size) {}
    Text& operator<<(const char* text) { return add(text, length(text)); }
    Text& add(const char* text, std::size_t n) {
        for (std::size_t i = 0; i < n && used_ < size_; ++i) buffer_[used_++] = text[i];
        return *this;
    }
    Text& operator<<(std::uint64_t number) {
        char digits[20];
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number != 0);
        while (n > 0 && used_ < size_) buffer_[used_++] = digits[--n];
        return *this;
    }
    std::size_t size() const { return used_; }

private:
    char* buffer_;
    std::size_t size_;
    std::size_t used_ = 0;
};

/// A path as a NUL-terminated copy on the stack.
class PathCopy {
public:
    PathCopy(const char* path, std::size_t n) {
        ok_ = n < sizeof text_;
        if (!ok_) return;
        copyBytes(text_, path, n);
        text_[n] = '\0';
        for (std::size_t i = 0; i < n; ++i) ok_ = ok_ && text_[i] != '\0';
    }
    explicit operator bool() const { return ok_; }
    const char* get() const { return text_; }
    char* mutableText() { return text_; }

private:
    char text_[4096];
    bool ok_ = false;
};

// ---- Parsing ----------------------------------------------------------------------------------

/// Splits off the next space-separated field of [at, end).
void field(const char*& at, const char* end, const char*& start, std::size_t& n) {
    while (at < end && *at == ' ') ++at;
    start = at;
    while (at < end && *at != ' ') ++at;
    n = static_cast<std::size_t>(at - start);
}

bool number(const char* text, std::size_t n, unsigned base, std::uint64_t& out) {
    if (n == 0) return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        if (value > (~std::uint64_t{0} - digit) / base) return false;
        value = value * base + digit;
    }
    out = value;
    return true;
}

constexpr char deletedMark[] = " (deleted)";

// ---- The rule for one file --------------------------------------------------------------------

constexpr const char* systemLibraryFolders[] = {
    "/usr/lib/", "/usr/lib64/", "/usr/lib32/", "/usr/libx32/", "/lib/", "/lib64/", "/lib32/", "/libx32/",
    "/usr/local/lib/",
};

bool rootOnlyFolderStatus(const struct statx& st) {
    constexpr unsigned fileType = 0170000, folder = 0040000, writableByGroupOrOthers = 022;
    return (st.stx_mode & fileType) == folder && st.stx_uid == 0 && (st.stx_mode & writableByGroupOrOthers) == 0;
}

bool rootOnlyFileStatus(const struct statx& st) { return rootOnlyRegularFile(st.stx_mode, st.stx_uid); }

/// The device and inode a memory mapping of the file open at `fd` (whose status is `st`) shows:
/// its own, but on overlayfs those of the file in the layer beneath, which no status call
/// reports. Learnt by mapping its first page here and reading this process's own maps into the
/// workspace.
Finding identityAsMapped(int fd, const struct statx& st, Workspace workspace, const Memo* memo,
                         std::uint64_t& device, std::uint64_t& inode) {
    const std::int64_t key[7] = {static_cast<std::int64_t>(deviceOf(st)), static_cast<std::int64_t>(st.stx_ino),
                                 static_cast<std::int64_t>(st.stx_size), st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec,
                                 st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec};
    if (memo && memo->knownMappedIdentity && memo->knownMappedIdentity(memo->context, key, device, inode))
        return Finding::byTheRule;
    if (st.stx_size == 0) return Finding::replacedFile;
    void* page = mapFirstPage(fd);
    if (!page) return Finding::replacedFile;
    const Fd maps(openAt(AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC));
    const long used = maps ? readWhole(maps.get(), workspace.bytes, workspace.size) : -1;
    unmap(page, 1);
    if (used > static_cast<long>(workspace.size)) return Finding::needsLargerWorkspace;
    if (used <= 0) return Finding::replacedFile;
    const auto start = static_cast<std::uint64_t>(reinterpret_cast<unsigned long>(page));
    for (std::size_t at = 0; at < static_cast<std::size_t>(used);) {
        std::size_t end = at;
        while (end < static_cast<std::size_t>(used) && workspace.bytes[end] != '\n') ++end;
        Line line;
        if (parseLine(workspace.bytes + at, end - at, line) && line.kind == Line::Kind::region &&
            line.start == start && line.inode != 0) {
            device = line.device;
            inode = line.inode;
            if (memo && memo->rememberMappedIdentity) memo->rememberMappedIdentity(memo->context, key, device, inode);
            return Finding::byTheRule;
        }
        at = end + 1;
    }
    return Finding::replacedFile;
}

/// The page size, which the pagemap counts in: the kernel's word in this process's auxiliary
/// vector, read once (any thread may read it first; all find the same).
std::uint64_t systemPageSize() {
    static unsigned long known = 0;
    if (const unsigned long size = __atomic_load_n(&known, __ATOMIC_RELAXED)) return size;
    const Fd auxv(openAt(AT_FDCWD, "/proc/self/auxv", O_RDONLY | O_CLOEXEC));
    unsigned long entries[128];
    const long n = auxv ? readWhole(auxv.get(), reinterpret_cast<char*>(entries), sizeof entries) : -1;
    if (n <= 0 || n > static_cast<long>(sizeof entries)) return 0;
    for (std::size_t i = 0; i + 1 < static_cast<std::size_t>(n) / sizeof(unsigned long); i += 2)
        if (entries[i] == AT_PAGESZ && entries[i + 1] != 0) {
            __atomic_store_n(&known, entries[i + 1], __ATOMIC_RELAXED);
            return entries[i + 1];
        }
    return 0;
}

bool isMainExecutable(const Line& line, const MainExecutable& main) {
    return !line.deleted && line.device == main.device && line.inode == main.inode &&
           same(line.path, line.pathLength, main.path, main.pathLength);
}

bool isKernelCode(const Line& line) {
    return same(line.path, line.pathLength, "[vdso]", 6) || same(line.path, line.pathLength, "[vsyscall]", 10);
}

Verdict verdict(Finding finding, const Line* line = nullptr, std::uint64_t kilobytes = 0) {
    Verdict v;
    v.finding = finding;
    if (line) {
        v.path = line->path;
        v.pathLength = line->pathLength;
    }
    v.kilobytes = kilobytes;
    return v;
}

/// Whether [startCode, endCode) lies, without a gap, inside executable mappings of the main
/// executable, whose regions `regions(visit)` hands to `visit` one by one.
template <class Regions>
Finding judgeCodeRange(Regions regions, const MainExecutable& main, std::uint64_t startCode, std::uint64_t endCode) {
    if (startCode == 0 || endCode <= startCode) return Finding::codeRangeUnknown;
    std::uint64_t covered = startCode;
    for (bool progress = true; covered < endCode && progress;) {
        progress = false;
        regions([&](const Line& line) {
            if (line.executable && isMainExecutable(line, main) && line.start <= covered && covered < line.end) {
                covered = line.end;
                progress = true;
            }
        });
    }
    return covered < endCode ? Finding::outsideCodeRange : Finding::byTheRule;
}

// ---- The first step ---------------------------------------------------------------------------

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

const char* errorName(int error) {
    switch (error) {
        case 1: return "Operation not permitted";
        case 2: return "No such file or directory";
        case 7: return "Argument list too long";
        case 8: return "Exec format error";
        case 12: return "Cannot allocate memory";
        case 13: return "Permission denied";
        case 14: return "Bad address";
        case 22: return "Invalid argument";
        case 23: return "Too many open files in system";
        case 24: return "Too many open files";
        case 26: return "Text file busy";
        case 36: return "File name too long";
        case 38: return "Function not implemented";
        case 40: return "Too many levels of symbolic links";
        default: return nullptr;
    }
}

[[noreturn]] void refuse(const char* programName, const char* what, const char* detail, std::size_t detailLength,
                         int error = 0) {
    char line[4096 + 512];
    Text text(line, sizeof line - 1);
    text << programName << ": refusing to start: " << what;
    text.add(detail, detailLength);
    if (error != 0) {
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

/// Whether this process was started from /proc/self/exe: the first step's own start again.
bool startedAgain(int procSelf) {
    const Fd auxv(openAt(procSelf, "auxv", O_RDONLY | O_CLOEXEC));
    unsigned long entries[128];
    const long n = auxv ? readWhole(auxv.get(), reinterpret_cast<char*>(entries), sizeof entries) : -1;
    if (n <= 0 || n > static_cast<long>(sizeof entries)) return false;
    for (std::size_t i = 0; i + 1 < static_cast<std::size_t>(n) / sizeof(unsigned long); i += 2) {
        if (entries[i] != AT_EXECFN) continue;
        const auto* executed = reinterpret_cast<const char*>(entries[i + 1]);
        return executed && same(executed, length(executed), "/proc/self/exe", 14);
    }
    return false;
}

/// start_code and end_code of the process's stat (its 26th and 27th fields; the name in
/// parentheses, the second, may hold spaces and parentheses of its own).
bool codeRange(int procSelf, std::uint64_t& startCode, std::uint64_t& endCode) {
    const Fd stat(openAt(procSelf, "stat", O_RDONLY | O_CLOEXEC));
    char text[4096];
    const long n = stat ? readWhole(stat.get(), text, sizeof text) : -1;
    if (n <= 0 || n > static_cast<long>(sizeof text)) return false;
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
    Memo memo;
    memo.knownRootOnlyFolder = knownStartFolder;
    memo.rememberRootOnlyFolder = rememberStartFolder;
    for (;;) {
        const Verdict v = judgeProcess(procSelf, main, startCode, endCode, workspace, &memo);
        if (v.finding != Finding::needsLargerWorkspace || workspace.size >= maximumWorkspace) return v;
        if (workspace.bytes != initialWorkspace) unmap(workspace.bytes, workspace.size);
        const std::size_t larger = workspace.size * 4 < maximumWorkspace ? workspace.size * 4 : maximumWorkspace;
        const long r = systemCall(__NR_mmap, 0, static_cast<long>(larger), PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (r < 0 && r > -4096) return v;
        workspace = {reinterpret_cast<char*>(r), larger};
    }
}

}  // namespace

bool parseLine(const char* text, std::size_t n, Line& line) {
    line.kind = Line::Kind::region;
    line.start = line.end = line.device = line.inode = line.kilobytes = 0;
    line.executable = line.deleted = false;
    line.path = nullptr;
    line.pathLength = 0;
    const char* at = text;
    const char* end = text + n;
    const char* first;
    std::size_t firstLength;
    field(at, end, first, firstLength);
    if (firstLength > 0 && first[firstLength - 1] == ':') {
        // "Key:   value kB" below a region's line (smaps only); the one count that matters.
        if (!same(first, firstLength, "Anonymous:", 10)) {
            line.kind = Line::Kind::otherKey;
            return true;
        }
        const char* value;
        std::size_t valueLength;
        field(at, end, value, valueLength);
        const char* unit;
        std::size_t unitLength;
        field(at, end, unit, unitLength);
        line.kind = Line::Kind::anonymousCount;
        return number(value, valueLength, 10, line.kilobytes) && same(unit, unitLength, "kB", 2);
    }
    // "start-end perms offset major:minor inode   path"
    const char *permissions, *offset, *device, *inode;
    std::size_t permissionsLength, offsetLength, deviceLength, inodeLength;
    field(at, end, permissions, permissionsLength);
    field(at, end, offset, offsetLength);
    field(at, end, device, deviceLength);
    field(at, end, inode, inodeLength);
    std::size_t dash = 0, colon = 0;
    while (dash < firstLength && first[dash] != '-') ++dash;
    while (colon < deviceLength && device[colon] != ':') ++colon;
    std::uint64_t ignored, major, minor;
    if (dash == firstLength || !number(first, dash, 16, line.start) ||
        !number(first + dash + 1, firstLength - dash - 1, 16, line.end) || permissionsLength != 4 ||
        !number(offset, offsetLength, 16, ignored) || colon == deviceLength || !number(device, colon, 16, major) ||
        !number(device + colon + 1, deviceLength - colon - 1, 16, minor) || !number(inode, inodeLength, 10, line.inode))
        return false;
    while (at < end && *at == ' ') ++at;
    line.kind = Line::Kind::region;
    line.executable = permissions[2] == 'x';
    line.device = deviceNumber(major, minor);
    line.path = at;
    line.pathLength = static_cast<std::size_t>(end - at);
    constexpr std::size_t markLength = sizeof deletedMark - 1;
    if (line.pathLength > markLength &&
        same(line.path + line.pathLength - markLength, markLength, deletedMark, markLength)) {
        line.pathLength -= markLength;
        line.deleted = true;
    }
    return true;
}

bool inSystemFolder(const char* path) {
    const std::size_t n = length(path);
    if (contains(path, n, "/../") || contains(path, n, "/./")) return false;
    for (const char* folder : systemLibraryFolders)
        if (n > length(folder) && startsWith(path, n, folder)) return true;
    return false;
}

bool rootOnlyFolder(const char* folder, const Memo* memo) {
    const std::size_t n = length(folder);
    if (n == 0 || folder[0] != '/') return false;
    if (memo && memo->knownRootOnlyFolder && memo->knownRootOnlyFolder(memo->context, folder, n)) return true;
    PathCopy prefix(folder, n);
    if (!prefix) return false;
    char* text = prefix.mutableText();
    // Each folder is looked at by its path once the one above it has passed: only root could swap
    // an entry of a folder only root can change, so the walk needs no descriptors.
    for (std::size_t end = 0;;) {
        std::size_t next = end + 1;
        while (next < n && text[next] != '/') ++next;
        if (end > 0 || n == 1) {
            // The component between the previous slash and `end` must be a name.
            std::size_t start = end;
            while (start > 0 && text[start - 1] != '/') --start;
            const std::size_t nameLength = end - start;
            if (nameLength == 0 || same(text + start, nameLength, ".", 1) || same(text + start, nameLength, "..", 2))
                return false;
        }
        const char saved = text[end == 0 ? 1 : end];
        text[end == 0 ? 1 : end] = '\0';
        struct statx st;
        const bool sound = status(AT_FDCWD, text, AT_SYMLINK_NOFOLLOW, st) && rootOnlyFolderStatus(st);
        text[end == 0 ? 1 : end] = saved;
        if (!sound) return false;
        if (end == n) break;
        end = next;
    }
    if (memo && memo->rememberRootOnlyFolder) memo->rememberRootOnlyFolder(memo->context, folder, n);
    return true;
}

bool rootOnlyLibrary(const char* path, std::uint64_t& device, std::uint64_t& inode, const Memo* memo) {
    if (!inSystemFolder(path)) return false;
    const std::size_t n = length(path);
    std::size_t slash = n;
    while (slash > 0 && path[slash - 1] != '/') --slash;
    PathCopy folder(path, slash - 1);
    struct statx st;
    if (!folder || !rootOnlyFolder(folder.get(), memo) || !status(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, st) ||
        !rootOnlyFileStatus(st))
        return false;
    device = deviceOf(st);
    inode = st.stx_ino;
    return true;
}

Finding judgeFile(const Line& mapping, const MainExecutable& main, Workspace workspace, const Memo* memo) {
    if (isMainExecutable(mapping, main)) return Finding::byTheRule;
    if (mapping.deleted) return Finding::deletedFile;
    const PathCopy path(mapping.path, mapping.pathLength);
    std::uint64_t device = 0, inode = 0;
    if (!path || !rootOnlyLibrary(path.get(), device, inode, memo)) return Finding::foreignFile;
    if (device == mapping.device && inode == mapping.inode) return Finding::byTheRule;
    // Another device or inode: the file at the path was replaced since it was mapped, or the
    // mapping process shows a file of its own there from a mount namespace of its own; unless
    // it is overlayfs, whose mappings show the layer beneath.
    const Fd fd(openAt(AT_FDCWD, path.get(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct statx opened;
    if (!fd || !status(fd.get(), "", AT_EMPTY_PATH, opened) || deviceOf(opened) != device || opened.stx_ino != inode)
        return Finding::replacedFile;
    std::uint64_t shownDevice = 0, shownInode = 0;
    const Finding shown = identityAsMapped(fd.get(), opened, workspace, memo, shownDevice, shownInode);
    if (shown != Finding::byTheRule) return shown;
    return shownDevice == mapping.device && shownInode == mapping.inode ? Finding::byTheRule : Finding::replacedFile;
}

Verdict judgeLines(const Line* lines, std::size_t count, const MainExecutable& main, std::uint64_t startCode,
                   std::uint64_t endCode, Workspace workspace, const Memo* memo) {
    // Anonymous and changed code, region by region. A region's private pages are counted in its
    // own `kilobytes` (judgeProcess) or in the "Anonymous:" line below it (smaps).
    for (std::size_t i = 0; i < count; ++i) {
        const Line& line = lines[i];
        if (line.kind != Line::Kind::region || !line.executable) continue;
        if (line.inode == 0) {
            if (isKernelCode(line)) continue;
            return verdict(Finding::anonymousCode, &line);
        }
        // A write to a private file mapping (a ptrace poke, /proc/<pid>/mem, mprotect and write)
        // leaves an anonymous copy of the page. smaps' Private_Dirty is no such sign: it also
        // counts page-cache pages written but not yet written back, every page of a program on
        // tmpfs among them.
        if (line.kilobytes > 0) return verdict(Finding::changedCode, &line, line.kilobytes);
        for (std::size_t j = i + 1; j < count && lines[j].kind != Line::Kind::region; ++j)
            if (lines[j].kind == Line::Kind::anonymousCount && lines[j].kilobytes > 0)
                return verdict(Finding::changedCode, &line, lines[j].kilobytes);
    }
    // Each file, once where it appears first in a row.
    const Line* previous = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        const Line& line = lines[i];
        if (line.kind != Line::Kind::region || !line.executable || line.inode == 0) continue;
        if (previous && previous->device == line.device && previous->inode == line.inode &&
            same(previous->path, previous->pathLength, line.path, line.pathLength))
            continue;
        previous = &line;
        if (const Finding f = judgeFile(line, main, workspace, memo); f != Finding::byTheRule) return verdict(f, &line);
    }
    const Finding range = judgeCodeRange(
        [&](auto visit) {
            for (std::size_t i = 0; i < count; ++i)
                if (lines[i].kind == Line::Kind::region) visit(lines[i]);
        },
        main, startCode, endCode);
    return verdict(range);
}

Verdict judgeProcess(int procDirectory, MainExecutable main, std::uint64_t startCode, std::uint64_t endCode,
                     Workspace workspace, const Memo* memo) {
    const Fd maps(openAt(procDirectory, "maps", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!maps) return verdict(Finding::mapsUnreadable);
    const long read = readWhole(maps.get(), workspace.bytes, workspace.size);
    if (read < 0) return verdict(Finding::mapsUnreadable);
    if (read > static_cast<long>(workspace.size) || static_cast<std::size_t>(read) > workspace.size / 2)
        return verdict(Finding::needsLargerWorkspace);
    // Every process that runs has mappings; none are left to one whose address space is gone as
    // it exits, which is no verdict on its code.
    if (read == 0) return verdict(Finding::exiting);
    const char* text = workspace.bytes;
    const auto used = static_cast<std::size_t>(read);

    // Every line parsed once; the executable regions kept in the workspace after the text, and
    // what is left of it after them for a look at an overlayfs file.
    const auto base = reinterpret_cast<unsigned long>(workspace.bytes);
    std::size_t offset = static_cast<std::size_t>(((base + used + alignof(Line) - 1) & ~(alignof(Line) - 1)) - base);
    auto* regions = reinterpret_cast<Line*>(workspace.bytes + offset);
    std::size_t count = 0;
    if (offset > workspace.size) return verdict(Finding::needsLargerWorkspace);
    for (std::size_t at = 0; at < used;) {
        std::size_t end = at;
        while (end < used && text[end] != '\n') ++end;
        if (end > at) {
            if (offset + (count + 1) * sizeof(Line) > workspace.size) return verdict(Finding::needsLargerWorkspace);
            Line& line = regions[count];
            if (!parseLine(text + at, end - at, line) || line.kind != Line::Kind::region) return verdict(Finding::malformed);
            if (line.executable) ++count;
        }
        at = end + 1;
    }
    offset += count * sizeof(Line);
    const Workspace spare{workspace.bytes + offset, workspace.size - offset};

    // The private pages of each executable file mapping, counted from the pagemap: a page present
    // (or swapped out, or being moved) that is not a file page. Only executable pages are read, so
    // the cost follows the code mapped, not the whole address space. Every count is taken before
    // any verdict.
    const Fd pagemap(openAt(procDirectory, "pagemap", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    const std::uint64_t pageSize = systemPageSize();
    if (!pagemap || pageSize == 0) return verdict(Finding::pagesUnreadable);
    constexpr std::uint64_t present = 1ull << 63, swapped = 1ull << 62, filePage = 1ull << 61;
    constexpr std::uint64_t maximumPages = 1ull << 20;
    std::uint64_t pages = 0;
    std::uint64_t entries[512];
    bool shownAsItself = false;
    for (std::size_t r = 0; r < count; ++r) {
        Line& line = regions[r];
        if (line.inode == 0 || line.end <= line.start) continue;
        shownAsItself = shownAsItself || isMainExecutable(line, main);
        const std::uint64_t firstPage = line.start / pageSize, pageCount = (line.end - line.start) / pageSize;
        if ((pages += pageCount) > maximumPages) return verdict(Finding::pagesUnreadable);
        std::uint64_t privatePages = 0;
        for (std::uint64_t done = 0; done < pageCount;) {
            const std::uint64_t batch = pageCount - done < 512 ? pageCount - done : 512;
            const long n = readAt(pagemap.get(), entries, batch * sizeof(std::uint64_t),
                                  (firstPage + done) * sizeof(std::uint64_t));
            if (n <= 0 || n % static_cast<long>(sizeof(std::uint64_t)) != 0) return verdict(Finding::pagesUnreadable);
            const auto got = static_cast<std::uint64_t>(n) / sizeof(std::uint64_t);
            for (std::uint64_t i = 0; i < got; ++i)
                if ((entries[i] & (present | swapped)) != 0 && (entries[i] & filePage) == 0) ++privatePages;
            done += got;
        }
        line.kilobytes = privatePages * pageSize / 1024;
    }

    // The main executable as its mappings show it: its own device and inode, unless no mapping
    // shows those (overlayfs shows the layer beneath), and then what a mapping of that very file
    // (opened through the exe link) shows.
    if (!shownAsItself) {
        const Fd executable(openAt(procDirectory, "exe", O_RDONLY | O_CLOEXEC));
        struct statx st;
        if (executable && status(executable.get(), "", AT_EMPTY_PATH, st) && deviceOf(st) == main.device &&
            st.stx_ino == main.inode) {
            std::uint64_t device = 0, inode = 0;
            const Finding shown = identityAsMapped(executable.get(), st, spare, memo, device, inode);
            if (shown == Finding::needsLargerWorkspace) return verdict(shown);
            if (shown == Finding::byTheRule) {
                main.device = device;
                main.inode = inode;
            }
        }
    }
    return judgeLines(regions, count, main, startCode, endCode, spare, memo);
}

bool dropped(const char* entry) {
    std::size_t name = 0;
    while (entry[name] != '\0' && entry[name] != '=') ++name;
    if (startsWith(entry, name, droppedPrefix)) return true;
    for (const char* dropped : droppedNames)
        if (same(entry, name, dropped, length(dropped))) return true;
    return false;
}

FirstLook takeFirstLook(char* const* arguments, char* const* environment) {
    // The program's name for its one line on standard error: the last part of its first argument.
    const char* programName = arguments && arguments[0] ? arguments[0] : "program";
    for (const char* at = programName; *at; ++at)
        if (*at == '/' && at[1] != '\0') programName = at + 1;
    const Fd procSelf(openAt(AT_FDCWD, "/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!procSelf) refuse(programName, "cannot look at its own code in /proc/self", "", 0);
    char executable[4096];
    const long executableLength =
        systemCall(__NR_readlinkat, procSelf.get(), arg("exe"), arg(executable), static_cast<long>(sizeof executable));
    struct statx st;
    std::uint64_t startCode = 0, endCode = 0;
    if (executableLength <= 0 || executableLength >= static_cast<long>(sizeof executable) ||
        !status(procSelf.get(), "exe", 0, st) || !codeRange(procSelf.get(), startCode, endCode))
        refuse(programName, "cannot look at its own code in /proc/self", "", 0);
    const MainExecutable main{executable, static_cast<std::size_t>(executableLength), deviceOf(st), st.stx_ino};
    Workspace workspace;
    const Verdict v = judgeItself(procSelf.get(), main, startCode, endCode, workspace);

    const char* firstDropped = nullptr;
    std::size_t entries = 0;
    for (char* const* entry = environment; entry && *entry; ++entry, ++entries)
        if (!firstDropped && dropped(*entry)) firstDropped = *entry;
    if (v.finding == Finding::byTheRule && !firstDropped) return {};

    if (v.finding != Finding::byTheRule) {
        char reason[4096 + 256];
        const std::size_t n = describe(v, "it", reason, sizeof reason);
        if (!isVerdictOnCode(v.finding)) refuse(programName, "cannot judge its own code: ", reason, n);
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
        // Started again without every dropped variable, it still runs such code: nothing it could
        // drop brought that code in.
        if (startedAgain(procSelf.get()))
            refuse(programName, "started again without the variables it drops, ", reason, n);
    }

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
    if (v.finding != Finding::byTheRule)
        refuse(programName, "cannot start again from /proc/self/exe without the variables it drops",
               "", 0, static_cast<int>(error));
    FirstLook look;
    look.outcome = FirstLook::Outcome::cannotStartAgain;
    look.error = static_cast<int>(error);
    look.firstDropped = firstDropped;
    return look;
}

int takeOwnTables() {
    const long r = systemCall(__NR_unshare, CLONE_FILES | CLONE_FS);
    return r < 0 ? static_cast<int>(-r) : 0;
}

std::size_t describe(const Verdict& v, const char* subject, char* out, std::size_t size) {
    if (size == 0) return 0;
    Text text(out, size);
    const auto path = [&] { text.add(v.path, v.pathLength); };
    switch (v.finding) {
        case Finding::byTheRule: text << subject << " runs only code the rule accepts"; break;
        case Finding::anonymousCode:
            text << subject << " runs anonymous executable memory";
            if (v.pathLength > 0) {
                text << " (";
                path();
                text << ")";
            }
            break;
        case Finding::changedCode:
            text << subject << " runs changed code in its mapping of ";
            path();
            text << " (" << v.kilobytes << " kB private)";
            break;
        case Finding::deletedFile:
            text << subject << " runs code from ";
            path();
            text << " (deleted), a file removed or replaced since it was mapped";
            break;
        case Finding::foreignFile:
            text << subject << " runs code from ";
            path();
            break;
        case Finding::replacedFile:
            text << subject << " runs code from ";
            path();
            text << ", which is not the file at that path (replaced since it was mapped, or shown there from another "
                    "mount namespace)";
            break;
        case Finding::codeRangeUnknown: text << subject << "'s code range is not known"; break;
        case Finding::outsideCodeRange: text << subject << " does not run the code of its sealed executable"; break;
        case Finding::mapsUnreadable: text << subject << "'s memory map cannot be read"; break;
        case Finding::exiting: text << subject << " is exiting"; break;
        case Finding::malformed: text << subject << "'s memory map is malformed"; break;
        case Finding::pagesUnreadable: text << subject << "'s code pages cannot be examined"; break;
        case Finding::needsLargerWorkspace: text << subject << "'s memory map is too large"; break;
    }
    return text.size();
}

}  // namespace TessivaneSensors::CodeRule
