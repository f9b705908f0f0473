// SPDX-License-Identifier: GPL-3.0-or-later
// Replacing a file whole, in pieces, as a spool or a picture is written.

#include "core/whole_file.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <sys/stat.h>

using namespace duskel;
using namespace duskel::test;

namespace {

QStringList entriesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden,
                                  QDir::Name);
}

} // namespace

class WholeFileTest : public QObject {
    Q_OBJECT
private slots:
    void writtenInPieces();
    void failedWriteKeepsTheOldFile();
    void targetChangedWhileWriting();
};

void WholeFileTest::writtenInPieces()
{
    WorkDir dir;
    const QString name = dir.file(QStringLiteral("spool"));
    writeFile(name, "old\n");
    WholeFileWriter file(name);
    QVERIFY(file.open().ok());
    for (const char *line : {"1\n", "22\n", "333\n"})
        QVERIFY(file.write(line).ok());
    QCOMPARE(readAll(name), QByteArray("old\n")); // not before commit
    QVERIFY(file.commit().ok());
    QCOMPARE(readAll(name), QByteArray("1\n22\n333\n"));
    QCOMPARE(entriesIn(dir.path()), QStringList{QStringLiteral("spool")});
}

// The first failing write is the one reported, by every later call; the old file stays
// and the new one goes.
void WholeFileTest::failedWriteKeepsTheOldFile()
{
    WorkDir dir;
    const QString name = dir.file(QStringLiteral("spool"));
    writeFile(name, "old\n");
    const QString expected = QStringLiteral("cannot write %1: File too large").arg(name);
    // Pieces larger than the file's buffer go out when they are written.
    withFileSizeLimit(100 * 1024, [&] {
        WholeFileWriter file(name);
        QVERIFY(file.open().ok());
        const QByteArray line(64 * 1024, 'x');
        QVERIFY(file.write(line).ok());
        const Status second = file.write(line);
        QCOMPARE(QString::fromStdString(second.error()), expected);
        QCOMPARE(QString::fromStdString(file.write("y").error()), expected);
        QCOMPARE(QString::fromStdString(file.commit().error()), expected);
    });
    QCOMPARE(readAll(name), QByteArray("old\n"));
    QCOMPARE(entriesIn(dir.path()), QStringList{QStringLiteral("spool")});
}

// What takes the name's place while the new file is written is left alone as well.
void WholeFileTest::targetChangedWhileWriting()
{
    WorkDir dir;
    const QString name = dir.file(QStringLiteral("picture.png"));
    WholeFileWriter file(name);
    QVERIFY(file.open().ok());
    QVERIFY(file.write("picture").ok());
    QCOMPARE(::mkfifo(QFile::encodeName(name).constData(), 0600), 0);
    QCOMPARE(QString::fromStdString(file.commit().error()),
             QStringLiteral("%1 is not a regular file; it is left as it is").arg(name));
    struct stat after {};
    QCOMPARE(::lstat(QFile::encodeName(name).constData(), &after), 0);
    QVERIFY(S_ISFIFO(after.st_mode));
    QCOMPARE(entriesIn(dir.path()), QStringList{QStringLiteral("picture.png")});
}

QTEST_MAIN(WholeFileTest)
#include "tst_whole_file.moc"
