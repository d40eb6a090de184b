// The account client's session allocation and saved-account check.

#include "TessivaneSensors/account/NativeAccount.h"

#include "TessivaneSensors/account/EmailSubscriptionApplication.h"
#include "TessivaneSensors/account/NativeAccountInternal.h"
#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/native/settings/NativeSettingRecovery.h"
#include "TessivaneSensors/platform/UUID.h"
#include "TessivaneSensors/platform/runtime/MainExecutor.h"

namespace TessivaneSensors {

using namespace AccountDetail;

namespace {

// The allocation whose body runs on this thread, if any: a check inside it must never wait
// for that same allocation.
thread_local const void* runningAllocation = nullptr;

// True when the reply carries no usable session: no reply, an empty or absent sessionId, or the
// NO_SESSION code even alongside a session.
bool visitorLess(const std::optional<NativeAccount::Receipt>& reply) {
    return !reply || !nonEmpty(reply->sessionId) || reply->code == "NO_SESSION";
}

}  // namespace

namespace AccountDetail {

// On the main thread, or with no running main loop, the job runs in place rather than through a
// sync call that nothing would serve.
void onMainExecutor(const std::function<void()>& job) {
    MainExecutor& main = MainExecutor::shared();
    if (main.isMainThread() || !main.isRunning())
        job();
    else
        main.sync(job);
}

void checkCancellation() {
    if (Task::isCancelled()) throw CancellationError();
}

// Rethrows the failure to sort it by type; the HTTP and URL failures are caught before the general
// std::exception case.
NativeError errorValue(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const NativeHTTP::Failure& error) {
        return error.nativeError();
    } catch (const NativeURLError& error) {
        return error.nativeError();
    } catch (const std::exception& error) {
        return nativeError(error);
    } catch (...) {
        return NativeError("TessivaneSensors.NativeAccount", 1, "An unknown failure.");
    }
}

}  // namespace AccountDetail

// ----- Session allocation -----

std::string NativeAccount::ensureSessionId(const Url& apiUrl) {
    Lock lock(mutex_);
    return ensureSessionIdLocked(lock, apiUrl);
}

// Returns the saved session, or else joins or starts the one allocation for the current generation
// and waits for its result with mutex_ released.
std::string NativeAccount::ensureSessionIdLocked(Lock& lock, const Url& apiUrl) {
    checkCancellation();
    Account account = restoreLocked(lock);
    // A pending identity session forces the allocation path even when a session is saved, so that
    // session gets confirmed.
    if (nonEmpty(account.sessionId) && !accountIdentitySessionToCheck_) return *account.sessionId;
    // A check running inside an allocation that finds no session would otherwise wait for
    // the allocation that is waiting for it.
    if (runningAllocation) throw Failure::staleAccount();

    std::shared_ptr<Allocation> allocation;
    bool started = false;
    // Callers in the same generation share one allocation; once the generation moves on, the next
    // caller starts a fresh one.
    if (allocation_ && allocation_->generation == generation_) {
        allocation = allocation_;
    } else {
        allocation = std::make_shared<Allocation>(apiUrl);
        allocation->id = UUID::random().uuidString();
        allocation->generation = generation_;
        allocation->confirm = accountIdentitySessionToCheck_.has_value();
        allocation->account = account;
        allocation_ = allocation;
        started = true;
        // Drops the tasks that have already finished before the new one is added.
        std::erase_if(allocationsStarted_, [](const auto& old) { return old->task.isFinished(); });
        // The task holds its own reference to the allocation, so the result outlives any waiter
        // that leaves.
        allocation->task = Task::detached([this, allocation] {
            std::string session;
            std::exception_ptr failure;
            {
                Lock bodyLock(mutex_);
                // Marks this thread so that a nested ensureSessionIdLocked throws staleAccount
                // instead of waiting on this allocation forever.
                runningAllocation = allocation.get();
                try {
                    session = runAllocation(bodyLock, allocation);
                } catch (...) {
                    failure = std::current_exception();
                }
                runningAllocation = nullptr;
            }
            // Results are published under the allocation's own mutex only after mutex_ is
            // released, so the task never holds both locks at once.
            std::lock_guard ended(allocation->mutex);
            allocation->session = std::move(session);
            allocation->failure = failure;
            allocation->done = true;
            allocation->ended.notify_all();
        });
        allocationsStarted_.push_back(allocation);
    }
    {
        // Waiting callers are not released early by their own cancellation.
        Unlocked waiting(lock);
        // mutex_ was released just above so the task's body can take it; keeping it held here
        // would deadlock that body.
        std::unique_lock ended(allocation->mutex);
        allocation->ended.wait(ended, [&] { return allocation->done; });
    }
    // Only the caller that started this allocation clears the slot, and only while the slot still
    // holds it; a caller arriving before then joins the finished allocation and gets its result at
    // once.
    if (started && allocation_ && allocation_->id == allocation->id) allocation_.reset();
    // Every waiter rethrows the same stored failure.
    if (allocation->failure) std::rethrow_exception(allocation->failure);
    return allocation->session;
}

std::string NativeAccount::runAllocation(Lock& lock, const std::shared_ptr<Allocation>& allocation) {
    checkCancellation();
    // The account changed after this allocation began.
    if (generation_ != allocation->generation) throw Failure::staleAccount();
    const Url& apiUrl = allocation->apiUrl;

    // With a pending identity session, runs the full saved-account check and accepts its session
    // only if it now equals the stored sessionId.
    if (allocation->confirm) {
        Receipt checked = checkSavedAccountLocked(lock, apiUrl);
        checkCancellation();
        if (!nonEmpty(checked.sessionId) || checked.sessionId != textSetting("sessionId")) throw Failure::staleAccount();
        return *checked.sessionId;
    }

    // An email-link token restore is tried first with an empty session; a plain auth/check is made
    // only when that yields nothing.
    std::optional<Receipt> restored = restoreWithEmailLinkTokenLocked(lock, apiUrl, "");
    Receipt reply = restored ? *restored : requestLocked(lock, "auth/check", {}, apiUrl, "");
    checkCancellation();
    // Checked again in case generation_ moved while the requests ran.
    if (generation_ != allocation->generation || !nonEmpty(reply.sessionId)) throw Failure::staleAccount();
    // The restored reply's email wins; otherwise the email captured when the allocation began is
    // kept.
    const std::string email = restored && restored->email ? *restored->email : allocation->account.email;
    saveAccountLocked(email, *reply.sessionId, allocation->account.sessionId);
    saveSavedUserLocked(reply);
    return *reply.sessionId;
}

// ----- The saved-account check -----

NativeAccount::Receipt NativeAccount::checkSavedAccount(const Url& apiUrl) {
    Lock lock(mutex_);
    return checkSavedAccountLocked(lock, apiUrl);
}

// Confirms the saved session with the service, restores or replaces it as needed, saves the
// accepted reply and applies returned subscriptions; each step done with the lock released is
// followed by a staleness check.
NativeAccount::Receipt NativeAccount::checkSavedAccountLocked(Lock& lock, const Url& apiUrl) {
    namespace Subscriptions = EmailSubscriptionApplication;

    // Preparation.
    checkCancellation();
    const Account restored = restoreLocked(lock);
    const std::string checkSession =
        nonEmpty(restored.sessionId) ? *restored.sessionId : ensureSessionIdLocked(lock, apiUrl);
    const std::optional<std::string> pending = accountIdentitySessionToCheck_;
    const std::int64_t checkGeneration = generation_;
    // Raising the counter makes any older check still running fail its staleness test, and hands
    // the subscription slot to this check.
    const std::int64_t emailGeneration = ++emailCheckGeneration_;
    if (emailCheckApplication_) {
        emailCheckApplication_->cancelled = true;
        emailCheckApplication_.reset();
    }
    Subscriptions::Snapshot snapshot;
    {
        Unlocked waiting(lock);
        // The snapshot is taken on the main executor with mutex_ released.
        onMainExecutor([&] { snapshot = Subscriptions::snapshot(defaults_); });
    }
    auto staleness = [&](std::int64_t expected) {
        if (generation_ != expected || emailCheckGeneration_ != emailGeneration) throw Failure::staleAccount();
    };
    staleness(checkGeneration);
    checkCancellation();

    // First check.
    std::optional<Receipt> current;
    try {
        current = requestLocked(lock, "auth/check", {}, apiUrl, checkSession, !pending);
    } catch (const Failure& failure) {
        // sessionRejected leaves current empty, which the steps below treat like a missing
        // session; other failures propagate.
        if (failure.kind() != Failure::Kind::sessionRejected) throw;
    }
    staleness(checkGeneration);

    if (pending) {
        // Confirmation of the pending identity session.
        bool confirm = false;
        // For example, no reply, NO_SESSION, or notLoggedIn with userId 0 leads to confirmation; a
        // reply echoing checkSession with ok true and userId 42 is accepted as is; anything else
        // is rejected.
        if (!current || current->code == "NO_SESSION" || (current->code == "notLoggedIn" && current->userId == 0)) {
            confirm = true;
        } else if (!(current->sessionId == checkSession &&
                     (current->hasAccount() ||
                      (current->code == "unverifiedEmail" && current->userId && *current->userId >= 1 &&
                       *current->userId <= maximumUserId)))) {
            throw Failure::rejectedReceipt();
        }
        if (confirm) {
            checkCancellation();
            // Asks again with the pending session itself, which must come back with an account and
            // that same session.
            current = requestLocked(lock, "auth/check", {}, apiUrl, *pending, false);
            staleness(checkGeneration);
            checkCancellation();
            if (!current->hasAccount() || current->sessionId != *pending) throw Failure::rejectedReceipt();
        }
    } else if (!current || !current->hasAccount()) {
        // Email-link restore.
        const std::string linkSession = visitorLess(current) ? std::string() : *current->sessionId;
        // Restore failures other than cancellation are logged and ignored, which leaves the
        // earlier reply in place.
        try {
            if (auto linked = restoreWithEmailLinkTokenLocked(lock, apiUrl, linkSession)) current = linked;
        } catch (const CancellationError&) {
            throw CancellationError();
        } catch (...) {
            logError(errorValue(std::current_exception()), "NativeAccount.checkSavedAccount.emailLinkRestore",
                     filename);
        }
        staleness(checkGeneration);
    }

    // A fresh visitor session.
    if (visitorLess(current)) {
        checkCancellation();
        // An empty session asks the service for a new visitor session.
        current = requestLocked(lock, "auth/check", {}, apiUrl, "", true);
    }

    // Acceptance and saving.
    staleness(checkGeneration);
    checkCancellation();
    // No reply, no session, or NO_SESSION at this point ends the check.
    if (!current || !nonEmpty(current->sessionId) || current->code == "NO_SESSION") throw Failure::rejectedReceipt();
    Receipt reply = *current;
    const std::string newSession = *reply.sessionId;
    const bool accepted = reply.succeeded();
    // A reply that failed but kept the same session changes nothing saved.
    if (accepted || newSession != checkSession) {
        const Account again = restoreLocked(lock);
        // Before a different session replaces the stored one, the old identity values are
        // preserved for recovery.
        if (newSession != checkSession)
            for (const char* key : {"sessionId", "accountIdentity.v1", "user", "userId"})
                if (auto stored = setting(key)) NativeSettingRecovery::preserve(*stored, key, defaults_);
        // The reply's email is used only when the reply succeeded and carries one; otherwise the
        // saved email is kept.
        const std::string email = accepted && reply.email ? *reply.email : again.email;
        saveAccountLocked(email, newSession, checkSession);
    }

    // Finishing.
    const std::int64_t savedGeneration = generation_;
    // An allocation of the check's generation is moved to generation_ as it stands after saving,
    // so callers keep joining it instead of starting another.
    if (pending && allocation_ && allocation_->generation == checkGeneration) allocation_->generation = savedGeneration;
    if (reply.emailSubscriptions) {
        auto handle = std::make_shared<Subscriptions::Handle>();
        emailCheckApplication_ = handle;
        {
            Unlocked waiting(lock);
            onMainExecutor([&] {
                Subscriptions::apply(defaults_, *reply.emailSubscriptions, reply.emailSubscriptionEmails, reply.email,
                                     snapshot, *handle);
            });
        }
        // Clears the slot only if no newer check took it over in the meantime.
        if (emailCheckGeneration_ == emailGeneration) emailCheckApplication_.reset();
    }
    // The generation must not have moved while subscriptions were applied with the lock released.
    staleness(savedGeneration);
    checkCancellation();
    if (pending) rememberGuessedLocation(reply);
    saveSavedUserLocked(reply);
    return reply;
}

}  // namespace TessivaneSensors
