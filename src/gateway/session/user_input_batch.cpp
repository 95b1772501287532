#include "gateway/session/user_input_batch.hpp"

#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"

namespace halyx {

namespace {

void logFailure(const char* what, const std::string& sessionId, const Error& error) {
    logf("%s%s for %s: %s", std::string(warnPrefix()).c_str(), what, sessionId.c_str(),
         error.message.c_str());
}

}  // namespace

UserInputBatch::UserInputBatch(ByteWriter host, ByteWriter log, std::string sessionId,
                               Counter& telnetOut)
    : host_(std::move(host)),
      log_(std::move(log)),
      sessionId_(std::move(sessionId)),
      telnetOut_(telnetOut) {
    collectHost_ = [this](std::string_view bytes) -> Status {
        if (directHost_ != nullptr) {
            return (*directHost_)(bytes);
        }
        hostBytes_.append(bytes);
        return {};
    };
    collectLog_ = [this](std::string_view bytes) -> Status {
        if (directLog_ != nullptr) {
            return (*directLog_)(bytes);
        }
        logBytes_.append(bytes);
        return {};
    };
}

void UserInputBatch::flush() {
    if (!hostBytes_.empty()) {
        std::string bytes;
        bytes.swap(hostBytes_);
        Status written = host_(bytes);
        if (!written) {
            logFailure("Error writing to remote", sessionId_, written.error());
            // Counted when collected; nothing of it was sent.
            telnetOut_.fetch_sub(bytes.size(), std::memory_order_relaxed);
            trafficOutTotal.fetch_sub(bytes.size(), std::memory_order_relaxed);
        }
    }
    if (!logBytes_.empty()) {
        std::string bytes;
        bytes.swap(logBytes_);
        Status logged = log_(bytes);
        if (!logged) {
            logFailure("Error writing to log", sessionId_, logged.error());
        }
    }
}

void UserInputBatch::setDirect(const ByteWriter* host, const ByteWriter* log) {
    directHost_ = host;
    directLog_ = log;
}

}  // namespace halyx
