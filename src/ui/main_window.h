// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The main window, and how a reading flows through the program.
//
// The entry point lists the serial ports and builds this window, which lays out its
// 23 controls from the layout table, loads the settings file and mirrors every
// setting into SharedSettings as the user changes it. "Init" opens the chosen port as
// the meter link. "Read" runs read1 on this thread: takeReading (request, fixed wait,
// reply line, parseReply, mpsas2nelm) gives a reading or a failure, which read1 shows
// and, with "Save to file" on, hands to save_reading for the day's data file. "Read
// every" hands the link to a PeriodicRun, whose worker runs readPeriodically with the same
// takeReading; the window's sink (RunSink) posts each reading's values back here and
// saves it, reading the settings from SharedSettings only, and the run's end posts the
// ready state. Closing stops and waits for the run, closes the link and writes the
// settings file.

#include "core/run_flag.h"
#include "meter/meter_link.h"
#include "periodic/periodic_run.h"
#include "settings/shared_settings.h"
#include "ui/control_states.h"
#include "ui/window_layout.h"

#include <QStringList>
#include <QWidget>

#include <array>
#include <chrono>
#include <functional>
#include <memory>

namespace duskel {

struct LoadedSettings;
class RunSink;

struct WindowTimings {
    ReadTimings reading;
    LoopTimings loop;
    std::chrono::milliseconds initSettle{1000}; // after the port opens, before its speed is set
};

// The four values the window shows for a reading, in the order they are set.
struct DisplayValues {
    double mpsas = 0.0;
    double nelm = 0.0;
    double temp = 0.0;
    QString time;
};

// The values the window shows for a reading; the time in the reading-time form.
DisplayValues displayValuesOf(const Reading &reading);

class MainWindow final : public QWidget {
public:
    // Gives the device names of the serial ports present, in any order. It is called
    // once, after the controls exist and before the settings are loaded, so that a
    // slow listing can run meanwhile on another thread.
    struct PortLister {
        explicit PortLister(std::function<QStringList()> lister) : list(std::move(lister)) {}
        std::function<QStringList()> list;
    };

    explicit MainWindow(PortLister portNames, WindowTimings timings = {}, std::function<double()> wallClock = {});
    explicit MainWindow(const QStringList &portNames, WindowTimings timings = {},
                        std::function<double()> wallClock = {});
    ~MainWindow() override;

    void init();
    void read1();
    void stop();
    void select_path();

    // The bound values of the display, as last set.
    double mpsasVar() const { return shown_.mpsas; }
    double nelmVar() const { return shown_.nelm; }
    double tempVar() const { return shown_.temp; }
    // The settings as bound now.
    Settings settings() const { return settings_.snapshot(); }

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend class RunSink;

    template <typename Widget>
    Widget *widget(Control control) const
    {
        return qobject_cast<Widget *>(controls_[static_cast<std::size_t>(control)]);
    }

    void buildControls();
    void connectControls();
    void fillPortList(const QStringList &portNames, const QStringList &networkMeters);
    void setIcon();
    void applySettings(const LoadedSettings &loaded);
    void showBaud(int baud);
    void setControlState(ControlState state);
    void readEvery();
    void showValues(const DisplayValues &values);
    // Appends the reading to the day's data file when "Save to file" is on now; any thread.
    Status saveIfOn(const Reading &reading) const;

    WindowTimings timings_;
    std::function<double()> wallClock_;
    SharedSettings settings_;
    std::unique_ptr<MeterLink> com_;
    RunFlag loopTest_;
    std::unique_ptr<RunSink> sink_;
    std::unique_ptr<PeriodicRun> worker_;
    double fileInterval_ = 1.0; // written at close when the interval field holds no number
    DisplayValues shown_;
    std::array<QWidget *, kControls.size()> controls_{};
};

} // namespace duskel
