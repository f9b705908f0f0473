// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings_file.h"

#include "core/decimal_number.h"
#include "core/line_ending.h"
#include "core/number_text.h"
#include "core/whole_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringEncoder>

#include <algorithm>
#include <limits>

namespace duskel {
namespace {

// line() reports a missing line only up to this number, so a file that stops after its fifth line
// draws no note.
constexpr int kLinesRead = 5; // the lines a file must hold; six and seven may be missing

// Lines ended by LF, CRLF or a lone CR; a last line may lack its ending.
std::vector<QByteArray> splitLines(const QByteArray &content)
{
    // Example: "a\r\nb\rc" gives a, b, c, and "a\n\rb" gives a, an empty line, then b, because
    // only CR followed by LF is taken as one ending.
    std::vector<QByteArray> lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < content.size(); ++i) {
        const char c = content[i];
        if (c != '\n' && c != '\r')
            continue;
        lines.push_back(content.mid(start, i - start));
        // Steps over the LF of a CRLF so that it does not end a second, empty line.
        if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    // Content that ends with a line ending adds no empty last line, so "x\n" is one line.
    if (start < content.size())
        lines.push_back(content.mid(start));
    return lines;
}

// Writes the same spellings that yesNo in parseSettings accepts on reading.
const char *onOff(bool value) { return value ? "True" : "False"; }

} // namespace

// Each value starts as the Settings default and changes only when its line reads well; every line
// it passes over is named in loaded.ignored.
LoadedSettings parseSettings(const QByteArray &content, const QStringList &portNames)
{
    LoadedSettings loaded;
    Settings &s = loaded.settings;
    const std::vector<QByteArray> rawLines = splitLines(content);

    // Each line is decoded on its own, so that one bad line spoils only its value.
    std::vector<std::optional<QString>> lines;
    for (const QByteArray &raw : rawLines) {
        // A fresh stateless decoder for each line keeps one broken line's state from affecting the
        // next, and hasError marks only that line as unreadable.
        QStringDecoder decoder(QStringDecoder::System, QStringDecoder::Flag::Stateless);
        QString text = decoder.decode(raw);
        lines.push_back(decoder.hasError() ? std::nullopt : std::optional<QString>(text));
    }
    const auto ignore = [&](int number, const char *why) {
        loaded.ignored.push_back("line " + std::to_string(number) + " (" + why + ")");
    };
    // The trimmed text of line number (from 1), or nothing when it is missing or
    // cannot be decoded; such a line is reported.
    const auto line = [&](int number) -> std::optional<QString> {
        const auto index = static_cast<std::size_t>(number - 1);
        if (index >= lines.size()) {
            // Past kLinesRead a missing line returns nothing without a note, so the optional sixth
            // and seventh lines are not reported.
            if (number <= kLinesRead)
                ignore(number, "missing");
            return std::nullopt;
        }
        if (!lines[index]) {
            ignore(number, "not readable text");
            return std::nullopt;
        }
        return lines[index]->trimmed();
    };

    // A port that is not among portNames leaves portVar empty, and no note names it.
    if (const auto port = line(1); port && portNames.contains(*port))
        s.portVar = *port;

    if (const auto baudText = line(2)) {
        const auto baud = parseInteger(*baudText);
        // parseInteger may give a number too large for an int, so "99999999999" is reported as not
        // an integer and the baud stays 115200.
        if (baud && *baud >= std::numeric_limits<int>::min() && *baud <= std::numeric_limits<int>::max())
            s.baudVar = static_cast<int>(*baud);
        else
            ignore(2, "not an integer");
    }

    // An empty third line keeps the default "./" and adds no note.
    if (const auto path = line(3); path && !path->isEmpty())
        s.pathVar = *path;

    // True or False; anything else reads as False and is named.
    const auto yesNo = [&](int number, bool &value) {
        if (const auto text = line(number)) {
            // The comparison is case-sensitive: "true" reads as False and is reported.
            value = *text == u"True";
            if (!value && *text != u"False")
                ignore(number, "neither True nor False, read as False");
        }
    };
    yesNo(4, s.saveVar);

    if (const auto intervalText = line(5)) {
        if (const auto interval = parseDecimal(QStringView(*intervalText))) {
            // The field shows the number as shortestText writes it, and fileInterval keeps that
            // number as the fallback that composeSettings uses when the field holds no number.
            s.dtVar = QString::fromStdString(shortestText(*interval));
            loaded.fileInterval = *interval;
        } else {
            ignore(5, "not a number");
        }
    }

    // A file without a sixth line dates from before that line existed: such files
    // started new files after midnight.
    if (lines.size() < 6)
        s.midnightVar = true;
    else
        yesNo(6, s.midnightVar);

    // Without a seventh line uniVar keeps its default, false, and no note is added.
    if (lines.size() >= 7)
        yesNo(7, s.uniVar);
    return loaded;
}

Expected<ComposedSettings> composeSettings(const Settings &settings, double fileInterval)
{
    // When the field holds no number, the interval is taken from the file, the other settings are
    // still written, and the note tells the user why.
    const auto fieldInterval = intervalMinutes(settings.dtVar);
    const double interval = fieldInterval.value_or(fileInterval);
    std::string note;
    if (!fieldInterval)
        note = "the interval \"" + settings.dtVar.toStdString() + "\" is not a number; the file keeps " +
               shortestText(fileInterval) + " and the other settings are written";

    // Every line, the seventh included, is ended with kLineEnding.
    const QString eol = QLatin1String(kLineEnding);
    const QString text =
        settings.portVar + eol + QString::number(settings.baudVar) + eol + settings.pathVar + eol +
        QLatin1String(onOff(settings.saveVar)) + eol + QString::fromStdString(shortestText(interval)) + eol +
        QLatin1String(onOff(settings.midnightVar)) + eol + QLatin1String(onOff(settings.uniVar)) + eol;
    // Only the port name and the path can fail to encode: the other values are ASCII digits and
    // True or False.
    QStringEncoder encoder(QStringEncoder::System, QStringEncoder::Flag::Stateless);
    QByteArray bytes = encoder.encode(text);
    if (encoder.hasError())
        return Failure{"the port name or path cannot be written in the system's text encoding"};
    return ComposedSettings{bytes, note};
}

LoadedSettings load_settings(const QString &folder, const QStringList &portNames)
{
    const QString name = QDir(folder).filePath(QLatin1String(kSettingsFileName));
    // Without a settings file the defaults apply and nothing is reported.
    if (!QFileInfo(name).isFile())
        return LoadedSettings{};
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        LoadedSettings loaded;
        loaded.ignored.push_back("the whole file (" + file.errorString().toStdString() + ")");
        return loaded;
    }
    // Reads one byte beyond the bound, which is how a file longer than the bound is detected.
    QByteArray content = file.read(kSettingsFileBytes + 1);
    const bool cut = content.size() > kSettingsFileBytes;
    if (cut) {
        // Only whole lines count; the one the bound cuts through is dropped with the rest.
        content.truncate(kSettingsFileBytes);
        // When no line ending lies within the bound, both searches give -1, so the content becomes
        // empty and every line from one to five is reported missing.
        content.truncate(std::max(content.lastIndexOf('\n'), content.lastIndexOf('\r')) + 1);
    }
    LoadedSettings loaded = parseSettings(content, portNames);
    if (cut)
        loaded.ignored.push_back("everything after the first " + std::to_string(content.size()) +
                                 " bytes (the file is longer than " + std::to_string(kSettingsFileBytes) +
                                 " bytes)");
    return loaded;
}

Expected<std::string> save_settings(const QString &folder, const Settings &settings, double fileInterval)
{
    // The content is composed before the file is touched, so an encoding failure leaves the old
    // file as it was.
    const auto content = composeSettings(settings, fileInterval);
    if (!content)
        return Failure{content.error()};
    const QString name = QDir(folder).filePath(QLatin1String(kSettingsFileName));
    if (const Status written = replaceFileWhole(name, content->bytes); !written)
        return Failure{written.error()};
    // The note is empty unless the interval field held no number.
    return content->intervalNote;
}

} // namespace duskel
