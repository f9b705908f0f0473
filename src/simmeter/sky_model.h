#pragma once

// Plausible meter replies for the simulator: a sky that darkens after dusk to about
// 21.5 MPSAS and brightens towards dawn, with a little noise, and a temperature that
// falls slowly through the night.

#include "simmeter/sim_meter.h"

#include <QByteArray>

#include <random>

namespace duskel {

struct SkyState {
    double mpsas;
    double temp;
};

// The sky at local hour (0 to 24, fractional), without noise.
SkyState skyAt(double localHour);

class SkyModel {
public:
    explicit SkyModel(unsigned seed = std::random_device{}());
    // The reply line, in the meter's layout, for the wall-clock instant t.
    QByteArray replyAt(double t);

private:
    std::mt19937 random_;
};

// Answers each request at once with the sky of the moment.
SimMeter::Responder skyResponder();

} // namespace duskel
