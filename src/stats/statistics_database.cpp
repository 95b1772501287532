#include "stats/statistics_database.hpp"

#include <cassert>
#include <memory>
#include <mutex>
#include <vector>

#include "common/rfc3339_time.hpp"
#include "common/text_format.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/clock.hpp"
#include "stats/counters.hpp"
#include "stats/lmdb_store.hpp"

namespace halyx {

namespace {

constexpr std::string_view metaBucket = "meta";
constexpr std::string_view countersBucket = "counters";
constexpr std::string_view shutdownMarkerKey = "shutdown-marker";
constexpr std::string_view initialStartTimeKey = "initial-start-time";
constexpr std::string_view runInProgressMarker = "0";

enum class DatabaseState { none, open, closed };

struct Database {
    std::mutex mutex;
    DatabaseState state = DatabaseState::none;
    std::unique_ptr<LmdbStore> store;
    std::optional<std::chrono::system_clock::time_point> persistedStart;
};

Database& database() {
    static Database instance;
    return instance;
}

std::string prefix(std::string_view p) {
    return std::string(p);
}

std::string rfc3339Now() {
    return formatRfc3339(localWallClock(wallNow()));
}

void reportShutdownMarker(const std::optional<std::string>& marker) {
    if (!marker) {
        return;
    }
    if (*marker == runInProgressMarker) {
        logf("%sUnclean database shutdown detected!", prefix(warnPrefix()).c_str());
        return;
    }
    std::optional<WallClockTime> closedAt = parseRfc3339(*marker);
    if (!closedAt) {
        logf("%sUnable to parse clean shutdown marker date '%s'.", prefix(warnPrefix()).c_str(),
             escapeForConsole(*marker).c_str());
        return;
    }
    logf("%sDatabase last shutdown %s.", prefix(dbPrefix()).c_str(),
         formatDisplayDateTime(*closedAt).c_str());
}

// The creation time stored in the database, or this run's start (stored now
// when the database has none).
Result<std::chrono::system_clock::time_point> persistedStartFrom(
    StoreTxn& txn, StoreTxn::Bucket meta, std::chrono::system_clock::time_point startTime) {
    Result<std::optional<std::string>> stored = txn.get(meta, initialStartTimeKey);
    if (!stored) {
        return wrapError("failed to read initial start time", stored.error());
    }
    if (*stored) {
        if (std::optional<WallClockTime> parsed = parseRfc3339(**stored)) {
            return parsed->instant();
        }
        logf("%sERROR: Failed to parse persisted start time: cannot parse %s as an RFC 3339 time",
             prefix(warnPrefix()).c_str(), quoteText(**stored).c_str());
        return startTime;
    }
    if (Status put = txn.put(meta, initialStartTimeKey, formatRfc3339(localWallClock(startTime)));
        !put) {
        return wrapError("failed to write initial start time", put.error());
    }
    return startTime;
}

Status metadataTransaction(Database& db, std::chrono::system_clock::time_point startTime) {
    return db.store->update([&](StoreTxn& txn) -> Status {
        Result<StoreTxn::Bucket> meta = txn.createBucketIfMissing(metaBucket);
        if (!meta) {
            return wrapError("failed to create meta bucket", meta.error());
        }
        Result<std::optional<std::string>> marker = txn.get(*meta, shutdownMarkerKey);
        if (!marker) {
            return wrapError("failed to read shutdown marker", marker.error());
        }
        reportShutdownMarker(*marker);
        Result<std::chrono::system_clock::time_point> created =
            persistedStartFrom(txn, *meta, startTime);
        if (!created) {
            return created.error();
        }
        db.persistedStart = *created;
        return txn.put(*meta, shutdownMarkerKey, runInProgressMarker);
    });
}

// Reads every stored total into the lifetime twins; nothing is set unless the
// whole read succeeds. Nothing happens without the counters bucket.
Status loadCountersFromDB(Database& db) {
    size_t count = 0;
    const CounterPair* pairs = counterPairs(&count);
    std::vector<std::optional<uint64_t>> loaded(count);
    Status read = db.store->view([&](StoreTxn& txn) -> Status {
        Result<std::optional<StoreTxn::Bucket>> bucket = txn.bucket(countersBucket);
        if (!bucket) {
            return bucket.error();
        }
        if (!*bucket) {
            return Status();
        }
        for (size_t i = 0; i < count; ++i) {
            Result<std::optional<std::string>> value = txn.get(**bucket, pairs[i].name);
            if (!value) {
                return wrapError(strFormat("failed to read counter %s", pairs[i].name),
                                 value.error());
            }
            if (*value) {
                loaded[i] = decodeCounterValue(**value);
            }
        }
        return Status();
    });
    if (!read) {
        return read;
    }
    for (size_t i = 0; i < count; ++i) {
        if (loaded[i]) {
            pairs[i].lifetime->store(*loaded[i]);
        }
    }
    return Status();
}

uint64_t storedTotal(const CounterPair& pair) {
    if (pair.session == &peakUsersTotal) {
        return pair.lifetime->load();
    }
    return pair.lifetime->load() + pair.session->load();
}

Status writeCounters(Database& db) {
    if (db.state == DatabaseState::closed) {
        return makeError("database not open", ErrorKind::closedResource);
    }
    return db.store->update([](StoreTxn& txn) -> Status {
        Result<StoreTxn::Bucket> bucket = txn.createBucketIfMissing(countersBucket);
        if (!bucket) {
            return wrapError("failed to create counters bucket", bucket.error());
        }
        size_t count = 0;
        const CounterPair* pairs = counterPairs(&count);
        for (size_t i = 0; i < count; ++i) {
            Status put = txn.put(*bucket, pairs[i].name, encodeCounterValue(storedTotal(pairs[i])));
            if (!put) {
                return wrapError(strFormat("failed to write counter %s", pairs[i].name),
                                 put.error());
            }
        }
        return Status();
    });
}

void writeCountersLogged(Database& db) {
    if (db.state == DatabaseState::none) {
        return;
    }
    if (Status written = writeCounters(db); !written) {
        logf("%sERROR: Failed to write counters to database: %s", prefix(errorPrefix()).c_str(),
             written.error().message.c_str());
    }
}

Status writeCleanShutdownMarker(Database& db) {
    return db.store->update([](StoreTxn& txn) -> Status {
        Result<StoreTxn::Bucket> meta = txn.createBucketIfMissing(metaBucket);
        if (!meta) {
            return wrapError("failed to create meta bucket", meta.error());
        }
        return txn.put(*meta, shutdownMarkerKey, rfc3339Now());
    });
}

std::optional<DatabaseStartFailure> unrecoverableFailure(const Database& db) {
    if (db.store && db.store->unrecoverable()) {
        return DatabaseStartFailure{true, *db.store->unrecoverable()};
    }
    return std::nullopt;
}

// Gives up the store after a failure beyond repair at the start.
std::optional<DatabaseStartFailure> abandonStore(Database& db) {
    std::optional<DatabaseStartFailure> failure = unrecoverableFailure(db);
    (void)db.store->close();
    db.store.reset();
    db.state = DatabaseState::none;
    db.persistedStart.reset();
    return failure;
}

}  // namespace

std::string encodeCounterValue(uint64_t value) {
    std::string bytes(8, '\0');
    for (int i = 7; i >= 0; --i) {
        bytes[static_cast<size_t>(i)] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
    return bytes;
}

std::optional<uint64_t> decodeCounterValue(std::string_view bytes) {
    if (bytes.size() != 8) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char byte : bytes) {
        value = (value << 8) | static_cast<unsigned char>(byte);
    }
    return value;
}

std::optional<DatabaseStartFailure> startStatisticsDatabase(
    const StatisticsDatabaseOptions& options) {
    Database& db = database();
    std::lock_guard lock(db.mutex);
    assert(db.state != DatabaseState::open && "the database is opened once");
    logf("%sOpening statistics database: %s", prefix(dbPrefix()).c_str(), options.path.c_str());
    StoreOpenOptions storeOptions{options.path, options.permission, options.lockTimeout};
    Result<std::unique_ptr<LmdbStore>> store = LmdbStore::open(storeOptions);
    if (!store) {
        return DatabaseStartFailure{false, store.error()};
    }
    db.store = std::move(*store);
    db.state = DatabaseState::open;

    if (Status meta = metadataTransaction(db, options.startTime); !meta) {
        if (unrecoverableFailure(db)) {
            return abandonStore(db);
        }
        logf("%sERROR: Failed to initialize database metadata: %s", prefix(errorPrefix()).c_str(),
             meta.error().message.c_str());
    }
    if (Status loaded = loadCountersFromDB(db); !loaded) {
        if (unrecoverableFailure(db)) {
            return abandonStore(db);
        }
        logf("%sERROR: Failed to load counters from database: %s", prefix(errorPrefix()).c_str(),
             loaded.error().message.c_str());
    }
    return std::nullopt;
}

void writeCountersToDB() {
    Database& db = database();
    std::lock_guard lock(db.mutex);
    writeCountersLogged(db);
}

void closeStatisticsDatabase() {
    Database& db = database();
    std::lock_guard lock(db.mutex);
    if (db.state != DatabaseState::open) {
        return;
    }
    writeCountersLogged(db);
    if (Status marked = writeCleanShutdownMarker(db); !marked) {
        logf("%sERROR: Failed to set clean shutdown marker: %s", prefix(errorPrefix()).c_str(),
             marked.error().message.c_str());
    }
    Status closed = db.store->close();
    db.store.reset();
    db.state = DatabaseState::closed;
    if (!closed) {
        logf("%sERROR: Failed to close statistics database: %s", prefix(errorPrefix()).c_str(),
             closed.error().message.c_str());
        return;
    }
    logf("%sStatistics database closed.", prefix(dbPrefix()).c_str());
}

std::optional<std::chrono::system_clock::time_point> persistedStartTime() {
    Database& db = database();
    std::lock_guard lock(db.mutex);
    return db.persistedStart;
}

bool statisticsDatabaseOpen() {
    Database& db = database();
    std::lock_guard lock(db.mutex);
    return db.state == DatabaseState::open;
}

void resetStatisticsDatabaseForTest() {
    Database& db = database();
    std::lock_guard lock(db.mutex);
    if (db.store) {
        (void)db.store->close();
    }
    db.store.reset();
    db.state = DatabaseState::none;
    db.persistedStart.reset();
}

}  // namespace halyx
