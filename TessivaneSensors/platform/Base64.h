#pragma once

// The base64url form of bytes ("-" and "_" in place of "+" and "/"), without padding.

#include <string>
#include <string_view>

namespace TessivaneSensors {

std::string base64urlEncoded(std::string_view bytes);

}  // namespace TessivaneSensors
