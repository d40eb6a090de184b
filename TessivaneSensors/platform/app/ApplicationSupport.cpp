#include "TessivaneSensors/platform/app/ApplicationSupport.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "TessivaneSensors/platform/app/SystemInfo.h"

namespace TessivaneSensors::ApplicationSupport {

std::optional<std::filesystem::path> mainBundlePath() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    auto macos = executable.parent_path();
    if (macos.filename() != "MacOS" || macos.parent_path().filename() != "Contents") return std::nullopt;
    return macos.parent_path().parent_path();
}

std::optional<std::string> mainBundleIdentifier() {
    if (!mainBundlePath()) return std::nullopt;
    return SystemInfo::mainBundleInfoString("CFBundleIdentifier");
}

std::optional<std::filesystem::path> homeFolder() {
    if (const char* value = std::getenv("HOME"); value && value[0] == '/') return std::filesystem::path(value);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        found->pw_dir[0] != '/')
        return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> directory() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return std::filesystem::path(data);
    const std::optional<std::filesystem::path> home = homeFolder();
    if (!home) return std::nullopt;
    return *home / ".local" / "share";
}

}  // namespace TessivaneSensors::ApplicationSupport
