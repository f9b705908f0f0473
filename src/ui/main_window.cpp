#include "main_window.h"

#include "datalog/data_file.h"
#include "core/local_time.h"
#include "core/number_text.h"
#include "settings/settings_file.h"
#include "core/report.h"
#include "ui/folder_choice.h"
#include "ui/window_layout.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

namespace duskel {
namespace {

QString displayText(double value) { return QString::fromStdString(shortestText(value)); }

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
        control = new QCheckBox(text, parent);
        break;
    case ControlKind::LineEdit:
        control = new QLineEdit(parent);
        break;
    }
    control->setObjectName(QString::fromUtf8(entry.name));
    control->setGeometry(pixelBox(entry));
    return control;
}

} // namespace

MainWindow::MainWindow(PortLister portNames, WindowTimings timings, std::function<double()> wallClock)
    : timings_(timings), wallClock_(wallClock ? std::move(wallClock) : wallClockNow)
{
    setWindowTitle(QStringLiteral("Duskel Reader"));
    setFixedSize(kClientArea);
    setIcon();
    buildControls();
    const QStringList ports = portNames.list();
    fillPortList(ports);
    applySettings(load_settings(QDir::currentPath(), ports));
}

MainWindow::MainWindow(const QStringList &portNames, WindowTimings timings,
                       std::function<double()> wallClock)
    : MainWindow(PortLister([portNames] { return portNames; }), timings, std::move(wallClock))
{
}

MainWindow::~MainWindow()
{
    stop();
    worker_.reset();
}

void MainWindow::setIcon()
{
    // Either file may be missing or unusable; neither case is reported. Asking whether
    // a file exists first spares loading the image plugins when neither is there.
    const QString ico = QStringLiteral("duskel.ico");
    const QString png = QStringLiteral("duskel.png");
    QImage picture;
    if ((QFileInfo::exists(ico) && QImageReader(ico).read(&picture)) ||
        (QFileInfo::exists(png) && picture.load(png, "PNG")))
        setWindowIcon(QIcon(QPixmap::fromImage(picture)));
}

void MainWindow::buildControls()
{
    std::map<QString, QWidget *> byName;
    for (const ControlEntry &entry : kControls) {
        QWidget *control = createControl(entry, this);
        byName[control->objectName()] = control;
    }
    const auto get = [&byName](const char *name, auto *&pointer) {
        pointer = qobject_cast<std::remove_reference_t<decltype(*pointer)> *>(
            byName.at(QString::fromUtf8(name)));
    };
    get("TCombobox1", portList_);
    get("TCombobox2", speedList_);
    get("Button1", initButton_);
    get("Button2", readButton_);
    get("Button3", readEveryButton_);
    get("Button4", stopButton_);
    get("Checkbutton1", saveBox_);
    get("Checkbutton3", csvBox_);
    get("Checkbutton2", midnightBox_);
    get("Entry1", pathField_);
    get("Entry2", intervalField_);
    get("Entry3", mpsasField_);
    get("Entry4", nelmField_);
    get("Entry5", tempField_);
    get("Entry6", timeField_);

    QFont large = font();
    large.setPointSize(kLargeFontPoints);
    byName.at(QStringLiteral("Label5"))->setFont(large);
    mpsasField_->setFont(large);

    for (int speed : kSpeeds)
        speedList_->addItem(QString::number(speed));
    // An unlisted speed shows as the placeholder; make it look like any entry.
    QPalette speedPalette = speedList_->palette();
    speedPalette.setColor(QPalette::PlaceholderText, speedPalette.color(QPalette::Text));
    speedList_->setPalette(speedPalette);

    QPalette white = pathField_->palette();
    white.setColor(QPalette::Base, Qt::white);
    pathField_->setPalette(white);
    pathField_->setReadOnly(true);
    pathField_->installEventFilter(this);
    for (QLineEdit *display : {mpsasField_, nelmField_, tempField_, timeField_})
        display->setReadOnly(true);

    settings_.update([](Settings &s) { s.pathVar = QStringLiteral("./"); });
    pathField_->setText(QStringLiteral("./"));
    mpsasField_->setText(displayText(mpsas_));
    nelmField_->setText(displayText(nelm_));
    tempField_->setText(displayText(temp_));
    setControlState(ControlState::Start);

    connect(portList_, &QComboBox::currentIndexChanged, this, [this](int index) {
        const QString port = index >= 0 ? portList_->itemText(index) : QString();
        settings_.update([&port](Settings &s) { s.portVar = port; });
    });
    connect(speedList_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0)
            settings_.update([index](Settings &s) { s.baudVar = kSpeeds[static_cast<std::size_t>(index)]; });
    });
    connect(saveBox_, &QCheckBox::toggled, this,
            [this](bool on) { settings_.update([on](Settings &s) { s.saveVar = on; }); });
    connect(csvBox_, &QCheckBox::toggled, this,
            [this](bool on) { settings_.update([on](Settings &s) { s.uniVar = on; }); });
    connect(midnightBox_, &QCheckBox::toggled, this,
            [this](bool on) { settings_.update([on](Settings &s) { s.midnightVar = on; }); });
    connect(intervalField_, &QLineEdit::textChanged, this,
            [this](const QString &text) { settings_.update([&text](Settings &s) { s.dtVar = text; }); });
    connect(initButton_, &QPushButton::clicked, this, &MainWindow::init);
    connect(readButton_, &QPushButton::clicked, this, &MainWindow::readOnce);
    connect(readEveryButton_, &QPushButton::clicked, this, &MainWindow::readEvery);
    connect(stopButton_, &QPushButton::clicked, this, &MainWindow::stop);
}

void MainWindow::fillPortList(const QStringList &portNames)
{
    // Sorted by character code, so COM10 comes before COM2; built once.
    QStringList ports = portNames;
    std::sort(ports.begin(), ports.end(),
              [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseSensitive) < 0; });
    const QSignalBlocker quiet(portList_);
    portList_->addItems(ports);
    portList_->setCurrentIndex(-1);
}

void MainWindow::applySettings(const LoadedSettings &loaded)
{
    for (const std::string &line : loaded.ignored)
        reportFailure("Loading settings", std::string(kSettingsFileName) + ": ignored " + line);
    const Settings &s = loaded.settings;
    portList_->setCurrentIndex(portList_->findText(s.portVar, Qt::MatchExactly | Qt::MatchCaseSensitive));
    showBaud(s.baudVar);
    settings_.update([&s](Settings &shared) { shared.pathVar = s.pathVar; });
    pathField_->setText(s.pathVar);
    saveBox_->setChecked(s.saveVar);
    csvBox_->setChecked(s.uniVar);
    midnightBox_->setChecked(s.midnightVar);
    fileInterval_ = loaded.fileInterval;
    intervalField_->setText(s.dtVar);
}

void MainWindow::showBaud(int baud)
{
    const auto listed = std::find(kSpeeds.begin(), kSpeeds.end(), baud);
    if (listed != kSpeeds.end()) {
        speedList_->setCurrentIndex(static_cast<int>(listed - kSpeeds.begin()));
    } else {
        speedList_->setPlaceholderText(QString::number(baud));
        speedList_->setCurrentIndex(-1);
    }
    settings_.update([baud](Settings &s) { s.baudVar = baud; });
}

void MainWindow::setControlState(ControlState state)
{
    const ControlStateRow row = controlsIn(state);
    initButton_->setEnabled(row.init);
    readButton_->setEnabled(row.read);
    readEveryButton_->setEnabled(row.readEvery);
    stopButton_->setEnabled(row.stop);
    intervalField_->setReadOnly(!row.intervalEditable);
}

void MainWindow::init()
{
    const Settings s = settings_.snapshot();
    auto opened = MeterLink::open(s.portVar);
    if (!opened) {
        reportFailure("Init", opened.error());
        return;
    }
    // The earlier connection stays in use until the new one is open.
    com_ = std::move(opened).take();
    std::this_thread::sleep_for(timings_.initSettle);
    if (const Status speed = com_->setBaudRate(s.baudVar); !speed) {
        reportFailure("Init", speed.error());
        return;
    }
    setControlState(ControlState::Ready);
}

ReadingContext MainWindow::readingContext()
{
    ReadingContext context;
    context.com = &*com_;
    context.panel = this;
    context.timings = timings_.reading;
    context.wallClock = wallClock_;
    // Runs on the reading's thread; reads the settings of this moment.
    context.log = [this](const Reading &reading) -> Status {
        const Settings s = settings_.snapshot();
        if (!s.saveVar)
            return {};
        return save_reading(reading, LogSettings{s.pathVar, s.uniVar, s.midnightVar}, wallClock_);
    };
    return context;
}

void MainWindow::readOnce()
{
    if (!com_)
        return;
    if (const auto sent = read1(readingContext(), true); !sent)
        reportFailure("Read", sent.error());
}

void MainWindow::readEvery()
{
    if (!com_)
        return;
    setControlState(ControlState::Periodic);
    loopTest_ = true;
    worker_.reset(); // an earlier run has ended already; this joins its thread
    worker_ = std::make_unique<PeriodicRun>(
        loopTest_, readingContext(), settings_, timings_.loop, [this](const Status &outcome) {
            if (!outcome)
                reportFailure("Read every", outcome.error());
            QMetaObject::invokeMethod(
                this, [this] { setControlState(ControlState::Ready); }, Qt::QueuedConnection);
        });
}

void MainWindow::stop() { loopTest_ = false; }

void MainWindow::select_path()
{
    const QString workingDirectory = QDir::currentPath();
    if (workingDirectory.isEmpty()) {
        reportFailure("Choosing the data folder", "the working directory cannot be obtained");
        return;
    }
    const QString start = startingFolder(workingDirectory, settings_.snapshot().pathVar);
    const QString answer =
        QFileDialog::getExistingDirectory(this, QString::fromUtf8(kFolderDialogTitle), start);
    if (answer.isEmpty())
        return;
    const QString path = normalFolderForm(workingDirectory, answer);
    settings_.update([&path](Settings &s) { s.pathVar = path; });
    pathField_->setText(path);
}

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

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == pathField_ && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        select_path();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void MainWindow::enterSingleReading()
{
    setControlState(ControlState::SingleReading);
    repaint();
}

void MainWindow::enterReady() { setControlState(ControlState::Ready); }

void MainWindow::showValues(const DisplayValues &values)
{
    mpsas_ = values.mpsas;
    mpsasField_->setText(displayText(mpsas_));
    nelm_ = values.nelm;
    nelmField_->setText(displayText(nelm_));
    temp_ = values.temp;
    tempField_->setText(displayText(temp_));
    time_ = values.time;
    timeField_->setText(time_);
}

void MainWindow::postValues(const DisplayValues &values)
{
    QMetaObject::invokeMethod(this, [this, values] { showValues(values); }, Qt::QueuedConnection);
}

} // namespace duskel
