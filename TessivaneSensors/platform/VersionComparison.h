#pragma once

// The one ordering of release versions and build numbers, shared by the update check (is a
// release newer than the installed copy?) and the trust store (is a sealed bundle at or above
// the lowest release trusted?), so that both rank two releases alike.

#include <string_view>

namespace TessivaneSensors {

/// Orders two version (or build) texts: runs of digits by numeric value (leading zeros do not
/// count, so "1.02" and "1.2" are equal), other characters by byte, from left to right; a text
/// that is a prefix of the other comes first, so "1.2" is before "1.2.1" and "1.9" before
/// "1.10". Returns -1, 0 or 1. Equal texts compare equal.
int compareVersions(std::string_view left, std::string_view right);

}  // namespace TessivaneSensors
