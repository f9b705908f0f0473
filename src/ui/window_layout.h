// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The window's 23 controls in creation order (a control created later lies above the
// earlier ones where they overlap), with their texts and boxes. Positions are
// fractions of the client area; a size is either pixels or a fraction.

#include <QRect>
#include <QSize>

#include <array>

namespace duskel {

inline constexpr QSize kClientArea{400, 350};

enum class ControlKind { Label, ComboBox, Button, CheckBox, LineEdit };

// A fraction given in hundredths (0.13 is 13), or pixels.
struct Extent {
    int value;
    bool pixels;
};
constexpr Extent px(int pixels) { return {pixels, true}; }
constexpr Extent hundredths(int h) { return {h, false}; }

struct ControlEntry {
    const char *name;
    ControlKind kind;
    const char *text;
    int x; // hundredths of the width
    int y; // hundredths of the height
    Extent width;
    Extent height;
};

inline constexpr std::array<ControlEntry, 23> kControls{{
    {"Label1", ControlKind::Label, "Port", 4, 3, px(30), px(21)},
    {"TCombobox1", ControlKind::ComboBox, "", 13, 3, hundredths(30), hundredths(6)},
    {"Label2", ControlKind::Label, "Baudrate", 48, 3, px(63), px(21)},
    {"TCombobox2", ControlKind::ComboBox, "", 65, 3, hundredths(30), hundredths(6)},
    {"Button1", ControlKind::Button, "Init", 33, 11, px(127), px(29)},
    {"Checkbutton1", ControlKind::CheckBox, "Save to file", 4, 21, hundredths(40), hundredths(6)},
    {"Checkbutton3", ControlKind::CheckBox, "Unihedron CSV", 30, 21, hundredths(40), hundredths(6)},
    {"Checkbutton2", ControlKind::CheckBox, "New file after midnight", 60, 21, hundredths(50), hundredths(6)},
    {"Label3", ControlKind::Label, "Path", 4, 29, px(40), px(21)},
    {"Entry1", ControlKind::LineEdit, "", 15, 29, hundredths(81), px(23)},
    {"Button2", ControlKind::Button, "Read", 4, 40, px(59), px(29)},
    {"Button3", ControlKind::Button, "Read every", 22, 40, px(100), px(29)},
    {"Entry2", ControlKind::LineEdit, "", 50, 41, hundredths(15), px(23)},
    {"Label4", ControlKind::Label, "minutes", 66, 41, px(57), px(21)},
    {"Button4", ControlKind::Button, "Stop", 82, 40, px(55), px(29)},
    {"Label5", ControlKind::Label, "MPSAS", 4, 54, px(85), px(33)},
    {"Entry3", ControlKind::LineEdit, "", 30, 54, hundredths(66), px(33)},
    {"Label6", ControlKind::Label, "NELM", 4, 68, px(41), px(21)},
    {"Entry4", ControlKind::LineEdit, "", 30, 68, hundredths(66), px(23)},
    {"Label7", ControlKind::Label, "Temperature", 4, 78, px(88), px(21)},
    {"Entry5", ControlKind::LineEdit, "", 30, 78, hundredths(66), px(23)},
    {"Label8", ControlKind::Label, "Time", 4, 88, px(37), px(21)},
    {"Entry6", ControlKind::LineEdit, "", 30, 88, hundredths(66), px(23)},
}};

// The controls by name, in the order of kControls.
enum class Control : std::size_t {
    Label1,
    TCombobox1,
    Label2,
    TCombobox2,
    Button1,
    Checkbutton1,
    Checkbutton3,
    Checkbutton2,
    Label3,
    Entry1,
    Button2,
    Button3,
    Entry2,
    Label4,
    Button4,
    Label5,
    Entry3,
    Label6,
    Entry4,
    Label7,
    Entry5,
    Label8,
    Entry6,
};

constexpr const ControlEntry &entryOf(Control control) { return kControls[static_cast<std::size_t>(control)]; }

namespace detail {
constexpr bool sameName(const char *a, const char *b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}
} // namespace detail
static_assert(detail::sameName(entryOf(Control::Label1).name, "Label1") &&
                  detail::sameName(entryOf(Control::Button1).name, "Button1") &&
                  detail::sameName(entryOf(Control::Checkbutton3).name, "Checkbutton3") &&
                  detail::sameName(entryOf(Control::Entry2).name, "Entry2") &&
                  detail::sameName(entryOf(Control::Entry6).name, "Entry6"),
              "Control must follow the order of kControls");

// The control's box in pixels: a position is its fraction of the client area rounded
// to the nearest pixel, halves going up; a fractional size is the far edge, rounded
// the same way, minus the near edge.
QRect pixelBox(const ControlEntry &control, QSize client = kClientArea);

// The speeds the speed list offers, in this order.
inline constexpr std::array<int, 9> kSpeeds{9600, 14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000};

// Controls shown in the toolkit's default family at this size.
inline constexpr int kLargeFontPoints = 18;

} // namespace duskel
