#pragma once

// Sends this process's standard error to a temporary file while it lives; `text()` reads what
// arrived so far. For the command server's one-line reports.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/TestSupport.h"

namespace TessivaneSensors::Testing {

class StandardErrorCapture {
public:
    StandardErrorCapture() : file_(dir_ / "stderr") {
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StandardErrorCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    std::string text() const { return readFile(file_); }

    /// Waits up to `seconds` for the captured text to satisfy `done`; the text in the end.
    std::string waitFor(const std::function<bool(const std::string&)>& done, double seconds = 10) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::string current = text();
        while (!done(current) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            current = text();
        }
        return current;
    }

private:
    TempDir dir_;
    std::filesystem::path file_;
    int saved_ = -1;
};

}  // namespace TessivaneSensors::Testing
