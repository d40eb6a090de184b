#pragma once

// Where an application keeps its files: the main bundle the process runs from and the user's
// application-support folder, `${XDG_DATA_HOME:-~/.local/share}` (the stand-in of the user
// domain's application-support directory).

#include <filesystem>
#include <optional>
#include <string>

namespace TessivaneSensors::ApplicationSupport {

/// The bundle folder ("/…/Tessivane Sensors.app") when the running executable is the main
/// executable of a bundle (`<bundle>/Contents/MacOS/<executable>`); absent for a bare program.
std::optional<std::filesystem::path> mainBundlePath();

/// "CFBundleIdentifier" of the main bundle's info dictionary; absent outside a bundle.
std::optional<std::string> mainBundleIdentifier();

/// XDG_DATA_HOME when it is an absolute path, else `<HomeFolder::path()>/.local/share`; absent
/// when no home folder can be found. The folder is not created by this lookup.
std::optional<std::filesystem::path> directory();

}  // namespace TessivaneSensors::ApplicationSupport
