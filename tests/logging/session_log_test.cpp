#include "logging/session_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "process/settings.hpp"
#include "support/file_facts.hpp"
#include "support/process_runner.hpp"

namespace halyx {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// 14:05:09 on 2 March 2025, local time.
std::chrono::system_clock::time_point sessionStart() {
    std::tm parts{};
    parts.tm_year = 2025 - 1900;
    parts.tm_mon = 2;
    parts.tm_mday = 2;
    parts.tm_hour = 14;
    parts.tm_min = 5;
    parts.tm_sec = 9;
    parts.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}

using test::exists;
using test::modeOf;

class SessionLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedSettings_ = settings;
        savedUmask_ = ::umask(022);
        settings.logDir = dir_.file("log");
        settings.logPerm = 0600;
        settings.logDirPerm = 0750;
        settings.noCompress = true;
        settings.compressAlgo = "gzip";
        baseline_ = waitGroupCount(loggingWg);
    }

    void TearDown() override {
        EXPECT_EQ(waitGroupCount(loggingWg), baseline_) << "every opened log must be finished";
        settings = savedSettings_;
        ::umask(savedUmask_);
    }

    int64_t openLogs() { return waitGroupCount(loggingWg) - baseline_; }

    DatedLog mustCreate(const std::optional<std::string>& addr, const std::string& sid = "3fa09c",
                        LogSequenceNumbers& numbers = processLogSequenceNumbers()) {
        Result<DatedLog> log = createDatedLogAt(sid, addr, sessionStart(), numbers);
        if (!log) {
            ADD_FAILURE() << log.error().message;
            return {};
        }
        return std::move(log.value());
    }

    void finish(DatedLog& log) { closeAndCompressLog(std::move(log.file), log.basePath + ".log"); }

    std::string dayDir() const { return settings.logDir + "/2025/03/02"; }

    TempDir dir_;

private:
    Settings savedSettings_;
    mode_t savedUmask_ = 022;
    int64_t baseline_ = 0;
};

TEST(SanitizeIP, ReplacesColonsAndDotsOnly) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"192.168.1.10", "192_168_1_10"}, {"::1", "__1"}, {"2001:db8::5", "2001_db8__5"},
        {"fe80::1%eth0", "fe80__1%eth0"}, {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sanitizeIP(c.in), c.want) << c.in;
    }
}

TEST_F(SessionLogTest, PathFollowsDateAddressTimeIdAndNumber) {
    struct Case {
        std::optional<std::string> addr;
        const char* directory;  // below the day's directory
    } cases[] = {
        {"192.168.1.10:52000", "/192_168_1_10"},
        {"[2001:db8::5]:22", "/2001_db8__5"},
        {"[::1]:2222", "/__1"},
        {std::nullopt, ""},    // unknown address: the day's directory itself
        {"no-port-here", ""},  // nothing to split: likewise
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr.value_or("(none)"));
        LogSequenceNumbers freshGateway;  // the cases before it removed their logs
        DatedLog log = mustCreate(c.addr, "3fa09c", freshGateway);
        EXPECT_EQ(log.basePath, dayDir() + c.directory + "/140509_3fa09c_1");
        EXPECT_TRUE(log.file.isOpen());
        EXPECT_TRUE(exists(log.basePath + ".log"));
        EXPECT_EQ(openLogs(), 1);
        finish(log);
        EXPECT_EQ(openLogs(), 0);
        ::unlink((log.basePath + ".log").c_str());
    }
}

TEST_F(SessionLogTest, WritesGoStraightToTheFileInOrder) {
    DatedLog log = mustCreate("10.0.0.1:4000");
    ASSERT_TRUE(log.file.write("2025/03/02 14:05:09 Session start\r\n").ok());
    ASSERT_TRUE(log.file.write(std::string("\0\xff\xf6", 3)).ok());
    // Unbuffered: visible to a reader before the file is closed.
    EXPECT_EQ(readFile(log.basePath + ".log"),
              std::string("2025/03/02 14:05:09 Session start\r\n\0\xff\xf6", 38));
    finish(log);
}

TEST_F(SessionLogTest, SequenceNumberFollowsTheHighestEarlierLog) {
    std::string directory = dayDir() + "/192_168_1_10";
    ASSERT_TRUE(std::filesystem::create_directories(directory));
    for (const char* name : {
             "140509_3fa09c_7.log.xz",  // compressed logs count
             "140509_3fa09c_x.log",     // not a number: ignored
             "140509_3fa09c_3",         // no extension: the whole rest
             "140509_ffffff_20.log",    // another session ID
             "140510_3fa09c_30.log",    // another second
             "140509_3fa09c_.log",      // empty number: ignored
         }) {
        writeFile(directory + "/" + name, "");
    }
    DatedLog first = mustCreate("192.168.1.10:1");
    DatedLog second = mustCreate("192.168.1.10:2");
    EXPECT_EQ(first.basePath, directory + "/140509_3fa09c_8");
    EXPECT_EQ(second.basePath, directory + "/140509_3fa09c_9");
    finish(first);
    finish(second);
}

TEST_F(SessionLogTest, TwoSessionsInTheSameSecondGetOneAndTwo) {
    DatedLog first = mustCreate("192.168.1.10:1");
    DatedLog second = mustCreate("192.168.1.10:2");
    EXPECT_EQ(first.basePath, dayDir() + "/192_168_1_10/140509_3fa09c_1");
    EXPECT_EQ(second.basePath, dayDir() + "/192_168_1_10/140509_3fa09c_2");
    EXPECT_EQ(openLogs(), 2);
    finish(first);
    finish(second);
}

// Each LogSequenceNumbers stands for a gateway of its own: two processes that
// log into the same folder and know only the numbers they handed out.
TEST_F(SessionLogTest, TwoGatewaysWritingOneFolderNeverShareAFile) {
    LogSequenceNumbers gatewayA;
    LogSequenceNumbers gatewayB;
    std::string directory = dayDir() + "/192_168_1_10";
    // Both have used the folder (and listed it) before the prefix comes up.
    DatedLog earlierA = mustCreate("192.168.1.10:1", "aaaaaa", gatewayA);
    DatedLog earlierB = mustCreate("192.168.1.10:2", "aaaaaa", gatewayB);
    EXPECT_EQ(earlierB.basePath, directory + "/140509_aaaaaa_2");

    DatedLog a1 = mustCreate("192.168.1.10:3", "3fa09c", gatewayA);
    DatedLog b1 = mustCreate("192.168.1.10:4", "3fa09c", gatewayB);  // finds 1 taken
    DatedLog a2 = mustCreate("192.168.1.10:5", "3fa09c", gatewayA);  // finds 2 taken
    EXPECT_EQ(a1.basePath, directory + "/140509_3fa09c_1");
    EXPECT_EQ(b1.basePath, directory + "/140509_3fa09c_2");
    EXPECT_EQ(a2.basePath, directory + "/140509_3fa09c_3");
    // A finishes and compresses its log: only the compressed copy keeps the name.
    finish(a2);
    std::filesystem::rename(a2.basePath + ".log", a2.basePath + ".log.gz");
    DatedLog b2 = mustCreate("192.168.1.10:6", "3fa09c", gatewayB);
    EXPECT_EQ(b2.basePath, directory + "/140509_3fa09c_4");
    EXPECT_FALSE(exists(a2.basePath + ".log")) << "a name found taken is given back";
    for (DatedLog* log : {&earlierA, &earlierB, &a1, &b1, &b2}) {
        finish(*log);
    }
}

TEST_F(SessionLogTest, AFoldersLogsAreNumberedWithoutAListingEach) {
    LogSequenceNumbers gateway;
    for (int i = 0; i < 200; ++i) {
        char sid[7];
        std::snprintf(sid, sizeof sid, "%06x", i);
        DatedLog log = mustCreate("192.168.1.10:1", sid, gateway);
        EXPECT_EQ(log.basePath, dayDir() + "/192_168_1_10/140509_" + sid + "_1");
        finish(log);
    }
    EXPECT_EQ(gateway.listings(), 1u) << "the folder is listed once, when it is first used";
}

TEST_F(SessionLogTest, FileAndNewDirectoriesGetExactlyTheConfiguredBits) {
    struct Case {
        mode_t umask;
        uint32_t logPerm;
        uint32_t logDirPerm;
    } cases[] = {
        {022, 0600, 0750},
        {022, 0640, 0770},  // wider than the creation mask allows
        {077, 0644, 0755},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        settings.logDir = dir_.file("perm" + std::to_string(index++)) + "/log";
        settings.logPerm = c.logPerm;
        settings.logDirPerm = c.logDirPerm;
        ::umask(c.umask);
        DatedLog log = mustCreate("192.168.1.10:1");
        EXPECT_EQ(modeOf(log.basePath + ".log"), c.logPerm);
        for (const std::string& directory :
             {settings.logDir, settings.logDir + "/2025", settings.logDir + "/2025/03", dayDir(),
              dayDir() + "/192_168_1_10"}) {
            EXPECT_EQ(modeOf(directory), c.logDirPerm) << directory;
        }
        finish(log);
    }
}

TEST_F(SessionLogTest, ExistingDirectoriesKeepTheirBits) {
    ASSERT_EQ(::mkdir(settings.logDir.c_str(), 0700), 0);
    settings.logDirPerm = 0755;
    DatedLog log = mustCreate("192.168.1.10:1");
    EXPECT_EQ(modeOf(settings.logDir), 0700u);
    EXPECT_EQ(modeOf(dayDir()), 0755u);
    finish(log);
}

// Lowers the open-file limit to the descriptors in use, so the next open fails.
struct NoFreeDescriptors {
    rlimit saved{};
    NoFreeDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowestFree);
        rlimit capped = saved;
        capped.rlim_cur = static_cast<rlim_t>(lowestFree);
        ::setrlimit(RLIMIT_NOFILE, &capped);
    }
    ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST_F(SessionLogTest, FailuresNameTheirStepAndOpenNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool exhaustDescriptors;
        const char* wantPrefix;
        const char* wantCause;
    } cases[] = {
        {"log dir under a regular file",
         [&] {
             writeFile(dir_.file("plain"), "");
             settings.logDir = dir_.file("plain") + "/log";
         },
         false, "failed to create log directory: ", "Not a directory"},
        {"address directory is a regular file",
         [&] {
             std::filesystem::create_directories(dayDir());
             writeFile(dayDir() + "/192_168_1_10", "");
         },
         false, "failed to create log subdirectory: ", "Not a directory"},
        {"no descriptor left", [] {}, true, "failed to open log file: ", "Too many open files"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.logDir = dir_.file("fail" + std::to_string(index++)) + "/log";
        c.arrange();
        std::optional<NoFreeDescriptors> limit;
        if (c.exhaustDescriptors) {
            limit.emplace();
        }
        Result<DatedLog> log = createDatedLogAt("3fa09c", "192.168.1.10:1", sessionStart());
        limit.reset();
        ASSERT_FALSE(log.ok());
        const std::string& message = log.error().message;
        EXPECT_EQ(message.rfind(c.wantPrefix, 0), 0u) << message;
        EXPECT_NE(message.find(c.wantCause), std::string::npos) << message;
        EXPECT_EQ(openLogs(), 0);
    }
}

TEST_F(SessionLogTest, CloseAndCompressFinishesTheLogOnEveryPath) {
    struct Case {
        const char* name;
        bool noCompress;
        bool closedBefore;  // the close fails: nothing is compressed
        bool wantLog;
        bool wantCompressed;
    } cases[] = {
        {"compressed", false, false, false, true},
        {"--no-compress", true, false, true, false},
        {"close failed", false, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.noCompress = c.noCompress;
        DatedLog log = mustCreate("192.168.1.10:1");
        ASSERT_TRUE(log.file.write("bytes\r\n").ok());
        if (c.closedBefore) {
            ASSERT_TRUE(log.file.close().ok());
        }
        EXPECT_EQ(openLogs(), 1);
        finish(log);
        EXPECT_EQ(openLogs(), 0);
        EXPECT_EQ(exists(log.basePath + ".log"), c.wantLog);
        EXPECT_EQ(exists(log.basePath + ".log.gz"), c.wantCompressed);
        ::unlink((log.basePath + ".log").c_str());
        ::unlink((log.basePath + ".log.gz").c_str());
    }
}

TEST(LogFile, ClosedFileRefusesWritesAndASecondClose) {
    TempDir dir;
    int fd = ::open(dir.file("f").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    LogFile file(fd);
    EXPECT_TRUE(file.close().ok());
    EXPECT_FALSE(file.isOpen());
    Status write = file.write("x");
    Status again = file.close();
    ASSERT_FALSE(write.ok());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(write.error().kind, ErrorKind::closedResource);
    EXPECT_EQ(again.error().kind, ErrorKind::closedResource);
}

}  // namespace
}  // namespace halyx
