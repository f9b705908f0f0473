// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The window's part of the test fixtures: a window ready to talk to a simulated meter
// with shortened waits, and its controls by name.

#include "test_support.h"
#include "ui/main_window.h"

#include <QString>

namespace duskel::test {

// Waits short enough for the suite, long enough for the simulated meter.
WindowTimings fastTimings();

// The window's controls by objectName.
template <typename Widget>
Widget *control(QWidget &window, const char *name)
{
    return window.findChild<Widget *>(QString::fromLatin1(name));
}

// Which of Init, Read, Read every and Stop are enabled and whether the interval field
// is editable, as "1110 rw".
QString stateOf(QWidget &window);
inline const QString kStartState = QStringLiteral("1000 rw");
inline const QString kReadyState = QStringLiteral("1110 rw");
inline const QString kSingleReadingState = QStringLiteral("0000 rw");
inline const QString kPeriodicState = QStringLiteral("0001 ro");

// Chooses port in the port list and presses Init.
void initOn(MainWindow &window, const QString &port);
void click(QWidget &window, const char *buttonName);

} // namespace duskel::test
