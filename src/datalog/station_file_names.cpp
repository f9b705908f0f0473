// SPDX-License-Identifier: GPL-3.0-or-later
#include "station_file_names.h"

#include "core/local_time.h"
#include "datalog/data_file.h"
#include "datalog/standard_file.h"

#include <QDate>

#include <climits>
#include <optional>
#include <string>

namespace duskel {
namespace {

constexpr std::string_view kPrefix = "duskel_";
constexpr std::size_t kDateChars = 10; // "YYYY_MM_DD"
constexpr std::string_view kStandardSuffix = ".dat";
constexpr int kNoon = 12;

// The only characters the writers put in a name (fileNameId makes an ID of them).
bool isNameCharacter(char c)
{
    // Only ASCII letters, digits, "-", "." and "_" pass, so every name with "/", "\", NUL, "%" or
    // a space is turned down before its date is even looked at.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Accepts only '0' to '9' and gives 0 for an empty view; the callers pass 2 or 4 characters, so
// the value stays within 9999 and cannot overflow.
std::optional<int> digits(std::string_view text)
{
    int number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

std::optional<QDate> dateOf(std::string_view text)
{
    // The underscores must sit at offsets 4 and 7: "2024_03_09" gives 2024, 3 and 9, while
    // "2023_02_29" has the right shape but QDate::isValid turns it down.
    if (text.size() != kDateChars || text[4] != '_' || text[7] != '_')
        return std::nullopt;
    const auto year = digits(text.substr(0, 4));
    const auto month = digits(text.substr(5, 2));
    const auto day = digits(text.substr(8, 2));
    if (!year || !month || !day || !QDate::isValid(*year, *month, *day))
        return std::nullopt;
    return QDate(*year, *month, *day);
}

} // namespace

std::optional<StationFileName> stationFileNamed(std::string_view name)
{
    // NAME_MAX bounds the bytes of one path component on the platform, so a longer name is never
    // one the writers could have made.
    if (name.size() > NAME_MAX || !name.starts_with(kPrefix))
        return std::nullopt;
    for (const char c : name) {
        if (!isNameCharacter(c))
            return std::nullopt;
    }
    // The prefix check above keeps this substr within the name; a name too short for a date gives
    // a shorter view, which dateOf turns down by its size.
    const auto date = dateOf(name.substr(kPrefix.size(), kDateChars));
    if (!date)
        return std::nullopt;

    // The writers name the file of a moment by its local date; noon is on that date
    // (a day that a zone skips whole has no file, and no noon either).
    const double noon = localHourInstant(date->year(), date->month(), date->day(), kNoon);
    // Latin-1 is enough here, because the loop above let through ASCII bytes alone.
    const QString wanted = QString::fromLatin1(name.data(), qsizetype(name.size()));
    StationFileName file{date->toString(Qt::ISODate).toStdString(), Layout::Plain, {}};
    // A name counts only if the writers' own naming, fed the same date, gives back the very same
    // bytes, so any other spelling of a date or suffix fails the comparison.
    for (const Layout layout : {Layout::Plain, Layout::Csv}) {
        if (wanted == data_file_name(noon, QString(), layout, true)) {
            file.layout = layout;
            return file;
        }
    }

    const std::string_view rest = name.substr(kPrefix.size() + kDateChars);
    // For "duskel_2024_03_09_ABC.dat", rest is "_ABC.dat" and the ID is "ABC"; the length test
    // asks for at least one ID character between "_" and ".dat".
    if (rest.size() <= 1 + kStandardSuffix.size() || rest[0] != '_' || !rest.ends_with(kStandardSuffix))
        return std::nullopt;
    std::string id(rest.substr(1, rest.size() - 1 - kStandardSuffix.size()));
    // An ID that fileNameId would change, or a whole name that differs from the writer's, is not a
    // name the writers give.
    if (fileNameId(id) != id || wanted != standardFileName(noon, QString(), id, true))
        return std::nullopt;
    file.layout = Layout::Standard;
    file.fileNameId = std::move(id);
    return file;
}

bool isStationFileName(std::string_view name) { return stationFileNamed(name).has_value(); }

} // namespace duskel
