#pragma once

// New random (version 4) UUIDs in their 36-character upper-case text form, as recovery copies
// and the temporary-settings observation suite name them.

#include <string>

namespace TessivaneSensors {

/// A new random UUID such as "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"; throws std::runtime_error
/// only when the system's random source fails.
std::string newSettingUuid();

}  // namespace TessivaneSensors
