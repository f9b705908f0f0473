// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/local_time.h"
#include "datalog/data_file.h"
#include "simmeter/sim_meter.h"
#include "ui/folder_choice.h"
#include "window_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace duskel;
using namespace duskel::test;

namespace {

// Presses the left mouse button on the path field and answers the dialog that opens
// with answer(dialog). Returns the dialog's title and starting folder.
struct DialogSeen {
    // Read from the dialog before it is answered, since answering may change its directory.
    QString title;
    QString directory;
    // Kept so a test can check that the dialog is modal and has the window as parent.
    bool modal = false;
    QWidget *parent = nullptr;
};

// The press opens a modal dialog whose own event loop holds mousePress until the dialog closes. A
// 20 ms timer fires inside that loop, finds the dialog and answers it. The answered flag limits
// answer to one call, even if the dialog is still active at the next tick. If no dialog opens, the
// result keeps its defaults: empty texts, not modal, no parent.
DialogSeen pressPathField(MainWindow &window, const std::function<void(QFileDialog &)> &answer,
                          Qt::MouseButton button = Qt::LeftButton)
{
    DialogSeen seen;
    bool answered = false;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        // Null while no modal widget is active, or when the active one is not a QFileDialog.
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog || answered)
            return;
        answered = true;
        // Captured before answer runs, because accepting or rejecting can change what the dialog
        // shows.
        seen = {dialog->windowTitle(), dialog->directory().absolutePath(), dialog->isModal(),
                dialog->parentWidget()};
        answer(*dialog);
    });
    poll.start();
    // The point (5, 5) lies inside the field.
    QTest::mousePress(control<QLineEdit>(window, "Entry1"), button, {}, QPoint(5, 5));
    return seen;
}

// The name field is found by object name. When it is absent, nothing is cleared and the accept
// still goes ahead. accept is called through the meta-object, which on this thread calls the slot
// directly.
void choose(QFileDialog &dialog, const QString &folder)
{
    // With no name typed, the folder dialog answers the folder it shows.
    dialog.setDirectory(folder);
    if (auto *name = dialog.findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
        name->clear();
    QMetaObject::invokeMethod(&dialog, "accept");
}

} // namespace

// Covers folder choice two ways: as pure functions (normalFolderForm, startingFolder) and through
// the window. There, a left press on Entry1 opens the dialog, and the choice lands in Entry1 and
// settings().pathVar.
class FolderChoiceTest : public QObject {
    Q_OBJECT
private slots:
    void normalForm_data();
    void normalForm();
    void startingFolder_data();
    void startingFolder();
    void chooseInsideWorkingDirectory();
    void chooseOutside();
    void cancelChangesNothing();
    void rightButtonOpensNothing();
    void chooseDuringPeriodicRun();
};

// A folder chosen inside the working directory is stored relative to it, the working directory
// itself as ./, and others absolute with forward slashes. For example, C:/sky/reader/data becomes
// data/.
void FolderChoiceTest::normalForm_data()
{
    QTest::addColumn<QString>("workingDirectory");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("stored");
    const QString windows = QStringLiteral("C:\\sky\\reader");
    QTest::newRow("win: inside") << windows << "C:/sky/reader/data"
                                 << "data/";
    QTest::newRow("win: deeper") << windows << "C:/sky/reader/data/night"
                                 << "data/night/";
    QTest::newRow("win: itself") << windows << "C:/sky/reader"
                                 << "./";
    // readings only shares letters with reader. Inside means the working directory followed by a
    // separator, so this path stays absolute.
    QTest::newRow("win: shares letters only") << windows << "C:/sky/readings"
                                              << "C:/sky/readings/";
    QTest::newRow("win: parent") << windows << "C:/sky"
                                 << "C:/sky/";
    QTest::newRow("win: other drive root") << windows << "D:/"
                                           << "D:/";
    QTest::newRow("win: backslashes") << windows << "D:\\night\\logs"
                                      << "D:/night/logs/";
    // The comparison is case-sensitive: C:/SKY is not C:/sky, so the answer stays absolute.
    QTest::newRow("win: other letter case") << windows << "C:/SKY/reader/data"
                                            << "C:/SKY/reader/data/";
    QTest::newRow("win: itself with slash") << windows << "C:/sky/reader/"
                                            << "";
    const QString posix = QStringLiteral("/home/obs/reader");
    QTest::newRow("posix: inside") << posix << "/home/obs/reader/data"
                                   << "data/";
    QTest::newRow("posix: itself") << posix << "/home/obs/reader"
                                   << "./";
    // Only the leading working directory is cut. The same text further on is kept as part of the
    // relative path.
    QTest::newRow("posix: prefix removed once") << posix << "/home/obs/reader/data/home/obs/reader/x"
                                                << "data/home/obs/reader/x/";
    // The working directory must stand at the start of the path, not merely appear somewhere in
    // it.
    QTest::newRow("posix: only further in") << posix << "/mnt/home/obs/reader/data"
                                            << "/mnt/home/obs/reader/data/";
    QTest::newRow("posix: parent") << posix << "/home/obs"
                                   << "/home/obs/";
    QTest::newRow("posix: root") << posix << "/"
                                 << "/";
    // With a drive root as working directory, C:/ itself becomes ./ but C:/data stays absolute.
    const QString root = QStringLiteral("C:\\");
    QTest::newRow("root: itself") << root << "C:/"
                                  << "./";
    QTest::newRow("root: folder") << root << "C:/data"
                                  << "C:/data/";
}

// Checks the pure function alone, with no window or dialog.
void FolderChoiceTest::normalForm()
{
    QFETCH(QString, workingDirectory);
    QFETCH(QString, answer);
    QFETCH(QString, stored);
    QCOMPARE(normalFolderForm(workingDirectory, answer), stored);
}

// The dialog starts in pathVar only if it names an existing folder. A missing name, an empty text
// or a file sends it to the working directory.
void FolderChoiceTest::startingFolder_data()
{
    QTest::addColumn<QString>("pathVar");
    QTest::addColumn<bool>("fromPath"); // else the working directory
    QTest::newRow("existing relative") << "data/" << true;
    QTest::newRow("dot") << "./" << true;
    QTest::newRow("missing") << "gone/" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("a file, not a folder") << "file.txt" << false;
}

// Each row gets a fresh folder holding data/ and file.txt. QDir() is the current directory, which
// the rows take to be dir's folder.
void FolderChoiceTest::startingFolder()
{
    QFETCH(QString, pathVar);
    QFETCH(bool, fromPath);
    WorkDir dir;
    QVERIFY(QDir().mkdir(QStringLiteral("data")));
    writeFile(dir.file(QStringLiteral("file.txt")), "x");
    // A pathVar that names an existing folder is expected back as given, still relative, not made
    // absolute.
    QCOMPARE(duskel::startingFolder(dir.path(), pathVar), fromPath ? pathVar : dir.path());
}

// A folder chosen under the working directory is stored relative in both Entry1 and the settings.
// The next press starts the dialog there, and choosing the working directory itself stores ./.
void FolderChoiceTest::chooseInsideWorkingDirectory()
{
    WorkDir dir;
    QVERIFY(QDir().mkpath(QStringLiteral("data/night")));
    MainWindow window({});
    window.show();
    const DialogSeen seen = pressPathField(
        window, [&](QFileDialog &dialog) { choose(dialog, dir.file(QStringLiteral("data/night"))); });
    QCOMPARE(seen.title, QStringLiteral("Duskel Reader - data folder"));
    QCOMPARE(seen.directory, QDir::currentPath()); // "./" starts in the working directory
    QVERIFY(seen.modal);
    QCOMPARE(seen.parent, &window);
    QCOMPARE(control<QLineEdit>(window, "Entry1")->text(), QStringLiteral("data/night/"));
    QCOMPARE(window.settings().pathVar, QStringLiteral("data/night/"));

    // The next press starts in the chosen folder.
    const DialogSeen again = pressPathField(window, [&](QFileDialog &dialog) { choose(dialog, dir.path()); });
    // The dialog is given the absolute form of the stored data/night/.
    QCOMPARE(again.directory, dir.file(QStringLiteral("data/night")));
    QCOMPARE(control<QLineEdit>(window, "Entry1")->text(), QStringLiteral("./"));
}

// elsewhere is a separate temporary folder, not under dir, so its absolute path is stored with a
// slash added.
void FolderChoiceTest::chooseOutside()
{
    WorkDir dir;
    QTemporaryDir elsewhere;
    MainWindow window({});
    window.show();
    pressPathField(window, [&](QFileDialog &dialog) { choose(dialog, elsewhere.path()); });
    QCOMPARE(window.settings().pathVar, elsewhere.path() + u'/');
}

// With data/ from the config file, the dialog starts in that folder. Rejecting the dialog leaves
// the field and the setting as they were.
void FolderChoiceTest::cancelChangesNothing()
{
    WorkDir dir;
    QVERIFY(QDir().mkdir(QStringLiteral("data")));
    writeFile(dir.file(QStringLiteral("duskel_config.txt")), "\n115200\ndata/\nFalse\n1\nFalse\nFalse\n");
    MainWindow window({});
    window.show();
    const DialogSeen seen = pressPathField(window, [](QFileDialog &dialog) { dialog.reject(); });
    QCOMPARE(seen.directory, dir.file(QStringLiteral("data")));
    QCOMPARE(control<QLineEdit>(window, "Entry1")->text(), QStringLiteral("data/"));
    QCOMPARE(window.settings().pathVar, QStringLiteral("data/"));
}

// The right button must open no dialog, so the default ./ stays in place.
void FolderChoiceTest::rightButtonOpensNothing()
{
    WorkDir dir;
    MainWindow window({});
    window.show();
    bool opened = false;
    pressPathField(
        window,
        [&](QFileDialog &dialog) {
            opened = true;
            dialog.reject();
        },
        Qt::RightButton);
    // A press opens the dialog within its own handling, so it would have been seen.
    QVERIFY(!opened);
    QCOMPARE(window.settings().pathVar, QStringLiteral("./"));
}

// Changes the folder in the middle of a saving run. The current file in ./ must stop growing, and
// new rows must go to data/.
void FolderChoiceTest::chooseDuringPeriodicRun()
{
    WorkDir dir;
    QVERIFY(QDir().mkdir(QStringLiteral("data")));
    // The meter answers every request with the same line.
    SimMeter meter(SimMeter::always("r, 21.34m,17,3, 012.5C\r\n"));
    MainWindow window({meter.devicePath()}, fastTimings());
    window.show();
    initOn(window, meter.devicePath());
    control<QCheckBox>(window, "Checkbutton1")->setChecked(true);
    control<QLineEdit>(window, "Entry2")->setText(QStringLiteral("0"));
    click(window, "Button3");
    // Both names come from the clock at the start: the run's file in each folder.
    const QString here = data_file_name(wallClockNow(), QStringLiteral("./"), Layout::Plain, false);
    const QString there = data_file_name(wallClockNow(), QStringLiteral("data/"), Layout::Plain, false);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(here), limitMs(5000));
    pressPathField(window, [&](QFileDialog &dialog) { choose(dialog, dir.file(QStringLiteral("data"))); });
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(there), limitMs(5000));
    // Taken once the new file exists, so this count should not change afterwards.
    const qint64 rowsHere = readAll(here).count('\n');
    // Readings go on into the new folder, and none into the old.
    const qint64 rowsThere = readAll(there).count('\n');
    // Two more rows in data/ show the run goes on after the switch.
    QTRY_VERIFY_WITH_TIMEOUT(readAll(there).count('\n') >= rowsThere + 2, limitMs(5000));
    click(window, "Button4");
    // Button2 enabled again means the run has stopped, so neither file grows after this.
    QTRY_VERIFY_WITH_TIMEOUT(control<QPushButton>(window, "Button2")->isEnabled(), limitMs(5000));
    QCOMPARE(readAll(here).count('\n'), rowsHere); // no row went here after the change
    QVERIFY(readAll(there).count('\n') >= 2);
}

QTEST_MAIN(FolderChoiceTest)
#include "tst_folder_choice.moc"
