/*
 * Tests how PublicAPI dispatches requests. JSON-RPC request text goes through PublicAPI::respond
 * together with a configuration revision, and each reply is parsed back into a NativeAIValue tree
 * and compared whole or by field. The fixture runs MainExecutor on its own thread for the whole
 * suite, and configure and revision reach it through sync while the test thread acts as a
 * connection. NativeAIPreparation test hooks throw or pause before the decode and validate steps,
 * so tests can inject resource failures or race a registration against a request being prepared.
 * The last test goes through a NativeAIListenerOwner and a real socket and checks which
 * registration failure reaches standard error.
 */
#include <atomic>
#include <exception>
#include <new>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "StandardErrorCapture.h"
#include "TessivaneSensors/commands/NativeAIListener.h"
#include "TessivaneSensors/commands/NativeAIPreparation.h"
#include "TessivaneSensors/commands/PublicAPI.h"
#include "TessivaneSensors/platform/PageMemory.h"
#include "TessivaneSensors/platform/runtime/MainExecutor.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "support/TestSupport.h"

using namespace TessivaneSensors;
using namespace TessivaneSensors::Testing;

namespace {

NativeAIValue json(const std::string& text) { return NativeAIValue::parse(text); }
// Dereferences objectValue without a check, so the text must be a JSON object.
NativeAIValue::Object object(const std::string& text) { return *json(text).objectValue(); }

/// The main executor runs on a thread of its own while these tests run; the test thread acts
/// as a connection task.
class Dispatcher : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The loop is started and then polled until it reports running, so the first sync call
        // does not reach the executor before run has begun.
        loop_ = new std::thread([] { MainExecutor::shared().run(); });
        while (!MainExecutor::shared().isRunning()) std::this_thread::yield();
    }
    static void TearDownTestSuite() {
        // Stop comes before join so that run returns; the thread must also be joined before
        // delete, because destroying a joinable std::thread calls std::terminate.
        MainExecutor::shared().stop();
        loop_->join();
        delete loop_;
    }

    static void configure(PublicAPI::Functions functions, bool listener = false) {
        // The functions are moved into the lambda on the executor's thread, which sync allows
        // because it returns only after the lambda has run. The test thread then blocks in
        // waitUntilReady before the first request is sent.
        MainExecutor::shared().sync([&] { PublicAPI::configure(std::move(functions), listener); });
        PublicAPI::waitUntilReady();
    }
    static std::uint64_t revision() {
        std::uint64_t value = 0;
        // The revision is read on the main executor, and the by-reference capture is safe because
        // sync has finished before value is returned.
        MainExecutor::shared().sync([&] { value = PublicAPI::revision(); });
        return value;
    }
    static NativeAIValue ask(const std::string& request) {
        // Passes the revision current at call time, so an ordinary request is never refused as
        // stale.
        return NativeAIValue::parse(PublicAPI::respond(request, revision()));
    }
    static std::string call(const std::string& name, const std::string& arguments) {
        // Always uses id 1, which matches refusal(). The name is spliced in unescaped, and the
        // arguments must already be JSON object text.
        return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name +
               R"(","arguments":)" + arguments + "}}";
    }
    static NativeAIValue refusal(const char* message, bool idKnown = true) {
        // idKnown false gives "id": null, the form the tests expect when the request's envelope or
        // bytes could not be accepted.
        return NativeAIValue::object({{"jsonrpc", NativeAIValue::string("2.0")},
                                      {"id", idKnown ? NativeAIValue::integer(1) : NativeAIValue::null()},
                                      {"error", NativeAIValue::object({{"code", NativeAIValue::integer(-32602)},
                                                                       {"message", NativeAIValue::string(message)}})}});
    }

    static PublicAPI::Functions sample() {
        // Builds four actions. "b" requires a string "text" and echoes it with its name. "a" takes
        // no arguments and carries an extra object. "fails" throws NativeAIError. "nan" returns
        // NaN, which JSON cannot encode.
        PublicAPI::Functions functions;
        functions["b"] = PublicAPIFunction{
            [](const std::string& name, const NativeAIValue::Object& arguments) {
                return NativeAIValue::object({{"name", NativeAIValue::string(name)},
                                              {"text", arguments.at("text")}});
            },
            "Second.", object(R"({"text":{"type":"string"}})"), {"text"}, false, std::nullopt};
        functions["a"] = PublicAPIFunction{
            [](const std::string&, const NativeAIValue::Object&) { return NativeAIValue::string("a/b"); },
            "First.", {}, {}, true, object(R"({"kind":"k"})")};
        functions["fails"] = PublicAPIFunction{
            [](const std::string&, const NativeAIValue::Object&) -> NativeAIValue {
                throw NativeAIError("It did not work.");
            },
            "Fails.", {}, {}, false, std::nullopt};
        functions["nan"] = PublicAPIFunction{
            [](const std::string&, const NativeAIValue::Object&) { return NativeAIValue::number(0.0 / 0.0); },
            "Returns what cannot be encoded.", {}, {}, true, std::nullopt};
        return functions;
    }

    static std::thread* loop_;
};

// Set in SetUpTestSuite and deleted in TearDownTestSuite.
std::thread* Dispatcher::loop_ = nullptr;

}  // namespace

TEST_F(Dispatcher, RefusesEveryMalformedRequest) {
    configure(sample());
    struct Case {
        std::string request;
        NativeAIValue reply;
    };
    // The first seven rows fail the envelope check and reply with id null, including id 2, a
    // string id, id 1.0, a missing id, a numeric jsonrpc, a numeric method and a batch array. The
    // rest keep id 1 and fail at action lookup ("tools/other", unknown or non-string name, array
    // params) or at argument checks on "a" and "b".
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", refusal("Invalid local command request.", false)},
        {R"({"jsonrpc":"2.0","id":"1","method":"tools/list"})", refusal("Invalid local command request.", false)},
        {R"({"jsonrpc":"2.0","id":1.0,"method":"tools/list"})", refusal("Invalid local command request.", false)},
        {R"({"jsonrpc":"2.0","method":"tools/list"})", refusal("Invalid local command request.", false)},
        {R"({"jsonrpc":2.0,"id":1,"method":"tools/list"})", refusal("Invalid local command request.", false)},
        {R"({"jsonrpc":"2.0","id":1,"method":7})", refusal("Invalid local command request.", false)},
        {R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])", refusal("Invalid local command request.", false)},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/other"})", refusal("Unknown app action.")},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"zzz","arguments":{}}})", refusal("Unknown app action.")},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":7,"arguments":{}}})", refusal("Unknown app action.")},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":[{"name":"a","arguments":{}}]})", refusal("Unknown app action.")},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a"}})", refusal("Arguments must be a JSON object.")},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a","arguments":[]}})", refusal("Arguments must be a JSON object.")},
        {call("b", "{}"), refusal("Missing argument: text")},
        {call("b", R"({"text":1})"), refusal("Invalid argument: text")},
        {call("a", R"({"x":1})"), refusal("Unknown argument: x")},
    };
    for (const Case& c : cases) {
        // Labels any failed expectation with the request that caused it.
        SCOPED_TRACE(c.request);
        EXPECT_EQ(ask(c.request), c.reply);
    }
    // Not JSON at all: the reader's own message, id null.
    const NativeAIValue notJson = ask("{");
    // Only the id and the code are checked, since the message text comes from the JSON reader.
    EXPECT_EQ(notJson.objectValue()->at("id"), NativeAIValue::null());
    EXPECT_EQ(notJson.objectValue()->at("error").objectValue()->at("code"), NativeAIValue::integer(-32602));
}

// A request that cannot be read or checked for want of memory or of a thread is refused with a
// message a person can act on, never the exception's text ("std::bad_alloc").
TEST_F(Dispatcher, AWantOfMemoryOrThreadsIsRefusedWithWhatToDo) {
    configure(sample());
    struct Case {
        NativeAIPreparation::Step step;
        std::exception_ptr failure;
        NativeAIValue reply;
    };
    // A failure at decode has no id yet, so its refusal carries id null. A failure at validate
    // comes after the id was read, so it keeps id 1.
    const Case cases[] = {
        {NativeAIPreparation::Step::decode, std::make_exception_ptr(std::bad_alloc()),
         refusal("The server could not take the request for want of memory; try again.", false)},
        {NativeAIPreparation::Step::validate, std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category())),
         refusal("The server could not take the request for want of threads; try again.")},
    };
    for (const Case& c : cases) {
        const NativeAIPreparation::TestHooks hooks{.beforeJob = [&](NativeAIPreparation::Step step) {
            // Rethrows the injected exception just before the job for the matching step, as if
            // that job had failed to allocate or to start a thread.
            if (step == c.step) std::rethrow_exception(c.failure);
        }};
        NativeAIPreparation::setTestHooks(&hooks);
        const NativeAIValue reply = ask(call("b", R"({"text":"x"})"));
        // Cleared straight after the request so the next case and later tests run without the
        // injected failure.
        NativeAIPreparation::setTestHooks(nullptr);
        EXPECT_EQ(reply, c.reply);
    }
}

TEST_F(Dispatcher, CatalogueIsSortedByName) {
    // An empty registration still answers with an empty tools array, not an error.
    configure({});
    EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
              json(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})"));
    configure(sample());
    // The non-object params are accepted here, because tools/list ignores them.
    const NativeAIValue reply = ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":"ignored"})");
    const auto& tools = *reply.objectValue()->at("result").objectValue()->at("tools").arrayValue();
    ASSERT_EQ(tools.size(), 4u);
    // Sorting puts "a" first among "a", "b", "fails" and "nan". Its entry must equal the
    // declaration the function itself builds, extra object included.
    EXPECT_EQ(tools[0], sample().at("a").tool("a").commandDeclaration());
    EXPECT_EQ(tools[1].objectValue()->at("name"), NativeAIValue::string("b"));
    EXPECT_EQ(tools[1].objectValue()->at("title"), NativeAIValue::string("b"));
    EXPECT_FALSE(tools[0].objectValue()->contains("content"));
}

TEST_F(Dispatcher, ResultsAndActionFailures) {
    configure(sample());
    // A non-object result is wrapped as {"value": …} in structuredContent, and its text is the
    // JSON encoding with the slash escaped. "b" returns an object, which is used as
    // structuredContent directly.
    EXPECT_EQ(ask(call("a", "{}")),
              json(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"\"a\\/b\""}],
                       "structuredContent":{"value":"a/b"},"isError":false}})"));
    EXPECT_EQ(ask(call("b", R"({"text":"t"})")),
              json(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"name\":\"b\",\"text\":\"t\"}"}],
                       "structuredContent":{"name":"b","text":"t"},"isError":false}})"));
    // A thrown NativeAIError becomes a successful reply with isError true, the message as text and
    // no structuredContent.
    EXPECT_EQ(ask(call("fails", "{}")),
              json(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"It did not work."}],"isError":true}})"));
    // A result the encoder refuses is the action's failure, not an error reply.
    const NativeAIValue nan = ask(call("nan", "{}"));
    EXPECT_EQ(nan.objectValue()->at("result").objectValue()->at("isError"), NativeAIValue::boolean(true));
}

TEST_F(Dispatcher, RepliesOverTheFrameLimitBecomeTheShortError) {
    PublicAPI::Functions functions;
    functions["big"] = PublicAPIFunction{
        [](const std::string&, const NativeAIValue::Object& arguments) {
            std::string text(static_cast<std::size_t>(*arguments.at("n").numberValue()), 'x');
            if (*arguments.at("odd").boolValue()) text += '\x01';  // 13 bytes in the reply: fixes the parity
            return NativeAIValue::string(text);
        },
        "", object(R"({"n":{"type":"integer"},"odd":{"type":"boolean"}})"), {"n", "odd"}, true, std::nullopt};
    configure(functions);
    auto size = [&](std::size_t n, bool odd) {
        return PublicAPI::respond(call("big", R"({"n":)" + std::to_string(n) + R"(,"odd":)" + (odd ? "true" : "false") + "}"),
                                  revision());
    };
    const std::size_t limit = PublicAPI::maximumReplyBytes;
    // The base sizes for n = 0 let n be solved for exactly. With a limit of 1000 and even = 151,
    // limit − even = 849 is odd, so the odd base is used: 151 + 13 = 164, n = (1000 − 164) / 2 =
    // 418, and 164 + 2 × 418 = 1000.
    const std::size_t even = size(0, false).size();  // each "x" adds 2 bytes (text and structured value)
    const std::size_t odd = size(0, true).size();
    // Adding 13 flips the parity of the base, so whichever base has the limit's parity leaves an
    // even gap that whole "x" pairs can fill.
    const bool useOdd = (limit - even) % 2 != 0;
    const std::size_t n = (limit - (useOdd ? odd : even)) / 2;
    const std::string exact(size(n, useOdd));
    // The boundary is inclusive: a reply of exactly maximumReplyBytes is still delivered. One more
    // "x" adds 2 bytes and turns it into the short -32000 error.
    EXPECT_EQ(exact.size(), limit);
    EXPECT_NE(exact.find("\"isError\":false"), std::string::npos);
    const NativeAIValue tooLarge = json(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,
                       "message":"The complete MCP reply exceeds the 8 MB message limit. Request a smaller result."}})");
    EXPECT_EQ(NativeAIValue::parse(size(n + 1, useOdd)), tooLarge);
    // A result whose own text is half the limit, or longer (refused before that text is written),
    // up to one that fills it.
    for (std::size_t length : {limit / 2 - 2, limit / 2 - 1, limit}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(NativeAIValue::parse(size(length, false)), tooLarge);
    }
}

TEST_F(Dispatcher, ALongReplyIsHeldInPageMemory) {
    // Written on the encoder's own thread and dropped on this one: what this thread gives back
    // to page memory as it drops the reply is the reply itself, which the C library's heaps,
    // unlike page memory, would keep after a burst of them.
    configure(sample());
    std::optional<NativeAIValue::String> reply =
        PublicAPI::respond(call("b", R"({"text":")" + std::string(1 << 20, 'x') + R"("})"), revision());
    // The 1 MiB text appears twice in the reply, once as content text and once as structured
    // value, hence more than 2 MiB.
    ASSERT_GT(reply->size(), 2u << 20);
    EXPECT_NE(reply->find("\"isError\":false"), std::string::npos);
    const std::int64_t held = PageMemory::takenByThisThread();
    const auto size = static_cast<std::int64_t>(reply->size());
    reply.reset();
    // After the drop, this thread's page-memory count must fall by at least the reply's length,
    // which shows the reply's buffer lives in page memory.
    EXPECT_LE(PageMemory::takenByThisThread(), held - size);
}

TEST_F(Dispatcher, StaleRevisionsAreRefused) {
    configure(sample());
    const std::uint64_t old = revision();
    // Reconfiguring with the same functions still moves the revision, so old is stale.
    configure(sample());
    EXPECT_EQ(NativeAIValue::parse(PublicAPI::respond(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", old)),
              refusal("The app configuration changed while the command was prepared."));

    // A registration that lands while the arguments are validated: refused after validation.
    PublicAPI::Functions functions;
    // Atomic because the action would run on the std::async thread, not on the thread that checks
    // it.
    std::atomic<bool> ran = false;
    functions["slow"] = PublicAPIFunction{[&](const std::string&, const NativeAIValue::Object&) {
                                              ran = true;
                                              return NativeAIValue::null();
                                          },
                                          "", {{"x", json(R"({"type":"integer"})")}}, {}, true, std::nullopt};
    configure(functions);
    std::promise<void> validating, registered;
    // The hook pauses only validation: it signals validating and then blocks until registered is
    // set.
    const NativeAIPreparation::TestHooks hooks{.beforeJob = [&](NativeAIPreparation::Step step) {
        if (step != NativeAIPreparation::Step::validate) return;
        validating.set_value();
        registered.get_future().wait();
    }};
    NativeAIPreparation::setTestHooks(&hooks);
    // The revision is captured before the reconfigure, so the request starts current and goes
    // stale while it is paused.
    auto reply = std::async(std::launch::async, [&, request = call("slow", R"({"x":1})"), current = revision()] {
        return PublicAPI::respond(request, current);
    });
    // This order puts the registration inside the validation window. Waiting for the pause comes
    // first, then the configure, then the release.
    validating.get_future().wait();
    MainExecutor::shared().sync([&] { PublicAPI::configure(functions, false); });
    registered.set_value();
    const std::string answer(reply.get());
    NativeAIPreparation::setTestHooks(nullptr);
    EXPECT_EQ(NativeAIValue::parse(answer), refusal("The app configuration changed while the command was validated.")) << answer;
    // Refusal comes after validation and before the action, so the function body never ran.
    EXPECT_FALSE(ran);
}

TEST_F(Dispatcher, RegistrationsCollapseAndOnlyTheCurrentFailureIsReported) {
    TempDir temp;
    std::atomic<int> replaces = 0;
    std::promise<void> secondStarted, secondConfigured;
    auto secondDone = secondConfigured.get_future().share();
    std::atomic<bool> failFirst = false;
    auto owner = std::make_shared<NativeAIListenerOwner>([&](NativeAIChannel::Endpoint) -> std::string {
        // Counts calls to the owner's factory. Each call returns the socket path unless failFirst
        // forces the second or third call to throw.
        const int number = ++replaces;
        if (failFirst && number == 2) {
            secondStarted.set_value();
            // Holds the second replacement open until a newer registration has been issued, then
            // fails it.
            secondDone.wait();
            throw NativeAIError("First failure.");
        }
        if (failFirst && number == 3) throw NativeAIError("Current failure.");
        return (temp.path() / "c").string();
    });
    MainExecutor::shared().sync([&] { PublicAPI::setListenerOwner(owner); });
    StandardErrorCapture captured;

    // Three registrations in one turn of the main executor: one replacement, the third's.
    MainExecutor::shared().sync([&] {
        // All three calls happen in one executor turn, so only the last one, with the listener on,
        // leads to a replacement.
        PublicAPI::configure({}, false);
        PublicAPI::configure({}, false);
        PublicAPI::configure(sample(), true);
    });
    PublicAPI::waitUntilReady();
    EXPECT_EQ(replaces, 1);
    {
        // A real round trip over the socket at the path the factory returned shows the collapsed
        // registration is serving.
        UniqueFd client(NativeAIChannel::connect((temp.path() / "c").string()));
        NativeAIChannel::writeFrame(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", client.get());
        EXPECT_EQ(NativeAIValue::parse(NativeAIChannel::readFrame(client.get())).objectValue()->at("id"),
                  NativeAIValue::integer(1));
    }

    // A failure overtaken by a newer registration is not reported; the current one is.
    failFirst = true;
    // Starts replacement 2, which blocks inside the factory.
    MainExecutor::shared().sync([&] { PublicAPI::configure(sample(), true); });
    secondStarted.get_future().wait();  // the replacement is under way
    // Issued while replacement 2 is blocked, so that failure has been overtaken before it is
    // thrown, and replacement 3 reports "Current failure."
    MainExecutor::shared().sync([&] { PublicAPI::configure(sample(), true); });
    secondConfigured.set_value();
    PublicAPI::waitUntilReady();
    EXPECT_EQ(replaces, 3);
    EXPECT_EQ(captured.text(), "App commands: Current failure.\n");
    // Clears the registration and the owner so later tests do not use this test's socket or
    // factory.
    MainExecutor::shared().sync([&] { PublicAPI::configure({}, false); });
    PublicAPI::waitUntilReady();
    MainExecutor::shared().sync([] { PublicAPI::setListenerOwner(nullptr); });
}
