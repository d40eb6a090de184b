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
// configuration file: `loadConfiguration()` applies it before the first connection. That file can
// name code (provider and engine modules, which OpenSSL loads as it applies it), so only the
// system's own is applied, and only when it is root's: `openssl.cnf` in the folder libcrypto was
// built for (its OPENSSLDIR, as `OpenSSL_version(OPENSSL_DIR)` tells; /usr/lib/ssl on Debian,
// where it is a link to /etc/ssl/openssl.cnf), when the file it leads to is a regular file owned
// by root and writable by no one else, in folders only root can change. Otherwise none is applied
// and OpenSSL keeps its built-in defaults: a file that anyone but root could have written may not
// choose what code runs in a program whose peers trust it by its seal. The file the environment
// names (`OPENSSL_CONF`) is never read, nor is any other: libcurl's own start of OpenSSL, after
// `initialize()`, loads no file (the first start's choice holds).

#include <string>

namespace TessivaneSensors::OpenSslLibrary {

/// Opens libcrypto and starts OpenSSL's core without its exit handler and without its
/// configuration file, once per process; cheap after the first call and safe from any thread.
/// False when libcrypto cannot be loaded.
bool initialize();

/// Applies the system's OpenSSL configuration file when it is root's (above), once per process;
/// a missing file, or one that is not root's, leaves OpenSSL's built-in defaults. Safe from any
/// thread.
void loadConfiguration();

/// Whether libcrypto has been loaded into this process by `initialize()`.
bool isLoaded();

}  // namespace TessivaneSensors::OpenSslLibrary
