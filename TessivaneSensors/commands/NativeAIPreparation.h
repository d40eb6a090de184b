#pragma once

// The JSON work of the command server, kept off the main thread: decoding a request, encoding a
// reply or a result, validating a call's arguments. Called on the main thread, an operation runs
// its work on a detached job of its own thread (so the main thread never waits for pool work)
// and waits for it; called on any other thread (a command connection's), it does the work in
// place, which is already off the main thread: a request's decoding and its reply's encoding
// then start no thread and wake no other, where each wake may wait for a processor on a busy
// machine.
// Cancelling the calling task cancels the job: a job that has not started throws
// `CancellationError` without doing any work; a job already running finishes, and the caller
// then throws `CancellationError` and drops the result.
//
// Decoding refuses more than 8388608 bytes before any parsing ("Arguments must be a JSON
// object, no larger than 8 MiB."), and with the same message a text whose values would hold
// more than `NativeAIValue::maximumParsedBytes` (millions of small containers or texts), the
// moment the values built reach that; it accepts any other JSON value at the top level, and
// lets the reader's `JsonDecodeError` through for empty, malformed or non-UTF-8 input.
// Encoding is the program's compact encoder ("/" written as "\/"), whose `JsonEncodeError`
// passes through.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "TessivaneSensors/commands/NativeAITool.h"
#include "TessivaneSensors/native/NativeAIValue.h"

namespace TessivaneSensors::NativeAIPreparation {

inline constexpr std::size_t maximumBytes = 8388608;

NativeAIValue decode(std::string_view bytes);
std::string encode(const NativeAIValue& value);
/// The encoded bytes when they are at most `maximumBytes`, else std::nullopt, known before they
/// are written (`NativeAIValue::encode(std::size_t)`).
std::optional<std::string> encode(const NativeAIValue& value, std::size_t maximumBytes);
/// The encoded bytes as text (the encoder only writes valid UTF-8), in page memory, where a
/// long text goes back to the system once it is gone; std::nullopt when they are more than
/// `maximumBytes`, known before they are written.
std::optional<NativeAIValue::String> encodeText(const NativeAIValue& value, std::size_t maximumBytes);
/// The same, however long.
NativeAIValue::String encodeText(const NativeAIValue& value);
void validate(const NativeAITool& tool, const NativeAIValue::Object& arguments);

/// The work a job does.
enum class Step { decode, encode, validate };
/// Where a test acts inside a job (platform/TestHooks.h). The jobs are started by free
/// functions that share no state, so no object owns them: they are lent through `setTestHooks`,
/// and only while no job runs.
struct TestHooks {
    /// Called inside every job that was not cancelled before it started, just before its work,
    /// with the job's step, while its caller waits (in the caller itself for a job done in
    /// place): tests act there (cancel the caller, change the registry) without guessing how
    /// long the work takes.
    std::function<void(Step)> beforeJob = {};
    /// Called in a detached job's thread once its outcome is handed to the caller, with the
    /// job's step: the caller goes on whatever the thread does from there (tests hold it, as if
    /// it were switched out right after the wake).
    std::function<void(Step)> afterHandOver = {};
};
void setTestHooks(const TestHooks* hooks);

}  // namespace TessivaneSensors::NativeAIPreparation
