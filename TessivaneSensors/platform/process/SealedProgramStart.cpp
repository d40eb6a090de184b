#include "TessivaneSensors/platform/process/SealedProgramStart.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "TessivaneSensors/platform/SystemLibrary.h"
#include "TessivaneSensors/platform/SystemLog.h"

extern char** environ;

namespace TessivaneSensors::SealedProgramStart {

namespace {

/// The variables the first step drops: through each, a library that a sealed program maps loads
/// code, or hands its secrets to a file. Those libraries are, at start, the C and C++ runtimes and
/// nettle; late, libcurl with OpenSSL, GnuTLS (through librtmp), Kerberos and GSSAPI, LDAP, SASL,
/// p11-kit and the rest of what it needs, and ICU. A final "*" stands for every name it begins.
/// Beyond them, the load wall (LoadWall.cpp) refuses any library opened by a path outside root's
/// folders, whatever named it.
constexpr std::string_view droppedNames[] = {
    "LD_*",                    // the loader's preloads, audit modules and library folders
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
//  - The loader's search folders: root's only, or the program does not start (begin, below).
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

/// Whether the environment entry `entry` ("NAME=value") is one the first step drops.
bool dropped(std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const std::string_view dropped : droppedNames) {
        if (dropped.ends_with('*') ? name.starts_with(dropped.substr(0, dropped.size() - 1)) : name == dropped)
            return true;
    }
    return false;
}

/// Up to 64 KiB of a small file of the kernel's, or empty.
std::string readSmallFile(const char* path) {
    std::string text;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; text.size() < 65536 && (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

/// `folder` as the loader would search it: its resolved path, or for a folder that does not
/// exist the nearest folder above it that does; empty when neither can be found.
std::string existingFolder(std::string folder) {
    if (folder.empty() || folder.front() != '/') return {};  // relative to wherever the program runs
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    for (;;) {
        char resolved[PATH_MAX];
        if (::realpath(folder.c_str(), resolved)) return resolved;
        if (errno != ENOENT && errno != ENOTDIR) return {};
        const std::size_t slash = folder.rfind('/');
        if (slash == 0 || slash == std::string::npos) return {};
        folder.resize(slash);
    }
}

/// Whether `folder`, as the loader would search it, can hold only root's files: it exists as a
/// root-only system library folder, or it does not exist and the nearest folder above it that
/// does is one (only root can make anything below such a folder).
bool onlyRootsFiles(const std::string& folder) {
    const std::string existing = existingFolder(folder);
    return !existing.empty() && SystemLibrary::isRootOnlyFolder(existing);
}

/// The uid the kernel shows for an owner that this process's user namespace does not map (the
/// overflow uid), when no user of this namespace has that number; absent when one has, and the
/// number may then be a real owner's.
std::optional<uid_t> unmappedOwner() {
    uid_t overflow = 65534;
    if (const std::string text = readSmallFile("/proc/sys/kernel/overflowuid"); !text.empty())
        overflow = static_cast<uid_t>(std::strtoul(text.c_str(), nullptr, 10));
    const std::string map = readSmallFile("/proc/self/uid_map");
    for (std::size_t at = 0; at < map.size();) {
        const std::size_t end = map.find('\n', at);
        const std::string line = map.substr(at, end == std::string::npos ? std::string::npos : end - at);
        unsigned long inside = 0, outside = 0, count = 0;
        if (std::sscanf(line.c_str(), "%lu %lu %lu", &inside, &outside, &count) == 3 && overflow >= inside &&
            overflow - inside < count)
            return std::nullopt;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return overflow;
}

/// The first folder on the way to `folder` (from "/" down) whose owner this user namespace does
/// not map; empty when there is none.
std::string folderOfAnUnmappedOwner(const std::string& folder, uid_t shownAs) {
    const std::string existing = existingFolder(folder);
    for (std::size_t end = 0; !existing.empty();) {
        const std::string prefix = end == 0 ? "/" : existing.substr(0, end);
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) == 0 && st.st_uid == shownAs) return prefix;
        if (end == existing.size()) break;
        end = existing.find('/', end + 1);
        if (end == std::string::npos) end = existing.size();
    }
    return {};
}

/// Whether this process runs under a system-call filter (seccomp mode 2, "filter").
bool underSystemCallFilter() {
    const std::string status = readSmallFile("/proc/self/status");
    const std::size_t at = status.find("\nSeccomp:");
    if (at == std::string::npos) return false;
    const std::size_t value = status.find_first_not_of(" \t", at + 9);
    return value != std::string::npos && status[value] == '2';
}

/// The program's name for its one line on standard error.
std::string programName(char** argv) {
    const char* name = argv && argv[0] ? argv[0] : "program";
    const char* slash = std::strrchr(name, '/');
    return slash ? slash + 1 : name;
}

[[noreturn]] void refuse(char** argv, const std::string& cause) {
    const std::string line = programName(argv) + ": " + cause + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(1);
}

/// Once started again from /proc/self/exe, the kernel calls the process "exe" (the name of the
/// file it executed), and so would every list of processes: it takes its own name back.
void keepName(char** argv) {
    const auto* executed = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (!executed || std::strcmp(executed, "/proc/self/exe") != 0 || !argv || !argv[0]) return;
    const std::string name = programName(argv).substr(0, 15);  // the kernel keeps 15 bytes
    if (!name.empty()) (void)::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

/// Set once the first step has run: from then on only root's libraries are opened by path.
std::atomic<bool> loadWallUp{false};

/// Names a library the load wall refused, and the file its path leads to (when it leads to one),
/// in the system log. Best effort: a line that cannot be made (no memory left) is lost, and the
/// refusal stands all the same.
void logRefusal(const char* file, const char* leadsTo, std::string_view why) noexcept {
    try {
        std::string line = std::string("The library ") + (file ? file : "(the program itself)") + " was not loaded: ";
        if (file && leadsTo && std::strcmp(leadsTo, file) != 0)
            line += std::string("it leads to ") + leadsTo + ", and ";
        SystemLog::write(line.append(why));
    } catch (...) {
    }
}

/// Ends the process with one line when this program takes the step without the load wall, or
/// with a wall that the libraries' calls do not reach (linked without its exports): either way a
/// library could load a user's code by its path, and the peer check of this program would mean
/// less than it says.
void requireLoadWall(char** argv) {
    if (!&loadWallEntries)
        refuse(argv, "refusing to start: this program takes the first step of a sealed program without the load "
                     "wall; link it with the CMake target TessivaneLoadWall");
    const LoadWallEntries wall = loadWallEntries();
    if (::dlsym(RTLD_DEFAULT, "dlopen") != wall.open || ::dlsym(RTLD_DEFAULT, "dlmopen") != wall.openIn ||
        ::dlsym(RTLD_DEFAULT, "dlerror") != wall.error)
        refuse(argv, "refusing to start: this program holds the load wall but does not export its dlopen, dlmopen "
                     "and dlerror, so the libraries' calls pass it; link it with the CMake target TessivaneLoadWall, "
                     "which brings the linker options");
}

}  // namespace

std::vector<std::string> foreignSearchFolders() {
    void* self = ::dlopen(nullptr, RTLD_LAZY);
    Dl_serinfo size {};
    if (!self || ::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0 || size.dls_size < sizeof(Dl_serinfo))
        return {"(the loader's search path cannot be read)"};
    // The loader fills one block: the header, then the folders' names.
    auto block = std::make_unique<std::max_align_t[]>((size.dls_size + sizeof(std::max_align_t) - 1) /
                                                      sizeof(std::max_align_t));
    auto* info = reinterpret_cast<Dl_serinfo*>(block.get());
    *info = size;
    if (::dlinfo(self, RTLD_DI_SERINFOSIZE, info) != 0 || ::dlinfo(self, RTLD_DI_SERINFO, info) != 0)
        return {"(the loader's search path cannot be read)"};
    std::vector<std::string> foreign;
    for (unsigned i = 0; i < info->dls_cnt; ++i) {
        const char* name = info->dls_serpath[i].dls_name;
        if (!onlyRootsFiles(name ? name : "")) foreign.emplace_back(name ? name : "");
    }
    return foreign;
}

bool loadWallIsUp() noexcept { return loadWallUp.load(std::memory_order_acquire); }

Load judgeLoad(const char* file, int mode, Lmid_t space, bool up, char (&resolved)[PATH_MAX]) noexcept {
    resolved[0] = '\0';
    // A query loads nothing: it answers whether the library is loaded already.
    if (!up || (mode & RTLD_NOLOAD) != 0) return Load::asGiven;
    const bool byPath = file && std::strchr(file, '/');
    const bool leads = byPath && ::realpath(file, resolved);
    if (space != LM_ID_BASE || (mode & RTLD_DEEPBIND) != 0) {
        logRefusal(file, leads ? resolved : nullptr,
                   space != LM_ID_BASE ? "a sealed program loads no library into a namespace of its own (dlmopen), "
                                         "whose libraries' calls of dlopen would pass the load wall"
                                       : "a sealed program loads no library with RTLD_DEEPBIND, whose calls of "
                                         "dlopen would reach the C library's before the load wall");
        errno = EACCES;
        return Load::outOfReach;
    }
    if (!byPath) return Load::asGiven;
    // A path that leads nowhere (a library probing for a module it may lack) is refused without a
    // line in the log.
    struct stat st {};
    if (leads) {
        if (file[0] == '/' && SystemLibrary::isRootOnlyFileAfresh(resolved, st)) return Load::resolved;
        logRefusal(file, resolved,
                   file[0] != '/' ? "a sealed program loads no library by a relative path"
                                  : "a sealed program loads only libraries that only root can change, in system "
                                    "library folders");
    }
    errno = EACCES;
    return Load::refused;
}

void begin(char** argv) {
    keepName(argv);
    std::vector<char*> kept;
    const char* first = nullptr;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (!dropped(*entry))
            kept.push_back(*entry);
        else if (!first)
            first = *entry;
    }
    if (first) {
        // The same file, whatever is at its path by now, with the same arguments.
        kept.push_back(nullptr);
        char* const noArguments[] = {nullptr};
        ::execve("/proc/self/exe", argv && argv[0] ? argv : noArguments, kept.data());
        const std::string_view name = std::string_view(first).substr(0, std::string_view(first).find('='));
        refuse(argv, "refusing to start: cannot start again from /proc/self/exe without " + std::string(name) +
                         " and the other variables it drops: " + std::strerror(errno));
    }
    if (const auto foreign = foreignSearchFolders(); !foreign.empty()) {
        const std::string& folder = foreign.front();
        if (const auto shownAs = unmappedOwner())
            if (const std::string unmapped = folderOfAnUnmappedOwner(folder, *shownAs); !unmapped.empty())
                refuse(argv, "refusing to start: the loader searches " + folder + " for libraries, and the owner of " +
                                 unmapped + " is not mapped in this user namespace (it shows as uid " +
                                 std::to_string(*shownAs) +
                                 "), so this program cannot tell whether only root can change it");
        refuse(argv, "refusing to start: the loader searches " + folder +
                         " for libraries, which is not a system library folder that only root can change");
    }
    if (::unshare(CLONE_FILES | CLONE_FS) != 0) {
        const int error = errno;
        if ((error == EPERM || error == EACCES || error == ENOSYS) && underSystemCallFilter())
            refuse(argv, std::string("refusing to start: a system-call filter (seccomp) refuses the unshare that "
                                     "gives it a descriptor table of its own: ") +
                             std::strerror(error));
        refuse(argv, std::string("refusing to start: cannot take a descriptor table of its own: ") +
                         std::strerror(error));
    }
    loadWallUp.store(true, std::memory_order_release);
    requireLoadWall(argv);
}

}  // namespace TessivaneSensors::SealedProgramStart
