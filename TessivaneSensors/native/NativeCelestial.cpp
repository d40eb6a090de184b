#include "TessivaneSensors/native/NativeCelestial.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace TessivaneSensors::NativeCelestial {
namespace {

constexpr double rad = std::numbers::pi / 180.0;

/// The largest eccentricity below 1: the size the sun's is held at where its drift passes 1.
constexpr double heldEccentricity = 1.0 - std::numeric_limits<double>::epsilon() / 2;

double normalized(double degrees) {
    double result = std::fmod(std::fmod(degrees, 360.0) + 360.0, 360.0);
    // A tiny negative input can round up to exactly 360 after the addition.
    if (result >= 360.0) result = 0.0;
    return result;
}

}  // namespace

double eccentricAnomaly(double meanAnomalyDegrees, double eccentricity) {
    const double e = eccentricity;
    const double mr = (normalized(meanAnomalyDegrees) * std::numbers::pi) / 180.0;
    double E = mr + e * std::sin(mr) * (1.0 + e * std::cos(mr));
    for (int step = 0; step < 6; ++step) {
        E = E - (E - e * std::sin(E) - mr) / (1.0 - e * std::cos(E));
    }
    return E;
}

Longitudes longitudes(double unixTime) {
    const double d = unixTime / 86400.0 + 2440587.5 - 2451543.5;

    // The sun.
    const double sunW = 282.9404 + 4.70935e-5 * d;
    const double sunM = 356.047 + 0.9856002585 * d;
    const auto sunAt = [&](double sunE) {
        const double sunEA = eccentricAnomaly(sunM, sunE);
        const double sxv = std::cos(sunEA) - sunE;
        const double syv = std::sqrt(1.0 - sunE * sunE) * std::sin(sunEA);
        const double sv = std::atan2(syv, sxv);
        const double sr = std::sqrt(sxv * sxv + syv * syv);
        const double sunTrue = sv + sunW * rad;
        return normalized(std::atan2(sr * std::sin(sunTrue), sr * std::cos(sunTrue)) / rad);
    };
    // The eccentricity's linear drift passes 1 in size some 2.4 million years from now (about
    // 7.6e13 s) and 2.3 million years ago (about -7.4e13 s), where the orbit is no ellipse and
    // the formula gives no number. There, and only where the result is not finite, the
    // eccentricity is held just inside the edge, so every finite time has a longitude.
    const double sunE = 0.016709 - 1.151e-9 * d;
    double sun = sunAt(sunE);
    if (!std::isfinite(sun)) sun = sunAt(std::clamp(sunE, -heldEccentricity, heldEccentricity));

    // The moon in its orbit.
    const double moonN = 125.1228 - 0.0529538083 * d;
    const double moonW = 318.0634 + 0.1643573223 * d;
    const double moonM = 115.3654 + 13.0649929509 * d;
    const double moonEA = eccentricAnomaly(moonM, 0.0549);
    const double mxv = (std::cos(moonEA) - 0.0549) * 60.2666;
    const double myv = (60.2666 * std::sqrt(0.99698599)) * std::sin(moonEA);
    const double mv = std::atan2(myv, mxv);
    const double mr = std::sqrt(mxv * mxv + myv * myv);

    // To the ecliptic.
    const double nr = moonN * rad;
    const double ir = 5.1454 * rad;
    const double u = mv + moonW * rad;
    const double xh = mr * (std::cos(nr) * std::cos(u) - std::sin(nr) * std::sin(u) * std::cos(ir));
    const double yh = (std::sin(nr) * std::cos(u) + std::cos(nr) * std::sin(u) * std::cos(ir)) * mr;
    const double uncorrected = std::atan2(yh, xh) / rad;

    // Periodic corrections.
    const double ms = sunM * rad;
    const double mm = moonM * rad;
    const double lm = moonM + moonW + moonN;
    const double D = (lm - sunM - sunW) * rad;
    const double F = (lm - moonN) * rad;
    double correction = 0.0;
    correction += -1.274 * std::sin(mm - 2 * D);
    correction += 0.658 * std::sin(2 * D);
    correction += -0.186 * std::sin(ms);
    correction += -0.059 * std::sin(2 * mm - 2 * D);
    correction += -0.057 * std::sin(mm - 2 * D + ms);
    correction += 0.053 * std::sin(mm + 2 * D);
    correction += 0.046 * std::sin(2 * D - ms);
    correction += 0.041 * std::sin(mm - ms);
    correction += -0.035 * std::sin(D);
    correction += -0.031 * std::sin(mm + ms);
    correction += -0.015 * std::sin(2 * F - 2 * D);
    correction += 0.011 * std::sin(mm - 4 * D);

    return Longitudes{sun, normalized(uncorrected + correction)};
}

double moonCycleProgress(double unixTime) {
    const Longitudes l = longitudes(unixTime);
    double progress = std::fmod(l.moon - l.sun + 360.0, 360.0) / 360.0;
    // Guard the documented range against rounding at the boundaries.
    if (progress >= 1.0) progress = 0.0;
    if (progress < 0.0) progress = 0.0;
    return progress;
}

}  // namespace TessivaneSensors::NativeCelestial
