/*
 * Drives compressLogFile against real files in a temporary directory and lets the gzip, lzip, xz
 * and zstd programs judge the output, so a stream counts as good when its standard tool expands it
 * to the original bytes. Input goes in through the process-wide settings and the log on disk;
 * results come back as files and as the logger records that the fixture collects. Because the
 * settings, the umask and the UTF-8 flag belong to the whole process, the fixture saves them
 * before a test and restores them afterwards. Generated content comes from fixed seeds, so a
 * failure repeats with the same bytes.
 */
#include "logging/compress.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/settings.hpp"
#include "support/file_facts.hpp"
#include "support/log_records.hpp"
#include "support/process_runner.hpp"

namespace halyx {
namespace {

using test::readFile;
using test::runProcess;
using test::TempDir;
using test::writeFile;

// Ties an algorithm name, as settings.compressAlgo takes it, to the program that checks the result
// and the extension found on the compressed file.
struct Tool {
    const char* algo;
    const char* program;
    const char* extension;
};

// Tests pick entries by position as well as looping over the table: tools[0] has to stay gzip and
// tools[1] has to stay lzip.
const Tool tools[] = {
    {"gzip", "/usr/bin/gzip", ".gz"},
    {"lzip", "/usr/bin/lzip", ".lz"},
    {"xz", "/usr/bin/xz", ".xz"},
    {"zstd", "/usr/bin/zstd", ".zst"},
};
const char* const levels[] = {"fast", "normal", "high"};

// Every byte value, in order and scattered, between runs of repeated session
// text: a few hundred KiB that compress well in parts and not at all in others.
std::string sampleLog() {
    std::string out;
    for (int round = 0; round < 4; ++round) {
        for (int value = 0; value < 256; ++value) {
            out += static_cast<char>(value);
        }
    }
    uint32_t state = 2463534242u;
    // The size is checked between pieces of 48 or 64 bytes, so the result may run past 307200
    // bytes, but by less than 64.
    while (out.size() < 300 * 1024) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        if (state & 1) {
            out += "2025/03/02 14:05:09 user typed: ls -l /var/log\r\n";
        } else {
            for (int i = 0; i < 64; ++i) {
                // The top byte is used because the low bits of a linear congruential generator
                // repeat with short periods. The added constant also moves the state off zero,
                // where the shifts above would otherwise hold it.
                state = state * 1664525u + 1013904223u;
                out += static_cast<char>(state >> 24);
            }
        }
    }
    return out;
}

// Bytes that no compressor can shrink.
std::string noiseBytes(size_t size) {
    std::string out(size, '\0');
    // The seed must not be zero: shifts and xors alone map zero to zero, and the output would be
    // one repeated byte, which compresses very well.
    uint64_t state = 88172645463325252ull;
    for (char& c : out) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state >> 56);
    }
    return out;
}

using test::exists;
using test::modeOf;

class CompressTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedSettings_ = settings;
        // Setting the umask is the only way umask() tells the old one, so saving and fixing it
        // happen in one call.
        savedUmask_ = ::umask(022);
        savedUtf8_ = haveUTF8console;
        // With this set, error records carry the fire character in front, which the expected
        // messages spell out.
        haveUTF8console = true;
        settings.logPerm = 0600;
    }

    void TearDown() override {
        settings = savedSettings_;
        ::umask(savedUmask_);
        haveUTF8console = savedUtf8_;
    }

    std::vector<std::string> records() { return logRecords_.all(); }

    // Compresses a fresh log with the given content and settings; returns the log path.
    std::string compressNewLog(const std::string& name, const std::string& content,
                               const char* algo, const char* level) {
        std::string path = dir_.file(name);
        writeFile(path, content);
        // Both settings stay in force after the call, until another call or TearDown replaces
        // them.
        settings.compressAlgo = algo;
        settings.compressLevel = level;
        compressLogFile(path);
        return path;
    }

    TempDir dir_;

private:
    Settings savedSettings_;
    mode_t savedUmask_ = 022;
    bool savedUtf8_ = false;
    test::LogRecords logRecords_;
};

test::ProcessResult runTool(const char* program, const char* option, const std::string& path) {
    test::ProcessOptions options;
    options.args = {option, path};
    return runProcess(program, options);
}

// Asks the tool twice: -t checks the stream's integrity, -dc writes the expanded bytes to standard
// output for comparison with the log.
void expectToolExpandsTo(const Tool& tool, const std::string& compressed,
                         const std::string& content) {
    test::ProcessResult check = runTool(tool.program, "-t", compressed);
    EXPECT_EQ(check.exitStatus, 0) << tool.program << " -t: " << check.err;
    test::ProcessResult expanded = runTool(tool.program, "-dc", compressed);
    EXPECT_EQ(expanded.exitStatus, 0) << tool.program << " -dc: " << expanded.err;
    // Compared with == inside EXPECT_TRUE so that a mismatch prints two sizes rather than hundreds
    // of KiB of binary data.
    EXPECT_TRUE(expanded.out == content) << tool.program << " expanded " << expanded.out.size()
                                         << " bytes, log had " << content.size();
}

TEST_F(CompressTest, EveryAlgorithmAndLevelWritesWhatItsToolExpandsToTheLog) {
    const std::string content = sampleLog();
    for (const Tool& tool : tools) {
        for (const char* level : levels) {
            SCOPED_TRACE(std::string(tool.algo) + " " + level);
            // Algorithm and level both go into the name, so the twelve combinations never meet
            // each other's files.
            std::string name = std::string(tool.algo) + "_" + level + ".log";
            std::string log = compressNewLog(name, content, tool.algo, level);
            std::string compressed = log + tool.extension;
            EXPECT_FALSE(exists(log)) << "the uncompressed log should be gone";
            ASSERT_TRUE(exists(compressed));
            EXPECT_LT(readFile(compressed).size(), content.size());
            expectToolExpandsTo(tool, compressed, content);
        }
    }
    // Success is silent: one stray record from any combination fails here.
    EXPECT_EQ(records(), std::vector<std::string>{});
}

TEST_F(CompressTest, EmptyLogBecomesAValidNonEmptyStream) {
    for (const Tool& tool : tools) {
        SCOPED_TRACE(tool.algo);
        std::string log =
            compressNewLog(std::string("empty_") + tool.algo + ".log", "", tool.algo, "normal");
        std::string compressed = log + tool.extension;
        EXPECT_FALSE(exists(log));
        ASSERT_TRUE(exists(compressed));
        // Even with no input a stream has its header and trailer, so an empty file would not be
        // valid for the tool.
        EXPECT_FALSE(readFile(compressed).empty());
        expectToolExpandsTo(tool, compressed, "");
    }
    EXPECT_EQ(records(), std::vector<std::string>{});
}

// The mode must equal logPerm whatever the umask. With umask 077, a file created with 0640 would
// come out as 0600, so passing that case takes more than the mode given at creation.
TEST_F(CompressTest, CompressedFileHasExactlyTheLogPermBits) {
    struct Case {
        mode_t umask;
        uint32_t logPerm;
        bool oldFileThere;  // a compressed file of that name with mode 0666
    } cases[] = {
        {022, 0600, false},
        {022, 0640, false},
        {077, 0640, false},  // the creation mask must not cut the bits
        {022, 0600, true},   // an old file is truncated and narrowed
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        std::string log = dir_.file("perm" + std::to_string(index++) + ".log");
        std::string compressed = log + ".gz";
        if (c.oldFileThere) {
            // Far longer than the new stream, so a missing truncation would leave trailing bytes,
            // which make gzip -t exit with a non-zero status.
            writeFile(compressed, std::string(100000, 'x'));
            // chmod ignores the umask, which at this point is still 077 from the case before;
            // creation alone could not give 0666.
            ASSERT_EQ(::chmod(compressed.c_str(), 0666), 0);
        }
        ::umask(c.umask);
        settings.logPerm = c.logPerm;
        writeFile(log, "session bytes\r\n");
        settings.compressAlgo = "gzip";
        compressLogFile(log);
        ASSERT_TRUE(exists(compressed));
        EXPECT_EQ(modeOf(compressed), c.logPerm);
        expectToolExpandsTo(tools[0], compressed, "session bytes\r\n");
    }
}

TEST_F(CompressTest, XzOutputIsTheSameWhateverTheLevel) {
    const std::string content = sampleLog();
    std::vector<std::string> outputs;
    for (const char* level : levels) {
        std::string log = compressNewLog(std::string("xz_") + level + ".log", content, "xz", level);
        outputs.push_back(readFile(log + ".xz"));
    }
    // Stops here on empty output, since three empty strings would pass the comparisons below.
    ASSERT_FALSE(outputs[0].empty());
    EXPECT_TRUE(outputs[0] == outputs[1]);
    EXPECT_TRUE(outputs[0] == outputs[2]);
}

// The dictionary size coded in an lzip member header (byte 5).
uint64_t lzipHeaderDictionarySize(const std::string& member) {
    EXPECT_GE(member.size(), 6u);
    EXPECT_EQ(member.substr(0, 4), "LZIP");
    auto coded = static_cast<uint8_t>(member[5]);
    // The low five bits are the exponent of a power of two and the top three say how many
    // sixteenths to take off it. For 0xD3 the base is 1 << 19 = 524288, and 6 * 32768 less gives
    // 327680, which is 320 KiB.
    uint64_t base = uint64_t{1} << (coded & 0x1f);
    return base - (base / 16) * (coded >> 5);
}

// Coded sizes are coarse, hence a range for the 300 KiB logs: seven sixteenths off 512 KiB gives
// 288 KiB, too small, and six give 320 KiB, the smallest code that covers the log.
TEST_F(CompressTest, LzipDictionaryIsFittedToTheLog) {
    struct Case {
        const char* level;
        size_t logSize;
        uint64_t atLeast;
        uint64_t atMost;
    } cases[] = {
        {"high", 1000, 4096, 4096},  // the format's minimum, not 512 MiB
        {"high", 300 * 1024, 300 * 1024, 320 * 1024},
        {"normal", 300 * 1024, 300 * 1024, 320 * 1024},
        {"normal", 0, 4096, 4096},
        {"fast", 1000, 65536, 65536},  // the fast encoder's fixed dictionary
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.level) + " " + std::to_string(c.logSize));
        std::string content = noiseBytes(c.logSize);
        std::string log =
            compressNewLog("dict" + std::to_string(index++) + ".log", content, "lzip", c.level);
        std::string member = readFile(log + ".lz");
        uint64_t dictionary = lzipHeaderDictionarySize(member);
        EXPECT_GE(dictionary, c.atLeast);
        EXPECT_LE(dictionary, c.atMost);
        expectToolExpandsTo(tools[1], log + ".lz", content);
    }
}

// A log that is already gone counts as nothing to do, unlike one that exists but cannot be read,
// which is reported.
TEST_F(CompressTest, MissingLogGivesNoMessageAndNoFile) {
    for (const Tool& tool : tools) {
        SCOPED_TRACE(tool.algo);
        settings.compressAlgo = tool.algo;
        std::string log = dir_.file("gone.log");
        compressLogFile(log);
        EXPECT_FALSE(exists(log + tool.extension));
    }
    EXPECT_EQ(records(), std::vector<std::string>{});
}

TEST_F(CompressTest, CompressedPathThatCannotBeCreatedLeavesTheLog) {
    std::string log = dir_.file("blocked.log");
    // A directory in the compressed file's place makes opening it for writing fail with EISDIR,
    // even for root, whom permission bits would not stop.
    ASSERT_EQ(::mkdir((log + ".gz").c_str(), 0700), 0);
    compressNewLog("blocked.log", "keep me\r\n", "gzip", "normal");
    EXPECT_EQ(readFile(log), "keep me\r\n");
    EXPECT_EQ(records(), std::vector<std::string>{"\U0001F525 Failed to create compressed file \"" +
                                                  log + ".gz\": Is a directory"});
}

TEST_F(CompressTest, UnknownAlgorithmLeavesTheLog) {
    std::string log = compressNewLog("odd.log", "keep me\r\n", "bzip2", "normal");
    EXPECT_EQ(readFile(log), "keep me\r\n");
    // None of the known extensions may appear, so an unknown name does not fall back to another
    // algorithm.
    for (const Tool& tool : tools) {
        EXPECT_FALSE(exists(log + tool.extension));
    }
    EXPECT_EQ(records(),
              std::vector<std::string>{"\U0001F525 Unknown compression algorithm: bzip2"});
}

TEST_F(CompressTest, LogThatCannotBeReadIsReported) {
    std::string log = dir_.file("dir.log");
    // On Linux a directory can be opened read-only, but reading from it fails with EISDIR, which
    // gives the error text expected below.
    ASSERT_EQ(::mkdir(log.c_str(), 0700), 0);
    settings.compressAlgo = "gzip";
    compressLogFile(log);
    EXPECT_FALSE(exists(log + ".gz"));
    EXPECT_EQ(records(), std::vector<std::string>{"\U0001F525 Failed to read log \"" + log +
                                                  "\" for compression: Is a directory"});
}

// Caps the size of files this process writes; writes past it fail with EFBIG.
struct FileSizeLimit {
    rlimit saved{};
    void (*savedHandler)(int) = nullptr;

    explicit FileSizeLimit(rlim_t bytes) {
        // By default SIGXFSZ ends the process, so it has to be ignored before the limit drops;
        // then write() returns an error instead.
        savedHandler = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved);
        rlimit capped = saved;
        // Only the soft limit is lowered. The hard limit stays as it was, because an unprivileged
        // process could not raise it again in the destructor.
        capped.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &capped);
    }
    // Undone in reverse: the limit goes back up first, so the signal's old handling does not
    // return while the cap still holds.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, savedHandler);
    }
};

TEST_F(CompressTest, FailedWriteKeepsTheLogAndTheTruncatedCopy) {
    // 1 MiB of noise cannot be squeezed under the 16 KiB cap, so the write fails with each
    // algorithm.
    const std::string content = noiseBytes(1 << 20);
    for (const Tool& tool : tools) {
        SCOPED_TRACE(tool.algo);
        std::string log = dir_.file(std::string("full_") + tool.algo + ".log");
        writeFile(log, content);
        settings.compressAlgo = tool.algo;
        settings.compressLevel = "fast";
        // Records pile up over the loop, so the count taken here lets the check below look at this
        // algorithm's messages alone.
        size_t before = records().size();
        {
            // The cap holds for the whole process. The log is written before it, and the inner
            // block ends it before anything else runs.
            FileSizeLimit limit(16 * 1024);
            compressLogFile(log);
        }
        std::string compressed = log + tool.extension;
        EXPECT_TRUE(readFile(log) == content) << "the log must stay whole";
        EXPECT_TRUE(exists(compressed));
        std::vector<std::string> all = records();
        std::vector<std::string> messages(all.begin() + static_cast<long>(before), all.end());
        // One failure gives two records, in this order: the write that hit the cap, then the close
        // of the writer, which reports the same error.
        EXPECT_EQ(messages, (std::vector<std::string>{
                                "\U0001F525 Error writing to compressed file \"" + compressed +
                                    "\": File too large",
                                "\U0001F525 Error closing writer: File too large",
                            }));
    }
}

TEST_F(CompressTest, MessagesHaveNoPrefixWithoutUtf8) {
    // Same failure as in UnknownAlgorithmLeavesTheLog, but here both the fire character and the
    // blank after it must be absent.
    haveUTF8console = false;
    compressNewLog("plain.log", "x", "bzip2", "normal");
    EXPECT_EQ(records(), std::vector<std::string>{"Unknown compression algorithm: bzip2"});
}

}  // namespace
}  // namespace halyx
