// The bounded readers against the parser's own document builder: for any bytes, `Json::parse`
// and `NativeAIValue::parse` accept exactly what the parser accepts within the nesting bound,
// and read the same values from it. `Json::parse` keeping numbers as written builds the very
// same document; reading integral numbers as integers changes no number's value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonReader.h"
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

    try {
        const NativeAIValue value = NativeAIValue::parse(text);
        if (!accepted || value != NativeAIValue::fromJson(reference)) std::abort();
    } catch (const JsonDecodeError&) {
        if (accepted) std::abort();
    }
    return 0;
}
