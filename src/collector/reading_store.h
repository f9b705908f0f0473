// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The network's database through Qt SQL: SQLite for a handful of stations, PostgreSQL
// for many. One table of readings keyed by (instrument ID, UTC instant in
// milliseconds), stored once however often a reading comes (INSERT ... ON CONFLICT DO
// NOTHING); one table of stations. The schema carries its version and is created or
// brought up to date when the store opens. Every value goes in as a bound parameter.
//
// Each station's stored mark is the newest instant up to which every reading it sent
// is stored: a reading that names the one before it ("after") moves the mark only
// when that one is at or behind the mark, so a reading lost on its way (a collector
// that died between the broker's acknowledgement and its commit) holds the mark back
// until the station sends it again. A reading whose link is missing is passed over
// when a later one follows on from the mark, so one whose link names an instant the
// station never had holds nothing back.

#include "core/failure.h"
#include "core/reading_json.h"

#include <QSqlDatabase>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace duskel {

struct DatabaseTarget {
    bool postgres = false;
    QString path; // SQLite
    QString host; // PostgreSQL
    int port = 5432;
    QString name;
    QString user;     // from the INI file only; never reported
    QString password; // likewise
};

// "sqlite:PATH" or "postgresql://HOST[:PORT]/DBNAME".
Expected<DatabaseTarget> parseDatabaseUrl(const QString &url);
// Without credentials, for reports.
QString databaseUrlText(const DatabaseTarget &target);

struct StationReading {
    std::string station; // the instrument ID
    PublishedReading reading;
};

struct StationState {
    std::string id;
    std::optional<double> lastSeen;      // when its newest message came
    std::optional<double> latestReading; // the newest reading's instant
    std::optional<double> latestMpsas;
    std::optional<double> latitude, longitude, elevation;
    std::string status;           // "online", "offline" or empty
    std::optional<double> stored; // the stored mark
};

struct StoredRow {
    Reading reading;
    std::string localTime;
};

inline constexpr int kSchemaVersion = 2;

class ReadingStore {
public:
    // Opens the database under a connection name of its own and brings the schema up
    // to date; a failure names the database and the cause.
    static Expected<std::unique_ptr<ReadingStore>> open(const DatabaseTarget &target, const QString &connection);
    ~ReadingStore();
    ReadingStore(const ReadingStore &) = delete;
    ReadingStore &operator=(const ReadingStore &) = delete;

    // Stores readings and status changes in one transaction; the stations whose
    // stored mark moved, with the new mark. After a failure the next call opens the
    // connection anew: a server that went away and came back is used again.
    Expected<std::map<std::string, double>> store(const std::vector<StationReading> &readings,
                                                  const std::map<std::string, std::string> &statuses, double now);

    Expected<std::vector<StationState>> stations();
    Expected<std::optional<StationState>> station(const std::string &id);
    // A station's readings from (inclusive) to until (exclusive), oldest first.
    Expected<std::vector<StoredRow>> readings(const std::string &id, double from, double until);
    Expected<int> schemaVersion();
    // Whether the database answers at all, the connection opened anew after a failure:
    // tells a batch the database refuses from a database gone away.
    bool reachable();
    // Whether it takes a write at all (one undone at once): tells a reading it refuses
    // from a database that refuses everything (full, read-only).
    bool writable();

private:
    ReadingStore(QString connection, bool postgres);
    QSqlDatabase database() const;
    Status upgrade();
    Status reopenIfBroken(); // after a failed transaction, before anything else
    Expected<std::map<std::string, double>> storeOnce(QSqlDatabase &database,
                                                      const std::vector<StationReading> &readings,
                                                      const std::map<std::string, std::string> &statuses,
                                                      double now);
    Expected<double> advanceMark(const std::string &station, std::vector<const PublishedReading *> readings);

    QString connection_;
    bool postgres_;
    bool broken_ = false;                 // a failed transaction: the connection is opened anew first
    std::map<std::string, double> marks_; // the stored marks as this store last saw them
    std::set<std::string> ahead_;         // stations with readings stored ahead of a gap
};

} // namespace duskel
