// SPDX-License-Identifier: GPL-3.0-or-later
// The INI files' manual pages and the commented files the package installs, held to the
// keys the programs read: each names every key once, in its group, and nothing else; the
// files and the units' command lines are read by the programs without a warning.
#include "collector/collector_options.h"
#include "logger/logger_ini.h"
#include "logger/logger_options.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <map>
#include <set>

namespace {

QString sourceFile(const QString &path) { return QStringLiteral(DUSKEL_SOURCE_DIR "/") + path; }

QStringList linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n');
}

// How often each "group/key" stands in the list.
using KeyCounts = std::map<QString, int>;

std::set<QString> keysOf(const KeyCounts &counts)
{
    std::set<QString> keys;
    for (const auto &[key, count] : counts)
        keys.insert(key);
    return keys;
}

QStringList twice(const KeyCounts &counts)
{
    QStringList keys;
    for (const auto &[key, count] : counts)
        if (count > 1)
            keys << key;
    return keys;
}

QStringList listed(const std::set<QString> &keys) { return QStringList(keys.begin(), keys.end()); }

QStringList listed(const std::vector<std::string> &lines)
{
    QStringList texts;
    for (const std::string &line : lines)
        texts << QString::fromStdString(line);
    return texts;
}

// The page's entries: each `.TP` then `.B KEY` under a section `.SH "[GROUP]"`; those
// whose text has no "Default:" go into undefaulted.
KeyCounts pageKeys(const QStringList &page, QStringList &undefaulted)
{
    static const QRegularExpression groupHeading(QStringLiteral(R"(^\.SH "\[(\w+)\]"$)"));
    static const QRegularExpression keyLine(QStringLiteral(R"(^\.B (\w+)$)"));
    KeyCounts keys;
    QString group, entry;
    bool defaulted = true;
    const auto endEntry = [&] {
        if (!entry.isEmpty() && !defaulted)
            undefaulted << entry;
        entry.clear();
    };
    for (qsizetype i = 0; i < page.size(); ++i) {
        const QString &line = page[i];
        if (line.startsWith(QStringLiteral(".SH"))) {
            endEntry();
            const auto heading = groupHeading.match(line);
            group = heading.hasMatch() ? heading.captured(1) : QString();
        } else if (line == u".TP" && !group.isEmpty() && i + 1 < page.size()) {
            endEntry();
            const auto key = keyLine.match(page[i + 1]);
            if (key.hasMatch()) {
                entry = group + u'/' + key.captured(1);
                ++keys[entry];
                defaulted = false;
                ++i;
            }
        } else if (!entry.isEmpty() && line.startsWith(QStringLiteral("Default:"))) {
            defaulted = true;
        }
    }
    endEntry();
    return keys;
}

// The commented INI file: "key=value" or "#key=value" lines under "[group]".
KeyCounts fileKeys(const QStringList &file)
{
    static const QRegularExpression groupLine(QStringLiteral(R"(^\[(\w+)\]$)"));
    static const QRegularExpression keyLine(QStringLiteral(R"(^#?(\w+)=)"));
    KeyCounts keys;
    QString group;
    for (const QString &line : file) {
        if (const auto heading = groupLine.match(line); heading.hasMatch())
            group = heading.captured(1);
        else if (const auto key = keyLine.match(line); key.hasMatch())
            ++keys[group + u'/' + key.captured(1)];
    }
    return keys;
}

// The unit's command line, the program's name first, with its configuration file in
// the source tree.
QStringList execStart(const QString &unit, const QString &installed, const QString &source)
{
    for (const QString &line : linesOf(unit))
        if (line.startsWith(QStringLiteral("ExecStart=")))
            return line.mid(10).replace(installed, source).split(u' ', Qt::SkipEmptyParts);
    return {};
}

} // namespace

class ConfPagesTest : public QObject {
    Q_OBJECT
private slots:
    void everyKeyOnce_data();
    void everyKeyOnce();
    void shippedFilesRead();
};

void ConfPagesTest::everyKeyOnce_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("keys");
    QTest::newRow("logger") << sourceFile(QStringLiteral("dist/man/duskel-logger.conf.5.in"))
                            << sourceFile(QStringLiteral("dist/logger.conf"))
                            << listed(duskel::loggerIniKeyNames());
    QTest::newRow("collector") << sourceFile(QStringLiteral("dist/man/duskel-collector.conf.5.in"))
                               << sourceFile(QStringLiteral("dist/collector.conf"))
                               << listed(duskel::collectorIniKeys());
}

void ConfPagesTest::everyKeyOnce()
{
    QFETCH(QString, page);
    QFETCH(QString, file);
    QFETCH(QStringList, keys);
    QVERIFY(keys.size() > 10);

    QStringList undefaulted;
    const KeyCounts onPage = pageKeys(linesOf(page), undefaulted);
    QCOMPARE(listed(keysOf(onPage)), keys);
    QCOMPARE(twice(onPage).join(u' '), QString());
    QCOMPARE(undefaulted.join(u' '), QString());

    const KeyCounts inFile = fileKeys(linesOf(file));
    QCOMPARE(listed(keysOf(inFile)), keys);
    QCOMPARE(twice(inFile).join(u' '), QString());
}

// What the package installs as it is, and the units' own command lines, are good
// settings: read without a failure or a warning (an unknown key would give one).
void ConfPagesTest::shippedFilesRead()
{
    const QString loggerConf = sourceFile(QStringLiteral("dist/logger.conf"));
    const QStringList logger = execStart(sourceFile(QStringLiteral("dist/duskel-logger.service")),
                                         QStringLiteral("/etc/duskel/logger.conf"), loggerConf);
    QVERIFY(logger.contains(loggerConf));
    const auto loggerParsed = duskel::parseLoggerCommandLine(logger);
    QVERIFY2(loggerParsed, loggerParsed ? "" : loggerParsed.error().c_str());
    QCOMPARE(listed(loggerParsed->warnings).join(u'\n'), QString());
    QCOMPARE(loggerParsed->options.port, QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(loggerParsed->options.folder, QStringLiteral("/var/lib/duskel"));

    const QString collectorConf = sourceFile(QStringLiteral("dist/collector.conf"));
    const QStringList collector = execStart(sourceFile(QStringLiteral("dist/duskel-collector.service")),
                                            QStringLiteral("/etc/duskel/collector.conf"), collectorConf);
    QVERIFY(collector.contains(collectorConf));
    const auto collectorParsed = duskel::parseCollectorCommandLine(collector);
    QVERIFY2(collectorParsed, collectorParsed ? "" : collectorParsed.error().c_str());
    QCOMPARE(listed(collectorParsed->warnings).join(u'\n'), QString());
    QVERIFY(collectorParsed->options.mqttGiven);
}

QTEST_GUILESS_MAIN(ConfPagesTest)
#include "tst_conf_pages.moc"
