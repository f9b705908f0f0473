// SPDX-License-Identifier: GPL-3.0-or-later
#include "main_window.h"

#include "core/local_time.h"
#include "core/number_text.h"
#include "core/report.h"
#include "datalog/data_file.h"
#include "meter/meter_address.h"
#include "meter/open_meter.h"
#include "periodic/reading_sink.h"
#include "settings/settings_file.h"
#include "ui/folder_choice.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace duskel {
namespace {

QString displayText(double value) { return QString::fromStdString(shortestText(value)); }

} // namespace

// The time is formatted from the reading's t0 as local time in kReadingTimeFormat.
DisplayValues displayValuesOf(const Reading &r)
{
    return {r.mpsas, r.nelm, r.temp, QString::fromStdString(localTimeText(r.t0, kReadingTimeFormat))};
}

namespace {

// A check box that a click anywhere in its box flips, not only on its mark and text.
class BoxCheckBox final : public QCheckBox {
public:
    using QCheckBox::QCheckBox;

protected:
    // Any point inside the widget's rectangle counts as a hit, so a click in the empty part of the
    // box toggles it too.
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};

// The entry's text is used by labels, buttons and check boxes; combo boxes and line edits start
// empty. The object name and pixel box come from the entry in every case.
QWidget *createControl(const ControlEntry &entry, QWidget *parent)
{
    const QString text = QString::fromUtf8(entry.text);
    QWidget *control = nullptr;
    switch (entry.kind) {
    case ControlKind::Label: {
        auto *label = new QLabel(text, parent);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        control = label;
        break;
    }
    case ControlKind::ComboBox:
        control = new QComboBox(parent);
        break;
    case ControlKind::Button:
        control = new QPushButton(text, parent);
        break;
    case ControlKind::CheckBox:
        control = new BoxCheckBox(text, parent);
        break;
    case ControlKind::LineEdit:
        control = new QLineEdit(parent);
        break;
    }
    control->setObjectName(QString::fromUtf8(entry.name));
    control->setGeometry(pixelBox(entry));
    return control;
}

// Silences the standard error stream while it lives, the toolkit's messages and what
// libraries write there themselves: a damaged icon file makes the image library
// complain, and the icon attempts must stay silent. Used only during start-up, before
// anything of the program's own can fail.
class QuietErrors {
public:
    // Output already buffered is flushed to the real stream first. Descriptor 2 is pointed at
    // /dev/null only when both the saved copy and /dev/null opened. The /dev/null descriptor is
    // closed at once because descriptor 2 keeps its own reference.
    QuietErrors()
        : previous_(qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {}))
    {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0)
            ::dup2(null, STDERR_FILENO);
        if (null >= 0)
            ::close(null);
    }
    // Flushing before restoring makes buffered output from the quiet period go to /dev/null
    // instead of turning up later on the real stream.
    ~QuietErrors()
    {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
        qInstallMessageHandler(previous_);
    }
    QuietErrors(const QuietErrors &) = delete;
    QuietErrors &operator=(const QuietErrors &) = delete;

private:
    QtMessageHandler previous_;
    int saved_ = -1;
};

} // namespace

// The window's side of a periodic run, on the worker: the values go to the window by
// posting, the reading to the data file; a failure ends the run.
class RunSink final : public ReadingSink {
public:
    explicit RunSink(MainWindow &window) : window_(window) {}

    // The values are posted to the window's thread because the worker must not touch widgets.
    // Saving runs here on the worker, and its status is returned to the run.
    Status taken(const TimedReading &taken) override
    {
        const DisplayValues values = displayValuesOf(taken.reading);
        QMetaObject::invokeMethod(
            &window_, [window = &window_, values] { window->showValues(values); }, Qt::QueuedConnection);
        return window_.saveIfOn(taken.reading);
    }

    // Every failure is handed back as an error, so no wait before a retry is ever returned.
    Expected<std::chrono::nanoseconds> failed(const Failure &failure) override { return failure; }

private:
    MainWindow &window_;
};

// sink_ refers to this window and is created before the controls exist; it is only used once a
// periodic run starts. Network meter names are added to the known ports so that load_settings can
// accept a saved network meter.
MainWindow::MainWindow(PortLister portNames, WindowTimings timings, std::function<double()> wallClock)
    : timings_(timings), wallClock_(wallClock ? std::move(wallClock) : wallClockNow),
      sink_(std::make_unique<RunSink>(*this))
{
    setWindowTitle(QStringLiteral("Duskel Reader"));
    setFixedSize(kClientArea);
    setIcon();
    buildControls();
    QStringList ports = portNames.list();
    // The network meters of duskel_meters.txt come after the serial ports.
    const MeterList network = readMeterList(QDir::currentPath());
    for (const std::string &skipped : network.skipped)
        reportFailure("Reading the list of network meters", std::string(kMeterListFileName) + ": " + skipped);
    fillPortList(ports, network.names);
    ports += network.names;
    applySettings(load_settings(QDir::currentPath(), ports));
}

MainWindow::MainWindow(const QStringList &portNames, WindowTimings timings, std::function<double()> wallClock)
    : MainWindow(PortLister([portNames] { return portNames; }), timings, std::move(wallClock))
{
}

// Clearing loopTest_ first lets a running loop finish, so that destroying worker_ can join its
// thread.
MainWindow::~MainWindow()
{
    stop();
    worker_.reset();
}

// The .ico file is tried first; the .png is tried only when the .ico is absent or cannot be read.
void MainWindow::setIcon()
{
    // Either file may be missing or unusable; neither case is reported. Asking whether
    // a file exists first spares loading the image plugins when neither is there.
    const QString ico = QStringLiteral("duskel.ico");
    const QString png = QStringLiteral("duskel.png");
    const bool icoThere = QFileInfo::exists(ico), pngThere = QFileInfo::exists(png);
    if (!icoThere && !pngThere)
        return;
    const QuietErrors quiet;
    QImage picture;
    if ((icoThere && QImageReader(ico).read(&picture)) || (pngThere && picture.load(png, "PNG")))
        setWindowIcon(QIcon(QPixmap::fromImage(picture)));
}

// Handlers are connected last, so the starting values set here do not pass through them. The
// values applyed later by applySettings do reach settings_ through the connected handlers.
void MainWindow::buildControls()
{
    for (std::size_t i = 0; i < kControls.size(); ++i)
        controls_[i] = createControl(kControls[i], this);

    QFont large = font();
    large.setPointSize(kLargeFontPoints);
    widget<QLabel>(Control::Label5)->setFont(large);
    widget<QLineEdit>(Control::Entry3)->setFont(large);

    auto *speeds = widget<QComboBox>(Control::TCombobox2);
    for (int speed : kSpeeds)
        speeds->addItem(QString::number(speed));
    // An unlisted speed shows as the placeholder; make it look like any entry.
    QPalette speedPalette = speeds->palette();
    speedPalette.setColor(QPalette::PlaceholderText, speedPalette.color(QPalette::Text));
    speeds->setPalette(speedPalette);

    auto *path = widget<QLineEdit>(Control::Entry1);
    QPalette white = path->palette();
    white.setColor(QPalette::Base, Qt::white);
    path->setPalette(white);
    path->setReadOnly(true);
    // Entry1 is read-only, and the event filter turns a left click on it into the folder dialog.
    path->installEventFilter(this);
    for (Control display : {Control::Entry3, Control::Entry4, Control::Entry5, Control::Entry6})
        widget<QLineEdit>(display)->setReadOnly(true);

    settings_.update([](Settings &s) { s.pathVar = QStringLiteral("./"); });
    path->setText(QStringLiteral("./"));
    showValues(shown_);
    setControlState(ControlState::Start);
    connectControls();
}

void MainWindow::connectControls()
{
    auto *ports = widget<QComboBox>(Control::TCombobox1);
    // Index -1, meaning no selection, stores an empty port.
    connect(ports, &QComboBox::currentIndexChanged, this, [this, ports](int index) {
        const QString port = index >= 0 ? ports->itemText(index) : QString();
        settings_.update([&port](Settings &s) { s.portVar = port; });
    });
    // Index -1 is ignored here, so an unlisted speed that showBaud stored survives.
    connect(widget<QComboBox>(Control::TCombobox2), &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0)
            settings_.update([index](Settings &s) { s.baudVar = kSpeeds[static_cast<std::size_t>(index)]; });
    });
    // Each check box writes its state into the Settings member named by the pointer.
    const auto bind = [this](Control box, bool Settings::*value) {
        connect(widget<QCheckBox>(box), &QCheckBox::toggled, this,
                [this, value](bool on) { settings_.update([value, on](Settings &s) { s.*value = on; }); });
    };
    bind(Control::Checkbutton1, &Settings::saveVar);
    bind(Control::Checkbutton3, &Settings::uniVar);
    bind(Control::Checkbutton2, &Settings::midnightVar);
    connect(widget<QLineEdit>(Control::Entry2), &QLineEdit::textChanged, this,
            [this](const QString &text) { settings_.update([&text](Settings &s) { s.dtVar = text; }); });
    connect(widget<QPushButton>(Control::Button1), &QPushButton::clicked, this, &MainWindow::init);
    connect(widget<QPushButton>(Control::Button2), &QPushButton::clicked, this, &MainWindow::read1);
    connect(widget<QPushButton>(Control::Button3), &QPushButton::clicked, this, &MainWindow::readEvery);
    connect(widget<QPushButton>(Control::Button4), &QPushButton::clicked, this, &MainWindow::stop);
}

// The signal blocker keeps filling the list and clearing the selection from writing an empty
// portVar. Network meters stay unsorted, after the ports.
void MainWindow::fillPortList(const QStringList &portNames, const QStringList &networkMeters)
{
    // Sorted by character code, so COM10 comes before COM2; built once.
    QStringList sorted = portNames;
    std::sort(sorted.begin(), sorted.end(),
              [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseSensitive) < 0; });
    auto *ports = widget<QComboBox>(Control::TCombobox1);
    const QSignalBlocker quiet(ports);
    ports->addItems(sorted);
    ports->addItems(networkMeters);
    ports->setCurrentIndex(-1);
}

void MainWindow::applySettings(const LoadedSettings &loaded)
{
    for (const std::string &line : loaded.ignored)
        reportFailure("Loading settings", std::string(kSettingsFileName) + ": ignored " + line);
    const Settings &s = loaded.settings;
    auto *ports = widget<QComboBox>(Control::TCombobox1);
    // A saved port that is not in the list gives index -1, so nothing is selected.
    ports->setCurrentIndex(ports->findText(s.portVar, Qt::MatchExactly | Qt::MatchCaseSensitive));
    showBaud(s.baudVar);
    // Entry1 has no handler, so the path is written into settings_ directly as well as shown.
    settings_.update([&s](Settings &shared) { shared.pathVar = s.pathVar; });
    widget<QLineEdit>(Control::Entry1)->setText(s.pathVar);
    widget<QCheckBox>(Control::Checkbutton1)->setChecked(s.saveVar);
    widget<QCheckBox>(Control::Checkbutton3)->setChecked(s.uniVar);
    widget<QCheckBox>(Control::Checkbutton2)->setChecked(s.midnightVar);
    // The interval as read from the file is kept so that closeEvent can save it back.
    fileInterval_ = loaded.fileInterval;
    widget<QLineEdit>(Control::Entry2)->setText(s.dtVar);
}

// For an unlisted speed such as 250, the box shows 250 as its placeholder with no entry selected.
// Because the speed handler ignores -1, the speed is stored explicitly at the end.
void MainWindow::showBaud(int baud)
{
    auto *speeds = widget<QComboBox>(Control::TCombobox2);
    const auto listed = std::find(kSpeeds.begin(), kSpeeds.end(), baud);
    if (listed != kSpeeds.end()) {
        speeds->setCurrentIndex(static_cast<int>(listed - kSpeeds.begin()));
    } else {
        speeds->setPlaceholderText(QString::number(baud));
        speeds->setCurrentIndex(-1);
    }
    settings_.update([baud](Settings &s) { s.baudVar = baud; });
}

void MainWindow::setControlState(ControlState state)
{
    const ControlStateRow row = controlsIn(state);
    widget<QPushButton>(Control::Button1)->setEnabled(row.init);
    widget<QPushButton>(Control::Button2)->setEnabled(row.read);
    widget<QPushButton>(Control::Button3)->setEnabled(row.readEvery);
    widget<QPushButton>(Control::Button4)->setEnabled(row.stop);
    widget<QLineEdit>(Control::Entry2)->setReadOnly(!row.intervalEditable);
}

// openMeter fills com_ when it succeeds. On failure, only the report is made and the buttons stay
// as they were.
void MainWindow::init()
{
    const Settings s = settings_.snapshot();
    // A network meter is checked to answer a connection, and each reading connects
    // again; the line speed does not apply to it. A failure leaves the controls as they
    // were, also one to set the speed of a port that has opened and is the link now.
    const Status opened =
        openMeter(s.portVar, MeterOpening{.speed = s.baudVar, .settle = timings_.initSettle}, com_);
    if (!opened) {
        reportFailure("Init", opened.error());
        return;
    }
    setControlState(ControlState::Ready);
}

// This is called on the window's thread by read1 and on the worker thread by RunSink, so it reads
// a snapshot of the settings each time.
Status MainWindow::saveIfOn(const Reading &reading) const
{
    const Settings s = settings_.snapshot();
    if (!s.saveVar)
        return {};
    return save_reading(reading, LogSettings{s.pathVar, s.uniVar ? Layout::Csv : Layout::Plain, s.midnightVar},
                        wallClock_);
}

// repaint draws the disabled buttons now, because takeReading blocks this thread and its event
// loop until the reading ends.
void MainWindow::read1()
{
    if (!com_)
        return;
    // Drawn before the wait, which holds this thread; every outcome brings back ready.
    setControlState(ControlState::SingleReading);
    repaint();
    const auto taken = takeReading(*com_, timings_.reading, wallClock_);
    if (taken) {
        const Reading &r = taken->reading;
        showValues(displayValuesOf(r));
        if (const Status saved = saveIfOn(r); !saved)
            reportFailure("Read", saved.error());
    } else {
        reportFailure("Read", taken.error());
    }
    setControlState(ControlState::Ready);
}

// The loop flag is set before the run is built so that the new loop starts running. The interval
// is passed as its text from dtVar. The end callback posts the return to Ready through the queue,
// so the buttons are changed on the window's thread.
void MainWindow::readEvery()
{
    if (!com_)
        return;
    setControlState(ControlState::Periodic);
    loopTest_.set();
    worker_.reset(); // an earlier run has ended already; this joins its thread
    const LoopSetup setup{.reading = timings_.reading, .loop = timings_.loop, .wallClock = wallClock_};
    worker_ = std::make_unique<PeriodicRun>(
        loopTest_, *com_, settings_.snapshot().dtVar, setup, *sink_, [this](const Status &outcome) {
            if (!outcome)
                reportFailure("Read every", outcome.error());
            QMetaObject::invokeMethod(
                this, [this] { setControlState(ControlState::Ready); }, Qt::QueuedConnection);
        });
}

// Only the loop flag is cleared; the run ends on its own, and its end callback brings the controls
// back to Ready.
void MainWindow::stop() { loopTest_.clear(); }

// An empty working directory stops the choice before the dialog opens, and an empty answer is a
// cancel that changes nothing.
void MainWindow::select_path()
{
    const QString before = QDir::currentPath();
    if (before.isEmpty()) {
        reportFailure("Choosing the data folder", "the working directory cannot be obtained");
        return;
    }
    const QString start = startingFolder(before, settings_.snapshot().pathVar);
    const QString answer = QFileDialog::getExistingDirectory(this, QString::fromUtf8(kFolderDialogTitle), start);
    if (answer.isEmpty())
        return;
    // The working folder is asked afresh: it may have changed while the dialog was open.
    const QString workingDirectory = QDir::currentPath();
    if (workingDirectory.isEmpty()) {
        reportFailure("Choosing the data folder", "the working directory cannot be obtained");
        return;
    }
    const QString path = normalFolderForm(workingDirectory, answer);
    settings_.update([&path](Settings &s) { s.pathVar = path; });
    widget<QLineEdit>(Control::Entry1)->setText(path);
}

// The order matters: stop the loop, wait for the worker so nothing reads com_ afterwards, close
// the link, then save the settings. A non-empty text from save_settings is reported even though
// saving succeeded.
void MainWindow::closeEvent(QCloseEvent *event)
{
    stop();
    if (worker_)
        worker_->wait();
    if (com_)
        com_->close();
    const auto saved = save_settings(QDir::currentPath(), settings_.snapshot(), fileInterval_);
    if (!saved)
        reportFailure("Saving settings", saved.error());
    else if (!saved->empty())
        reportFailure("Saving settings", *saved);
    event->accept();
}

// A left press on Entry1 opens the folder dialog and is consumed, so the field never receives it.
bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == widget<QLineEdit>(Control::Entry1) && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        select_path();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// The values are kept in shown_ as well as displayed; buildControls shows them at start-up.
void MainWindow::showValues(const DisplayValues &values)
{
    shown_ = values;
    widget<QLineEdit>(Control::Entry3)->setText(displayText(values.mpsas));
    widget<QLineEdit>(Control::Entry4)->setText(displayText(values.nelm));
    widget<QLineEdit>(Control::Entry5)->setText(displayText(values.temp));
    widget<QLineEdit>(Control::Entry6)->setText(values.time);
}

} // namespace duskel
