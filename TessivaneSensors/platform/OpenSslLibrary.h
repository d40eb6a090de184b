#pragma once

// OpenSSL's lifetime in this process. The program's own digests, signatures and random bytes do
// not use OpenSSL; libcurl does, for TLS, and so OpenSSL is opened on first use together with it
// (see LateLibrary.h), never at start.
//
// Left to itself, OpenSSL registers an exit handler on its first use that frees its locks,
// random generator and provider tables when the process exits; a pool thread still in a TLS
// connection at that moment (an error report being sent while `main` returns) then works on
// freed memory and crashes the exit. This process never tears OpenSSL down: the operating system
// reclaims it with the rest of the process. So OpenSSL is started here, without its exit handler,
// before libcurl is opened; the first start decides. A program that links OpenSSL itself (a test
// that uses it as a reference) has it started the same way before `main`.
//
// TLS follows the system's policy for protocols and ciphers, which lives in OpenSSL's
// configuration file: `loadConfiguration()` applies it before the first connection.

#include <string>

namespace TessivaneSensors::OpenSslLibrary {

/// Opens libcrypto and starts OpenSSL's core without its exit handler and without its
/// configuration file, once per process; cheap after the first call and safe from any thread.
/// False when libcrypto cannot be loaded.
bool initialize();

/// Applies OpenSSL's configuration file (the one `OPENSSL_CONF` names, else the system's), once
/// per process; a missing file is no error. Safe from any thread.
void loadConfiguration();

/// Whether libcrypto has been loaded into this process by `initialize()`.
bool isLoaded();

}  // namespace TessivaneSensors::OpenSslLibrary
