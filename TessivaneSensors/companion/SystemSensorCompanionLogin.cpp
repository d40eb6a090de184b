/*
 * Manages the login item as an autostart desktop entry in the user's config folder. status opens
 * and parses the entry on each call; setEnabled writes it through a temporary file and a rename,
 * or unlinks it, and reports the outcome to the completion before returning; openSettings hands
 * the autostart folder to xdg-open in a child it does not wait for. The bundle executable is
 * resolved once at construction, and without it the item reads as not found and cannot be enabled.
 */
#include "TessivaneSensors/companion/SystemSensorCompanionLogin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "TessivaneSensors/platform/HomeFolder.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/WriteAll.h"
#include "TessivaneSensors/platform/app/ApplicationSupport.h"
#include "TessivaneSensors/platform/prefs/UserDefaults.h"
#include "TessivaneSensors/platform/process/ChildProcess.h"

namespace TessivaneSensors {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(int error, const std::string& what) { throw std::system_error(error, std::generic_category(), what); }

/// The executable inside this process's own bundle, when it runs from one.
std::optional<fs::path> ownBundleExecutable() {
    // Outside an application bundle no login item is offered, even though the executable itself
    // could be found.
    if (!ApplicationSupport::mainBundlePath()) return std::nullopt;
    std::error_code error;
    // The kernel's link to the running image gives the absolute path of the executable, whatever
    // path the program was started through.
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return executable;
}

std::string trimmed(std::string_view text) {
    // Drops leading spaces and tabs and trailing spaces, tabs and a carriage return; e.g. " Hidden
    // = true\r" becomes "Hidden = true", and a line of only blanks becomes empty.
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

/// Whether the entry's "[Desktop Entry]" group switches it off.
bool switchedOff(const std::string& text) {
    bool inEntry = false;
    bool off = false;
    std::size_t start = 0;
    // Using <= lets a last line without a line feed be read; for text ending in a line feed the
    // final pass sees an empty line and skips it.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = trimmed(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any other group header ends the entry group, so keys in later groups are ignored.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = trimmed(std::string_view(line).substr(0, equals));
        const std::string value = trimmed(std::string_view(line).substr(equals + 1));
        // off is never reset, so once either switch is seen the entry stays off even if a later
        // line says otherwise.
        if (key == "Hidden" && value == "true") off = true;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") off = true;
    }
    return off;
}

/// "xdg-open" from the search path, else its usual place.
fs::path opener() {
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            const fs::path folder(std::string(rest.substr(0, colon)));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            // Empty and relative PATH entries are skipped, so the search never depends on the
            // current directory.
            if (!folder.is_absolute()) continue;
            const fs::path candidate = folder / "xdg-open";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    return "/usr/bin/xdg-open";
}

void writeEntry(const fs::path& folder, const std::string& text) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) fail(error.value(), "create " + folder.string());
    // The temporary file sits in the same folder, so the rename stays on one filesystem, and its
    // dot name does not end in .desktop, so it is never started as an entry.
    std::string pattern = (folder / ".com.zarvik.orvanta.sensors.XXXXXX").string();
    // mkostemp replaces the six X's in pattern in place, so pattern then holds the real temporary
    // name; O_CLOEXEC keeps the descriptor out of spawned children.
    UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));  // 0600
    if (!fd) fail(errno, "mkostemp");
    const fs::path temporary(pattern);
    try {
        if (!writeAll(fd.get(), text)) fail(errno, "write");
        if (::fsync(fd.get()) != 0) fail(errno, "fsync");
        // The descriptor is released before close, so UniqueFd never closes it a second time; an
        // EINTR from close counts as closed.
        const int raw = fd.release();
        if (::close(raw) != 0 && errno != EINTR) fail(errno, "close");
        if (::rename(temporary.c_str(), (folder / SystemSensorCompanionLogin::entryName).c_str()) != 0)
            fail(errno, "rename");
    } catch (...) {
        ::unlink(temporary.c_str());
        // Any failure removes the temporary file before rethrowing, so no half-written file stays
        // in the folder.
        throw;
    }
    // The rename itself reaches the disk with the folder.
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failed folder sync is ignored: the entry is already in place.
    if (directory) (void)::fsync(directory.get());
}

}  // namespace

SystemSensorCompanionLogin::SystemSensorCompanionLogin() : executable_(ownBundleExecutable()) {}

SystemSensorCompanionLogin::SystemSensorCompanionLogin(std::optional<fs::path> bundleExecutable)
    : executable_(std::move(bundleExecutable)) {}

std::optional<fs::path> SystemSensorCompanionLogin::autostartFolder() {
    // An unset, empty or relative XDG_CONFIG_HOME falls back to the home folder.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return fs::path(config) / "autostart";
    auto home = HomeFolder::path();
    if (!home) return std::nullopt;
    return *home / ".config" / "autostart";
}

std::string SystemSensorCompanionLogin::quotedExecArgument(std::string_view argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        const auto byte = static_cast<unsigned char>(c);
        // A control character such as a line feed would end or corrupt the Exec line, so it is
        // refused rather than escaped.
        if (byte < 0x20 || byte == 0x7f) throw std::invalid_argument("a login item cannot run a path with control characters");
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        // '%' starts a field code in an Exec line, so it is doubled to stand for itself.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // Values are unescaped ("\\" to "\") before the command line is split, so every backslash
    // of the quoting is written twice.
    std::string value;
    // Example: the path /a"b quotes to "/a\"b" and is written as "/a\\"b".
    for (const char c : quoted) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

std::string SystemSensorCompanionLogin::entryText(const fs::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tessivane Sensors\n"
           "Exec=" +
           quotedExecArgument(executable.string()) +
           "\n"
           "NoDisplay=true\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

SensorCompanionLoginControlling::Status SystemSensorCompanionLogin::status() {
    // Without a bundle executable nothing is read; a missing home counts as no entry.
    if (!executable_) return Status::notFound;
    const auto folder = autostartFolder();
    if (!folder) return Status::notRegistered;
    const fs::path entry = *folder / entryName;
    // O_NOFOLLOW makes a symlinked entry fail to open, and O_NONBLOCK keeps a FIFO in its place
    // from blocking the open; the FIFO then fails the regular-file check.
    UniqueFd fd(::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return Status::notRegistered;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return Status::notRegistered;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Status::notRegistered;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > (1 << 20)) break;  // no entry is this long; judge what was read
    }
    // An empty file or one without either switch counts as enabled.
    return switchedOff(text) ? Status::requiresApproval : Status::enabled;
}

void SystemSensorCompanionLogin::setEnabled(bool enabled, Completion completion) {
    std::exception_ptr failure;
    try {
        const auto folder = autostartFolder();
        // Every failure is thrown and caught below, so each outcome, including a path that
        // quotedExecArgument refuses, reaches the completion as an exception pointer.
        if (!folder) fail(ENOENT, "no home folder for the autostart entry");
        if (enabled) {
            if (!executable_) fail(ENOENT, "the program does not run from an application bundle");
            writeEntry(*folder, entryText(*executable_));
        } else if (::unlink((*folder / entryName).c_str()) != 0 && errno != ENOENT) {
            fail(errno, "unlink");
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The completion runs on the caller's thread before setEnabled returns.
    if (completion) completion(failure);
}

void SystemSensorCompanionLogin::openSettings() {
    const auto folder = autostartFolder();
    std::error_code error;
    // Without an existing folder nothing is opened and nothing is reported.
    if (!folder || !fs::is_directory(*folder, error)) return;
    ChildProcess::Options options;
    options.program = opener().string();
    options.arguments = {options.program, UserDefaults::fileURL(folder->string())};
    // The opener runs in a new session of its own.
    options.newSession = true;
    try {
        ChildProcess::spawn(options).release();  // reaped in the background
    } catch (const std::system_error&) {
        // Nothing to show; opening the settings reports nothing.
    }
}

}  // namespace TessivaneSensors
