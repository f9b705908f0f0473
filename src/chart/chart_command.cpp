#include "chart_command.h"

#include "chart/chart_picture.h"
#include "chart/night_data.h"
#include "core/local_time.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>

#include <sys/stat.h>

namespace duskel::chart {
namespace {

constexpr const char *kUsage =
    "Usage: duskel_chart FILE... [-o OUT.png|OUT.svg] [--width W --height H] [--title TEXT]\n"
    "       duskel_chart --summary FILE...\n"
    "Draws Duskel Reader data files (.dat or .csv) as a chart of the night, or prints a\n"
    "summary line per night. Without -o the chart goes to FILE with \".png\" in place of\n"
    "its extension.\n";

struct Options {
    QStringList files;
    QString output;
    QString title;
    int width = 1200;
    int height = 700;
    bool summary = false;
    bool help = false;
};

// Fills options; returns the usage error, or an empty text.
QString parse(const QStringList &arguments, Options &options)
{
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &a = arguments[i];
        const auto value = [&](QString &into) -> bool {
            if (i + 1 >= arguments.size())
                return false;
            into = arguments[++i];
            return true;
        };
        QString text;
        if (a == u"--help" || a == u"-h") {
            options.help = true;
        } else if (a == u"--summary") {
            options.summary = true;
        } else if (a == u"-o" || a == u"--output") {
            if (!value(options.output))
                return QStringLiteral("%1 needs a file name").arg(a);
        } else if (a == u"--title") {
            if (!value(options.title))
                return QStringLiteral("--title needs a text");
        } else if (a == u"--width" || a == u"--height") {
            bool ok = false;
            const int size = value(text) ? text.toInt(&ok) : 0;
            if (!ok || size < 200 || size > 20000)
                return QStringLiteral("%1 needs a whole number from 200 to 20000").arg(a);
            (a == u"--width" ? options.width : options.height) = size;
        } else if (a.startsWith(u'-') && a != u"-") {
            return QStringLiteral("unknown option %1").arg(a);
        } else {
            options.files << a;
        }
    }
    if (!options.help && options.files.isEmpty())
        return QStringLiteral("no data file given");
    return {};
}

QString defaultTitle(const QStringList &files, const std::vector<Row> &rows)
{
    static const QRegularExpression dated(QStringLiteral("duskel_(\\d{4})_(\\d{2})_(\\d{2})"));
    QStringList dates;
    for (const QString &file : files) {
        const auto match = dated.match(QFileInfo(file).fileName());
        if (match.hasMatch())
            dates << match.captured(1) + u'-' + match.captured(2) + u'-' + match.captured(3);
    }
    dates.sort();
    if (dates.isEmpty())
        return QString::fromStdString(localTimeText(rows.front().t, "%Y-%m-%d"));
    return dates.size() == 1 || dates.front() == dates.back()
               ? dates.front()
               : dates.front() + QStringLiteral(" to ") + dates.back();
}

// The input that output already is (the same device and inode, whatever the names
// or links), or an empty text.
QString inputAt(const QString &output, const QStringList &inputs)
{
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
    const QFileInfo info(file);
    return info.dir().filePath(info.completeBaseName() + QStringLiteral(".png"));
}

} // namespace

int runChart(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    Options options;
    if (const QString problem = parse(arguments, options); !problem.isEmpty()) {
        err << "duskel_chart: " << problem << "\n" << kUsage;
        return kExitBadUsage;
    }
    if (options.help) {
        out << kUsage;
        return 0;
    }

    std::vector<DataFile> files;
    for (const QString &path : options.files) {
        auto file = readDataFile(path);
        if (!file) {
            err << "duskel_chart: " << QString::fromStdString(file.error()) << "\n";
            return kExitBadInput;
        }
        if (file->badRows > 0)
            err << "duskel_chart: " << path << ": skipped " << file->badRows << " malformed row"
                << (file->badRows == 1 ? "" : "s") << ", the first at line " << file->firstBadLine << "\n";
        files.push_back(*file);
    }
    const std::vector<Row> rows = mergeInTimeOrder(files);
    if (rows.empty()) {
        err << "duskel_chart: no reading could be read from " << options.files.join(QStringLiteral(", ")) << "\n";
        return kExitBadInput;
    }

    if (options.summary) {
        for (const QString &line : summaryLines(rows))
            out << line << "\n";
        return 0;
    }
    const QString output = options.output.isEmpty() ? defaultOutput(options.files.front()) : options.output;
    if (const QString input = inputAt(output, options.files); !input.isEmpty()) {
        err << "duskel_chart: the output " << output << " is the data file " << input
            << "; it is not overwritten\n";
        return kExitBadUsage;
    }
    const QString title = options.title.isEmpty() ? defaultTitle(options.files, rows) : options.title;
    if (const Status written = writeChart(rows, output, QSize(options.width, options.height), title); !written) {
        err << "duskel_chart: " << QString::fromStdString(written.error()) << "\n";
        return kExitBadInput;
    }
    return 0;
}

} // namespace duskel::chart
