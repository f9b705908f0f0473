// SPDX-License-Identifier: GPL-3.0-or-later
#include "page_text.h"

#include "core/local_time.h"
#include "core/number_text.h"
#include "core/reading_json.h"
#include "core/text_escape.h"

#include <QJsonValue>

#include <cmath>

namespace duskel {
namespace {

// stamp gives the full reading time in the program's reading format; clock gives only hours,
// minutes and seconds.
std::string stamp(double t) { return localTimeText(t, kReadingTimeFormat); }
std::string clock(double t) { return localTimeText(t, "%H:%M:%S"); }

QString html(const std::string &text) { return htmlEscaped(QString::fromStdString(text)); }
QString html(const QString &text) { return htmlEscaped(text); }

// A time not known still gives the key, with JSON null as its value, so a reader finds every
// field.
QJsonValue isoOrNull(bool known, double t)
{
    return known ? QJsonValue(QString::fromStdString(isoUtcTime(t, ZoneMark::Written))) : QJsonValue();
}

const char *activityName(StationStatus::Activity activity)
{
    switch (activity) {
    case StationStatus::Activity::Starting:
        return "starting";
    case StationStatus::Activity::Reading:
        return "reading";
    case StationStatus::Activity::Failing:
        return "failing";
    case StationStatus::Activity::Asleep:
        return "asleep";
    }
    // A value outside the four cases falls back to "starting".
    return "starting";
}

// The texts the page shows of the latest reading, made here once for the page and its
// script alike.
struct ShownReading {
    // These stand until the meter gives a first reading.
    std::string mpsas = "--", nelm = "--", temperature = "--", local = "--", utc = "--", age = "no reading yet";
};

ShownReading shownReading(const StationStatus &status, double now)
{
    ShownReading shown;
    if (!status.latest)
        return shown;
    const Reading &r = *status.latest;
    // The sky brightness and NELM are shown to two decimals, the temperature to one.
    shown.mpsas = fixedText(r.mpsas, 2, 0);
    shown.nelm = fixedText(r.nelm, 2, 0);
    shown.temperature = fixedText(r.temp, 1, 0) + " \u00b0C";
    shown.local = stamp(r.t0) + " " + localTimeText(r.t0, "%Z");
    // For an ISO text such as "2024-03-09T21:40:05Z", the first 19 characters hold the time to the
    // second, and the T at index 10 becomes a space: "2024-03-09 21:40:05 UTC".
    std::string utc = isoUtcTime(r.t0, ZoneMark::Omitted).substr(0, 19); // to the second, as the local time
    utc[10] = ' ';
    shown.utc = utc + " UTC";
    // ageText turns a clock that is behind the reading's time into "0 s ago".
    shown.age = ageText(now - r.t0);
    return shown;
}

// The page around a body: the head that loads the station's own style and script (no
// inline script or style: the policy allows neither), the title bar with the red-light
// switch, and the links between the pages.
QByteArray page(const QString &title, const QString &body, bool red)
{
    // QString::arg fills every %2, so the title goes into both the title element and the heading.
    // A page asked in red is served with the red class already set, and the script keeps that
    // class.
    QString text = QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\"%1>\n<head>\n<meta charset=\"utf-8\">\n"
                                  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                                  "<meta name=\"color-scheme\" content=\"dark\">\n"
                                  "<title>%2</title>\n<link rel=\"stylesheet\" href=\"/station.css\">\n"
                                  "<script src=\"/station.js\" defer></script>\n</head>\n<body>\n"
                                  "<header><h1>%2</h1><button id=\"red-mode\" type=\"button\" aria-pressed=\"%3\" "
                                  "title=\"Red light, for eyes adapted to the dark\">Red</button></header>\n"
                                  "<nav><a href=\"/\">Now</a> <a href=\"/nights\">Nights</a></nav>\n<main>\n")
                       .arg(red ? QStringLiteral(" class=\"red\"") : QString(), html(title),
                            red ? QStringLiteral("true") : QStringLiteral("false"));
    // The body goes in as given; the functions below escape the texts they put into it.
    text += body;
    // Red mode's charts: the picture's paper black and its lines red, each pixel's
    // brightness inverted into the red channel alone, dimmed, so that no green or
    // blue light leaves the screen.
    text += QStringLiteral("</main>\n<svg class=\"filters\" width=\"0\" height=\"0\" aria-hidden=\"true\">"
                           "<filter id=\"red-light\" color-interpolation-filters=\"sRGB\"><feColorMatrix "
                           "type=\"matrix\" values=\"-0.17 -0.572 -0.058 0 0.8 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0\"/>"
                           "</filter></svg>\n</body>\n</html>\n");
    return text.toUtf8();
}

QString row(const char *label, const char *id, const std::string &value)
{
    // Label and id are literals and go in unescaped; only the value is escaped. The id is what the
    // script's set() looks up to replace the value on each poll.
    return QStringLiteral("<dt>%1</dt><dd id=\"%2\">%3</dd>\n")
        .arg(QLatin1String(label), QLatin1String(id), html(value));
}

} // namespace

QString stationName(const SiteMetadata &site)
{
    // An empty location name falls through to the instrument ID, and an empty ID falls through to
    // the fixed name.
    if (!site.locationName.empty())
        return QString::fromStdString(site.locationName);
    if (!site.instrumentId.empty())
        return QString::fromStdString(site.instrumentId);
    return QStringLiteral("Duskel station");
}

std::string ageText(double seconds)
{
    // A non-finite or negative age counts as zero: "0 s ago".
    if (!std::isfinite(seconds) || seconds < 0)
        seconds = 0;
    // Truncation rounds down throughout: 59.9 s gives "59 s ago", 7500 s gives "2 h 5 min ago" and
    // 90000 s gives "1 day ago".
    const long long s = (long long)seconds;
    if (s < 60)
        return std::to_string(s) + " s ago";
    if (s < 3600)
        return std::to_string(s / 60) + " min ago";
    if (s < 86400)
        return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min ago";
    // From a day on, only whole days are shown: 172800 s gives "2 days ago" and the hours are
    // dropped.
    const long long days = s / 86400;
    return std::to_string(days) + (days == 1 ? " day ago" : " days ago");
}

std::string stateSentence(const StationStatus &status, const PageFacts &facts)
{
    switch (status.activity) {
    case StationStatus::Activity::Starting:
        return "starting: the first reading is on its way";
    case StationStatus::Activity::Reading:
        // An interval of zero or less means readings follow each other with no wait.
        // QString::number writes 1.0 as "1" and 0.5 as "0.5".
        return facts.intervalMinutes > 0
                   ? "reading every " + QString::number(facts.intervalMinutes).toStdString() + " min"
                   : std::string("reading back to back");
    case StationStatus::Activity::Failing:
        // A saving failure has no next attempt to give, so its sentence counts readings not saved
        // instead; the same flag nulls next_attempt in statusObject.
        if (status.savingFails)
            return "saving failed since " + stamp(status.failingSince) + " (" + std::to_string(status.failures) +
                   (status.failures == 1 ? " reading" : " readings") + " not saved): " + status.lastFailure;
        return "failing since " + stamp(status.failingSince) + " (" + std::to_string(status.failures) +
               (status.failures == 1 ? " attempt" : " attempts") + "): " + status.lastFailure +
               "; next attempt at " + clock(status.nextAttempt);
    case StationStatus::Activity::Asleep: {
        // Without a configured sun height, the sentence says only "asleep".
        const std::string below = facts.sunBelow ? "asleep while the sun is higher than " +
                                                       QString::number(*facts.sunBelow).toStdString() + " degrees"
                                                 : std::string("asleep");
        return below + (status.asleepUntil ? ", until " + stamp(*status.asleepUntil)
                                           : std::string("; the sun is checked every hour"));
    }
    }
    // Reached only for a value outside the enum's cases.
    return {};
}

std::string brokerSentence(const BrokerStatus &broker)
{
    // A count of one takes the singular, "1 reading waits", and any spool trouble is added after a
    // semicolon.
    return std::string(broker.connected ? "connected" : "not connected") + ", " + std::to_string(broker.waiting) +
           (broker.waiting == 1 ? " reading waits" : " readings wait") + " in the spool" +
           (broker.spoolTrouble.empty() ? std::string() : "; " + broker.spoolTrouble);
}

QJsonObject statusObject(const StationStatus &status, const std::optional<BrokerStatus> &broker,
                         const PageFacts &facts, double now, const std::string &tonight)
{
    // The failure fields are filled only while failing; otherwise they are null or zero, whatever
    // the status still holds.
    const bool failing = status.activity == StationStatus::Activity::Failing;
    // These are the same texts homePage builds, so the script's updates replace each value with
    // one made the same way.
    const ShownReading shown = shownReading(status, now);
    QJsonObject object{
        {QStringLiteral("activity"), QLatin1String(activityName(status.activity))},
        {QStringLiteral("state"), QString::fromStdString(stateSentence(status, facts))},
        {QStringLiteral("interval_minutes"), facts.intervalMinutes},
        {QStringLiteral("readings"), double(status.readings)},
        {QStringLiteral("latest"),
         status.latest ? QJsonValue(readingObject(*status.latest, facts.site)) : QJsonValue()},
        {QStringLiteral("age_seconds"),
         status.latest ? QJsonValue(std::max(0.0, now - status.latest->t0)) : QJsonValue()},
        {QStringLiteral("failing_since"), isoOrNull(failing, status.failingSince)},
        {QStringLiteral("failures"), failing ? status.failures : 0},
        {QStringLiteral("last_failure"),
         failing ? QJsonValue(QString::fromStdString(status.lastFailure)) : QJsonValue()},
        {QStringLiteral("next_attempt"), isoOrNull(failing && !status.savingFails, status.nextAttempt)},
        {QStringLiteral("asleep_until"),
         isoOrNull(status.activity == StationStatus::Activity::Asleep && status.asleepUntil.has_value(),
                   status.asleepUntil.value_or(0.0))},
        {QStringLiteral("night"), QString::fromStdString(tonight)},
        {QStringLiteral("time"), QString::fromStdString(isoUtcTime(now, ZoneMark::Written))},
        {QStringLiteral("shown"),
         QJsonObject{{QStringLiteral("mpsas"), QString::fromStdString(shown.mpsas)},
                     {QStringLiteral("nelm"), QString::fromStdString(shown.nelm)},
                     {QStringLiteral("temperature"), QString::fromStdString(shown.temperature)},
                     {QStringLiteral("local"), QString::fromStdString(shown.local)},
                     {QStringLiteral("utc"), QString::fromStdString(shown.utc)},
                     {QStringLiteral("age"), QString::fromStdString(shown.age)},
                     {QStringLiteral("broker"),
                      broker ? QJsonValue(QString::fromStdString(brokerSentence(*broker))) : QJsonValue()}}},
    };
    // Without a broker the key is still there, as null; an empty spool trouble also becomes null.
    object.insert(QStringLiteral("mqtt"),
                  broker
                      ? QJsonValue(QJsonObject{{QStringLiteral("connected"), broker->connected},
                                               {QStringLiteral("waiting"), double(broker->waiting)},
                                               {QStringLiteral("spool_trouble"),
                                                broker->spoolTrouble.empty()
                                                    ? QJsonValue()
                                                    : QJsonValue(QString::fromStdString(broker->spoolTrouble))}})
                      : QJsonValue());
    return object;
}

QByteArray homePage(const StationStatus &status, const std::optional<BrokerStatus> &broker, const PageFacts &facts,
                    double now, const std::string &tonight, bool red)
{
    const ShownReading shown = shownReading(status, now);
    // data-readings is the count the script compares against each poll's readings; a different
    // count makes it fetch tonight's chart again.
    QString body = QStringLiteral("<section id=\"status\" class=\"status %1\" data-readings=\"%2\">\n")
                       .arg(QLatin1String(activityName(status.activity)))
                       .arg(status.readings);
    body += QStringLiteral("<p class=\"sky\"><span id=\"mpsas\">%1</span> <span class=\"unit\">MPSAS</span></p>\n")
                .arg(html(shown.mpsas));
    body += QStringLiteral("<dl>\n");
    body += row("NELM", "nelm", shown.nelm);
    body += row("Temperature", "temperature", shown.temperature);
    body += row("Local time", "local", shown.local);
    body += row("UTC", "utc", shown.utc);
    body += row("Taken", "age", shown.age);
    body +=
        QStringLiteral("</dl>\n<p id=\"state\" class=\"state\">%1</p>\n").arg(html(stateSentence(status, facts)));
    // With no broker there is no broker element, and the script's set() finds nothing to fill.
    if (broker)
        body += QStringLiteral("<p class=\"broker\">Broker: <span id=\"broker\">%1</span></p>\n")
                    .arg(html(brokerSentence(*broker)));
    // The style's :empty rule hides this empty paragraph until a failed poll writes into it; a
    // poll that succeeds empties it again.
    body += QStringLiteral("<p id=\"connection\" class=\"connection\"></p>\n</section>\n");
    // The readings count in the picture's address changes with each new reading, so the browser
    // fetches the chart again instead of reusing a cached copy.
    body += QStringLiteral("<section class=\"chart\">\n<h2>Tonight, <a href=\"/night/%1\">%1</a></h2>\n"
                           "<a href=\"/night/%1\"><img id=\"tonight\" class=\"chart\" src=\"/tonight.svg?r=%2\" "
                           "alt=\"Tonight's readings\" width=\"600\" height=\"440\"></a>\n</section>\n")
                .arg(html(tonight))
                .arg(status.readings);
    return page(stationName(facts.site), body, red);
}

QByteArray nightsPage(const std::vector<chart::NightSummary> &nights,
                      const std::map<std::string, QString> &downloads, const PageFacts &facts, bool all, bool red)
{
    QString body = QStringLiteral("<section class=\"chart\">\n<h2>%1</h2>\n")
                       .arg(all ? QStringLiteral("Every night") : QStringLiteral("The last 30 nights"));
    body += all ? QStringLiteral("<p><a href=\"/nights\">The last 30 nights</a></p>\n")
                : QStringLiteral("<p><a href=\"/nights?all\">Every night</a></p>\n");
    // With no nights the page has neither a heat map nor a table.
    if (nights.empty()) {
        body += QStringLiteral("<p>No night has readings yet.</p>\n</section>\n");
        return page(stationName(facts.site), body, red);
    }
    // The heat map's address carries ?all when the page's does, so the picture is asked for the
    // same view as the table.
    body += QStringLiteral("<img class=\"chart\" src=\"/nights.svg%1\" alt=\"The nights as a heat map\" "
                           "width=\"900\" height=\"480\">\n</section>\n")
                .arg(all ? QStringLiteral("?all") : QString());
    body += QStringLiteral("<section>\n<table class=\"nights\">\n<thead><tr><th>Night</th><th>Readings</th>"
                           "<th>Darkest</th><th>Median</th>%1<th>File</th></tr></thead>\n<tbody>\n")
                .arg(facts.positionKnown ? QStringLiteral("<th>Sky</th>") : QString());
    // The vector is walked from the back, so with the oldest-first order summaries() gives, the
    // newest night heads the table.
    for (auto night = nights.rbegin(); night != nights.rend(); ++night) {
        const QString date = html(night->date);
        // The date fills both %1 markers, the link and its text; the last arg fills %3 and %4 in
        // one call.
        body += QStringLiteral("<tr><td><a href=\"/night/%1\">%1</a></td><td>%2</td><td>%3</td><td>%4</td>")
                    .arg(date)
                    .arg(night->readings)
                    .arg(html(fixedText(night->darkest, 2, 0)), html(fixedText(night->median, 2, 0)));
        // The Sky cell appears only when the header has the Sky column; a night with no dark value
        // shows as undecided.
        if (facts.positionKnown)
            body += QStringLiteral("<td>%1</td>")
                        .arg(QLatin1String(chart::verdictName(night->dark ? night->dark->verdict
                                                                          : chart::SkyVerdict::Undecided)));
        const auto file = downloads.find(night->date);
        // A night with no file still gets an empty cell, which keeps each row as wide as the
        // header.
        body += file == downloads.end()
                    ? QStringLiteral("<td></td></tr>\n")
                    : QStringLiteral("<td><a href=\"%1\">data</a></td></tr>\n").arg(html(file->second));
    }
    body += QStringLiteral("</tbody>\n</table>\n</section>\n");
    return page(stationName(facts.site), body, red);
}

QByteArray nightPage(const std::string &date, const QString &summary, const QString &download,
                     const PageFacts &facts, bool red)
{
    // The date fills both the heading and the picture's address, /night/<date>.svg.
    QString body = QStringLiteral("<section class=\"chart\">\n<h2>The night of %1</h2>\n"
                                  "<img class=\"chart\" src=\"/night/%1.svg\" alt=\"The readings of the night\" "
                                  "width=\"600\" height=\"440\">\n<p id=\"summary\" class=\"summary\">%2</p>\n")
                       .arg(html(date), html(summary));
    // An empty download address leaves the link out.
    if (!download.isEmpty())
        body += QStringLiteral("<p><a href=\"%1\" download>The night's data file</a></p>\n").arg(html(download));
    body += QStringLiteral("</section>\n");
    return page(stationName(facts.site), body, red);
}

QByteArray notFoundPage(const QString &what, const PageFacts &facts, bool red)
{
    // The message is escaped like the pages' other texts.
    return page(stationName(facts.site), QStringLiteral("<p>%1</p>\n").arg(html(what)), red);
}

QByteArray textPicture(const QString &text)
{
    // The picture has the charts' white paper, so the page's filters darken or redden it as they
    // do the charts.
    return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"720\" height=\"120\" "
                          "viewBox=\"0 0 720 120\"><rect width=\"720\" height=\"120\" fill=\"white\"/>"
                          "<text x=\"360\" y=\"64\" text-anchor=\"middle\" font-family=\"sans-serif\" "
                          "font-size=\"20\" fill=\"#333\">%1</text></svg>\n")
        .arg(html(text))
        .toUtf8();
}

} // namespace duskel
