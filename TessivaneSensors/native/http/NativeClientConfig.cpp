/*
 * Keeps one process-wide client configuration behind a mutex and builds service addresses from it.
 * The value is built on the first call of any accessor. `clientConfig`, `setClientConfig` and
 * `modifyClientConfig` all take the same lock, so each reads or replaces the whole value as one
 * step.
 */
#include "TessivaneSensors/native/http/NativeClientConfig.h"

#include <cstdlib>
#include <mutex>

#include "TessivaneSensors/platform/NeverDestroyed.h"

namespace TessivaneSensors {

bool NativeClientConfig::allowsTransport(const Url& url) {
    if (url.scheme() == "https") return true;
    if (url.scheme() != "http") return false;
    if (!url.host() || *url.host() != "127.0.0.1") return false;
    auto port = url.port();
    return port && (*port == 20081 || *port == 3001 || *port == 3002);
}

namespace {

struct Holder {
    explicit Holder(NativeClientConfig config) : configuration(std::move(config)) {}
    std::mutex mutex;
    NativeClientConfiguration configuration;
};

Holder& holder() {
    // The lambda runs once, during the static's initialization, which C++ makes thread-safe.
    static NeverDestroyed<Holder> instance([] {
        auto url = Url::parse(NativeClientConfig::serviceAddress);
        if (!url) std::abort();  // a defective constant: the build itself is broken
        return NativeClientConfig(std::move(url));
    }());
    return *instance;
}

}  // namespace

NativeClientConfig clientConfig() {
    Holder& h = holder();
    std::lock_guard lock(h.mutex);
    return h.configuration.value;
}

void setClientConfig(NativeClientConfig value) {
    Holder& h = holder();
    std::lock_guard lock(h.mutex);
    h.configuration.value = std::move(value);
}

void modifyClientConfig(const std::function<void(NativeClientConfig&)>& change) {
    Holder& h = holder();
    std::lock_guard lock(h.mutex);
    // `change` runs under the lock, so calling any of these accessors from inside it would block
    // on the same non-recursive mutex.
    change(h.configuration.value);
}

Url serverUrl(std::string_view path) {
    // Works on one copy, so a concurrent `setClientConfig` cannot change the address between the
    // checks below.
    NativeClientConfig config = clientConfig();
    if (!config.apiUrl) throw NativeURLError(NativeURLError::badURL);
    const Url& api = *config.apiUrl;
    if (!NativeClientConfig::allowsTransport(api)) throw NativeURLError(NativeURLError::badURL);
    if (!api.host() || api.host()->empty()) throw NativeURLError(NativeURLError::badURL);
    if (api.user() || api.password() || api.query() || api.fragment()) throw NativeURLError(NativeURLError::badURL);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string base = api.absoluteString();
    std::size_t start = base.find_first_not_of('/');
    std::size_t end = base.find_last_not_of('/');
    base = start == std::string::npos ? std::string() : base.substr(start, end - start + 1);
    auto url = Url::parse(base + "/" + std::string(path));
    if (!url) throw NativeURLError(NativeURLError::badURL);
    return *url;
}

bool nativeAppleSheetAvailable() { return false; }

}  // namespace TessivaneSensors
