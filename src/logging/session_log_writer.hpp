// Session log writes, made off the event loops by one writer thread.
//
// Each open session log has a queue. The session appends whole writes to it
// (an append never blocks and never drops bytes); the writer thread writes
// them to the file in the order appended, each with a write of its own, and
// reports a failed write once, with the text the write was queued with. The
// queue owns the file: after the last byte of a finished queue the writer
// closes the file, and only then calls the queue's close handler (which hands
// the file on to compression).
//
// A queue holding more than sessionLogQueueBound bytes is over its bound: its
// session pauses its own reads until the writer has brought the queue down to
// half and calls the drained handler. A shutdown therefore finds at most about
// the bound queued per session.
//
// What is queued and not yet written is lost if the process is killed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "logging/log_file.hpp"

namespace halyx {

inline constexpr size_t sessionLogQueueBound = 1024 * 1024;

// What a failed write is reported as: "<warnPrefix><text>: <error>".
using LogFailureText = std::shared_ptr<const std::string>;

class SessionLogQueue : public std::enable_shared_from_this<SessionLogQueue> {
public:
    explicit SessionLogQueue(LogFile file);
    SessionLogQueue(const SessionLogQueue&) = delete;
    SessionLogQueue& operator=(const SessionLogQueue&) = delete;

    // Queues one write. Fails (and queues nothing) once the queue is finished.
    Status append(std::string bytes, const LogFailureText& failure);
    // More than the bound is queued.
    bool overBound() const;
    size_t queuedBytes() const;
    // Called on the writer thread when a queue that was over its bound has
    // come down to half of it.
    void setDrainedHandler(std::function<void()> handler);
    // No more writes: once the last one is written, the writer closes the
    // file and calls onClosed (on the writer thread) with the close's outcome.
    // Once only.
    void finish(std::function<void(Status closed)> onClosed);

private:
    friend struct SessionLogWriterThread;
    struct Write {
        std::string bytes;
        LogFailureText failure;
    };
    // All fields but file_ are guarded by the writer's mutex; file_ is the
    // writer thread's once the queue exists.
    LogFile file_;
    std::vector<Write> writes_;  // empty costs nothing for an idle session
    size_t queued_ = 0;          // appended and not yet written
    bool scheduled_ = false;
    bool writing_ = false;
    bool finishing_ = false;
    bool overBound_ = false;
    std::function<void()> onDrained_;
    std::function<void(Status)> onClosed_;
};

// A test switch for the whole process: while closed, the writer thread writes
// nothing (appends still queue). Open by default.
void setSessionLogWriterGate(bool open);

}  // namespace halyx
