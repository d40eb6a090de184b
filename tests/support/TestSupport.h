#pragma once

// Helpers shared by the test programs: short-lived temp folders, small file utilities, and a
// way to act while another thread or process waits inside a system call.

#include <chrono>
#include <cstdint>
#include <functional>
#include <sys/types.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace TessivaneSensors::Testing {

/// A fresh private folder "tsv-XXXXXX" under TMPDIR, removed with everything in it when the
/// object goes away. Under /tmp without TMPDIR, when TMPDIR is too long for the socket paths the
/// suite makes inside, and, run as root, unless it is shared as /tmp is (tests as root hand
/// folders in it to another user).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

/// Writes `contents` to `path`, creating parent folders.
void writeFile(const std::filesystem::path& path, std::string_view contents);

/// The whole contents of `path`; throws when it cannot be read.
std::string readFile(const std::filesystem::path& path);

/// The permission bits (with set-id and sticky) of `path` itself, not of what a link names;
/// fails the test when it does not exist.
unsigned modeOf(const std::filesystem::path& path);

/// The kernel's id of the calling thread.
pid_t currentThreadId();

/// The first indented code block of a Markdown text below the heading line `heading`
/// ("## ..."), or the one `skipping` blocks after it in the same section, without its indent:
/// what a README tells a reader to type. Empty when there is none.
std::string codeBlockBelow(const std::string& markdown, const std::string& heading, std::size_t skipping = 0);

/// Waits until `condition` holds, looking again every millisecond, for at most `limit`; answers
/// the condition's last value. For state another thread or process reaches on its own time.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

/// Waits (up to 20 seconds) until the thread `thread` (a thread id, or a process id for a
/// process's main thread) sleeps inside one of the system calls `calls` (SYS_read, SYS_poll,
/// ...), as /proc shows it: a test that must act while another thread is blocked in a call
/// waits for that instead of guessing with a sleep. False when it never did.
bool waitUntilAsleepIn(pid_t thread, std::initializer_list<long> calls);

/// Forks once no other thread of this process is running: each sleeps in an interruptible wait,
/// and none ran between a look before the fork and one after it. A child forked at a moment that
/// turned out not to be quiet ends before it does anything, and another is forked. So no other
/// thread is caught partway through code it was running (an allocation, a step between taking a
/// lock and leaving it). That is all it promises: a thread asleep keeps what it held when it
/// went to sleep (a lock taken before a blocking read, a static whose first initialisation
/// waits), and the child, which does not have that thread, would wait on it for ever. The caller
/// quiets its own threads first (joined, or waiting with no lock held) and has the child use
/// nothing a sleeping thread may hold. Returns as fork does: the child's id in the parent, 0 in
/// the child. Throws when the process was not quiet once within a minute, or fork fails.
pid_t forkWhenQuiet();

/// The architecture a system-call filter of this build's processes checks first (seccomp_data's
/// `arch`): a call made as another architecture's is let through, never judged by the wrong numbers.
std::uint32_t filterArchitecture();

/// Puts the calling process under a system-call filter that refuses every new thread, as its
/// user's limit of processes does: clone3 fails with ENOSYS (so the C library falls back to
/// clone) and clone of a thread with EAGAIN; anything else is allowed. For a child between fork
/// and exec, or a forked child that runs no other thread; false when the filter was not set.
bool refuseThreads();

/// Whether a file whose path contains `library` ("libcurl", "libicuuc") is mapped into this
/// process, as /proc/self/maps shows it.
bool libraryMapped(const std::string& library);

/// The entries of `folder` (names only), sorted; empty when it does not exist.
std::vector<std::string> entriesOf(const std::filesystem::path& folder);

}  // namespace TessivaneSensors::Testing
