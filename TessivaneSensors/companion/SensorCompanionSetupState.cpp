/*
 * Drives the server child and the login item from the main run loop and mirrors their outcome in
 * published fields that observers hear about before each change. restore chooses between
 * setEnabled and start; start first stops any previous child, then starts a new one, and both
 * supervisor completions come back to the main loop through onMain before startEnded judges them.
 * Each operation bumps revision_, and startEnded and childEnded act only when the revision they
 * captured is still current, so a superseded start only clears busy_ and a superseded exit is
 * dropped. Login changes use their own loginBusy_ guard and re-read the login status after each
 * attempt.
 */
#include "TessivaneSensors/companion/SensorCompanionSetupState.h"

#include "TessivaneSensors/native/errors/NativeError.h"
#include "TessivaneSensors/native/http/NativeHTTP.h"
#include "TessivaneSensors/native/http/NativeURLError.h"
#include "TessivaneSensors/native/settings/SettingStore.h"
#include "TessivaneSensors/platform/runtime/MainExecutor.h"

namespace TessivaneSensors {

namespace {

/// A completion that continues on the main run loop, whatever thread calls it.
SensorCompanionSetupState::Failable onMain(SensorCompanionSetupState::Failable next) {
    // The wrapped completion and the failure are both captured by copy in the posted task, so the
    // caller's thread may end before the main loop runs it.
    return [next = std::move(next)](std::exception_ptr failure) {
        MainExecutor::shared().post([next, failure] { next(failure); });
    };
}

}  // namespace

// Rethrows the failure to pick its message by type, most specific first: native errors and HTTP
// failures give their native error's description, URL errors the description of their code, other
// standard exceptions what(), and anything else a fixed generic sentence. A null pointer gives an
// empty string.
std::string describeFailure(std::exception_ptr failure) {
    if (!failure) return {};
    try {
        std::rethrow_exception(failure);
    } catch (const NativeErrorException& error) {
        return error.error().localizedDescription();
    } catch (const NativeHTTP::Failure& error) {
        return error.nativeError().localizedDescription();
    } catch (const NativeURLError& error) {
        return NativeURLError::localizedDescription(error.code());
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "The operation couldn\u2019t be completed.";
    }
}

std::shared_ptr<SensorCompanionSetupState> SensorCompanionSetupState::make(
    SettingPreferences& defaults, std::shared_ptr<SensorCompanionProcessControlling> process,
    std::shared_ptr<SensorCompanionLoginControlling> login) {
    return std::make_shared<SensorCompanionSetupState>(defaults, std::move(process), std::move(login));
}

SensorCompanionSetupState::SensorCompanionSetupState(SettingPreferences& defaults,
                                                     std::shared_ptr<SensorCompanionProcessControlling> process,
                                                     std::shared_ptr<SensorCompanionLoginControlling> login)
    : defaults_(defaults), process_(std::move(process)), login_(std::move(login)) {
    // A missing or non-Boolean stored value leaves enabled_ false; running_ stays false here,
    // since nothing looks at a child until a start succeeds.
    enabled_ = storedFlag().value_or(false);
    loginStatus_ = login_->status();
}

std::uint64_t SensorCompanionSetupState::addWillChangeObserver(std::function<void()> willChange) {
    const std::uint64_t token = nextObserver_++;
    observers_.emplace(token, std::move(willChange));
    return token;
}

void SensorCompanionSetupState::removeWillChangeObserver(std::uint64_t token) { observers_.erase(token); }

void SensorCompanionSetupState::willChange() {
    // Iterating a copy also lets an observer add another one, which is first called on the next
    // change.
    const auto observers = observers_;  // an observer may remove itself
    for (const auto& [token, observer] : observers) observer();
}

std::optional<bool> SensorCompanionSetupState::storedFlag() const {
    // Only a stored Boolean counts: 1 or "YES" are not the flag.
    const std::optional<PropertyList> value = getSetting(std::string(enabledKey), defaults_, std::nullopt);
    if (!value || !value->boolean()) return std::nullopt;
    return *value->boolean();
}

void SensorCompanionSetupState::storeFlag(bool value) {
    saveSetting(std::string(enabledKey), PropertyList(value), defaults_, std::nullopt);
}

// With the flag set, the persistent child comes up through setEnabled, which may also rewrite the
// flag; onDemand starts a transient child without touching the flag or enabled_.
void SensorCompanionSetupState::restore(bool onDemand, Done done) {
    if (enabled_) {
        setEnabled(true, std::move(done));
    } else if (onDemand) {
        start(false, std::move(done));
    } else {
        done();
    }
}

void SensorCompanionSetupState::setEnabled(bool value, Done done) {
    // An operation already in flight wins: the caller's completion still runs, at once and with no
    // change.
    if (busy_) {
        done();
        return;
    }
    auto self = shared_from_this();
    if (value) {
        // A running transient child does not return here, so it is replaced by a persistent one
        // through start, which stops it first.
        if (running_ && !transient_) {  // a persistent child runs already
            done();
            return;
        }
        start(true, [self, done = std::move(done)] {
            // Success is read from running_ after startEnded; the flag is written only when it
            // differs, e.g. a stored "YES" string reads as absent and is overwritten with true.
            if (self->running_) {
                if (self->storedFlag() != true) self->storeFlag(true);
                self->publish(self->enabled_, true);
            }
            done();
        });
        return;
    }
    // Disabling takes busy_ and a new revision before the stop, so the exit of the child it stops
    // is ignored by childEnded.
    publish(busy_, true);
    ++revision_;
    publish(sensorFailed_, false);
    process_->stop({}, onMain([self, done = std::move(done)](std::exception_ptr failure) {
        // On a failed stop, running_, enabled_ and the stored flag stay as they were, and only
        // sensorFailed_ shows the failure.
        if (!failure) {
            self->publish(self->running_, false);
            self->transient_ = false;
            self->publish(self->enabled_, false);
            if (self->storedFlag() != false) self->storeFlag(false);
        } else {
            self->publish(self->sensorFailed_, true);
        }
        self->publish(self->busy_, false);
        done();
    }));
}

void SensorCompanionSetupState::start(bool persistent, Done done) {
    if (busy_) {
        done();
        return;
    }
    publish(busy_, true);
    publish(sensorFailed_, false);
    // The revision is taken before the stop, so both the stopped child's exit notice and any older
    // start's completion carry a stale number.
    const std::int64_t revision = ++revision_;
    auto self = shared_from_this();
    // Ends any previous child first; its exit carries an older revision and is ignored.
    process_->stop({}, onMain([self, revision, persistent, done = std::move(done)](std::exception_ptr failure) mutable {
        // A failed stop is recorded in startFailure_ as well, since it ends this start.
        self->startFailure_ = failure;
        if (failure) {
            self->startEnded(revision, true, std::move(done));
            return;
        }
        self->publish(self->running_, false);
        // transient_ is set before the supervisor starts, so it already describes a child that is
        // still starting.
        self->transient_ = !persistent;
        // The exit callback carries this revision, so childEnded can tell whether this child is
        // still the current one.
        self->process_->start(persistent, self->exitCallback(revision, persistent),
                              onMain([self, revision, done = std::move(done)](std::exception_ptr failure) mutable {
                                  self->startFailure_ = failure;
                                  self->startEnded(revision, static_cast<bool>(failure), std::move(done));
                              }));
    }));
}

void SensorCompanionSetupState::startEnded(std::int64_t revision, bool failed, Done done) {
    // A superseded start still clears busy_ and calls done. Example: when the exit notice of
    // revision 5 arrives while busy_, childEnded sets exitedRevision_ to 5, and a later success
    // report for start 5 becomes a failure.
    if (revision_ == revision) {
        // A child that ended before its start completed counts as a failed start.
        if (!failed && exitedRevision_ == revision) failed = true;
        if (failed) {
            publish(running_, false);
            transient_ = false;
            publish(sensorFailed_, true);
        } else {
            publish(running_, true);
        }
    }
    publish(busy_, false);
    done();
}

std::function<void()> SensorCompanionSetupState::exitCallback(std::int64_t revision, bool persistent) {
    // A weak pointer, so a notice arriving after the state is gone is dropped; the callback itself
    // only posts, so it may run on any thread.
    std::weak_ptr<SensorCompanionSetupState> weak = weak_from_this();
    return [weak, revision, persistent] {
        MainExecutor::shared().post([weak, revision, persistent] {
            if (auto self = weak.lock()) self->childEnded(revision, persistent);
        });
    };
}

void SensorCompanionSetupState::childEnded(std::int64_t revision, bool persistent) {
    if (revision_ != revision) return;
    exitedRevision_ = revision;
    publish(running_, false);
    // While busy_ the matching revision is a start in progress: only running_ and exitedRevision_
    // change, and startEnded then turns the start into a failure.
    if (busy_) return;
    // A persistent child that ends on its own failed; a transient one has reached its end.
    publish(sensorFailed_, persistent);
    transient_ = false;
    // onDemandFinished runs only for a transient child and only when it is set.
    if (!persistent && onDemandFinished) onDemandFinished();
}

void SensorCompanionSetupState::shutdown(std::stop_token cancellation, Failable done) {
    // Unlike the others, shutdown ignores busy_ and leaves it alone, so it may run while a start
    // is pending; that start then finds its revision stale.
    ++revision_;  // the end of the child being stopped is ignored
    auto self = shared_from_this();
    process_->stop(std::move(cancellation), onMain([self, done = std::move(done)](std::exception_ptr failure) {
        // On failure running_ keeps its value and the failure reaches done unchanged.
        if (!failure) {
            self->publish(self->running_, false);
            self->transient_ = false;
        }
        done(failure);
    }));
}

void SensorCompanionSetupState::setLogin(bool value, Done done) {
    if (loginBusy_) {
        done();
        return;
    }
    publish(loginBusy_, true);
    // The previous error is cleared first, so loginError_ only shows the failure of the latest
    // attempt.
    publish(loginError_, std::optional<std::string>());
    auto self = shared_from_this();
    login_->setEnabled(value, onMain([self, done = std::move(done)](std::exception_ptr failure) {
        if (failure) self->publish(self->loginError_, std::optional<std::string>(describeFailure(failure)));
        self->publish(self->loginBusy_, false);
        // The status is read again whether or not the change failed.
        self->publish(self->loginStatus_, self->login_->status());
        done();
    }));
}

void SensorCompanionSetupState::refreshLogin() { publish(loginStatus_, login_->status()); }

void SensorCompanionSetupState::openLoginSettings() { login_->openSettings(); }

}  // namespace TessivaneSensors
