#pragma once

// Task-local values: a value bound for the duration of a body, seen by that body, by everything
// it calls and by the child tasks it spawns (`Task::spawn`), but not by detached tasks
// (`Task::detached`). Bindings nest: the inner one wins, and the outer one is back in force
// when the inner body ends. Each thread carries the bindings of the task it is running.

#include <any>
#include <memory>
#include <optional>
#include <utility>

namespace TessivaneSensors {

/// An immutable snapshot of every binding in force; cheap to copy and to capture at spawn.
class TaskLocalBindings {
public:
    struct Node;
    using Pointer = std::shared_ptr<const Node>;

    /// The bindings of the running task (empty outside every binding).
    static Pointer current();
    /// Looks `key` up in `bindings`, innermost first.
    static const std::any* find(const Pointer& bindings, const void* key);

    /// Installs `bindings` on this thread for the lifetime of the scope (used by the task
    /// runtime when it starts a task, and by `TaskLocal::withValue`).
    class Scope {
    public:
        explicit Scope(Pointer bindings);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Pointer previous_;
    };

    /// `bindings` with one more binding of `key` in front.
    static Pointer with(Pointer bindings, const void* key, std::any value);
};

template <class T>
class TaskLocal {
public:
    /// The value bound for the running task, or absent outside every binding.
    std::optional<T> get() const {
        const std::any* value = TaskLocalBindings::find(TaskLocalBindings::current(), this);
        if (!value) return std::nullopt;
        return std::any_cast<const std::optional<T>&>(*value);
    }

    /// Runs `body` with this value bound to `value` (absent binds "no value"), and gives back
    /// what `body` returns. The binding ends with the body, also when it throws.
    template <class F>
    decltype(auto) withValue(std::optional<T> value, F&& body) const {
        TaskLocalBindings::Scope scope(
            TaskLocalBindings::with(TaskLocalBindings::current(), this, std::any(std::move(value))));
        return std::forward<F>(body)();
    }
};

}  // namespace TessivaneSensors
