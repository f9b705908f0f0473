// SPDX-License-Identifier: GPL-3.0-or-later
#include "window_support.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace duskel::test {

// Only these four waits are shortened; every other field keeps the value a default-made
// WindowTimings has.
WindowTimings fastTimings()
{
    WindowTimings timings;
    timings.reading.replyWait = std::chrono::milliseconds(30);
    timings.reading.replyTimeout = std::chrono::milliseconds(300);
    timings.loop.check = std::chrono::milliseconds(100);
    timings.initSettle = std::chrono::milliseconds(5);
    return timings;
}

// Digits follow Button1 to Button4 in order, 1 for enabled, then the Entry2 field's mode: Button1
// to Button3 enabled and Entry2 editable give "1110 rw", which is kReadyState.
QString stateOf(QWidget &window)
{
    QString state;
    for (const char *name : {"Button1", "Button2", "Button3", "Button4"})
        state += control<QPushButton>(window, name)->isEnabled() ? u'1' : u'0';
    return state + QLatin1String(control<QLineEdit>(window, "Entry2")->isReadOnly() ? " ro" : " rw");
}

void initOn(MainWindow &window, const QString &port)
{
    auto *ports = control<QComboBox>(window, "TCombobox1");
    const int index = ports->findText(port);
    // findText matches the whole text exactly and gives -1 when no entry has it; the run stops
    // there rather than pressing Init on another port.
    if (index < 0)
        qFatal("port %s is not listed", qPrintable(port));
    ports->setCurrentIndex(index);
    click(window, "Button1");
}

void click(QWidget &window, const char *buttonName)
{
    auto *button = control<QPushButton>(window, buttonName);
    if (!button)
        qFatal("no button %s", buttonName);
    QTest::mouseClick(button, Qt::LeftButton);
}

} // namespace duskel::test
