/*
 * Turns a given base address into a website root, derives one session configuration from the
 * caller's, and builds from it both the application's URL session and a private account client
 * that uses the same user defaults. The members are initialised in declaration order, so
 * `configuration_` and `defaults_` are ready before `session_` and `account_` read them.
 * `ensureSessionId` sends any pending logout, then asks the account client for a session at the
 * "access/" address. `startSession` runs that call in a spawned task that retries after failures
 * until one call returns or the task is cancelled.
 */
#include "TessivaneSensors/account/NativeWebsiteConnection.h"

#include <set>

#include "TessivaneSensors/account/NativeAccountInternal.h"
#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/native/logs/LogErrorOnce.h"
#include "TessivaneSensors/native/errors/NativeRedaction.h"
#include "TessivaneSensors/platform/UrlComponents.h"
#include "TessivaneSensors/platform/prefs/UserDefaults.h"
#include "TessivaneSensors/platform/runtime/Clock.h"
#include "TessivaneSensors/platform/runtime/ThreadPool.h"

namespace TessivaneSensors {

using namespace AccountDetail;

namespace {

constexpr const char* errorDomain = "NativeWebsiteConnection";

// The website root of `given`: same scheme, user, password, host and port, path "/", no query
// or fragment. An address that cannot be split is reported and kept.
Url websiteRoot(const Url& given) {
    // The strict splitter can refuse text that the URL type accepted; the address is then logged
    // with its text redacted and kept, so the constructor never fails on it.
    auto parts = UrlComponents::split(given.absoluteString());
    if (!parts) {
        logError(NativeError(errorDomain, 1, "The base URL could not be split into components; using it unchanged."),
                 "NativeWebsiteConnection.init", filename, std::nullopt,
                 std::map<std::string, std::string>{{"baseURL", NativeRedaction::redactText(given.absoluteString())}});
        return given;
    }
    parts->path = "/";
    parts->query.reset();
    parts->fragment.reset();
    // If the changed parts cannot be rebuilt, the given address is kept, this time without a
    // report.
    if (auto root = rebuiltUrl(*parts)) return *root;
    return given;
}

NativeURLSessionConfiguration websiteConfiguration(const NativeURLSessionConfiguration& given) {
    NativeURLSessionConfiguration configuration = nativeCopiedConfiguration(given, "NativeWebsiteConnection.init");
    // These limits are set on the returned value; the caller's configuration is a const reference
    // and is not changed.
    configuration.timeoutIntervalForRequest = 15;
    configuration.timeoutIntervalForResource = 30;
    configuration.httpShouldSetCookies = true;  // every cookie accepted; nothing cached
    return configuration;
}

}  // namespace

NativeWebsiteConnection::NativeWebsiteConnection(const Url& baseURL, UserDefaults& defaults,
                                                 const NativeURLSessionConfiguration& configuration)
    : baseURL_(websiteRoot(baseURL)),
      defaults_(defaults),
      configuration_(websiteConfiguration(configuration)),
      session_(configuration_),
      account_(defaults_, configuration_) {}

NativeWebsiteConnection::NativeWebsiteConnection(const Url& baseURL)
    : NativeWebsiteConnection(baseURL, UserDefaults::standard()) {}

NativeWebsiteConnection::~NativeWebsiteConnection() = default;

Url NativeWebsiteConnection::apiUrl() const {
    auto address = baseURL_.appendingPathComponent("access/");
    if (!address) throw NativeURLError(NativeURLError::badURL);
    return *address;
}

std::string NativeWebsiteConnection::ensureSessionId() {
    // Checked first so a cancelled task sends nothing; the second check makes a cancelled caller
    // throw even when a session was just allocated.
    checkCancellation();
    const Url address = apiUrl();
    account_.retryPendingLogout(address);
    std::string sessionId = account_.ensureSessionId(address);
    checkCancellation();
    return sessionId;
}

TaskHandle NativeWebsiteConnection::startSession() {
    // The task holds a shared pointer so the connection outlives it; `shared_from_this` needs a
    // `std::shared_ptr` that already owns this object.
    std::shared_ptr<NativeWebsiteConnection> self = shared_from_this();
    return Task::spawn([self] { self->runSessionLoop(); });
}

void NativeWebsiteConnection::runSessionLoop() {
    // Failure texts already logged by this loop; a repeated text is not logged again.
    std::set<std::string> reported;
    while (!Task::isCancelled()) {
        try {
            ensureSessionId();  // the account client has saved the session
            return;
        } catch (...) {
            NativeError error = errorValue(std::current_exception());
            if (reported.insert(error.localizedDescription()).second)
                logError(error, "NativeWebsiteConnection.startSession", filename);
        }
        // On cancellation the wait returns early and the loop condition ends the loop.
        waitBeforeRetry(retryInterval, Task::currentStopToken());
    }
}

void NativeWebsiteConnection::waitBeforeRetry(double seconds, std::stop_token cancellation) {
    // The sleep's result is ignored: the loop's own cancellation check decides whether to try
    // again.
    ThreadPool::BlockingRegion blocked;
    (void)sleepContinuously(seconds, cancellation);
}

}  // namespace TessivaneSensors
