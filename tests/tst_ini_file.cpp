// SPDX-License-Identifier: GPL-3.0-or-later
// The INI file of the unattended programs: which files are read, and what the
// failures say, each one line whatever the file held.
#include "collector/collector_options.h"
#include "settings/ini_file.h"
#include "test_support.h"

#include <QDir>
#include <QTest>

using namespace duskel;
using namespace duskel::test;

class IniFileTest : public QObject {
    Q_OBJECT
private slots:
    void opened_data();
    void opened();
    void oneLine();
    void milliseconds_data();
    void milliseconds();
    void collectorFailures_data();
    void collectorFailures();
};

void IniFileTest::opened_data()
{
    QTest::addColumn<QByteArray>("content"); // "-": no file; "/": a folder
    QTest::addColumn<QString>("failure");    // empty: read
    QTest::newRow("no file") << QByteArray("-") << "--config x.ini: no readable file there";
    QTest::newRow("a folder") << QByteArray("/") << "--config x.ini: no readable file there";
    QTest::newRow("empty") << QByteArray() << "";
    QTest::newRow("64 KiB") << QByteArray("[a]\nk=") + QByteArray(65536 - 7, 'v') + '\n' << "";
    QTest::newRow("a byte over") << QByteArray("[a]\nk=") + QByteArray(65536 - 6, 'v') + '\n'
                                 << "--config x.ini: longer than 65536 bytes, of the note";
    QTest::newRow("unclosed group") << QByteArray("[a\nk=v\n") << "--config x.ini: not an INI file";
}

void IniFileTest::opened()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, failure);
    const WorkDir dir;
    if (content == "/")
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("x.ini")));
    else if (content != "-")
        writeFile(dir.file(QStringLiteral("x.ini")), content);
    const auto ini = openIniFile(QStringLiteral("x.ini"), QStringLiteral(", of the note"));
    QCOMPARE(QString::fromStdString(ini ? std::string() : ini.error()), failure);
    if (ini && !content.isEmpty())
        QCOMPARE((*ini)->value(QStringLiteral("a/k")).toString().size(), 65536 - 7);
}

void IniFileTest::oneLine()
{
    // Line feed, carriage return, tab, DEL and NEL are control characters; the rest stays.
    QCOMPARE(oneLineFailure(QStringLiteral("a\nb\rc\td\u007fe\u0085f \u00e9")).message,
             std::string("a?b?c?d?e?f \u00e9"));
}

void IniFileTest::milliseconds_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("low");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<qint64>("ms");
    QTest::newRow("lowest") << "0" << qint64(0) << true << qint64(0);
    QTest::newRow("below the lowest") << "0" << qint64(1) << false << qint64(0);
    QTest::newRow("highest") << "3600000" << qint64(1) << true << qint64(3600000);
    QTest::newRow("above the highest") << "3600001" << qint64(1) << false << qint64(0);
    QTest::newRow("negative") << "-5" << qint64(-10) << true << qint64(-5);
    QTest::newRow("fraction") << "1.5" << qint64(0) << false << qint64(0);
    QTest::newRow("word") << "soon" << qint64(0) << false << qint64(0);
    QTest::newRow("empty") << "" << qint64(0) << false << qint64(0);
}

void IniFileTest::milliseconds()
{
    QFETCH(QString, text);
    QFETCH(qint64, low);
    QFETCH(bool, taken);
    QFETCH(qint64, ms);
    const auto value = millisecondsOf(text, low, 3'600'000);
    QCOMPARE(value.has_value(), taken);
    if (value)
        QCOMPARE(value->count(), ms);
}

// The collector's own words around the file's failures.
void IniFileTest::collectorFailures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content"); // "-": no file
    QTest::addColumn<QString>("failure");
    QTest::newRow("no file") << "c.ini" << QByteArray("-") << "--config c.ini: no readable file there";
    QTest::newRow("a line break in the name")
        << "c\n.ini" << QByteArray("-") << "--config c?.ini: no readable file there";
    QTest::newRow("too long") << "c.ini" << QByteArray(65537, '#') << "--config c.ini: longer than 65536 bytes";
    QTest::newRow("unclosed group") << "c.ini" << QByteArray("[collector\n") << "--config c.ini: not an INI file";
    QTest::newRow("timing") << "c.ini" << QByteArray("[collector]\ncommit_ms=0\n")
                            << "c.ini: commit_ms: not a number of milliseconds from 1 to 3600000";
}

void IniFileTest::collectorFailures()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, failure);
    const WorkDir dir;
    if (content != "-")
        writeFile(dir.file(name), content);
    const auto parsed =
        parseCollectorCommandLine({QStringLiteral("duskel_collector"), QStringLiteral("--mqtt"),
                                   QStringLiteral("mqtt://127.0.0.1/net"), QStringLiteral("--config"), name});
    QVERIFY(!parsed);
    QCOMPARE(QString::fromStdString(parsed.error()), failure);
}

QTEST_GUILESS_MAIN(IniFileTest)
#include "tst_ini_file.moc"
