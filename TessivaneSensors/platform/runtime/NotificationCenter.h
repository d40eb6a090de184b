#pragma once

// The process's default notification center: observers keyed by notification name, called in
// posting order on the thread that posts (the shared layer posts on the main executor).

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace TessivaneSensors {

class NotificationCenter {
public:
    using Observer = std::function<void(const std::string& name, const std::any& object)>;

    static NotificationCenter& defaultCenter();

    /// Registers `observer` for `name`; the returned token removes it when passed to
    /// `removeObserver` (or never, when dropped).
    std::uint64_t addObserver(std::string name, Observer observer);
    void removeObserver(std::uint64_t token);

    /// Calls every observer of `name`, in registration order, with `object`.
    void post(const std::string& name, const std::any& object);

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace TessivaneSensors
