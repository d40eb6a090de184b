#pragma once

// Sun and moon positions by a low-precision analytic method: orbital elements that change
// linearly with time, Kepler's equation solved by six Newton steps, and twelve periodic
// corrections of the moon's longitude. Pure functions without state or allocation.

namespace TessivaneSensors::NativeCelestial {

/// Ecliptic longitudes in degrees, each in [0, 360).
struct Longitudes {
    double sun = 0;
    double moon = 0;
};

/// The longitudes of the sun and the moon at `unixTime` (seconds since 1970-01-01 UTC).
Longitudes longitudes(double unixTime);

/// The moon's progress through its cycle of phases at `unixTime`, in [0, 1): 0 at new moon
/// (equal longitudes), 0.5 at full moon, growing with the moon's lead over the sun.
double moonCycleProgress(double unixTime);

/// The eccentric anomaly in radians for a mean anomaly in degrees (any value) and an
/// eccentricity (exposed for tests).
double eccentricAnomaly(double meanAnomalyDegrees, double eccentricity);

}  // namespace TessivaneSensors::NativeCelestial
