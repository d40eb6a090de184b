// Arbitrary JSON as the details of an error report: the details encoder must never fail or
// overrun its budget, and the packet must always be one JSON object of at most 4096 bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/native/NativeAIValue.h"
#include "TessivaneSensors/native/errors/NativeErrorReport.h"

using namespace TessivaneSensors;

namespace {

// Rebuilds a parsed value as a detail tree, kind by kind, recursing into objects and arrays;
// signed and unsigned integers widen to long long and unsigned long long.
NativeDetailValue detail(const NativeAIValue& value) {
    switch (value.kind()) {
        case NativeAIValue::Kind::object: {
            NativeDetailValue::Map map;
            for (auto& [key, member] : *value.objectValue()) map.emplace(key, detail(member));
            return NativeDetailValue(std::move(map));
        }
        case NativeAIValue::Kind::array: {
            NativeDetailValue::Array array;
            for (auto& element : *value.arrayValue()) array.push_back(detail(element));
            return NativeDetailValue(std::move(array));
        }
        case NativeAIValue::Kind::string: return NativeDetailValue(std::string(*value.stringValue()));
        case NativeAIValue::Kind::integer: return NativeDetailValue(static_cast<long long>(*value.integerValue()));
        case NativeAIValue::Kind::unsignedInteger:
            return NativeDetailValue(static_cast<unsigned long long>(*value.unsignedValue()));
        case NativeAIValue::Kind::number: return NativeDetailValue(*value.numberValue());
        case NativeAIValue::Kind::boolean: return NativeDetailValue(*value.boolValue());
        case NativeAIValue::Kind::null: return NativeDetailValue(nullptr);
    }
    return NativeDetailValue();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte sets the budget in steps of 32 bytes, from 0 to 8160; a first byte of 3 gives
    // 96.
    std::int64_t budget = data[0] * 32;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // The raw text, which may not be UTF-8, always sits under "input"; "parsed" joins it only when
    // the text parses.
    NativeDetailValue::Map details{{"input", text}};
    try {
        NativeAIValue value = NativeAIValue::parse(text);
        details.emplace("parsed", detail(value));
    } catch (const JsonDecodeError&) {
    }
    // The bounded encoding may give no text at all, but any text it gives must fit the budget,
    // even a budget of 0.
    auto bounded = NativeErrorReport::encodeDetails(details, budget);
    if (bounded.text && static_cast<std::int64_t>(bounded.text->size()) > budget) std::abort();
    // With no budget, its text and any omitted field names go into the report.
    auto full = NativeErrorReport::encodeDetails(details);

    NativeErrorReport report;
    report.eventId = "6F1C2B1E-8E7A-4C55-9D7B-2A7C1B1D9E11";
    report.message = text;
    report.details = full.text;
    // Message and source both carry the whole input, so the packet encoder has to trim them to
    // stay within 4096 bytes.
    report.source = text;
    if (!full.omitted.empty()) report.omittedFields = full.omitted;
    std::string packet;
    try {
        packet = NativeErrorReport::encodePacket(report);
    } catch (const std::exception&) {
        return 0;  // text that is not UTF-8 cannot be encoded; the caller reports that
    }
    if (packet.size() > 4096) std::abort();
    // Exceptions are off here: bytes that fail to parse come back discarded, which is no object,
    // and so they abort.
    auto parsed = nlohmann::json::parse(packet, nullptr, false);
    if (!parsed.is_object()) std::abort();
    return 0;
}
