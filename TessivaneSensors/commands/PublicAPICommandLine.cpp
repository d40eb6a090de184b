// The command-line front end of the action registry: local help and catalogue, and one
// JSON-RPC exchange with the running application over the commands socket.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "TessivaneSensors/commands/NativeAIChannel.h"
#include "TessivaneSensors/commands/PublicAPI.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/WriteAll.h"

#include <nlohmann/json.hpp>

namespace TessivaneSensors::PublicAPI {
namespace {

/// A local failure of the command: "App command: <message>" and status 1.
struct CommandFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const NativeAIValue* member(const NativeAIValue& value, const char* key) {
    const NativeAIValue::Object* object = value.objectValue();
    if (!object) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

// Declarations come out in the map's key order, so they are already sorted by name, each built
// from the function's tool under its registered name.
NativeAIValue::Array localCatalogue(const Functions& functions) {
    NativeAIValue::Array tools;
    for (const auto& [name, function] : functions) tools.push_back(function.tool(name).commandDeclaration());
    return tools;
}

// Every request carries id 1, the only id the dispatcher accepts; "params" is left out entirely
// when absent rather than sent as null.
NativeAIValue request(const std::string& method, std::optional<NativeAIValue> params) {
    NativeAIValue::Object object{
        {"jsonrpc", NativeAIValue::string("2.0")},
        {"id", NativeAIValue::integer(1)},
        {"method", NativeAIValue::string(method)},
    };
    if (params) object.emplace("params", std::move(*params));
    return NativeAIValue::object(std::move(object));
}

// The raw reply bytes are kept beside the parsed value so the command can print exactly what the
// application sent.
struct Exchange {
    NativeAIChannel::Payload bytes;
    NativeAIValue reply;
};

/// One request and one reply over the commands socket.
Exchange exchange(const NativeAIValue& message) {
    // Each exchange opens a fresh connection, which the UniqueFd closes when the function returns;
    // anything thrown by connecting, the request or parsing reaches `commandLine`, which reports a
    // std::exception as "App command: <text>".
    const std::string path = NativeAIChannel::socketPath(NativeAIChannel::Endpoint::commands);
    UniqueFd socket(NativeAIChannel::connect(path));
    Exchange result;
    result.bytes = NativeAIChannel::request(message.encode(), socket.get());
    result.reply = NativeAIValue::parse(result.bytes);
    return result;
}

/// The entry's text field; a missing one is reported and read as empty.
std::string helpText(const NativeAIValue& entry, const char* field) {
    // A missing or non-string field does not stop the help text: it is logged with the field and
    // the entry's name (empty when the name is not a string) and read as an empty string.
    if (const NativeAIValue* value = member(entry, field); value && value->stringValue())
        return std::string(*value->stringValue());
    const NativeAIValue* name = member(entry, "name");
    std::map<std::string, std::string> data{{"field", field},
                                            {"action", name && name->stringValue() ? std::string(*name->stringValue()) : ""}};
    logError(NativeError("PublicAPI", 1, "Command catalogue entry is missing a text field."),
             "PublicAPI.runCommandLineIfRequested", "TessivaneSensors/utils", std::nullopt, data);
    return "";
}

// Without an action name this lists every object entry as "  name — description", sorted by name;
// the stable sort keeps catalogue order among equal names. With a name it prints that entry's
// description and pretty-printed input schema.
std::string helpOutput(const NativeAIValue::Array& catalogue, const std::optional<std::string>& actionName) {
    std::string output = usageText();
    if (!actionName) {
        std::vector<std::pair<std::string, std::string>> lines;
        for (const NativeAIValue& entry : catalogue)
            if (entry.objectValue()) lines.emplace_back(helpText(entry, "name"), helpText(entry, "description"));
        std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        output += "\nActions:\n";
        for (const auto& [name, description] : lines) output += "  " + name + " \u2014 " + description + "\n";
        output += "\nUse --help action_name for every option, allowed value and required field.\n";
        return output;
    }
    // The first object entry whose string "name" equals the requested name wins; non-object
    // entries are skipped.
    const NativeAIValue* found = nullptr;
    for (const NativeAIValue& entry : catalogue) {
        const NativeAIValue* name = member(entry, "name");
        if (entry.objectValue() && name && name->stringValue() && std::string_view(*name->stringValue()) == *actionName) {
            found = &entry;
            break;
        }
    }
    if (!found) throw CommandFailure("Unknown app action: " + *actionName);
    output += "\n" + *actionName + "\n" + helpText(*found, "description") +
              "\n\nOptions (JSON Schema; required lists mandatory fields):\n";
    // A missing schema is only logged through `helpText` (its empty result is discarded) and
    // printed as "{}", so help for the action still succeeds.
    const NativeAIValue* schema = member(*found, "inputSchema");
    if (!schema) helpText(*found, "inputSchema");
    Json::EncodeOptions pretty;
    pretty.pretty = true;
    pretty.escapeSlashes = false;
    output += Json::encode((schema ? *schema : NativeAIValue::object({})).toJson(), pretty) + "\n";
    return output;
}

// A reply counts as failed when it has an "error" member, or when result.isError is the boolean
// true; an absent, false or non-boolean isError counts as success.
bool isErrorReply(const NativeAIValue& reply) {
    if (member(reply, "error")) return true;
    const NativeAIValue* result = member(reply, "result");
    const NativeAIValue* isError = result ? member(*result, "isError") : nullptr;
    return isError && isError->boolValue() == true;
}

// Requires a non-empty `arguments` whose first element passed `isCommand`; `commandLine`
// guarantees both. Usage mistakes throw CommandFailure, which `commandLine` turns into status 1
// and a message on standard error.
CommandLineOutcome run(const std::vector<std::string>& arguments, const std::optional<Functions>& functions) {
    CommandLineOutcome outcome;
    outcome.taken = true;
    const std::string& command = arguments[0];
    const std::size_t count = arguments.size();

    if (command == "--help" || command == "-h") {
        // "--help" takes at most one action name: two arguments in all ask for one action, one
        // asks for the list.
        if (count > 2) throw CommandFailure("Usage: --help [action_name]");
        NativeAIValue::Array catalogue;
        if (functions) {
            catalogue = localCatalogue(*functions);
        } else {
            // Without local functions the catalogue comes from the running application and must be
            // a "tools" array inside an object "result"; any other shape is refused.
            const Exchange answer = exchange(request("tools/list", std::nullopt));
            const NativeAIValue* result = member(answer.reply, "result");
            const NativeAIValue* tools = result ? member(*result, "tools") : nullptr;
            if (!result || !result->objectValue() || !tools || !tools->arrayValue())
                throw CommandFailure("The app did not return its command catalogue.");
            catalogue = *tools->arrayValue();
        }
        outcome.standardOutput =
            helpOutput(catalogue, count == 2 ? std::optional<std::string>(arguments[1]) : std::nullopt);
        return outcome;
    }

    NativeAIValue message;
    // With local functions the catalogue is printed as a JSON-RPC result with id 1 holding a
    // "tools" array, without contacting the application.
    if (command == "--list-actions") {
        if (count != 1) throw CommandFailure("Usage: --list-actions");
        if (functions) {
            NativeAIValue reply = NativeAIValue::object({
                {"jsonrpc", NativeAIValue::string("2.0")},
                {"id", NativeAIValue::integer(1)},
                {"result", NativeAIValue::object({{"tools", NativeAIValue::array(localCatalogue(*functions))}})},
            });
            outcome.standardOutput = reply.encode() + "\n";
            return outcome;
        }
        message = request("tools/list", std::nullopt);
    } else if (command == "--action") {
        // The optional third argument must parse to a JSON object; for example '[1]' parses but is
        // refused, and a missing argument sends an empty object.
        if (count < 2 || count > 3) throw CommandFailure("Usage: --action action_name [JSON object]");
        NativeAIValue callArguments = NativeAIValue::object({});
        if (count == 3) {
            callArguments = NativeAIValue::parse(arguments[2]);
            if (!callArguments.objectValue()) throw CommandFailure("Arguments must be a JSON object.");
        }
        message = request("tools/call", NativeAIValue::object({{"name", NativeAIValue::string(arguments[1])},
                                                               {"arguments", std::move(callArguments)}}));
    } else if (command == "/list") {
        if (count != 1) throw CommandFailure("Usage: /list or /click 'page:tab:label' [index]");
        message = request("tools/call", NativeAIValue::object({{"name", NativeAIValue::string("read_ui")},
                                                               {"arguments", NativeAIValue::object({})}}));
    } else {  // "/click"
        // The path goes through unchanged; escaping of colons is interpreted by the application.
        // The optional index must be plain decimal digits: "2" gives 2, while "", "1x", "-1" and
        // "+1" are refused (from_chars accepts no plus sign, and a value past int64 fails with an
        // error).
        if (count < 2 || count > 3) throw CommandFailure("Usage: /list or /click 'page:tab:label' [index]");
        NativeAIValue::Object callArguments{{"path", NativeAIValue::string(arguments[1])}};
        if (count == 3) {
            const std::string& text = arguments[2];
            std::int64_t index = -1;
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index, 10);
            if (text.empty() || error != std::errc() || end != text.data() + text.size() || index < 0)
                throw CommandFailure("UI match index must be a nonnegative integer (0 first, 1 second).");
            callArguments.emplace("index", NativeAIValue::integer(index));
        }
        message = request("tools/call", NativeAIValue::object({{"name", NativeAIValue::string("click_ui")},
                                                               {"arguments", NativeAIValue::object(std::move(callArguments))}}));
    }

    // The reply is printed even when it reports an error; only the status changes. /list renders
    // structuredContent.value as a tree when it is an array, and otherwise (for example an error
    // reply) prints the raw reply bytes.
    const Exchange answer = exchange(message);
    const NativeAIValue* result = member(answer.reply, "result");
    const NativeAIValue* structured = result ? member(*result, "structuredContent") : nullptr;
    const NativeAIValue* tree = structured ? member(*structured, "value") : nullptr;
    if (command == "/list" && tree && tree->arrayValue()) {
        outcome.standardOutput = formatUIList(*tree->arrayValue(), "");
    } else {
        outcome.standardOutput = std::string(answer.bytes) + "\n";
    }
    if (isErrorReply(answer.reply)) outcome.status = 1;
    return outcome;
}

/// Ignores SIGPIPE while it lives, so that a closed standard output is an error to report
/// rather than the end of the process.
class IgnoringBrokenPipes {
public:
    // `restore_` is set only when the handler was actually installed, so the destructor never
    // installs a `previous_` that sigaction did not fill.
    IgnoringBrokenPipes() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        restore_ = ::sigaction(SIGPIPE, &ignore, &previous_) == 0;
    }
    ~IgnoringBrokenPipes() {
        if (restore_) ::sigaction(SIGPIPE, &previous_, nullptr);
    }
    IgnoringBrokenPipes(const IgnoringBrokenPipes&) = delete;
    IgnoringBrokenPipes& operator=(const IgnoringBrokenPipes&) = delete;

private:
    struct sigaction previous_ {};
    bool restore_ = false;
};

/// Writes all of `text` to `descriptor`; the reason when that fails.
std::optional<std::string> writeWhole(int descriptor, const std::string& text) {
    // The guard spans only the write; with SIGPIPE ignored, a closed reader makes the write fail
    // instead of ending the process, and the reason is the text of errno as `writeAll` left it.
    IgnoringBrokenPipes guard;
    if (writeAll(descriptor, text)) return std::nullopt;
    return std::string(std::strerror(errno));
}

// /proc/self/cmdline holds the arguments separated and ended by NUL bytes: "app\0--help\0" splits
// into "app" and "--help", and dropping the program path leaves {"--help"}. An unreadable file
// yields no arguments, which `commandLine` does not take.
std::vector<std::string> processArguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (!arguments.empty()) arguments.erase(arguments.begin());
    return arguments;
}

}  // namespace

// Built once on first use; the function-local static's initialization is thread-safe.
const std::string& usageText() {
    static const std::string text =
        "Usage:\n"
        "  --help [action_name]\n"
        "  --list-actions\n"
        "  --action action_name '[JSON object]'\n"
        "  /list\n"
        "  /click 'page:tab:label' [index]\n"
        "  --mcp [--locale=language]\n"
        "\n"
        "CLI commands work independently of MCP access. Keep the app open to execute actions.\n"
        "/list shows actual labels and optional IDs, including explicitly unbuilt pages. /click also accepts "
        "page:controlID; escape literal colon/backslash with backslash. Duplicate names select the first match and "
        "return warnings recommending unique IDs. Optional index selects the final component's match: 0 first, 1 "
        "second.\n";
    return text;
}

// Each element needs string "kind" and "contents" and an array "children", else the whole
// rendering throws and partial output is lost. The line shows the label, or the kind when there is
// none, then the id in parentheses unless it equals the label; contents other than "mounted"
// appear in brackets with "unbuilt" shown as "not built". For example label "Save", id "save",
// enabled false prints "Save(save) [disabled]".
std::string formatUIList(const NativeAIValue::Array& controls, const std::string& indent) {
    std::string result;
    for (const NativeAIValue& control : controls) {
        const NativeAIValue* kind = member(control, "kind");
        const NativeAIValue* contents = member(control, "contents");
        const NativeAIValue* children = member(control, "children");
        if (!kind || !kind->stringValue() || !contents || !contents->stringValue() || !children ||
            !children->arrayValue())
            throw NativeAIError("read_ui returned an invalid control tree.");
        const NativeAIValue* label = member(control, "label");
        const NativeAIValue* id = member(control, "id");
        const std::optional<std::string_view> labelText = label ? label->stringValue() : std::nullopt;
        std::string line(labelText ? *labelText : *kind->stringValue());
        if (id && id->stringValue() && (!labelText || *id->stringValue() != *labelText))
            (line += "(").append(*id->stringValue()) += ")";
        if (*contents->stringValue() != "mounted")
            line += " [" + (*contents->stringValue() == "unbuilt" ? std::string("not built") : std::string(*contents->stringValue())) + "]";
        if (const NativeAIValue* enabled = member(control, "enabled"); enabled && enabled->boolValue() == false)
            line += " [disabled]";
        if (const NativeAIValue* selected = member(control, "selected"); selected && selected->boolValue() == true)
            line += " [selected]";
        if (children->arrayValue()->empty()) {
            result += indent + line + "\n";
        } else {
            // A control with children opens a brace, renders them two spaces deeper and closes the
            // brace at its own indent, e.g. "Settings {\n  Save\n}\n".
            result += indent + line + " {\n" + formatUIList(*children->arrayValue(), indent + "  ") + indent + "}\n";
        }
    }
    return result;
}

// Matching is exact and case-sensitive; "--mcp", though in the usage text, is not taken here.
bool isCommand(std::string_view word) {
    static constexpr std::string_view commands[] = {"--help", "-h", "--action", "--list-actions", "/list", "/click"};
    return std::find(std::begin(commands), std::end(commands), word) != std::end(commands);
}

// Not taken, with nothing written and status 0, for an empty argument list or an unknown first
// word. Any std::exception from `run` becomes a taken outcome with status 1 and only the "App
// command:" line on standard error.
CommandLineOutcome commandLine(const std::vector<std::string>& arguments, const std::optional<Functions>& functions) {
    if (arguments.empty() || !isCommand(arguments[0])) return CommandLineOutcome{};
    try {
        return run(arguments, functions);
    } catch (const std::exception& error) {
        CommandLineOutcome failed;
        failed.taken = true;
        failed.status = 1;
        failed.standardError = std::string("App command: ") + error.what() + "\n";
        return failed;
    }
}

bool runCommandLineIfRequested(const std::vector<std::string>& arguments, const std::optional<Functions>& functions) {
    CommandLineOutcome outcome = commandLine(arguments, functions);
    if (!outcome.taken) return false;
    // Standard output is written first; if that fails the process ends with status 1 before any
    // standard error text, whatever the command's own status was.
    if (!outcome.standardOutput.empty()) {
        // Worded as every program of this system words it, whatever the system's error.
        if (writeWhole(STDOUT_FILENO, outcome.standardOutput)) {
            (void)writeWhole(STDERR_FILENO, "App command: cannot write standard output\n");
            std::exit(1);
        }
    }
    // A failure to write standard error is ignored, since there is nowhere left to report it.
    if (!outcome.standardError.empty()) (void)writeWhole(STDERR_FILENO, outcome.standardError);
    // So a true return always means the command succeeded; every failure has already ended the
    // process.
    if (outcome.status != 0) std::exit(1);
    return true;
}

bool runCommandLineIfRequested(const std::optional<Functions>& functions) {
    return runCommandLineIfRequested(processArguments(), functions);
}

}  // namespace TessivaneSensors::PublicAPI
