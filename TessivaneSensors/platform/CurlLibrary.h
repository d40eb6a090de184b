#pragma once

// libcurl, loaded when it is first needed. The program calls libcurl's own functions
// (curl_easy_init, curl_url_set, ...), but is not linked against libcurl: those names are
// defined here, and the first call opens "libcurl.so.4" in the system library folder the build
// found it in (as every late library, see LateLibrary.h) and forwards every call to it. libcurl brings some twenty further libraries with it (TLS, HTTP/2, LDAP, Kerberos, SSH),
// whose loading and start-up cost a process a few milliseconds and several megabytes; the sensor
// client and the socket server never send HTTP, so they never pay for them.
//
// When the library cannot be loaded, every call fails the way libcurl reports a failure of its
// own (CURLE_FAILED_INIT, CURLUE_OUT_OF_MEMORY, a null handle), so callers need nothing extra.

namespace TessivaneSensors::CurlLibrary {

/// Whether libcurl has been loaded into this process (by a call made so far).
bool isLoaded();

}  // namespace TessivaneSensors::CurlLibrary
