#include "TessivaneSensors/platform/process/SealedProgramStart.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#if __has_include(<sys/rseq.h>)
#include <sys/rseq.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "TessivaneSensors/platform/SystemLibrary.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/platform/process/FirstLook.h"
#include "TessivaneSensors/platform/process/SystemCallFilters.h"

extern char** environ;

namespace TessivaneSensors::SealedProgramStart {

namespace {

/// Where a folder lies as the loader would search it (`searchedFolders`).
struct Place {
    /// Every link resolved; empty when it cannot be found.
    std::string path;
    /// Whether `path` is the folder itself rather than the nearest folder above it that exists.
    bool exists = false;
};

/// The places found so far, by the path they were looked for at (a folder's resolved parent and
/// its last part), so that the parts folders share are looked at once.
using KnownPlaces = std::map<std::string, Place, std::less<>>;

/// The place of `folder` (absolute), found by realpath: for a path that names "." or "..".
Place placeByRealpath(std::string folder) {
    for (bool itself = true;; itself = false) {
        char resolved[PATH_MAX];
        if (::realpath(folder.c_str(), resolved)) return {resolved, itself};
        if (errno != ENOENT && errno != ENOTDIR) return {};
        const std::size_t slash = folder.rfind('/');
        if (slash == std::string::npos) return {};
        folder.resize(slash == 0 ? 1 : slash);
    }
}

/// The place of `folder` (absolute): the place of the folder above it, then its last part looked
/// at there once (lstat, and readlink for a link, whose target is placed the same way).
Place placeOf(std::string folder, KnownPlaces& known, int linksFollowed = 0) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder == "/") return {folder, true};
    const std::size_t slash = folder.rfind('/');
    const std::string last = folder.substr(slash + 1);
    if (last == "." || last == "..") return placeByRealpath(folder);
    const Place above = placeOf(folder.substr(0, slash == 0 ? 1 : slash), known, linksFollowed);
    if (!above.exists) return above;
    const std::string path = (above.path == "/" ? "" : above.path) + "/" + last;
    if (const auto found = known.find(path); found != known.end()) return found->second;
    Place place;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) place = above;
        place.exists = false;
    } else if (!S_ISLNK(st.st_mode)) {
        place = {path, true};
    } else if (linksFollowed < 40) {  // as many as the kernel follows (ELOOP)
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0) {
            const std::string to(target, static_cast<std::size_t>(n));
            place = placeOf(to.front() == '/' ? to : above.path + "/" + to, known, linksFollowed + 1);
        }
    }
    known.emplace(path, place);
    return place;
}

/// The calling thread's restartable-sequence area as the C library registered it, for the look.
FirstLook::SequenceArea cLibrarySequenceArea() {
#ifdef RSEQ_SIG
    if (__rseq_size != 0)
        return {static_cast<char*>(__builtin_thread_pointer()) + __rseq_offset, __rseq_size, RSEQ_SIG};
#endif
    return {};
}

/// The program's name (`FirstLook::programName`), for the load wall's lines on standard error:
/// set by the first step, before the wall is up.
const char* ownName = "program";

[[noreturn]] void refuse(char** argv, const std::string& cause) {
    const std::string line = std::string(FirstLook::programName(argv)) + ": " + cause + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(1);
}

/// Once started again from /proc/self/exe (`startedAgain`, as the first look found), the kernel
/// calls the process "exe" (the name of the file it executed), and so would every list of
/// processes: it takes its own name back.
void keepName(char** argv, bool startedAgain) {
    if (!startedAgain || !argv || !argv[0]) return;
    const std::string name = std::string(FirstLook::programName(argv)).substr(0, 15);  // the kernel keeps 15 bytes
    if (!name.empty()) (void)::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

/// Set once the first step has run: from then on only root's libraries are opened by path.
std::atomic<bool> loadWallUp{false};

/// Set in a child that fork() made since the first step, until it executes another program: a
/// lock another thread held at the fork (the system log's) stays held in that child for ever.
/// Set by a pthread_atfork child handler, which only fork() runs: a child made by clone, _Fork or
/// vfork logs a refusal as the parent does (to the system log). And child handlers run in the
/// order they were registered, so a library's own child handler registered before the step runs
/// before this one: a refused dlopen inside it logs as the parent does too.
std::atomic<bool> forkedSinceStep{false};

void markForkedChild() { forkedSinceStep.store(true, std::memory_order_relaxed); }

/// Hands the line of a refusal to `put` piece by piece: the library, the file its path leads to
/// (when it leads to another), and why. Takes no memory and no lock of its own.
template <class Put>
void refusalLine(const char* file, const char* leadsTo, std::string_view why, Put put) {
    put("The library ");
    put(file ? file : "(the program itself)");
    put(" was not loaded: ");
    if (file && leadsTo && std::strcmp(leadsTo, file) != 0) {
        put("it leads to ");
        put(leadsTo);
        put(", and ");
    }
    put(why);
}

/// Writes the line of a refusal to standard error with one write(2), as the program's own
/// ("<program>: <line>"), taking no lock, no memory and no descriptor: cut at 2 kB.
void writeRefusalToStandardError(const char* file, const char* leadsTo, std::string_view why) noexcept {
    char line[2048];
    std::size_t size = 0;
    const auto add = [&](std::string_view text) {
        // The last byte is kept for the line's end.
        size += SystemLog::singleLineInto(text, line + size, sizeof line - 1 - size);
    };
    add(ownName);
    add(": ");
    refusalLine(file, leadsTo, why, add);
    line[size++] = '\n';
    (void)!::write(STDERR_FILENO, line, size);
}

/// Names a library the load wall refused, and the file its path leads to (when it leads to one):
/// in the system log, or in a child forked since the step, on standard error (above). Best
/// effort: a line for the system log that cannot be made (no memory left) is lost, and the
/// refusal stands all the same.
void logRefusal(const char* file, const char* leadsTo, std::string_view why) noexcept {
    if (forkedSinceStep.load(std::memory_order_relaxed)) return writeRefusalToStandardError(file, leadsTo, why);
    try {
        std::string line;
        refusalLine(file, leadsTo, why, [&](std::string_view piece) { line += piece; });
        SystemLog::write(line);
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

std::vector<std::string> searchedFolders(const std::vector<std::string>& folders) {
    KnownPlaces known;
    std::vector<std::string> places;
    for (const std::string& folder : folders)
        places.push_back(folder.empty() || folder.front() != '/' ? std::string() : placeOf(folder, known).path);
    return places;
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
    std::vector<std::string> searched;
    for (unsigned i = 0; i < info->dls_cnt; ++i) {
        const char* name = info->dls_serpath[i].dls_name;
        searched.emplace_back(name ? name : "");
    }
    // A folder that exists must be a root-only system library folder; one that does not, lie below
    // one (only root can make anything there).
    const std::vector<std::string> places = searchedFolders(searched);
    std::vector<std::string> foreign;
    for (std::size_t i = 0; i < searched.size(); ++i)
        if (places[i].empty() || !SystemLibrary::isRootOnlyFolder(places[i])) foreign.push_back(searched[i]);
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
    if (leads) {
        if (file[0] == '/' && SystemLibrary::isRootOnlyFileAfresh(resolved)) return Load::resolved;
        logRefusal(file, resolved,
                   file[0] != '/' ? "a sealed program loads no library by a relative path"
                                  : "a sealed program loads only libraries that only root can change, in system "
                                    "library folders");
    }
    errno = EACCES;
    return Load::refused;
}

void begin(char** argv) {
    // Before anything the C library tells it: its own code and threads, judged through system
    // calls of its own (a start again without the dropped variables, or a refusal, when that code,
    // a thread beside it or the environment calls for one).
    const FirstLook::Look look = FirstLook::takeFirstLook(argv, environ, cLibrarySequenceArea());
    ownName = FirstLook::programName(argv);
    // The look found this thread alone by the kernel's count before it read the maps, with every
    // signal blocked and no restartable sequence to turn it aside, so no other thread, handler or
    // sequence ran while it judged them: from here on every executable page is the program's own
    // or a system library's, and it runs on one thread. A child that code before main() left
    // sharing its memory without being a thread, and io_uring work it queued, still run beside it
    // (docs/peer-check.md).
    keepName(argv, look.startedAgain);
    if (const auto foreign = foreignSearchFolders(); !foreign.empty()) {
        refuse(argv, "refusing to start: the loader searches " + foreign.front() +
                         " for libraries, which is not a system library folder that only root can change");
    }
    if (const int error = FirstLook::takeOwnTables(); error != 0) {
        if ((error == EPERM || error == EACCES || error == ENOSYS) && SystemCallFilters::thisProcessFiltered())
            refuse(argv, std::string("refusing to start: a system-call filter (seccomp) refuses the unshare that "
                                     "gives it a descriptor table of its own: ") +
                             std::strerror(error));
        refuse(argv, std::string("refusing to start: cannot take a descriptor table of its own: ") +
                         std::strerror(error));
    }
    // Before the wall is up, so that no refusal comes before it.
    if (const int error = ::pthread_atfork(nullptr, nullptr, markForkedChild); error != 0)
        refuse(argv, std::string("refusing to start: cannot watch for forks: ") + std::strerror(error));
    loadWallUp.store(true, std::memory_order_release);
    requireLoadWall(argv);
}

}  // namespace TessivaneSensors::SealedProgramStart
