/*
 * Holds each thread's task-local bindings as an immutable list: binding a key prepends a node that
 * shares the older list, lookup takes the newest match, and a scope swaps a list in and back.
 */
#include "TessivaneSensors/platform/runtime/TaskLocal.h"

namespace TessivaneSensors {

struct TaskLocalBindings::Node {
    const void* key;
    std::any value;
    Pointer next;
};

namespace {
thread_local TaskLocalBindings::Pointer currentBindings;
}

TaskLocalBindings::Pointer TaskLocalBindings::current() { return currentBindings; }

const std::any* TaskLocalBindings::find(const Pointer& bindings, const void* key) {
    for (const Node* node = bindings.get(); node; node = node->next.get())
        if (node->key == key) return &node->value;
    return nullptr;
}

TaskLocalBindings::Pointer TaskLocalBindings::with(Pointer bindings, const void* key, std::any value) {
    return std::make_shared<const Node>(Node{key, std::move(value), std::move(bindings)});
}

// Scopes must end in the reverse order of their creation, since each one restores exactly the list
// it replaced.
TaskLocalBindings::Scope::Scope(Pointer bindings) : previous_(std::move(currentBindings)) {
    currentBindings = std::move(bindings);
}

TaskLocalBindings::Scope::~Scope() { currentBindings = std::move(previous_); }

}  // namespace TessivaneSensors
