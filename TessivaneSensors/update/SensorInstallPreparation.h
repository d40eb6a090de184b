#pragma once

// The SHA-256 of a downloaded archive, computed off the caller's thread in 1 MiB slices so that
// cancelling the caller is noticed between two slices.

#include <cstddef>
#include <string>
#include <string_view>

namespace TessivaneSensors::SensorInstallPreparation {

/// How many bytes are hashed between two cancellation checks.
inline constexpr std::size_t sliceBytes = 1048576;

/// The SHA-256 of `data` as 64 lower-case hex digits. The hashing runs on a detached task; the
/// caller waits for it, and when the calling task is cancelled the hashing stops before its next
/// slice and this throws `CancellationError` (native/lifecycle/RunOperation.h). A cancellation
/// that arrives during the last slice is not noticed: the digest is returned. `data` is only
/// read, and not after this returns.
std::string digest(std::string_view data);

}  // namespace TessivaneSensors::SensorInstallPreparation
