/*
 * Keeps every logged line on one line and sends it either to syslog(3) at error priority or to the
 * newest live Capture. `escape` walks the text once and hands out pieces; `singleLine` gathers
 * them into a string, `singleLineInto` copies them into a fixed buffer without allocating, and
 * `write` escapes first, then picks its target under `captureMutex`. Captures join the list in
 * their constructor and leave it in their destructor. Each State is shared, so a `write` that
 * already took the newest State can still fill it after its Capture is gone.
 */
#include "TessivaneSensors/platform/SystemLog.h"

#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "TessivaneSensors/platform/NeverDestroyed.h"

namespace TessivaneSensors::SystemLog {

// One capture's lines; `changed` wakes `waitFor` each time `write` appends.
struct Capture::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> lines;
};

namespace {

// Guards only the list of captures: it is held to read or change that list, never while a line is
// stored or sent to syslog.
std::mutex& captureMutex() {
    static NeverDestroyed<std::mutex> m;
    return *m;
}

// Live captures, newest last. Only the newest receives lines.
std::vector<std::shared_ptr<Capture::State>>& captures() {
    static NeverDestroyed<std::vector<std::shared_ptr<Capture::State>>> list;
    return *list;
}

/// Hands `text` to `put` piece by piece as `singleLine` writes it. Takes no memory and no lock.
template <class Put>
void escape(std::string_view text, Put put) {
    // Maps the low four bits to a lower-case hexadecimal digit.
    const auto hex = [](unsigned value) { return "0123456789abcdef"[value & 0xf]; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The C1 controls (U+0080 to U+009F, "\xc2\x80" to "\xc2\x9f" in UTF-8) act on some
        // terminals just as the C0 ones do.
        if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) {
            const auto control = static_cast<unsigned char>(text[++i]);
            const char escaped[] = {'\\', 'u', '0', '0', hex(control >> 4), hex(control)};
            put(std::string_view(escaped, sizeof escaped));
            continue;
        }
        switch (c) {
            case '\n': put("\\n"); break;
            case '\r': put("\\r"); break;
            case '\t': put("\\t"); break;
            default:
                // C0 bytes and DEL become \xHH, e.g. ESC (0x1b) gives \x1b. Every other byte,
                // including UTF-8 outside the C1 range, passes unchanged.
                if (c < 0x20 || c == 0x7f) {
                    const char escaped[] = {'\\', 'x', hex(c >> 4), hex(c)};
                    put(std::string_view(escaped, sizeof escaped));
                } else {
                    put(std::string_view(&text[i], 1));
                }
        }
    }
}

}  // namespace

std::string singleLine(std::string_view text) {
    std::string out;
    // Escapes only ever lengthen the text, so its size is the least the result needs.
    out.reserve(text.size());
    escape(text, [&](std::string_view piece) { out += piece; });
    return out;
}

std::size_t singleLineInto(std::string_view text, char* out, std::size_t room) noexcept {
    std::size_t used = 0;
    bool full = false;
    escape(text, [&](std::string_view piece) {
        // Once one piece does not fit, every later piece is dropped too, so the buffer never ends
        // in half an escape or skips a gap. Since `used` never exceeds `room`, `room - used`
        // cannot wrap. Example: with room 2 and text "a\n", "a" fits (used 1), then "\\n" needs 2
        // > 1, so 1 is returned.
        if (full || piece.size() > room - used) {
            full = true;
            return;
        }
        std::memcpy(out + used, piece.data(), piece.size());
        used += piece.size();
    });
    return used;
}

void write(std::string_view line) {
    // Escaped before any lock is taken.
    std::string safe = singleLine(line);
    std::shared_ptr<Capture::State> target;
    {
        std::lock_guard lock(captureMutex());
        // The shared_ptr is copied under the list lock, which is released before the State's mutex
        // is taken, so the two are never held together.
        if (!captures().empty()) target = captures().back();
    }
    if (target) {
        std::lock_guard lock(target->mutex);
        target->lines.push_back(std::move(safe));
        target->changed.notify_all();
        return;
    }
    // The "%s" format keeps any percent sign in the line from being read as a directive.
    syslog(LOG_ERR, "%s", safe.c_str());
}

Capture::Capture() : state_(std::make_shared<State>()) {
    std::lock_guard lock(captureMutex());
    // Appended last, so this capture is the newest and receives lines until it goes or a newer one
    // appears.
    captures().push_back(state_);
}

Capture::~Capture() {
    std::lock_guard lock(captureMutex());
    auto& list = captures();
    // Removed by pointer wherever it sits. If an outer capture goes first, the inner one stays
    // newest; if the inner one goes first, lines fall back to the outer.
    list.erase(std::remove(list.begin(), list.end(), state_), list.end());
}

std::vector<std::string> Capture::lines() const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy, so callers read it without holding the lock.
    return state_->lines;
}

std::vector<std::string> Capture::linesContaining(std::string_view needle) const {
    std::vector<std::string> found;
    // Filters one snapshot taken by `lines()`.
    for (auto& line : lines())
        if (line.find(needle) != std::string::npos) found.push_back(line);
    return found;
}

bool Capture::waitFor(std::string_view needle, std::size_t count, double seconds) const {
    // Runs with `state_->mutex` held, because wait_for calls it under the lock, and recounts every
    // line on each wake.
    auto matches = [&] {
        std::size_t n = 0;
        for (auto& line : state_->lines)
            if (line.find(needle) != std::string::npos) ++n;
        return n >= count;
    };
    std::unique_lock lock(state_->mutex);
    // The predicate is checked before waiting, so lines captured before the call count. The result
    // is its final value, so it is true even when the count is reached just at the timeout.
    return state_->changed.wait_for(lock, std::chrono::duration<double>(seconds), matches);
}

}  // namespace TessivaneSensors::SystemLog
