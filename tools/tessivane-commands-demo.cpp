// tessivane-commands-demo: a small application built on the local command server. Run from its
// sealed bundle ("Tessivane Commands Demo.app", identifier com.zarvik.orvanta.commands-demo) it
// registers a few actions and serves them on its private commands socket until SIGTERM, SIGINT
// or SIGHUP; run again with a command-line request it drives the running copy:
//
//   tessivane-commands-demo                                 serve
//   tessivane-commands-demo --list-actions                  the catalogue, as JSON
//   tessivane-commands-demo --help [action]                 usage, actions, one action's schema
//   tessivane-commands-demo --action echo '{"text":"hi"}'   run an action
//   tessivane-commands-demo /list                           the control tree
//   tessivane-commands-demo /click 'Sensors:Temperatures:Refresh' [index]
//
// Any other argument ("--version" among them) is refused with the usage text and status 1. A copy
// that cannot own the commands socket (another copy serves it) says why and ends with status 1, and
// so does a copy whose commands socket fails while it serves.
//
// Like every sealed program it takes the first step of `SealedProgramStart` before it serves or
// drives the running copy; "--help" and a refused command line answer before that step, which
// protects connections, and they open none.
//
// Actions: echo (gives back its text), add (the sum of two numbers), fail (always fails),
// read_ui (a fixed control tree) and click_ui (finds a control by its labels or ids, and answers
// with its label, its ID when it has one, the path and any warnings).

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TessivaneSensors/commands/NativeAIArguments.h"
#include "TessivaneSensors/commands/NativeAIListener.h"
#include "TessivaneSensors/commands/PublicAPI.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/WriteAll.h"
#include "TessivaneSensors/platform/process/SealedProgramStart.h"
#include "TessivaneSensors/platform/runtime/MainExecutor.h"

using namespace TessivaneSensors;

namespace {

/// The largest "index" click_ui takes: the schema refuses more before the action runs.
constexpr int maximumClickIndex = 1000;

NativeAIValue control(const std::string& kind, const std::string& label, const std::string& id,
                      const std::string& contents, NativeAIValue::Array children,
                      std::optional<bool> enabled = std::nullopt, std::optional<bool> selected = std::nullopt) {
    NativeAIValue::Object object{{"kind", NativeAIValue::string(kind)},
                                 {"label", NativeAIValue::string(label)},
                                 {"contents", NativeAIValue::string(contents)},
                                 {"children", NativeAIValue::array(std::move(children))}};
    if (!id.empty()) object.emplace("id", NativeAIValue::string(id));
    if (enabled) object.emplace("enabled", NativeAIValue::boolean(*enabled));
    if (selected) object.emplace("selected", NativeAIValue::boolean(*selected));
    return NativeAIValue::object(std::move(object));
}

const NativeAIValue::Array& controlTree() {
    static const NeverDestroyed<NativeAIValue::Array> tree(NativeAIValue::Array{
        control("page", "Sensors", "sensors", "mounted",
                {control("tab", "Temperatures", "", "mounted",
                         {control("button", "Refresh", "refresh", "mounted", {}),
                          control("button", "Refresh", "refresh-all", "mounted", {})}),
                 control("tab", "Fans", "", "unbuilt", {})},
                std::nullopt, true),
        control("page", "Settings", "settings", "mounted",
                {control("toggle", "Launch at login", "login", "mounted", {}, false)}),
    });
    return *tree;
}

/// "a:b\:c" -> {"a", "b:c"}; a backslash takes the next character literally.
std::vector<std::string> pathComponents(const std::string& path) {
    std::vector<std::string> components(1);
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '\\' && i + 1 < path.size()) {
            components.back() += path[++i];
        } else if (path[i] == ':') {
            components.emplace_back();
        } else {
            components.back() += path[i];
        }
    }
    return components;
}

bool matchesComponent(const NativeAIValue& control, const std::string& component) {
    for (const char* key : {"label", "id"}) {
        auto it = control.objectValue()->find(key);
        if (it != control.objectValue()->end() && it->second.stringValue() &&
            std::string_view(*it->second.stringValue()) == component)
            return true;
    }
    return false;
}

NativeAIValue clickUi(const NativeAIValue::Object& arguments) {
    const NativeAIArguments read(arguments);
    const std::string path = read.string("path");
    // Kept as a double and compared before any conversion: the schema bounds it, and a value
    // past the matches (however large) is simply no match.
    const double index = read.optionalNumber("index").value_or(0);
    if (!(index >= 0 && index <= maximumClickIndex)) throw NativeAIError("No control matches the path: " + path);
    const std::vector<std::string> components = pathComponents(path);
    const NativeAIValue::Array* level = &controlTree();
    const NativeAIValue* found = nullptr;
    std::size_t matchesOfLast = 0;
    for (std::size_t depth = 0; depth < components.size(); ++depth) {
        const bool last = depth + 1 == components.size();
        std::vector<const NativeAIValue*> matches;
        for (const NativeAIValue& candidate : *level)
            if (matchesComponent(candidate, components[depth])) matches.push_back(&candidate);
        const double pick = last ? index : 0;
        if (!(pick < static_cast<double>(matches.size())))
            throw NativeAIError("No control matches the path: " + path);
        found = matches[static_cast<std::size_t>(pick)];
        if (last) matchesOfLast = matches.size();
        level = found->objectValue()->at("children").arrayValue();
    }
    const NativeAIValue::Object& clicked = *found->objectValue();
    if (auto enabled = clicked.find("enabled"); enabled != clicked.end() && enabled->second.boolValue() == false)
        throw NativeAIError("The control is disabled: " + path);
    NativeAIValue::Array warnings;
    if (matchesOfLast > 1)
        warnings.push_back(NativeAIValue::string("Several controls match \"" + components.back() +
                                                 "\"; give the control a unique ID."));
    // The control's ID too, when it has one: the label alone does not tell apart the controls
    // that share it, which an index picks among.
    NativeAIValue::Object reply{{"clicked", clicked.at("label")},
                                {"path", NativeAIValue::string(path)},
                                {"warnings", NativeAIValue::array(std::move(warnings))}};
    if (auto id = clicked.find("id"); id != clicked.end()) reply.emplace("id", id->second);
    return NativeAIValue::object(std::move(reply));
}

PublicAPI::Functions demoFunctions() {
    auto schema = [](const char* text) { return *NativeAIValue::parse(text).objectValue(); };
    PublicAPI::Functions functions;
    functions["echo"] = PublicAPIFunction{
        [](const std::string&, const NativeAIValue::Object& arguments) {
            // The text's own value, shared rather than copied: a text may fill a request.
            auto text = arguments.find("text");
            if (text == arguments.end() || !text->second.stringValue()) throw NativeAIError("Missing string: text");
            return NativeAIValue::object({{"text", text->second}});
        },
        "Gives back the text it was sent.", schema(R"({"text":{"type":"string","description":"Any text."}})"),
        {"text"}, true, std::nullopt};
    functions["add"] = PublicAPIFunction{
        [](const std::string&, const NativeAIValue::Object& arguments) {
            const NativeAIArguments read(arguments);
            return NativeAIValue::number(read.number("a") + read.number("b"));
        },
        "Adds two numbers.", schema(R"({"a":{"type":"number"},"b":{"type":"number"}})"), {"a", "b"}, true,
        std::nullopt};
    functions["fail"] = PublicAPIFunction{
        [](const std::string&, const NativeAIValue::Object&) -> NativeAIValue {
            throw NativeAIError("The demonstration action failed on purpose.");
        },
        "Always fails, to show how a failing action is reported.", {}, {}, true, std::nullopt};
    functions["read_ui"] = PublicAPIFunction{
        [](const std::string&, const NativeAIValue::Object&) { return NativeAIValue::array(controlTree()); },
        "The application's controls, for /list.", {}, {}, true, std::nullopt};
    functions["click_ui"] = PublicAPIFunction{
        [](const std::string&, const NativeAIValue::Object& arguments) { return clickUi(arguments); },
        "Clicks the control at a 'page:tab:label' path, for /click.",
        schema((R"({"path":{"type":"string"},"index":{"type":"integer","minimum":0,"maximum":)" +
                std::to_string(maximumClickIndex) + "}}")
                   .c_str()),
        {"path"}, false,
        std::nullopt};
    return functions;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Serving takes no argument: anything the command line does not take is a mistake, not a
    // request to serve.
    if (!arguments.empty() && !PublicAPI::isCommand(arguments[0])) {
        (void)writeAll(STDERR_FILENO, "App command: Unknown command: " + arguments[0] + "\n" + PublicAPI::usageText());
        return 1;
    }
    // The step first: it runs alone, and making the demonstration's functions uses page memory,
    // whose pool starts a thread of its own to trim what it keeps.
    if (arguments.empty() || (arguments[0] != "--help" && arguments[0] != "-h"))
        SealedProgramStart::begin(argv);
    const PublicAPI::Functions functions = demoFunctions();
    // With the demo's own actions, "--help" and "--list-actions" answer without a running copy.
    if (PublicAPI::runCommandLineIfRequested(arguments, functions)) return 0;

    // Quit requests are taken by one thread with sigwait; every other thread keeps them blocked.
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    sigaddset(&quit, SIGINT);
    sigaddset(&quit, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);

    // An owner of our own, so that the outcome of claiming the socket can be read back.
    auto owner = std::make_shared<NativeAIListenerOwner>();
    PublicAPI::setListenerOwner(owner);
    MainExecutor& mainExecutor = MainExecutor::shared();
    int status = 0;
    // A listener whose socket failed has stopped (its "App commands: " line says why): the
    // demonstration serves nothing more, and ends with status 1.
    owner->whenListenerEnds([&status, &mainExecutor](NativeAIChannel::Endpoint) {
        mainExecutor.post([&status, &mainExecutor] {
            status = 1;
            mainExecutor.stop();
        });
    });
    mainExecutor.post([functions, owner, &status, &mainExecutor] {
        PublicAPI::configure(functions, true);
        PublicAPI::whenReady([owner, &status, &mainExecutor] {
            // The reason ("App commands: ...") is already on standard error.
            if (owner->listener(NativeAIChannel::Endpoint::commands)) return;
            status = 1;
            mainExecutor.stop();
        });
    });
    std::thread([quit, functions, &mainExecutor] {
        int signal = 0;
        sigwait(&quit, &signal);
        mainExecutor.post([functions, &mainExecutor] {
            // Stopping the listener removes its socket file; then the run loop ends.
            PublicAPI::configure(functions, false);
            PublicAPI::whenReady([&mainExecutor] { mainExecutor.stop(); });
        });
    }).detach();
    mainExecutor.run();
    return status;
}
