#pragma once

// OpenSSL's lifetime in this process. Left to itself, OpenSSL registers an exit handler on its
// first use that frees its locks, random generator and provider tables when the process exits;
// a pool thread still hashing or drawing random bytes at that moment (an error report being
// sent while `main` returns) then works on freed memory and crashes the exit. This process
// never tears OpenSSL down: the operating system reclaims it with the rest of the process.
//
// Every function of the library that calls OpenSSL (libcurl included, which starts OpenSSL
// itself) calls `initialize()` first; the first call decides, so it must come before any other
// use of OpenSSL in the process. Linking this file also runs it once before `main`.
//
// Digests, signatures and random bytes need nothing from OpenSSL's configuration file, and
// reading it is a measurable part of a short run's start, so the start does not read it. TLS is
// different: the configuration file is where a system sets its policy for protocols and
// ciphers, so the HTTP layer loads it (`loadConfiguration()`) before its first connection.

#include <openssl/types.h>

namespace TessivaneSensors::OpenSslLibrary {

/// Starts OpenSSL's core without its exit handler and without its configuration file, once per
/// process; cheap after the first call and safe from any thread.
void initialize();

/// Applies OpenSSL's configuration file (the one `OPENSSL_CONF` names, else the system's), once
/// per process; a missing file is no error. Safe from any thread.
void loadConfiguration();

/// SHA-256 of the default provider, looked up once and kept: a digest started with it skips the
/// provider lookup that every start with `EVP_sha256()` costs. Null only when OpenSSL has no
/// SHA-256 at all.
const EVP_MD* sha256();

}  // namespace TessivaneSensors::OpenSslLibrary
