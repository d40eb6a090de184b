#pragma once

// Local event monitors: the stand-in of a desktop application's monitors that see its own
// input events before they are dispatched. Nothing here reads a display: the embedding
// application hands each of its input events to `dispatch`, which passes it to every monitor
// whose mask covers the event's type and returns it unchanged. Masks and type numbers are the
// platform's (a mask bit is 1 << type).
//
// Main thread only. A monitor may add or remove monitors (itself included) while it runs.

#include <cstdint>
#include <functional>

namespace TessivaneSensors {

struct Event {
    enum class Type : int {
        leftMouseDown = 1,
        rightMouseDown = 3,
        mouseMoved = 5,
        mouseEntered = 8,
        keyDown = 10,
        scrollWheel = 22,
        otherMouseDown = 25,
    };
    Type type;

    std::uint64_t maskBit() const { return std::uint64_t{1} << static_cast<int>(type); }
};

namespace EventMask {
inline constexpr std::uint64_t leftMouseDown = 0x2;
inline constexpr std::uint64_t rightMouseDown = 0x8;
inline constexpr std::uint64_t mouseMoved = 0x20;
inline constexpr std::uint64_t mouseEntered = 0x100;
inline constexpr std::uint64_t keyDown = 0x400;
inline constexpr std::uint64_t scrollWheel = 0x400000;
inline constexpr std::uint64_t otherMouseDown = 0x2000000;
}  // namespace EventMask

class EventMonitor {
public:
    using Handle = std::uint64_t;
    /// Sees an event before dispatch; returns the event to dispatch.
    using Handler = std::function<Event(const Event&)>;

    /// Installs a monitor for the event types in `mask`.
    static Handle addLocalMonitor(std::uint64_t mask, Handler handler);
    /// Removes a monitor; an unknown or removed handle is ignored.
    static void removeMonitor(Handle handle);
    /// Passes `event` through every monitor that covers it, in installation order.
    static Event dispatch(Event event);
    /// The number of monitors installed now.
    static std::size_t monitorCount();
};

}  // namespace TessivaneSensors
