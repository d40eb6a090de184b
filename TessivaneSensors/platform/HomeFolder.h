#pragma once

// The user's home folder, looked up where every part that needs it can reach it (the
// preferences store and the application folders alike) without depending on the others.

#include <filesystem>
#include <optional>

namespace TessivaneSensors::HomeFolder {

/// HOME when it is an absolute path, else the password database's entry of the effective user;
/// absent when neither gives an absolute path.
std::optional<std::filesystem::path> path();

}  // namespace TessivaneSensors::HomeFolder
