// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/number_text.h"
#include "settings/settings_file.h"
#include "window_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <sys/stat.h>

using namespace duskel;
using namespace duskel::test;

namespace {

// The ports offered to the parser and the window. A port line from the file is kept only if it
// appears here after trimming. The window lists "/dev/ttyS0" first, though it is second here.
const QStringList kPorts{QStringLiteral("/dev/ttyUSB0"), QStringLiteral("/dev/ttyS0")};
// The seven lines in order: port, speed, folder path, save flag, interval, midnight flag and CSV
// flag. The flags are spelled "True" or "False".
const QByteArray kExample = "/dev/ttyUSB0\n115200\n./\nTrue\n1.0\nFalse\nTrue\n";

// The path the tests expect the window and save_settings to read and write inside the work folder.
QString configFile(const WorkDir &dir) { return dir.file(QStringLiteral("duskel_config.txt")); }

} // namespace

// Covers parseSettings, composeSettings, load_settings and save_settings directly, and MainWindow,
// which reads the file when built and writes it in close().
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
    void nonNumericIntervalAtClose_data();
    void nonNumericIntervalAtClose();
    void yesNoLines_data();
    void yesNoLines();
    void longFileReadWithABound();
    void onlyARegularFileIsReplaced();
    void refusedTargetAtClose();
    void unreadableFileAtStartUp();
};

// "shown" is the interval text the settings hold. A whole number read as "2" becomes "2.0", while
// "1e-05" keeps its exponent form.
void SettingsFileTest::parse_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("baud");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("save");
    QTest::addColumn<double>("interval");
    QTest::addColumn<QString>("shown"); // the interval field, as Python's repr writes the number
    QTest::addColumn<bool>("midnight");
    QTest::addColumn<bool>("csv");
    QTest::newRow("example") << kExample << "/dev/ttyUSB0" << 115200 << "./" << true << 1.0 << "1.0" << false
                             << true;
    QTest::newRow("five lines") << QByteArray("/dev/ttyS0\n9600\ndata/\nFalse\n0.5\n") << "/dev/ttyS0" << 9600
                                << "data/" << false << 0.5 << "0.5" << true << false;
    QTest::newRow("six lines") << QByteArray("\n9600\n./\nTrue\n2\nTrue\n") << "" << 9600 << "./" << true << 2.0
                               << "2.0" << true << false;
    QTest::newRow("blanks around True") << QByteArray("\n9600\n./\n  True \n1\n True\nTrue  \n") << "" << 9600
                                        << "./" << true << 1.0 << "1.0" << true << true;
    // A port not in kPorts becomes empty and is not named as ignored.
    QTest::newRow("unlisted port dropped") << QByteArray("/dev/ttyACM0\n9600\n./\nFalse\n1\nFalse\nFalse\n") << ""
                                           << 9600 << "./" << false << 1.0 << "1.0" << false << false;
    QTest::newRow("port compared after trimming")
        << QByteArray(" /dev/ttyS0 \n9600\n./\nFalse\n1\nFalse\nFalse\n") << "/dev/ttyS0" << 9600 << "./" << false
        << 1.0 << "1.0" << false << false;
    // A blank or empty path line becomes "./"; a padded path is trimmed.
    QTest::newRow("blank path") << QByteArray("\n9600\n   \nFalse\n1\nFalse\nFalse\n") << "" << 9600 << "./"
                                << false << 1.0 << "1.0" << false << false;
    QTest::newRow("empty path") << QByteArray("\n9600\n\nFalse\n1\nFalse\nFalse\n") << "" << 9600 << "./" << false
                                << 1.0 << "1.0" << false << false;
    QTest::newRow("padded path") << QByteArray("\n9600\n  data/  \nFalse\n1\nFalse\nFalse\n") << "" << 9600
                                 << "data/" << false << 1.0 << "1.0" << false << false;
    QTest::newRow("CRLF") << QByteArray("/dev/ttyUSB0\r\n115200\r\n./\r\nTrue\r\n1.0\r\nFalse\r\nTrue\r\n")
                          << "/dev/ttyUSB0" << 115200 << "./" << true << 1.0 << "1.0" << false << true;
    // A lone CR also ends a line, and the last line needs no ending.
    QTest::newRow("lone CR, no last ending")
        << QByteArray("/dev/ttyUSB0\r115200\r./\rTrue\r1.0\rFalse\rTrue") << "/dev/ttyUSB0" << 115200 << "./"
        << true << 1.0 << "1.0" << false << true;
    QTest::newRow("lines past the seventh ignored")
        << kExample + "junk\nmore\n"
        << "/dev/ttyUSB0" << 115200 << "./" << true << 1.0 << "1.0" << false << true;
    // A speed not offered by the window is still taken as read.
    QTest::newRow("speed not offered") << QByteArray("\n300\n./\nFalse\n1\nFalse\nFalse\n") << "" << 300 << "./"
                                       << false << 1.0 << "1.0" << false << false;
    QTest::newRow("numbers with blanks and exponent")
        << QByteArray("\n 9600 \n./\nFalse\n 1e-05 \nFalse\nFalse\n") << "" << 9600 << "./" << false << 1e-05
        << "1e-05" << false << false;
}

void SettingsFileTest::parse()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, port);
    QFETCH(int, baud);
    QFETCH(QString, path);
    QFETCH(bool, save);
    QFETCH(double, interval);
    QFETCH(QString, shown);
    QFETCH(bool, midnight);
    QFETCH(bool, csv);
    const LoadedSettings loaded = parseSettings(content, kPorts);
    QVERIFY(loaded.ignored.empty());
    // == is used because QCOMPARE on doubles allows a fuzzy match; the interval must be exact.
    QVERIFY(loaded.fileInterval == interval);
    const Settings &s = loaded.settings;
    QCOMPARE(s.portVar, port);
    QCOMPARE(s.baudVar, baud);
    QCOMPARE(s.pathVar, path);
    QCOMPARE(s.saveVar, save);
    QCOMPARE(s.dtVar, shown);
    QCOMPARE(s.midnightVar, midnight);
    QCOMPARE(s.uniVar, csv);
}

// Each ignored line is named as "line N (reason)"; the test joins the names with ", ".
void SettingsFileTest::unreadableLines_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("ignored");
    QTest::newRow("speed no integer") << QByteArray("/dev/ttyS0\nfast\ndata/\nTrue\n2\nFalse\nTrue\n")
                                      << "line 2 (not an integer)";
    QTest::newRow("interval no number")
        << QByteArray("/dev/ttyS0\n9600\ndata/\nTrue\nsoon\nFalse\nTrue\n") << "line 5 (not a number)";
    QTest::newRow("port line not UTF-8")
        << QByteArray("/dev/tty\xff\n9600\ndata/\nTrue\n2\nFalse\nTrue\n") << "line 1 (not readable text)";
    QTest::newRow("three lines") << QByteArray("/dev/ttyS0\n9600\ndata/\n")
                                 << "line 4 (missing), line 5 (missing)";
}

void SettingsFileTest::unreadableLines()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, ignored);
    // The start value of the interval text is "1", not "1.0": only a value read from the file is
    // rewritten in the "2.0" style.
    const LoadedSettings loaded = parseSettings(content, kPorts);
    QStringList named;
    for (const std::string &line : loaded.ignored)
        named << QString::fromStdString(line);
    QCOMPARE(named.join(QStringLiteral(", ")), ignored);
    // The lines that can be read keep their values; the others take the start values.
    const Settings &s = loaded.settings;
    // The window starts at 115200 baud and an interval of 1 minute.
    QCOMPARE(s.pathVar, QStringLiteral("data/"));
    QCOMPARE(s.baudVar, ignored.contains(u"line 2") ? 115200 : 9600);
    QCOMPARE(s.dtVar, ignored.contains(u"line 5") ? QStringLiteral("1") : QStringLiteral("2.0"));
    QVERIFY(loaded.fileInterval == (ignored.contains(u"line 5") ? 1.0 : 2.0));
    // An unreadable port line leaves the port empty, as if it were unlisted.
    QCOMPARE(s.portVar, ignored.contains(u"line 1") ? QString() : QStringLiteral("/dev/ttyS0"));
}

// composeSettings writes the interval as Python's repr would: whole numbers get ".0", values below
// 0.0001 and from 1e16 up take an exponent of at least two digits. 0.0001 itself stays decimal.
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
    // A negative interval is written as "-3.0", not refused.
    QTest::newRow("negative") << "-3" << QByteArray("-3.0");
}

void SettingsFileTest::intervalForms()
{
    QFETCH(QString, field);
    QFETCH(QByteArray, written);
    Settings s;
    s.dtVar = field;
    const auto composed = composeSettings(s, 7.0);
    QVERIFY(composed.ok());
    // at(4) is the fifth line, the interval.
    QCOMPARE(composed->bytes.split('\n').at(4), written);
    QCOMPARE(composed->intervalNote, std::string());
}

// A path with a blank and a speed outside the window's list both survive a save and a load.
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
    s.dtVar = QStringLiteral("0.25");
    QVERIFY(save_settings(dir.path(), s, 1.0).ok());
    const LoadedSettings loaded = load_settings(dir.path(), kPorts);
    QVERIFY(loaded.ignored.empty());
    QCOMPARE(loaded.settings.portVar, s.portVar);
    QCOMPARE(loaded.settings.baudVar, s.baudVar);
    QCOMPARE(loaded.settings.pathVar, s.pathVar);
    QCOMPARE(loaded.settings.saveVar, true);
    QCOMPARE(loaded.settings.dtVar, QStringLiteral("0.25"));
    QCOMPARE(loaded.settings.midnightVar, true);
    QCOMPARE(loaded.settings.uniVar, true);
    // No temporary file is left beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("duskel_config.txt")});
}

void SettingsFileTest::noFileThenClose()
{
    WorkDir dir;
    {
        // With no file and an empty port list, the window starts with the interval text "1".
        // close() then writes the start values, with "1" written as "1.0" and an empty port line.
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
        // The widgets are found by their object names: two combo boxes for port and speed, Entry1
        // for the path, Entry2 for the interval, and Checkbutton1 to Checkbutton3 for the three
        // flags.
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
        // "/dev/ttyS0" is no longer offered, so the saved port is shown as empty and the next
        // close writes an empty port line.
        MainWindow window({QStringLiteral("/dev/ttyUSB0")});
        QCOMPARE(control<QComboBox>(window, "TCombobox1")->currentText(), QString());
        QVERIFY(window.close());
    }
    QVERIFY(readAll(configFile(dir)).startsWith("\n115200\n"));
}

void SettingsFileTest::unlistedSpeedShownAndUsed()
{
    // 300 is not among the window's 9 speeds. It is shown only as the placeholder, not added as an
    // entry, and still used and written back.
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
        // The file's "2" is shown as "2.0" and written back as "2.0".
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
    // The close runs under withFileSizeLimit(8, ...). The write must fail, yet close() returns
    // true, one report line reaches stderr, the old file is unchanged and no other file is left.
    withFileSizeLimit(8, [&] { closed = window.close(); });
    QVERIFY(closed);
    QVERIFY2(errors.text().startsWith(u"Saving settings failed: cannot write"), qPrintable(errors.text()));
    QCOMPARE(readAll(configFile(dir)), kExample);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("duskel_config.txt")});
}

void SettingsFileTest::nonNumericIntervalAtClose_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QString>("kept");
    QTest::newRow("word, file holds 1.0")
        << kExample << "soon" << QByteArray("/dev/ttyS0\n115200\n./\nFalse\n1.0\nFalse\nTrue\n") << "1.0";
    QTest::newRow("nan, file holds 2.5")
        << QByteArray("/dev/ttyUSB0\n115200\n./\nTrue\n2.5\nFalse\nTrue\n") << "nan"
        << QByteArray("/dev/ttyS0\n115200\n./\nFalse\n2.5\nFalse\nTrue\n") << "2.5";
    QTest::newRow("empty, no file") << QByteArray() << ""
                                    << QByteArray("/dev/ttyS0\n115200\n./\nFalse\n1.0\nFalse\nFalse\n") << "1.0";
}

// The other six values are written; the interval line keeps what the file had.
void SettingsFileTest::nonNumericIntervalAtClose()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, field);
    QFETCH(QByteArray, after);
    QFETCH(QString, kept);
    WorkDir dir;
    // An empty "before" means the row starts with no settings file at all.
    if (!before.isEmpty())
        writeFile(configFile(dir), before);
    MainWindow window(kPorts);
    control<QComboBox>(window, "TCombobox1")->setCurrentIndex(0); // /dev/ttyS0
    control<QCheckBox>(window, "Checkbutton1")->setChecked(false);
    control<QLineEdit>(window, "Entry2")->setText(field);
    StderrCapture errors;
    // The window still closes. The six other values are written: port from index 0 and save flag
    // False, with the rest taken from the file or the start values.
    QVERIFY(window.close());
    QCOMPARE(errors.text(),
             QStringLiteral("Saving settings failed: the interval \"%1\" is not a number; the file keeps "
                            "%2 and the other settings are written\n")
                 .arg(field, kept));
    QCOMPARE(readAll(configFile(dir)), after);
}

// Only "True" and "False" after trimming are read as such. "true", "TRUE", "1", "yes" and an empty
// line are read as False and named.
void SettingsFileTest::yesNoLines_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("save");
    QTest::addColumn<QString>("ignored");
    QTest::newRow("true, TRUE") << QByteArray("\n9600\n./\ntrue\n1\nFalse\nTRUE\n") << false
                                << "line 4 (neither True nor False, read as False), "
                                   "line 7 (neither True nor False, read as False)";
    QTest::newRow("1, yes, empty") << QByteArray("\n9600\n./\n1\n1\nyes\n\n") << false
                                   << "line 4 (neither True nor False, read as False), "
                                      "line 6 (neither True nor False, read as False), "
                                      "line 7 (neither True nor False, read as False)";
    QTest::newRow("True and False, padded") << QByteArray("\n9600\n./\n True \n1\n False\nFalse \n") << true << "";
}

// A yes-or-no line reads as False unless it is True, and is named unless it is False.
void SettingsFileTest::yesNoLines()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, save);
    QFETCH(QString, ignored);
    const LoadedSettings loaded = parseSettings(content, kPorts);
    QStringList named;
    for (const std::string &line : loaded.ignored)
        named << QString::fromStdString(line);
    QCOMPARE(named.join(QStringLiteral(", ")), ignored);
    QCOMPARE(loaded.settings.saveVar, save);
    // No row spells midnight or CSV as exactly "True", so both flags are False in every row.
    QCOMPARE(loaded.settings.midnightVar, false);
    QCOMPARE(loaded.settings.uniVar, false);
}

// Whatever the size of the file, only its first few kilobytes are read.
void SettingsFileTest::longFileReadWithABound()
{
    // The read bound is 8192 bytes. kExample is 43 bytes, and the "x" run after it has no line
    // ending within the bound, so none of it is taken and the note names 43 bytes.
    WorkDir dir;
    writeFile(configFile(dir), kExample + QByteArray(3 * 1024 * 1024, 'x'));
    LoadedSettings loaded = load_settings(dir.path(), kPorts);
    QCOMPARE(loaded.settings.portVar, QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(loaded.settings.uniVar, true);
    QCOMPARE(loaded.ignored.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(loaded.ignored.front()),
             QStringLiteral("everything after the first %1 bytes (the file is longer than 8192 bytes)")
                 .arg(kExample.size()));

    // One endless line: nothing of it is taken, every line is missing.
    writeFile(configFile(dir), QByteArray(1024 * 1024, '9'));
    loaded = load_settings(dir.path(), kPorts);
    QCOMPARE(loaded.settings.baudVar, 115200);
    QCOMPARE(QString::fromStdString(loaded.ignored.back()),
             QStringLiteral("everything after the first 0 bytes (the file is longer than 8192 bytes)"));
}

// The settings file replaces a regular file only, also through a link to one; every
// other thing at its name stays exactly as it was.
void SettingsFileTest::onlyARegularFileIsReplaced()
{
    WorkDir dir;
    const QString config = configFile(dir);
    Settings s;
    s.portVar = QStringLiteral("/dev/ttyS0");
    const QByteArray written("/dev/ttyS0\n115200\n./\nFalse\n1.0\nFalse\nFalse\n");

    // A link to a regular file: the file it points to takes the settings and keeps its
    // permissions; the link stays a link.
    const QString elsewhere = dir.file(QStringLiteral("kept/settings.txt"));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("kept")));
    writeFile(elsewhere, kExample);
    QVERIFY(QFile::setPermissions(elsewhere, QFile::ReadOwner | QFile::WriteOwner));
    QVERIFY(QFile::link(elsewhere, config));
    QVERIFY(save_settings(dir.path(), s, 1.0).ok());
    QVERIFY(QFileInfo(config).isSymLink());
    QCOMPARE(readAll(elsewhere), written);
    QCOMPARE(QFile::permissions(elsewhere),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    QVERIFY(QFile::remove(config));

    // Each refused save must fail with the given message, with %1 replaced by the settings path.
    const auto refused = [&](const QString &what, const QString &expected) {
        StderrCapture errors;
        const auto saved = save_settings(dir.path(), s, 1.0);
        QVERIFY2(!saved.ok(), qPrintable(what));
        QCOMPARE(QString::fromStdString(saved.error()), expected.arg(config));
    };
    const QString fifo = dir.file(QStringLiteral("fifo"));
    // mkfifo returns 0 on success; 0600 gives owner read and write.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    QVERIFY(QFile::link(fifo, config));
    refused(QStringLiteral("link to a FIFO"),
            QStringLiteral("%1 is a symbolic link to something that is not a regular file; it is left as it is"));
    // The FIFO is untouched and the settings name is still a link.
    QVERIFY(QFileInfo(fifo).isFile() == false && QFileInfo(config).isSymLink());
    QVERIFY(QFile::remove(config));

    QVERIFY(QFile::link(dir.path(), config));
    refused(QStringLiteral("link to a folder"),
            QStringLiteral("%1 is a symbolic link to something that is not a regular file; it is left as it is"));
    QVERIFY(QFile::remove(config));

    // A link to a name that does not exist is refused with the system's error text in the message.
    QVERIFY(QFile::link(dir.file(QStringLiteral("gone")), config));
    refused(QStringLiteral("dangling link"),
            QStringLiteral("%1 is a symbolic link to nothing (No such file or directory); it is left as it is"));
    QVERIFY(QFileInfo(config).isSymLink() && !QFileInfo::exists(dir.file(QStringLiteral("gone"))));
    QVERIFY(QFile::remove(config));

    // A FIFO and a folder placed at the settings name itself are refused with the shorter message.
    QCOMPARE(::mkfifo(QFile::encodeName(config).constData(), 0600), 0);
    refused(QStringLiteral("FIFO"), QStringLiteral("%1 is not a regular file; it is left as it is"));
    QVERIFY(QFile::remove(config));

    QVERIFY(QDir(dir.path()).mkdir(QLatin1String(kSettingsFileName)));
    refused(QStringLiteral("folder"), QStringLiteral("%1 is not a regular file; it is left as it is"));
    QVERIFY(QFileInfo(config).isDir());

    // Only the two settings files and the FIFO: no temporary file was left anywhere.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
             (QStringList{QStringLiteral("duskel_config.txt"), QStringLiteral("fifo"), QStringLiteral("kept")}));
    // The linked-to file is still the only file in "kept".
    QCOMPARE(QDir(dir.file(QStringLiteral("kept"))).entryList(QDir::Files),
             QStringList{QStringLiteral("settings.txt")});
}

// Through the window: a refused target is one report line, and the window closes.
void SettingsFileTest::refusedTargetAtClose()
{
    // The link to a FIFO is refused at close with exactly one stderr line, and close() still
    // returns true.
    WorkDir dir;
    const QString fifo = dir.file(QStringLiteral("fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QVERIFY(QFile::link(fifo, configFile(dir)));
    MainWindow window({});
    StderrCapture errors;
    QVERIFY(window.close());
    QCOMPARE(errors.text(),
             QStringLiteral("Saving settings failed: %1 is a symbolic link to something that is not a "
                            "regular file; it is left as it is\n")
                 .arg(configFile(dir)));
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
    // The missing interval leaves Entry2 at the start text "1", and the unreadable speed shows the
    // start value 115200.
    QCOMPARE(control<QLineEdit>(window, "Entry2")->text(), QStringLiteral("1"));
}

QTEST_MAIN(SettingsFileTest)
#include "tst_settings_file.moc"
