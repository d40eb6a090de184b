// Replies of the tracking service and the packet lines they feed. A reply body of any bytes
// gives a page id that is well-formed text and can never shift the fields of a line ("|" never
// gets in); lines split into fields and join back byte for byte; numbers, fields that may stand
// in a line and percent-encoding keep their contracts on any text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/tracking/OstrelState.h"
#include "fuzz/ReferenceDecimal.h"

using namespace TessivaneSensors;
using namespace TessivaneSensors::OstrelInternal;

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // What a delivery learns from the reply it got.
    const std::string text = Unicode::sanitizeUtf8(bytes);
    if (!Unicode::isValidUtf8(text) || (Unicode::isValidUtf8(bytes) && text != bytes)) std::abort();
    if (const auto pageId = replyPageId(text)) {
        if (pageId->empty() || pageId->find('|') != std::string::npos || !Unicode::isValidUtf8(*pageId)) std::abort();
        if (!text.starts_with("p:" + *pageId)) std::abort();
        const std::size_t after = 2 + pageId->size();
        if (after != text.size() && text[after] != '|') std::abort();
    } else if (text.starts_with("p:") && text.size() > 2 && text[2] != '|') {
        std::abort();
    }

    // Lines: fields split at every "|" and join back to the same bytes.
    const Fields fields = splitLine(bytes);
    std::size_t bars = 0;
    for (const char c : bytes) bars += c == '|';
    if (fields.size() != bars + 1 || joinFields(fields) != bytes) std::abort();
    for (const auto& field : fields) {
        if (readInteger(field) != Fuzzing::decimal<std::int64_t>(field)) std::abort();
        if (isSafeField(field) &&
            (!Unicode::isValidUtf8(field) || field.find_first_of("|\n\r") != std::string::npos))
            std::abort();
    }
    if (isSafeField(bytes) && bars > 0) std::abort();

    // Percent-encoding keeps only its unreserved characters and decodes to the same bytes.
    const std::string encoded = encodeURIComponent(bytes);
    std::string decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '%') {
            if (i + 2 >= encoded.size()) std::abort();
            const int high = hexDigit(encoded[i + 1]);
            const int low = hexDigit(encoded[i + 2]);
            if (high < 0 || low < 0) std::abort();
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
            decoded += c;
        } else {
            std::abort();
        }
    }
    if (decoded != bytes) std::abort();
    if (matchesLocationSegment(bytes) && encoded != bytes) std::abort();
    return 0;
}
