#pragma once

// Random bytes from the kernel's generator (getrandom), for identifiers, verifiers and keys.

#include <cstdint>
#include <span>

namespace TessivaneSensors::RandomBytes {

/// Fills `out` from the kernel's generator, waiting for it to be seeded at boot. Throws
/// `std::system_error` (with the system's error number) when the kernel cannot give any.
void fill(std::span<std::uint8_t> out);

}  // namespace TessivaneSensors::RandomBytes
