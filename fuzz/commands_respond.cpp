// Arbitrary bytes handed to the JSON-RPC dispatcher as one request payload: it must always give
// reply bytes that are one JSON object with "jsonrpc" "2.0", and never crash or throw.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TessivaneSensors/commands/PublicAPI.h"
#include "TessivaneSensors/json/JsonReader.h"

using namespace TessivaneSensors;

namespace {

void registerActions() {
    static const bool done = [] {
        auto schema = [](const char* text) { return *NativeAIValue::parse(text).objectValue(); };
        PublicAPI::Functions functions;
        functions["echo"] = PublicAPIFunction{
            [](const std::string&, const NativeAIValue::Object& arguments) { return NativeAIValue::object(arguments); },
            "Echo.", schema(R"({"text":{"type":"string"},"n":{"type":"integer","minimum":0},"any":{"anyOf":[{"type":"array"},{"type":"null"}]}})"),
            {"text"}, true, std::nullopt};
        functions["fail"] = PublicAPIFunction{
            [](const std::string&, const NativeAIValue::Object&) -> NativeAIValue { throw NativeAIError("no"); },
            "Fails.", {}, {}, false, std::nullopt};
        // The fuzzer's thread is the main thread: no run loop is needed for the dispatcher.
        PublicAPI::configure(std::move(functions), false);
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    registerActions();
    const NativeAIValue::String reply =
        PublicAPI::respond(std::string_view(reinterpret_cast<const char*>(data), size), PublicAPI::revision());
    const NativeAIValue value = NativeAIValue::parse(reply);
    const NativeAIValue::Object* object = value.objectValue();
    if (!object || object->at("jsonrpc") != NativeAIValue::string("2.0")) std::abort();
    return 0;
}
