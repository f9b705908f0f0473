// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace duskel {

// The states of the four buttons and the interval field.
enum class ControlState { Start, Ready, SingleReading, Periodic };

struct ControlStateRow {
    bool init;             // Button1 enabled
    bool read;             // Button2 enabled
    bool readEvery;        // Button3 enabled
    bool stop;             // Button4 enabled
    bool intervalEditable; // Entry2 editable
};

constexpr ControlStateRow controlsIn(ControlState state)
{
    switch (state) {
    case ControlState::Start:
        return {true, false, false, false, true};
    case ControlState::Ready:
        return {true, true, true, false, true};
    case ControlState::SingleReading:
        return {false, false, false, false, true};
    case ControlState::Periodic:
        return {false, false, false, true, false};
    }
    return {true, false, false, false, true};
}

} // namespace duskel
