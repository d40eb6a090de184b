#include "TessivaneSensors/platform/LateLibrary.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

#include "TessivaneSensors/platform/DescriptorExhaustion.h"
#include "TessivaneSensors/platform/SystemLibrary.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors {

namespace {

/// How deep the libraries a library needs may nest (libcurl's go four levels down).
constexpr int maximumDepth = 16;
constexpr std::size_t maximumDynamicBytes = 64 * 1024;
constexpr std::size_t maximumStringTableBytes = 1 << 20;

bool readAt(int fd, std::uint64_t offset, void* into, std::size_t size) {
    auto* bytes = static_cast<char*>(into);
    while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

/// What a shared object's dynamic section names: the name the loader knows it by once it is
/// loaded (DT_SONAME; empty when it has none), and the file names of the libraries it needs
/// (its DT_NEEDED entries).
struct DynamicNames {
    std::string soname;
    std::vector<std::string> needed;
};

/// The names in the dynamic section of the shared object open at `fd`. Absent for anything but a
/// well-formed 64-bit shared object of this machine, or one that names a library by a path.
std::optional<DynamicNames> dynamicNames(int fd) {
    Elf64_Ehdr header {};
    if (!readAt(fd, 0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_type != ET_DYN ||
        header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > 256)
        return std::nullopt;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (header.e_ident[EI_DATA] != ELFDATA2LSB) return std::nullopt;
#else
    if (header.e_ident[EI_DATA] != ELFDATA2MSB) return std::nullopt;
#endif
#if defined(__x86_64__)
    if (header.e_machine != EM_X86_64) return std::nullopt;
#elif defined(__aarch64__)
    if (header.e_machine != EM_AARCH64) return std::nullopt;
#endif
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (!readAt(fd, header.e_phoff, segments.data(), segments.size() * sizeof(Elf64_Phdr))) return std::nullopt;
    const Elf64_Phdr* dynamic = nullptr;
    for (const Elf64_Phdr& segment : segments)
        if (segment.p_type == PT_DYNAMIC) dynamic = &segment;
    if (!dynamic || dynamic->p_filesz > maximumDynamicBytes) return std::nullopt;
    std::vector<Elf64_Dyn> entries(dynamic->p_filesz / sizeof(Elf64_Dyn));
    if (!readAt(fd, dynamic->p_offset, entries.data(), entries.size() * sizeof(Elf64_Dyn))) return std::nullopt;

    std::vector<std::uint64_t> needed;
    std::optional<std::uint64_t> soname, stringTable, stringTableSize;
    for (const Elf64_Dyn& entry : entries) {
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_NEEDED) needed.push_back(entry.d_un.d_val);
        if (entry.d_tag == DT_SONAME) soname = entry.d_un.d_val;
        if (entry.d_tag == DT_STRTAB) stringTable = entry.d_un.d_ptr;
        if (entry.d_tag == DT_STRSZ) stringTableSize = entry.d_un.d_val;
    }
    if (needed.empty() && !soname) return DynamicNames{};
    if (!stringTable || !stringTableSize || *stringTableSize == 0 || *stringTableSize > maximumStringTableBytes)
        return std::nullopt;
    // The string table is named by its address once loaded: find it in the file through the
    // loadable segment that holds it.
    std::optional<std::uint64_t> offset;
    for (const Elf64_Phdr& segment : segments) {
        if (segment.p_type == PT_LOAD && segment.p_vaddr <= *stringTable &&
            *stringTable - segment.p_vaddr < segment.p_filesz &&
            *stringTableSize <= segment.p_filesz - (*stringTable - segment.p_vaddr))
            offset = segment.p_offset + (*stringTable - segment.p_vaddr);
    }
    if (!offset) return std::nullopt;
    std::string strings(*stringTableSize, '\0');
    if (!readAt(fd, *offset, strings.data(), strings.size())) return std::nullopt;
    const auto text = [&](std::uint64_t at) -> std::optional<std::string> {
        if (at >= strings.size()) return std::nullopt;
        const std::size_t end = strings.find('\0', at);
        if (end == std::string::npos) return std::nullopt;
        return strings.substr(at, end - at);
    };
    DynamicNames names;
    if (soname) {
        auto name = text(*soname);
        if (!name) return std::nullopt;
        names.soname = std::move(*name);
    }
    for (const std::uint64_t at : needed) {
        auto name = text(at);
        if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..")
            return std::nullopt;
        names.needed.push_back(std::move(*name));
    }
    return names;
}

/// The name the object `info` describes answers to when a library is needed by name: its
/// DT_SONAME, read from its dynamic section as loaded; empty when it has none or it cannot be
/// read within the object's own segments.
std::string_view loadedName(const dl_phdr_info& info) {
    const ElfW(Phdr)* dynamic = nullptr;
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i)
        if (info.dlpi_phdr[i].p_type == PT_DYNAMIC) dynamic = &info.dlpi_phdr[i];
    if (!dynamic) return {};
    const auto* entries = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + dynamic->p_vaddr);
    std::optional<ElfW(Addr)> soname, stringTable;
    for (std::size_t i = 0; i < dynamic->p_memsz / sizeof(ElfW(Dyn)) && entries[i].d_tag != DT_NULL; ++i) {
        if (entries[i].d_tag == DT_SONAME) soname = entries[i].d_un.d_val;
        if (entries[i].d_tag == DT_STRTAB) stringTable = entries[i].d_un.d_ptr;
    }
    if (!soname || !stringTable) return {};
    // The loader rewrites the addresses in a writable dynamic section to where the object was
    // loaded; a read-only one (the vDSO's) keeps them relative to that place.
    const ElfW(Addr) at = *stringTable + *soname + ((dynamic->p_flags & PF_W) ? 0 : info.dlpi_addr);
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info.dlpi_phdr[i];
        const ElfW(Addr) start = info.dlpi_addr + segment.p_vaddr;
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_R) == 0 || at < start ||
            at - start >= segment.p_memsz)
            continue;
        const char* name = reinterpret_cast<const char*>(at);
        const std::size_t room = segment.p_memsz - (at - start);
        const std::size_t length = ::strnlen(name, room);
        return length < room ? std::string_view(name, length) : std::string_view();
    }
    return {};
}

/// Whether a loaded object answers to `name`, so that the loader takes it for a library needed
/// by that name instead of searching for one. Only looks at what is loaded: asking the loader
/// (dlopen with RTLD_NOLOAD) searches the folders LD_LIBRARY_PATH names and opens, though never
/// maps, what it finds there.
bool isLoadedAs(std::string_view name) {
    return ::dl_iterate_phdr(
               [](dl_phdr_info* info, std::size_t, void* wanted) {
                   return loadedName(*info) == *static_cast<std::string_view*>(wanted) ? 1 : 0;
               },
               &name) != 0;
}

/// Where a library needed by the one in `folder` may lie: beside it, and for a folder below
/// /usr/lib or /lib, the same folder below the other (a system whose /lib is not merged into
/// /usr keeps the oldest libraries there).
std::vector<std::string> candidateFolders(const std::string& folder) {
    std::vector<std::string> out{folder};
    if (folder.rfind("/usr/lib", 0) == 0) out.push_back(folder.substr(4));
    else if (folder.rfind("/lib", 0) == 0) out.push_back("/usr" + folder);
    return out;
}

/// Whether the last system call failed for want of descriptors or memory: a failure that passes.
bool outOfResources() { return isResourceExhaustion(errno); }

/// Opens the library at `path` after what it needs. `neededAs` is the name a library needs it
/// by, which must be its own name (DT_SONAME): the loader finds it by that name only, and
/// searches for any other, LD_LIBRARY_PATH first.
void* openWithDependencies(const std::string& path, const std::string* neededAs, int depth,
                           std::set<std::string>& opened, std::string& error, bool& passing) {
    std::string file;
    if (!SystemLibrary::isLibraryFile(path, &file)) {
        error = path + " is not a library only root can change in a system library folder";
        return nullptr;
    }
    // Closed before the libraries it needs are opened: a process short of descriptors loads
    // what it loaded before, one descriptor at a time.
    const auto names = [&]() -> std::optional<DynamicNames> {
        const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            passing = outOfResources();
            if (passing) error = path + " cannot be opened: " + std::strerror(errno);
            return std::nullopt;
        }
        return dynamicNames(fd.get());
    }();
    if (!names) {
        if (error.empty()) error = path + " cannot be read as a shared library of this machine";
        return nullptr;
    }
    if (neededAs && names->soname != *neededAs) {
        error = path + " is needed as " + *neededAs + " but names itself " +
                (names->soname.empty() ? "nothing" : names->soname);
        return nullptr;
    }
    const std::string folder = file.substr(0, file.rfind('/'));
    for (const std::string& name : names->needed) {
        // A library loaded already that answers to the name stands for it, as the loader takes
        // it (the peer check has seen it mapped since it was loaded).
        if (opened.count(name) || isLoadedAs(name)) continue;
        if (depth >= maximumDepth) {
            error = path + " needs libraries nested too deep";
            return nullptr;
        }
        std::string candidate, tried;
        for (const std::string& where : candidateFolders(folder)) {
            struct stat st {};
            if (::lstat((where + "/" + name).c_str(), &st) == 0) {
                candidate = where + "/" + name;
                break;
            }
            tried += (tried.empty() ? "" : " nor in ") + where;
        }
        if (candidate.empty()) {
            error = path + " needs " + name + ", which is not in " + tried;
            return nullptr;
        }
        if (!openWithDependencies(candidate, &name, depth + 1, opened, error, passing)) return nullptr;
        opened.insert(name);
    }
    // Local binding keeps the library's symbols from resolving anyone else's references; the
    // handle is never closed: callers may hold pointers into it until the process ends.
    errno = 0;
    void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        passing = outOfResources();
        const char* reason = ::dlerror();
        error = reason ? reason : path + " cannot be opened";
    }
    return library;
}

/// Opens the library at the absolute `path` with what it needs (LateLibrary.h); the handle is
/// never to be closed. Null, with the reason in `error`, when `path` or a library it needs is no
/// system library, or the loader refuses one; `passing` then says whether the process was out of
/// descriptors or memory, so that a later try may succeed.
void* openSystemLibrary(const char* path, std::string& error, bool& passing) {
    error.clear();
    passing = false;
    if (!path || path[0] != '/') {
        error = std::string(path ? path : "") + " is no absolute path";
        return nullptr;
    }
    std::set<std::string> opened;
    return openWithDependencies(path, nullptr, 0, opened, error, passing);
}

}  // namespace

LateLibrary::LateLibrary(const char* path, std::span<const char* const> names) : path_(path), names_(names) {}

LateLibrary::State LateLibrary::open() {
    bool passing = false;
    void* library = openSystemLibrary(path_, error_, passing);
    if (library) {
        std::vector<void*> entries;
        entries.reserve(names_.size());
        for (const char* name : names_) {
            void* symbol = ::dlsym(library, name);
            if (!symbol) {
                error_ = std::string(path_) + " has no function " + name;
                break;
            }
            entries.push_back(symbol);
        }
        if (error_.empty()) {
            entries_ = std::move(entries);
            return loaded;
        }
    }
    return passing ? failedForNow : failed;
}

void* const* LateLibrary::entries() {
    State state = state_.load(std::memory_order_acquire);
    if (state == untried || state == failedForNow) {
        std::string line;
        {
            std::lock_guard lock(opening_);
            const State before = state_.load(std::memory_order_acquire);
            state = before;
            if (state == untried || state == failedForNow) {
                state = open();
                state_.store(state, std::memory_order_release);
                // A failure for want of descriptors or memory is tried again at the next use,
                // and named once until the library has loaded or failed for good.
                if (state == failed || (state == failedForNow && before != failedForNow))
                    line = "The library " + std::string(path_) + " is needed but could not be loaded: " + error_;
            }
        }
        // Outside the lock: whatever writes the line may itself need this library.
        if (!line.empty()) SystemLog::write(line);
    }
    return state == loaded ? entries_.data() : nullptr;
}

bool LateLibrary::isLoaded() const { return state_.load(std::memory_order_acquire) == loaded; }

std::string LateLibrary::error() const {
    std::lock_guard lock(opening_);
    const State state = state_.load(std::memory_order_acquire);
    return state == failed || state == failedForNow ? error_ : std::string();
}

}  // namespace TessivaneSensors
