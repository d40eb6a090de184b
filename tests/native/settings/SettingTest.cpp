/*
 * Checks Setting, a typed value bound to one key of a UserDefaults store, against a fresh store in
 * a temporary folder for each test. Values are written through a Setting, through saveSetting, or
 * through a second UserDefaults over the same path and suite standing for another writer. Draining
 * the main executor then lets posted change callbacks run, and each View counts the callbacks it
 * received. The temporary-settings state is cleared around every test. Tests that call reset()
 * check that writes stay out of the real store and that notices reach only the bindings they
 * concern.
 */
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "TessivaneSensors/native/settings/NativeTemporarySettings.h"
#include "TessivaneSensors/native/settings/Setting.h"
#include "TessivaneSensors/native/settings/SettingStore.h"
#include "TessivaneSensors/platform/runtime/MainExecutor.h"
#include "support/TestSupport.h"

using namespace TessivaneSensors;
using Testing::TempDir;

namespace {

/// A view that counts its redraw requests; they arrive on the main executor.
struct View {
    // The counter sits behind a shared pointer so each callback made by onChange holds its own
    // reference to it rather than a pointer into the View.
    std::shared_ptr<std::atomic<int>> redraws = std::make_shared<std::atomic<int>>(0);
    std::function<void()> onChange() {
        auto counter = redraws;
        return [counter] {
            // Fails the test if a redraw runs off the main thread, so every count also shows where
            // the callback ran.
            EXPECT_TRUE(MainExecutor::shared().isMainThread());
            ++*counter;
        };
    }
    int count() const { return redraws->load(); }
};

/// Runs the main executor long enough for posted redraws to run.
void drainMain() { MainExecutor::shared().runFor(0.2); }

class SettingBinding : public ::testing::Test {
protected:
    // Clearing before and after each test keeps one test's temporary mode or pending notices from
    // reaching the next; tests that want temporary mode call reset() themselves.
    void SetUp() override { NativeTemporarySettings::resetForTesting(); }
    void TearDown() override { NativeTemporarySettings::resetForTesting(); }

    // Declared before store so the folder exists when store is built from its path.
    TempDir temp;
    UserDefaults store{temp / "prefs", "com.example.binding"};
};

}  // namespace

TEST_F(SettingBinding, ReadsTheStoredValueOnlyWhenItHasTheBoundType) {
    Setting<std::int64_t> count(5, "count", &store);
    Setting<bool> flag(true, "flag", &store);
    Setting<double> ratio(0.5, "ratio", &store);
    Setting<std::string> name("none", "name", &store);
    // Has no initial value, so it reads as nullopt until the key holds a string.
    Setting<std::optional<std::string>> note("note", &store);

    // Nothing stored: the initial values, and nothing is written.
    EXPECT_EQ(count.wrappedValue(), 5);
    EXPECT_TRUE(flag.wrappedValue());
    EXPECT_EQ(ratio.wrappedValue(), 0.5);
    EXPECT_EQ(name.wrappedValue(), "none");
    EXPECT_EQ(note.wrappedValue(), std::nullopt);
    // Reading a missing key returns the initial value without storing it.
    EXPECT_TRUE(store.dictionaryRepresentation().empty());

    // Another type: the initial value, and the stored value stays.
    store.set(PropertyList("12"), "count");
    // An integer 1 is not read as a bool, so flag keeps true.
    store.set(PropertyList(1), "flag");
    store.set(PropertyList(42), "name");
    EXPECT_EQ(count.wrappedValue(), 5);
    EXPECT_TRUE(flag.wrappedValue());
    EXPECT_EQ(name.wrappedValue(), "none");
    EXPECT_EQ(store.object("count"), PropertyList("12"));

    // Writes 7, then modify adds 1, so the store holds the integer 8 in place of the string "12".
    count.setWrappedValue(7);
    count.modify([](std::int64_t& v) { v += 1; });
    EXPECT_EQ(store.object("count"), PropertyList(8));
    store.set(PropertyList(3), "ratio");
    // An integer stored under ratio is read by the double setting as 3.0.
    EXPECT_EQ(ratio.wrappedValue(), 3.0);

    note.setWrappedValue(std::string("text"));
    EXPECT_EQ(note.wrappedValue(), "text");
    auto binding = note.projectedValue();
    // Writing nullopt through the binding removes the key, so the store reports no object for it.
    binding.set(std::nullopt);
    EXPECT_EQ(binding.get(), std::nullopt);
    EXPECT_EQ(store.object("note"), std::nullopt);
}

TEST_F(SettingBinding, ExplicitStoreWinsOverTheEnvironment) {
    UserDefaults inherited(temp / "prefs", "com.example.inherited");
    // a has no store of its own and uses the one the environment carries; b's explicit store is
    // used although the same environment is passed.
    const SettingEnvironment below = SettingEnvironment{}.settingsDefaults(inherited);
    View fromEnvironment, explicitStore;
    Setting<std::string> a("", "key", nullptr, below, fromEnvironment.onChange());
    Setting<std::string> b("", "key", &store, below, explicitStore.onChange());

    a.setWrappedValue("inherited");
    b.setWrappedValue("explicit");
    EXPECT_EQ(inherited.object("key"), PropertyList("inherited"));
    EXPECT_EQ(store.object("key"), PropertyList("explicit"));

    // Each observes the store it reads.
    drainMain();
    // Counts are taken after draining so redraws from the two writes above are left out.
    const int before = fromEnvironment.count();
    const int beforeExplicit = explicitStore.count();
    // Only a, which reads this suite, redraws; b's store is a different suite.
    UserDefaults(temp / "prefs", "com.example.inherited").set(PropertyList("other writer"), "key");
    drainMain();
    EXPECT_EQ(fromEnvironment.count(), before + 1);
    EXPECT_EQ(explicitStore.count(), beforeExplicit);
    EXPECT_EQ(a.wrappedValue(), "other writer");
}

TEST_F(SettingBinding, NormalModeRedrawsOnWritesOfTheKeyByAnyWriter) {
    View view, otherKey;
    Setting<bool> flag(false, "flag", &store, {}, view.onChange());
    Setting<bool> other(false, "other", &store, {}, otherKey.onChange());
    // The write here and the removal by another instance each give one redraw, 2 in all; the
    // binding for "other" sees neither.
    saveSetting("flag", PropertyList(true), store, std::nullopt);
    UserDefaults(temp / "prefs", "com.example.binding").set(std::nullopt, "flag");
    drainMain();
    EXPECT_EQ(view.count(), 2);
    EXPECT_EQ(otherKey.count(), 0);
}

TEST_F(SettingBinding, TemporaryModeRedrawsOnMatchingNotices) {
    NativeTemporarySettings::reset();
    View first, second, otherKey;
    Setting<std::int64_t> a(0, "count", &store, {}, first.onChange());
    Setting<std::int64_t> b(0, "count", &store, {}, second.onChange());
    Setting<std::int64_t> c(0, "other", &store, {}, otherKey.onChange());

    a.setWrappedValue(3);
    drainMain();
    // b reads the value a wrote because both use the same key in the temporary state.
    EXPECT_EQ(b.wrappedValue(), 3);
    EXPECT_EQ(first.count(), 1);
    EXPECT_EQ(second.count(), 1);
    EXPECT_EQ(otherKey.count(), 0);
    EXPECT_TRUE(store.dictionaryRepresentation().empty()) << "the real store is not written";

    // A whole-store replacement concerns no binding; reset concerns every one.
    saveSetting(std::nullopt, PropertyList(PropertyList::Dictionary{{"count", 9}}), store, std::string("d"));
    drainMain();
    EXPECT_EQ(first.count() + second.count() + otherKey.count(), 2);
    // reset() notifies every binding, adding one redraw to each.
    NativeTemporarySettings::reset();
    drainMain();
    EXPECT_EQ(first.count(), 2);
    EXPECT_EQ(second.count(), 2);
    EXPECT_EQ(otherKey.count(), 1);
}

TEST_F(SettingBinding, NoticeAfterTheViewIsGoneDoesNothing) {
    NativeTemporarySettings::reset();
    View view;
    {
        // Destroyed at the end of this scope, before any write or reset.
        Setting<std::string> gone("", "key", &store, {}, view.onChange());
    }
    saveSetting("key", PropertyList("v"), store, std::nullopt);
    NativeTemporarySettings::reset();
    drainMain();
    // Neither the write nor the reset reaches the destroyed binding's callback.
    EXPECT_EQ(view.count(), 0);
}
