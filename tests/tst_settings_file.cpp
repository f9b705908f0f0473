#include "settings/settings_file.h"
#include "test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>


using namespace duskel;
using namespace duskel::test;

namespace {

const QStringList kPorts{QStringLiteral("/dev/ttyUSB0"), QStringLiteral("/dev/ttyS0")};
const QByteArray kExample = "/dev/ttyUSB0\n115200\n./\nTrue\n1.0\nFalse\nTrue\n";

QString configFile(const WorkDir &dir) { return dir.file(QStringLiteral("duskel_config.txt")); }

} // namespace


class SettingsFileTest : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void unreadableLines_data();
    void unreadableLines();
    void intervalForms_data();
    void intervalForms();
    void roundTrip();
    void noFileThenClose();
    void exampleFileInTheWindow();
    void unlistedSpeedShownAndUsed();
    void intervalReadAsTwoWrittenAsTwoPointZero();
    void failedWriteKeepsOldFileAndCloses();
    void nonNumericIntervalAtClose();
    void unreadableFileAtStartUp();
};

void SettingsFileTest::parse_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("baud");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("save");
    QTest::addColumn<double>("interval");
    QTest::addColumn<bool>("midnight");
    QTest::addColumn<bool>("csv");
    QTest::newRow("example") << kExample << "/dev/ttyUSB0" << 115200 << "./" << true << 1.0 << false << true;
    QTest::newRow("five lines") << QByteArray("/dev/ttyS0\n9600\ndata/\nFalse\n0.5\n") << "/dev/ttyS0" << 9600
                                << "data/" << false << 0.5 << true << false;
    QTest::newRow("six lines") << QByteArray("\n9600\n./\nTrue\n2\nTrue\n") << "" << 9600 << "./" << true
                               << 2.0 << true << false;
    QTest::newRow("true, not True") << QByteArray("\n9600\n./\ntrue\n1\ntrue\nTRUE\n") << "" << 9600 << "./"
                                    << false << 1.0 << false << false;
    QTest::newRow("1 and empty") << QByteArray("\n9600\n./\n1\n1\n\n1\n") << "" << 9600 << "./" << false << 1.0
                                 << false << false;
    QTest::newRow("blanks around True") << QByteArray("\n9600\n./\n  True \n1\n True\nTrue  \n") << ""
                                        << 9600 << "./" << true << 1.0 << true << true;
    QTest::newRow("unlisted port dropped") << QByteArray("/dev/ttyACM0\n9600\n./\nFalse\n1\nFalse\nFalse\n")
                                           << "" << 9600 << "./" << false << 1.0 << false << false;
    QTest::newRow("port compared after trimming") << QByteArray(" /dev/ttyS0 \n9600\n./\nFalse\n1\nFalse\nFalse\n")
                                                  << "/dev/ttyS0" << 9600 << "./" << false << 1.0 << false << false;
    QTest::newRow("blank path") << QByteArray("\n9600\n   \nFalse\n1\nFalse\nFalse\n") << "" << 9600 << "./"
                                << false << 1.0 << false << false;
    QTest::newRow("empty path") << QByteArray("\n9600\n\nFalse\n1\nFalse\nFalse\n") << "" << 9600 << "./"
                                << false << 1.0 << false << false;
    QTest::newRow("padded path") << QByteArray("\n9600\n  data/  \nFalse\n1\nFalse\nFalse\n") << "" << 9600
                                 << "data/" << false << 1.0 << false << false;
    QTest::newRow("CRLF") << QByteArray("/dev/ttyUSB0\r\n115200\r\n./\r\nTrue\r\n1.0\r\nFalse\r\nTrue\r\n")
                          << "/dev/ttyUSB0" << 115200 << "./" << true << 1.0 << false << true;
    QTest::newRow("lone CR, no last ending") << QByteArray("/dev/ttyUSB0\r115200\r./\rTrue\r1.0\rFalse\rTrue")
                                             << "/dev/ttyUSB0" << 115200 << "./" << true << 1.0 << false << true;
    QTest::newRow("lines past the seventh ignored") << kExample + "junk\nmore\n" << "/dev/ttyUSB0" << 115200
                                                    << "./" << true << 1.0 << false << true;
    QTest::newRow("speed not offered") << QByteArray("\n300\n./\nFalse\n1\nFalse\nFalse\n") << "" << 300 << "./"
                                       << false << 1.0 << false << false;
    QTest::newRow("numbers with blanks and exponent") << QByteArray("\n 9600 \n./\nFalse\n 1e-05 \nFalse\nFalse\n")
                                                      << "" << 9600 << "./" << false << 1e-05 << false << false;
}

void SettingsFileTest::parse()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, port);
    QFETCH(int, baud);
    QFETCH(QString, path);
    QFETCH(bool, save);
    QFETCH(double, interval);
    QFETCH(bool, midnight);
    QFETCH(bool, csv);
    const LoadedSettings loaded = parseSettings(content, kPorts);
    QVERIFY(loaded.ignored.empty());
    QVERIFY(loaded.intervalFromFile);
    const Settings &s = loaded.settings;
    QCOMPARE(s.portVar, port);
    QCOMPARE(s.baudVar, baud);
    QCOMPARE(s.pathVar, path);
    QCOMPARE(s.saveVar, save);
    QCOMPARE(s.dtVar, interval);
    QCOMPARE(s.midnightVar, midnight);
    QCOMPARE(s.uniVar, csv);
}

void SettingsFileTest::unreadableLines_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("ignored");
    QTest::newRow("speed no integer") << QByteArray("/dev/ttyS0\nfast\ndata/\nTrue\n2\nFalse\nTrue\n")
                                      << "line 2 (not an integer)";
    QTest::newRow("interval no number") << QByteArray("/dev/ttyS0\n9600\ndata/\nTrue\nsoon\nFalse\nTrue\n")
                                        << "line 5 (not a number)";
    QTest::newRow("port line not UTF-8") << QByteArray("/dev/tty\xff\n9600\ndata/\nTrue\n2\nFalse\nTrue\n")
                                         << "line 1 (not readable text)";
    QTest::newRow("three lines") << QByteArray("/dev/ttyS0\n9600\ndata/\n")
                                 << "line 4 (missing), line 5 (missing)";
}

void SettingsFileTest::unreadableLines()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, ignored);
    const LoadedSettings loaded = parseSettings(content, kPorts);
    QStringList named;
    for (const std::string &line : loaded.ignored)
        named << QString::fromStdString(line);
    QCOMPARE(named.join(QStringLiteral(", ")), ignored);
    // The lines that can be read keep their values; the others take the start values.
    const Settings &s = loaded.settings;
    const Settings start;
    QCOMPARE(s.pathVar, QStringLiteral("data/"));
    QCOMPARE(s.baudVar, ignored.contains(u"line 2") ? start.baudVar : 9600);
    QCOMPARE(s.dtVar, ignored.contains(u"line 5") ? start.dtVar : 2.0);
    QCOMPARE(loaded.intervalFromFile, !ignored.contains(u"line 5"));
    QCOMPARE(s.portVar, ignored.contains(u"line 1") ? QString() : QStringLiteral("/dev/ttyS0"));
}

void SettingsFileTest::intervalForms_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QByteArray>("written");
    QTest::newRow("1") << "1" << QByteArray("1.0");
    QTest::newRow("padded") << "  2  " << QByteArray("2.0");
    QTest::newRow("0.5") << "0.5" << QByteArray("0.5");
    QTest::newRow("2.25") << "2.25" << QByteArray("2.25");
    QTest::newRow("0.0001") << "0.0001" << QByteArray("0.0001");
    QTest::newRow("1e-05") << "0.00001" << QByteArray("1e-05");
    QTest::newRow("9.999e-05") << "9.999e-5" << QByteArray("9.999e-05");
    QTest::newRow("2.5e+16") << "25000000000000000" << QByteArray("2.5e+16");
    QTest::newRow("negative") << "-3" << QByteArray("-3.0");
}

void SettingsFileTest::intervalForms()
{
    QFETCH(QString, field);
    QFETCH(QByteArray, written);
    const auto composed = composeSettings(Settings{}, field);
    QVERIFY(composed.ok());
    QCOMPARE(composed->split('\n').at(4), written);
}

void SettingsFileTest::roundTrip()
{
    WorkDir dir;
    Settings s;
    s.portVar = QStringLiteral("/dev/ttyS0");
    s.baudVar = 256000;
    s.pathVar = QStringLiteral("/mnt/sky data/night/");
    s.saveVar = true;
    s.midnightVar = true;
    s.uniVar = true;
    QVERIFY(save_settings(dir.path(), s, QStringLiteral("0.25")).ok());
    const LoadedSettings loaded = load_settings(dir.path(), kPorts);
    QVERIFY(loaded.ignored.empty());
    QCOMPARE(loaded.settings.portVar, s.portVar);
    QCOMPARE(loaded.settings.baudVar, s.baudVar);
    QCOMPARE(loaded.settings.pathVar, s.pathVar);
    QCOMPARE(loaded.settings.saveVar, true);
    QCOMPARE(loaded.settings.dtVar, 0.25);
    QCOMPARE(loaded.settings.midnightVar, true);
    QCOMPARE(loaded.settings.uniVar, true);
    // No temporary file is left beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("duskel_config.txt")});
}

void SettingsFileTest::noFileThenClose()
{
    WorkDir dir;
    {
        MainWindow window({});
        QCOMPARE(control<QLineEdit>(window, "Entry2")->text(), QStringLiteral("1"));
        QVERIFY(window.close());
    }
    QCOMPARE(readAll(configFile(dir)), QByteArray("\n115200\n./\nFalse\n1.0\nFalse\nFalse\n"));
}

void SettingsFileTest::exampleFileInTheWindow()
{
    WorkDir dir;
    writeFile(configFile(dir), kExample);
    {
        MainWindow window(kPorts);
        QCOMPARE(control<QComboBox>(window, "TCombobox1")->currentText(), QStringLiteral("/dev/ttyUSB0"));
        QCOMPARE(control<QComboBox>(window, "TCombobox2")->currentText(), QStringLiteral("115200"));
        QCOMPARE(control<QLineEdit>(window, "Entry1")->text(), QStringLiteral("./"));
        QCOMPARE(control<QLineEdit>(window, "Entry2")->text(), QStringLiteral("1.0"));
        QVERIFY(control<QCheckBox>(window, "Checkbutton1")->isChecked());
        QVERIFY(!control<QCheckBox>(window, "Checkbutton2")->isChecked());
        QVERIFY(control<QCheckBox>(window, "Checkbutton3")->isChecked());
        // Whatever the file holds, the buttons start in the start state.
        QVERIFY(control<QPushButton>(window, "Button1")->isEnabled());
        QVERIFY(!control<QPushButton>(window, "Button2")->isEnabled());
        // A change reaches the file at closing.
        control<QCheckBox>(window, "Checkbutton3")->setChecked(false);
        control<QComboBox>(window, "TCombobox1")->setCurrentIndex(0); // /dev/ttyS0 sorts first
        QVERIFY(window.close());
    }
    QCOMPARE(readAll(configFile(dir)), QByteArray("/dev/ttyS0\n115200\n./\nTrue\n1.0\nFalse\nFalse\n"));

    // With the port gone at the next start, the next close writes no port.
    {
        MainWindow window({QStringLiteral("/dev/ttyUSB0")});
        QCOMPARE(control<QComboBox>(window, "TCombobox1")->currentText(), QString());
        QVERIFY(window.close());
    }
    QVERIFY(readAll(configFile(dir)).startsWith("\n115200\n"));
}

void SettingsFileTest::unlistedSpeedShownAndUsed()
{
    WorkDir dir;
    writeFile(configFile(dir), "\n300\n./\nFalse\n1\nFalse\nFalse\n");
    MainWindow window({});
    auto *speeds = control<QComboBox>(window, "TCombobox2");
    QCOMPARE(speeds->currentText(), QString()); // shown as the placeholder, not an entry
    QCOMPARE(speeds->placeholderText(), QStringLiteral("300"));
    QCOMPARE(speeds->count(), 9);
    QCOMPARE(window.settings().baudVar, 300);
    QVERIFY(window.close());
    QVERIFY(readAll(configFile(dir)).startsWith("\n300\n"));
}

void SettingsFileTest::intervalReadAsTwoWrittenAsTwoPointZero()
{
    WorkDir dir;
    writeFile(configFile(dir), "\n9600\n./\nFalse\n2\nFalse\nFalse\n");
    {
        MainWindow window({});
        QCOMPARE(control<QLineEdit>(window, "Entry2")->text(), QStringLiteral("2.0"));
        QVERIFY(window.close());
    }
    QCOMPARE(readAll(configFile(dir)).split('\n').at(4), QByteArray("2.0"));
}

void SettingsFileTest::failedWriteKeepsOldFileAndCloses()
{
    WorkDir dir;
    writeFile(configFile(dir), kExample);
    MainWindow window(kPorts);
    control<QCheckBox>(window, "Checkbutton1")->setChecked(false);
    StderrCapture errors;
    bool closed = false;
    withFileSizeLimit(8, [&] { closed = window.close(); });
    QVERIFY(closed);
    QVERIFY2(errors.text().startsWith(u"Saving settings failed: cannot write"), qPrintable(errors.text()));
    QCOMPARE(readAll(configFile(dir)), kExample);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("duskel_config.txt")});
}

void SettingsFileTest::nonNumericIntervalAtClose()
{
    WorkDir dir;
    writeFile(configFile(dir), kExample);
    MainWindow window(kPorts);
    control<QLineEdit>(window, "Entry2")->setText(QStringLiteral("soon"));
    StderrCapture errors;
    QVERIFY(window.close());
    QCOMPARE(errors.text(), QStringLiteral("Saving settings failed: the interval \"soon\" is not a number\n"));
    QCOMPARE(readAll(configFile(dir)), kExample);
}

void SettingsFileTest::unreadableFileAtStartUp()
{
    WorkDir dir;
    writeFile(configFile(dir), "/dev/ttyS0\nfast\ndata/\n");
    StderrCapture errors;
    MainWindow window(kPorts);
    QCOMPARE(errors.text(),
             QStringLiteral("Loading settings failed: duskel_config.txt: ignored line 2 (not an integer)\n"
                            "Loading settings failed: duskel_config.txt: ignored line 4 (missing)\n"
                            "Loading settings failed: duskel_config.txt: ignored line 5 (missing)\n"));
    QCOMPARE(control<QComboBox>(window, "TCombobox1")->currentText(), QStringLiteral("/dev/ttyS0"));
    QCOMPARE(control<QComboBox>(window, "TCombobox2")->currentText(), QStringLiteral("115200"));
    QCOMPARE(control<QLineEdit>(window, "Entry1")->text(), QStringLiteral("data/"));
    QCOMPARE(control<QLineEdit>(window, "Entry2")->text(), QStringLiteral("1"));
}

QTEST_MAIN(SettingsFileTest)
#include "tst_settings_file.moc"
