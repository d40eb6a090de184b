// A program as a user of the library writes one: it includes the JSON headers and reads with
// both of the library's readers and converts a document, and is built with no link-time
// optimisation of its own (see tests/support/PlainLink.cmake). It prints what is wrong, one line
// each, and exits 1 when anything is.

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/native/NativeAIValue.h"

using TessivaneSensors::NativeAIValue;
namespace Json = TessivaneSensors::Json;

namespace {

int failures = 0;

void fail(const std::string& what) {
    std::printf("%s\n", what.c_str());
    ++failures;
}

/// The text member `key` of an object value, or absent.
std::optional<std::string> textOf(const NativeAIValue& value, const std::string& key) {
    const NativeAIValue::Object* object = value.objectValue();
    if (!object) return std::nullopt;
    const auto member = object->find(key);
    if (member == object->end() || !member->second.stringValue()) return std::nullopt;
    return std::string(*member->second.stringValue());
}

}  // namespace

int main() {
    const std::optional<nlohmann::json> document = Json::parse(R"({"x": 1, "y": [true, "z"]})", 1024);
    if (!document || document->value("x", 0) != 1 || !(*document)["y"].is_array())
        fail("Json::parse: " + (document ? document->dump() : std::string("absent")));

    try {
        const NativeAIValue value = NativeAIValue::parse(R"({"a": "b", "n": [1, 2.5, null]})");
        if (textOf(value, "a") != "b") fail("NativeAIValue::parse: " + value.encode());
    } catch (const std::exception& error) {
        fail(std::string("NativeAIValue::parse: ") + error.what());
    }

    try {
        const NativeAIValue converted = NativeAIValue::fromJson(nlohmann::json{{"k", "v"}, {"n", 2}});
        if (textOf(converted, "k") != "v") fail("NativeAIValue::fromJson: " + converted.encode());
    } catch (const std::exception& error) {
        fail(std::string("NativeAIValue::fromJson: ") + error.what());
    }
    return failures == 0 ? 0 : 1;
}
