// SPDX-License-Identifier: GPL-3.0-or-later
#include "ephemeris.h"

#include <libnova/lunar.h>
#include <libnova/precession.h>
#include <libnova/sidereal_time.h>
#include <libnova/solar.h>
#include <libnova/transform.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

namespace duskel::sky {
namespace {

constexpr double kUnixEpochJd = 2440587.5;
constexpr double kKnotEpochJd = 2451545.0; // J2000.0
// The sun's path is smooth enough for knots four days apart; the moon's needs one a day.
constexpr double kSunKnotDays = 4.0;
constexpr double kMoonKnotDays = 1.0;
// The zenith sweeps 2.5 degrees of right ascension in ten minutes: a cubic through its
// knots that far apart stays within 0.001 of the sine of its galactic latitude.
constexpr double kZenithKnotDays = 600.0 / 86400.0;
// Truncating the lunar series at this size of term keeps the moon within 0.002 degrees
// and makes it thirty times cheaper than the full theory.
constexpr double kMoonPrecision = 1e-5;
// The moon's mean horizontal parallax; its range (0.90 to 1.01) moves the altitude by
// at most 0.06 degrees.
constexpr double kMoonParallaxDeg = 0.9507;
constexpr double kRad = M_PI / 180.0;

// libnova keeps caches in static variables without a lock.
std::mutex &novaLock()
{
    static std::mutex lock;
    return lock;
}

double julianDay(double t) { return t / 86400.0 + kUnixEpochJd; }

// libnova gives both bodies against the equator and equinox of J2000, while the
// sidereal time it turns them to the horizon with is of the date: unless they are
// precessed to the date, the sun sets 80 seconds early in 2024.
Equatorial ofDate(ln_equ_posn j2000, double jd)
{
    ln_equ_posn dated{};
    ln_get_equ_prec(&j2000, jd, &dated);
    return {dated.ra, dated.dec};
}

Equatorial sunAt(double jd)
{
    ln_equ_posn sun{};
    const std::lock_guard lock(novaLock());
    ln_get_solar_equ_coords(jd, &sun);
    return ofDate(sun, jd);
}

Equatorial moonAt(double jd)
{
    ln_equ_posn moon{};
    const std::lock_guard lock(novaLock());
    ln_get_lunar_equ_coords_prec(jd, &moon, kMoonPrecision);
    return ofDate(moon, jd);
}

// An angle brought within 180 degrees of reference, so that right ascensions near 0h
// interpolate without a jump.
double near(double angle, double reference)
{
    while (angle - reference > 180.0)
        angle -= 360.0;
    while (angle - reference < -180.0)
        angle += 360.0;
    return angle;
}

double topocentric(double geocentricAltitude)
{
    return geocentricAltitude -
           std::asin(std::sin(kMoonParallaxDeg * kRad) * std::cos(geocentricAltitude * kRad)) / kRad;
}

double horizontalAltitude(double ra, double dec, double jd, Position where)
{
    ln_equ_posn body{ra, dec};
    ln_lnlat_posn observer{where.longitude, where.latitude};
    ln_hrz_posn horizontal{};
    ln_get_hrz_from_equ(&body, &observer, jd, &horizontal);
    return horizontal.alt;
}

// The lit fraction from the angle between sun and moon as the Earth sees them; the
// phase angle is taken as its supplement, which is off by under 0.2 degrees.
double litFraction(double sunRa, double sunDec, double moonRa, double moonDec)
{
    const double cosElongation =
        std::sin(sunDec * kRad) * std::sin(moonDec * kRad) +
        std::cos(sunDec * kRad) * std::cos(moonDec * kRad) * std::cos((sunRa - moonRa) * kRad);
    return (1.0 - cosElongation) / 2.0;
}

} // namespace

Ephemeris::Ephemeris(Position where, Accuracy accuracy)
    : where_(where), sun_(kSunKnotDays, sunAt),
      moon_(accuracy == Accuracy::Fine ? kMoonKnotDays : 2.0 * kMoonKnotDays, moonAt)
{
}

const Equatorial &Ephemeris::Track::knot(long index)
{
    if (const auto found = knots_.find(index); found != knots_.end())
        return found->second;
    return knots_.emplace(index, compute_(kKnotEpochJd + double(index) * spacing_)).first->second;
}

Equatorial Ephemeris::Track::at(double jd)
{
    const double knots = (jd - kKnotEpochJd) / spacing_;
    const long k = long(std::floor(knots));
    const double u = knots - double(k);
    if (k != around_) {
        for (int i = 0; i < 4; ++i)
            near_[i] = &knot(k - 1 + i);
        around_ = k;
    }
    const Equatorial *const *at = near_;
    // Lagrange's cubic through the knots at -1, 0, 1 and 2.
    const double w[4] = {-u * (u - 1) * (u - 2) / 6.0, (u + 1) * (u - 1) * (u - 2) / 2.0,
                         -(u + 1) * u * (u - 2) / 2.0, (u + 1) * u * (u - 1) / 6.0};
    Equatorial body{0, 0};
    for (int i = 0; i < 4; ++i) {
        body.ra += w[i] * near(at[i]->ra, at[1]->ra);
        body.dec += w[i] * at[i]->dec;
    }
    return body;
}

double Ephemeris::altitude(Equatorial body, double t) const
{
    return horizontalAltitude(body.ra, body.dec, julianDay(t), where_);
}

double Ephemeris::sunAltitude(double t) { return altitude(sun_.at(julianDay(t)), t); }

double Ephemeris::moonAltitude(double t) { return topocentric(altitude(moon_.at(julianDay(t)), t)); }

double Ephemeris::moonFraction(double t)
{
    const Equatorial sun = sun_.at(julianDay(t)), moon = moon_.at(julianDay(t));
    return litFraction(sun.ra, sun.dec, moon.ra, moon.dec);
}

double directSunAltitude(double t, Position where)
{
    const Equatorial sun = sunAt(julianDay(t));
    return horizontalAltitude(sun.ra, sun.dec, julianDay(t), where);
}

double directMoonAltitude(double t, Position where)
{
    ln_equ_posn moon{};
    {
        const std::lock_guard lock(novaLock());
        ln_get_lunar_equ_coords(julianDay(t), &moon);
    }
    const Equatorial dated = ofDate(moon, julianDay(t));
    return topocentric(horizontalAltitude(dated.ra, dated.dec, julianDay(t), where));
}

double Ephemeris::zenithGalacticLatitude(double t)
{
    const double knots = (julianDay(t) - kKnotEpochJd) / kZenithKnotDays;
    const long k = long(std::floor(knots));
    const double u = knots - double(k);
    if (k != zenithAround_) {
        for (int i = 0; i < 4; ++i) {
            const long index = k - 1 + i;
            auto found = zenithKnots_.find(index);
            if (found == zenithKnots_.end()) {
                const double at = (kKnotEpochJd + double(index) * kZenithKnotDays - kUnixEpochJd) * 86400.0;
                found =
                    zenithKnots_.emplace(index, std::sin(directZenithGalacticLatitude(at, where_) * kRad)).first;
            }
            zenithNear_[i] = found->second;
        }
        zenithAround_ = k;
    }
    const double w[4] = {-u * (u - 1) * (u - 2) / 6.0, (u + 1) * (u - 1) * (u - 2) / 2.0,
                         -(u + 1) * u * (u - 2) / 2.0, (u + 1) * u * (u - 1) / 6.0};
    double sine = 0.0;
    for (int i = 0; i < 4; ++i)
        sine += w[i] * zenithNear_[i];
    return std::asin(std::clamp(sine, -1.0, 1.0)) / kRad;
}

double directZenithGalacticLatitude(double t, Position where)
{
    const double jd = julianDay(t);
    const std::lock_guard lock(novaLock());
    // Hours of sidereal time at Greenwich, the longitude east added.
    ln_equ_posn zenith{std::fmod(ln_get_apparent_sidereal_time(jd) * 15.0 + where.longitude + 720.0, 360.0),
                       where.latitude};
    ln_equ_posn j2000{};
    ln_get_equ_prec2(&zenith, jd, kKnotEpochJd, &j2000);
    ln_gal_posn galactic{};
    ln_get_gal_from_equ2000(&j2000, &galactic);
    return galactic.b;
}

double directMoonFraction(double t)
{
    const std::lock_guard lock(novaLock());
    return ln_get_lunar_disk(julianDay(t));
}

} // namespace duskel::sky
