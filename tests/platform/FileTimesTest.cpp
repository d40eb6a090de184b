/*
 * Checks that FileTimes taken from a stat record compare equal exactly when the size, modification
 * time and status-change time all match to the nanosecond. Other fields, such as inode, mode or
 * access time, must not affect the result. Each case copies one base record, applies a single
 * change, and compares the two.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/FileTimes.h"

namespace TessivaneSensors {
namespace {

TEST(FileTimes, DiffersInTheSizeOrEitherTimeToTheNanosecondAndInNothingElse) {
    struct stat base {};
    base.st_size = 4096;
    base.st_mtim = {1700000000, 123456789};
    base.st_ctim = {1700000001, 987654321};
    base.st_ino = 7;
    struct Case {
        const char* name;
        void (*change)(struct stat&);
        bool same;
    };
    const Case cases[] = {
        {"unchanged", [](struct stat&) {}, true},
        {"another inode, mode and access time", [](struct stat& st) {
             // These are fields FileTimes must ignore, so changing all of them at once still has
             // to compare equal.
             st.st_ino = 8;
             st.st_mode = 0600;
             st.st_atim.tv_sec = 5;
         }, true},
        {"one byte more", [](struct stat& st) { ++st.st_size; }, false},
        {"modified a nanosecond later", [](struct stat& st) { ++st.st_mtim.tv_nsec; }, false},
        {"modified a second later", [](struct stat& st) { ++st.st_mtim.tv_sec; }, false},
        {"changed a nanosecond later", [](struct stat& st) { ++st.st_ctim.tv_nsec; }, false},
        {"changed a second later", [](struct stat& st) { ++st.st_ctim.tv_sec; }, false},
    };
    for (const Case& c : cases) {
        struct stat now = base;
        c.change(now);
        EXPECT_EQ(FileTimes::of(now) == FileTimes::of(base), c.same) << c.name;
        // Both operators are checked, so a != that is not the negation of == fails the case.
        EXPECT_EQ(FileTimes::of(now) != FileTimes::of(base), !c.same) << c.name;
    }
}

}  // namespace
}  // namespace TessivaneSensors
