// The statistics store: one LMDB environment in a single file (no lock file
// beside it), holding named databases ("buckets") of byte keys and values.
//
// Locking: the store opens LMDB with MDB_NOLOCK and instead holds an exclusive
// flock on a descriptor of its own for as long as it is open. A second process
// (or a second store in this one) waits for the lock up to the timeout and then
// fails. flock belongs to the open file description, so LMDB opening and
// closing descriptors of the same file never drops it (a classic fcntl lock
// would be dropped by any close). Without LMDB's lock table, transactions must
// not overlap: the caller runs one at a time.
//
// A file that is not a whole LMDB environment is refused and never written: a
// non-empty file without valid meta pages, one of another LMDB format version,
// or one shorter than its meta page says (LMDB would fault reading past the end
// of its map). An empty file is a new environment.
#pragma once

#include <lmdb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace halyx {

struct StoreOpenOptions {
    std::string path;
    uint32_t newFilePermission = 0600;  // exact bits of a file the open creates
    std::chrono::milliseconds lockTimeout{1000};
};

class LmdbStore;

// One transaction's operations. Errors carry LMDB's text for its return code.
class StoreTxn {
public:
    using Bucket = MDB_dbi;

    // The named bucket, created when missing (read-write transactions only).
    Result<Bucket> createBucketIfMissing(std::string_view name);
    // The named bucket, or nothing when it does not exist.
    Result<std::optional<Bucket>> bucket(std::string_view name);
    // The value under key, or nothing when there is none.
    Result<std::optional<std::string>> get(Bucket bucket, std::string_view key);
    Status put(Bucket bucket, std::string_view key, std::string_view value);

private:
    friend class LmdbStore;
    StoreTxn(LmdbStore& store, MDB_txn* txn) : store_(store), txn_(txn) {}
    Error failure(const char* operation, std::string_view subject, int code);

    LmdbStore& store_;
    MDB_txn* txn_;
};

class LmdbStore {
public:
    // Creates the file (with the exact permission bits) when missing, takes the
    // lock, checks the file and opens the environment.
    static Result<std::unique_ptr<LmdbStore>> open(const StoreOpenOptions& options);

    ~LmdbStore();
    LmdbStore(const LmdbStore&) = delete;
    LmdbStore& operator=(const LmdbStore&) = delete;

    // Closes the environment and gives up the lock; a failed close of the
    // store's descriptor is reported. Later use of the store is an error.
    Status close();

    // Runs body in a read-write transaction, committed when body succeeds and
    // rolled back when it fails.
    Status update(const std::function<Status(StoreTxn&)>& body);
    // Runs body in a read-only transaction.
    Status view(const std::function<Status(StoreTxn&)>& body);

    // The first failure LMDB reports as beyond repair (a corrupt page, a page
    // that cannot be found, a failed meta page write); nothing before one.
    const std::optional<Error>& unrecoverable() const { return unrecoverable_; }

    const std::string& path() const { return path_; }

private:
    friend class StoreTxn;
    LmdbStore(std::string path, int lockFd, MDB_env* env)
        : path_(std::move(path)), lockFd_(lockFd), env_(env) {}
    Status run(bool writable, const std::function<Status(StoreTxn&)>& body);
    void noteFailure(int code, const Error& error);

    std::string path_;
    int lockFd_ = -1;
    MDB_env* env_ = nullptr;
    std::optional<Error> unrecoverable_;
};

// Whether LMDB's return code says the environment cannot be trusted any more.
bool isUnrecoverableStoreCode(int code);

}  // namespace halyx
