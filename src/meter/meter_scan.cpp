// SPDX-License-Identifier: GPL-3.0-or-later
#include "meter_scan.h"

#include "core/boot_clock.h"
#include "core/boot_clock_waiter.h"
#include "core/run_flag.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <thread>

namespace duskel {
namespace {

// Any '*', '?' or '[' makes the name a wildcard pattern rather than a path.
bool isPattern(const QString &name) { return name.contains(u'*') || name.contains(u'?') || name.contains(u'['); }

std::string msText(std::chrono::milliseconds span) { return std::to_string(span.count()) + " ms"; }

// Reads lines until one is the unit information or the time is up: a device that talks
// unasked (a GPS receiver) may send other lines first. Gives what came when it is none.
Expected<UnitInfo> unitInfoOf(MeterLink &link, std::chrono::milliseconds timeout, const RunFlag *keepGoing)
{
    // Input from before the request is dropped, so it cannot be mistaken for the answer.
    link.discardInput();
    if (const Status sent = link.sendRequest(kUnitInfoRequest, timeout); !sent)
        return Failure{sent.error()};
    const BootClock::time_point end = BootClock::now() + timeout;
    QByteArray first;
    for (;;) {
        // Rounding up means a remainder under one millisecond still gets a wait of 1 ms instead of
        // ending the loop.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - BootClock::now());
        if (left.count() <= 0)
            break;
        const auto line = link.readLine(left, keepGoing);
        if (!line)
            return Failure{line.error()};
        // An empty array means readLine's own timeout passed with no line, which is the same
        // deadline, so the time is up.
        if (line->isEmpty())
            break;
        const QByteArray trimmed = line->trimmed();
        if (const auto unit = parseUnitInfo(trimmed.toStdString()))
            return *unit;
        // Only the first line that is no unit information is kept for the failure text. A line
        // that trims to nothing leaves first empty, so a later line can take its place.
        if (first.isEmpty())
            first = trimmed;
    }
    if (first.isEmpty())
        return Failure{"no answer to ix in " + msText(timeout)};
    return Failure{"its answer to ix is no unit information: " + quoted(QString::fromUtf8(first))};
}

std::string deviceText(const PortFinding &finding)
{
    return finding.device.toStdString() +
           (finding.stableName.isEmpty() ? std::string() : " (" + finding.stableName.toStdString() + ")");
}

} // namespace

bool isScanPort(const QString &port)
{
    // A plain path always passes. A pattern passes only when its last path component forms a valid
    // wildcard expression, so "/dev/ttyUSB[" fails.
    return !isPattern(port) || QRegularExpression::fromWildcard(QFileInfo(port).fileName()).isValid();
}

QStringList scannedDevices(const QStringList &ports)
{
    QStringList devices;
    const auto add = [&devices](const QString &path) {
        const QFileInfo info(path);
        // canonicalFilePath follows symbolic links and is empty for a missing path, so a link and
        // the device it points to become one entry, and missing ports drop out.
        const QString device = info.canonicalFilePath();
        if (!device.isEmpty() && !info.isDir() && !devices.contains(device))
            devices << device;
    };
    for (const QString &port : ports) {
        if (!isPattern(port)) {
            add(port);
            continue;
        }
        if (!isScanPort(port))
            continue; // the folder's listing would warn for each name
        const QFileInfo pattern(port);
        const QDir folder = pattern.dir();
        const QStringList names =
            folder.entryList({pattern.fileName()}, QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString &name : names)
            add(folder.filePath(name));
    }
    return devices;
}

QString stableDeviceName(const QString &device, const QString &folder)
{
    const QDir links(folder);
    const QStringList names = links.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        // Compares canonical paths, so device must already be canonical, as scannedDevices gives
        // it. The first matching link in name order wins.
        if (QFileInfo(links.filePath(name)).canonicalFilePath() == device)
            return links.filePath(name);
    }
    return {};
}

PortFinding probePort(const QString &device, const MeterOpening &how, std::unique_ptr<MeterLink> *keep)
{
    // A held port is reported without being opened.
    PortFinding finding{device, stableDeviceName(device), portHold(device), std::nullopt, {}};
    if (finding.heldBy)
        return finding;
    MeterOpening open = how;
    open.scan = nullptr; // the hold was looked at just now
    std::unique_ptr<MeterLink> link;
    if (const Status opened = openMeter(device, open, link); !opened) {
        finding.problem = opened.error();
    } else {
        // Without a scan, a default MeterScan's answer timeout is used.
        const auto timeout = how.scan ? how.scan->answerTimeout : MeterScan{}.answerTimeout;
        auto unit = unitInfoOf(*link, timeout, how.keepGoing);
        if (unit)
            finding.meter = *unit;
        else
            finding.problem = unit.error();
    }
    // The open link goes to the caller only when a meter answered and keep was given; otherwise
    // any link opened here is closed.
    if (finding.meter && keep) {
        *keep = std::move(link);
    } else if (link) {
        link->close();
    }
    return finding;
}

std::vector<PortFinding> scanPorts(const MeterOpening &how)
{
    std::vector<PortFinding> findings;
    // The flag is checked between ports, so the port being asked finishes first.
    for (const QString &device : scannedDevices(how.scan ? how.scan->ports : MeterScan{}.ports)) {
        if (how.keepGoing && !how.keepGoing->isSet())
            break;
        findings.push_back(probePort(device, how));
    }
    return findings;
}

std::string findingLine(const PortFinding &finding)
{
    std::string line = deviceText(finding) + ": ";
    if (finding.heldBy)
        return line + "held by " + portHoldText(*finding.heldBy).toStdString();
    if (const auto &m = finding.meter)
        return line + "meter, protocol " + m->protocol + ", model " + m->model + ", feature " + m->feature +
               ", serial " + m->serial;
    return line + "no meter: " + finding.problem;
}

Status openMeterBySerialNumber(const std::string &serial, const MeterOpening &how,
                               std::unique_ptr<MeterLink> &into)
{
    // Dereferenced unchecked: the caller must set how.scan.
    const MeterScan &scan = *how.scan;
    const QStringList devices = scannedDevices(scan.ports);
    // findings is indexed like devices, so the retry pass knows which ports were held, and the
    // final failure can describe every port.
    std::vector<PortFinding> findings(std::size_t(devices.size()));
    // Asks the port; true when its meter is the one, which is then opened into `into`.
    const auto ask = [&](qsizetype i) {
        std::unique_ptr<MeterLink> link;
        // Each call overwrites that port's finding, so the failure text shows the port's latest
        // state. A port held again when re-asked keeps heldBy and stays in the retry set.
        PortFinding &finding = findings[std::size_t(i)] = probePort(devices[i], how, &link);
        if (finding.meter && finding.meter->serial == serial) {
            into = std::move(link);
            if (scan.found)
                scan.found(devices[i]);
            return true;
        }
        if (link)
            link->close();
        return false;
    };
    const auto stopped = [&how] { return how.keepGoing && !how.keepGoing->isSet(); };
    for (qsizetype i = 0; i < devices.size(); ++i) {
        if (stopped())
            return Failure{"stopped"};
        if (ask(i))
            return {};
    }
    // Another logger's scan holds each port it asks for as long as one look takes: two
    // started together would each find the other's meter held, and, retrying in step,
    // find it so again. A port held now is asked once it is let go within that while.
    const BootClock::time_point end = BootClock::now() + how.settle + scan.answerTimeout;
    for (;;) {
        bool waiting = false;
        for (qsizetype i = 0; i < devices.size(); ++i) {
            // Only ports that were held are retried. A port that gave no meter or another serial
            // is not asked again.
            if (!findings[std::size_t(i)].heldBy)
                continue;
            if (portIsHeld(devices[i])) {
                waiting = true;
                continue;
            }
            if (ask(i))
                return {};
        }
        // Ends once no port is still held or the window has passed. A freed port that was asked
        // without success now has heldBy clear and no longer counts.
        if (!waiting || BootClock::now() >= end)
            break;
        if (how.keepGoing) {
            // A false result from sleepFor is taken to mean the flag was cleared during the pause.
            if (!BootClockWaiter(*how.keepGoing).sleepFor(kAbandonCheck))
                return Failure{"stopped"};
        } else {
            std::this_thread::sleep_for(kAbandonCheck);
        }
    }
    const std::string wanted = "no meter with serial number " + serial;
    if (devices.isEmpty())
        return Failure{wanted + ": no serial port to ask (" + scan.ports.join(u", ").toStdString() + ")"};
    std::string found;
    // Ports with a meter show just their serial, as "/dev/ttyUSB0: meter 4475"; other ports use
    // findingLine. Entries are joined with "; ".
    for (const PortFinding &finding : findings)
        found += (found.empty() ? "" : "; ") +
                 (finding.meter ? deviceText(finding) + ": meter " + finding.meter->serial : findingLine(finding));
    // The count gets a plural only when it is not one: "1 port", "3 ports".
    return Failure{wanted + " among " + std::to_string(devices.size()) + " port" +
                   (devices.size() == 1 ? "" : "s") + ": " + found};
}

} // namespace duskel
