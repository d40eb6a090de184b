/*
 * Installed monitors are kept in a map keyed by ever-increasing handles, so walking the map visits
 * them in installation order and a handle is not reused. dispatch threads the event through each
 * matching handler in turn.
 */
#include "TessivaneSensors/platform/app/EventMonitor.h"

#include <map>
#include <memory>
#include <vector>

#include "TessivaneSensors/platform/NeverDestroyed.h"

namespace TessivaneSensors {
namespace {

struct Monitor {
    std::uint64_t mask;
    std::shared_ptr<EventMonitor::Handler> handler;
};

struct Monitors {
    EventMonitor::Handle next = 1;
    std::map<EventMonitor::Handle, Monitor> installed;
};

Monitors& monitors() {
    static NeverDestroyed<Monitors> instance;
    return *instance;
}

}  // namespace

EventMonitor::Handle EventMonitor::addLocalMonitor(std::uint64_t mask, Handler handler) {
    auto& m = monitors();
    Handle handle = m.next++;
    // The handler is held by shared_ptr so that the snapshot in dispatch can still call it even if
    // it removes itself while running.
    m.installed.emplace(handle, Monitor{mask, std::make_shared<Handler>(std::move(handler))});
    return handle;
}

void EventMonitor::removeMonitor(Handle handle) { monitors().installed.erase(handle); }

Event EventMonitor::dispatch(Event event) {
    // A handler may change the set of monitors: walk a snapshot and skip those removed meanwhile.
    std::vector<std::pair<Handle, Monitor>> snapshot(monitors().installed.begin(), monitors().installed.end());
    for (auto& [handle, monitor] : snapshot) {
        // The mask is tested against the current event, so a handler that changes the type changes
        // which later monitors see it.
        if (!(monitor.mask & event.maskBit())) continue;
        if (!monitors().installed.count(handle)) continue;
        event = (*monitor.handler)(event);
    }
    return event;
}

std::size_t EventMonitor::monitorCount() { return monitors().installed.size(); }

}  // namespace TessivaneSensors
