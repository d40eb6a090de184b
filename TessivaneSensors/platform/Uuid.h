#pragma once

// Random (version 4) UUIDs in their standard text form: 36 characters, upper-case hexadecimal
// digits in groups of 8-4-4-4-12, drawn from the system's cryptographic random source.

#include <string>

namespace TessivaneSensors::Uuid {

std::string randomText();

/// Whether `text` is a UUID in that exact form (upper-case digits).
bool isCanonicalText(const std::string& text);

}  // namespace TessivaneSensors::Uuid
