#include "TessivaneSensors/commands/PublicAPI.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <future>
#include <utility>

#include "TessivaneSensors/commands/NativeAIListener.h"
#include "TessivaneSensors/commands/NativeAIPreparation.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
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

std::string describe(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "The operation failed.";
    }
}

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
    NativeAIValue reply;
    bool overLimit = false;
    try {
        const NativeAIValue message = NativeAIPreparation::decode(request);
        const NativeAIValue::Object* object = message.objectValue();
        auto member = [&](const char* key) -> const NativeAIValue* {
            auto it = object->find(key);
            return it == object->end() ? nullptr : &it->second;
        };
        if (!object) throw Refusal("Invalid local command request.");
        const NativeAIValue* version = member("jsonrpc");
        const NativeAIValue* method = member("method");
        const NativeAIValue* requestId = member("id");
        if (!version || *version != NativeAIValue::string("2.0") || !method || !method->stringValue() || !requestId ||
            *requestId != NativeAIValue::integer(1))
            throw Refusal("Invalid local command request.");
        id = 1;
        if (Task::isCancelled()) throw CancellationError();

        NativeAIValue params = NativeAIValue::object({});
        if (const NativeAIValue* given = member("params"); given && given->objectValue()) params = *given;
        const std::string methodName(*method->stringValue());

        Dispatch dispatch = onMain([&] {
            Registry& state = registry();
            if (expectedRevision != state.revision)
                throw Refusal("The app configuration changed while the command was prepared.");
            Dispatch result;
            if (methodName == "tools/list") {
                result.reply = resultReply(catalogue(state.functions));
                return result;
            }
            if (methodName != "tools/call") throw Refusal("Unknown app action.");
            const NativeAIValue::Object& p = *params.objectValue();
            auto name = p.find("name");
            if (name == p.end() || !name->second.stringValue() ||
                !state.functions.contains(std::string(*name->second.stringValue())))
                throw Refusal("Unknown app action.");
            auto arguments = p.find("arguments");
            if (arguments == p.end() || !arguments->second.objectValue())
                throw Refusal("Arguments must be a JSON object.");
            const std::string actionName(*name->second.stringValue());
            result.tool = state.functions.at(actionName).tool(actionName);
            result.arguments = *arguments->second.objectValue();
            return result;
        });

        if (dispatch.reply) {
            reply = std::move(*dispatch.reply);
        } else {
            NativeAIPreparation::validate(*dispatch.tool, dispatch.arguments);
            if (Task::isCancelled()) throw CancellationError();
            // The revision check and the action run in one turn of the main executor.
            std::pair<std::optional<NativeAIValue>, std::string> outcome = onMain([&] {
                Registry& state = registry();
                if (expectedRevision != state.revision)
                    throw Refusal("The app configuration changed while the command was validated.");
                const std::string& name = dispatch.tool->name;
                PublicAPIFunction::Function function = state.functions.at(name).function;
                try {
                    if (!function) throw NativeAIError("The app action is not available.");
                    return std::make_pair(std::optional<NativeAIValue>(function(name, dispatch.arguments)), std::string());
                } catch (...) {
                    return std::make_pair(std::optional<NativeAIValue>(), describe(std::current_exception()));
                }
            });
            std::optional<NativeAIValue::String> text;
            if (outcome.first) {
                try {
                    // The reply holds the result's text and the result itself, each at least as
                    // long as that text: a text over half the limit makes a reply over it, which
                    // its measure tells before the text is written.
                    text = NativeAIPreparation::encodeText(*outcome.first, maximumReplyBytes / 2);
                    overLimit = !text;
                } catch (...) {
                    outcome.second = describe(std::current_exception());
                }
            }
            if (overLimit) {
                // Refused below.
            } else if (text) {
                const NativeAIValue& value = *outcome.first;
                NativeAIValue structured =
                    value.objectValue() ? value : NativeAIValue::object({{"value", value}});
                reply = resultReply(NativeAIValue::object({
                    {"content", NativeAIValue::array({NativeAIValue::object(
                                    {{"type", NativeAIValue::string("text")}, {"text", NativeAIValue::string(std::move(*text))}})})},
                    {"structuredContent", std::move(structured)},
                    {"isError", NativeAIValue::boolean(false)},
                }));
            } else {
                reply = resultReply(NativeAIValue::object({
                    {"content", NativeAIValue::array({NativeAIValue::object({{"type", NativeAIValue::string("text")},
                                                                            {"text", NativeAIValue::string(outcome.second)}})})},
                    {"isError", NativeAIValue::boolean(true)},
                }));
            }
        }
    } catch (...) {
        return encodeErrorReply(id, -32602, describe(std::current_exception()));
    }

    // A reply over the limit is known by its measure, before its text is written.
    std::optional<NativeAIValue::String> bytes;
    if (!overLimit) {
        try {
            bytes = NativeAIPreparation::encodeText(reply, maximumReplyBytes);
        } catch (...) {
            return encodeErrorReply(id, -32602, describe(std::current_exception()));
        }
    }
    if (!bytes) {
        try {
            return NativeAIPreparation::encodeText(
                errorReply(id, -32000, "The complete MCP reply exceeds the 8 MB message limit. Request a smaller result."));
        } catch (...) {
            return encodeErrorReply(id, -32602, describe(std::current_exception()));
        }
    }
    return std::move(*bytes);
}

}  // namespace PublicAPI
}  // namespace TessivaneSensors
