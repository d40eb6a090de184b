/*
 * Keeps observers in a map ordered by token, under one mutex. Tokens come from a counter that
 * starts at 1 and only increments, so map order is registration order. post() copies the matching
 * observers' shared pointers under the lock and calls them after releasing it. An observer may
 * therefore add or remove observers, or post, without deadlocking. An observer removed during a
 * post may still be called once by that post.
 */
#include "TessivaneSensors/platform/runtime/NotificationCenter.h"

#include <map>
#include <mutex>
#include <vector>

#include "TessivaneSensors/platform/NeverDestroyed.h"

namespace TessivaneSensors {

struct NotificationCenter::State {
    std::mutex mutex;
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::pair<std::string, std::shared_ptr<Observer>>> observers;
};

NotificationCenter& NotificationCenter::defaultCenter() {
    static NeverDestroyed<NotificationCenter> center;
    return *center;
}

NotificationCenter::NotificationCenter() : state_(std::make_unique<State>()) {}
NotificationCenter::~NotificationCenter() = default;

std::uint64_t NotificationCenter::addObserver(std::string name, Observer observer) {
    std::lock_guard lock(state_->mutex);
    std::uint64_t token = state_->next++;
    state_->observers.emplace(token, std::make_pair(std::move(name),
                                                    std::make_shared<Observer>(std::move(observer))));
    return token;
}

void NotificationCenter::removeObserver(std::uint64_t token) {
    std::lock_guard lock(state_->mutex);
    state_->observers.erase(token);
}

void NotificationCenter::post(const std::string& name, const std::any& object) {
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& [token, entry] : state_->observers)
            if (entry.first == name) targets.push_back(entry.second);
    }
    // Each observer runs with the lock released; shared ownership keeps it alive even if it is
    // removed meanwhile.
    for (auto& observer : targets) (*observer)(name, object);
}

}  // namespace TessivaneSensors
