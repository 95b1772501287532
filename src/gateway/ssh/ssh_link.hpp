// One SSH connection on its loop: the libssh server session, its channels,
// the handshake, registration, and the teardown.
//
// Only the owning loop touches the libssh session. libssh callbacks only
// record what happened; the loop acts on it after libssh returns (process()).
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gateway/registry/connection.hpp"
#include "gateway/ssh/pending_handshakes.hpp"
#include "gateway/ssh/session_channel.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/unique_fd.hpp"

namespace halyx {

class SshServer;
class StreamSocket;

// What a new session channel needs from the front end.
struct SessionStart {
    ConnectionPtr record;
    SessionChannelPtr channel;
    std::vector<std::string> keyLog;
};
using SessionStarter = std::function<void(SessionStart)>;

class SshLink : public std::enable_shared_from_this<SshLink> {
public:
    // Takes an accepted connection on this loop (loop thread only).
    // The server and the loop outlive the link. Returns null when the
    // connection failed at once (logged as a failed handshake).
    static std::shared_ptr<SshLink> start(EventLoop& loop, SshServer& server, UniqueFd socket,
                                          SessionStarter onSession);
    ~SshLink();
    SshLink(const SshLink&) = delete;
    SshLink& operator=(const SshLink&) = delete;

    EventLoop& loop() { return loop_; }
    const std::string& sessionId() const { return sid_; }
    ConnectionPtr record() const { return record_; }
    bool connected() const;
    // The session channel most recently accepted (null before the first).
    SessionChannelPtr currentChannel() const { return currentChannel_; }

    // Closes the SSH connection: at once, or once every queued write has been
    // sent (at most 2 seconds later). The teardown follows.
    void disconnect(bool afterFlush);

    // Whether a session of the connection takes the client's break requests.
    bool takesBreaks() const;

    // The SSH connection's TELNET socket, for window-size reports.
    std::shared_ptr<StreamSocket> telnetConn;

    // Called by channels: flush queued writes soon, on the loop.
    void scheduleFlush();
    void schedulePull(const SessionChannelPtr& channel);

    // Links alive in this process, and a snapshot of them (for stopping).
    static size_t liveCount();
    static std::vector<std::weak_ptr<SshLink>> allLinks();

private:
    // libssh's session, its event and callback table, and the callbacks.
    struct Libssh;

    SshLink(EventLoop& loop, UniqueFd socket, SessionStarter onSession);
    bool setUp(SshServer& server);
    void onSocketEvents(uint32_t events);
    void process();
    void stepHandshake();
    void completeHandshake();
    void handshakeFailed(const std::string& why);
    // The bounds on connections without a session channel yet.
    void enterWaitingForChannel();
    void leaveWaitingForChannel();
    void endWaitingForChannel(const std::string& why);
    void startAcceptedChannels();
    void flushAll();
    void updateInterest();
    void checkDisconnect();
    bool closeChannelsBeforeDisconnect();
    void tearDown();
    void freeSession();

    EventLoop& loop_;
    UniqueFd socket_;  // ours until libssh holds it (then libssh closes it)
    int fd_;           // its number, to tell whether libssh still holds it
    WatchId watch_ = 0;
    bool watching_ = false;
    uint32_t interest_ = 0;
    std::unique_ptr<Libssh> libssh_;
    SessionStarter onSession_;

    std::string sid_;
    std::string peerAddress_;  // host:port
    std::string peerHost_;
    bool suppressLogs_ = false;
    bool kexDone_ = false;
    bool authenticated_ = false;
    bool registered_ = false;
    bool tornDown_ = false;
    bool inLibssh_ = false;
    bool flushScheduled_ = false;
    std::string authUser_;
    std::string authMethod_ = "unknown";
    std::vector<std::string> keyLog_;
    std::set<std::string> keysSeen_;

    ConnectionPtr record_;
    std::vector<SessionChannelPtr> channels_;
    std::vector<SessionChannelPtr> newChannels_;
    SessionChannelPtr currentChannel_;
    std::vector<SessionChannelPtr> pullRequests_;
    bool disconnectRequested_ = false;
    bool disconnectAfterFlush_ = false;
    bool channelsClosedForDisconnect_ = false;
    TimerId disconnectTimer_ = 0;

    bool waitingForChannel_ = false;
    PendingHandshakes::Ticket pendingTicket_ = 0;
    TimerId graceTimer_ = 0;

    bool handshakeHandled_ = false;
    std::shared_ptr<SshLink> self_;  // the loop's hold on a live link
};

}  // namespace halyx
