#include "TessivaneSensors/platform/CurlLibrary.h"

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <mutex>

#include "TessivaneSensors/platform/LateLibrary.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/OpenSslLibrary.h"

// The header's pass-through macros of the variadic functions would otherwise rewrite their
// definitions below.
#undef curl_easy_setopt
#undef curl_easy_getinfo
#undef curl_share_setopt

namespace TessivaneSensors::CurlLibrary {
namespace {

struct Api {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_share_init) share_init;
    decltype(&::curl_share_setopt) share_setopt;
    decltype(&::curl_share_cleanup) share_cleanup;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_free) free;
};

std::atomic<const Api*> resolved{nullptr};
std::atomic<bool> unavailable{false};

/// The entry points; null when the library or one of its functions is missing (`unavailable`
/// then says whether for good), or could not be opened for want of descriptors or memory.
const Api* resolve() {
    // libcurl starts OpenSSL in curl_global_init; it must find it started without its exit
    // handler (see OpenSslLibrary.h).
    OpenSslLibrary::initialize();
    // The start left the configuration file unread; TLS follows the system's policy in it.
    OpenSslLibrary::loadConfiguration();
    // By its path in the folder the build found it in, as every late library (LateLibrary.h).
    std::string error;
    bool passing = false;
    void* library = LateLibrary::openSystemLibrary(TESSIVANE_CURL_FOLDER "/libcurl.so.4", error, passing);
    if (!library) {
        if (!passing) unavailable = true;
        return nullptr;
    }
    static Api table;
    bool complete = true;
    auto bind = [&](auto& entry, const char* name) {
        void* symbol = ::dlsym(library, name);
        if (!symbol) complete = false;
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(symbol);
    };
    bind(table.global_init, "curl_global_init");
    bind(table.easy_init, "curl_easy_init");
    bind(table.easy_setopt, "curl_easy_setopt");
    bind(table.easy_getinfo, "curl_easy_getinfo");
    bind(table.easy_perform, "curl_easy_perform");
    bind(table.easy_cleanup, "curl_easy_cleanup");
    bind(table.easy_strerror, "curl_easy_strerror");
    bind(table.slist_append, "curl_slist_append");
    bind(table.slist_free_all, "curl_slist_free_all");
    bind(table.share_init, "curl_share_init");
    bind(table.share_setopt, "curl_share_setopt");
    bind(table.share_cleanup, "curl_share_cleanup");
    bind(table.url, "curl_url");
    bind(table.url_set, "curl_url_set");
    bind(table.url_get, "curl_url_get");
    bind(table.url_cleanup, "curl_url_cleanup");
    bind(table.free, "curl_free");
    if (!complete) {
        unavailable = true;
        return nullptr;  // the library stays open: it may not be unloaded safely
    }
    return &table;
}

/// The entry points, resolved at the first call that can open the library; a process that was
/// short of descriptors or memory at one call tries again at the next (LateLibrary.h).
const Api* api() {
    if (const Api* table = resolved.load(std::memory_order_acquire)) return table;
    if (unavailable.load(std::memory_order_acquire)) return nullptr;
    static NeverDestroyed<std::mutex> opening;
    std::lock_guard guard(*opening);
    if (const Api* table = resolved.load(std::memory_order_acquire)) return table;
    if (unavailable.load(std::memory_order_acquire)) return nullptr;
    const Api* table = resolve();
    resolved.store(table, std::memory_order_release);
    return table;
}

}  // namespace

bool isLoaded() { return resolved.load(std::memory_order_acquire) != nullptr; }

}  // namespace TessivaneSensors::CurlLibrary

using TessivaneSensors::CurlLibrary::api;

// The forwarding definitions of libcurl's functions. Variadic ones read their one argument with
// the type libcurl itself reads for that option (long, a pointer, or curl_off_t), which is what
// its documentation requires callers to pass.
//
// Their last named parameter is an enumeration, as libcurl declares it; va_start only needs its
// position, which the enumeration's int-sized type does not change on any ABI this runs on.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif
extern "C" {

CURLcode curl_global_init(long flags) { return api() ? api()->global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init(void) { return api() ? api()->easy_init() : nullptr; }

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    if (!api()) return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = api()->easy_setopt(handle, option, va_arg(arguments, long));
    } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
        result = api()->easy_setopt(handle, option, va_arg(arguments, curl_off_t));
    } else {
        // Objects, strings, lists, callback data, function pointers and blobs.
        result = api()->easy_setopt(handle, option, va_arg(arguments, void*));
    }
    va_end(arguments);
    return result;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    if (!api()) return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, info);
    // Every kind of information is answered through a pointer to the caller's variable.
    CURLcode result = api()->easy_getinfo(handle, info, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}

CURLcode curl_easy_perform(CURL* handle) { return api() ? api()->easy_perform(handle) : CURLE_FAILED_INIT; }

void curl_easy_cleanup(CURL* handle) {
    if (api()) api()->easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
    return api() ? api()->easy_strerror(code) : "libcurl could not be loaded";
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
    return api() ? api()->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
    if (api()) api()->slist_free_all(list);
}

CURLSH* curl_share_init(void) { return api() ? api()->share_init() : nullptr; }

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    if (!api()) return CURLSHE_NOT_BUILT_IN;
    va_list arguments;
    va_start(arguments, option);
    CURLSHcode result;
    if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
        result = api()->share_setopt(share, option, va_arg(arguments, int));
    } else {
        result = api()->share_setopt(share, option, va_arg(arguments, void*));
    }
    va_end(arguments);
    return result;
}

CURLSHcode curl_share_cleanup(CURLSH* share) { return api() ? api()->share_cleanup(share) : CURLSHE_INVALID; }

CURLU* curl_url(void) { return api() ? api()->url() : nullptr; }

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    return api() ? api()->url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    return api() ? api()->url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* handle) {
    if (api()) api()->url_cleanup(handle);
}

void curl_free(void* pointer) {
    if (api()) api()->free(pointer);
}

}  // extern "C"
