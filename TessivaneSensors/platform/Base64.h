#pragma once

// The program's one base64 coder, in both alphabets: the standard one ("+" and "/", with "="
// padding, as property lists and MIME write it) and base64url ("-" and "_", without padding,
// as tokens and URLs carry it).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TessivaneSensors {

enum class Base64Alphabet { standard, url };

/// `bytes` in base64: the standard alphabet padded with "=", base64url without padding.
std::string base64Encoded(std::string_view bytes, Base64Alphabet alphabet);

/// The unpadded base64url form of `bytes`.
inline std::string base64urlEncoded(std::string_view bytes) { return base64Encoded(bytes, Base64Alphabet::url); }

/// The bytes of base64 text in `alphabet`. ASCII white space is skipped anywhere (encoders
/// wrap lines); "=" padding may end the text but nothing but white space may follow it; any
/// other character fails. Bits left over after the last whole byte are dropped.
std::optional<std::vector<std::uint8_t>> base64Decoded(std::string_view text, Base64Alphabet alphabet);

}  // namespace TessivaneSensors
