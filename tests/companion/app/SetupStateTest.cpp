// The setup state with a fake supervisor, login item and settings store, on this thread's main
// run loop: the launch decision from the stored flag, enabling and disabling with their writes,
// children ending on their own or during a start, the revision and busy rules, shutdown, the
// login item and the will-change notices.

#include <gtest/gtest.h>

#include "CompanionFakes.h"
#include "TessivaneSensors/companion/SensorCompanionSetupState.h"
#include "support/ShutdownTestSupport.h"

namespace TessivaneSensors {
namespace {

using Testing::pumpBriefly;
using Testing::pumpUntil;
using Status = SensorCompanionLoginControlling::Status;

// Tests that loop over cases reset `defaults` and replace `process` before each `make`, so every
// case starts with no stored flag, no recorded calls and no child; `login` is shared by all.
class SetupState : public ::testing::Test {
protected:
    std::shared_ptr<SensorCompanionSetupState> make() {
        auto state = SensorCompanionSetupState::make(defaults, process, login);
        // Counting `onDemandFinished` lets tests check that a transient child's own end is
        // reported once, and that ends of replaced, stopped or persistent children are not
        // reported.
        state->onDemandFinished = [this] { ++finished; };
        return state;
    }
    void store(PropertyList value) {
        // Writes straight into `values` instead of calling `set`, so `writes` counts only what the
        // state itself stores.
        defaults.values.insert_or_assign("sensorsEnabled.v1", std::move(value));
    }
    /// Runs an operation and the main run loop until it has completed.
    static void run(const std::function<void(SensorCompanionSetupState::Done)>& operation) {
        bool done = false;
        // `done` lives on this frame, so the operation must complete before `run` returns; the
        // pump loop below makes sure of that.
        operation([&] { done = true; });
        // A fatal assertion inside this helper returns only from `run`, so the calling test keeps
        // going and reports the later expectations as well.
        ASSERT_TRUE(pumpUntil([&] { return done; }));
    }

    Testing::CountingDefaults defaults;
    std::shared_ptr<Testing::FakeProcess> process = std::make_shared<Testing::FakeProcess>();
    std::shared_ptr<Testing::FakeLogin> login = std::make_shared<Testing::FakeLogin>();
    int finished = 0;
};

TEST_F(SetupState, RestoreDecidesFromTheStoredBooleanOnlyAndTheLaunch) {
    struct Case {
        const char* label;
        std::optional<PropertyList> stored;
        bool onDemand;
        bool startFails;
        std::vector<std::string> calls;
        bool running, transient, enabled, failed;
    };
    // Only a stored boolean counts as the flag. `PropertyList(1)` and "YES" act as if nothing were
    // stored: with `onDemand` the launch starts a transient child, and without it nothing is
    // called at all. In "start fails" the fake runs the exit callback before failing the
    // completion, so the state is not running and is failed, yet still enabled from the stored
    // flag.
    const Case cases[] = {
        {"nothing wanted", std::nullopt, false, false, {}, false, false, false, false},
        {"stored true", PropertyList(true), false, false, {"stop", "start persistent"}, true, false, true, false},
        {"stored true, start fails", PropertyList(true), true, true, {"stop", "start persistent"}, false, false, true,
         true},
        {"stored false, on demand", PropertyList(false), true, false, {"stop", "start transient"}, true, true, false,
         false},
        {"integer 1 is not the flag", PropertyList(1), false, false, {}, false, false, false, false},
        {"text YES is not the flag, on demand", PropertyList(std::string("YES")), true, false,
         {"stop", "start transient"}, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        defaults = {};
        if (c.stored) store(*c.stored);
        process = std::make_shared<Testing::FakeProcess>();
        // Set before `make` and `restore`, because the start inside `restore` is the one meant to
        // fail.
        if (c.startFails) process->startFailure = std::make_exception_ptr(std::runtime_error("no"));
        auto state = make();
        run([&](auto done) { state->restore(c.onDemand, done); });
        EXPECT_EQ(process->takeCalls(), c.calls);
        EXPECT_EQ(state->running(), c.running);
        EXPECT_EQ(state->transient(), c.transient);
        EXPECT_EQ(state->enabled(), c.enabled);
        EXPECT_EQ(state->sensorFailed(), c.failed);
        EXPECT_FALSE(state->busy());
        EXPECT_EQ(defaults.writes, 0);  // a restore never needs to write
    }
}

TEST_F(SetupState, EnablingReplacesATransientChildAndStoresTheFlagOnce) {
    auto state = make();
    run([&](auto done) { state->restore(true, done); });
    ASSERT_TRUE(state->running() && state->transient());
    // Drops the calls made by `restore`, so the next expectation sees only what `setEnabled` did.
    process->takeCalls();

    run([&](auto done) { state->setEnabled(true, done); });
    EXPECT_EQ(process->takeCalls(), (std::vector<std::string>{"stop", "start persistent"}));
    // The fake's `stop` runs the transient child's exit callback. Pumping gives that callback a
    // chance to reach `onDemandFinished`, so `finished` staying 0 is meaningful.
    pumpBriefly();
    EXPECT_EQ(finished, 0);  // the replaced transient child's end is outdated
    EXPECT_TRUE(state->running());
    EXPECT_FALSE(state->transient());
    EXPECT_TRUE(state->enabled());
    EXPECT_EQ(defaults.writes, 1);
    EXPECT_EQ(defaults.values.at("sensorsEnabled.v1"), PropertyList(true));

    run([&](auto done) { state->setEnabled(true, done); });  // already persistent
    EXPECT_TRUE(process->takeCalls().empty());
    // A repeated enable while a persistent child already runs neither calls the supervisor nor
    // writes again.
    EXPECT_EQ(defaults.writes, 1);
}

TEST_F(SetupState, DisablingWritesFalseOnlyWhenItIsNotStoredAndAFailedStopChangesNothing) {
    struct Case {
        const char* label;
        std::optional<PropertyList> stored;
        bool stopFails;
        int writes;
    };
    // Stored false needs no write. Absent, true and the non-boolean "NO" each get one write of
    // false. When the stop fails, nothing is written.
    const Case cases[] = {
        {"absent", std::nullopt, false, 1},
        {"stored false", PropertyList(false), false, 0},
        {"stored true", PropertyList(true), false, 1},
        {"stored text", PropertyList(std::string("NO")), false, 1},
        {"stop fails", PropertyList(true), true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        defaults = {};
        if (c.stored) store(*c.stored);
        process = std::make_shared<Testing::FakeProcess>();
        auto state = make();
        run([&](auto done) { state->restore(false, done); });
        // Set only after `restore`, because `restore` begins with a stop of its own and would fail
        // instead.
        if (c.stopFails) process->stopFailure = std::make_exception_ptr(std::runtime_error("stuck"));
        // In the failing case the stored true flag means `restore` started a persistent child, so
        // the running state must survive the failed stop unchanged.
        const bool runningBefore = state->running();
        run([&](auto done) { state->setEnabled(false, done); });
        EXPECT_EQ(defaults.writes, c.writes);
        EXPECT_FALSE(state->busy());
        EXPECT_EQ(state->sensorFailed(), c.stopFails);
        if (c.stopFails) {
            EXPECT_EQ(state->running(), runningBefore);
            EXPECT_TRUE(state->enabled());
        } else {
            EXPECT_FALSE(state->running());
            EXPECT_FALSE(state->enabled());
            EXPECT_EQ(defaults.values.at("sensorsEnabled.v1"), PropertyList(false));
        }
    }
}

TEST_F(SetupState, ChildrenEndingOnTheirOwn) {
    // A transient child that finishes calls the callback once; nothing is restarted.
    auto state = make();
    run([&](auto done) { state->restore(true, done); });
    process->takeCalls();
    // The fake keeps the ended child recorded. Only the leading stop of the next `restore` clears
    // it, which is why the second start below is not refused as unavailable.
    process->endChild();
    ASSERT_TRUE(pumpUntil([&] { return finished == 1; }));
    EXPECT_FALSE(state->running());
    EXPECT_FALSE(state->sensorFailed());
    // The extra pump shows that the callback fires once and that no restart follows.
    pumpBriefly();
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(process->takeCalls().empty());

    // A persistent child that ends is a failure, and stays stopped.
    store(PropertyList(true));
    auto persistent = make();
    run([&](auto done) { persistent->restore(false, done); });
    process->takeCalls();
    process->endChild();
    ASSERT_TRUE(pumpUntil([&] { return persistent->sensorFailed(); }));
    EXPECT_FALSE(persistent->running());
    pumpBriefly();
    // Still 1: a persistent child's end marks a failure and is never an on-demand finish.
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(process->takeCalls().empty());
}

TEST_F(SetupState, AChildEndingDuringItsStartFailsTheStartAndASecondRequestMeanwhileIsIgnored) {
    auto state = make();
    // Holds the start's completion while the fake already counts the child as alive, so the child
    // can end in the middle of its start.
    process->holdStart = true;
    bool restored = false;
    state->restore(true, [&] { restored = true; });
    ASSERT_TRUE(pumpUntil([&] { return process->alive(); }));
    EXPECT_TRUE(state->busy());

    bool second = false;
    state->setEnabled(true, [&] { second = true; });  // busy: returns at once
    EXPECT_TRUE(second);
    // The child ends while its start is still pending. The state only notes this, and the result
    // shows up when the start completes.
    process->endChild();
    pumpBriefly();
    EXPECT_EQ(finished, 0);  // only `running` and the revision were noted
    // Completing the start without an error still leaves the state failed, because the child has
    // already ended.
    process->releaseStart();
    ASSERT_TRUE(pumpUntil([&] { return restored; }));
    EXPECT_FALSE(state->running());
    EXPECT_TRUE(state->sensorFailed());
    EXPECT_FALSE(state->busy());
    // A single start is recorded, which shows that the ignored `setEnabled` reached the supervisor
    // not at all.
    EXPECT_EQ(process->takeCalls(), (std::vector<std::string>{"stop", "start transient"}));
}

TEST_F(SetupState, ShutdownIgnoresTheStoppedChildsEndAndPassesAFailedStopOn) {
    auto state = make();
    run([&](auto done) { state->restore(true, done); });
    std::optional<std::exception_ptr> result;
    // An empty stop token is never cancelled, so the fake's cancellation branch cannot apply here.
    state->shutdown({}, [&](std::exception_ptr failure) { result = failure; });
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, nullptr);
    EXPECT_FALSE(state->running());
    pumpBriefly();
    // The fake's `stop` ran the transient child's exit callback, and shutdown kept it from
    // counting as a finish.
    EXPECT_EQ(finished, 0);

    // A new fake so that nothing from the first part, such as recorded calls or the held exit
    // callback, carries over.
    process = std::make_shared<Testing::FakeProcess>();
    auto stuck = make();
    run([&](auto done) { stuck->restore(true, done); });
    process->stopFailure = std::make_exception_ptr(std::runtime_error("stuck"));
    result.reset();
    stuck->shutdown({}, [&](std::exception_ptr failure) { result = failure; });
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_NE(*result, nullptr);
    // The failed stop leaves the fake's child alive, and the state still reports it as running and
    // transient.
    EXPECT_TRUE(stuck->running());
    EXPECT_TRUE(stuck->transient());
    process->endChild();  // its revision is outdated now
    pumpBriefly();
    EXPECT_EQ(finished, 0);
    EXPECT_TRUE(stuck->running());
}

TEST_F(SetupState, LoginChangesRecordTheirErrorAndRereadTheStatus) {
    login->current = Status::requiresApproval;
    auto state = make();
    EXPECT_EQ(state->loginStatus(), Status::requiresApproval);
    run([&](auto done) { state->setLogin(true, done); });
    // The fake changes `current`, and the state reads the status again after the change completes.
    EXPECT_EQ(state->loginStatus(), Status::enabled);
    EXPECT_EQ(state->loginError(), std::nullopt);

    login->failure = std::make_exception_ptr(std::runtime_error("autostart folder is read-only"));
    run([&](auto done) { state->setLogin(false, done); });
    // The recorded error is the exception's message text.
    EXPECT_EQ(state->loginError(), "autostart folder is read-only");
    EXPECT_FALSE(state->loginBusy());
    // The fake failed before touching `current`, so the status read back is unchanged.
    EXPECT_EQ(state->loginStatus(), Status::enabled);

    login->current = Status::notRegistered;
    state->refreshLogin();
    // An outside change is seen only once `refreshLogin` reads the status again.
    EXPECT_EQ(state->loginStatus(), Status::notRegistered);
    state->openLoginSettings();
    EXPECT_EQ(login->settingsOpened, 1);
}

TEST_F(SetupState, ObserversHearBeforeEachChange) {
    auto state = make();
    std::vector<bool> busySeen;
    const auto token = state->addWillChangeObserver([&] { busySeen.push_back(state->busy()); });
    run([&](auto done) { state->restore(true, done); });
    // At least two notices arrive: one before `busy` is set and one before it is cleared; any
    // others come in between.
    ASSERT_GE(busySeen.size(), 2u);
    EXPECT_FALSE(busySeen.front());  // told before `busy` was set
    EXPECT_TRUE(busySeen.back());    // told before `busy` was cleared
    EXPECT_TRUE(state->running());
    state->removeWillChangeObserver(token);
    const std::size_t count = busySeen.size();
    state->refreshLogin();
    // After removal no further notice reaches this observer, whether or not `refreshLogin` sends
    // any.
    EXPECT_EQ(busySeen.size(), count);
}

}  // namespace
}  // namespace TessivaneSensors
