#pragma once

// The system log: each line goes to syslog(3) at error priority, the stand-in of the unified log
// and NSLog. Tests replace the sink to see exactly what would have been written.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace TessivaneSensors::SystemLog {

using Sink = std::function<void(std::string_view line)>;

/// Writes one line. The line is always a single line: line breaks and other control
/// characters in it (C0, DEL and the C1 controls) are written as escapes ("\n", "\r", "\x1b",
/// "\u009b"), so text from outside (a server's reply, a file name) can never forge a line of
/// its own nor drive a terminal that shows it.
void write(std::string_view line);

/// The escaping `write` applies, exposed for tests and for callers that build lines elsewhere.
std::string singleLine(std::string_view text);

/// The same escaping into `out`, for a line that must take no memory and no lock: at most `room`
/// bytes, never part of an escape; answers how many it wrote. Text beyond `room` is left out.
std::size_t singleLineInto(std::string_view text, char* out, std::size_t room) noexcept;

/// Routes every line written from now on to the innermost live capture instead of syslog(3).
/// Thread-safe; captures nest (the newest one receives the lines until it goes away).
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    /// Every line captured so far, in writing order.
    std::vector<std::string> lines() const;
    /// Lines that contain `needle`.
    std::vector<std::string> linesContaining(std::string_view needle) const;
    /// Waits until at least `count` lines containing `needle` were captured or `seconds` passed;
    /// answers whether they were.
    bool waitFor(std::string_view needle, std::size_t count = 1, double seconds = 10.0) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace TessivaneSensors::SystemLog
