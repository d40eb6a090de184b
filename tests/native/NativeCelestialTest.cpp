#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "TessivaneSensors/native/NativeCelestial.h"

using namespace TessivaneSensors;

TEST(NativeCelestial, EccentricAnomalyNormalisesTheMeanAnomaly) {
    for (const double e : {0.0, 0.0167, 0.0549, 0.5}) {
        EXPECT_EQ(NativeCelestial::eccentricAnomaly(0, e), 0.0) << e;
        EXPECT_DOUBLE_EQ(NativeCelestial::eccentricAnomaly(450, e), NativeCelestial::eccentricAnomaly(90, e)) << e;
        EXPECT_DOUBLE_EQ(NativeCelestial::eccentricAnomaly(-90, e), NativeCelestial::eccentricAnomaly(270, e)) << e;
    }
    // Kepler's equation holds after the six steps: E - e sin E = M.
    const double E = NativeCelestial::eccentricAnomaly(100, 0.0549);
    EXPECT_NEAR(E - 0.0549 * std::sin(E), 100 * M_PI / 180, 1e-12);
}

TEST(NativeCelestial, MatchesReferenceInstants) {
    struct Case { const char* when; double unixTime; double sun; double moon; double progress; };
    const Case cases[] = {
        {"2000-01-01 00:00 UTC", 946684800, 279.872, 217.320, 0.8262},
        {"1970-01-01 00:00 UTC", 0, 280.160, 190.680, 0.7514},
    };
    for (const auto& c : cases) {
        const auto l = NativeCelestial::longitudes(c.unixTime);
        EXPECT_NEAR(l.sun, c.sun, 0.001) << c.when;
        EXPECT_NEAR(l.moon, c.moon, 0.001) << c.when;
        EXPECT_NEAR(NativeCelestial::moonCycleProgress(c.unixTime), c.progress, 0.0001) << c.when;
    }

    // New moon of 2000-01-06 18:14 UTC.
    const double newMoon = 947182440;
    const auto l = NativeCelestial::longitudes(newMoon);
    EXPECT_NEAR(l.moon, l.sun, 0.01);
    const double progress = NativeCelestial::moonCycleProgress(newMoon);
    EXPECT_TRUE(progress < 0.0001 || progress > 0.9999) << progress;
}

/// Whether both longitudes at `t` lie in [0, 360) and the moon's progress in [0, 1).
::testing::AssertionResult inTheirRanges(double t) {
    const auto l = NativeCelestial::longitudes(t);
    const double p = NativeCelestial::moonCycleProgress(t);
    if (l.sun >= 0.0 && l.sun < 360.0 && l.moon >= 0.0 && l.moon < 360.0 && p >= 0.0 && p < 1.0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "at " << t << ": sun " << l.sun << ", moon " << l.moon << ", progress " << p;
}

TEST(NativeCelestial, ResultsStayInTheirRanges) {
    // Sweep a wide span of finite times, including far past and future and tiny offsets.
    for (double t = -4e11; t <= 4e11; t += 7.3e8 + 0.123) ASSERT_TRUE(inTheirRanges(t));
    // Far beyond, where the sun's eccentricity drifts past 1 (about +7.6e13 s and -7.4e13 s), up to
    // the largest finite times.
    const double largest = std::numeric_limits<double>::max();
    for (const double t : {7.7e13, -7.5e13, 1e15, -1e15, 1e300, -1e300, largest, -largest}) EXPECT_TRUE(inTheirRanges(t));
    // Just before new moon the moon trails the sun slightly: progress just below 1, never 1.
    const double justBefore = NativeCelestial::moonCycleProgress(947182440 - 3600);
    EXPECT_GT(justBefore, 0.99);
    EXPECT_LT(justBefore, 1.0);
}
