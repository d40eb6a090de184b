#include "TessivaneSensors/platform/process/SealedProgramStart.h"

#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "TessivaneSensors/platform/SystemLibrary.h"

extern char** environ;

namespace TessivaneSensors::SealedProgramStart {

namespace {

/// Whether `folder`, as the loader would search it, can hold only root's files: it exists as a
/// root-only system library folder, or it does not exist and the nearest folder above it that
/// does is one (only root can make anything below such a folder).
bool onlyRootsFiles(std::string folder) {
    if (folder.empty() || folder.front() != '/') return false;  // relative to wherever the program runs
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    for (;;) {
        char resolved[PATH_MAX];
        if (::realpath(folder.c_str(), resolved)) return SystemLibrary::isRootOnlyFolder(resolved);
        if (errno != ENOENT && errno != ENOTDIR) return false;
        const std::size_t slash = folder.rfind('/');
        if (slash == 0 || slash == std::string::npos) return false;
        folder.resize(slash);
    }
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

}  // namespace

bool loadsCode(std::string_view entry) {
    return entry.substr(0, 3) == "LD_" || entry.substr(0, 11) == "GCONV_PATH=";
}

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

void begin(char** argv) {
    std::vector<char*> kept;
    bool loaderVariables = false;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (loadsCode(*entry))
            loaderVariables = true;
        else
            kept.push_back(*entry);
    }
    if (loaderVariables) {
        // The same file, whatever is at its path by now, with the same arguments.
        kept.push_back(nullptr);
        char* const noArguments[] = {nullptr};
        ::execve("/proc/self/exe", argv && argv[0] ? argv : noArguments, kept.data());
        refuse(argv, std::string("cannot start again without the loader's variables: ") + std::strerror(errno));
    }
    if (const auto foreign = foreignSearchFolders(); !foreign.empty())
        refuse(argv, "refusing to start: the loader searches " + foreign.front() +
                         " for libraries, which is not a system library folder that only root can change");
    if (::unshare(CLONE_FILES) != 0)
        refuse(argv, std::string("refusing to start: cannot take a descriptor table of its own: ") +
                         std::strerror(errno));
}

}  // namespace TessivaneSensors::SealedProgramStart
