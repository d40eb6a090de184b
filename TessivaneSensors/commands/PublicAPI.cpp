#include "TessivaneSensors/commands/PublicAPI.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <future>
#include <utility>

#include "TessivaneSensors/commands/NativeAIListener.h"
#include "TessivaneSensors/commands/NativeAIPreparation.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/FailureText.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/WriteAll.h"
#include "TessivaneSensors/platform/runtime/MainExecutor.h"
#include "TessivaneSensors/platform/runtime/Task.h"

namespace TessivaneSensors {

NativeAITool PublicAPIFunction::tool(const std::string& name) const {
    return NativeAITool{name, description, options, required, readOnly, content};
}

namespace PublicAPI {
namespace {

/// The registry; main executor only.
struct Registry {
    Functions functions;
    std::uint64_t revision = 0;
    std::shared_ptr<NativeAIListenerOwner> listenerOwner;
    bool setupRunning = false;
    std::optional<std::pair<std::uint64_t, bool>> pending;
    std::vector<std::function<void()>> readyWaiters;
};

Registry& registry() {
    static NeverDestroyed<Registry> instance;
    return *instance;
}

NativeAIListenerOwner& listenerOwner() {
    Registry& state = registry();
    if (!state.listenerOwner) state.listenerOwner = std::make_shared<NativeAIListenerOwner>();
    return *state.listenerOwner;
}

void writeStandardError(const std::string& line) { (void)writeAll(STDERR_FILENO, line); }

std::string describe(const std::exception_ptr& failure) { return failureText(failure, "The operation failed."); }

void setupStep() {
    Registry& state = registry();
    if (!state.pending) {
        state.setupRunning = false;
        auto waiters = std::move(state.readyWaiters);
        state.readyWaiters.clear();
        for (auto& waiter : waiters) waiter();
        return;
    }
    const std::uint64_t revision = state.pending->first;
    const bool enabled = state.pending->second;
    state.pending.reset();
    listenerOwner().replace(
        NativeAIChannel::Endpoint::commands, enabled,
        [revision](std::string_view request) { return respond(request, revision); },
        [revision](std::optional<std::string> failure) {
            MainExecutor::shared().post([revision, failure = std::move(failure)] {
                if (registry().revision == revision && failure) writeStandardError("App commands: " + *failure + "\n");
                setupStep();
            });
        });
}

NativeAIValue catalogue(const Functions& functions) {
    NativeAIValue::Array tools;
    for (const auto& [name, function] : functions) tools.push_back(function.tool(name).commandDeclaration());
    return NativeAIValue::object({{"tools", NativeAIValue::array(std::move(tools))}});
}

NativeAIValue resultReply(NativeAIValue result) {
    return NativeAIValue::object({
        {"jsonrpc", NativeAIValue::string("2.0")},
        {"id", NativeAIValue::integer(1)},
        {"result", std::move(result)},
    });
}

NativeAIValue errorReply(const std::optional<std::int64_t>& id, std::int64_t code, const std::string& message) {
    return NativeAIValue::object({
        {"jsonrpc", NativeAIValue::string("2.0")},
        {"id", id ? NativeAIValue::integer(*id) : NativeAIValue::null()},
        {"error", NativeAIValue::object({{"code", NativeAIValue::integer(code)},
                                         {"message", NativeAIValue::string(message)}})},
    });
}

/// An error reply, or the last-resort text when even that cannot be encoded.
NativeAIValue::String encodeErrorReply(const std::optional<std::int64_t>& id, std::int64_t code,
                                       const std::string& message) {
    try {
        return NativeAIPreparation::encodeText(errorReply(id, code, message));
    } catch (...) {
        writeStandardError("App command reply: " + message + "\n");
        return NativeAIValue::String(lastResortReply);
    }
}

/// The -32602 reply for `failure` with its description; for a want of memory, threads or
/// descriptors, one that says what to do about it rather than the exception's text, made without
/// the encoder, whose work needs a thread.
NativeAIValue::String refusalReply(const std::optional<std::int64_t>& id, const std::exception_ptr& failure) {
    if (const std::optional<ResourceShortage> shortage = resourceShortage(failure)) {
        const std::string reply = NativeAIListener::shortageReply(*shortage, id);
        return NativeAIValue::String(reply.data(), reply.size());
    }
    return encodeErrorReply(id, -32602, describe(failure));
}

/// A request refusal: answered with -32602 and its message.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// What the main executor decides for one request before any action runs.
struct Dispatch {
    std::optional<NativeAIValue> reply;  // "tools/list": the whole result
    std::optional<NativeAITool> tool;    // "tools/call": the tool to validate against
    NativeAIValue::Object arguments;
};

/// Runs `job` on the main executor and gives its result; what it throws reaches the caller.
template <class F>
auto onMain(F&& job) {
    std::optional<std::invoke_result_t<F&>> result;
    MainExecutor::shared().sync([&] { result.emplace(job()); });
    return std::move(*result);
}

/// A request whose envelope passed its checks (its id is 1).
struct CheckedRequest {
    std::string method;
    NativeAIValue params;  // an object: the request's "params" when it is one, else empty
};

/// Decodes the payload (away from the main executor) and checks its envelope: an object with
/// "jsonrpc" "2.0", a string "method" and an "id" equal to the integer 1.
CheckedRequest checkedRequest(std::string_view payload) {
    const NativeAIValue message = NativeAIPreparation::decode(payload);
    const NativeAIValue::Object* object = message.objectValue();
    if (!object) throw Refusal("Invalid local command request.");
    auto member = [&](const char* key) -> const NativeAIValue* {
        auto it = object->find(key);
        return it == object->end() ? nullptr : &it->second;
    };
    const NativeAIValue* version = member("jsonrpc");
    const NativeAIValue* method = member("method");
    const NativeAIValue* requestId = member("id");
    if (!version || *version != NativeAIValue::string("2.0") || !method || !method->stringValue() || !requestId ||
        *requestId != NativeAIValue::integer(1))
        throw Refusal("Invalid local command request.");
    CheckedRequest checked{std::string(*method->stringValue()), NativeAIValue::object({})};
    if (const NativeAIValue* given = member("params"); given && given->objectValue()) checked.params = *given;
    return checked;
}

/// Main executor: what the registration of `expectedRevision` makes of a request, the whole
/// catalogue or the tool to call with its arguments.
Dispatch dispatchOnMain(const CheckedRequest& request, std::uint64_t expectedRevision) {
    Registry& state = registry();
    if (expectedRevision != state.revision)
        throw Refusal("The app configuration changed while the command was prepared.");
    Dispatch result;
    if (request.method == "tools/list") {
        result.reply = resultReply(catalogue(state.functions));
        return result;
    }
    if (request.method != "tools/call") throw Refusal("Unknown app action.");
    const NativeAIValue::Object& params = *request.params.objectValue();
    auto name = params.find("name");
    if (name == params.end() || !name->second.stringValue() ||
        !state.functions.contains(std::string(*name->second.stringValue())))
        throw Refusal("Unknown app action.");
    auto arguments = params.find("arguments");
    if (arguments == params.end() || !arguments->second.objectValue())
        throw Refusal("Arguments must be a JSON object.");
    const std::string actionName(*name->second.stringValue());
    result.tool = state.functions.at(actionName).tool(actionName);
    result.arguments = *arguments->second.objectValue();
    return result;
}

/// What an action gave: its value, or the description of its failure.
struct ActionOutcome {
    std::optional<NativeAIValue> value;
    std::string failure;
};

/// Main executor: runs the action of `dispatch`, unless the registration changed while its
/// arguments were validated.
ActionOutcome runActionOnMain(const Dispatch& dispatch, std::uint64_t expectedRevision) {
    Registry& state = registry();
    if (expectedRevision != state.revision)
        throw Refusal("The app configuration changed while the command was validated.");
    const std::string& name = dispatch.tool->name;
    PublicAPIFunction::Function function = state.functions.at(name).function;
    try {
        if (!function) throw NativeAIError("The app action is not available.");
        return ActionOutcome{function(name, dispatch.arguments), std::string()};
    } catch (...) {
        return ActionOutcome{std::nullopt, describe(std::current_exception())};
    }
}

/// A result's "content": one text item.
NativeAIValue textContent(NativeAIValue text) {
    return NativeAIValue::array(
        {NativeAIValue::object({{"type", NativeAIValue::string("text")}, {"text", std::move(text)}})});
}

/// The result reply of an action's outcome: its value, with the value's text, or its failure
/// (a value that cannot be encoded fails too); none when the value's text is over half the
/// reply limit.
std::optional<NativeAIValue> actionReply(ActionOutcome outcome) {
    std::optional<NativeAIValue::String> text;
    if (outcome.value) {
        try {
            // The reply holds the result's text and the result itself, each at least as long as
            // that text: a text over half the limit makes a reply over it, which its measure
            // tells before the text is written.
            text = NativeAIPreparation::encodeText(*outcome.value, maximumReplyBytes / 2);
            if (!text) return std::nullopt;
        } catch (...) {
            outcome.failure = describe(std::current_exception());
        }
    }
    if (!text) {
        return resultReply(NativeAIValue::object({
            {"content", textContent(NativeAIValue::string(outcome.failure))},
            {"isError", NativeAIValue::boolean(true)},
        }));
    }
    const NativeAIValue& value = *outcome.value;
    NativeAIValue structured = value.objectValue() ? value : NativeAIValue::object({{"value", value}});
    return resultReply(NativeAIValue::object({
        {"content", textContent(NativeAIValue::string(std::move(*text)))},
        {"structuredContent", std::move(structured)},
        {"isError", NativeAIValue::boolean(false)},
    }));
}

/// Validates the arguments, runs the action and makes its reply; none when the result is over
/// the reply limit.
std::optional<NativeAIValue> callAction(const Dispatch& dispatch, std::uint64_t expectedRevision) {
    NativeAIPreparation::validate(*dispatch.tool, dispatch.arguments);
    if (Task::isCancelled()) throw CancellationError();
    // The revision check and the action run in one turn of the main executor.
    return actionReply(onMain([&] { return runActionOnMain(dispatch, expectedRevision); }));
}

/// The encoded reply; the -32000 reply instead when there is none or it would be over the limit,
/// which its measure tells before its text is written.
NativeAIValue::String encodeReply(const std::optional<std::int64_t>& id, const std::optional<NativeAIValue>& reply) {
    std::optional<NativeAIValue::String> bytes;
    if (reply) {
        try {
            bytes = NativeAIPreparation::encodeText(*reply, maximumReplyBytes);
        } catch (...) {
            return refusalReply(id, std::current_exception());
        }
    }
    if (bytes) return std::move(*bytes);
    try {
        return NativeAIPreparation::encodeText(
            errorReply(id, -32000, "The complete MCP reply exceeds the 8 MB message limit. Request a smaller result."));
    } catch (...) {
        return refusalReply(id, std::current_exception());
    }
}

}  // namespace

void configure(Functions functions, bool startsListener) {
    Registry& state = registry();
    state.functions = std::move(functions);
    state.revision += 1;  // wraps from the largest value to 0
    state.pending = std::make_pair(state.revision, startsListener);
    if (state.setupRunning) return;
    state.setupRunning = true;
    // Later, so that registrations made now, one after the other, collapse into one replacement.
    MainExecutor::shared().post(setupStep);
}

std::uint64_t revision() { return registry().revision; }

void whenReady(std::function<void()> done) {
    Registry& state = registry();
    if (!state.setupRunning) {
        done();
        return;
    }
    state.readyWaiters.push_back(std::move(done));
}

void waitUntilReady() {
    auto ready = std::make_shared<std::promise<void>>();
    auto future = ready->get_future();
    MainExecutor::shared().post([ready] { whenReady([ready] { ready->set_value(); }); });
    future.wait();
}

void setListenerOwner(std::shared_ptr<NativeAIListenerOwner> owner) { registry().listenerOwner = std::move(owner); }

NativeAIValue::String respond(std::string_view request, std::uint64_t expectedRevision) {
    std::optional<std::int64_t> id;
    std::optional<NativeAIValue> reply;  // none: a result over the reply limit
    try {
        const CheckedRequest checked = checkedRequest(request);
        id = 1;
        if (Task::isCancelled()) throw CancellationError();
        Dispatch dispatch = onMain([&] { return dispatchOnMain(checked, expectedRevision); });
        reply = dispatch.reply ? std::move(dispatch.reply) : callAction(dispatch, expectedRevision);
    } catch (...) {
        return refusalReply(id, std::current_exception());
    }
    return encodeReply(id, reply);
}

}  // namespace PublicAPI
}  // namespace TessivaneSensors
