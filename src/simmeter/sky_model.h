// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Plausible meter replies for the simulator: the sky of a place under the real sun and
// moon. Twilight brightens it by the sun's depth below the horizon, the moon by its
// phase and altitude; from night to night the dark sky drifts a little, and now and
// then clouds pass and light it with the glow of distant towns. Clouds and drift
// follow from the seed and the time alone, so a seeded model gives the same sky
// whenever it is asked.

#include "simmeter/sim_meter.h"
#include "sky/ephemeris.h"

#include <QByteArray>

#include <cstdint>
#include <random>

namespace duskel {

// Where the simulated meter stands unless it is told otherwise: a rural site in
// central Europe.
inline constexpr sky::Position kSimulatedSite{52.0, 12.5};

// How the simulated sky and meter change over the years, counted from kSkyTrendEpoch:
// the knobs of a long-term trend that an analysis is to find again.
inline constexpr double kSkyTrendEpoch = 1577836800.0; // 2020-01-01T00:00Z
struct SkyTrends {
    double brighteningPerYear = 0.0;     // MPSAS a year the dark sky loses to artificial light
    double sensitivityLossPerYear = 0.0; // MPSAS a year the meter reads fainter, its window yellowing
    double milkyWayAtPlane = 0.0;        // MPSAS the Milky Way brightens the dark zenith by at its plane
};

struct SkyState {
    double mpsas;
    double temp;
};

class SkyModel {
public:
    explicit SkyModel(std::uint64_t seed = std::random_device{}(), sky::Position where = kSimulatedSite,
                      SkyTrends trends = {});

    // The sky at the wall-clock instant t, without the meter's noise and ageing.
    SkyState skyAt(double t);
    // What the meter reads at t: the sky with its noise and ageing.
    SkyState measuredAt(double t);
    // How cloudy it is at t: 0 clear to 1 overcast.
    double cloudAt(double t) const;
    // The reply line, in the meter's layout, for the instant t, with noise.
    QByteArray replyAt(double t);

private:
    double unitRandom(std::uint64_t stream, std::int64_t index) const;

    std::uint64_t seed_;
    sky::Ephemeris sky_;
    SkyTrends trends_;
    std::mt19937_64 noise_;
};

// Answers each request at once with the sky of the moment.
SimMeter::Responder skyResponder(std::uint64_t seed = std::random_device{}(), sky::Position where = kSimulatedSite,
                                 SkyTrends trends = {});

} // namespace duskel
