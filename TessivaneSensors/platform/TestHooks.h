#pragma once

// Test hooks, in one shape.
//
// A test that must hold code at a chosen point (a slow system call, a file changed between two
// looks) gives hooks to the object that runs that code: a struct named `TestHooks` of the
// object's class, each member empty by default and called, when set, at the point its comment
// names, passed by pointer to the object's constructor (or `make`) beside its settings, last and
// null by default, and copied there. The program passes none, and no other object sees them. A
// braced list cannot fill a pointer, so whoever gives hooks names their type.
//
// Where no object owns the code (a fact of the process such as the page size, or free functions
// that share no state), and only there, the facility keeps one `GlobalTestHooks` of its own
// `TestHooks` struct and lends it through `setTestHooks(const TestHooks*)` in its namespace. The
// pointer is read with one atomic load: code that runs on any thread, at any time, reads either
// the hooks a test set or none, never half of them. The test owns the struct; it sets it before
// the code runs and clears it (null) once no call that may have read it is still running.
//
// State that the process keeps for its whole life (the shared application, the tracking
// client's queue, the record of reports made once, the temporary settings) is put back as it
// was at launch by one function of the facility, `resetForTesting()`, which takes nothing and
// lends nothing: a member of the facility's shared object where it has one
// (`Application::shared().resetForTesting()`), else a free function of its namespace. A test
// calls it where it must not see what an earlier test left; a facility with nothing to forget
// has none.
//
// Only tests set hooks and call resets: neither a program (tools/, app/) nor a library file
// outside the facility that declares them does (tests/support/TestSeams.py checks it).

#include <atomic>

namespace TessivaneSensors {

template <class Hooks>
class GlobalTestHooks {
public:
    constexpr GlobalTestHooks() = default;
    GlobalTestHooks(const GlobalTestHooks&) = delete;
    GlobalTestHooks& operator=(const GlobalTestHooks&) = delete;

    /// The hooks a test lent, or null (always so in the program).
    const Hooks* get() const noexcept { return hooks_.load(std::memory_order_acquire); }
    /// Lends `hooks` (null: none) to every later `get`.
    void set(const Hooks* hooks) noexcept { hooks_.store(hooks, std::memory_order_release); }

private:
    std::atomic<const Hooks*> hooks_{nullptr};
};

}  // namespace TessivaneSensors
