/*
 * Records each distinct UI component fault as one text key in a process-wide set that is touched
 * only on a serial queue; report adds a key and reportedKeys returns a copy of all keys so far.
 */
#include "TessivaneSensors/native/errors/UIComponentFault.h"

#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/runtime/SerialQueue.h"

namespace TessivaneSensors::UIComponentFault {
namespace {

struct State {
    SerialQueue queue{"ui-component-fault"};
    std::set<std::string> reported;  // touched only on `queue`
};

State& state() {
    static NeverDestroyed<State> shared;
    return *shared;
}

}  // namespace

void report(std::string_view message, std::string_view location, const std::map<std::string, std::string>& data) {
    std::string key(location);
    key += message;
    bool first = true;
    for (const auto& [name, value] : data) {  // std::map keeps plain ascending order
        if (!first) key += '\x1f';
        first = false;
        key += name;
        key += '=';
        key += value;
    }
    State& s = state();
    // The key is built outside the queue, so the queued work is a single insert; a repeated report
    // with an equal key leaves the set unchanged.
    s.queue.sync([&] { s.reported.insert(std::move(key)); });
}

std::set<std::string> reportedKeys() {
    State& s = state();
    return s.queue.sync([&] { return s.reported; });
}

}  // namespace TessivaneSensors::UIComponentFault
