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

namespace TessivaneSensors::OpenSslLibrary {

/// Starts OpenSSL's core without its exit handler, once per process; cheap after the first
/// call and safe from any thread.
void initialize();

}  // namespace TessivaneSensors::OpenSslLibrary
