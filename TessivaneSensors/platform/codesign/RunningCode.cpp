#include "TessivaneSensors/platform/codesign/RunningCode.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/SystemLibrary.h"
#include "TessivaneSensors/platform/kernel/CodeRule.h"

namespace TessivaneSensors::RunningCode {

namespace {

constexpr std::size_t maximumRemembered = 4096;

CodeSigningResult fail(CodeSigningError error, std::string message) {
    return CodeSigningResult::failure(error, std::move(message));
}

/// What a mapping of a file shows, on overlayfs, by everything the file's status says.
struct Remembered {
    using FileStatus = std::array<std::int64_t, 7>;  // device, inode, size, modification and change times
    std::mutex mutex;
    std::map<FileStatus, std::pair<std::uint64_t, std::uint64_t>> mapped;
};

Remembered& remembered() {
    static NeverDestroyed<Remembered> state;
    return *state;
}

bool knownMapped(void*, const std::int64_t (&status)[7], std::uint64_t& device, std::uint64_t& inode) {
    Remembered::FileStatus key;
    std::copy(std::begin(status), std::end(status), key.begin());
    std::lock_guard lock(remembered().mutex);
    const auto it = remembered().mapped.find(key);
    if (it == remembered().mapped.end()) return false;
    device = it->second.first;
    inode = it->second.second;
    return true;
}

void rememberMapped(void*, const std::int64_t (&status)[7], std::uint64_t device, std::uint64_t inode) {
    Remembered::FileStatus key;
    std::copy(std::begin(status), std::end(status), key.begin());
    std::lock_guard lock(remembered().mutex);
    if (remembered().mapped.size() >= maximumRemembered) remembered().mapped.clear();
    remembered().mapped.emplace(key, std::pair{device, inode});
}

/// The verdicts a peer check keeps: the system's folders (SystemLibrary's) and what overlayfs
/// files show when mapped.
const CodeRule::Memo& memo() {
    static const CodeRule::Memo kept = [] {
        CodeRule::Memo m = SystemLibrary::folderMemo();
        m.knownMappedIdentity = knownMapped;
        m.rememberMappedIdentity = rememberMapped;
        return m;
    }();
    return kept;
}

/// Runs `judge` with a workspace of this thread's, larger each time it asks for more, up to the
/// rule's largest. A workspace of up to 1 MiB stays for the thread's next check; it is left
/// uninitialised, so only the pages a judgement writes are ever touched.
template <class Judge>
auto withWorkspace(Judge judge) {
    constexpr std::size_t usual = 64 * 1024, keptAtMost = 1024 * 1024;
    thread_local std::unique_ptr<char[]> kept;
    thread_local std::size_t size = 0;
    if (!kept) {
        kept = std::make_unique_for_overwrite<char[]>(usual);
        size = usual;
    }
    for (;;) {
        auto result = judge(CodeRule::Workspace{kept.get(), size});
        if (!result.needsMore || size >= CodeRule::maximumWorkspace) {
            if (size > keptAtMost) {
                kept = std::make_unique_for_overwrite<char[]>(usual);
                size = usual;
            }
            return result;
        }
        size = std::min(size * 4, CodeRule::maximumWorkspace);
        kept = std::make_unique_for_overwrite<char[]>(size);
    }
}

/// A CodeRule verdict as the peer check reports it.
CodeSigningResult resultOf(const CodeRule::Verdict& verdict) {
    using CodeRule::Finding;
    switch (verdict.finding) {
        case Finding::byTheRule: return {};
        case Finding::mapsUnreadable: return fail(CodeSigningError::peerUnavailable, "the peer's memory map cannot be read");
        case Finding::exiting: return fail(CodeSigningError::peerChanged, "the peer process is exiting");
        case Finding::malformed: return fail(CodeSigningError::peerUnavailable, "the peer's memory map is malformed");
        case Finding::pagesUnreadable:
            return fail(CodeSigningError::peerUnavailable, "the peer's code pages cannot be examined");
        case Finding::needsLargerWorkspace:
            return fail(CodeSigningError::peerUnavailable, "the peer's memory map is too large");
        default: {
            char text[4096 + 512];
            return fail(CodeSigningError::peerForeignCode,
                        std::string(text, CodeRule::describe(verdict, "the peer", text, sizeof text)));
        }
    }
}

struct Judged {
    CodeRule::Verdict verdict;
    bool needsMore = false;
    std::string path;  // the mapping named, copied out of the workspace
};

Judged judged(const CodeRule::Verdict& verdict) {
    Judged j;
    j.verdict = verdict;
    j.needsMore = verdict.finding == CodeRule::Finding::needsLargerWorkspace;
    if (verdict.pathLength > 0) j.path.assign(verdict.path, verdict.pathLength);
    j.verdict.path = nullptr;
    return j;
}

CodeSigningResult resultOf(Judged j) {
    j.verdict.path = j.path.data();
    j.verdict.pathLength = j.path.size();
    return resultOf(j.verdict);
}

}  // namespace

CodeSigningResult checkProcess(int procPidDirectory, std::string_view mainExecutable, std::uint64_t mainDevice,
                               std::uint64_t mainInode, std::uint64_t startCode, std::uint64_t endCode) {
    const CodeRule::MainExecutable main{mainExecutable.data(), mainExecutable.size(), mainDevice, mainInode};
    return resultOf(withWorkspace([&](CodeRule::Workspace workspace) {
        return judged(CodeRule::judgeProcess(procPidDirectory, main, startCode, endCode, workspace, &memo()));
    }));
}

}  // namespace TessivaneSensors::RunningCode
