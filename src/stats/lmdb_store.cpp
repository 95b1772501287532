#include "stats/lmdb_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/text_format.hpp"
#include "stats/db_logger.hpp"
#include "stats/lmdb_file_check.hpp"

namespace halyx {

namespace {

// Two named databases: "meta" and "counters".
constexpr MDB_dbi maxBuckets = 2;
// Twenty counters and two texts need a handful of pages; freed pages are
// reused at once because the store has no readers of old snapshots.
constexpr size_t mapSize = 1 << 20;
constexpr auto lockRetryPause = std::chrono::milliseconds(20);

std::string lmdbText(int code) {
    return mdb_strerror(code);
}

Error storeError(std::string_view context, int code) {
    return makeError(std::string(context) + ": " + lmdbText(code));
}

// Closes a descriptor at the end of a scope unless released.
struct FdGuard {
    int fd = -1;
    ~FdGuard() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int release() { return std::exchange(fd, -1); }
};

// Opens the file, creating it with exactly the given bits when missing.
Result<int> openOrCreate(const std::string& path, uint32_t permission) {
    mode_t mode = static_cast<mode_t>(permission & 07777);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
        // The mode given to open() is cut by the umask; set the bits again.
        if (::fchmod(fd, mode) != 0) {
            int err = errno;
            ::close(fd);
            return errnoError("chmod " + path, err);
        }
        return fd;
    }
    if (errno != EEXIST) {
        return errnoError("open " + path, errno);
    }
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return errnoError("open " + path, errno);
    }
    return fd;
}

// An exclusive flock, retried until the timeout.
Status lockExclusively(int fd, const std::string& path, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool toldWaiting = false;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return Status();
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return errnoError("lock " + path, errno);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return makeError(strFormat("%s is locked by another process (gave up after %lld ms)",
                                       path.c_str(), static_cast<long long>(timeout.count())),
                             ErrorKind::timedOut);
        }
        if (!toldWaiting) {
            dbLog(DbLogLevel::warning, "Database file " + path + " is locked; waiting");
            toldWaiting = true;
        }
        std::this_thread::sleep_for(lockRetryPause);
    }
}

// The size of the regular file behind fd.
Result<off_t> regularFileSize(int fd, const std::string& path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return errnoError("stat " + path, errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return makeError(path + ": not a regular file");
    }
    return info.st_size;
}

// LMDB's own descriptor must be the file we locked, and the file must hold
// every page its meta page counts.
Status checkOpenedEnvironment(MDB_env* env, int lockFd, const std::string& path) {
    struct stat locked {};
    struct stat opened {};
    mdb_filehandle_t envFd = -1;
    if (mdb_env_get_fd(env, &envFd) != 0 || ::fstat(lockFd, &locked) != 0 ||
        ::fstat(envFd, &opened) != 0) {
        return errnoError("stat " + path, errno);
    }
    if (locked.st_dev != opened.st_dev || locked.st_ino != opened.st_ino) {
        return makeError(path + ": the file was replaced while it was opened");
    }
    MDB_envinfo info{};
    MDB_stat stat{};
    mdb_env_info(env, &info);
    mdb_env_stat(env, &stat);
    uint64_t needed = (static_cast<uint64_t>(info.me_last_pgno) + 1) * stat.ms_psize;
    if (static_cast<uint64_t>(opened.st_size) < needed) {
        return makeError(strFormat("%s: %s (the file holds %lld of its %llu bytes)", path.c_str(),
                                   lmdbText(MDB_INVALID).c_str(),
                                   static_cast<long long>(opened.st_size),
                                   static_cast<unsigned long long>(needed)));
    }
    dbLog(DbLogLevel::info,
          strFormat("Opened %s: LMDB %d.%d.%d, page size %u, %zu pages in use, transaction %zu",
                    path.c_str(), MDB_VERSION_MAJOR, MDB_VERSION_MINOR, MDB_VERSION_PATCH,
                    stat.ms_psize, info.me_last_pgno + 1, info.me_last_txnid));
    return Status();
}

Result<MDB_env*> openEnvironment(const std::string& path, uint32_t permission) {
    MDB_env* env = nullptr;
    int rc = mdb_env_create(&env);
    if (rc != 0) {
        dbLog(DbLogLevel::error, "mdb_env_create: " + lmdbText(rc));
        return storeError(path, rc);
    }
    rc = mdb_env_set_maxdbs(env, maxBuckets);
    if (rc == 0) {
        rc = mdb_env_set_mapsize(env, mapSize);
    }
    if (rc == 0) {
        rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOTLS,
                          static_cast<mdb_mode_t>(permission & 07777));
    }
    if (rc != 0) {
        dbLog(DbLogLevel::error, "mdb_env_open(" + path + "): " + lmdbText(rc));
        mdb_env_close(env);
        return storeError(path, rc);
    }
    return env;
}

}  // namespace

bool isUnrecoverableStoreCode(int code) {
    return code == MDB_PANIC || code == MDB_CORRUPTED || code == MDB_PAGE_NOTFOUND;
}

Result<std::unique_ptr<LmdbStore>> LmdbStore::open(const StoreOpenOptions& options) {
    Result<int> opened = openOrCreate(options.path, options.newFilePermission);
    if (!opened) {
        return opened.error();
    }
    FdGuard lockFd{*opened};
    if (Result<off_t> size = regularFileSize(lockFd.fd, options.path); !size) {
        return size.error();
    }
    if (Status locked = lockExclusively(lockFd.fd, options.path, options.lockTimeout); !locked) {
        return locked.error();
    }
    // Read under the lock: an empty file is a new environment, which LMDB
    // writes at its open; any other is checked before LMDB may write to it.
    Result<off_t> sizeBefore = regularFileSize(lockFd.fd, options.path);
    if (!sizeBefore) {
        return sizeBefore.error();
    }
    Result<MDB_env*> env = openEnvironment(options.path, options.newFilePermission);
    if (!env) {
        return env.error();
    }
    Status checked = checkOpenedEnvironment(*env, lockFd.fd, options.path);
    if (checked && *sizeBefore > 0) {
        checked = checkLmdbFile(options.path);
    }
    if (!checked) {
        mdb_env_close(*env);
        return checked.error();
    }
    return std::unique_ptr<LmdbStore>(new LmdbStore(options.path, lockFd.release(), *env));
}

LmdbStore::~LmdbStore() {
    (void)close();
}

Status LmdbStore::close() {
    if (env_ == nullptr) {
        return Status();
    }
    mdb_env_close(std::exchange(env_, nullptr));
    // Closing the descriptor gives up the lock.
    if (::close(std::exchange(lockFd_, -1)) != 0) {
        int err = errno;
        dbLog(DbLogLevel::error, "close(" + path_ + "): " + errnoError(err).message);
        return errnoError("close " + path_, err);
    }
    dbLog(DbLogLevel::debug, "Closed " + path_);
    return Status();
}

void LmdbStore::noteFailure(int code, const Error& error) {
    if (isUnrecoverableStoreCode(code) && !unrecoverable_) {
        unrecoverable_ = error;
    }
}

Status LmdbStore::update(const std::function<Status(StoreTxn&)>& body) {
    return run(true, body);
}

Status LmdbStore::view(const std::function<Status(StoreTxn&)>& body) {
    return run(false, body);
}

Status LmdbStore::run(bool writable, const std::function<Status(StoreTxn&)>& body) {
    if (env_ == nullptr) {
        return makeError("database not open", ErrorKind::closedResource);
    }
    const char* kind = writable ? "read-write" : "read-only";
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, writable ? 0 : MDB_RDONLY, &txn);
    if (rc != 0) {
        dbLog(DbLogLevel::error, strFormat("mdb_txn_begin(%s): %s", kind, lmdbText(rc).c_str()));
        Error error = storeError("begin transaction", rc);
        noteFailure(rc, error);
        return error;
    }
    size_t id = mdb_txn_id(txn);
    dbLog(DbLogLevel::debug, strFormat("Begin %s transaction %zu", kind, id));
    StoreTxn operations(*this, txn);
    Status result = body(operations);
    if (!result || !writable) {
        mdb_txn_abort(txn);
        if (!result) {
            dbLog(DbLogLevel::debug, strFormat("Rolled back transaction %zu", id));
        }
        return result;
    }
    rc = mdb_txn_commit(txn);
    if (rc != 0) {
        dbLog(DbLogLevel::error, strFormat("mdb_txn_commit(%zu): %s", id, lmdbText(rc).c_str()));
        Error error = storeError("commit", rc);
        noteFailure(rc, error);
        return error;
    }
    dbLog(DbLogLevel::debug, strFormat("Committed transaction %zu", id));
    return Status();
}

Error StoreTxn::failure(const char* operation, std::string_view subject, int code) {
    dbLog(DbLogLevel::error, strFormat("%s(%.*s): %s", operation, static_cast<int>(subject.size()),
                                       subject.data(), lmdbText(code).c_str()));
    Error error = makeError(lmdbText(code));
    store_.noteFailure(code, error);
    return error;
}

Result<StoreTxn::Bucket> StoreTxn::createBucketIfMissing(std::string_view name) {
    std::string text(name);
    MDB_dbi dbi = 0;
    int rc = mdb_dbi_open(txn_, text.c_str(), MDB_CREATE, &dbi);
    if (rc != 0) {
        return failure("mdb_dbi_open", name, rc);
    }
    return dbi;
}

Result<std::optional<StoreTxn::Bucket>> StoreTxn::bucket(std::string_view name) {
    std::string text(name);
    MDB_dbi dbi = 0;
    int rc = mdb_dbi_open(txn_, text.c_str(), 0, &dbi);
    if (rc == MDB_NOTFOUND) {
        return std::optional<Bucket>();
    }
    if (rc != 0) {
        return failure("mdb_dbi_open", name, rc);
    }
    return std::optional<Bucket>(dbi);
}

Result<std::optional<std::string>> StoreTxn::get(Bucket bucket, std::string_view key) {
    MDB_val keyVal{key.size(), const_cast<char*>(key.data())};
    MDB_val data{};
    int rc = mdb_get(txn_, bucket, &keyVal, &data);
    if (rc == MDB_NOTFOUND) {
        return std::optional<std::string>();
    }
    if (rc != 0) {
        return failure("mdb_get", key, rc);
    }
    return std::optional<std::string>(std::in_place, static_cast<const char*>(data.mv_data),
                                      data.mv_size);
}

Status StoreTxn::put(Bucket bucket, std::string_view key, std::string_view value) {
    MDB_val keyVal{key.size(), const_cast<char*>(key.data())};
    MDB_val data{value.size(), const_cast<char*>(value.data())};
    int rc = mdb_put(txn_, bucket, &keyVal, &data, 0);
    if (rc != 0) {
        return failure("mdb_put", key, rc);
    }
    return Status();
}

}  // namespace halyx
