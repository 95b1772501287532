// One SSH session channel on its connection's loop: the ordered output queue
// that every writer appends whole writes to, the input received from the
// client, and the state its request handler keeps.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "gateway/registry/connection.hpp"

namespace halyx {

class SshLink;

class SessionChannel : public std::enable_shared_from_this<SessionChannel> {
public:
    // The SSH side attaches libssh's channel (libssh()) before anybody writes.
    SessionChannel(std::weak_ptr<SshLink> link, bool suppressLogs);
    ~SessionChannel();
    SessionChannel(const SessionChannel&) = delete;
    SessionChannel& operator=(const SessionChannel&) = delete;

    // Everything runs on the owning loop.

    // Appends one whole write. Fails with end of file once the client has
    // closed the channel or the connection is gone, and once we closed it.
    Status write(std::string_view bytes);
    // Closes the channel once everything written before has been sent.
    // A second close fails with end of file.
    Status close();
    // The "exit-status" the client gets right before the channel closes: 0
    // when the host ended the session or the user chose Disconnect, 1 (the
    // default) for every other end.
    void setExitStatus(int status) { exitStatus_ = status; }
    // Sends the exit status and the close now, whatever is still queued (the
    // connection is about to go).
    void closeNow();
    size_t queuedBytes() const { return queuedBytes_; }
    bool closed() const { return closeRequested_ || remoteClosed_ || dead_; }
    bool clientGone() const { return remoteClosed_ || dead_; }

    // Input the client sent and nobody has taken yet, up to its next break
    // request; inputEnded once the client sent end of file or closed the
    // channel.
    std::string takeInput();
    // Whether a break request comes next in the input (it is taken then).
    bool takeBreak();
    // Whether the client's break requests join its input: from the accepted
    // shell request until the input ends or the session refuses them (a
    // monitor, or a session whose host no longer reads the user's input),
    // which drops those waiting.
    bool takesBreaks() const {
        return sessionStarted.value_or(false) && !refusesBreaks_ && !inputEnded();
    }
    void refuseBreaks();
    bool inputEnded() const { return remoteEof_ || remoteClosed_ || dead_; }
    // Called (on the loop, outside libssh) when input arrived or ended.
    std::function<void()> onInput;
    // Called when the output queue has drained below the backpressure mark.
    std::function<void()> onDrained;
    // While set, the client's data is left with libssh (its window closes).
    void setInputPaused(bool paused);

    // The request handler's answer to the session: true for a shell request,
    // false when it refused the session; only the first value counts.
    std::optional<bool> sessionStarted;
    std::function<void(bool)> onSessionStarted;
    void putSessionStarted(bool value);

    bool suppressLogs() const { return suppressLogs_; }
    std::shared_ptr<SshLink> link() const { return link_.lock(); }

    // Called by the link.
    int onData(const void* data, uint32_t length);
    // A break request from the client: false when the session takes none.
    // It follows every byte the client sent before it, those libssh still
    // keeps while the input is paused included.
    bool onBreakRequest();
    void onRemoteEof() {
        remoteEof_ = true;
        inputEvent_ = true;
    }
    void onRemoteClose() {
        remoteClosed_ = true;
        inputEvent_ = true;
    }
    // Sends what the window allows, up to budget bytes; returns bytes sent.
    size_t drain(size_t budget);
    // Runs deferred notifications (input, drained). Outside libssh only.
    void notify();
    // The connection is gone: the handle is no longer valid.
    void markDead();
    bool dead() const { return dead_; }
    bool wantsFlushBeforeClose() const { return closeRequested_ && !closeSent_; }
    bool fullySent() const { return queue_.empty(); }
    bool closeSent() const { return closeSent_; }
    // Pulls input libssh kept while input was paused or the inbox was full.
    void pullPausedInput();

    static constexpr size_t inputLimit = 64 * 1024;
    static constexpr size_t coalesceLimit = 32 * 1024;
    static constexpr size_t outputDrainedMark = 64 * 1024;

    // libssh's channel and the callback table installed on it, for the SSH
    // side's own files (gateway/ssh/libssh_handles.hpp); no channel once dead.
    struct Libssh;
    Libssh& libssh() { return *libssh_; }

private:
    std::weak_ptr<SshLink> link_;
    std::unique_ptr<Libssh> libssh_;
    bool suppressLogs_;
    std::deque<std::string> queue_;
    size_t headOffset_ = 0;
    size_t queuedBytes_ = 0;
    bool closeRequested_ = false;
    bool closeSent_ = false;
    int exitStatus_ = 1;
    bool remoteEof_ = false;
    bool remoteClosed_ = false;
    bool dead_ = false;
    bool inputPaused_ = false;
    // Bytes of input libssh holds that were offered and not taken (paused, or
    // the inbox was full): it offers them again only with the next packet,
    // which may never come once the client's window is used up, so they are
    // pulled instead.
    uint64_t heldByLibssh_ = 0;
    bool inputEvent_ = false;
    bool drainedEvent_ = false;
    bool wasAboveMark_ = false;
    std::string inbox_;
    // Positions in the client's byte stream: bytes taken so far (the inbox
    // follows, then what libssh holds), and where each waiting break falls.
    uint64_t takenBytes_ = 0;
    std::deque<uint64_t> breaksAt_;
    bool refusesBreaks_ = false;
};

using SessionChannelPtr = std::shared_ptr<SessionChannel>;

}  // namespace halyx
