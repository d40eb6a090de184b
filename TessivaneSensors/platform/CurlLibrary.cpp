#include "TessivaneSensors/platform/CurlLibrary.h"

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>

#include "TessivaneSensors/platform/LateLibrary.h"
#include "TessivaneSensors/platform/LateLibraryFunctions.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/OpenSslLibrary.h"

// The header's pass-through macros of the variadic functions would otherwise rewrite their
// definitions below.
#undef curl_easy_setopt
#undef curl_easy_getinfo
#undef curl_share_setopt

namespace TessivaneSensors::CurlLibrary {
namespace {

// Every libcurl function the program calls; linking fails on one missing here, since nothing
// else defines it.
#define TESSIVANE_CURL_FUNCTIONS(X)                                                                       \
    X(curl_global_init) X(curl_easy_init) X(curl_easy_setopt) X(curl_easy_perform) X(curl_easy_cleanup) \
    X(curl_easy_strerror) X(curl_slist_append) X(curl_slist_free_all) X(curl_share_init)                 \
    X(curl_share_setopt) X(curl_share_cleanup) X(curl_url) X(curl_url_set) X(curl_url_get)               \
    X(curl_url_cleanup) X(curl_free) X(curl_easy_getinfo)

TESSIVANE_LATE_LIBRARY_TABLE(TESSIVANE_CURL_FUNCTIONS);

// The folder is the one the build found libcurl in.
constexpr const char* path = TESSIVANE_CURL_FOLDER "/libcurl.so.4";

LateLibrary& curl() {
    static NeverDestroyed<LateLibrary> library(path, names);
    return *library;
}

/// libcurl, with OpenSSL started before libcurl is opened: libcurl starts OpenSSL in
/// curl_global_init and must find it started without its exit handler (see OpenSslLibrary.h),
/// with the system's TLS policy from the configuration file that start left unread.
LateLibrary& library() {
    LateLibrary& library = curl();
    if (!library.isLoaded()) {
        OpenSslLibrary::initialize();
        OpenSslLibrary::loadConfiguration();
    }
    return library;
}

}  // namespace

bool isLoaded() { return curl().isLoaded(); }

}  // namespace TessivaneSensors::CurlLibrary

#define TESSIVANE_ENTRY(name) TESSIVANE_LATE_LIBRARY_ENTRY(TessivaneSensors::CurlLibrary, name)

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

CURLcode curl_global_init(long flags) {
    auto* f = TESSIVANE_ENTRY(curl_global_init);
    return f ? f(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    auto* f = TESSIVANE_ENTRY(curl_easy_init);
    return f ? f() : nullptr;
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    auto* f = TESSIVANE_ENTRY(curl_easy_setopt);
    if (!f) return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = f(handle, option, va_arg(arguments, long));
    } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
        result = f(handle, option, va_arg(arguments, curl_off_t));
    } else {
        // Objects, strings, lists, callback data, function pointers and blobs.
        result = f(handle, option, va_arg(arguments, void*));
    }
    va_end(arguments);
    return result;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    auto* f = TESSIVANE_ENTRY(curl_easy_getinfo);
    if (!f) return CURLE_FAILED_INIT;
    // Every item is written through the one pointer the caller passes.
    va_list arguments;
    va_start(arguments, info);
    const CURLcode result = f(handle, info, va_arg(arguments, void*));
    va_end(arguments);
    return result;
}

CURLcode curl_easy_perform(CURL* handle) {
    auto* f = TESSIVANE_ENTRY(curl_easy_perform);
    return f ? f(handle) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle) {
    if (auto* f = TESSIVANE_ENTRY(curl_easy_cleanup)) f(handle);
}

const char* curl_easy_strerror(CURLcode code) {
    auto* f = TESSIVANE_ENTRY(curl_easy_strerror);
    return f ? f(code) : "libcurl could not be loaded";
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
    auto* f = TESSIVANE_ENTRY(curl_slist_append);
    return f ? f(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
    if (auto* f = TESSIVANE_ENTRY(curl_slist_free_all)) f(list);
}

CURLSH* curl_share_init(void) {
    auto* f = TESSIVANE_ENTRY(curl_share_init);
    return f ? f() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    auto* f = TESSIVANE_ENTRY(curl_share_setopt);
    if (!f) return CURLSHE_NOT_BUILT_IN;
    va_list arguments;
    va_start(arguments, option);
    CURLSHcode result;
    if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
        result = f(share, option, va_arg(arguments, int));
    } else {
        result = f(share, option, va_arg(arguments, void*));
    }
    va_end(arguments);
    return result;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
    auto* f = TESSIVANE_ENTRY(curl_share_cleanup);
    return f ? f(share) : CURLSHE_INVALID;
}

CURLU* curl_url(void) {
    auto* f = TESSIVANE_ENTRY(curl_url);
    return f ? f() : nullptr;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    auto* f = TESSIVANE_ENTRY(curl_url_set);
    return f ? f(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    auto* f = TESSIVANE_ENTRY(curl_url_get);
    return f ? f(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* handle) {
    if (auto* f = TESSIVANE_ENTRY(curl_url_cleanup)) f(handle);
}

void curl_free(void* pointer) {
    if (auto* f = TESSIVANE_ENTRY(curl_free)) f(pointer);
}

}  // extern "C"
