#include "gateway/session/session_log_sink.hpp"

#include "common/text_format.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "runtime/worker_pool.hpp"

namespace halyx {

SessionLogSink::SessionLogSink(std::string sessionId, DatedLog log)
    : sessionId_(std::move(sessionId)), log_(std::make_shared<DatedLog>(std::move(log))) {}

SessionLogSink::~SessionLogSink() {
    if (!finished_) {
        finish(std::chrono::nanoseconds::zero());
    }
}

ByteWriter SessionLogSink::writer() {
    std::weak_ptr<DatedLog> weak = log_;
    return [weak](std::string_view bytes) -> Status {
        auto log = weak.lock();
        if (!log || !log->file.isOpen()) {
            return fileAlreadyClosedError();
        }
        return log->file.write(bytes);
    };
}

void SessionLogSink::writeStamped(const std::string& text) {
    Status written = log_->file.write(nowStamp() + text);
    if (!written) {
        logf("%sError writing to log for %s: %s", std::string(warnPrefix()).c_str(),
             sessionId_.c_str(), written.error().message.c_str());
    }
}

void SessionLogSink::finish(std::chrono::nanoseconds linkTime) {
    if (finished_) {
        return;
    }
    finished_ = true;
    Status written = log_->file.write(nowStamp() + " Session end (link time " +
                                      formatCompactDuration(linkTime) + ")\r\n");
    if (!written) {
        logf("%sError writing to log: %s", std::string(warnPrefix()).c_str(),
             written.error().message.c_str());
    }
    std::shared_ptr<DatedLog> log = std::move(log_);
    compressionPool().submit(
        [log] { closeAndCompressLog(std::move(log->file), log->basePath + ".log"); });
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
        owner->post([opened, sessionId, holder] {
            if (!holder->ok()) {
                opened->complete(holder->error());
                return;
            }
            opened->complete(
                std::make_shared<SessionLogSink>(sessionId, std::move(*holder).value()));
        });
    });
    return opened;
}

}  // namespace halyx
