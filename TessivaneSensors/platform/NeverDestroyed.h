#pragma once

// An object that lives as long as the process: built on first use, as a function-local static,
// and never destroyed. When `main` returns, static objects are torn down while work may still be
// running (a pool task, a detached thread, the exit's own last writes), and that work must find
// the objects it uses alive. What the object holds stays reachable from its static storage, so
// the leak check counts it as in use, not as leaked.
//
//     std::mutex& hookMutex() {
//         static NeverDestroyed<std::mutex> mutex;
//         return *mutex;
//     }
//
// The object is built in place in storage of its own, with no allocation. A class whose
// constructor is private names `friend class NeverDestroyed<Class>;`.

#include <new>
#include <utility>

namespace TessivaneSensors {

template <class T>
class NeverDestroyed {
public:
    /// Builds the object as `T(args...)`; a braced list is given as a value of `T`:
    /// `NeverDestroyed<std::vector<int>> list(std::vector<int>{1, 2})`.
    template <class... Args>
    explicit NeverDestroyed(Args&&... args) {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }

    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;
    ~NeverDestroyed() = default;  // trivial: the object inside is never destroyed

    /// The object; the same one on every call.
    T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
    const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
    T& operator*() { return *get(); }
    const T& operator*() const { return *get(); }
    T* operator->() { return get(); }
    const T* operator->() const { return get(); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace TessivaneSensors
