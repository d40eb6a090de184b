#include "tools/support/PasswordPrompt.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <stdexcept>

#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/WriteAll.h"

namespace TessivaneSensors::PasswordPrompt {

namespace {

constexpr int restoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int heldSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// What a signal handler needs to give the terminal back; written before the handlers are
// installed and read only by them.
int terminalFd = -1;
termios savedSettings {};
struct sigaction previousActions[NSIG] {};

void restoreAndResignal(int signal) {
    ::tcsetattr(terminalFd, TCSANOW, &savedSettings);
    // The signal's own disposition again, then the signal itself: it is delivered once this
    // handler returns (the default action ends the process as it would have).
    ::sigaction(signal, &previousActions[signal], nullptr);
    ::raise(signal);
}

/// Echo off on `fd` for as long as the object lives, and the signal handlers that undo it.
class EchoOff {
public:
    explicit EchoOff(int fd) {
        if (::tcgetattr(fd, &savedSettings) != 0) throw std::runtime_error("cannot read the terminal's settings");
        terminalFd = fd;
        struct sigaction restore {};
        restore.sa_handler = restoreAndResignal;
        sigemptyset(&restore.sa_mask);
        for (int signal : restoringSignals) {
            ::sigaction(signal, nullptr, &previousActions[signal]);
            // A signal the caller ignores (nohup) stays ignored.
            if (previousActions[signal].sa_handler != SIG_IGN) ::sigaction(signal, &restore, nullptr);
        }
        struct sigaction hold {};
        hold.sa_handler = SIG_IGN;
        sigemptyset(&hold.sa_mask);
        for (int signal : heldSignals) ::sigaction(signal, &hold, &previousActions[signal]);

        termios quiet = savedSettings;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;  // the line end still shows, so the next output starts on a new line
        if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
            undo();
            throw std::runtime_error("cannot switch the terminal's echo off");
        }
    }
    ~EchoOff() { undo(); }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    static void undo() {
        ::tcsetattr(terminalFd, TCSAFLUSH, &savedSettings);
        for (int signal : restoringSignals) ::sigaction(signal, &previousActions[signal], nullptr);
        for (int signal : heldSignals) ::sigaction(signal, &previousActions[signal], nullptr);
    }
};

std::string withoutLineEnd(std::string line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

std::string read(std::string_view prompt) {
    if (!::isatty(STDIN_FILENO)) {
        std::string password;
        std::getline(std::cin, password);
        return withoutLineEnd(std::move(password));
    }
    UniqueFd opened(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    const int fd = opened ? opened.get() : STDIN_FILENO;
    std::string line;
    {
        // Echo goes off before the prompt shows, so nothing typed after it is ever shown.
        const EchoOff echoOff(fd);
        (void)writeAll(fd, prompt);
        char c;
        for (;;) {
            const ssize_t got = ::read(fd, &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw std::runtime_error("cannot read the password from the terminal");
            if (got == 0 || c == '\n') break;
            line += c;
        }
    }
    return withoutLineEnd(std::move(line));
}

}  // namespace TessivaneSensors::PasswordPrompt
