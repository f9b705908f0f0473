// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The nights the station has kept in its data folder: its own daily files of its
// layout (and, in the standard layout, of its instrument), the readings of any span of
// nights from them, and every night's summary, kept between requests and worked out
// again only for a night whose files have changed.

#include "chart/night_data.h"
#include "datalog/layout.h"
#include "sky/ephemeris.h"

#include <QString>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace duskel {

// A night's file at a reading a second in the widest layout is some megabytes; a
// larger file is none the station wrote, and is neither read nor sent.
inline constexpr qint64 kLargestStationFile = 16 * 1024 * 1024;

struct ArchiveSource {
    QString folder;
    Layout layout = Layout::Plain;
    std::string instrumentId; // the standard layout's files carry it in their names
    std::optional<sky::Position> position;
};

class NightArchive {
public:
    explicit NightArchive(ArchiveSource source);

    // The dates that name the station's files ("2024-03-09"), oldest first, with the path of each.
    std::map<std::string, QString> files() const;

    // The readings of the nights from first to last (by nightOf, both included), in time
    // order: a night's readings are in the file of its date and, after midnight, may be in
    // the next day's.
    std::vector<Reading> rowsOfNights(const std::string &first, const std::string &last) const;
    // The same from the files as files() listed them, for a request that lists the folder once.
    static std::vector<Reading> rowsOfNights(const std::map<std::string, QString> &files, const std::string &first,
                                             const std::string &last);

    // Every night of the files, oldest first, judged against the level they all give.
    // Any thread; one caller at a time works them out. Given files, from that listing.
    std::vector<chart::NightSummary> summaries();
    std::vector<chart::NightSummary> summaries(const std::map<std::string, QString> &files);

    // The clear-sky level the nights of files give (nothing from too few nights).
    std::optional<double> clearSkyLevel(const std::map<std::string, QString> &files);

    const ArchiveSource &source() const { return source_; }

private:
    // What a file was when its night was summed up: a change of either means again.
    struct FileState {
        qint64 size = -1;
        qint64 modified = 0;
        bool operator==(const FileState &) const = default;
    };
    struct Kept {
        FileState day, nextDay;
        std::optional<chart::NightSummary> summary;
    };
    FileState stateOf(const std::map<std::string, QString> &files, const std::string &date) const;

    ArchiveSource source_;
    std::mutex mutex_;
    std::map<std::string, Kept> kept_;
};

// The date a day after date ("2024-03-09" gives "2024-03-10"); an empty text for no date.
std::string nextDate(const std::string &date);
std::string dateBefore(const std::string &date, int days);

} // namespace duskel
