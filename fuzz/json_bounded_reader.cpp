// The bounded readers against nlohmann's parser and its own document builder: for any bytes,
// `Json::parse` and `NativeAIValue::parse` accept exactly what that parser accepts within the
// nesting bound, and read the same values from it. `NativeAIValue::parse` reads with the
// project's own event parser, which this holds to nlohmann's grammar and numbers; the memory
// limit of its values lies far beyond what a fuzz input can cost. `Json::parse` keeping numbers
// as written builds the very same document; reading integral numbers as integers changes no
// number's value. The value's own encoder writes what the document encoder writes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/native/NativeAIValue.h"

using namespace TessivaneSensors;

namespace {

/// The deepest container level of `value` (the outermost is level 0); -1 without containers.
int deepest(const nlohmann::json& value, int level = 0) {
    if (!value.is_structured()) return -1;
    int result = level;
    for (const auto& element : value) result = std::max(result, deepest(element, level + 1));
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    nlohmann::json reference;
    bool accepted = size != 0 && text.find('\0') == std::string_view::npos;
    if (accepted) {
        reference = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
        accepted = !reference.is_discarded() && deepest(reference) <= Json::maximumNesting;
    }

    const auto document = Json::parse(text, size, Json::Numbers::asWritten);
    if (document.has_value() != accepted) std::abort();
    if (document && (*document != reference || document->dump() != reference.dump())) std::abort();
    const auto integral = Json::parse(text, size);
    if (integral.has_value() != accepted) std::abort();
    // nlohmann compares an integer with a double by the integer's nearest double: the same
    // double the parser read from the text, so integral readings compare equal.
    if (integral && *integral != reference) std::abort();

    // A number text alone: `integralNumber` against the C library's exact reading. A long double
    // holds every 64-bit integer exactly, so an integral text reads as exactly its integer, and a
    // text that reads as no integer in range cannot be one.
    // The parser skips a UTF-8 byte-order mark before the value: the number's text follows it.
    std::string_view number = text;
    if (number.starts_with("\xEF\xBB\xBF")) number.remove_prefix(3);
    const bool bareNumber = accepted && reference.is_number() && number.find_first_of(" \t\r\n") == std::string_view::npos;
    const auto integer = Json::integralNumber(number);
    if (integer && !bareNumber) std::abort();
    if (bareNumber) {
        const std::string copy(number);
        char* end = nullptr;
        const long double read = std::strtold(copy.c_str(), &end);
        if (end != copy.c_str() + copy.size()) std::abort();
        if (integer) {
            const long double exact = std::holds_alternative<std::uint64_t>(*integer)
                                          ? static_cast<long double>(std::get<std::uint64_t>(*integer))
                                          : static_cast<long double>(std::get<std::int64_t>(*integer));
            if (read != exact) std::abort();
        } else if (read != 0 && read == std::floor(read) && read >= -0x1p63L && read < 0x1p64L && copy.size() <= 18) {
            // Refused yet read as an integer in range: with at most 18 characters the text has
            // too few digits to hide a fraction below the long double's precision (0 aside,
            // which is also what a number too small for it reads as).
            std::abort();
        }
    }

    try {
        const NativeAIValue value = NativeAIValue::parse(text);
        if (!accepted || value != NativeAIValue::fromJson(reference)) std::abort();
        // And what the value holds reads back as the reference's numbers, whether a number sits
        // in the value itself or in a box.
        if (value.toJson() != reference) std::abort();
        // The value's own encoder writes what the document encoder writes for its document, and
        // refuses what that refuses; its bounded form gives that text at its length, none below.
        std::string written;
        std::string expected;
        try {
            written = value.encode();
        } catch (const JsonEncodeError& error) {
            written = std::string("refused: ") + error.what();
        }
        try {
            expected = Json::encode(value.toJson());
        } catch (const JsonEncodeError& error) {
            expected = std::string("refused: ") + error.what();
        }
        if (written != expected) std::abort();
        if (!written.starts_with("refused: ") &&
            (value.encode(written.size()) != written || value.encode(written.size() - 1).has_value()))
            std::abort();
    } catch (const JsonDecodeError&) {
        if (accepted) std::abort();
    }
    return 0;
}
