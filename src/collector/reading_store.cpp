// SPDX-License-Identifier: GPL-3.0-or-later
#include "reading_store.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

namespace duskel {
namespace {

// Stands for "no stored mark yet". Every stored instant is above it, so a reading with no link
// always follows on from it, while a reading with a link never does. advanceMark turns it into
// minus infinity for its callers.
constexpr qint64 kNoMark = std::numeric_limits<qint64>::min();

// Instants are kept as whole milliseconds, rounded to nearest: 12.3456 s becomes 12346 ms. Two
// readings of one station that round to the same millisecond share the readings key, and the later
// one is dropped by ON CONFLICT DO NOTHING.
qint64 milliseconds(double t) { return std::llround(t * 1000.0); }
double seconds(qint64 ms) { return double(ms) / 1000.0; }

// A null that still carries its type, so the driver binds a NULL of the column's kind and
// appendArrayElement writes it as NULL.
QVariant nullable(const std::optional<double> &value)
{
    return value ? QVariant(*value) : QVariant(QMetaType(QMetaType::Double));
}
QVariant nullable(const std::optional<long long> &value)
{
    return value ? QVariant(qint64(*value)) : QVariant(QMetaType(QMetaType::LongLong));
}
std::optional<double> optionalDouble(const QVariant &value)
{
    return value.isNull() ? std::nullopt : std::optional<double>(value.toDouble());
}

// simplified() folds line breaks and runs of spaces, so a driver's message fits on one line of a
// Failure; an empty message still names something.
std::string cause(const QSqlError &error)
{
    QString text = error.text().simplified();
    return (text.isEmpty() ? QStringLiteral("unknown error") : text).toStdString();
}

// Each step brings the schema from the version before it to its own.
const char *const kVersion1[] = {
    "CREATE TABLE schema_version (version INTEGER NOT NULL)",
    "INSERT INTO schema_version (version) VALUES (0)",
    "CREATE TABLE readings (instrument_id TEXT NOT NULL, utc_ms BIGINT NOT NULL, local_time TEXT NOT NULL, "
    "mpsas DOUBLE PRECISION NOT NULL, nelm DOUBLE PRECISION NOT NULL, temperature DOUBLE PRECISION NOT NULL, "
    "counts BIGINT, frequency BIGINT, latitude DOUBLE PRECISION, longitude DOUBLE PRECISION, "
    "elevation DOUBLE PRECISION, PRIMARY KEY (instrument_id, utc_ms))",
    "CREATE TABLE stations (instrument_id TEXT PRIMARY KEY, last_seen_ms BIGINT, latest_utc_ms BIGINT, "
    "latest_mpsas DOUBLE PRECISION, latitude DOUBLE PRECISION, longitude DOUBLE PRECISION, "
    "elevation DOUBLE PRECISION, status TEXT NOT NULL DEFAULT '')",
};
// The readings' links to the reading before them, and the stored marks they move.
const char *const kVersion2[] = {
    "ALTER TABLE readings ADD COLUMN after_ms BIGINT",
    "ALTER TABLE stations ADD COLUMN stored_ms BIGINT",
};
// kSteps[i] brings the schema from version i to i + 1, and upgrade runs the steps from the stored
// version on. The static_assert fails the build if a step is added without raising kSchemaVersion,
// or the reverse.
struct SchemaStep {
    const char *const *statements;
    std::size_t count;
};
const SchemaStep kSteps[] = {{kVersion1, std::size(kVersion1)}, {kVersion2, std::size(kVersion2)}};
static_assert(std::size(kSteps) == kSchemaVersion);

// The operation's own words, then the driver's cause, as one line.
Failure queryFailure(const char *what, const QSqlQuery &query)
{
    return Failure{std::string(what) + ": " + cause(query.lastError())};
}

// The rows of one table, written by one statement a row into SQLite (an embedded
// statement costs little, and Qt's SQLite driver binds a long statement's values in
// time growing with the square of their count) and by one statement of arrays a
// batch into PostgreSQL (Qt's driver sends every value as text in the statement, so
// one array a column is parsed far faster than a row of values each).
struct TableInsert {
    // Its columns are in the order that each row's values are laid out in the flat values vector.
    const char *head; // INSERT INTO table (columns)
    // One type per column. Its size is the column count on both databases, since insertRows
    // divides the values by it. On PostgreSQL each type casts that column's array parameter.
    std::vector<const char *> postgresTypes;
    // Decides what a row whose key is already stored does.
    const char *tail; // ON CONFLICT ...
};

// A reading sent again for the same station and millisecond keeps the copy stored first, so
// storing a batch twice adds nothing.
const TableInsert kReadingsInsert{
    "INSERT INTO readings (instrument_id, utc_ms, local_time, mpsas, nelm, temperature, counts, frequency, "
    "latitude, longitude, elevation, after_ms)",
    {"text", "bigint", "text", "float8", "float8", "float8", "bigint", "bigint", "float8", "float8", "float8",
     "bigint"},
    "ON CONFLICT (instrument_id, utc_ms) DO NOTHING"};

// last_seen_ms is always replaced. The newest reading's fields are replaced only by a reading at
// least as new: with 1000 stored and a late batch whose newest is 900, the MPSAS and position of
// 1000 stay. stored_ms only grows, and a NULL from a batch without a mark compares as unknown, so
// it never clears a stored mark.
const TableInsert kStationsUpsert{
    "INSERT INTO stations (instrument_id, last_seen_ms, latest_utc_ms, latest_mpsas, latitude, longitude, "
    "elevation, stored_ms)",
    {"text", "bigint", "bigint", "float8", "float8", "float8", "float8", "bigint"},
    "ON CONFLICT (instrument_id) DO UPDATE SET "
    "last_seen_ms = excluded.last_seen_ms, "
    "latest_mpsas = CASE WHEN stations.latest_utc_ms IS NULL OR excluded.latest_utc_ms >= stations.latest_utc_ms "
    "THEN excluded.latest_mpsas ELSE stations.latest_mpsas END, "
    "latitude = CASE WHEN stations.latest_utc_ms IS NULL OR excluded.latest_utc_ms >= stations.latest_utc_ms "
    "THEN excluded.latitude ELSE stations.latitude END, "
    "longitude = CASE WHEN stations.latest_utc_ms IS NULL OR excluded.latest_utc_ms >= stations.latest_utc_ms "
    "THEN excluded.longitude ELSE stations.longitude END, "
    "elevation = CASE WHEN stations.latest_utc_ms IS NULL OR excluded.latest_utc_ms >= stations.latest_utc_ms "
    "THEN excluded.elevation ELSE stations.elevation END, "
    "latest_utc_ms = CASE WHEN stations.latest_utc_ms IS NULL OR excluded.latest_utc_ms >= stations.latest_utc_ms "
    "THEN excluded.latest_utc_ms ELSE stations.latest_utc_ms END, "
    "stored_ms = CASE WHEN stations.stored_ms IS NULL OR excluded.stored_ms > stations.stored_ms "
    "THEN excluded.stored_ms ELSE stations.stored_ms END"};

// Rows of one PostgreSQL statement at most: what one statement's text holds stays bounded.
constexpr std::size_t kRowsPerArrayInsert = 10'000;

// A value as an element of PostgreSQL's array text: NULL, a number, or a quoted text.
void appendArrayElement(QString &array, const QVariant &value)
{
    // PostgreSQL reads an unquoted NULL in array text as SQL null; a quoted "NULL" would be a text
    // of four letters.
    if (value.isNull()) {
        array += QLatin1String("NULL");
        return;
    }
    // The QVariant's type decides the form. milliseconds() yields qint64, which lands in LongLong,
    // and names and local times arrive as QString.
    switch (value.typeId()) {
    // std::to_chars writes the shortest text that reads back to the same double, with no locale:
    // 21.5 becomes "21.5". Thirty-two characters hold any such text.
    case QMetaType::Double: {
        char text[32];
        const auto written = std::to_chars(std::begin(text), std::end(text), value.toDouble());
        array += QLatin1String(text, int(written.ptr - text));
        return;
    }
    case QMetaType::LongLong:
        array += QString::number(value.toLongLong());
        return;
    // Text is quoted, so commas and braces inside it stay literal; only a quote and a backslash
    // need a backslash before them, so a"b goes as "a\"b".
    default:
        array += u'"';
        for (const QChar c : value.toString()) {
            if (c == u'"' || c == u'\\')
                array += u'\\';
            array += c;
        }
        array += u'"';
    }
}

// values holds the rows one after another, columns.size() values each. A trailing partial row is
// ignored by the integer division.
Status insertRows(QSqlDatabase &database, bool postgres, const TableInsert &table,
                  const std::vector<QVariant> &values, const char *what)
{
    const std::size_t columns = table.postgresTypes.size();
    const std::size_t rows = values.size() / columns;
    // An empty batch prepares no statement, so a store with no statuses costs no round trip.
    if (rows == 0)
        return {};
    QSqlQuery query(database);
    // SQLite: one prepared statement with a ? for each column, run once for each row; with 3
    // columns the marks read "?,?,?".
    if (!postgres) {
        QString marks;
        for (std::size_t c = 0; c < columns; ++c)
            marks += c ? QStringLiteral(",?") : QStringLiteral("?");
        if (!query.prepare(QLatin1String(table.head) + QStringLiteral(" VALUES (") + marks + QStringLiteral(") ") +
                           QLatin1String(table.tail)))
            return queryFailure(what, query);
        for (std::size_t row = 0; row < rows; ++row) {
            for (std::size_t c = 0; c < columns; ++c)
                query.bindValue(int(c), values[row * columns + c]);
            if (!query.exec())
                return queryFailure(what, query);
        }
        return {};
    }
    // PostgreSQL: one array parameter per column, such as "?::text[], ?::bigint[]". unnest zips
    // the arrays back into rows, so the nth elements of all arrays form row n.
    QString arrays;
    for (std::size_t c = 0; c < columns; ++c)
        arrays += (c ? QStringLiteral(", ?::") : QStringLiteral("?::")) + QLatin1String(table.postgresTypes[c]) +
                  QStringLiteral("[]");
    if (!query.prepare(QLatin1String(table.head) + QStringLiteral(" SELECT * FROM unnest(") + arrays +
                       QStringLiteral(") ") + QLatin1String(table.tail)))
        return queryFailure(what, query);
    // Rows go in chunks: 25,000 rows are sent as 10,000, 10,000 and 5,000. An error in a later
    // chunk returns at once; earlier chunks are undone only by the caller's transaction.
    for (std::size_t from = 0; from < rows; from += kRowsPerArrayInsert) {
        const std::size_t until = std::min(rows, from + kRowsPerArrayInsert);
        // Each column of the chunk becomes one array text, "{a,b,c}", bound as a single value.
        for (std::size_t c = 0; c < columns; ++c) {
            QString array = QStringLiteral("{");
            for (std::size_t row = from; row < until; ++row) {
                if (row != from)
                    array += u',';
                appendArrayElement(array, values[row * columns + c]);
            }
            query.bindValue(int(c), array + u'}');
        }
        if (!query.exec())
            return queryFailure(what, query);
    }
    return {};
}

// A batch's states go as one statement too: a flood of states of many stations is a
// round trip each otherwise.
const TableInsert kStatusUpsert{"INSERT INTO stations (instrument_id, last_seen_ms, status)",
                                {"text", "bigint", "text"},
                                "ON CONFLICT (instrument_id) DO UPDATE SET status = excluded.status, "
                                "last_seen_ms = excluded.last_seen_ms"};

// Its column order is the one stationFrom reads by index, 0 to 8.
const QString kStationColumns = QStringLiteral(
    "SELECT instrument_id, last_seen_ms, latest_utc_ms, latest_mpsas, latitude, longitude, elevation, status, "
    "stored_ms FROM stations");

// Millisecond columns become seconds, and a NULL becomes an empty optional, so a station known
// only from a status has no latestReading.
StationState stationFrom(const QSqlQuery &query)
{
    StationState state;
    state.id = query.value(0).toString().toStdString();
    const auto instant = [&query](int column) {
        const QVariant value = query.value(column);
        return value.isNull() ? std::nullopt : std::optional<double>(seconds(value.toLongLong()));
    };
    state.lastSeen = instant(1);
    state.latestReading = instant(2);
    state.latestMpsas = optionalDouble(query.value(3));
    state.latitude = optionalDouble(query.value(4));
    state.longitude = optionalDouble(query.value(5));
    state.elevation = optionalDouble(query.value(6));
    state.status = query.value(7).toString().toStdString();
    state.stored = instant(8);
    return state;
}

// Rolls back unless committed.
class Transaction {
public:
    // The handle names the store's connection, and every statement through it belongs to the
    // transaction.
    explicit Transaction(QSqlDatabase database) : database_(std::move(database)) {}
    // Any early return between begin and commit undoes everything that ran since begin.
    ~Transaction()
    {
        if (open_)
            database_.rollback();
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    // Only a begun transaction is rolled back later, so a failed begin leaves nothing to undo.
    Status begin()
    {
        if (!database_.transaction())
            return Failure{"cannot begin a transaction: " + cause(database_.lastError())};
        open_ = true;
        return {};
    }
    // open_ is cleared first so that the destructor does not roll back a second time; a failed
    // commit is rolled back here instead.
    Status commit()
    {
        open_ = false;
        if (!database_.commit()) {
            const std::string why = cause(database_.lastError());
            database_.rollback();
            return Failure{"cannot commit: " + why};
        }
        return {};
    }

private:
    QSqlDatabase database_;
    bool open_ = false;
};

} // namespace

// The part after "sqlite:" is taken verbatim as a path: "sqlite:/srv/sky.db" names /srv/sky.db,
// and "sqlite:sky.db" is relative to the working directory.
Expected<DatabaseTarget> parseDatabaseUrl(const QString &url)
{
    DatabaseTarget target;
    if (url.startsWith(u"sqlite:")) {
        target.path = url.mid(7);
        if (target.path.isEmpty())
            return Failure{"\"sqlite:\" names no file (sqlite:PATH)"};
        return target;
    }
    // Anything else must be a PostgreSQL URL. StrictMode refuses URLs that QUrl would otherwise
    // mend.
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || (parsed.scheme() != u"postgresql" && parsed.scheme() != u"postgres"))
        return Failure{"\"" + url.toStdString() + "\" is neither sqlite:PATH nor postgresql://HOST[:PORT]/DBNAME"};
    if (!parsed.userInfo().isEmpty())
        return Failure{"credentials go in the INI file (db_user, db_password), not in the URL"};
    target.postgres = true;
    target.host = parsed.host();
    // With no port given, PostgreSQL's usual 5432 is used.
    target.port = parsed.port(5432);
    // The path's leading slash is dropped: "/night" names the database "night".
    target.name = parsed.path().mid(1);
    if (target.host.isEmpty() || target.name.isEmpty() || target.name.contains(u'/') || parsed.hasQuery() ||
        parsed.hasFragment())
        return Failure{"\"" + url.toStdString() +
                       "\" names no host and database (postgresql://HOST[:PORT]/DBNAME)"};
    return target;
}

QString databaseUrlText(const DatabaseTarget &target)
{
    if (!target.postgres)
        return QStringLiteral("sqlite:") + target.path;
    // An IPv6 host is put back in brackets, so "::1" is written "[::1]", keeping the port's colon
    // apart.
    const QString host = target.host.contains(u':') ? u'[' + target.host + u']' : target.host;
    return QStringLiteral("postgresql://") + host + u':' + QString::number(target.port) + u'/' + target.name;
}

// Only open builds a store, after it has named the connection.
ReadingStore::ReadingStore(QString connection, bool postgres)
    : connection_(std::move(connection)), postgres_(postgres)
{
}

// The inner scope ends the last local handle before removeDatabase, as Qt keeps a connection that
// is still in use.
ReadingStore::~ReadingStore()
{
    {
        QSqlDatabase database = QSqlDatabase::database(connection_, false);
        if (database.isOpen())
            database.close();
    }
    QSqlDatabase::removeDatabase(connection_);
}

// false: the handle is returned as it is; a closed connection is not opened here.
QSqlDatabase ReadingStore::database() const { return QSqlDatabase::database(connection_, false); }

// The connection name must be unused on this thread; the store keeps it until it is destroyed.
Expected<std::unique_ptr<ReadingStore>> ReadingStore::open(const DatabaseTarget &target, const QString &connection)
{
    const QString driver = target.postgres ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE");
    if (!QSqlDatabase::isDriverAvailable(driver))
        return Failure{"Qt has no " + driver.toStdString() + " driver here (Debian: " +
                       (target.postgres ? "libqt6sql6-psql" : "libqt6sql6-sqlite") + ")"};
    // The store exists before the connection is added, so an early return below destroys it, and
    // its destructor closes and removes the connection name again.
    std::unique_ptr<ReadingStore> store(new ReadingStore(connection, target.postgres));
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(driver, connection);
        if (target.postgres) {
            database.setHostName(target.host);
            database.setPort(target.port);
            database.setDatabaseName(target.name);
            database.setUserName(target.user);
            database.setPassword(target.password);
            // Gives up after 10 seconds on a server that does not answer.
            database.setConnectOptions(QStringLiteral("connect_timeout=10"));
        } else {
            database.setDatabaseName(target.path);
            // Waits up to 10,000 ms for another connection's lock before a statement fails as
            // busy.
            database.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
        }
        if (!database.open())
            return Failure{"cannot open " + databaseUrlText(target).toStdString() + ": " +
                           cause(database.lastError())};
        if (!target.postgres) {
            // Each commit on disk before it is confirmed to a station; readers beside the writer.
            QSqlQuery pragma(database);
            for (const char *statement : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"})
                if (!pragma.exec(QLatin1String(statement)))
                    return Failure{"cannot set up " + databaseUrlText(target).toStdString() + ": " +
                                   cause(pragma.lastError())};
        } else {
            // A station's name is any UTF-8: one that the database's encoding lacks would
            // fail its batch, and with it every station's storing, for good.
            QSqlQuery encoding(database);
            // server_encoding decides which characters a text column can hold.
            if (!encoding.exec(QStringLiteral("SHOW server_encoding")) || !encoding.next())
                return Failure{"cannot read the encoding of " + databaseUrlText(target).toStdString() + ": " +
                               cause(encoding.lastError())};
            const QString name = encoding.value(0).toString();
            // SQL_ASCII stores bytes without checking them, so any UTF-8 name fits too.
            if (name != u"UTF8" && name != u"SQL_ASCII")
                return Failure{databaseUrlText(target).toStdString() + " is encoded in " + name.toStdString() +
                               ", which cannot hold every station's name: make it with ENCODING 'UTF8'"};
        }
    }
    // Every opened store has the current schema before it is returned.
    if (const Status upgraded = store->upgrade(); !upgraded)
        return Failure{databaseUrlText(target).toStdString() + ": " + upgraded.error()};
    return store;
}

// broken_ is set while a store transaction has not committed. A failure there leaves the
// connection's state unknown, so it is closed and opened afresh.
Status ReadingStore::reopenIfBroken()
{
    if (!broken_)
        return {};
    QSqlDatabase database = this->database();
    database.close();
    if (!database.open())
        return Failure{"cannot open the database again: " + cause(database.lastError())};
    broken_ = false;
    // The cached marks may include work the database rolled back, so advanceMark reads stored_ms
    // again.
    marks_.clear(); // read again from what the database holds
    ahead_.clear();
    return {};
}

// Reopens a broken connection first, then asks for one row of nothing.
bool ReadingStore::reachable()
{
    if (!reopenIfBroken())
        return false;
    QSqlQuery query(this->database());
    return query.exec(QStringLiteral("SELECT 1")) && query.next();
}

// An UPDATE that changes nothing, in a transaction the Transaction destructor rolls back. It shows
// whether writing is possible without leaving a change behind.
bool ReadingStore::writable()
{
    if (!reachable())
        return false;
    QSqlDatabase database = this->database();
    Transaction transaction(database); // rolled back as it goes
    if (!transaction.begin())
        return false;
    QSqlQuery query(database);
    return query.exec(QStringLiteral("UPDATE schema_version SET version = version"));
}

// A database with no schema_version table counts as version 0, so upgrade runs every step on it.
Expected<int> ReadingStore::schemaVersion()
{
    QSqlDatabase database = this->database();
    if (!database.tables().contains(QStringLiteral("schema_version")))
        return 0;
    QSqlQuery query(database);
    if (!query.exec(QStringLiteral("SELECT version FROM schema_version")) || !query.next())
        return queryFailure("cannot read the schema's version", query);
    return query.value(0).toInt();
}

// Each step has its own transaction. A failed step leaves the database at the last version that
// committed, and the next open resumes there.
Status ReadingStore::upgrade()
{
    const auto version = schemaVersion();
    if (!version)
        return Failure{version.error()};
    if (*version > kSchemaVersion)
        return Failure{"the schema's version is " + std::to_string(*version) + ", newer than this program's (" +
                       std::to_string(kSchemaVersion) + ")"};
    QSqlDatabase database = this->database();
    // From version 1, only kSteps[1] runs. Version 1's step inserts 0, which the UPDATE below
    // raises to 1.
    for (int step = *version; step < kSchemaVersion; ++step) {
        Transaction transaction(database);
        if (const Status begun = transaction.begin(); !begun)
            return begun;
        QSqlQuery query(database);
        for (std::size_t i = 0; i < kSteps[step].count; ++i)
            if (!query.exec(QLatin1String(kSteps[step].statements[i])))
                return Failure{"cannot bring the schema to version " + std::to_string(step + 1) + ": " +
                               cause(query.lastError())};
        // The new version is written in the same transaction as the step's statements, so the two
        // commit or fail together.
        query.prepare(QStringLiteral("UPDATE schema_version SET version = ?"));
        query.addBindValue(step + 1);
        if (!query.exec())
            return queryFailure("cannot write the schema's version", query);
        if (const Status committed = transaction.commit(); !committed)
            return committed;
    }
    return {};
}

// The mark is the newest instant up to which the station's chain of readings is stored without a
// gap. A reading follows on when its link to the reading before it is absent, or lies at or before
// the mark.
Expected<double> ReadingStore::advanceMark(const std::string &station,
                                           std::vector<const PublishedReading *> readings)
{
    QSqlDatabase database = this->database();
    qint64 mark = kNoMark;
    // The cached mark saves a query. With no cached mark, stations.stored_ms is read; its absence
    // leaves kNoMark.
    if (const auto known = marks_.find(station); known != marks_.end()) {
        mark = milliseconds(known->second);
    } else {
        QSqlQuery query(database);
        query.prepare(QStringLiteral("SELECT stored_ms FROM stations WHERE instrument_id = ?"));
        query.addBindValue(QString::fromStdString(station));
        if (!query.exec())
            return queryFailure("cannot read a stored mark", query);
        if (query.next() && !query.value(0).isNull())
            mark = query.value(0).toLongLong();
    }
    // Taken in time order, a reading linked to the one before it in the same batch follows on once
    // that one has moved the mark.
    std::sort(readings.begin(), readings.end(),
              [](const PublishedReading *a, const PublishedReading *b) { return a->reading.t0 < b->reading.t0; });
    const auto linked = [&mark](std::optional<qint64> after) { return !after || *after <= mark; };
    // A reading whose link is not stored yet is passed over, not waited for: one sent
    // in the station's name with a link it never had must not hold back the readings
    // after it that follow on from the mark.
    bool waiting = false;
    // With the mark at 1000 ms, a reading at 2000 linked to 1000 moves it to 2000. One at 3000
    // linked to 2500 does not, and leaves waiting set.
    for (const PublishedReading *reading : readings) {
        const qint64 instant = milliseconds(reading->reading.t0);
        // Readings at or before the mark, such as ones sent again, are already counted.
        if (instant <= mark)
            continue;
        const bool follows =
            linked(reading->after ? std::optional<qint64>(milliseconds(*reading->after)) : std::nullopt);
        if (follows)
            mark = instant; // and whatever waited before it lies behind the mark now
        waiting = !follows;
    }
    // Readings stored earlier ahead of a gap may follow on now: they are followed from
    // the database, a bounded number at a time; only for a station that had such
    // readings, or whose past this store does not know.
    bool lookAhead = waiting || ahead_.count(station) > 0 || marks_.count(station) == 0;
    bool stopped = false;
    // Walks the stored readings after the mark one page at a time. A full page, with every row
    // following on, asks for the next page; a short page ends the walk.
    while (lookAhead) {
        constexpr int kRows = 2000;
        QSqlQuery query(database);
        query.setForwardOnly(true);
        query.prepare(
            QStringLiteral("SELECT utc_ms, after_ms FROM readings WHERE instrument_id = ? AND utc_ms > ? "
                           "ORDER BY utc_ms LIMIT %1")
                .arg(kRows));
        query.addBindValue(QString::fromStdString(station));
        query.addBindValue(mark);
        if (!query.exec())
            return queryFailure("cannot follow the stored readings", query);
        int rows = 0;
        bool blocked = false;
        while (!blocked && query.next()) {
            ++rows;
            // The rows come in time order after the mark, so each one that follows on becomes the
            // new mark. This batch's readings are already inserted in this transaction and are met
            // here too.
            if (linked(query.value(1).isNull() ? std::nullopt
                                               : std::optional<qint64>(query.value(1).toLongLong())))
                mark = query.value(0).toLongLong();
            else
                blocked = true;
        }
        if (!blocked) {
            lookAhead = rows == kRows;
            continue;
        }
        // The first reading further on that follows on from the mark, if any, among the
        // next few thousand: what lies between is not the station's chain. Bounded, as
        // a gap that stays open asks this again for every batch of the station's.
        constexpr int kFurthest = 10'000;
        QSqlQuery next(database);
        next.prepare(QStringLiteral("SELECT MIN(utc_ms) FROM (SELECT utc_ms, after_ms FROM readings "
                                    "WHERE instrument_id = ? AND utc_ms > ? ORDER BY utc_ms LIMIT %1) AS ahead "
                                    "WHERE after_ms IS NULL OR after_ms <= ?")
                         .arg(kFurthest));
        next.addBindValue(QString::fromStdString(station));
        next.addBindValue(mark);
        next.addBindValue(mark);
        if (!next.exec())
            return queryFailure("cannot follow the stored readings", next);
        if (next.next() && !next.value(0).isNull()) {
            mark = next.value(0).toLongLong();
        } else {
            stopped = true;
            lookAhead = false;
        }
    }
    // A station left with an open gap is looked ahead for again on its next batch, even if that
    // batch's readings all follow on.
    if (stopped)
        ahead_.insert(station);
    else
        ahead_.erase(station);
    // No mark at all comes back as minus infinity, which the caller tells apart with isfinite.
    return mark == kNoMark ? -std::numeric_limits<double>::infinity() : seconds(mark);
}

// Returns, for each station whose mark moved past the cached one, its new mark in seconds.
Expected<std::map<std::string, double>> ReadingStore::store(const std::vector<StationReading> &readings,
                                                            const std::map<std::string, std::string> &statuses,
                                                            double now)
{
    QSqlDatabase database = this->database();
    if (const Status reopened = reopenIfBroken(); !reopened)
        return Failure{reopened.error()};
    // Marked broken until this transaction is committed.
    broken_ = true;
    auto stored = storeOnce(database, readings, statuses, now);
    if (stored)
        broken_ = false;
    return stored;
}

Expected<std::map<std::string, double>> ReadingStore::storeOnce(QSqlDatabase &database,
                                                                const std::vector<StationReading> &readings,
                                                                const std::map<std::string, std::string> &statuses,
                                                                double now)
{
    // Readings, marks, station rows and statuses commit together or not at all. The marks are
    // worked out after the readings are inserted, so they see this batch.
    Transaction transaction(database);
    if (const Status begun = transaction.begin(); !begun)
        return Failure{begun.error()};
    std::vector<QVariant> values;
    // Twelve values for each reading, one for each column of kReadingsInsert.
    values.reserve(readings.size() * kReadingsInsert.postgresTypes.size());
    for (const StationReading &row : readings) {
        const PublishedReading &r = row.reading;
        // The same order as kReadingsInsert's columns; a reading without a link stores after_ms as
        // NULL.
        values.insert(values.end(),
                      {QString::fromStdString(row.station), milliseconds(r.reading.t0),
                       QString::fromStdString(r.localTime), r.reading.mpsas, r.reading.nelm, r.reading.temp,
                       nullable(r.reading.counts), nullable(r.reading.frequency), nullable(r.latitude),
                       nullable(r.longitude), nullable(r.elevation),
                       r.after ? QVariant(milliseconds(*r.after)) : QVariant(QMetaType(QMetaType::LongLong))});
    }
    if (const Status inserted = insertRows(database, postgres_, kReadingsInsert, values, "cannot store readings");
        !inserted)
        return Failure{inserted.error()};

    // A std::map, so stations are handled in order of their IDs. Every list holds at least one
    // reading, which max_element below needs.
    std::map<std::string, std::vector<const PublishedReading *>> byStation;
    for (const StationReading &row : readings)
        byStation[row.station].push_back(&row.reading);
    std::map<std::string, double> moved, marks;
    values.clear();
    for (const auto &[station, rows] : byStation) {
        const auto mark = advanceMark(station, rows);
        if (!mark)
            return Failure{mark.error()};
        // The newest reading of this batch, not of the database; the upsert keeps a newer stored
        // one.
        const PublishedReading *latest = *std::max_element(
            rows.begin(), rows.end(), [](auto *a, auto *b) { return a->reading.t0 < b->reading.t0; });
        values.insert(
            values.end(),
            {QString::fromStdString(station), milliseconds(now), milliseconds(latest->reading.t0),
             latest->reading.mpsas, nullable(latest->latitude), nullable(latest->longitude),
             nullable(latest->elevation),
             std::isfinite(*mark) ? QVariant(milliseconds(*mark)) : QVariant(QMetaType(QMetaType::LongLong))});
        // A station not in the cache, as after a reopen, counts as moved for any finite mark.
        if (std::isfinite(*mark)) {
            marks[station] = *mark;
            const auto known = marks_.find(station);
            if (known == marks_.end() || known->second < *mark)
                moved[station] = *mark;
        }
    }
    if (const Status updated =
            insertRows(database, postgres_, kStationsUpsert, values, "cannot update the stations");
        !updated)
        return Failure{updated.error()};
    values.clear();
    // A station known only from a status gets a row with its status and last_seen and no readings
    // fields. For a known station only these two change.
    for (const auto &[station, state] : statuses)
        values.insert(values.end(),
                      {QString::fromStdString(station), milliseconds(now), QString::fromStdString(state)});
    if (const Status updated =
            insertRows(database, postgres_, kStatusUpsert, values, "cannot update a station's status");
        !updated)
        return Failure{updated.error()};
    if (const Status committed = transaction.commit(); !committed)
        return Failure{committed.error()};
    // The cache follows the database only after the commit, so a rolled-back batch leaves it as it
    // was.
    for (const auto &[station, mark] : marks)
        marks_[station] = mark;
    return moved;
}

Expected<std::vector<StationState>> ReadingStore::stations()
{
    QSqlQuery query(database());
    query.setForwardOnly(true);
    // In order of station ID.
    if (!query.exec(kStationColumns + QStringLiteral(" ORDER BY instrument_id")))
        return queryFailure("cannot read the stations", query);
    std::vector<StationState> states;
    while (query.next())
        states.push_back(stationFrom(query));
    return states;
}

// A missing station is an empty optional, kept apart from a failed query.
Expected<std::optional<StationState>> ReadingStore::station(const std::string &id)
{
    QSqlQuery query(database());
    query.prepare(kStationColumns + QStringLiteral(" WHERE instrument_id = ?"));
    query.addBindValue(QString::fromStdString(id));
    if (!query.exec())
        return queryFailure("cannot read a station", query);
    if (!query.next())
        return std::optional<StationState>();
    return std::optional<StationState>(stationFrom(query));
}

// Readings with from <= utc < until, in whole milliseconds as rounded by milliseconds(), in time
// order.
Expected<std::vector<StoredRow>> ReadingStore::readings(const std::string &id, double from, double until)
{
    QSqlQuery query(database());
    query.setForwardOnly(true);
    query.prepare(
        QStringLiteral("SELECT utc_ms, local_time, mpsas, nelm, temperature, counts, frequency FROM readings "
                       "WHERE instrument_id = ? AND utc_ms >= ? AND utc_ms < ? ORDER BY utc_ms"));
    query.addBindValue(QString::fromStdString(id));
    query.addBindValue(milliseconds(from));
    query.addBindValue(milliseconds(until));
    if (!query.exec())
        return queryFailure("cannot read readings", query);
    std::vector<StoredRow> rows;
    while (query.next()) {
        StoredRow row;
        row.reading.t0 = seconds(query.value(0).toLongLong());
        row.localTime = query.value(1).toString().toStdString();
        row.reading.mpsas = query.value(2).toDouble();
        row.reading.nelm = query.value(3).toDouble();
        row.reading.temp = query.value(4).toDouble();
        // A NULL count or frequency leaves the field as StoredRow's default.
        if (!query.value(5).isNull())
            row.reading.counts = query.value(5).toLongLong();
        if (!query.value(6).isNull())
            row.reading.frequency = query.value(6).toLongLong();
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace duskel
