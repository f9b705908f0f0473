// SPDX-License-Identifier: GPL-3.0-or-later
#include "chart_command.h"

#include "chart/chart_picture.h"
#include "chart/heat_map.h"
#include "chart/night_data.h"
#include "chart/trend_analysis.h"
#include "chart/trend_picture.h"
#include "chart/trend_report.h"
#include "chartcommand/chart_files.h"
#include "chartcommand/chart_options.h"
#include "core/local_time.h"
#include "core/text_escape.h"
#include "core/whole_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <sys/stat.h>

namespace duskel::chart {
namespace {

// The nights the readings span, by their evening dates.
QString defaultTitle(const std::vector<Reading> &rows)
{
    // rows must not be empty; runChart returns before drawNights when the merge gives no row, so
    // front() and back() are safe here. When the first and last readings fall on the same night
    // (same evening date), the title is that one date; otherwise it is the form "A to B".
    const QString first = QString::fromStdString(nightOf(rows.front().t0));
    const QString last = QString::fromStdString(nightOf(rows.back().t0));
    return first == last ? first : first + QStringLiteral(" to ") + last;
}

// The input that output already is (the same device and inode, whatever the names
// or links), or an empty text.
QString inputAt(const QString &output, const QStringList &inputs)
{
    // stat follows symbolic links, so comparing device and inode catches a relative path, another
    // spelling, a symbolic link or a hard link to an input alike. An output that does not exist
    // yet fails stat and so is no input. An input that cannot be stat'ed is simply not matched.
    struct stat target {};
    if (::stat(QFile::encodeName(output).constData(), &target) != 0)
        return {};
    for (const QString &input : inputs) {
        struct stat source {};
        if (::stat(QFile::encodeName(input).constData(), &source) == 0 && source.st_dev == target.st_dev &&
            source.st_ino == target.st_ino)
            return input;
    }
    return {};
}

QString defaultOutput(const QString &file)
{
    // completeBaseName drops only the last extension, so "a.b.dat" becomes "a.b.png" in the data
    // file's own folder.
    const QFileInfo info(file);
    return info.dir().filePath(info.completeBaseName() + QStringLiteral(".png"));
}

// The output's problem: it is one of the inputs, or no file that may be replaced (only
// a regular file, or a link to one, is: never a device or a FIFO); or an empty text.
QString unwritable(const QString &output, const QStringList &inputs)
{
    // The input test comes first: a data file is a regular file and would pass the replaceable
    // test, so without it the picture would overwrite the data.
    if (const QString input = inputAt(output, inputs); !input.isEmpty())
        return QStringLiteral("the output %1 is the data file %2; it is not overwritten").arg(output, input);
    if (const Status replaceable = replaceableFile(output); !replaceable)
        return QString::fromStdString(replaceable.error());
    return {};
}

int runTrend(const std::vector<Reading> &rows, sky::Position where, const ChartOptions &options, QTextStream &out,
             QTextStream &err)
{
    // -o wins. With --json and no -o there is no picture at all. Otherwise trend.png goes beside
    // the first file; parseChartOptions refuses an empty file list, so front() exists.
    const QString picture = !options.output.isEmpty() ? options.output
                            : options.json
                                ? QString()
                                : QFileInfo(options.files.front()).dir().filePath(QStringLiteral("trend.png"));
    // Else the picture would silently replace the table just written.
    if (!picture.isEmpty() && !options.csv.isEmpty() &&
        (QFileInfo(picture).absoluteFilePath() == QFileInfo(options.csv).absoluteFilePath() ||
         !inputAt(options.csv, {picture}).isEmpty())) {
        // Comparing absolute paths catches two spellings of a file not yet written, which stat
        // cannot compare. inputAt catches links and hard links to one existing file.
        err << "duskel_chart: the picture and --csv are one file, " << options.csv << "\n";
        return kExitBadUsage;
    }
    // Both outputs are checked before any analysis or writing, so a bad path ends the run with the
    // usage status and leaves no half-written CSV behind.
    for (const QString &output : {picture, options.csv}) {
        if (output.isEmpty())
            continue;
        if (const QString problem = unwritable(output, options.files); !problem.isEmpty()) {
            err << "duskel_chart: " << problem << "\n";
            return kExitBadUsage;
        }
    }
    // The summary lines go to err whether or not the report refuses a trend, so the reason for a
    // refusal is always preceded by the counts behind it.
    const TrendReport report = analyseTrend(rows, where, options.filters, options.ageing);
    for (const QString &line : trendSummary(report, options.filters, options.ageing))
        err << "duskel_chart: " << line << "\n";
    if (!options.csv.isEmpty()) {
        // The CSV is written before the refusal check, so the nights' values are kept even when no
        // trend is stated; the run then still exits with status 1.
        if (const Status written = replaceFileWhole(options.csv, nightsCsv(report.nights)); !written) {
            err << "duskel_chart: " << QString::fromStdString(written.error()) << "\n";
            return kExitBadInput;
        }
    }
    if (!report.refusal.empty()) {
        err << "duskel_chart: no trend is stated: " << QString::fromStdString(report.refusal) << "\n";
        return kExitBadInput;
    }
    if (!picture.isEmpty()) {
        const QString title = options.title.isEmpty() ? trendTitle(report) : options.title;
        if (const Status written = writeTrendPicture(report, picture, QSize(options.width, options.height), title);
            !written) {
            err << "duskel_chart: " << QString::fromStdString(written.error()) << "\n";
            return kExitBadInput;
        }
    }
    // Only the JSON object goes to out, since every message goes to err; stdout thus holds nothing
    // but the object.
    if (options.json)
        out << QString::fromUtf8(trendJson(report));
    return 0;
}

// What a trend needs before its rows are merged: one station, and where it stands;
// 0 when it has both, else the exit status, the refusal said on err.
int refuseTrend(const std::vector<DataFile> &files, const std::optional<sky::Position> &position,
                const QStringList &paths, QTextStream &err)
{
    if (const QString two = secondStation(files, paths); !two.isEmpty()) {
        err << "duskel_chart: " << oneLineText(two) << "\n"; // the headers' own texts
        return kExitBadInput;
    }
    // runTrend dereferences the position, so this refusal must come before runChart reaches the
    // trend. It is a usage error, answered with the usage text.
    if (!position)
        return answerBadUsage(err,
                              QStringLiteral("--trend needs the station's position (--lat and --lon, or a "
                                             "community standard file's header), as every filter needs its sky"),
                              QLatin1String(kChartProgram), chartUsage());
    return 0;
}

int printSummary(const std::vector<Reading> &rows, const std::optional<sky::Position> &position,
                 const ChartOptions &options, QTextStream &out)
{
    for (const QString &line : summaryLines(rows, position, options.clearSky))
        out << line << "\n";
    return 0;
}

// The chart of the night, or the heat map of nights.
int drawNights(const std::vector<Reading> &rows, const std::optional<sky::Position> &position,
               const ChartOptions &options, QTextStream &err)
{
    // The picture's path is checked before drawing; an input given as -o is refused rather than
    // overwritten.
    const QString output = options.output.isEmpty() ? defaultOutput(options.files.front()) : options.output;
    if (const QString problem = unwritable(output, options.files); !problem.isEmpty()) {
        err << "duskel_chart: " << problem << "\n";
        return kExitBadUsage;
    }
    const QString title = options.title.isEmpty() ? defaultTitle(rows) : options.title;
    const QSize size(options.width, options.height);
    // A span too long for a heat map is drawn as the curve; a span of more than three
    // nights becomes a heat map unless the curve is asked for.
    const bool tooManyNights = nightsSpanned(rows) > kMostNights;
    // An explicit --nights over too long a span is refused with status 1. Without --nights, such a
    // span simply falls back to the curve.
    if (options.nights && tooManyNights) {
        err << "duskel_chart: the readings span more than " << kMostNights << " nights, too many for a heat map\n";
        return kExitBadInput;
    }
    // An empty NightSpan has no dates, so heatMap is then false (--nights cannot be set here,
    // having returned above). For example, 5 nights without flags give a heat map and a notice; 3
    // nights give the curve.
    const NightSpan nights = tooManyNights || options.curve ? NightSpan() : nightSpan(rows);
    const bool heatMap = options.nights || nights.dates.size() > 3;
    if (heatMap && !options.nights)
        err << "duskel_chart: the readings span " << nights.dates.size()
            << " nights; they are drawn as a heat map of nights (--curve draws them as one curve)\n";
    if (const Status written = heatMap ? writeHeatMap(rows, nights, output, size, title, position)
                                       : writeChart(rows, output, size, title, position);
        !written) {
        err << "duskel_chart: " << QString::fromStdString(written.error()) << "\n";
        return kExitBadInput;
    }
    return 0;
}

} // namespace

int runChart(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    // The order matters. Options are parsed, help or version is answered, then the files are read
    // (which sets the process zone before any local time is used). The trend's refusal runs before
    // the merge consumes the files, and then exactly one job runs: trend first, then summary, else
    // a picture.
    ChartOptions options;
    if (const QString problem = parseChartOptions(arguments, options); !problem.isEmpty())
        return answerBadUsage(err, problem, QLatin1String(kChartProgram), chartUsage());
    // answerRequest gives a status only for a help or version request; a plain run goes on.
    if (const auto answered = answerRequest(out, options.request, QLatin1String(kChartProgram), chartUsage()))
        return *answered;

    auto files = readChartFiles(options.files, options.zone, err);
    if (!files)
        return kExitBadInput;
    // The position is from --lat/--lon if given, else the first file header that names one; it may
    // still be empty for a picture or a summary.
    const std::optional<sky::Position> position = chartPosition(options.position, *files);
    if (options.trend) {
        if (const int refused = refuseTrend(*files, position, options.files, err); refused != 0)
            return refused;
    }
    // The files are moved into the merge and are not usable afterwards, which is why refuseTrend
    // has to see them first.
    const std::vector<Reading> rows = mergeChartRows(std::move(*files), options.files, err);
    if (rows.empty()) {
        err << "duskel_chart: no reading could be read from " << options.files.join(QStringLiteral(", ")) << "\n";
        return kExitBadInput;
    }
    if (options.trend)
        return runTrend(rows, *position, options, out, err);
    if (options.summary)
        return printSummary(rows, position, options, out);
    return drawNights(rows, position, options, err);
}

} // namespace duskel::chart
