#include "TessivaneSensors/account/NativeWebsiteConnection.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "TessivaneSensors/account/NativeAccountInternal.h"
#include "TessivaneSensors/native/errors/LogError.h"
#include "TessivaneSensors/native/errors/LogErrorOnce.h"
#include "TessivaneSensors/native/errors/NativeRedaction.h"
#include "TessivaneSensors/platform/UrlComponents.h"
#include "TessivaneSensors/platform/prefs/UserDefaults.h"
#include "TessivaneSensors/platform/runtime/ThreadPool.h"

namespace TessivaneSensors {

using namespace AccountDetail;

namespace {

constexpr const char* errorDomain = "NativeWebsiteConnection";

// The website root of `given`: same scheme, user, password, host and port, path "/", no query
// or fragment. An address that cannot be split is reported and kept.
Url websiteRoot(const Url& given) {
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
    if (auto root = rebuiltUrl(*parts)) return *root;
    return given;
}

NativeURLSessionConfiguration websiteConfiguration(const NativeURLSessionConfiguration& given) {
    NativeURLSessionConfiguration configuration = nativeCopiedConfiguration(given, "NativeWebsiteConnection.init");
    configuration.timeoutIntervalForRequest = 15;
    configuration.timeoutIntervalForResource = 30;
    configuration.httpShouldSetCookies = true;  // every cookie accepted; nothing cached
    return configuration;
}

double bootTime() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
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
    checkCancellation();
    const Url address = apiUrl();
    account_.retryPendingLogout(address);
    std::string sessionId = account_.ensureSessionId(address);
    checkCancellation();
    return sessionId;
}

TaskHandle NativeWebsiteConnection::startSession() {
    std::shared_ptr<NativeWebsiteConnection> self = shared_from_this();
    return Task::spawn([self] { self->runSessionLoop(); });
}

void NativeWebsiteConnection::runSessionLoop() {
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
        waitBeforeRetry(retryInterval, Task::currentStopToken());
    }
}

void NativeWebsiteConnection::waitBeforeRetry(double seconds, std::stop_token cancellation) {
    ThreadPool::BlockingRegion blocked;
    const double end = bootTime() + seconds;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (!cancellation.stop_requested()) {
        const double left = end - bootTime();
        if (left <= 0) return;
        // Slices of at most a second: the steady clock stops while the machine sleeps, the
        // boot-time clock does not, so the end is judged on the latter.
        wake.wait_for(lock, cancellation, std::chrono::duration<double>(std::min(left, 1.0)), [] { return false; });
    }
}

}  // namespace TessivaneSensors
