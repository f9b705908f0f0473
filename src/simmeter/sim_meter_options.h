// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// duskel_meter_sim's command line: what the simulated meter is to be, read whole
// before anything starts.

#include "core/command_line.h"
#include "core/failure.h"
#include "core/listen_address.h"
#include "simmeter/sky_model.h"
#include "sky/ephemeris.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <optional>

namespace duskel {

inline constexpr std::chrono::milliseconds kLongestSimReplyDelay{600000};

struct SimMeterOptions {
    std::optional<QString> link;             // a symbolic link to the pseudo-terminal
    std::optional<ListenAddress> tcp;        // a network meter instead
    sky::Position site;                      // where its sky is seen from
    std::optional<std::uint64_t> seed;       // none: a new sky each time
    std::chrono::milliseconds replyDelay{0}; // before each answer
    std::optional<std::uint32_t> serial;     // none: kSimSerialNumber
    SkyTrends trends;                        // none unless asked for
};

struct ParsedSimMeterCommandLine {
    ProgramRequest request = ProgramRequest::Run;
    SimMeterOptions options;
};

// arguments with the program's name first. A failure is bad usage: one line that
// names the problem.
Expected<ParsedSimMeterCommandLine> parseSimMeterCommandLine(const QStringList &arguments);

// The usage text that --help prints and bad usage repeats.
QString simMeterUsage();

} // namespace duskel
