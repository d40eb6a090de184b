#pragma once

// A sealed program's first look at its own code (SealedProgramStart.h), as far as it must not
// trust the C library: the rule of running code (kernel/CodeRule.h) applied to the program
// itself, the variables it drops, and its start again without them, all through system calls of
// its own. The file is compiled freestanding, as the rule is, and the suite checks that its object
// refers to no symbol the freestanding code does not define (FreestandingCode.cmake).

#include <cstddef>

namespace TessivaneSensors::FirstLook {

/// Whether the environment entry `entry` ("NAME=value", NUL-terminated) is one that a sealed
/// program drops by starting again without it. Safe from any thread.
bool dropped(const char* entry);

/// What a look that lets the program go on found: it runs only code the rule accepts, on one
/// thread, with the C library's restartable-sequence registration, and no dropped variable is set.
struct Look {
    /// Whether this process was started from /proc/self/exe: its own start again, or a start
    /// made to look like it.
    bool startedAgain = false;
};

/// The program's name for its one line on standard error: the last part of `arguments[0]` (of
/// "dir/name/", "name/"), or "program" without one. Every line of a sealed program's first step
/// names it so.
const char* programName(char* const* arguments);

/// The calling thread's restartable-sequence (rseq) area as the C library registered it: the
/// thread pointer plus `__rseq_offset`, `__rseq_size` and `RSEQ_SIG`; a size of 0 when the C
/// library registered none (turned off by GLIBC_TUNABLES, or a kernel without rseq).
struct SequenceArea {
    void* address = nullptr;
    unsigned size = 0;
    unsigned signature = 0;
};

/// First blocks every signal that can be blocked, and makes sure that the thread's restartable
/// sequence registration is the C library's (`sequenceArea`) and clears its critical section, so
/// that no signal handler and no restartable sequence runs while it reads. Then opens /dev/null
/// in place of each standard descriptor (0, 1, 2) the process was started without, as every
/// program does before it opens anything (platform/StandardDescriptors.h), or refuses to start
/// when one is closed and /dev/null cannot be opened. Then judges this process by the rule, its
/// threads taken from the kernel's count (num_threads of /proc/self/stat, read just before the
/// maps): with one thread, no handler and no restartable sequence, nothing but the look runs
/// while it reads. When it runs only code the rule accepts, on one thread, with the C library's
/// registration, and its environment `environment` holds no dropped variable, it gives the
/// thread the signal mask it was started with back and returns. Otherwise it gives every caught
/// signal its default action, then the started-with mask, and executes /proc/self/exe again with
/// `arguments` and the environment without every dropped variable, at most once: a process
/// started from /proc/self/exe that still runs code the rule refuses, or more than one thread
/// (named as /proc/self/task lists them), or another registration, or still has a dropped
/// variable, and a process that cannot be judged or cannot start again, writes one line naming
/// the cause (a want of descriptors in the words of `whyDescriptorsShort`), after its name
/// (`programName`), to standard error and ends with status 1, all through system calls of its
/// own. Called once, on the main thread, first thing in main(), before any other thread starts:
/// it keeps what it learns in memory of its own file, which no other thread may use meanwhile.
Look takeFirstLook(char* const* arguments, char* const* environment, const SequenceArea& sequenceArea);

/// Why a look could not be made for want of descriptors (`error` EMFILE or ENFILE), into `out`
/// (at most `size` bytes, not NUL-terminated), in the words the programs use for it
/// (platform/DescriptorExhaustion.h, `whyDescriptorsShort` of "program"): "the system has none
/// left", or "this program may have N open at once (ulimit -n), too few for the check". Gives the
/// length. Made with system calls of its own.
std::size_t whyDescriptorsShort(int error, char* out, std::size_t size);

/// unshare(CLONE_FILES | CLONE_FS), made here: 0, or the errno value of its failure.
int takeOwnTables();

}  // namespace TessivaneSensors::FirstLook
