// A session's surroundings for the menu and input tests: recording writers for
// host, log and user (each call one entry, so "one write" can be checked), a
// shared timeline of which sink was written in which order, writers that fail
// on demand, and the log records the code under test produced.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/byte_writer.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "session_controls/escape_menu.hpp"
#include "session_controls/input_machine.hpp"
#include "stats/counters.hpp"

namespace halyx::session_test {

using Writes = std::vector<std::string>;

struct RecordingSink {
    char name;  // 'h', 'l' or 'u' in the timeline
    std::string* timeline;
    Writes writes;
    bool failing = false;

    ByteWriter writer() {
        return [this](std::string_view bytes) -> Status {
            timeline->push_back(name);
            if (failing) {
                return makeError("broken pipe", ErrorKind::endOfFile);
            }
            writes.emplace_back(bytes);
            return {};
        };
    }
};

// Log records made while it lives, without their timestamps and line feeds.
class LogCapture {
public:
    LogCapture() {
        setLogObserver([this](std::string_view record) {
            std::lock_guard lock(mutex_);
            std::string text(record.substr(record.find(' ', 11) + 1));
            if (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
            records_.push_back(std::move(text));
        });
    }
    ~LogCapture() { setLogObserver(nullptr); }

    std::vector<std::string> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> records_;
};

struct SessionHarness {
    std::string timeline;  // one letter per write attempt: h(ost), l(og), u(ser)
    RecordingSink host{'h', &timeline, {}};
    RecordingSink log{'l', &timeline, {}};
    RecordingSink user{'u', &timeline, {}};
    ByteWriter hostWriter = host.writer();
    ByteWriter logWriter = log.writer();
    ByteWriter userWriter = user.writer();
    int channelCloses = 0;
    Status closeResult;
    ChannelCloser closer = [this]() -> Status {
        ++channelCloses;
        return closeResult;
    };
    bool keymapEnabled = false;
    SessionStatusSnapshot status;
    int snapshotsTaken = 0;
    StatusSnapshotSource snapshotSource = [this] {
        ++snapshotsTaken;
        return status;
    };
    Counter telnetOut{0};
    InputState state;
    InputContext input{hostWriter, hostWriter,    logWriter,      userWriter, closer,
                       "a1b2c3",   keymapEnabled, snapshotSource, telnetOut};
    MenuContext menu{hostWriter, logWriter, userWriter, closer, keymapEnabled, snapshotSource};
    LogCapture logCapture;
    TimePoint start{std::chrono::hours(1000)};

    SessionHarness() {
        haveUTF8console = true;
        resetCountersForTest();
    }
    ~SessionHarness() { haveUTF8console = false; }

    // Feeds bytes one at a time, all at time at.
    void type(std::string_view bytes, TimePoint at) {
        for (char byte : bytes) {
            onByte(state, input, byte, at);
        }
    }
};

struct SessionFixture : ::testing::Test, SessionHarness {};

inline constexpr std::string_view backToHost = "\r\n[BACK TO HOST]\r\n";

}  // namespace halyx::session_test
