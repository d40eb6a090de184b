/*
 * Implements the helpers both ends of the sensor socket share: the code-signing requirement each
 * peer must meet, where the companion is installed, and an on-demand launch handshake through a
 * file in the app-group container. The main application calls requestOnDemandLaunch, which writes
 * the current Unix time through writeAtomically. The companion calls consumeOnDemandRequest, which
 * accepts a time no more than 30 s old. It then overwrites the file with "0" through the same
 * writer, so each request starts only one launch.
 */
#include "TessivaneSensors/wire/SensorTransport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "TessivaneSensors/platform/app/GroupContainer.h"
#include "TessivaneSensors/platform/codesign/SigningRequirement.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/UUID.h"

namespace TessivaneSensors::SensorTransport {
namespace {

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

double unixNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Adds the nanoseconds as a fraction, e.g. 1000 s and 500000000 ns give 1000.5.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

/// Replaces `folder/name` with `contents` through a private temporary file renamed over it, so a
/// reader sees the old content or the new one, never a part.
void writeAtomically(const std::filesystem::path& folder, std::string_view name, std::string_view contents) {
    const std::filesystem::path target = folder / std::string(name);
    // The hidden temporary name carries a random UUID so concurrent writers do not collide. O_EXCL
    // with O_NOFOLLOW refuses any existing file or link at that name.
    const std::filesystem::path temporary = folder / ("." + std::string(name) + "." + UUID::random().uuidString());
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throwErrno("cannot create the request file");
    // Saves errno before closing and unlinking, which may change it, so the thrown error reports
    // the original failure.
    const auto fail = [&](const char* what) {
        const int error = errno;
        fd.reset();
        ::unlink(temporary.c_str());
        errno = error;
        throwErrno(what);
    };
    std::size_t written = 0;
    // Loops because write may store fewer bytes than asked; an interrupted call is retried.
    while (written < contents.size()) {
        const ssize_t n = ::write(fd.get(), contents.data() + written, contents.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write the request file");
        }
        written += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename so the target name never points at unwritten content.
    if (::fsync(fd.get()) != 0) fail("cannot flush the request file");
    fd.reset();
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        throwErrno("cannot replace the request file");
    }
}

}  // namespace

std::optional<std::string> signingRequirementText(std::string_view identifier) {
    const std::string signer = "certificate leaf[subject.OU] = \"" + std::string(teamIdentifier) + "\"";
    if (identifier == applicationID)
        return "anchor apple generic and identifier \"" + std::string(identifier) +
               "\" and (certificate leaf[field.1.2.840.113635.100.6.1.9] exists or "
               "certificate leaf[field.1.2.840.113635.100.6.1.25.1] exists or " +
               signer + ")";
    if (identifier == companionID)
        return "anchor apple generic and " + signer + " and identifier \"" + std::string(identifier) + "\"";
    return std::nullopt;
}

std::optional<SigningRequirement> createSigningRequirement(std::string_view identifier) {
    const std::optional<std::string> text = signingRequirementText(identifier);
    if (!text) return std::nullopt;
    try {
        return SigningRequirement::compile(*text);
    } catch (const std::exception&) {
        return std::nullopt;  // e.g. out of memory: the contract is absent, never a throw
    }
}

std::filesystem::path applicationsDirectory() {
    // A relative value is ignored, and a missing or relative HOME falls back to /Applications.
    if (const char* configured = std::getenv("TESSIVANE_APPLICATIONS_DIR"); configured && configured[0] == '/')
        return configured;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && home[0] == '/' ? home : "/") / "Applications";
}

std::filesystem::path sensorsInstalledApplicationURL() {
    const std::filesystem::path folder = applicationsDirectory();
    const std::filesystem::path current = folder / std::string(sensorsApplicationName);
    const std::filesystem::path former = folder / std::string(sensorsHistoricalApplicationName);
    struct stat info {};
    // stat follows links, so a dangling link at the current name counts as absent.
    if (::stat(current.c_str(), &info) == 0) return current;
    if (::stat(former.c_str(), &info) == 0) return former;
    return current;
}

std::optional<std::filesystem::path> groupContainer() { return GroupContainer::url(group); }

std::string onDemandRequestText(double seconds) {
    char buffer[400];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    if (error != std::errc()) return "0";  // only a non-finite value has no fixed form that fits
    std::string text(buffer, end);
    // Fixed form omits the fraction of an integral value, e.g. 1700 becomes "1700", hence the
    // appended ".0".
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

void requestOnDemandLaunch(std::stop_token cancellation) {
    const std::optional<std::filesystem::path> container = groupContainer();
    // The container is checked before cancellation, so a missing container is reported even when a
    // stop was requested.
    if (!container)
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "no group container");
    if (cancellation.stop_requested())
        throw std::system_error(std::make_error_code(std::errc::operation_canceled), "on-demand request cancelled");
    writeAtomically(*container, onDemandRequest, onDemandRequestText(unixNow()));
}

bool isOnDemandRequest(std::string_view text, double now) {
    if (text.empty() || text.size() > 32) return false;
    double requested = 0;
    // from_chars skips no whitespace and accepts no leading plus, and the end check refuses any
    // trailing bytes.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), requested);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    // Example: a request at 1000.0 with now 1025.5 gives age 25.5 and is accepted. A time after
    // now gives a negative age and is refused.
    const double age = now - requested;
    return age >= 0 && age <= 30;  // false for NaN
}

bool consumeOnDemandRequest(double now) {
    const std::optional<std::filesystem::path> container = groupContainer();
    if (!container) return false;
    const std::filesystem::path path = *container / std::string(onDemandRequest);
    std::string text;
    {
        // O_NONBLOCK keeps the open from waiting on a special file such as a FIFO. The fstat below
        // then refuses anything but a regular file owned by the effective user.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) return false;
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return false;
        char buffer[33];
        std::size_t total = 0;
        // Reads up to 33 bytes, so a 33rd byte shows the file is too long without reading all of
        // it.
        while (total < sizeof buffer) {
            const ssize_t n = ::read(fd.get(), buffer + total, sizeof buffer - total);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            total += static_cast<std::size_t>(n);
        }
        if (total > 32) return false;
        text.assign(buffer, total);
    }
    if (!isOnDemandRequest(text, now)) return false;
    try {
        // The reset text "0" parses as time 0, so it is refused whenever now exceeds 30.
        writeAtomically(*container, onDemandRequest, "0");
    } catch (const std::system_error&) {
        // The launch still counts as requested; the request merely cannot be retired.
    }
    return true;
}

}  // namespace TessivaneSensors::SensorTransport
