#pragma once

// The registry of an application's public actions, the JSON-RPC 2.0 dispatcher of the commands
// socket, and the command-line front end that drives a running copy through that socket.
//
// Threads. The registry's state belongs to the main executor (the stand-in of the main actor):
// `configure` runs there; `respond` may be called from any thread and hops to the main executor
// for its checks and for the action itself, while decoding, validation and encoding run off the
// main thread (`NativeAIPreparation`). Actions therefore run on the main thread, one at a time.
// The main executor must be running for `respond` called off the main thread to return.
//
// Dispatch. A request must be an object with "jsonrpc" "2.0", a string "method" and an "id"
// equal to the integer 1; "tools/list" answers the declarations sorted by name, "tools/call"
// validates and runs one action. Every refusal is the error code -32602 with a fixed message
// (id null until the request passed its id check); an action's own failure is a result with
// "isError" true; a result whose reply passes 8388608 bytes becomes the -32000 reply; an error
// reply that cannot be encoded becomes the fixed -32603 text. Each `configure` bumps a revision;
// a request that reached a listener of an older revision is refused.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessivaneSensors/commands/NativeAITool.h"
#include "TessivaneSensors/native/NativeAIValue.h"

namespace TessivaneSensors {

class NativeAIListenerOwner;

struct PublicAPIFunction {
    /// Runs on the main thread with the registered name and the validated arguments; throws to
    /// fail (the exception's text becomes the failure's description).
    using Function = std::function<NativeAIValue(const std::string& name, const NativeAIValue::Object& arguments)>;

    Function function;
    std::string description;
    /// The JSON Schema of each argument by name.
    NativeAIValue::Object options;
    std::vector<std::string> required;
    bool readOnly = false;
    /// The content declaration (never published in the declaration).
    std::optional<NativeAIValue::Object> content;

    NativeAITool tool(const std::string& name) const;
};

namespace PublicAPI {

using Functions = std::map<std::string, PublicAPIFunction>;

inline constexpr std::size_t maximumReplyBytes = 8388608;
/// The reply of last resort, byte for byte.
inline constexpr std::string_view lastResortReply =
    R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Reply encoding failed"}})";

/// Main thread. Replaces the registered actions, bumps the revision and has a background setup
/// start, restart or stop the commands listener; a listener that cannot start is reported as
/// "App commands: <message>" on standard error. Several calls before the setup runs collapse
/// into one replacement with the newest values.
void configure(Functions functions, bool startsListener);

/// The reply bytes for one request payload, for a listener started at `expectedRevision`;
/// never throws. A long reply is held in page memory, which it goes back to when it is dropped.
NativeAIValue::String respond(std::string_view request, std::uint64_t expectedRevision);

/// The current revision (main thread).
std::uint64_t revision();

/// Calls `done` on the main thread once every registration made so far has been applied.
void whenReady(std::function<void()> done);
/// Blocks until then; must not be called on the main thread.
void waitUntilReady();

/// Replaces the owner of the commands listener, before the first `configure` (tests and
/// embedding applications that keep their sockets elsewhere).
void setListenerOwner(std::shared_ptr<NativeAIListenerOwner> owner);

// Command line.

/// What a command line asks for, carried out without touching the process's streams.
struct CommandLineOutcome {
    bool taken = false;
    /// 0 or 1.
    int status = 0;
    std::string standardOutput;
    std::string standardError;
};

/// The usage text (ten lines).
const std::string& usageText();

/// Carries out `arguments` (the process's arguments without the program path). Not taken (and
/// nothing written) unless the first is "--help", "-h", "--action", "--list-actions", "/list"
/// or "/click". With `functions`, "--help" and "--list-actions" answer locally; otherwise every
/// command asks the running application over the commands socket.
CommandLineOutcome commandLine(const std::vector<std::string>& arguments, const std::optional<Functions>& functions);

/// Whether `commandLine` takes arguments that begin with `word`: "--help", "-h", "--action",
/// "--list-actions", "/list" or "/click".
bool isCommand(std::string_view word);

/// Runs `commandLine` and writes its output. Returns false when the arguments are not taken,
/// true when the command succeeded; a failed command (or a failed write of its output, reported
/// as "App command: <reason>") ends the process with status 1.
bool runCommandLineIfRequested(const std::vector<std::string>& arguments, const std::optional<Functions>& functions);
/// The same with the process's own arguments.
bool runCommandLineIfRequested(const std::optional<Functions>& functions);

/// Renders a control tree ("read_ui"): one line per control, children indented by two spaces
/// inside braces. Throws `NativeAIError` "read_ui returned an invalid control tree." for an
/// element that is not a control.
std::string formatUIList(const NativeAIValue::Array& controls, const std::string& indent);

}  // namespace PublicAPI
}  // namespace TessivaneSensors
