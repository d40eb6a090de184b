#pragma once

// Misuse of the settings operations (a malformed whole-domain write, a typed read of an
// unsupported type) is remembered once per distinct fault, without any output: no log line,
// no report, no counter.

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace TessivaneSensors::UIComponentFault {

/// Records the fault whose key is `location` directly followed by `message`, directly followed
/// by the `data` pairs in ascending key order, each written as key "=" value and joined by the
/// unit separator U+001F.
void report(std::string_view message, std::string_view location, const std::map<std::string, std::string>& data = {});

/// The fault keys recorded so far in the life of the process.
std::set<std::string> reportedKeys();

}  // namespace TessivaneSensors::UIComponentFault
