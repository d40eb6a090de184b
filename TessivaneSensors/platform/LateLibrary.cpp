#include "TessivaneSensors/platform/LateLibrary.h"

#include <dlfcn.h>

#include "TessivaneSensors/platform/SystemLog.h"

namespace TessivaneSensors {

LateLibrary::LateLibrary(const char* soname, std::span<const char* const> names) : soname_(soname), names_(names) {}

LateLibrary::State LateLibrary::open() {
    // Local binding keeps the library's symbols from resolving anyone else's references; the
    // handle is never closed: callers may hold pointers into it until the process ends.
    void* library = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = ::dlerror();
        error_ = reason ? reason : std::string(soname_) + " cannot be opened";
    } else {
        std::vector<void*> entries;
        entries.reserve(names_.size());
        for (const char* name : names_) {
            void* symbol = ::dlsym(library, name);
            if (!symbol) {
                error_ = std::string(soname_) + " has no function " + name;
                break;
            }
            entries.push_back(symbol);
        }
        if (error_.empty()) {
            entries_ = std::move(entries);
            return loaded;
        }
    }
    return failed;
}

void* const* LateLibrary::entries() {
    State state = state_.load(std::memory_order_acquire);
    if (state == untried) {
        bool opened = false;
        {
            std::lock_guard lock(opening_);
            state = state_.load(std::memory_order_acquire);
            if (state == untried) {
                state = open();
                state_.store(state, std::memory_order_release);
                opened = true;
            }
        }
        // Outside the lock: whatever writes the line may itself need this library.
        if (opened && state == failed)
            SystemLog::write("The library " + std::string(soname_) + " is needed but could not be loaded: " + error_);
    }
    return state == loaded ? entries_.data() : nullptr;
}

bool LateLibrary::isLoaded() const { return state_.load(std::memory_order_acquire) == loaded; }

std::string LateLibrary::error() const {
    return state_.load(std::memory_order_acquire) == failed ? error_ : std::string();
}

}  // namespace TessivaneSensors
