// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Where the sun and the moon stand, seen from a place on the Earth at an instant.
//
// The positions come from libnova. Its theory of the moon takes milliseconds per
// instant, so each body is computed at knots (the moon's a day apart, the sun's four
// days) and interpolated between them, cubic through four knots: within 0.01 degrees
// of libnova's own values, at under a microsecond an instant. Instants are seconds
// since the epoch, UTC.

#include "core/failure.h"
#include "core/geo_position.h"

#include <climits>
#include <map>
#include <string_view>

namespace duskel::sky {

// Decimal degrees, north and east positive; parseGeoPosition reads one.
using Position = GeoPosition;

// Right ascension and declination, degrees.
struct Equatorial {
    double ra, dec;
};

class Ephemeris {
public:
    // Within 0.01 degrees, or, Coarse, within about 0.1 degrees (the moon's knots two
    // days apart) at half the cost of the moon's knots: enough to outline when it is up.
    enum class Accuracy { Fine, Coarse };
    explicit Ephemeris(Position where, Accuracy accuracy = Accuracy::Fine);

    Position position() const { return where_; }
    // Degrees above the horizon, without refraction.
    double sunAltitude(double t);
    // Degrees above the horizon as seen from the place (the moon's parallax applied).
    double moonAltitude(double t);
    // The lit part of the moon's disk, 0 at new moon to 1 at full moon.
    double moonFraction(double t);
    // The galactic latitude of the zenith, degrees: how far the Milky Way's plane stands
    // from overhead. Its sine is interpolated between knots ten minutes apart, within
    // 0.01 degrees of directZenithGalacticLatitude.
    double zenithGalacticLatitude(double t);

private:
    class Track {
    public:
        using Compute = Equatorial (*)(double jd);
        Track(double spacingDays, Compute compute) : spacing_(spacingDays), compute_(compute) {}
        Equatorial at(double jd);

    private:
        const Equatorial &knot(long index);
        double spacing_;
        Compute compute_;
        std::map<long, Equatorial> knots_; // its elements stay where they are
        long around_ = LONG_MIN;           // the knot the last instant followed, and its four
        const Equatorial *near_[4] = {};
    };
    double altitude(Equatorial body, double t) const;

    Position where_;
    Track sun_, moon_;
    std::map<long, double> zenithKnots_; // sine of the zenith's galactic latitude
    long zenithAround_ = LONG_MIN;
    double zenithNear_[4] = {};
};

// libnova's values without interpolation, for checking the interpolated ones.
double directSunAltitude(double t, Position where);
double directMoonAltitude(double t, Position where);
double directMoonFraction(double t);
// The zenith (the local sidereal time and the latitude, of the date) precessed to J2000
// and turned to galactic coordinates by libnova. libnova's ln_get_gal_from_equ takes
// B1950 positions and ln_get_gal_from_equ2000 J2000 ones; the two differ by up to 0.7
// degrees at the pole.
double directZenithGalacticLatitude(double t, Position where);

} // namespace duskel::sky
