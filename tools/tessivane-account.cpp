// tessivane-account: drives the website account client from a shell. The account lives in the
// standard user defaults (${XDG_CONFIG_HOME:-~/.config}/preferences), the service under --api.
// Error reports go to the --api service as well. Every result is printed as one JSON line on
// standard output; a failure prints its description on standard error and exits with status 1
// (2 for a bad command line). A password is asked for on the terminal with echo off, or read as
// the first line of standard input when that is not a terminal; never taken from the arguments.
// The commands are in `usage` below ("tessivane-account --help").

#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/account/NativeAccount.h"
#include "TessivaneSensors/account/WebsiteForms.h"
#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/native/http/NativeClientConfig.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/StandardDescriptors.h"
#include "TessivaneSensors/platform/app/Workspace.h"
#include "TessivaneSensors/platform/prefs/UserDefaults.h"
#include "tools/support/PasswordPrompt.h"
#include "tools/support/ToolCommandLine.h"

using namespace TessivaneSensors;

namespace {

using namespace ToolCommandLine;

constexpr std::string_view usage =
    "usage: tessivane-account [--api URL] [--opener PROGRAM] COMMAND [ARGUMENT]...\n"
    "\n"
    "The website account, kept in ${XDG_CONFIG_HOME:-~/.config}/preferences; the account service\n"
    "is URL (https, or http to 127.0.0.1 on port 20081, 3001 or 3002; default: the maker's).\n"
    "\n"
    "  restore                        the saved account, repaired and migrated as needed\n"
    "  saved-user                     the saved user reply, when it is still usable\n"
    "  forget                         drop the saved account\n"
    "  remember-email EMAIL           store the account email alone\n"
    "  remember-subscription PURPOSE EMAIL TOKEN\n"
    "  token-restore [SESSION]        present the stored email-link token to the service\n"
    "  request PATH [NAME=VALUE]...   one exchange with the account service (the saved session)\n"
    "  session                        a usable session: the saved one, or one from the service\n"
    "  check                          check the saved session with the service\n"
    "  email-sign-in EMAIL            ask the service to mail a sign-in message\n"
    "  sign-in-code CODE              sign in with the code of that message\n"
    "  sign-in-password IDENTIFIER    sign in; the password is asked for on the terminal (echo\n"
    "                                 off), or is the first line of standard input\n"
    "  change-email start NEW | resend | cancel\n"
    "  unlink apple|google\n"
    "  provider-start apple|google RETURN-URL [INTENT]\n"
    "                                 opens the verified launch address with the opener\n"
    "                                 (xdg-open unless --opener names another) and prints it\n"
    "  sign-out                       sign out (the logout is retried later when it fails)\n"
    "  retry-logout                   send a pending logout\n"
    "  submit FORM-URL [NAME=VALUE]...\n"
    "                                 submit a website form (\"auth/register\", \"support/send\" or\n"
    "                                 \"reset-alerts\" under the service address) with those fields\n"
    "\n"
    "  -h, --help                     show this help\n"
    "  --version                      show the version\n"
    "\n"
    "Exit status: 0 on success, 1 when the command failed, 2 for a bad command line.\n";

/// Results are for people and scripts alike: one JSON line, "/" as it is.
void printLine(const nlohmann::json& value) {
    std::cout << Json::encode(value, Json::EncodeOptions{.escapeSlashes = false}) << std::endl;
}

nlohmann::json accountJson(const NativeAccount::Account& account) {
    nlohmann::json json = {{"email", account.email}};
    json["sessionId"] = account.sessionId ? nlohmann::json(*account.sessionId) : nlohmann::json(nullptr);
    return json;
}

// The reply as the service sent it (compacted), or null.
nlohmann::json receiptJson(const std::optional<NativeAccount::Receipt>& receipt) {
    if (!receipt || !receipt->user) return nullptr;
    if (auto parsed = Json::parse(*receipt->user, 262144)) return *parsed;
    return *receipt->user;
}

// NAME=VALUE arguments, split at the first "=".
std::map<std::string, std::string> fieldArguments(const std::vector<std::string>& arguments, std::size_t first) {
    std::map<std::string, std::string> fields;
    for (std::size_t i = first; i < arguments.size(); ++i) {
        auto equals = arguments[i].find('=');
        if (equals == std::string::npos) throw UsageError("fields are NAME=VALUE");
        fields[arguments[i].substr(0, equals)] = arguments[i].substr(equals + 1);
    }
    return fields;
}

Url accountService(const std::optional<Url>& given) { return given ? *given : serverUrl(""); }

/// What a command is given: its arguments after its name, the account, the service address
/// (--api, or the maker's) and the opener of addresses.
struct Invocation {
    std::string command;
    std::vector<std::string> rest;
    NativeAccount& account;
    std::optional<Url> api;
    std::string opener;

    Url service() const { return accountService(api); }
    /// Refuses the command line unless the command has exactly `count` arguments.
    void need(std::size_t count) const {
        if (rest.size() != count) throw UsageError(command + " takes " + std::to_string(count) + " argument(s)");
    }
};

nlohmann::json changeEmail(const Invocation& call) {
    const std::vector<std::string>& rest = call.rest;
    if (rest.empty()) throw UsageError("change-email needs start, resend or cancel");
    NativeAccount::EmailChangeAction action;
    if (rest[0] == "start" && rest.size() == 2)
        action = NativeAccount::EmailChangeAction::start(rest[1]);
    else if (rest[0] == "resend" && rest.size() == 1)
        action = NativeAccount::EmailChangeAction::resend();
    else if (rest[0] == "cancel" && rest.size() == 1)
        action = NativeAccount::EmailChangeAction::cancel();
    else
        throw UsageError("change-email start NEW | resend | cancel");
    return receiptJson(call.account.changeEmail(action, call.service()));
}

nlohmann::json providerStart(const Invocation& call) {
    const std::vector<std::string>& rest = call.rest;
    if (rest.size() < 2 || rest.size() > 3) throw UsageError("provider-start PROVIDER RETURN-URL [INTENT]");
    auto back = Url::parse(rest[1]);
    if (!back) throw UsageError("the return address must be an absolute URL");
    auto attempt = call.account.startProviderSignIn(rest[0], call.service(), *back, rest.size() == 3 ? rest[2] : "");
    Workspace::openURL(attempt.authorizationUrl.absoluteString(), call.opener);
    return {{"authorizationUrl", attempt.authorizationUrl.absoluteString()}};
}

/// The commands, by name: each checks its arguments, does its work and gives what it answers.
const std::map<std::string_view, nlohmann::json (*)(const Invocation&)>& commands() {
    static const std::map<std::string_view, nlohmann::json (*)(const Invocation&)> table = {
        {"restore", [](const Invocation& call) -> nlohmann::json {
             call.need(0);
             return accountJson(call.account.restore());
         }},
        {"saved-user", [](const Invocation& call) -> nlohmann::json {
             call.need(0);
             return receiptJson(NativeAccount::readSavedUser(call.account.defaults()));
         }},
        {"forget", [](const Invocation& call) -> nlohmann::json {
             call.need(0);
             call.account.forgetAccount();
             return {{"forgotten", true}};
         }},
        {"remember-email", [](const Invocation& call) -> nlohmann::json {
             call.need(1);
             call.account.rememberEmail(call.rest[0]);
             return {{"email", call.rest[0]}};
         }},
        {"remember-subscription", [](const Invocation& call) -> nlohmann::json {
             call.need(3);
             call.account.rememberEmailSubscription({call.rest[0], call.rest[1], call.rest[2]});
             return {{"purpose", call.rest[0]}};
         }},
        {"token-restore", [](const Invocation& call) -> nlohmann::json {
             if (call.rest.size() > 1) throw UsageError("token-restore takes at most a session");
             return receiptJson(
                 call.account.restoreWithEmailLinkToken(call.service(), call.rest.empty() ? "" : call.rest[0]));
         }},
        {"request", [](const Invocation& call) -> nlohmann::json {
             if (call.rest.empty()) throw UsageError("request needs a path");
             const auto fields = fieldArguments(call.rest, 1);
             auto saved = call.account.restore();
             return receiptJson(call.account.request(call.rest[0], fields, call.service(), saved.sessionId.value_or("")));
         }},
        {"session", [](const Invocation& call) -> nlohmann::json {
             call.need(0);
             return {{"sessionId", call.account.ensureSessionId(call.service())}};
         }},
        {"check", [](const Invocation& call) -> nlohmann::json {
             call.need(0);
             return receiptJson(call.account.checkSavedAccount(call.service()));
         }},
        {"email-sign-in", [](const Invocation& call) -> nlohmann::json {
             call.need(1);
             return receiptJson(call.account.requestEmailSignIn(call.rest[0], call.service()));
         }},
        {"sign-in-code", [](const Invocation& call) -> nlohmann::json {
             call.need(1);
             return receiptJson(call.account.signInWithEmailCode(call.rest[0], call.service()));
         }},
        {"sign-in-password", [](const Invocation& call) -> nlohmann::json {
             call.need(1);
             const Url address = call.service();
             // An empty standard input (or line) is no password: the service is not asked.
             const std::string password = PasswordPrompt::read("Password: ");
             if (password.empty()) throw Failure("no password was given");
             return receiptJson(call.account.signInWithPassword(call.rest[0], password, address));
         }},
        {"change-email", changeEmail},
        {"unlink", [](const Invocation& call) -> nlohmann::json {
             call.need(1);
             return receiptJson(call.account.unlinkProvider(call.rest[0], call.service()));
         }},
        {"provider-start", providerStart},
        {"sign-out", [](const Invocation& call) -> nlohmann::json {
             call.need(0);
             call.account.signOut(call.service());
             return {{"signedOut", true}};
         }},
        {"retry-logout", [](const Invocation& call) -> nlohmann::json {
             call.need(0);
             call.account.retryPendingLogout(call.service());
             return {{"pendingLogout", call.account.defaults().object("pendingLogout").has_value()}};
         }},
        {"submit", [](const Invocation& call) -> nlohmann::json {
             if (call.rest.empty()) throw UsageError("submit needs a form address");
             auto form = Url::parse(call.rest[0]);
             if (!form) throw UsageError("the form address must be an absolute URL");
             WebsiteForms::submit(*form, fieldArguments(call.rest, 1));
             return {{"submitted", true}};
         }},
    };
    return table;
}

int runCommand(std::vector<std::string>& args) {
    std::optional<Url> api;
    std::string opener = "xdg-open";
    while (!args.empty() && (args[0] == "--api" || args[0] == "--opener" || isHelp(args[0]))) {
        if (isHelp(args[0])) throw HelpRequested{};
        if (args.size() < 2) throw UsageError(args[0] + " needs a value");
        if (args[0] == "--api")
            api = serviceAddress("--api", args[1]);
        else
            opener = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (api) {
        // Error reports go to the same service.
        modifyClientConfig([&](NativeClientConfig& config) { config.apiUrl = *api; });
    }
    if (!args.empty() && args[0].rfind("-", 0) == 0) throw UsageError("unknown option '" + args[0] + "'");
    if (args.empty()) throw UsageError("no command");
    const auto found = commands().find(args[0]);
    if (found == commands().end()) throw UsageError("unknown command '" + args[0] + "'");
    // Whatever the command did, its settings reach the file and its error reports the service.
    struct Settle {
        ~Settle() {
            try {
                UserDefaults::standard().synchronize();
            } catch (...) {
            }
            NativeErrorDelivery::shared().wait(10);  // let error reports in flight arrive
        }
    } settle;
    const Invocation call{args[0], std::vector<std::string>(args.begin() + 1, args.end()), NativeAccount::shared(), api,
                          opener};
    // What the command answers, printed once the settings it changed are stored.
    const nlohmann::json result = found->second(call);
    // The account client keeps a write that could not be stored in memory, as the platform's
    // settings do, and reads it back from there: the command has only done its work once the
    // file holds it. A refused store (the preferences folder not the user's own, a full disk)
    // is a failure, not a result.
    UserDefaults::Failure unsaved;
    if (!UserDefaults::standard().synchronize(unsaved))
        throw Failure("the settings were not stored: " + unsaved.reason + " (" +
                      UserDefaults::standard().folder().string() + ")");
    printLine(result);
    return 0;
}

/// A failure in words a person can act on: the account client's own refusals by what each
/// means, anything else as the service tools describe it.
std::string describeAccountFailure(const std::exception& error) {
    const auto* failure = dynamic_cast<const NativeAccount::Failure*>(&error);
    if (!failure) return describe(error);
    using Kind = NativeAccount::Failure::Kind;
    switch (failure->kind()) {
    case Kind::unreadableSavedAccount:
        return "the saved account cannot be read from the settings";
    case Kind::conflictingSavedAccounts:
        return "the saved account settings name accounts that contradict each other";
    case Kind::saveFailed:
        return "the account could not be saved: a settings write did not read back as written";
    case Kind::staleAccount:
        return "the account changed while the command ran; try again";
    case Kind::rejectedReceipt:
        return "the service's reply could not be used: it held no JSON account reply (such as a session), or one "
               "the command cannot take";
    case Kind::sessionRejected:
        return "the service refused the saved session (HTTP status 401); sign in again";
    }
    return describe(error);
}

}  // namespace

int main(int argc, char** argv) {
    openStandardDescriptors("tessivane-account");
    return run({"tessivane-account", usage, describeAccountFailure}, argc, argv, runCommand);
}
