// SPDX-License-Identifier: GPL-3.0-or-later
#include "station.h"

#include "core/local_time.h"
#include "core/number_text.h"
#include "core/report.h"
#include "core/retry_backoff.h"
#include "core/version.h"
#include "datalog/data_file.h"
#include "datalog/layout.h"
#include "datalog/standard_file.h"
#include "logger/meter_server.h"
#include "meter/meter_address.h"
#include "meter/open_meter.h"
#include "meter/reply.h"
#include "periodic/read_loop.h"
#include "periodic/reading_sink.h"
#include "publish/mqtt_publisher.h"
#include "sky/sky_periods.h"
#include "stationpage/station_page.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace duskel {
namespace {

std::string stamp(double t) { return localTimeText(t, kReadingTimeFormat); }

std::string pauseText(std::chrono::nanoseconds span)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
    return ms < 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " s";
}

// How long the meter may take to answer its unit-information and calibration requests.
constexpr std::chrono::milliseconds kIdentityTimeout{3000};

// With --sun-below: nothing while the sun is up, and one line each time the station
// goes to sleep for the day. The wall clock is asked again at least every longestSleep
// (an hour), so a clock that is set meanwhile costs at most an hour's readings. Where
// the sun stays up past the look-ahead, a second line says when the readings resume,
// once a later look finds the dusk or the sun is low enough.
class DaylightPause {
public:
    DaylightPause(sky::Position where, double sunBelow, std::chrono::milliseconds longestSleep,
                  std::function<double()> wallClock, std::function<void(const std::string &)> report,
                  StatusBoard &board)
        : sky_(std::make_shared<sky::Ephemeris>(where)), sunBelow_(sunBelow),
          longestSleep_(std::chrono::duration<double>(longestSleep).count()), wallClock_(std::move(wallClock)),
          report_(std::move(report)), board_(&board)
    {
    }

    std::chrono::nanoseconds operator()()
    {
        constexpr double kLookAhead = 2 * 86400.0;
        const double now = wallClock_();
        const auto until = sky::secondsUntilSunBelow(*sky_, now, sunBelow_, kLookAhead);
        const std::string degrees = QString::number(sunBelow_).toStdString() + " degrees";
        if (until && *until <= 0.0) {
            if (state_->asleep && !state_->resumeTold)
                report_(stamp(now) + " the sun is lower than " + degrees + ": the readings resume");
            if (state_->asleep)
                board_->awake();
            *state_ = {};
            return {};
        }
        if (!state_->asleep) {
            state_->asleep = true;
            state_->resumeTold = until.has_value();
            report_(stamp(now) + " the sun is higher than " + degrees + ": " +
                    (until ? "no reading until " + stamp(now + *until)
                           : std::string("it stays so for the next two days; the sun is checked every hour")));
        } else if (until && !state_->resumeTold) {
            state_->resumeTold = true;
            report_(stamp(now) + " the sun will be lower than " + degrees + ": no reading until " +
                    stamp(now + *until));
        }
        board_->asleep(until ? std::optional<double>(now + *until) : std::nullopt);
        const double sleep = std::min(std::max(until.value_or(longestSleep_), 1.0), longestSleep_);
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(sleep));
    }

private:
    struct State {
        bool asleep = false;
        bool resumeTold = false; // the line said when the readings resume
    };
    // Shared, as a std::function copies what it holds.
    std::shared_ptr<sky::Ephemeris> sky_;
    double sunBelow_;
    double longestSleep_; // seconds
    std::function<double()> wallClock_;
    std::function<void(const std::string &)> report_;
    StatusBoard *board_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

StationPageSettings pageSettings(const LoggerOptions &o)
{
    StationPageSettings settings;
    settings.archive = {o.folder, o.layout, o.site.instrumentId, o.position};
    settings.facts.site = o.site;
    settings.facts.intervalMinutes = o.intervalMinutes;
    settings.facts.sunBelow = o.sunBelow;
    return settings;
}

ReadTimings readTimings(const LoggerTimings &t)
{
    ReadTimings timings{t.replyWait, t.replyTimeout};
    timings.lineQuiet = t.lineQuiet;
    return timings;
}

} // namespace

// The station's side of the loop: rows to the data file, failures to stderr, and the
// pause before the next attempt.
class Station::Sink final : public ReadingSink {
public:
    explicit Sink(Station &station)
        : station_(station), backoff_(station.options_.timings.firstRetry, station.options_.timings.longestRetry)
    {
    }

    Status taken(const TimedReading &taken) override
    {
        const Reading &reading = taken.reading;
        if (const int failures = backoff_.failures(); failures > 0) {
            station_.report_(stamp(reading.t0) + " meter answers again after " + std::to_string(failures) +
                             " failed attempt" + (failures == 1 ? "" : "s"));
            backoff_.succeeded();
        }
        const LoggerOptions &o = station_.options_;
        if (station_.publisher_)
            station_.publisher_->add(reading); // never waits for the broker
        QString folder = o.folder;
        if (!folder.endsWith(u'/'))
            folder += u'/';
        const Status saved = o.layout == Layout::Standard
                                 ? station_.saveStandard(taken, folder)
                                 : save_reading(reading, LogSettings{folder, o.layout, o.newFileAfterMidnight},
                                                station_.wallClock_);
        // Told once it is in its file, so that whatever the file shows has it too.
        if (saved) {
            station_.board_.taken(reading);
        } else { // the reading is kept in the line, and the next one tries the folder again
            station_.report_(stamp(reading.t0) + " Saving failed: " + saved.error() +
                             "; the reading: " + row(Layout::Plain, reading));
            station_.board_.notSaved(reading, station_.wallClock_(), saved.error());
        }
        return {};
    }

    Expected<std::chrono::nanoseconds> failed(const Failure &failure) override
    {
        station_.closeLink();
        const auto pause = backoff_.failed();
        const double now = station_.wallClock_();
        station_.report_(stamp(now) + " Reading failed: " + failure.message + "; trying again in " +
                         pauseText(pause));
        station_.board_.failed(now, failure.message, now + std::chrono::duration<double>(pause).count());
        return pause;
    }

private:
    Station &station_;
    RetryBackoff backoff_; // its failures are those in a row, since the meter last answered
};

Station::Station(LoggerOptions options, std::function<double()> wallClock,
                 std::function<void(const std::string &)> report)
    : options_(std::move(options)), wallClock_(wallClock ? std::move(wallClock) : wallClockNow),
      report_(report ? std::move(report) : reportLine)
{
    running_.set();
    if (isSerialNumberName(options_.port))
        options_.scan.found = [this](const QString &device) {
            report_(stamp(wallClock_()) + " " + options_.port.toStdString() + " found on " + device.toStdString());
        };
}

Station::~Station() { closeLink(); }

std::string Station::startLine() const
{
    const LoggerOptions &o = options_;
    return std::string("duskel_logger ") + kVersion + ": port " + o.port.toStdString() + ", speed " +
           std::to_string(o.speed) + ", interval " + shortestText(o.intervalMinutes) + " min, folder " +
           o.folder.toStdString() + ", layout " + layoutName(o.layout) +
           (o.newFileAfterMidnight ? ", new file after midnight" : "") +
           (o.serve ? ", sharing the meter on " + listenAddressText(*o.serve).toStdString() : std::string()) +
           (o.mqtt ? ", publishing to " + mqttUrlText(*o.mqtt).toStdString() : std::string()) +
           (o.sunBelow && o.position
                ? ", reading while the sun is lower than " + QString::number(*o.sunBelow).toStdString() +
                      " degrees at " + o.site.latitude + ", " + o.site.longitude
                : std::string());
}

Expected<MeterLink *> Station::link()
{
    if (link_)
        return link_.get();
    const MeterOpening how{.speed = options_.speed,
                           .settle = options_.timings.settle,
                           .keepGoing = &running_,
                           .scan = &options_.scan};
    if (const Status opened = openMeter(options_.port, how, link_); !opened) {
        closeLink(); // a port whose speed could not be set
        return Failure{opened.error()};
    }
    return link_.get();
}

MeterIdentity Station::identity(const QByteArray &readingReply)
{
    MeterIdentity identity;
    identity.reading = readingReply.trimmed().toStdString();
    if (!link_)
        return identity;
    // A meter that does not answer gets empty lines; the file is written all the same.
    const auto ask = [this](std::string_view request) {
        const auto answer =
            askMeter(*link_, request, std::min(kIdentityTimeout, options_.timings.replyTimeout), &running_);
        return answer ? answer->toStdString() : std::string();
    };
    identity.unitInfo = ask(kUnitInfoRequest);
    if (const auto unit = parseUnitInfo(identity.unitInfo)) {
        identity.serialNumber = unit->serial;
        identity.firmware = unit->protocol + "-" + unit->model + "-" + unit->feature;
    }
    identity.calibration = ask(kCalibrationRequest);
    return identity;
}

Status Station::saveStandard(const TimedReading &taken, const QString &folder)
{
    const LoggerOptions &o = options_;
    const QString name = standardFileName(wallClock_(), folder, o.site.instrumentId, o.newFileAfterMidnight);
    std::optional<MeterIdentity> meter;
    if (standardFileNeedsHeader(name)) // the meter is asked only when a file starts
        meter = identity(taken.reply);
    return saveStandardReading(taken.reading, name, o.site, meter);
}

void Station::closeLink()
{
    if (link_)
        link_->close();
    link_.reset();
}

Status Station::run()
{
    // Sharing: the server takes the clients on its own thread; their requests reach the
    // meter on this one, between readings.
    std::unique_ptr<RequestQueue> queue;
    std::unique_ptr<MeterServer> server;
    if (options_.serve) {
        queue = std::make_unique<RequestQueue>();
        server = std::make_unique<MeterServer>(*queue, options_.serverLimits, report_);
        if (const Status listening = server->listen(*options_.serve); !listening)
            return Failure{"Sharing the meter failed: " + listening.error()};
    }
    if (options_.mqtt) {
        QString folder = options_.folder;
        publisher_ =
            std::make_unique<MqttPublisher>(*options_.mqtt, folder, options_.site, options_.publisher, report_);
        board_.setBrokerProbe([publisher = publisher_.get()] {
            return BrokerStatus{publisher->connected(), publisher->waiting(), publisher->spoolTrouble()};
        });
    }
    // The pages are served on threads of their own and only read: they never hold up a
    // reading. Declared after the publisher, so that they stop before it goes.
    std::unique_ptr<StationPage> page;
    std::unique_ptr<HttpServer> pages;
    if (options_.http) {
        page = std::make_unique<StationPage>(pageSettings(options_), board_, wallClock_);
        auto started = HttpServer::start(*options_.http, page->routes());
        if (!started) {
            board_.setBrokerProbe({});
            publisher_.reset();
            return Failure{started.error()};
        }
        pages = std::move(started).take();
        ListenAddress listening = *options_.http;
        listening.port = pages->port();
        report_("serving the station's pages on http://" + listenAddressText(listening).toStdString() + "/");
    }
    Sink sink(*this);
    LoopSetup setup{.reading = readTimings(options_.timings),
                    .loop = LoopTimings{options_.timings.check},
                    .options = ReadingOptions{.rule = ReplyRule::OwnAnswer, .keepGoing = &running_},
                    .wallClock = wallClock_};
    if (queue)
        setup.betweenReadings = ServedWork{queue->fd(), [this, &queue] {
                                               queue->serve(
                                                   [this]() -> MeterLink * {
                                                       const auto meter = link();
                                                       return meter ? *meter : nullptr;
                                                   },
                                                   options_.timings.replyTimeout, &running_);
                                           }};
    if (options_.sunBelow && options_.position)
        setup.pauseBeforeReading = DaylightPause(*options_.position, *options_.sunBelow, options_.timings.sunCheck,
                                                 wallClock_, report_, board_);
    readPeriodically(
        running_, [this] { return link(); }, options_.intervalMinutes, setup, sink);
    pages.reset();
    server.reset();
    board_.setBrokerProbe({});
    publisher_.reset();
    closeLink();
    return {};
}

Expected<std::string> Station::readOnce()
{
    const auto meter = link();
    if (!meter)
        return Failure{meter.error()};
    const auto taken = takeReading(**meter, readTimings(options_.timings), wallClock_,
                                   ReadingOptions{.rule = ReplyRule::OwnAnswer, .keepGoing = &running_});
    closeLink();
    if (!taken)
        return Failure{taken.error()};
    return row(Layout::Plain, taken->reading);
}

} // namespace duskel
