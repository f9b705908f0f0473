// SPDX-License-Identifier: GPL-3.0-or-later
#include "exact_compare.h"
#include "simmeter/sim_meter.h"
#include "ui/main_window.h"
#include "window_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSerialPort>
#include <QTest>

using namespace duskel;
using namespace duskel::test;
using namespace std::chrono_literals;

namespace {

// Qt Test cases for MainWindow, each building the window in a fresh WorkDir and, where a meter is
// needed, against a SimMeter on its own device path. They check the controls against a
// hand-written table, the start values, the port and speed lists, and the icon choice, then walk
// Init and Read through success and failure, comparing stderr text, the state from stateOf and the
// four result fields. Most cases pass fastTimings() so waits stay short, while realTimings
// measures the default waits. The control helper finds widgets by object name, so
// kExpectedControls and displayed() must use the window's own names. kExampleReply is one meter
// line that oneReading expects to show as MPSAS 21.34 and temperature 12.5.
const QByteArray kExampleReply = "r, 21.34m,17,3, 012.5C\r\n";
const QString kStart = kStartState;
const QString kReady = kReadyState;

// Returns the result fields in screen order (MPSAS, NELM, temperature, time), so a list such as
// {"0.0", "0.0", "0.0", ""} reads as three zero values and an empty time.
QStringList displayed(QWidget &window)
{
    QStringList texts;
    for (const char *name : {"Entry3", "Entry4", "Entry5", "Entry6"})
        texts << control<QLineEdit>(window, name)->text();
    return texts;
}

// Records, at each paint of the Read button, whether Init, Read and Read every were
// enabled and how many requests the meter had seen by then.
class PaintProbe : public QObject {
public:
    // Filters only Button2, so a sample is taken on each repaint of the Read button. It is built
    // after Init, so paints from earlier steps are not recorded.
    PaintProbe(QWidget &window, const SimMeter &meter) : window_(window), meter_(meter)
    {
        control<QPushButton>(window, "Button2")->installEventFilter(this);
    }
    // One sample: the window's state text and the meter's request count at the moment of that
    // paint.
    struct Seen {
        QString state;
        int requests;
    };
    std::vector<Seen> seen;

protected:
    // Returning false lets every paint go on as usual, so the probe only observes and never
    // changes what is drawn.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            seen.push_back({stateOf(window_), meter_.requestCount()});
        return false;
    }

private:
    QWidget &window_;
    const SimMeter &meter_;
};

} // namespace

class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    // A fixed zone makes localInstant and the shown time the same on every machine. In oneReading,
    // 22:14:07.6 local is expected to show as "22:14:07", so the fraction is dropped, not rounded.
    void initTestCase() { setTimeZone("Europe/Berlin"); }
    void layout();
    void creationOrderAndOverlaps();
    void look();
    void startValues();
    void portAndSpeedLists();
    void icon_data();
    void icon();
    void initWithoutPort();
    void oneReading();
    void failedReading_data();
    void failedReading();
    void portGoneBeforeReading();
    void reinit();
    void realTimings();
    void closeClosesPort();
};

namespace {

// name, class, text, left, top, width, height
struct ExpectedControl {
    const char *name;
    const char *className;
    const char *text;
    // Left, top, width and height in window coordinates, compared exactly with geometry().
    QRect box;
};
// Written from the window's drawing by hand, in the order the controls are created;
// not taken from the window's own layout table.
const ExpectedControl kExpectedControls[] = {
    {"Label1", "QLabel", "Port", {16, 11, 30, 21}},
    {"TCombobox1", "QComboBox", "", {52, 11, 120, 21}},
    {"Label2", "QLabel", "Baudrate", {192, 11, 63, 21}},
    {"TCombobox2", "QComboBox", "", {260, 11, 120, 21}},
    {"Button1", "QPushButton", "Init", {132, 39, 127, 29}},
    {"Checkbutton1", "QCheckBox", "Save to file", {16, 74, 160, 21}},
    {"Checkbutton3", "QCheckBox", "Unihedron CSV", {120, 74, 160, 21}},
    {"Checkbutton2", "QCheckBox", "New file after midnight", {240, 74, 200, 21}},
    {"Label3", "QLabel", "Path", {16, 102, 40, 21}},
    {"Entry1", "QLineEdit", "", {60, 102, 324, 23}},
    {"Button2", "QPushButton", "Read", {16, 140, 59, 29}},
    {"Button3", "QPushButton", "Read every", {88, 140, 100, 29}},
    {"Entry2", "QLineEdit", "", {200, 144, 60, 23}},
    {"Label4", "QLabel", "minutes", {264, 144, 57, 21}},
    {"Button4", "QPushButton", "Stop", {328, 140, 55, 29}},
    {"Label5", "QLabel", "MPSAS", {16, 189, 85, 33}},
    {"Entry3", "QLineEdit", "", {120, 189, 264, 33}},
    {"Label6", "QLabel", "NELM", {16, 238, 41, 21}},
    {"Entry4", "QLineEdit", "", {120, 238, 264, 23}},
    {"Label7", "QLabel", "Temperature", {16, 273, 88, 21}},
    {"Entry5", "QLineEdit", "", {120, 273, 264, 23}},
    {"Label8", "QLabel", "Time", {16, 308, 37, 21}},
    {"Entry6", "QLineEdit", "", {120, 308, 264, 23}},
};

} // namespace

// Only labels and buttons have their text compared, so the empty texts given for the combo boxes
// and line edits are never checked. A minimum equal to the maximum means the window cannot be
// resized.
void MainWindowTest::layout()
{
    WorkDir dir;
    MainWindow window({});
    for (const ExpectedControl &e : kExpectedControls) {
        auto *widget = control<QWidget>(window, e.name);
        QVERIFY2(widget, e.name);
        QCOMPARE(widget->metaObject()->className(), e.className);
        QCOMPARE(widget->geometry(), e.box);
        const QString text = QString::fromUtf8(e.text);
        if (auto *label = qobject_cast<QLabel *>(widget))
            QCOMPARE(label->text(), text);
        if (auto *button = qobject_cast<QAbstractButton *>(widget))
            QCOMPARE(button->text(), text);
    }
    QCOMPARE(window.windowTitle(), QStringLiteral("Duskel Reader"));
    QCOMPARE(window.minimumSize(), QSize(400, 350));
    QCOMPARE(window.maximumSize(), QSize(400, 350));
}

// children() keeps creation order, and later siblings are drawn and hit on top. Checkbutton1 spans
// x 16 to 176 and Checkbutton3 spans 120 to 280, so at x=150 Checkbutton3, created later, takes
// the click.
void MainWindowTest::creationOrderAndOverlaps()
{
    WorkDir dir;
    MainWindow window({});
    QStringList order;
    for (QObject *child : window.children()) {
        if (child->isWidgetType())
            order << child->objectName();
    }
    QStringList names;
    for (const ExpectedControl &e : kExpectedControls)
        names << QString::fromLatin1(e.name);
    QCOMPARE(order, names);

    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *save = control<QCheckBox>(window, "Checkbutton1");
    auto *csv = control<QCheckBox>(window, "Checkbutton3");
    auto *midnight = control<QCheckBox>(window, "Checkbutton2");
    // The upper check box takes a click in an overlap.
    QCOMPARE(window.childAt(150, 84), csv);
    // At x=260, Checkbutton3 (120 to 280) and Checkbutton2 (240 to 440) overlap, and Checkbutton2,
    // created last, is on top. At x=60 only Checkbutton1 lies under the point.
    QCOMPARE(window.childAt(260, 84), midnight);
    QCOMPARE(window.childAt(60, 84), save);
    // The click lands in the overlap, yet only the upper box flips, and settings() follows it at
    // once through uniVar.
    QTest::mouseClick(csv, Qt::LeftButton, {}, csv->mapFrom(&window, QPoint(130, 84)));
    QVERIFY(csv->isChecked());
    QVERIFY(!save->isChecked());
    QVERIFY(window.settings().uniVar);
    QTest::mouseClick(midnight, Qt::LeftButton, {}, midnight->mapFrom(&window, QPoint(250, 84)));
    QVERIFY(midnight->isChecked());
    QVERIFY(window.settings().midnightVar);
    QVERIFY(csv->isChecked());

    // A click anywhere in a box flips it, also far right of its text and at its edge.
    for (const QPoint at : {QPoint(118, 93), QPoint(238, 93), QPoint(398, 93)}) {
        // Each point lies in exactly one box: 118 is left of Checkbutton3's start at 120, 238 is
        // left of Checkbutton2's start at 240, and 398 is near the window's right edge. y=93 sits
        // two pixels above the boxes' bottom edge at 95. The check compares each box with its own
        // prior state, because the earlier clicks left some of them checked.
        auto *box = qobject_cast<QCheckBox *>(window.childAt(at));
        QVERIFY(box);
        const bool before = box->isChecked();
        QTest::mouseClick(box, Qt::LeftButton, {}, box->mapFrom(&window, at));
        QVERIFY2(box->isChecked() != before, qPrintable(box->objectName()));
    }
}

// Only the MPSAS label and field use 18 point, and they keep the window's font family. The path
// field stays white although it is read-only.
void MainWindowTest::look()
{
    WorkDir dir;
    MainWindow window({});
    QCOMPARE(control<QLabel>(window, "Label5")->font().pointSize(), 18);
    QCOMPARE(control<QLineEdit>(window, "Entry3")->font().pointSize(), 18);
    QCOMPARE(control<QLineEdit>(window, "Entry3")->font().family(), window.font().family());
    QVERIFY(control<QLabel>(window, "Label6")->font().pointSize() != 18);
    auto *path = control<QLineEdit>(window, "Entry1");
    QCOMPARE(path->palette().color(QPalette::Base), QColor(Qt::white));
    for (const char *name : {"Entry1", "Entry3", "Entry4", "Entry5", "Entry6"})
        QVERIFY2(control<QLineEdit>(window, name)->isReadOnly(), name);
    QVERIFY(!control<QComboBox>(window, "TCombobox1")->isEditable());
    QVERIFY(!control<QComboBox>(window, "TCombobox2")->isEditable());
    QCOMPARE(control<QLabel>(window, "Label1")->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    // Typing into the path field changes nothing.
    QTest::keyClicks(path, QStringLiteral("abc"));
    // Because the field is read-only, the typed keys are dropped and the start value "./" remains.
    QCOMPARE(path->text(), QStringLiteral("./"));
}

// Even with one port offered, no port is selected at start: both the combo box and
// settings().portVar stay empty until the user picks one.
void MainWindowTest::startValues()
{
    WorkDir dir;
    MainWindow window({QStringLiteral("/dev/ttyUSB0")});
    QCOMPARE(stateOf(window), kStart);
    QCOMPARE(displayed(window), (QStringList{"0.0", "0.0", "0.0", ""}));
    QCOMPARE(control<QComboBox>(window, "TCombobox1")->currentText(), QString());
    QCOMPARE(control<QComboBox>(window, "TCombobox2")->currentText(), QStringLiteral("115200"));
    QCOMPARE(control<QLineEdit>(window, "Entry1")->text(), QStringLiteral("./"));
    QCOMPARE(control<QLineEdit>(window, "Entry2")->text(), QStringLiteral("1"));
    for (const char *name : {"Checkbutton1", "Checkbutton2", "Checkbutton3"})
        QVERIFY2(!control<QCheckBox>(window, name)->isChecked(), name);
    const Settings s = window.settings();
    QCOMPARE(s.portVar, QString());
    QCOMPARE(s.baudVar, 115200);
    QCOMPARE(s.pathVar, QStringLiteral("./"));
    QVERIFY(!s.saveVar && !s.midnightVar && !s.uniVar);
}

// The ports are listed in plain string order, whatever order they are given in: "/dev/ttyS0" comes
// before "/dev/ttyUSB0" ('S' < 'U'), and "COM10" before "COM2" ('1' < '2'). That makes index 2
// "COM10".
void MainWindowTest::portAndSpeedLists()
{
    WorkDir dir;
    MainWindow window({"COM2", "COM10", "/dev/ttyUSB0", "/dev/ttyS0"});
    auto *ports = control<QComboBox>(window, "TCombobox1");
    QStringList entries;
    for (int i = 0; i < ports->count(); ++i)
        entries << ports->itemText(i);
    QCOMPARE(entries, (QStringList{"/dev/ttyS0", "/dev/ttyUSB0", "COM10", "COM2"}));
    auto *speeds = control<QComboBox>(window, "TCombobox2");
    QStringList speedEntries;
    for (int i = 0; i < speeds->count(); ++i)
        speedEntries << speeds->itemText(i);
    QCOMPARE(speedEntries,
             (QStringList{"9600", "14400", "19200", "38400", "56000", "57600", "115200", "128000", "256000"}));
    speeds->setCurrentIndex(0);
    // settings() reads the combo boxes' current choice directly, so a new index shows up without
    // any other step.
    QCOMPARE(window.settings().baudVar, 9600);
    ports->setCurrentIndex(2);
    QCOMPARE(window.settings().portVar, QStringLiteral("COM10"));

    MainWindow empty({});
    QCOMPARE(control<QComboBox>(empty, "TCombobox1")->count(), 0);
}

// The "unusable" and "damaged" rows share their flags with other rows, so icon() tells them apart
// by the data-tag prefix.
void MainWindowTest::icon_data()
{
    QTest::addColumn<bool>("ico");
    QTest::addColumn<bool>("png");
    QTest::addColumn<QColor>("expected"); // invalid: the default icon
    QTest::newRow("neither") << false << false << QColor();
    QTest::newRow("only png") << false << true << QColor(Qt::green);
    QTest::newRow("both: ico wins") << true << true << QColor(Qt::red);
    QTest::newRow("unusable ico, png") << false << true << QColor(Qt::green);
    QTest::newRow("damaged png") << false << true << QColor();
}

// The images are saved under relative names and later read through dir.file(), so this relies on
// WorkDir making its directory the current one.
void MainWindowTest::icon()
{
    QFETCH(bool, ico);
    QFETCH(bool, png);
    QFETCH(QColor, expected);
    WorkDir dir;
    QImage picture(32, 32, QImage::Format_ARGB32);
    if (ico) {
        picture.fill(Qt::red);
        QVERIFY(picture.save(QStringLiteral("duskel.ico"), "ICO"));
    } else if (QByteArray(QTest::currentDataTag()).startsWith("unusable")) {
        writeFile(dir.file(QStringLiteral("duskel.ico")), "not an icon");
    }
    if (png) {
        picture.fill(Qt::green);
        QVERIFY(picture.save(QStringLiteral("duskel.png"), "PNG"));
    }
    if (QByteArray(QTest::currentDataTag()).startsWith("damaged")) {
        // Its header is whole, its image data cut short: the image library complains.
        QByteArray damaged = readAll(dir.file(QStringLiteral("duskel.png")));
        damaged.truncate(damaged.size() / 2);
        writeFile(dir.file(QStringLiteral("duskel.png")), damaged);
    }
    // The capture starts before the window is built, so any message from loading an unusable ico
    // or a damaged png would show up. Every row expects none.
    StderrCapture errors;
    MainWindow window({});
    QCOMPARE(errors.text(), QString());
    // An invalid colour means no icon is set, so the window's icon must be null.
    if (!expected.isValid()) {
        QVERIFY(window.windowIcon().isNull());
        return;
    }
    // Pixel (16, 16) is the centre of the 32×32 picture, which was filled red for the ico and
    // green for the png.
    const QImage shown = window.windowIcon().pixmap(32, 32).toImage();
    QCOMPARE(shown.pixelColor(16, 16), expected);
}

// With an empty port list nothing can be chosen, so Init prints exactly one line and the window
// stays in the start state.
void MainWindowTest::initWithoutPort()
{
    WorkDir dir;
    MainWindow window({});
    StderrCapture errors;
    click(window, "Button1");
    QCOMPARE(errors.text(), QStringLiteral("Init failed: no port chosen\n"));
    QCOMPARE(stateOf(window), kStart);
}

// The clock lambda always returns t0, so the time field is predictable. The window is shown so
// that real paints reach the PaintProbe.
void MainWindowTest::oneReading()
{
    WorkDir dir;
    SimMeter meter(SimMeter::always(kExampleReply));
    const double t0 = localInstant(2024, 3, 5, 22, 14, 7.6);
    MainWindow window({meter.devicePath()}, fastTimings(), [t0] { return t0; });
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    initOn(window, meter.devicePath());
    QCOMPARE(stateOf(window), kReady);

    PaintProbe probe(window, meter);
    StderrCapture errors;
    click(window, "Button2");
    QCOMPARE(errors.text(), QString());
    // The request sent for one reading is exactly the three bytes "rx\r".
    QCOMPARE(meter.received(), QByteArray("rx\r"));
    QCOMPARE(displayed(window), (QStringList{"21.34", "6.3", "12.5", "2024-03-05 22:14:07"}));
    // The values are compared bit for bit, with no tolerance.
    QCOMPARE_EXACT(window.mpsasVar(), 21.34);
    QCOMPARE_EXACT(window.nelmVar(), 6.3);
    QCOMPARE_EXACT(window.tempVar(), 12.5);
    QCOMPARE(stateOf(window), kReady);
    // The single reading state was drawn before the request went out.
    const auto drawn = std::find_if(probe.seen.begin(), probe.seen.end(),
                                    [](const PaintProbe::Seen &s) { return s.state == kSingleReadingState; });
    QVERIFY(drawn != probe.seen.end());
    // A paint in the single reading state with zero requests means the window redrew itself before
    // it wrote to the port.
    QCOMPARE(drawn->requests, 0);
}

// Each row pairs a reply with a phrase that must appear in the one-line error message.
void MainWindowTest::failedReading_data()
{
    QTest::addColumn<QByteArray>("reply"); // empty: the meter stays silent
    QTest::addColumn<QString>("cause");
    QTest::newRow("no reply") << QByteArray() << "no reply from the meter";
    QTest::newRow("not UTF-8") << QByteArray("r,21.34m,\xff\n") << "not valid UTF-8";
    QTest::newRow("no comma") << QByteArray("garbage\n") << "fewer than two fields";
    QTest::newRow("MPSAS not a number") << QByteArray("r,abcm,1.0C\n") << "MPSAS is not a number";
    QTest::newRow("temperature not a number") << QByteArray("r,21.34m,xC\n") << "temperature is not a number";
    // Far below any sky, where the NELM formula itself would fail: refused before it.
    QTest::newRow("implausible MPSAS") << QByteArray("r,-1600m,1.0C\n") << "MPSAS outside the plausible -5 to 30";
}

// Checking Save to file lets the test also show that a failed reading writes no file into the
// working directory.
void MainWindowTest::failedReading()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, cause);
    WorkDir dir;
    // The responder ignores the request number and answers at once with the same bytes. An empty
    // reply means silence.
    SimMeter meter([reply](int) { return SimReply{reply, 0ms}; });
    MainWindow window({meter.devicePath()}, fastTimings());
    initOn(window, meter.devicePath());
    control<QCheckBox>(window, "Checkbutton1")->setChecked(true);
    StderrCapture errors;
    click(window, "Button2");
    const QString text = errors.text();
    QVERIFY2(text.startsWith(u"Read failed: ") && text.contains(cause) && text.count(u'\n') == 1,
             qPrintable(text));
    QCOMPARE(displayed(window), (QStringList{"0.0", "0.0", "0.0", ""}));
    QVERIFY2(QDir(dir.path()).entryList(QDir::Files).isEmpty(), "nothing is written");
    // The controls come back, so the next reading can be taken.
    QCOMPARE(stateOf(window), kReady);
    // The same window and connection take the next reading with no new Init.
    meter.setResponder(SimMeter::always(kExampleReply));
    click(window, "Button2");
    QCOMPARE(displayed(window).first(), QStringLiteral("21.34"));
}

// The meter's device is removed after a successful Init, so the write of the request fails. The
// message names the device path, and the window returns to ready.
void MainWindowTest::portGoneBeforeReading()
{
    WorkDir dir;
    SimMeter meter(SimMeter::always(kExampleReply));
    MainWindow window({meter.devicePath()}, fastTimings());
    initOn(window, meter.devicePath());
    meter.disappear();
    StderrCapture errors;
    click(window, "Button2");
    QVERIFY2(
        errors.text().startsWith(QStringLiteral("Read failed: cannot write the request to ") + meter.devicePath()),
        qPrintable(errors.text()));
    QCOMPARE(stateOf(window), kReady);
}

// Three ports are offered: two simulated meters and one path with no device behind it.
void MainWindowTest::reinit()
{
    WorkDir dir;
    SimMeter first(SimMeter::always("r,20.0m,1.0C\n"));
    SimMeter second(SimMeter::always("r,21.0m,2.0C\n"));
    const QString missing = QStringLiteral("/dev/ttyDUSKEL-missing");
    MainWindow window({first.devicePath(), second.devicePath(), missing}, fastTimings());
    initOn(window, first.devicePath());
    click(window, "Button2");
    QCOMPARE(displayed(window).first(), QStringLiteral("20.0"));

    {
        // A failed open leaves the first connection in use, in the ready state.
        StderrCapture errors;
        initOn(window, missing);
        QVERIFY2(errors.text().startsWith(QStringLiteral("Init failed: cannot open ") + missing),
                 qPrintable(errors.text()));
        // The same port again: it is granted to one connection at a time.
        initOn(window, first.devicePath());
        QVERIFY(errors.text().contains(QStringLiteral("Init failed: cannot open ") + first.devicePath()));
    }
    QCOMPARE(stateOf(window), kReady);
    click(window, "Button2");
    // Two requests on the first meter show that both readings went to it, even after the two
    // failed Inits.
    QCOMPARE(first.requestCount(), 2);

    initOn(window, second.devicePath());
    // The first port is closed now, so another program may open it.
    QSerialPort other(first.devicePath());
    QVERIFY(other.open(QIODevice::ReadWrite));
    other.close();
    click(window, "Button2");
    QCOMPARE(second.requestCount(), 1);
    // The first meter's count stays at 2, so after the switch the reading went only to the second
    // meter.
    QCOMPARE(first.requestCount(), 2);
    QCOMPARE(displayed(window).first(), QStringLiteral("21.0"));
}

// These are the default WindowTimings. Init must take at least 1000 ms, and one reading between
// 5000 and 6500 ms, which leaves 1.5 s of slack above the lower bound.
void MainWindowTest::realTimings()
{
    WorkDir dir;
    SimMeter meter(SimMeter::always(kExampleReply));
    WindowTimings timings; // the program's own waits
    MainWindow window({meter.devicePath()}, timings);
    QElapsedTimer clock;
    clock.start();
    initOn(window, meter.devicePath());
    QVERIFY(clock.elapsed() >= 1000);
    QCOMPARE(stateOf(window), kReady);
    clock.restart();
    click(window, "Button2");
    const qint64 took = clock.elapsed();
    QVERIFY2(took >= 5000 && took < 6500, std::to_string(took).c_str());
    QCOMPARE(displayed(window).first(), QStringLiteral("21.34"));
}

// Closing the window frees the port, so another QSerialPort can open it (reinit shows that a held
// port is refused). Closing also writes duskel_config.txt into the working directory and prints
// nothing on stderr.
void MainWindowTest::closeClosesPort()
{
    WorkDir dir;
    SimMeter meter(SimMeter::always(kExampleReply));
    MainWindow window({meter.devicePath()}, fastTimings());
    window.show();
    initOn(window, meter.devicePath());
    StderrCapture errors;
    QVERIFY(window.close());
    QCOMPARE(errors.text(), QString());
    QSerialPort other(meter.devicePath());
    QVERIFY(other.open(QIODevice::ReadWrite));
    QVERIFY(QFileInfo::exists(dir.file(QStringLiteral("duskel_config.txt"))));
}

// Widget tests need the full GUI application that this macro creates.
QTEST_MAIN(MainWindowTest)
#include "tst_main_window.moc"
