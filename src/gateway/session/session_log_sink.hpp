// A session's log as its loop sees it: opened off the loop, written on it
// (unbuffered, to the page cache), closed and compressed off it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/byte_writer.hpp"
#include "logging/session_log.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/task.hpp"

namespace halyx {

class SessionLogSink {
public:
    SessionLogSink(std::string sessionId, DatedLog log);
    ~SessionLogSink();
    SessionLogSink(const SessionLogSink&) = delete;
    SessionLogSink& operator=(const SessionLogSink&) = delete;

    // One write per call, straight to the file.
    ByteWriter writer();
    // The current stamp and text; a failure is logged.
    void writeStamped(const std::string& text);
    // The end line, then the file is closed and compressed on the compression
    // pool (loggingWg stays raised until that is done). Once only.
    void finish(std::chrono::nanoseconds linkTime);

private:
    std::string sessionId_;
    std::shared_ptr<DatedLog> log_;
    bool finished_ = false;
};

// createDatedLog on the file pool; resumes on the loop with the open log or
// the error. A session whose token has fired by the time the pool gets to it
// makes no file ("session ended").
std::shared_ptr<Completion<Result<std::shared_ptr<SessionLogSink>>>> openSessionLog(
    EventLoop& loop, const std::string& sessionId, const std::string& remoteAddress,
    std::shared_ptr<const CancelToken> token);

}  // namespace halyx
