#include "core/local_time.h"
#include "datalog/data_file.h"
#include "meter/reply.h"
#include "simmeter/sky_model.h"
#include "test_support.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace duskel;
using namespace duskel::test;

class SimulatorTest : public QObject {
    Q_OBJECT
private slots:
    void skyThroughTheDay();
    void repliesParse();
    void readingsThroughTheWindow();
};

void SimulatorTest::skyThroughTheDay()
{
    QVERIFY(std::abs(skyAt(13.0).mpsas - 8.0) < 0.01);
    QVERIFY(std::abs(skyAt(23.0).mpsas - 21.5) < 0.01);
    QVERIFY(std::abs(skyAt(2.0).mpsas - 21.5) < 0.01);
    // Darkening after dusk, brightening towards dawn.
    QVERIFY(skyAt(19.0).mpsas < skyAt(20.0).mpsas);
    QVERIFY(skyAt(6.5).mpsas < skyAt(5.5).mpsas);
    // The temperature falls slowly through the evening and the night.
    double previous = skyAt(18.0).temp;
    for (double hour : {20.0, 22.0, 24.0 - 1e-9}) {
        QVERIFY(skyAt(hour).temp < previous);
        previous = skyAt(hour).temp;
    }
    QVERIFY(skyAt(2.0).temp < skyAt(0.0).temp);
}

void SimulatorTest::repliesParse()
{
    setTimeZone("Europe/Berlin");
    SkyModel sky(7);
    const double night = localInstant(2024, 3, 9, 23, 0, 0);
    const QByteArray line = sky.replyAt(night);
    QVERIFY2(line.endsWith("C\r\n"), line.constData());
    QCOMPARE(line.count(','), 5);
    const auto parsed = parseReply(line);
    QVERIFY(parsed.ok());
    QVERIFY(std::abs(parsed->mpsas - 21.5) < 0.2);
    QVERIFY(std::abs(parsed->temp - skyAt(23.0).temp) < 0.3);
}

void SimulatorTest::readingsThroughTheWindow()
{
    WorkDir dir;
    SimMeter meter(skyResponder());
    MainWindow window({meter.devicePath()}, fastTimings());
    window.show();
    initOn(window, meter.devicePath());
    control<QCheckBox>(window, "Checkbutton1")->setChecked(true);
    click(window, "Button2");
    QVERIFY(window.mpsasVar() >= 7.5 && window.mpsasVar() <= 22.0);
    control<QLineEdit>(window, "Entry2")->setText(QStringLiteral("0"));
    click(window, "Button3");
    QTRY_VERIFY(meter.requestCount() >= 3);
    click(window, "Button4");
    QTRY_VERIFY(control<QPushButton>(window, "Button2")->isEnabled());
    const QList<QByteArray> lines =
        readAll(data_file_name(wallClockNow(), QStringLiteral("./"), false, false)).split('\n');
    QCOMPARE(lines.size() - 2, meter.requestCount()); // header and the empty text after the last line
    for (int i = 1; i < lines.size() - 1; ++i)
        QCOMPARE(lines[i].simplified().split(' ').size(), 5);
}

QTEST_MAIN(SimulatorTest)
#include "tst_simulator.moc"
