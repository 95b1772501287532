#include "gateway/ssh/session_channel.hpp"

#include <algorithm>

#include "gateway/ssh/libssh_handles.hpp"
#include "gateway/ssh/request_name_capture.hpp"
#include "gateway/ssh/ssh_link.hpp"

namespace halyx {

namespace {

// Everything of a channel runs on its connection's loop.
void assertOnOwnLoop(const std::weak_ptr<SshLink>& link) {
#ifdef HALYX_ASSERTIONS
    if (auto owner = link.lock()) {
        HALYX_ASSERT_ON_LOOP(owner->loop());
    }
#else
    (void)link;
#endif
}

Error endOfFile() {
    return makeError("EOF", ErrorKind::endOfFile);
}

}  // namespace

SessionChannel::SessionChannel(std::weak_ptr<SshLink> link, bool suppressLogs)
    : link_(std::move(link)), libssh_(std::make_unique<Libssh>()), suppressLogs_(suppressLogs) {}

SessionChannel::~SessionChannel() = default;

Status SessionChannel::write(std::string_view bytes) {
    assertOnOwnLoop(link_);
    if (closeRequested_ || remoteClosed_ || dead_) {
        return endOfFile();
    }
    if (bytes.empty()) {
        return {};
    }
    // The client sees a byte stream: consecutive writes may share a packet, so
    // a small write joins the one before it (never the one partly sent).
    bool tailIsFree = queue_.size() > 1 || (queue_.size() == 1 && headOffset_ == 0);
    if (tailIsFree && queue_.back().size() + bytes.size() <= coalesceLimit) {
        queue_.back().append(bytes);
    } else {
        queue_.emplace_back(bytes);
    }
    queuedBytes_ += bytes.size();
    if (queuedBytes_ > outputDrainedMark) {
        wasAboveMark_ = true;
    }
    // Sent when the loop runs its posted work: right after this turn's
    // interactive events, before its bulk ones, so an echo never waits behind
    // bulk output, and several writes of one turn share their packets.
    if (auto owner = link_.lock()) {
        owner->scheduleFlush();
    }
    return {};
}

Status SessionChannel::close() {
    assertOnOwnLoop(link_);
    if (closeRequested_ || dead_) {
        return endOfFile();
    }
    closeRequested_ = true;
    if (auto owner = link_.lock()) {
        owner->scheduleFlush();
    }
    return {};
}

std::string SessionChannel::takeInput() {
    assertOnOwnLoop(link_);
    std::string taken;
    uint64_t untilBreak = breaksAt_.empty() ? inbox_.size() : breaksAt_.front() - takenBytes_;
    if (untilBreak >= inbox_.size()) {
        taken.swap(inbox_);
    } else {
        taken.assign(inbox_, 0, untilBreak);
        inbox_.erase(0, untilBreak);
    }
    takenBytes_ += taken.size();
    if (heldByLibssh_ > 0 && !inputPaused_ && !dead_) {
        if (auto owner = link_.lock()) {
            owner->schedulePull(shared_from_this());
        }
    }
    return taken;
}

bool SessionChannel::takeBreak() {
    if (breaksAt_.empty() || breaksAt_.front() != takenBytes_) {
        return false;
    }
    breaksAt_.pop_front();
    return true;
}

void SessionChannel::refuseBreaks() {
    refusesBreaks_ = true;
    breaksAt_.clear();
}

bool SessionChannel::onBreakRequest() {
    if (!takesBreaks()) {
        return false;
    }
    breaksAt_.push_back(takenBytes_ + inbox_.size() + heldByLibssh_);
    inputEvent_ = true;
    return true;
}

void SessionChannel::setInputPaused(bool paused) {
    assertOnOwnLoop(link_);
    if (inputPaused_ == paused) {
        return;
    }
    inputPaused_ = paused;
    if (!paused) {
        if (auto owner = link_.lock()) {
            owner->schedulePull(shared_from_this());
        }
    }
}

void SessionChannel::putSessionStarted(bool value) {
    if (sessionStarted.has_value()) {
        return;
    }
    sessionStarted = value;
    if (onSessionStarted) {
        auto callback = std::move(onSessionStarted);
        onSessionStarted = nullptr;
        callback(value);
    }
}

int SessionChannel::onData(const void* data, uint32_t length) {
    // libssh offers all it holds for the channel, each time.
    if (inputPaused_ || dead_) {
        heldByLibssh_ = length;
        return 0;
    }
    size_t room = inbox_.size() < inputLimit ? inputLimit - inbox_.size() : 0;
    size_t taken = std::min<size_t>(room, length);
    heldByLibssh_ = length - taken;
    if (taken > 0) {
        inbox_.append(static_cast<const char*>(data), taken);
        inputEvent_ = true;
    }
    return static_cast<int>(taken);
}

size_t SessionChannel::drain(size_t budget) {
    assertOnOwnLoop(link_);
    size_t sent = 0;
    while (!queue_.empty() && !dead_ && sent < budget) {
        if (remoteClosed_) {
            queue_.clear();
            queuedBytes_ = 0;
            headOffset_ = 0;
            break;
        }
        uint32_t window = ssh_channel_window_size(libssh_->channel);
        if (window == 0) {
            break;
        }
        const std::string& head = queue_.front();
        size_t left = head.size() - headOffset_;
        size_t chunk = std::min<size_t>({left, window, budget - sent});
        // libssh formats no log lines for the packets it builds here; a poll
        // inside the write listens again before it reads anything.
        listenForChannelRequests(false);
        int written = ssh_channel_write(libssh_->channel, head.data() + headOffset_,
                                        static_cast<uint32_t>(chunk));
        if (written < 0) {
            // The channel failed: what is queued can never be sent.
            queue_.clear();
            queuedBytes_ = 0;
            headOffset_ = 0;
            remoteClosed_ = true;
            inputEvent_ = true;
            break;
        }
        if (written == 0) {
            break;
        }
        sent += static_cast<size_t>(written);
        queuedBytes_ -= static_cast<size_t>(written);
        headOffset_ += static_cast<size_t>(written);
        if (headOffset_ == head.size()) {
            queue_.pop_front();
            headOffset_ = 0;
        }
    }
    if (wasAboveMark_ && queuedBytes_ <= outputDrainedMark) {
        wasAboveMark_ = false;
        drainedEvent_ = true;
    }
    if (queue_.empty() && closeRequested_ && !closeSent_ && !dead_ && !remoteClosed_) {
        closeNow();
    }
    return sent;
}

void SessionChannel::closeNow() {
    if (closeSent_ || dead_ || remoteClosed_) {
        return;
    }
    closeRequested_ = true;
    ssh_channel_request_send_exit_status(libssh_->channel, exitStatus_);
    ssh_channel_close(libssh_->channel);
    closeSent_ = true;
}

void SessionChannel::notify() {
    auto keepAlive = shared_from_this();
    if (drainedEvent_) {
        drainedEvent_ = false;
        if (onDrained) {
            onDrained();
        }
    }
    if (inputEvent_) {
        inputEvent_ = false;
        if (onInput) {
            onInput();
        }
    }
}

void SessionChannel::markDead() {
    if (dead_) {
        return;
    }
    dead_ = true;
    libssh_->channel = nullptr;
    queue_.clear();
    queuedBytes_ = 0;
    headOffset_ = 0;
    inputEvent_ = true;
}

void SessionChannel::pullPausedInput() {
    assertOnOwnLoop(link_);
    if (dead_ || inputPaused_ || remoteClosed_) {
        return;
    }
    char buffer[4096];
    while (inbox_.size() < inputLimit) {
        size_t want = std::min(sizeof buffer, inputLimit - inbox_.size());
        int n =
            ssh_channel_read_nonblocking(libssh_->channel, buffer, static_cast<uint32_t>(want), 0);
        if (n <= 0) {
            heldByLibssh_ = 0;  // nothing left with libssh
            break;
        }
        inbox_.append(buffer, static_cast<size_t>(n));
        heldByLibssh_ -= std::min<uint64_t>(heldByLibssh_, static_cast<uint64_t>(n));
        inputEvent_ = true;
    }
}

}  // namespace halyx
