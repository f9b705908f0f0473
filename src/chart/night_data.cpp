// SPDX-License-Identifier: GPL-3.0-or-later
#include "night_data.h"

#include "core/decimal_number.h"
#include "core/local_time.h"
#include "core/nelm.h"
#include "core/number_text.h"
#include "datalog/row_layout.h"
#include "datalog/standard_file.h"

#include <QBuffer>
#include <QFile>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duskel::chart {
namespace {

bool number(std::string_view text, double &value)
{
    const auto parsed = parseDecimal(text);
    if (parsed)
        value = *parsed;
    return parsed.has_value();
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int &value)
{
    if (at + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Local date and time to seconds since the epoch. mktime runs about once a day: on a
// day without a change of clock the hours are added to its midnight; on the day of a
// change mktime answers each hour.
class LocalClock {
public:
    bool instant(int year, int month, int day, int hour, int minute, int second, double &t)
    {
        return setDay(year, month, day) && timeOfDay(hour, minute, second, t);
    }

    // The day, when it exists; the times that follow are on it.
    bool setDay(int year, int month, int day)
    {
        if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month))
            return false;
        const long dayKey = (long(year) * 13 + month) * 32 + day;
        if (dayKey != dayKey_) {
            dayKey_ = dayKey;
            dateText_.clear();
            year_ = year;
            month_ = month;
            day_ = day;
            midnight_ = localHourInstant(year, month, day, 0);
            regularDay_ = localHourInstant(year, month, day + 1, 0) - midnight_ == 86400.0 &&
                          localHourInstant(year, month, day, 12) - midnight_ == 12 * 3600.0;
            hourKey_ = -1;
        }
        return true;
    }

    bool timeOfDay(int hour, int minute, int second, double &t)
    {
        if (hour > 23 || minute > 59 || second > 60)
            return false;
        if (regularDay_) {
            t = midnight_ + hour * 3600 + minute * 60 + second;
            return true;
        }
        if (hour != hourKey_) {
            hourKey_ = hour;
            hourStart_ = localHourInstant(year_, month_, day_, hour);
        }
        t = hourStart_ + minute * 60 + second;
        return true;
    }

    // Consecutive rows mostly share their date: its text is kept, with the day it set.
    bool sameDateText(std::string_view text) const
    {
        return text.size() == dateText_.size() && std::equal(text.begin(), text.end(), dateText_.begin());
    }
    void keepDateText(std::string_view text) { dateText_.assign(text); }

private:
    static int daysInMonth(int year, int month)
    {
        static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        return month == 2 && leap ? 29 : kDays[month - 1];
    }

    long dayKey_ = -1;
    int year_ = 0, month_ = 0, day_ = 0;
    std::string dateText_;
    double midnight_ = 0;
    bool regularDay_ = false;
    int hourKey_ = -1;
    double hourStart_ = 0;
};

// Takes the number at the start of rest, after any blanks, up to the next blank or the
// end, and moves rest past it: fixed-point text in one pass, any other text by the
// general reader.
bool blankSeparatedNumber(std::string_view &rest, double &value)
{
    std::size_t start = 0;
    while (start < rest.size() && rest[start] == ' ')
        ++start;
    std::size_t length = 0;
    const std::string_view field = rest.substr(start);
    const auto simple = parseFixedPointPrefix(field, length);
    if (simple && (length == field.size() || field[length] == ' ')) {
        value = *simple;
    } else {
        // Not plain fixed-point text (or too long for it): the general reader decides.
        length = std::min(field.find(' '), field.size());
        if (length == 0 || !number(field.substr(0, length), value))
            return false;
    }
    rest.remove_prefix(start + length);
    return true;
}

// "YYYY-MM-DD HH:MM:SS mpsas nelm temp", blanks between.
bool plainRow(std::string_view line, LocalClock &clock, Row &row)
{
    int h, mi, s;
    if (line.size() < 20 || line[4] != '-' || line[7] != '-' || line[10] != ' ' || line[13] != ':' ||
        line[16] != ':' || !digits(line, 11, 2, h) || !digits(line, 14, 2, mi) || !digits(line, 17, 2, s))
        return false;
    const std::string_view date = line.substr(0, 10);
    if (!clock.sameDateText(date)) {
        int y, mo, d;
        if (!digits(line, 0, 4, y) || !digits(line, 5, 2, mo) || !digits(line, 8, 2, d) || !clock.setDay(y, mo, d))
            return false;
        clock.keepDateText(date);
    }
    std::string_view rest = line.substr(19);
    double values[3];
    for (double &value : values) {
        if (!blankSeparatedNumber(rest, value))
            return false;
    }
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    if (!rest.empty())
        return false;
    row.mpsas = values[0];
    row.nelm = values[1];
    row.temp = values[2];
    return clock.timeOfDay(h, mi, s, row.t);
}

// "DD.MM.YYYY HH:MM:SS,mpsas,nelm,serial,protocol,model,feature,temp".
bool csvRow(std::string_view line, LocalClock &clock, Row &row)
{
    int y, mo, d, h, mi, s;
    if (line.size() < 20 || line[2] != '.' || line[5] != '.' || line[10] != ' ' || line[13] != ':' ||
        line[16] != ':' || line[19] != ',' || !digits(line, 0, 2, d) || !digits(line, 3, 2, mo) ||
        !digits(line, 6, 4, y) || !digits(line, 11, 2, h) || !digits(line, 14, 2, mi) || !digits(line, 17, 2, s))
        return false;
    std::string_view fields[7];
    std::string_view rest = line.substr(20);
    for (int i = 0; i < 7; ++i) {
        const std::size_t comma = rest.find(',');
        if ((comma == std::string_view::npos) != (i == 6))
            return false;
        fields[i] = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return number(fields[0], row.mpsas) && number(fields[1], row.nelm) && number(fields[6], row.temp) &&
           clock.instant(y, mo, d, h, mi, s, row.t);
}

// Values a meter can report; anything outside is a damaged row.
bool plausible(const Row &row)
{
    return kMpsasBounds.contains(row.mpsas) && kNelmBounds.contains(row.nelm) && kTempBounds.contains(row.temp);
}

using RowParser = bool (*)(std::string_view, LocalClock &, Row &);

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + 1)
        fields.push_back(text.substr(start, at - start));
    fields.push_back(text.substr(start));
    return fields;
}

// The columns a chart needs from a community standard file, by position.
struct StandardColumns {
    std::size_t count = 0;
    std::size_t localTime = 0, temperature = 0, msas = 0;
};

// "YYYY-MM-DDTHH:mm:ss" with an optional fraction, local time.
bool isoLocalTime(std::string_view text, LocalClock &clock, double &t)
{
    int y, mo, d, h, mi, sec;
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || !digits(text, 0, 4, y) || !digits(text, 5, 2, mo) || !digits(text, 8, 2, d) ||
        !digits(text, 11, 2, h) || !digits(text, 14, 2, mi) || !digits(text, 17, 2, sec))
        return false;
    double fraction = 0.0;
    if (text.size() > 19) {
        if (text[19] != '.' || text.size() == 20)
            return false;
        const auto value = parseDecimal(std::string("0") + std::string(text.substr(19)));
        if (!value)
            return false;
        fraction = *value;
    }
    if (!clock.instant(y, mo, d, h, mi, sec, t))
        return false;
    t += fraction;
    return true;
}

bool standardRow(std::string_view line, const StandardColumns &columns, LocalClock &clock, Row &row)
{
    const std::vector<std::string_view> fields = split(line, ';');
    if (fields.size() != columns.count)
        return false;
    if (!number(fields[columns.msas], row.mpsas) || !number(fields[columns.temperature], row.temp) ||
        !isoLocalTime(trimmed(fields[columns.localTime]), clock, row.t))
        return false;
    const auto nelm = mpsas2nelm(row.mpsas);
    if (!nelm)
        return false;
    row.nelm = roundToTwoDecimals(*nelm);
    return true;
}

// Takes a file's lines one at a time: its header (one line for the window's layouts, as
// many as it says for a community standard file), then its rows.
class FileParser {
public:
    // Room for the rows a file of sizeHint bytes holds, at the shortest row of a layout.
    explicit FileParser(qint64 sizeHint)
    {
        file_.rows.reserve(std::size_t(std::clamp<qint64>(sizeHint / 36, 0, 16 * 1024 * 1024)));
    }

    // A line cut at kMaxLineBytes comes with cut set. A failure is a broken header.
    Status line(std::string_view text, bool cut)
    {
        ++lineNumber_;
        if (kind_ == Kind::Unknown)
            return first(cut ? std::string_view() : text);
        if (lineNumber_ <= headerLines_)
            return standardHeaderLine(text, cut);
        Row row;
        bool read = false;
        if (!cut) {
            if (kind_ == Kind::Plain)
                read = plainRow(text, clock_, row);
            else if (kind_ == Kind::Csv)
                read = csvRow(text, clock_, row);
            else
                read = standardRow(text, columns_, clock_, row);
        }
        if (read && plausible(row)) {
            file_.rows.push_back(row);
        } else if (file_.badRows++ == 0) {
            file_.firstBadLine = lineNumber_;
        }
        return {};
    }

    // After the last line: a header cut short is broken too.
    Status finish() const
    {
        if (kind_ == Kind::Unknown)
            return Failure{"not a data file (its first line is no header of a data file)"};
        if (kind_ == Kind::Standard && lineNumber_ < headerLines_)
            return broken(lineNumber_ + 1, "the header ends early: the file has " + std::to_string(lineNumber_) +
                                               " lines, its header says " + std::to_string(headerLines_));
        return {};
    }

    DataFile take() { return std::move(file_); }

private:
    enum class Kind { Unknown, Plain, Csv, Standard };

    static Failure broken(int line, const std::string &why)
    {
        return Failure{"broken header of a community standard file at line " + std::to_string(line) + ": " + why};
    }

    Status first(std::string_view text)
    {
        if (text == headerLine(LogLayout::Plain))
            kind_ = Kind::Plain;
        else if (text == headerLine(LogLayout::Csv))
            kind_ = Kind::Csv;
        else if (text.substr(0, std::string_view(kStandardFirstLine).size() - 4) ==
                 std::string_view(kStandardFirstLine).substr(0, std::string_view(kStandardFirstLine).size() - 4)) {
            // Any version of the definition: the header says how to read the rest.
            kind_ = Kind::Standard;
            headerLines_ = kMaxHeaderLines; // until line 3 says
        } else {
            return Failure{"not a data file (its first line is no header of a data file)"};
        }
        return {};
    }

    Status standardHeaderLine(std::string_view text, bool cut)
    {
        if (cut || text.empty() || text.front() != '#')
            return broken(lineNumber_, "a header line must start with \"#\"");
        if (lineNumber_ == 3) {
            constexpr std::string_view label = "# Number of header lines:";
            const auto count = text.substr(0, label.size()) == label ? parseDecimal(text.substr(label.size()))
                                                                     : std::optional<double>();
            if (!count || *count != std::floor(*count) || *count < 6 || *count > kMaxHeaderLines)
                return broken(3, "no \"# Number of header lines: N\" (N from 6 to " +
                                     std::to_string(kMaxHeaderLines) + ")");
            headerLines_ = static_cast<int>(*count);
        }
        constexpr std::string_view position = "# Position (lat, lon, elev(m)):";
        if (text.substr(0, position.size()) == position) {
            const std::vector<std::string_view> values = split(text.substr(position.size()), ',');
            if (values.size() >= 2) {
                if (const auto where = sky::parsePosition(trimmed(values[0]), trimmed(values[1])))
                    file_.position = *where;
            }
        }
        // The line of column names stands two before the end of the header.
        if (lineNumber_ == headerLines_ - 2)
            names_ = std::string(trimmed(text.substr(1)));
        if (lineNumber_ == headerLines_) {
            if (trimmed(text) != kStandardEndOfHeader)
                return broken(lineNumber_, "\"" + std::string(kStandardEndOfHeader) + "\" expected");
            return columns(headerLines_ - 2);
        }
        return {};
    }

    Status columns(int namesLine)
    {
        const std::vector<std::string_view> names = split(names_, ',');
        const auto find = [&](const char *name) -> std::optional<std::size_t> {
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (lower(trimmed(names[i])) == lower(name))
                    return i;
            }
            return std::nullopt;
        };
        const auto time = find("Local Date & Time"), temperature = find("Temperature"), msas = find("MSAS");
        if (!time || !temperature || !msas)
            return broken(namesLine, "the column names need \"Local Date & Time\", \"Temperature\" and \"MSAS\"");
        columns_ = {names.size(), *time, *temperature, *msas};
        return {};
    }

    static constexpr int kMaxHeaderLines = 1000;

    Kind kind_ = Kind::Unknown;
    int lineNumber_ = 0;
    int headerLines_ = 1;
    std::string names_;
    StandardColumns columns_;
    LocalClock clock_;
    DataFile file_;
};

std::string_view withoutCarriageReturn(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

QString timeOfDay(double t) { return QString::fromStdString(localTimeText(t, "%H:%M:%S")); }

} // namespace

namespace {

// Streams the device in blocks: a line that lies whole in a block is parsed where it
// lies, and only a line that runs across blocks is gathered, at most kMaxLineBytes of
// it, so input of any size (or an endless device) reads in flat memory.
Status streamLines(QIODevice &device, FileParser &parser)
{
    bool first = true;
    std::string carried; // the start of a line that runs on into the next block
    bool cut = false;
    const auto lineEnded = [&](std::string_view line) -> Status {
        const Status status = parser.line(withoutCarriageReturn(line), cut);
        first = false;
        carried.clear();
        cut = false;
        return status;
    };
    const auto keep = [&](std::string_view part) {
        const std::size_t room = kMaxLineBytes - std::min(carried.size(), kMaxLineBytes);
        if (part.size() > room)
            cut = true;
        carried.append(part.substr(0, std::min(part.size(), room)));
    };
    std::vector<char> block(1024 * 1024);
    for (;;) {
        const qint64 got = device.read(block.data(), qint64(block.size()));
        if (got < 0)
            return Failure{"cannot read: " + device.errorString().toStdString()};
        if (got == 0)
            break;
        std::string_view data(block.data(), std::size_t(got));
        while (!data.empty()) {
            const std::size_t end = data.find('\n');
            if (end == std::string_view::npos) {
                keep(data);
                break;
            }
            Status status;
            if (carried.empty() && !cut) {
                std::string_view line = data.substr(0, end);
                if (line.size() > kMaxLineBytes) {
                    cut = true;
                    line = line.substr(0, kMaxLineBytes);
                }
                status = lineEnded(line);
            } else {
                keep(data.substr(0, end));
                status = lineEnded(carried);
            }
            if (!status)
                return Failure{status.error()};
            data.remove_prefix(end + 1);
        }
        // A first line longer than any header settles it at once.
        if (first && cut) {
            if (const Status status = lineEnded(carried); !status)
                return Failure{status.error()};
        }
    }
    if (!carried.empty() || cut) {
        if (const Status status = lineEnded(carried); !status)
            return Failure{status.error()};
    }
    return {};
}

Expected<DataFile> readLines(QIODevice &device, qint64 sizeHint)
{
    FileParser parser(sizeHint);
    if (const Status read = streamLines(device, parser); !read)
        return Failure{read.error()};
    if (const Status status = parser.finish(); !status)
        return Failure{status.error()};
    return parser.take();
}

} // namespace

Expected<DataFile> parseDataFile(const QByteArray &content)
{
    QBuffer buffer;
    buffer.setData(content);
    buffer.open(QIODevice::ReadOnly);
    return readLines(buffer, content.size());
}

Expected<DataFile> readDataFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Failure{"cannot open " + path.toStdString() + ": " + file.errorString().toStdString()};
    auto read = readLines(file, file.size());
    if (!read)
        return Failure{path.toStdString() + ": " + read.error()};
    return read;
}

std::vector<Row> mergeInTimeOrder(std::vector<DataFile> files)
{
    if (files.empty())
        return {};
    std::vector<Row> rows = std::move(files.front().rows);
    for (std::size_t i = 1; i < files.size(); ++i)
        rows.insert(rows.end(), files[i].rows.begin(), files[i].rows.end());
    const auto earlier = [](const Row &a, const Row &b) { return a.t < b.t; };
    if (std::is_sorted(rows.begin(), rows.end(), earlier))
        return rows;
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.t < b.t; });
    return rows;
}

namespace {

double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

QString number(double value, int decimals) { return QString::fromStdString(fixedText(value, decimals, 0)); }

QString readingsText(std::size_t count)
{
    return count == 1 ? QStringLiteral("1 reading") : QStringLiteral("%1 readings").arg(count);
}

QString darkNightText(const DarkNight &dark)
{
    if (dark.readings == 0)
        return QStringLiteral("; no reading in a moonless astronomical night");
    QString text =
        QStringLiteral("; moonless astronomical night: %1, darkest %2, median %3")
            .arg(readingsText(std::size_t(dark.readings)), number(dark.darkest, 2), number(dark.median, 2));
    if (dark.pairs < kVerdictPairs)
        return text + QStringLiteral(", too few to judge the sky");
    text += QStringLiteral(", mean step %1").arg(number(dark.meanStep, 3));
    if (dark.clearSky)
        text += QStringLiteral(", clear-sky level %1").arg(number(*dark.clearSky, 2));
    switch (dark.verdict) {
    case SkyVerdict::Clear:
        return text + QStringLiteral(": clear");
    case SkyVerdict::Cloudy:
        return text + QStringLiteral(": cloudy");
    case SkyVerdict::Undecided:
        break;
    }
    return text + QStringLiteral(", clear-sky level unknown (%1 nights or --clear-sky give it): undecided")
                      .arg(kClearSkyLevelNights);
}

} // namespace

DarkNight darkNightOf(const std::vector<const Row *> &rows, const std::vector<sky::Period> &dark,
                      std::optional<double> clearSky)
{
    DarkNight night;
    std::vector<double> mpsas;
    std::vector<Row> inDark;
    for (const Row *row : rows) {
        if (std::any_of(dark.begin(), dark.end(), [row](const sky::Period &p) { return p.contains(row->t); })) {
            mpsas.push_back(row->mpsas);
            inDark.push_back(*row);
        }
    }
    night.readings = int(mpsas.size());
    if (mpsas.empty())
        return night;
    night.darkest = *std::max_element(mpsas.begin(), mpsas.end());
    night.median = medianOf(mpsas);
    // Steps across a gap in the readings, or from one dark period to the next, say
    // nothing of the clouds.
    std::vector<double> steps;
    for (std::size_t i = 1; i < inDark.size(); ++i)
        steps.push_back(inDark[i].t - inDark[i - 1].t);
    const double limit = steps.empty() ? 0.0 : 3.0 * medianOf(steps);
    double sum = 0.0;
    for (std::size_t i = 1; i < inDark.size(); ++i) {
        if (steps[i - 1] <= limit) {
            sum += std::abs(inDark[i].mpsas - inDark[i - 1].mpsas);
            ++night.pairs;
        }
    }
    if (night.pairs > 0)
        night.meanStep = sum / night.pairs;
    night.clearSky = clearSky;
    night.verdict = verdictOf(night, clearSky);
    return night;
}

SkyVerdict verdictOf(const DarkNight &night, std::optional<double> clearSky)
{
    if (night.pairs < kVerdictPairs)
        return SkyVerdict::Undecided;
    if (night.meanStep > kClearNightMeanStep)
        return SkyVerdict::Cloudy;
    if (!clearSky)
        return SkyVerdict::Undecided;
    return night.median < *clearSky - kCloudyBrighterBy ? SkyVerdict::Cloudy : SkyVerdict::Clear;
}

std::optional<double> clearSkyLevel(std::vector<double> darkMedians)
{
    if (darkMedians.size() < kClearSkyLevelNights)
        return std::nullopt;
    std::sort(darkMedians.begin(), darkMedians.end(), std::greater<>());
    const std::size_t darkestTenth = (darkMedians.size() + 9) / 10;
    return std::min(darkMedians[darkestTenth - 1], kDarkestNaturalSky);
}

std::vector<QString> summaryLines(const std::vector<Row> &rows, std::optional<sky::Position> position,
                                  std::optional<double> clearSky)
{
    // A night runs from noon to noon and is named by the date of its evening.
    std::map<std::string, std::vector<const Row *>> nights;
    for (const Row &row : rows)
        nights[localTimeText(row.t - 12 * 3600.0, "%Y-%m-%d")].push_back(&row);

    std::optional<sky::Ephemeris> sky;
    if (position)
        sky.emplace(*position);
    std::vector<QString> lines;
    std::vector<DarkNight> darkNights;
    for (const auto &[date, night] : nights) {
        const Row *darkest = *std::max_element(night.begin(), night.end(),
                                               [](const Row *a, const Row *b) { return a->mpsas < b->mpsas; });
        std::vector<double> mpsas;
        double coldest = night.front()->temp, warmest = coldest;
        for (const Row *row : night) {
            mpsas.push_back(row->mpsas);
            coldest = std::min(coldest, row->temp);
            warmest = std::max(warmest, row->temp);
        }
        QString line =
            QStringLiteral("%1: %2, %3 to %4, darkest %5 at %6, median %7, temperature %8 to %9 C")
                .arg(QString::fromStdString(date), readingsText(mpsas.size()), timeOfDay(night.front()->t),
                     timeOfDay(night.back()->t), number(darkest->mpsas, 2), timeOfDay(darkest->t),
                     number(medianOf(mpsas), 2), number(coldest, 1), number(warmest, 1));
        if (sky)
            darkNights.push_back(darkNightOf(
                night, sky::moonlessAstronomicalNight(*sky, night.front()->t, night.back()->t + 1.0), clearSky));
        lines.push_back(line);
    }
    if (!sky)
        return lines;
    // Every night is judged against the level that all of them give.
    if (!clearSky) {
        std::vector<double> medians;
        for (const DarkNight &dark : darkNights) {
            if (dark.pairs >= kVerdictPairs)
                medians.push_back(dark.median);
        }
        clearSky = clearSkyLevel(std::move(medians));
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        darkNights[i].clearSky = clearSky;
        darkNights[i].verdict = verdictOf(darkNights[i], clearSky);
        lines[i] += darkNightText(darkNights[i]);
    }
    return lines;
}

} // namespace duskel::chart
