#pragma once

// The main window, and how a reading flows through the program.
//
// The entry point lists the serial ports and builds this window, which lays out its
// 23 controls, loads the settings file and mirrors every setting into SharedSettings
// as the user changes it. "Init" opens the chosen port as the meter link. "Read" runs
// read1 on this thread: request, fixed wait, reply line, parsed by parseReply, NELM by
// mpsas2nelm, shown here and, with "Save to file" on, appended by save_reading to the
// day's data file. "Read every" hands the link to a PeriodicRun, whose worker runs the
// same read1 with block false: it reads settings from SharedSettings only and posts
// the display values and the final ready state back here. Closing stops and waits for
// the run, closes the link and writes the settings file.

#include "meter/meter_link.h"
#include "meter/read_one.h"
#include "periodic/periodic_run.h"
#include "periodic/read_loop.h"
#include "settings/shared_settings.h"
#include "ui/control_states.h"

#include <QStringList>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace duskel {

struct LoadedSettings;

struct WindowTimings {
    ReadTimings reading;
    LoopTimings loop;
    std::chrono::milliseconds initSettle{1000}; // after the port opens, before its speed is set
};

class MainWindow final : public QWidget, private ReadingPanel {
public:
    // Gives the device names of the serial ports present, in any order. It is called
    // once, after the controls exist and before the settings are loaded, so that a
    // slow listing can run meanwhile on another thread.
    struct PortLister {
        explicit PortLister(std::function<QStringList()> lister) : list(std::move(lister)) {}
        std::function<QStringList()> list;
    };

    explicit MainWindow(PortLister portNames, WindowTimings timings = {},
                        std::function<double()> wallClock = {});
    explicit MainWindow(const QStringList &portNames, WindowTimings timings = {},
                        std::function<double()> wallClock = {});
    ~MainWindow() override;

    void init();
    void stop();
    void select_path();

    // The bound values of the display, as last set.
    double mpsasVar() const { return mpsas_; }
    double nelmVar() const { return nelm_; }
    double tempVar() const { return temp_; }
    QString timeVar() const { return time_; }
    // The settings as bound now.
    Settings settings() const { return settings_.snapshot(); }

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildControls();
    void fillPortList(const QStringList &portNames);
    void setIcon();
    void applySettings(const LoadedSettings &loaded);
    void showBaud(int baud);
    void setControlState(ControlState state);
    void readOnce();
    void readEvery();
    ReadingContext readingContext();

    // ReadingPanel
    void enterSingleReading() override;
    void enterReady() override;
    void showValues(const DisplayValues &values) override;
    void postValues(const DisplayValues &values) override;

    WindowTimings timings_;
    std::function<double()> wallClock_;
    SharedSettings settings_;
    std::optional<MeterLink> com_;
    std::atomic<bool> loopTest_{false};
    double fileInterval_ = 1.0; // written at close when the interval field holds no number
    std::unique_ptr<PeriodicRun> worker_;

    double mpsas_ = 0.0;
    double nelm_ = 0.0;
    double temp_ = 0.0;
    QString time_;

    QComboBox *portList_ = nullptr;
    QComboBox *speedList_ = nullptr;
    QPushButton *initButton_ = nullptr;
    QPushButton *readButton_ = nullptr;
    QPushButton *readEveryButton_ = nullptr;
    QPushButton *stopButton_ = nullptr;
    QCheckBox *saveBox_ = nullptr;
    QCheckBox *csvBox_ = nullptr;
    QCheckBox *midnightBox_ = nullptr;
    QLineEdit *pathField_ = nullptr;
    QLineEdit *intervalField_ = nullptr;
    QLineEdit *mpsasField_ = nullptr;
    QLineEdit *nelmField_ = nullptr;
    QLineEdit *tempField_ = nullptr;
    QLineEdit *timeField_ = nullptr;
};

} // namespace duskel
