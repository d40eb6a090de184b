#pragma once

// The login item as an XDG autostart entry: the desktop environment (and systemd's autostart
// generator) starts every entry of `${XDG_CONFIG_HOME:-~/.config}/autostart/` at login. The
// companion's entry is "com.zarvik.orvanta.sensors.desktop"; its `Exec=` line runs the bundle's
// executable without arguments.
//
// Status, from the entry as it is now (nothing is cached):
//  - not found: the program does not run from an application bundle;
//  - not registered: no entry, or the entry is a symbolic link, not a regular file or not the
//    user's own;
//  - requires approval: `Hidden=true` or `X-GNOME-Autostart-enabled=false` (switched off in the
//    desktop's startup settings);
//  - enabled otherwise.
//
// Enabling writes the entry atomically (a private temporary file beside it, flushed, renamed
// over it); disabling removes it, and a missing entry counts as removed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "TessivaneSensors/companion/SensorCompanionLoginControlling.h"

namespace TessivaneSensors {

class SystemSensorCompanionLogin final : public SensorCompanionLoginControlling {
public:
    /// The entry's file name.
    static constexpr std::string_view entryName = "com.zarvik.orvanta.sensors.desktop";

    /// The login item of this process's own bundle executable.
    SystemSensorCompanionLogin();
    /// The login item of `bundleExecutable` (absent: the program runs from no bundle).
    explicit SystemSensorCompanionLogin(std::optional<std::filesystem::path> bundleExecutable);

    Status status() override;
    /// Fails with `std::system_error` when the entry cannot be written or removed, or
    /// `std::invalid_argument` when the executable's path cannot be written into an entry.
    void setEnabled(bool enabled, Completion completion) override;
    /// Opens the autostart folder with "xdg-open" when the folder exists.
    void openSettings() override;

    /// `${XDG_CONFIG_HOME:-~/.config}/autostart`, looked up afresh; absent without a home.
    static std::optional<std::filesystem::path> autostartFolder();
    /// The entry's full text for `executable`.
    static std::string entryText(const std::filesystem::path& executable);
    /// `argument` quoted for an `Exec=` line: in double quotes, with '"', '`', '$' and '\'
    /// escaped, '%' doubled, then the value's own backslash escaping applied. Throws
    /// `std::invalid_argument` for text with control characters.
    static std::string quotedExecArgument(std::string_view argument);

private:
    std::optional<std::filesystem::path> executable_;
};

}  // namespace TessivaneSensors
