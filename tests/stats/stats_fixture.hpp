// What the statistics tests share: the records the process logger wrote, and
// a look into a database file with LMDB itself, from outside the store (no
// lock taken, read-only), so a test sees the bytes as they are on disk.
#pragma once

#include <gtest/gtest.h>
#include <lmdb.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/process_logger.hpp"

namespace halyx::test {

// The records logged while it lives, without their timestamps.
class LogCapture {
public:
    LogCapture() {
        setLogObserver([this](std::string_view record) {
            std::string text(record.substr(record.size() > 20 ? 20 : 0));
            if (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
            std::lock_guard lock(mutex_);
            records_.push_back(std::move(text));
        });
    }
    ~LogCapture() { setLogObserver(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> records() {
        flushLogger();
        std::lock_guard lock(mutex_);
        return records_;
    }
    bool has(const std::string& record) {
        for (const std::string& seen : records()) {
            if (seen == record) {
                return true;
            }
        }
        return false;
    }
    bool anyContains(const std::string& part) {
        for (const std::string& seen : records()) {
            if (seen.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    void clear() {
        flushLogger();
        std::lock_guard lock(mutex_);
        records_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> records_;
};

// Every key and value of one named database of the file; nothing when the
// file or the database is missing.
inline std::optional<std::map<std::string, std::string>> readBucketOnDisk(
    const std::string& path, const std::string& bucket) {
    MDB_env* env = nullptr;
    if (mdb_env_create(&env) != 0) {
        return std::nullopt;
    }
    std::optional<std::map<std::string, std::string>> entries;
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    if (mdb_env_set_maxdbs(env, 4) == 0 &&
        mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK | MDB_RDONLY, 0) == 0 &&
        mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0) {
        MDB_cursor* cursor = nullptr;
        if (mdb_dbi_open(txn, bucket.c_str(), 0, &dbi) == 0 &&
            mdb_cursor_open(txn, dbi, &cursor) == 0) {
            entries.emplace();
            MDB_val key{};
            MDB_val data{};
            for (int rc = mdb_cursor_get(cursor, &key, &data, MDB_FIRST); rc == 0;
                 rc = mdb_cursor_get(cursor, &key, &data, MDB_NEXT)) {
                (*entries)[std::string(static_cast<char*>(key.mv_data), key.mv_size)] =
                    std::string(static_cast<char*>(data.mv_data), data.mv_size);
            }
            mdb_cursor_close(cursor);
        }
        mdb_txn_abort(txn);
    }
    mdb_env_close(env);
    return entries;
}

// One value on disk; nothing when it (or its database) is missing.
inline std::optional<std::string> readValueOnDisk(const std::string& path,
                                                  const std::string& bucket,
                                                  const std::string& key) {
    std::optional<std::map<std::string, std::string>> entries = readBucketOnDisk(path, bucket);
    if (!entries || entries->count(key) == 0) {
        return std::nullopt;
    }
    return entries->at(key);
}

}  // namespace halyx::test
