// The LMDB store on real files: creation, the lock, transactions, the check
// that refuses a damaged file without writing to it, and the engine's messages
// by level.
#include "stats/lmdb_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "logging/utf8.hpp"
#include "process/settings.hpp"
#include "stats/stats_fixture.hpp"
#include "support/file_facts.hpp"
#include "support/process_runner.hpp"

namespace halyx {
namespace {

using std::chrono::milliseconds;
using test::namesIn;
using test::readFile;
using test::TempDir;
using test::writeFile;

std::unique_ptr<LmdbStore> openStore(const std::string& path, uint32_t permission = 0600,
                                     milliseconds lockTimeout = milliseconds(1000)) {
    Result<std::unique_ptr<LmdbStore>> store =
        LmdbStore::open(StoreOpenOptions{path, permission, lockTimeout});
    EXPECT_TRUE(store) << store.error().message;
    return store ? std::move(*store) : nullptr;
}

Status putValue(LmdbStore& store, const std::string& bucketName, const std::string& key,
                const std::string& value) {
    return store.update([&](StoreTxn& txn) -> Status {
        Result<StoreTxn::Bucket> bucket = txn.createBucketIfMissing(bucketName);
        if (!bucket) {
            return bucket.error();
        }
        return txn.put(*bucket, key, value);
    });
}

// The value, "<none>" without one, "<no bucket>" without the bucket.
std::string valueOf(LmdbStore& store, const std::string& bucketName, const std::string& key) {
    std::string out;
    Status read = store.view([&](StoreTxn& txn) -> Status {
        Result<std::optional<StoreTxn::Bucket>> bucket = txn.bucket(bucketName);
        if (!bucket) {
            return bucket.error();
        }
        if (!*bucket) {
            out = "<no bucket>";
            return Status();
        }
        Result<std::optional<std::string>> value = txn.get(**bucket, key);
        if (!value) {
            return value.error();
        }
        out = *value ? **value : "<none>";
        return Status();
    });
    EXPECT_TRUE(read) << read.error().message;
    return out;
}

// A store file with two buckets and enough keys to fill a few pages.
void makeStoreFile(const std::string& path) {
    std::unique_ptr<LmdbStore> store = openStore(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->update([](StoreTxn& txn) -> Status {
        for (const char* name : {"meta", "counters"}) {
            Result<StoreTxn::Bucket> bucket = txn.createBucketIfMissing(name);
            if (!bucket) {
                return bucket.error();
            }
            for (int i = 0; i < 200; ++i) {
                Status put = txn.put(*bucket, "key-" + std::to_string(i), std::string(40, 'v'));
                if (!put) {
                    return put;
                }
            }
        }
        return Status();
    }));
    ASSERT_TRUE(store->close());
}

TEST(LmdbStore, ANewFileHasExactlyThePermissionBitsAndNoLockFileBesideIt) {
    TempDir dir;
    mode_t savedUmask = ::umask(077);
    std::unique_ptr<LmdbStore> store = openStore(dir.file("stats.db"), 0644);
    ::umask(savedUmask);
    ASSERT_TRUE(store);
    EXPECT_EQ(test::modeOf(dir.file("stats.db")), 0644u);
    ASSERT_TRUE(putValue(*store, "meta", "k", "v"));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"stats.db"});
    ASSERT_TRUE(store->close());

    // An existing file keeps its bits.
    ::chmod(dir.file("stats.db").c_str(), 0600);
    store = openStore(dir.file("stats.db"), 0644);
    ASSERT_TRUE(store);
    EXPECT_EQ(test::modeOf(dir.file("stats.db")), 0600u);
    EXPECT_EQ(valueOf(*store, "meta", "k"), "v");
}

TEST(LmdbStore, CommitsWhenTheBodySucceedsAndKeepsNothingWhenItFails) {
    TempDir dir;
    std::unique_ptr<LmdbStore> store = openStore(dir.file("stats.db"));
    ASSERT_TRUE(store);
    ASSERT_TRUE(putValue(*store, "meta", "kept", "1"));
    Status failed = store->update([](StoreTxn& txn) -> Status {
        Result<StoreTxn::Bucket> bucket = txn.createBucketIfMissing("meta");
        Result<StoreTxn::Bucket> other = txn.createBucketIfMissing("counters");
        if (!bucket || !other || !txn.put(*bucket, "kept", "2") || !txn.put(*other, "lost", "3")) {
            return makeError("unexpected");
        }
        return makeError("the body failed");
    });
    EXPECT_EQ(failed.error().message, "the body failed");
    EXPECT_EQ(valueOf(*store, "meta", "kept"), "1");
    EXPECT_EQ(valueOf(*store, "counters", "lost"), "<no bucket>");
    EXPECT_EQ(valueOf(*store, "meta", "missing"), "<none>");

    // A read-only transaction cannot write.
    Status readOnly = store->view([](StoreTxn& txn) -> Status {
        Result<std::optional<StoreTxn::Bucket>> bucket = txn.bucket("meta");
        return txn.put(**bucket, "kept", "4");
    });
    EXPECT_FALSE(readOnly);
    EXPECT_EQ(valueOf(*store, "meta", "kept"), "1");

    // After the close every transaction fails.
    ASSERT_TRUE(store->close());
    Status closed = putValue(*store, "meta", "kept", "5");
    EXPECT_EQ(closed.error().message, "database not open");
}

TEST(LmdbStore, ValuesSurviveAReopenAndManyWritesDoNotGrowTheFile) {
    TempDir dir;
    std::unique_ptr<LmdbStore> store = openStore(dir.file("stats.db"));
    ASSERT_TRUE(store);
    for (int round = 0; round < 2000; ++round) {
        ASSERT_TRUE(store->update([round](StoreTxn& txn) -> Status {
            Result<StoreTxn::Bucket> bucket = txn.createBucketIfMissing("counters");
            for (int i = 0; i < 20; ++i) {
                Status put = txn.put(*bucket, "counter" + std::to_string(i),
                                     std::to_string(round) + std::string(8, 'x'));
                if (!put) {
                    return put;
                }
            }
            return Status();
        }));
    }
    ASSERT_TRUE(store->close());
    EXPECT_LE(std::filesystem::file_size(dir.file("stats.db")), 64u * 1024u);
    store = openStore(dir.file("stats.db"));
    ASSERT_TRUE(store);
    EXPECT_EQ(valueOf(*store, "counters", "counter7"), "1999xxxxxxxx");
}

TEST(LmdbStore, ASecondOpenWaitsForTheLockThenFails) {
    TempDir dir;
    std::unique_ptr<LmdbStore> first = openStore(dir.file("stats.db"));
    ASSERT_TRUE(first);
    // Transactions open and close LMDB's own descriptors; the lock must hold.
    ASSERT_TRUE(putValue(*first, "meta", "k", "v"));
    auto started = std::chrono::steady_clock::now();
    Result<std::unique_ptr<LmdbStore>> second =
        LmdbStore::open(StoreOpenOptions{dir.file("stats.db"), 0600, milliseconds(300)});
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::timedOut);
    EXPECT_EQ(second.error().message,
              dir.file("stats.db") + " is locked by another process (gave up after 300 ms)");
    EXPECT_GE(waited, milliseconds(300));
    EXPECT_LT(waited, milliseconds(2000));

    // Another process's flock counts the same; the close gives the lock up.
    ASSERT_TRUE(first->close());
    EXPECT_TRUE(openStore(dir.file("stats.db")));
}

TEST(LmdbStore, AFileLockedByAnotherDescriptorIsNotOpened) {
    TempDir dir;
    makeStoreFile(dir.file("stats.db"));
    int holder = ::open(dir.file("stats.db").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    Result<std::unique_ptr<LmdbStore>> store =
        LmdbStore::open(StoreOpenOptions{dir.file("stats.db"), 0600, milliseconds(100)});
    EXPECT_FALSE(store);
    ::close(holder);
    EXPECT_TRUE(openStore(dir.file("stats.db"), 0600, milliseconds(100)));
}

// Damaged or foreign files: refused, and left exactly as they were.
TEST(LmdbStore, AFileThatIsNotAWholeEnvironmentIsRefusedAndLeftAsItWas) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        const char* reason;  // part of the error text
    };
    auto randomBytes = [](unsigned seed, size_t size) {
        std::mt19937 random(seed);
        std::string bytes(size, '\0');
        for (char& byte : bytes) {
            byte = static_cast<char>(random());
        }
        return bytes;
    };
    // A store file whose pages after the two meta pages are overwritten.
    auto damagePages = [&](const std::string& path, std::optional<unsigned> seed) {
        makeStoreFile(path);
        std::string content = readFile(path);
        ASSERT_GT(content.size(), 3u * 4096u);
        size_t size = content.size() - 2 * 4096;
        content.replace(2 * 4096, size, seed ? randomBytes(*seed, size) : std::string(size, '\0'));
        writeFile(path, content);
    };
    const Case cases[] = {
        {"text", [](const std::string& p) { writeFile(p, "counters=12\n"); }, "MDB_INVALID"},
        {"random", [&](const std::string& p) { writeFile(p, randomBytes(1, 64 * 1024)); },
         "MDB_INVALID"},
        {"truncated",
         [](const std::string& p) {
             makeStoreFile(p);
             std::filesystem::resize_file(p, 2 * 4096);
         },
         "MDB_INVALID: File is not an LMDB file (the file holds 8192 of its "},
        {"zeroed pages", [&](const std::string& p) { damagePages(p, std::nullopt); },
         "MDB_CORRUPTED"},
        {"pages of another kind", [&](const std::string& p) { damagePages(p, 15); },
         "MDB_PAGE_NOTFOUND"},
        // Damage that makes LMDB read past the end of the file: the checking
        // child dies of it, not the gateway.
        {"pages that send LMDB past the end", [&](const std::string& p) { damagePages(p, 11); },
         "the file is damaged (reading it ended with "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.file("stats.db");
        c.make(path);
        std::string before = readFile(path);
        struct stat statBefore {};
        ASSERT_EQ(::stat(path.c_str(), &statBefore), 0);

        Result<std::unique_ptr<LmdbStore>> store = LmdbStore::open(StoreOpenOptions{path});
        ASSERT_FALSE(store);
        EXPECT_NE(store.error().message.find(path), std::string::npos) << store.error().message;
        EXPECT_NE(store.error().message.find(c.reason), std::string::npos) << store.error().message;

        struct stat statAfter {};
        ASSERT_EQ(::stat(path.c_str(), &statAfter), 0);
        EXPECT_TRUE(readFile(path) == before) << "the file was changed";
        EXPECT_EQ(statAfter.st_mtim.tv_sec, statBefore.st_mtim.tv_sec);
        EXPECT_EQ(statAfter.st_mtim.tv_nsec, statBefore.st_mtim.tv_nsec);
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"stats.db"});
    }
}

TEST(LmdbStore, AnEmptyFileIsANewEnvironmentAndADirectoryIsRefused) {
    TempDir dir;
    writeFile(dir.file("empty.db"), "");
    std::unique_ptr<LmdbStore> store = openStore(dir.file("empty.db"));
    ASSERT_TRUE(store);
    EXPECT_TRUE(putValue(*store, "meta", "k", "v"));

    std::filesystem::create_directory(dir.file("folder"));
    Result<std::unique_ptr<LmdbStore>> folder =
        LmdbStore::open(StoreOpenOptions{dir.file("folder")});
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, "open " + dir.file("folder") + ": Is a directory");
}

// A page damaged while the store is open is reported as beyond repair.
TEST(LmdbStore, APageDamagedUnderAnOpenStoreIsUnrecoverable) {
    TempDir dir;
    std::string path = dir.file("stats.db");
    makeStoreFile(path);
    std::unique_ptr<LmdbStore> store = openStore(path);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->unrecoverable());
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string zeros(std::filesystem::file_size(path) - 2 * 4096, '\0');
        ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 2 * 4096),
                  static_cast<ssize_t>(zeros.size()));
        ::close(fd);
    }
    Status read = store->view([](StoreTxn& txn) -> Status {
        Result<std::optional<StoreTxn::Bucket>> bucket = txn.bucket("counters");
        return bucket ? Status() : Status(bucket.error());
    });
    ASSERT_FALSE(read);
    ASSERT_TRUE(store->unrecoverable());
    EXPECT_NE(store->unrecoverable()->message.find("MDB_CORRUPTED"), std::string::npos);
}

// The engine's own messages by --db-loglevel, each level with its prefix.
class StoreMessages : public ::testing::Test {
protected:
    void SetUp() override {
        savedLevel_ = currentDbLogLevel;
        savedUtf8_ = haveUTF8console;
        haveUTF8console = true;
    }
    void TearDown() override {
        currentDbLogLevel = savedLevel_;
        haveUTF8console = savedUtf8_;
    }

    // One of each: a lock wait (warning), an open (info), transactions
    // (debug) and a failing LMDB call (error).
    void runScenario(const std::string& path) {
        std::unique_ptr<LmdbStore> holder = openStore(path);
        ASSERT_TRUE(holder);
        (void)LmdbStore::open(StoreOpenOptions{path, 0600, milliseconds(50)});
        ASSERT_TRUE(holder->close());
        std::unique_ptr<LmdbStore> store = openStore(path);
        ASSERT_TRUE(store);
        ASSERT_TRUE(putValue(*store, "meta", "k", "v"));
        (void)store->view([](StoreTxn& txn) -> Status {
            Result<std::optional<StoreTxn::Bucket>> bucket = txn.bucket("meta");
            return txn.put(**bucket, "k", "w");
        });
    }

    int savedLevel_ = 3;
    bool savedUtf8_ = false;
};

TEST_F(StoreMessages, EachLevelShowsItsMessagesAndTheLevelsBelowIt) {
    TempDir dir;
    const std::string path = dir.file("stats.db");
    const std::string error = std::string(warnPrefix()) + "mdb_put(k): Permission denied";
    const std::string warning =
        std::string(alertPrefix()) + "Database file " + path + " is locked; waiting";
    const std::string info = std::string(dbPrefix()) + "Opened " + path + ": LMDB 0.9.";
    const std::string debug = std::string(bugPrefix()) + "Begin read-write transaction ";
    for (int level = 0; level <= 6; ++level) {
        SCOPED_TRACE(level);
        currentDbLogLevel = level;
        test::LogCapture log;
        runScenario(path);
        EXPECT_EQ(log.anyContains(error), level >= 3);
        EXPECT_EQ(log.anyContains(warning), level >= 4);
        EXPECT_EQ(log.anyContains(info), level >= 5);
        EXPECT_EQ(log.anyContains(debug), level >= 6);
    }
}

}  // namespace
}  // namespace halyx
