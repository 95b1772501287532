// A session's log as its loop sees it: opened on the file pool, written
// through its queue on the log writer (off the loop, in order, each write
// whole), closed by the writer after the last byte and then compressed on the
// compression pool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/byte_writer.hpp"
#include "logging/session_log.hpp"
#include "logging/session_log_writer.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/task.hpp"

namespace halyx {

class SessionLogSink {
public:
    SessionLogSink(EventLoop& loop, std::string sessionId, DatedLog log);
    ~SessionLogSink();
    SessionLogSink(const SessionLogSink&) = delete;
    SessionLogSink& operator=(const SessionLogSink&) = delete;

    // One queued write per call. A write that fails on the writer is
    // reported there, once: as "Error writing to log for <ID>", or with the
    // given text.
    ByteWriter writer();
    ByteWriter writer(std::string failureText);
    // The same as writer()'s writes, for bytes the caller gives up.
    Status write(std::string bytes);
    // The current stamp and the text, as one write.
    void writeStamped(const std::string& text);
    // More than the queue's bound waits for the writer: the session pauses
    // its own reads until the drained handler runs (on the loop).
    bool full() const;
    void setDrainedHandler(std::function<void()> handler);
    // The end line; after it the writer closes the file and hands it to the
    // compression pool (loggingWg stays raised until that is done). Once only.
    void finish(std::chrono::nanoseconds linkTime);

private:
    EventLoop& loop_;
    std::string logFilePath_;
    std::shared_ptr<SessionLogQueue> queue_;
    LogFailureText failure_;
    bool finished_ = false;
};

// createDatedLog on the file pool; resumes on the loop with the open log or
// the error. A session whose token has fired by the time the pool gets to it
// makes no file ("session ended").
std::shared_ptr<Completion<Result<std::shared_ptr<SessionLogSink>>>> openSessionLog(
    EventLoop& loop, const std::string& sessionId, const std::string& remoteAddress,
    std::shared_ptr<const CancelToken> token);

}  // namespace halyx
