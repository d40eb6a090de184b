#pragma once

// The tie between an application and the website behind a base address: an account client of
// its own (not the shared one) and a URL session for the application's website requests, both
// built from one configuration (15 s request limit, 30 s for a whole transfer, cookies kept,
// redirects refused; the account client then applies its own 20 s / 40 s limits to its copy).
// The account service lives in the folder "access/" directly under the website root.
//
// Threads. `ensureSessionId` blocks its calling thread while the account client talks to the
// service: call it from a task or a worker thread, never from the main thread while the main
// loop runs. `startSession` returns at once and runs its loop as a task.
//
// Ownership. The loop of `startSession` keeps the connection alive until it succeeds or is
// cancelled, so a connection that starts one must be owned by a `std::shared_ptr` (make it with
// `std::make_shared`).

#include <memory>
#include <stop_token>
#include <string>

#include "TessivaneSensors/account/NativeAccount.h"
#include "TessivaneSensors/native/http/NativeHTTP.h"
#include "TessivaneSensors/platform/Url.h"
#include "TessivaneSensors/platform/runtime/Task.h"

namespace TessivaneSensors {

class UserDefaults;

class NativeWebsiteConnection : public std::enable_shared_from_this<NativeWebsiteConnection> {
public:
    /// Seconds between two attempts of the session loop.
    static constexpr double retryInterval = 300;

    /// `baseURL` becomes the bare root of its scheme, user, password, host and port (path "/",
    /// no query, no fragment); an address that cannot be split is kept as given and reported.
    /// `defaults` (which must outlive the connection) is the store of the account keys.
    explicit NativeWebsiteConnection(const Url& baseURL, UserDefaults& defaults,
                                     const NativeURLSessionConfiguration& configuration =
                                         NativeURLSessionConfiguration::ephemeral());
    /// The same over the standard user defaults.
    explicit NativeWebsiteConnection(const Url& baseURL);
    virtual ~NativeWebsiteConnection();
    NativeWebsiteConnection(const NativeWebsiteConnection&) = delete;
    NativeWebsiteConnection& operator=(const NativeWebsiteConnection&) = delete;

    const Url& baseURL() const { return baseURL_; }
    UserDefaults& defaults() const { return defaults_; }
    /// The session for the application's own website requests; the connection never uses it.
    const NativeURLSession& session() const { return session_; }
    NativeAccount& account() { return account_; }

    /// The account service address: the folder "access/" under the website root.
    Url apiUrl() const;

    /// Starts a loop that asks for a session until one attempt succeeds: each distinct failure
    /// text is reported once per loop, and the loop waits `retryInterval` seconds of the
    /// continuous clock between attempts. Returns at once; the connection keeps no handle (the
    /// returned one is the caller's to drop or to cancel), and each call starts another loop.
    virtual TaskHandle startSession();

    /// Sends a pending logout first (never fails), then returns the session identifier that the
    /// account client holds or allocates. Throws `CancellationError` for a cancelled task
    /// (before anything is sent, and after the allocation), and the account client's errors
    /// unchanged.
    virtual std::string ensureSessionId();

protected:
    /// The loop's wait between attempts: sleeps `seconds` on the continuous clock (time the
    /// machine spends asleep counts); returns early once `cancellation` is requested.
    virtual void waitBeforeRetry(double seconds, std::stop_token cancellation);

private:
    void runSessionLoop();

    Url baseURL_;
    UserDefaults& defaults_;
    NativeURLSessionConfiguration configuration_;
    NativeURLSession session_;
    NativeAccount account_;
};

}  // namespace TessivaneSensors
