/*
 * Checks that compareVersions orders version strings by the numeric value of their digit runs,
 * giving -1, 0 or 1, and that swapping its two arguments negates the result.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/VersionComparison.h"

namespace TessivaneSensors {
namespace {

TEST(VersionComparison, OrdersDigitRunsByValue) {
    struct Case {
        const char* left;
        const char* right;
        int order;
    };
    // Leading zeros do not count, so "1.02" equals "1.2"; a version that extends another is
    // greater, and runs too long for any integer type still compare.
    for (const Case& c : std::vector<Case>{{"1.10", "1.9", 1},
                                           {"1.2.1", "1.2", 1},
                                           {"1.2", "1.2.1", -1},
                                           {"2.0", "2.0", 0},
                                           {"10", "9", 1},
                                           {"1.02", "1.2", 0},
                                           {"99999999999999999999999", "99999999999999999999998", 1},
                                           {"", "1", -1}}) {
        SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
        EXPECT_EQ(compareVersions(c.left, c.right), c.order);
        // Asking both ways catches a comparison that is not antisymmetric.
        EXPECT_EQ(compareVersions(c.right, c.left), -c.order);
    }
}

}  // namespace
}  // namespace TessivaneSensors
