#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/commands/NativeAIPreparation.h"
#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/runtime/MainExecutor.h"
#include "TessivaneSensors/platform/runtime/ShortTimeSlices.h"
#include "TessivaneSensors/platform/runtime/Task.h"

using namespace TessivaneSensors;

namespace {

/// A JSON array text of exactly `bytes` bytes: ["xxx…"].
std::string arrayOfBytes(std::size_t bytes) { return "[\"" + std::string(bytes - 4, 'x') + "\"]"; }

/// An array of as many copies of `element` as an 8 MiB frame holds, padded with spaces to
/// exactly 8388608 bytes.
std::string fullFrameOf(const std::string& element) {
    std::string text = "[" + element;
    text.reserve(NativeAIPreparation::maximumBytes);
    while (text.size() + element.size() + 2 <= NativeAIPreparation::maximumBytes) (text += ',') += element;
    text += ']';
    text.append(NativeAIPreparation::maximumBytes - text.size(), ' ');
    return text;
}

}  // namespace

TEST(Preparation, DecodeLimitIsCheckedBeforeParsing) {
    EXPECT_EQ(NativeAIPreparation::decode(arrayOfBytes(8388608)).arrayValue()->size(), 1u);
    try {
        // One byte more, and not even JSON: refused by size, not by the reader.
        NativeAIPreparation::decode(std::string(8388609, '{'));
        ADD_FAILURE() << "over-limit input was decoded";
    } catch (const NativeAIError& error) {
        EXPECT_EQ(error.message(), "Arguments must be a JSON object, no larger than 8 MiB.");
    }
    EXPECT_EQ(NativeAIPreparation::decode("[1,2]"), NativeAIValue::parse("[1,2]"));
    EXPECT_EQ(NativeAIPreparation::decode("5"), NativeAIValue::integer(5));
    EXPECT_THROW(NativeAIPreparation::decode(""), JsonDecodeError);
    EXPECT_THROW(NativeAIPreparation::decode("{\"a\":"), JsonDecodeError);
    EXPECT_THROW(NativeAIPreparation::decode("\"\xff\""), JsonDecodeError);
}

TEST(Preparation, AFrameWhoseValuesHoldTooMuchIsRefusedAsOversized) {
    // Small objects cost twenty times their text: read whole, 8 MiB of them would hold about
    // 180 MB. The reading stops at the values' limit and answers like a frame over 8 MiB.
    const std::string frame = fullFrameOf("{\"\":0}");
    ASSERT_EQ(frame.size(), NativeAIPreparation::maximumBytes);
    try {
        NativeAIPreparation::decode(frame);
        ADD_FAILURE() << "decoded";
    } catch (const NativeAIError& error) {
        EXPECT_EQ(error.message(), "Arguments must be a JSON object, no larger than 8 MiB.");
    }
}

TEST(Preparation, EncodesWithEscapedSlashes) {
    const auto value = NativeAIValue::parse(R"({"path":"a/b","n":1})");
    EXPECT_EQ(NativeAIPreparation::encode(value), R"({"n":1,"path":"a\/b"})");
    EXPECT_EQ(std::string_view(NativeAIPreparation::encodeText(value, 21).value()), NativeAIPreparation::encode(value));
    EXPECT_EQ(NativeAIPreparation::encodeText(value, 20), std::nullopt);
    EXPECT_EQ(NativeAIPreparation::encode(value, 21), NativeAIPreparation::encode(value));
    EXPECT_EQ(NativeAIPreparation::encode(value, 20), std::nullopt);
    EXPECT_THROW(NativeAIPreparation::encode(NativeAIValue::number(1.0 / 0.0)), JsonEncodeError);
}

TEST(Preparation, ValidationErrorsPassThrough) {
    NativeAITool tool{"t", "", *NativeAIValue::parse(R"({"a":{"type":"string"}})").objectValue(), {"a"}, false,
                      std::nullopt};
    try {
        NativeAIPreparation::validate(tool, {});
        ADD_FAILURE() << "validation passed";
    } catch (const NativeAIError& error) {
        EXPECT_EQ(error.message(), "Missing argument: a");
    }
    EXPECT_NO_THROW(NativeAIPreparation::validate(tool, {{"a", NativeAIValue::string("x")}}));
}

TEST(Preparation, CancelledCallerGetsCancellationEvenWhenTheWorkSucceeds) {
    // The caller is cancelled while its job is under way; the job's validation then passes.
    NativeAITool tool{"t", "",
                      *NativeAIValue::parse(R"({"list":{"type":"array","items":{"type":"integer"}}})").objectValue(),
                      {}, false, std::nullopt};
    const NativeAIValue::Object arguments{{"list", NativeAIValue::array({NativeAIValue::integer(1)})}};
    std::promise<void> running, cancelled;
    const NativeAIPreparation::TestHooks hooks{.beforeJob = [&](NativeAIPreparation::Step) {
        running.set_value();
        cancelled.get_future().wait();
    }};
    NativeAIPreparation::setTestHooks(&hooks);
    std::string outcome;
    TaskHandle caller = Task::detached([&] {
        try {
            NativeAIPreparation::validate(tool, arguments);
            outcome = "passed";
        } catch (const CancellationError&) {
            outcome = "cancelled";
        }
    });
    running.get_future().wait();
    caller.cancel();
    cancelled.set_value();
    caller.wait();
    NativeAIPreparation::setTestHooks(nullptr);
    EXPECT_EQ(outcome, "cancelled");

    // A caller cancelled before it asks gets the cancellation error and no work is done.
    TaskHandle early = Task::detached([&] {
        while (!Task::isCancelled()) std::this_thread::yield();
        try {
            NativeAIPreparation::decode("[");
            outcome = "decoded";
        } catch (const CancellationError&) {
            outcome = "cancelled early";
        } catch (const JsonDecodeError&) {
            outcome = "parsed";
        }
    });
    early.cancel();
    early.wait();
    EXPECT_EQ(outcome, "cancelled early");
}

TEST(Preparation, AJobOfACallerInShortTimeSlicesDoesItsWorkInTheUsualOnes) {
    const std::optional<std::uint64_t> usual = ShortTimeSlices::currentSlice();
    // On a thread of its own (a caller on the main thread, this test's) and in place (a caller
    // on any other thread, such as a command connection's, which has its short slices back once
    // the work is done).
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "on a thread of its own");
        std::optional<std::uint64_t> job, caller, callerAfter;
        const NativeAIPreparation::TestHooks hooks{.beforeJob = [&](NativeAIPreparation::Step) {
            job = ShortTimeSlices::currentSlice();
        }};
        NativeAIPreparation::setTestHooks(&hooks);
        auto ask = [&] {
            const ShortTimeSlices shortened;
            caller = ShortTimeSlices::currentSlice();
            (void)NativeAIPreparation::decode("[1]");
            callerAfter = ShortTimeSlices::currentSlice();
        };
        if (inPlace) {
            std::thread(ask).join();
        } else {
            ask();
        }
        NativeAIPreparation::setTestHooks(nullptr);
        if (caller != ShortTimeSlices::sliceNanoseconds)
            GTEST_SKIP() << "this kernel keeps no time slice of a thread's own (Linux 6.12 and later do), or refuses one";
        EXPECT_EQ(job, usual);
        EXPECT_EQ(callerAfter, ShortTimeSlices::sliceNanoseconds);
    }
}

TEST(Preparation, TheCallerGoesOnOnceItsOutcomeIsHandedOverWhateverTheJobsThreadDoesNext) {
    // The job's thread is held right after it hands its outcome over, as a thread switched out
    // just after the wake: the caller takes the outcome without waiting for it to run again.
    // (Only a caller on the main thread, this test's, has its job done on a thread of its own.)
    ASSERT_TRUE(MainExecutor::shared().isMainThread());
    NativeAITool tool{"t", "", *NativeAIValue::parse(R"({"n":{"type":"integer"}})").objectValue(), {}, false,
                      std::nullopt};
    const NativeAIValue::Object arguments{{"n", NativeAIValue::integer(1)}};
    const std::function<void()> operations[] = {
        [] { EXPECT_EQ(NativeAIPreparation::decode("[1]"), NativeAIValue::parse("[1]")); },
        [] { EXPECT_EQ(NativeAIPreparation::encode(NativeAIValue::integer(7)), "7"); },
        [&] { NativeAIPreparation::validate(tool, arguments); },
    };
    for (const auto& operation : operations) {
        // Shared with the hook's copy, which the job's thread may still hold after the test has
        // moved on.
        auto release = std::make_shared<std::promise<void>>();
        auto held = std::make_shared<std::promise<bool>>();  // true once let go, false if it gave up
        const NativeAIPreparation::TestHooks hooks{
            .afterHandOver = [held, let = release->get_future().share()](NativeAIPreparation::Step) {
                // Long enough for any machine to get the caller past the wake; only a caller
                // still waiting for this thread lets it run out.
                held->set_value(let.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
            }};
        NativeAIPreparation::setTestHooks(&hooks);
        std::future<bool> outcome = held->get_future();
        operation();
        release->set_value();
        EXPECT_TRUE(outcome.get()) << "the caller waited for the job's thread after its outcome was handed over";
        NativeAIPreparation::setTestHooks(nullptr);
    }
}

TEST(Preparation, TheWorkRunsInPlaceOffTheMainThreadAndOnAThreadOfItsOwnFromIt) {
    // This test's thread is the process's first, the main thread while no loop runs.
    ASSERT_TRUE(MainExecutor::shared().isMainThread());
    std::vector<std::thread::id> workers;
    const NativeAIPreparation::TestHooks hooks{
        .beforeJob = [&](NativeAIPreparation::Step) { workers.push_back(std::this_thread::get_id()); }};
    NativeAIPreparation::setTestHooks(&hooks);
    EXPECT_EQ(NativeAIPreparation::decode("[1]"), NativeAIValue::parse("[1]"));
    std::thread::id other;
    std::thread([&] {
        other = std::this_thread::get_id();
        EXPECT_EQ(NativeAIPreparation::decode("[2]"), NativeAIValue::parse("[2]"));
        EXPECT_EQ(NativeAIPreparation::encode(NativeAIValue::integer(3)), "3");
        EXPECT_THROW(NativeAIPreparation::decode("[2"), JsonDecodeError);
    }).join();
    NativeAIPreparation::setTestHooks(nullptr);
    ASSERT_EQ(workers.size(), 4u);
    EXPECT_NE(workers[0], std::this_thread::get_id());
    EXPECT_EQ(workers[1], other);
    EXPECT_EQ(workers[2], other);
    EXPECT_EQ(workers[3], other);
}
