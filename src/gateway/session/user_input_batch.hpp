// The user's bytes of one channel read on their way to the host and the log.
//
// The input machine handles the user's bytes one at a time (the menu and the
// keymap need that); what it sends is collected here and leaves at the end of
// the read's handling as one send to the host and one write to the log, in the
// order produced. Nothing waits past that: the caller flushes after every
// read, timer and end it feeds to the machine. A menu selection's own writes
// go straight through (flush first, then direct), so they keep their failure
// texts and their place in order.
#pragma once

#include <string>

#include "common/byte_writer.hpp"
#include "stats/counters.hpp"

namespace halyx {

class UserInputBatch {
public:
    // host and log are the session's writers. The machine counts what it
    // sends in telnetOut and trafficOutTotal as the batch takes it.
    UserInputBatch(ByteWriter host, ByteWriter log, std::string sessionId, Counter& telnetOut);
    UserInputBatch(const UserInputBatch&) = delete;
    UserInputBatch& operator=(const UserInputBatch&) = delete;

    // The writers for the input machine: they collect, and take every write.
    const ByteWriter& hostWriter() const { return collectHost_; }
    const ByteWriter& logWriter() const { return collectLog_; }

    // Sends what was collected: one write to the host, then one to the log.
    // A failed host write is reported once and its bytes are taken back out
    // of the counters; a failed log write is reported once.
    void flush();

    // While direct, writes go straight to the given writers, uncollected.
    void setDirect(const ByteWriter* host, const ByteWriter* log);

private:
    ByteWriter host_;
    ByteWriter log_;
    std::string sessionId_;
    Counter& telnetOut_;
    std::string hostBytes_;
    std::string logBytes_;
    const ByteWriter* directHost_ = nullptr;
    const ByteWriter* directLog_ = nullptr;
    ByteWriter collectHost_;
    ByteWriter collectLog_;
};

}  // namespace halyx
