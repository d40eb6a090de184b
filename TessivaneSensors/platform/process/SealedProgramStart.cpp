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

enum class Decision {
    /// The program starts again without it, and so do the programs it starts.
    dropped,
    /// Kept: nothing in the program reaches it (or what it reaches is the library's own code).
    harmless,
    /// Read only when it is root's.
    rootsOnly,
};

struct Source {
    /// A variable's name (a final "*" stands for every name it begins), or a file.
    std::string_view name;
    Decision decision;
    std::string_view reason;
};

/// Every variable and file through which a library that a sealed program maps loads code, or
/// hands its secrets to a file: at start the C and C++ runtimes and nettle; late libcurl with
/// OpenSSL, GnuTLS (through librtmp), Kerberos and GSSAPI, LDAP, SASL, p11-kit and the rest of
/// what it needs, and ICU. Only the dropped ones act here; the others are kept on purpose, and
/// say why. Beyond them, the load wall (LoadWall.cpp) refuses any library opened by a path outside
/// root's folders, whatever named it.
constexpr Source sources[] = {
    {"LD_*", Decision::dropped, "the loader's preloads, audit modules and library folders"},
    {"GCONV_PATH", Decision::dropped, "glibc's character conversions load modules from its folders"},
    {"OPENSSL_CONF", Decision::dropped, "OpenSSL's configuration, whose provider and engine sections name modules"},
    {"OPENSSL_CONF_INCLUDE", Decision::dropped, "the folder of that configuration's relative includes"},
    {"OPENSSL_MODULES", Decision::dropped, "the folder of OpenSSL's provider modules named without a path"},
    {"OPENSSL_ENGINES", Decision::dropped, "the folder of OpenSSL's engines named without a path"},
    {"SSLKEYLOGFILE", Decision::dropped, "libcurl and GnuTLS append every TLS session's secrets to that file"},
    {"KRB5_CONFIG", Decision::dropped, "Kerberos's configuration, whose plugin sections name modules"},
    {"GSS_MECH_CONFIG", Decision::dropped, "GSSAPI's list of mechanisms, which names modules"},
    {"SASL_PATH", Decision::dropped, "the folders SASL loads its mechanism plugins from"},
    {"SASL_CONF_PATH", Decision::dropped, "the folders of SASL's configuration, which chooses plugins"},
    {"ICU_PLUGINS", Decision::dropped, "the folder of ICU's plugin list, which names libraries"},
    {"ICU_DATA", Decision::dropped, "a folder ICU reads its tables from before its own, as trusted as its own"},
    {"ICU_TIMEZONE_FILES_DIR", Decision::dropped, "the same for ICU's zone tables"},
    {"openssl.cnf", Decision::rootsOnly, "the system's OpenSSL configuration, applied only when root's (OpenSslLibrary.h)"},
    {"the loader's search folders", Decision::rootsOnly, "checked below: only root's folders, or no start"},
    {"LDAPCONF, LDAPRC, ~/.ldaprc, ./ldaprc", Decision::harmless,
     "read by libldap when an LDAP transfer starts; libcurl is limited to http and https"},
    {"KRB5CCNAME, KRB5_TRACE, ~/.k5login", Decision::harmless,
     "Kerberos starts only for GSSAPI authentication, which no transfer allows (Basic only, NativeHTTP.cpp)"},
    {"~/.config/pkcs11/", Decision::harmless,
     "p11-kit's user module files, read when GnuTLS starts PKCS #11, which no transfer does; the load wall "
     "refuses modules outside root's folders"},
    {"LOCPATH, NLSPATH", Decision::harmless,
     "locale files and message catalogues, read after setlocale, which the programs never call"},
    {"TZDIR", Decision::harmless, "zone files glibc parses, as it parses the one TZ itself may name"},
    {"http_proxy, https_proxy, all_proxy", Decision::harmless,
     "libcurl speaks to a proxy with Basic authentication only; the programs' children need them"},
    {"NETTLE_FAT_OVERRIDE, OPENSSL_ia32cap, GLIBC_TUNABLES", Decision::harmless,
     "choose among the libraries' own code and settings"},
};

/// Whether the environment entry `entry` ("NAME=value") is one the first step drops.
bool dropped(std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const Source& source : sources) {
        if (source.decision != Decision::dropped) continue;
        if (source.name.ends_with('*') ? name.starts_with(source.name.substr(0, source.name.size() - 1))
                                       : name == source.name)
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

Load judgeLoad(const char* file, std::string& resolved) {
    if (!file || !std::strchr(file, '/') || !loadWallUp.load(std::memory_order_acquire)) return Load::asGiven;
    char buffer[PATH_MAX];
    struct stat st {};
    if (file[0] == '/' && ::realpath(file, buffer)) {
        resolved = buffer;
        if (SystemLibrary::isRootOnlyFile(resolved, st)) return Load::resolved;
        SystemLog::write(std::string("The library ") + file +
                         " was not loaded: a sealed program loads only libraries that only root can change, in "
                         "system library folders");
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
}

}  // namespace TessivaneSensors::SealedProgramStart
