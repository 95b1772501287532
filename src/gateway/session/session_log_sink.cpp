#include "gateway/session/session_log_sink.hpp"

#include "common/text_format.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/settings.hpp"
#include "runtime/worker_pool.hpp"

namespace halyx {

namespace {

ByteWriter queueWriter(const std::shared_ptr<SessionLogQueue>& queue, LogFailureText failure) {
    std::weak_ptr<SessionLogQueue> weak = queue;
    return [weak, failure = std::move(failure)](std::string_view bytes) -> Status {
        auto alive = weak.lock();
        if (!alive) {
            return fileAlreadyClosedError();
        }
        return alive->append(std::string(bytes), failure);
    };
}

void logQueueFailure(const LogFailureText& failure, const Error& error) {
    logf("%s%s: %s", std::string(warnPrefix()).c_str(), failure->c_str(), error.message.c_str());
}

// Runs on the writer thread once the file is closed after its last byte.
void handOnClosedLog(const std::string& logFilePath, Status closed) {
    if (!closed || settings.noCompress) {
        waitGroupDone(loggingWg);  // a failed close is not reported
        return;
    }
    compressionPool().submit([logFilePath] { compressClosedLog(logFilePath); });
}

}  // namespace

SessionLogSink::SessionLogSink(EventLoop& loop, std::string sessionId, DatedLog log)
    : loop_(loop),
      logFilePath_(log.basePath + ".log"),
      queue_(std::make_shared<SessionLogQueue>(std::move(log.file))),
      failure_(std::make_shared<const std::string>("Error writing to log for " + sessionId)) {}

SessionLogSink::~SessionLogSink() {
    if (!finished_) {
        finish(std::chrono::nanoseconds::zero());
    }
}

ByteWriter SessionLogSink::writer() {
    return queueWriter(queue_, failure_);
}

ByteWriter SessionLogSink::writer(std::string failureText) {
    return queueWriter(queue_, std::make_shared<const std::string>(std::move(failureText)));
}

Status SessionLogSink::write(std::string bytes) {
    return queue_->append(std::move(bytes), failure_);
}

void SessionLogSink::writeStamped(const std::string& text) {
    Status queued = queue_->append(nowStamp() + text, failure_);
    if (!queued) {
        logQueueFailure(failure_, queued.error());
    }
}

bool SessionLogSink::full() const {
    return queue_->overBound();
}

void SessionLogSink::setDrainedHandler(std::function<void()> handler) {
    if (!handler) {
        queue_->setDrainedHandler(nullptr);
        return;
    }
    EventLoop* loop = &loop_;
    queue_->setDrainedHandler([loop, handler = std::move(handler)] { loop->post(handler); });
}

void SessionLogSink::finish(std::chrono::nanoseconds linkTime) {
    if (finished_) {
        return;
    }
    finished_ = true;
    static const LogFailureText endLineFailure =
        std::make_shared<const std::string>("Error writing to log");
    Status queued = queue_->append(
        nowStamp() + " Session end (link time " + formatCompactDuration(linkTime) + ")\r\n",
        endLineFailure);
    if (!queued) {
        logQueueFailure(endLineFailure, queued.error());
    }
    queue_->setDrainedHandler(nullptr);
    queue_->finish([path = logFilePath_](Status closed) { handOnClosedLog(path, closed); });
}

std::shared_ptr<Completion<Result<std::shared_ptr<SessionLogSink>>>> openSessionLog(
    EventLoop& loop, const std::string& sessionId, const std::string& remoteAddress,
    std::shared_ptr<const CancelToken> token) {
    auto opened = Completion<Result<std::shared_ptr<SessionLogSink>>>::make(loop);
    EventLoop* owner = &loop;
    std::optional<std::string> address;
    if (!remoteAddress.empty()) {
        address = remoteAddress;
    }
    filePool().submit([owner, opened, sessionId, address, token = std::move(token)] {
        if (token && token->cancelled()) {
            owner->post([opened] {
                opened->complete(makeError("session ended", ErrorKind::closedResource));
            });
            return;
        }
        Result<DatedLog> created = createDatedLog(sessionId, address);
        auto holder = std::make_shared<Result<DatedLog>>(std::move(created));
        owner->post([owner, opened, sessionId, holder] {
            if (!holder->ok()) {
                opened->complete(holder->error());
                return;
            }
            opened->complete(
                std::make_shared<SessionLogSink>(*owner, sessionId, std::move(*holder).value()));
        });
    });
    return opened;
}

}  // namespace halyx
