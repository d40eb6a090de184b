/*
 * Resolves the running executable through /proc/self/exe and treats it as part of a bundle only
 * when it sits in Contents/MacOS. The data folder comes from XDG_DATA_HOME or from the home
 * folder.
 */
#include "TessivaneSensors/platform/app/ApplicationSupport.h"

#include <cstdlib>
#include <system_error>

#include "TessivaneSensors/platform/HomeFolder.h"
#include "TessivaneSensors/platform/app/SystemInfo.h"

namespace TessivaneSensors::ApplicationSupport {

std::optional<std::filesystem::path> mainBundlePath() {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    auto macos = executable.parent_path();
    // For /x/A.app/Contents/MacOS/a the result is /x/A.app.
    if (macos.filename() != "MacOS" || macos.parent_path().filename() != "Contents") return std::nullopt;
    return macos.parent_path().parent_path();
}

std::optional<std::string> mainBundleIdentifier() {
    if (!mainBundlePath()) return std::nullopt;
    return SystemInfo::mainBundleInfoString("CFBundleIdentifier");
}

std::optional<std::filesystem::path> directory() {
    // A relative or empty XDG_DATA_HOME is ignored, and the lookup falls back to the home folder.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return std::filesystem::path(data);
    const std::optional<std::filesystem::path> home = HomeFolder::path();
    if (!home) return std::nullopt;
    return *home / ".local" / "share";
}

}  // namespace TessivaneSensors::ApplicationSupport
