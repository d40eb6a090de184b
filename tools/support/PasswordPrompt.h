#pragma once

// Reading a password from the person at the terminal without showing it.
//
// When standard input is a terminal, the prompt is written to the controlling terminal
// (/dev/tty, or standard input itself when that cannot be opened) and its echo is switched off
// for the read only: the terminal's settings are put back when the line has been read, when the
// read fails, and when SIGINT, SIGTERM, SIGHUP or SIGQUIT arrives meanwhile (the signal then
// takes its usual course). Job-control stops are held off while echo is off, so the shell never
// gets a terminal back with echo disabled. When standard input is not a terminal (a pipe, a
// file), its first line is the password and nothing is prompted.

#include <string>
#include <string_view>

namespace TessivaneSensors::PasswordPrompt {

/// The password without its line end ("\n" or "\r\n"). Throws `std::runtime_error` when the
/// terminal cannot be read.
std::string read(std::string_view prompt);

}  // namespace TessivaneSensors::PasswordPrompt
