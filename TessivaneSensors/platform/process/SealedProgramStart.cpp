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

#include "TessivaneSensors/platform/SmallFile.h"
#include "TessivaneSensors/platform/SystemLibrary.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/platform/codesign/CodeRule.h"
#include "TessivaneSensors/platform/process/SystemCallFilters.h"

extern char** environ;

namespace TessivaneSensors::SealedProgramStart {

namespace {

/// A small file of the kernel's, or empty.
std::string kernelFile(const char* path) { return SmallFile::read(path, 64 * 1024).value_or(std::string()); }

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

/// Whether this process runs under a system-call filter (seccomp mode 2, "filter").
bool underSystemCallFilter() {
    const auto filters = SystemCallFilters::parse(kernelFile("/proc/self/status"));
    return filters && filters->mode == 2;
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
    // Before anything the C library tells it: its own code, judged through system calls of its own
    // (a start again without the dropped variables, or a refusal, when that code or the
    // environment calls for one).
    const CodeRule::FirstLook look = CodeRule::takeFirstLook(argv, environ);
    if (look.outcome == CodeRule::FirstLook::Outcome::cannotStartAgain) {
        const std::string_view first(look.firstDropped ? look.firstDropped : "");
        refuse(argv, "refusing to start: cannot start again from /proc/self/exe without " +
                         std::string(first.substr(0, first.find('='))) + " and the other variables it drops: " +
                         std::strerror(look.error));
    }
    // From here on every executable page is the program's own or a system library's.
    keepName(argv);
    if (const auto foreign = foreignSearchFolders(); !foreign.empty()) {
        refuse(argv, "refusing to start: the loader searches " + foreign.front() +
                         " for libraries, which is not a system library folder that only root can change");
    }
    if (const int error = CodeRule::takeOwnTables(); error != 0) {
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
