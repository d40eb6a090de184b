// Reading one command frame of 8 MiB, of every shape a request can take, into the shared JSON
// value (NativeAIValue::parse, what the command server does with a request) and, on the same
// text, the reference parse of nlohmann's DOM; each value is freed inside the timing, as a
// request's values are. The figure is the ratio of the two per shape, printed at the end as
// the quotient of the medians of nine repetitions run in a random order (bench/MedianRatios.h).
//
// Shapes (each 8 MiB of text):
//   objects   [{},{},...]                 the most containers a frame holds
//   zeros     [0,0,...]                   the most values a frame holds
//   numbers   [1000,1001,...]             distinct numbers above 255
//   members   [{"":0},...]                small objects; refused at the value limit, which the
//                                         reference does not have (it builds them all)
//   strings   ["xxxx...",...]             texts of 5 000 characters
//   arrays    [[1000,...,1599],...]       arrays of 600 numbers
//   text      ["xxxx..."]                 one text that fills the frame
//   escaped   ["a\"b\\c\u00e9...",...]    texts with escapes and multi-byte characters
//   flat      {"params":{"arguments":{"n":[0,0,...]}}}  a request whose arguments hold the zeros
//   strings500    ["xxxx...",...]         texts of 500 characters
//   strings50000  ["xxxx...",...]         texts of 50 000 characters
// ("nested", [[[[...]]]], is not here: the reader refuses it at the 513th level, before the
// reference has started.)

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/native/NativeAIValue.h"
#include "MedianRatios.h"

using namespace TessivaneSensors;

namespace {

constexpr std::size_t frameBytes = 8 * 1024 * 1024;

/// `[element,element,...]` as long as the frame allows.
std::string repeated(const std::string& element) {
    std::string text = "[";
    while (text.size() + element.size() + 1 <= frameBytes) (text += element) += ',';
    text.back() = ']';
    return text;
}

std::string frame(int shape) {
    switch (shape) {
        case 0: return repeated("{}");
        case 1: return repeated("0");
        case 2: {
            std::string text = "[";
            for (int number = 1000;; ++number) {
                const std::string next = std::to_string(number);
                if (text.size() + next.size() + 1 > frameBytes) break;
                (text += next) += ',';
            }
            text.back() = ']';
            return text;
        }
        case 3: return repeated(R"({"":0})");
        case 4: return repeated('"' + std::string(5000, 'x') + '"');
        case 5: {
            std::string array = "[";
            for (int number = 1000; number < 1600; ++number) (array += std::to_string(number)) += ',';
            array.back() = ']';
            return repeated(array);
        }
        case 6: return "[\"" + std::string(frameBytes - 4, 'x') + "\"]";
        case 7: {
            std::string element = "\"";
            for (int i = 0; i < 100; ++i) element += R"(plain text, a \"quote\", a \\ and \u00e9t\u00e9 — \n)";
            element += '"';
            return repeated(element);
        }
        case 9: return repeated('"' + std::string(500, 'x') + '"');
        case 10: return repeated('"' + std::string(50000, 'x') + '"');
        default: {  // flat
            const std::string prefix = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x","n":[)";
            const std::string suffix = "]}}}";
            std::string text = prefix;
            while (text.size() + 2 + suffix.size() <= frameBytes) text += "0,";
            text.back() = ' ';
            return text + suffix;
        }
    }
}

const char* const shapeNames[] = {"objects", "zeros",   "numbers", "members",    "strings",     "arrays",
                                  "text",    "escaped", "flat",    "strings500", "strings50000"};
constexpr int shapeCount = 11;

const std::string& frameOf(int shape) {
    static std::string frames[shapeCount];
    if (frames[shape].empty()) frames[shape] = frame(shape);
    return frames[shape];
}

void BM_FrameIntoValue(benchmark::State& state) {
    const std::string& text = frameOf(static_cast<int>(state.range(0)));
    state.SetLabel(shapeNames[state.range(0)]);
    for (auto _ : state) {
        try {
            NativeAIValue value = NativeAIValue::parse(text);
            benchmark::DoNotOptimize(value);
        } catch (const JsonSizeError&) {
            // "members": refused at the limit, as the server refuses it
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_FrameIntoReference(benchmark::State& state) {
    const std::string& text = frameOf(static_cast<int>(state.range(0)));
    state.SetLabel(shapeNames[state.range(0)]);
    for (auto _ : state) {
        nlohmann::json value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void shapes(benchmark::internal::Benchmark* bench) {
    bench->ArgName("shape")->DenseRange(0, shapeCount - 1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_FrameIntoValue)->Apply(shapes);
BENCHMARK(BM_FrameIntoReference)->Apply(shapes);

}  // namespace

TESSIVANE_BENCH_MAIN_WITH_RATIOS({"BM_FrameIntoValue", "BM_FrameIntoReference"})
