/*
 * Carries one SSH connection from an accepted socket to its end, driving libssh without blocking
 * from an event loop. start() hands the socket to libssh; socket events then feed stepHandshake()
 * until the key exchange is done, and an event poll after that. What the callbacks leave in
 * members is acted on by process() in a fixed order: register the login, start new channels, pull
 * input, flush output, notify, check for a disconnect, update the poll interest. inLibssh_
 * postpones a process() call made from inside libssh. handshakeFailed() and tearDown() set
 * tornDown_, after which process(), disconnect() and scheduleFlush() do nothing.
 */
#include "gateway/ssh/ssh_link.hpp"

#include <poll.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "common/host_port.hpp"
#include "common/text_format.hpp"
#include "gateway/registry/registry.hpp"
#include "gateway/ssh/channel_requests.hpp"
#include "gateway/ssh/libssh_handles.hpp"
#include "gateway/ssh/request_name_capture.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "net/lingering_close.hpp"
#include "net/peer_address.hpp"
#include "process/clock.hpp"
#include "process/lifecycle.hpp"
#include "process/settings.hpp"
#include "stats/counters.hpp"

namespace halyx {

namespace {

// Counts SshLink objects, not open connections: a link already torn down counts until its last
// reference goes.
std::atomic<size_t> liveLinks{0};
std::mutex linkSetMutex;
// The map is allocated once and never deleted, so a link destroyed late in process exit still
// finds it. Its weak pointers let a listed link die. Hold linkSetMutex while using it.
std::unordered_map<SshLink*, std::weak_ptr<SshLink>>& linkSet() {
    static auto* set = new std::unordered_map<SshLink*, std::weak_ptr<SshLink>>();
    return *set;
}

constexpr size_t flushBudgetPerTurn = 64 * 1024;
// A connection with this much output waiting is served after interactive ones.
constexpr size_t bulkOutputMark = 8 * 1024;
constexpr auto flushGrace = std::chrono::seconds(2);

// Returns an empty string when the key cannot be hashed; keysSeen_ then takes all such keys of a
// connection for one.
std::string keyFingerprint(ssh_key key) {
    unsigned char* hash = nullptr;
    size_t length = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != 0) {
        return "";
    }
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
    ssh_clean_pubkey_hash(&hash);
    std::string fingerprint = text != nullptr ? text : "";
    // Frees libssh's text after the copy above; null is accepted here, so a failed conversion
    // needs no branch.
    ssh_string_free_char(text);
    return fingerprint;
}

std::string displayUser(const std::string& user) {
    return user.empty() ? "<UNKNOWN>" : user;
}

}  // namespace

struct SshLink::Libssh {
    ssh_session session = nullptr;
    ssh_event event = nullptr;
    // libssh keeps a pointer to this table, not a copy, so it must live as long as the session.
    ssh_server_callbacks_struct serverCallbacks{};

    // libssh's callbacks: they only record what happened (process() acts).
    static SshLink& linkOf(void* userdata) { return *static_cast<SshLink*>(userdata); }
    static int onAuthPassword(ssh_session, const char* user, const char*, void* userdata);
    // Denying "none" makes the client go on to one of the methods that setUp() offers.
    static int onAuthNone(ssh_session, const char*, void*) { return SSH_AUTH_DENIED; }
    static int onAuthPubkey(ssh_session, const char* user, ssh_key_struct* key, char,
                            void* userdata);
    static ssh_channel onChannelOpenSession(ssh_session, void* userdata);
    static int onMessage(ssh_session, ssh_message message, void* userdata);
    static int onPollStart(socket_t, int, void* userdata);
    // The channel of ours that libssh's channel is, if any.
    static SessionChannel* channelOf(const SshLink& link, ssh_channel channel);
};

// Searches newChannels_ too, because a client can open a channel and send requests on it within
// one poll, before process() moves it to channels_. A null channel matches nothing.
SessionChannel* SshLink::Libssh::channelOf(const SshLink& link, ssh_channel channel) {
    for (const auto* list : {&link.channels_, &link.newChannels_}) {
        for (const SessionChannelPtr& candidate : *list) {
            if (channel != nullptr && candidate->libssh().channel == channel) {
                return candidate.get();
            }
        }
    }
    return nullptr;
}

// Afterwards the socket argument still holds the descriptor only if libssh did not take it, so
// exactly one side closes it, on success and on failure.
Status acceptOnSession(SshServer& server, ssh_session session, UniqueFd& socket) {
    int rc = ssh_bind_accept_fd(server.libssh().bind, session, socket.get());
    // libssh stores the descriptor part-way through the call and from then on
    // closes it with the session, also when the call then fails (a server
    // without host keys, for one): it changes hands exactly when libssh has it.
    if (ssh_get_fd(session) == socket.get()) {
        (void)socket.release();
    }
    if (rc != SSH_OK) {
        return makeError(ssh_get_error(server.libssh().bind));
    }
    return {};
}

bool SshLink::connected() const {
    return !tornDown_ && libssh_->session != nullptr;
}

size_t SshLink::liveCount() {
    return liveLinks.load();
}

// An entry can expire between this copy and its use, so callers must check what lock() returns.
std::vector<std::weak_ptr<SshLink>> SshLink::allLinks() {
    std::lock_guard lock(linkSetMutex);
    std::vector<std::weak_ptr<SshLink>> links;
    for (auto& [raw, weak] : linkSet()) {
        links.push_back(weak);
    }
    return links;
}

// fd_ is read from socket_ after the move, which works because socket_ is declared first in the
// class. fd_ keeps the number once setUp() has released socket_ to libssh.
SshLink::SshLink(EventLoop& loop, UniqueFd socket, SessionStarter onSession)
    : loop_(loop),
      socket_(std::move(socket)),
      fd_(socket_.get()),
      libssh_(std::make_unique<Libssh>()),
      onSession_(std::move(onSession)) {
    liveLinks.fetch_add(1);
}

// The ticket is still held here only when neither ending ran. The grace timer needs no cancelling:
// it has a weak pointer and finds the link gone.
SshLink::~SshLink() {
    if (waitingForChannel_) {
        pendingHandshakes().leave(pendingTicket_);
    }
    freeSession();
    {
        std::lock_guard lock(linkSetMutex);
        linkSet().erase(this);
    }
    liveLinks.fetch_sub(1);
}

// Fills in the id, peer address and log mode before setUp(), whose failures are logged with them.
// Null comes from a failed setUp(); if the first stepHandshake() fails, the link is still
// returned, with tornDown_ set.
std::shared_ptr<SshLink> SshLink::start(EventLoop& loop, SshServer& server, UniqueFd socket,
                                        SessionStarter onSession) {
    HALYX_ASSERT_ON_LOOP(loop);
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<SshLink> link(new SshLink(loop, std::move(socket), std::move(onSession)));
    {
        std::lock_guard lock(linkSetMutex);
        linkSet()[link.get()] = link;
    }
    link->sid_ = newSessionID();
    // Decided once: a connection that started before either mode was set goes on logging. The
    // HANDSHAKE FAILED lines are written whatever this says.
    link->suppressLogs_ = gracefulShutdownMode.load() != 0 || denyNewConnectionsMode.load() != 0;
    link->peerAddress_ = peerAddressText(link->fd_, &link->peerHost_);
    if (!link->suppressLogs_) {
        std::string host = link->peerHost_.empty() ? link->peerAddress_ : link->peerHost_;
        logf("%sINITIATE [%s] %s", prefixText(greenDotPrefix()).c_str(), link->sid_.c_str(),
             escapeForConsole(host).c_str());
    }
    countOne(sshConnectionsTotal);
    if (!link->setUp(server)) {
        return nullptr;
    }
    // Comes before the first step so that a failure in it finds the ticket and timer to drop. In
    // the other order, a link that had already ended would take a ticket and start a timer.
    link->enterWaitingForChannel();
    link->stepHandshake();
    return link;
}

// Each failing step goes through handshakeFailed(), which undoes the steps before it, so the
// caller only has to drop the link.
bool SshLink::setUp(SshServer& server) {
    captureChannelRequestNames();
    libssh_->session = ssh_new();
    if (libssh_->session == nullptr) {
        handshakeFailed("out of memory");
        return false;
    }
    Status accepted = acceptOnSession(server, libssh_->session, socket_);
    if (!accepted) {
        handshakeFailed(accepted.error().message);
        return false;
    }
    // From here libssh returns SSH_AGAIN instead of waiting for the client, which would stall the
    // other connections on this loop.
    ssh_set_blocking(libssh_->session, 0);

    ssh_server_callbacks_struct& callbacks = libssh_->serverCallbacks;
    callbacks.userdata = this;
    callbacks.auth_password_function = Libssh::onAuthPassword;
    callbacks.auth_none_function = Libssh::onAuthNone;
    callbacks.auth_pubkey_function = Libssh::onAuthPubkey;
    callbacks.channel_open_request_session_function = Libssh::onChannelOpenSession;
    // Records the size of the table, by which libssh tells which entries exist, so it must run
    // before the table is handed over.
    ssh_callbacks_init(&callbacks);
    ssh_set_server_callbacks(libssh_->session, &callbacks);

    ssh_set_message_callback(libssh_->session, Libssh::onMessage, this);
    // Keyboard-interactive has no callback set above and arrives in onMessage(). Public key is
    // offered although onAuthPubkey() denies each key: the offer is what brings it the keys to
    // log.
    ssh_set_auth_methods(libssh_->session, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY |
                                               SSH_AUTH_METHOD_INTERACTIVE);

    // The watch gets a weak pointer, so what keeps the link alive is self_. That cycle lasts until
    // one of the two endings resets it.
    std::weak_ptr<SshLink> weak = weak_from_this();
    Result<WatchId> watch = loop_.watch(fd_, EPOLLIN, [weak](uint32_t events) {
        if (auto self = weak.lock()) {
            self->onSocketEvents(events);
        }
    });
    if (!watch) {
        handshakeFailed(watch.error().message);
        return false;
    }
    watch_ = *watch;
    watching_ = true;
    interest_ = EPOLLIN;
    // The link lives as long as its session: the loop's watch keeps it.
    self_ = shared_from_this();
    loop_.addConnections(1);
    return true;
}

void SshLink::onSocketEvents(uint32_t) {
    HALYX_ASSERT_ON_LOOP(loop_);
    // An ending reached below resets self_, which may be the last other reference; without this
    // one the link would be destroyed while its own method runs.
    auto keepAlive = shared_from_this();
    if (tornDown_) {
        return;
    }
    if (!kexDone_) {
        stepHandshake();
        return;
    }
    inLibssh_ = true;
    // The result can be ignored because a broken connection also shows in the session's state,
    // which checkDisconnect() reads at the end of process().
    int rc = ssh_event_dopoll(libssh_->event, 0);
    inLibssh_ = false;
    (void)rc;
    process();
}

// Runs again on each socket event until the key exchange is done. With SSH_AGAIN it falls through
// to updateInterest(), so the next event can also be the socket becoming writable for a reply that
// is stuck.
void SshLink::stepHandshake() {
    HALYX_ASSERT_ON_LOOP(loop_);
    listenForChannelRequests(false);  // no session yet
    inLibssh_ = true;
    int rc = ssh_handle_key_exchange(libssh_->session);
    inLibssh_ = false;
    // authenticated_ counts as done too, since a login callback can run inside the key exchange
    // call.
    if (rc == SSH_OK || authenticated_) {
        kexDone_ = true;
        libssh_->event = ssh_event_new();
        // Ahead of the session, so its callback runs first in every poll.
        ssh_event_add_fd(libssh_->event, captureSwitchFd(), POLLIN, Libssh::onPollStart, this);
        ssh_event_add_session(libssh_->event, libssh_->session);
        // Packets that arrived with the end of the key exchange.
        inLibssh_ = true;
        ssh_event_dopoll(libssh_->event, 0);
        inLibssh_ = false;
        process();
        return;
    }
    if (rc == SSH_ERROR || ssh_get_status(libssh_->session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) {
        handshakeFailed(ssh_get_error(libssh_->session));
        return;
    }
    updateInterest();
}

// Sets two bounds on the time without a session channel: a ticket that a newcomer can push out,
// and the grace timer. leaveWaitingForChannel() lifts both.
void SshLink::enterWaitingForChannel() {
    waitingForChannel_ = true;
    std::weak_ptr<SshLink> weak = weak_from_this();
    EventLoop* loop = &loop_;
    // The callback posts to the link's own loop instead of ending the link in place, since only
    // that loop may touch the libssh session.
    pendingTicket_ = pendingHandshakes().enter([loop, weak] {
        postIfAlive(*loop, weak,
                    [](SshLink& link) { link.endWaitingForChannel(pendingHandshakeBoundText()); });
    });
    graceTimer_ = loop_.addTimerAfter(loginGraceTime, [weak] {
        if (auto self = weak.lock()) {
            // The timer has fired, so its id is cleared first; otherwise leaveWaitingForChannel()
            // would cancel a timer that no longer exists.
            self->graceTimer_ = 0;
            self->endWaitingForChannel(loginGraceExpiredText());
        }
    });
}

// Can be called repeatedly: the flag makes sure the ticket is given back once. The first accepted
// channel and both endings call it.
void SshLink::leaveWaitingForChannel() {
    if (!waitingForChannel_) {
        return;
    }
    waitingForChannel_ = false;
    pendingHandshakes().leave(pendingTicket_);
    if (graceTimer_ != 0) {
        loop_.cancelTimer(graceTimer_);
        graceTimer_ = 0;
    }
}

// A connection that has not opened a session channel in time, or was pushed
// out by a newcomer, ends as a failed handshake.
void SshLink::endWaitingForChannel(const std::string& why) {
    // A push-out that was posted just before a channel started or the link ended arrives too late
    // and is dropped here.
    if (!waitingForChannel_ || tornDown_) {
        return;
    }
    leaveWaitingForChannel();
    if (!registered_) {
        handshakeFailed(why);
        return;
    }
    // Logged in without a session channel: the record goes with the usual teardown.
    countOne(sshHandshakeFailedTotal);
    logf("%sTEARDOWN [%s] HANDSHAKE FAILED: %s", prefixText(yellowDotPrefix()).c_str(),
         sid_.c_str(), why.c_str());
    disconnect(false);
}

// The ending for a link without a registry record. self_.reset() may drop the loop's hold, so
// callers need a reference of their own and must return without going on.
void SshLink::handshakeFailed(const std::string& why) {
    leaveWaitingForChannel();
    countOne(sshHandshakeFailedTotal);
    logf("%sTEARDOWN [%s] HANDSHAKE FAILED: %s", prefixText(yellowDotPrefix()).c_str(),
         sid_.c_str(), escapeForConsole(why).c_str());
    tornDown_ = true;
    if (watching_) {
        // Once libssh has closed the descriptor, its number may already belong to another
        // connection, so unwatch() is told whether it is still this link's. This must be asked
        // before freeSession().
        bool stillOurs = libssh_->session != nullptr && ssh_get_fd(libssh_->session) == fd_;
        loop_.unwatch(watch_, stillOurs);
        watching_ = false;
    }
    freeSession();
    self_.reset();
}

// Accepts without reading the password. The user name is copied, as the pointer is libssh's; a
// null one becomes empty, which displayUser() shows as <UNKNOWN>.
int SshLink::Libssh::onAuthPassword(ssh_session, const char* user, const char*, void* userdata) {
    SshLink& link = linkOf(userdata);
    link.authUser_ = user != nullptr ? user : "";
    link.authMethod_ = "password";
    link.authenticated_ = true;
    return SSH_AUTH_SUCCESS;
}

// Logs each distinct key once and denies it, so the client moves on to its next key or method. A
// client that offers keys A, B and A again leaves two lines.
int SshLink::Libssh::onAuthPubkey(ssh_session, const char* user, ssh_key_struct* key, char,
                                  void* userdata) {
    SshLink& link = linkOf(userdata);
    std::string fingerprint = keyFingerprint(key);
    if (link.keysSeen_.insert(fingerprint).second) {
        const char* type = ssh_key_type_to_char(ssh_key_type(key));
        std::string line =
            strFormat("VALIDATE [%s] %s@%s %s:%s", link.sid_.c_str(), user != nullptr ? user : "",
                      link.peerAddress_.c_str(), quoteText(type != nullptr ? type : "").c_str(),
                      fingerprint.c_str());
        if (!link.suppressLogs_) {
            logf("%s%s", prefixText(blueDotPrefix()).c_str(), escapeForConsole(line).c_str());
        }
        // Kept even when console logs are suppressed, because the session receives keyLog_ in its
        // SessionStart.
        link.keyLog_.push_back(line);
    }
    return SSH_AUTH_DENIED;
}

// Returning null makes libssh refuse the channel. An accepted one only waits in newChannels_;
// process() starts its session once libssh has returned.
ssh_channel SshLink::Libssh::onChannelOpenSession(ssh_session, void* userdata) {
    SshLink& link = linkOf(userdata);
    if (!link.authenticated_ || link.tornDown_) {
        return nullptr;
    }
    ssh_channel channel = ssh_channel_new(link.libssh_->session);
    if (channel == nullptr) {
        return nullptr;
    }
    auto sessionChannel =
        std::make_shared<SessionChannel>(link.weak_from_this(), link.suppressLogs_);
    sessionChannel->libssh().channel = channel;
    // The callbacks must be in place before the channel is returned, since the client's next
    // requests may be read in this same poll.
    installChannelCallbacks(*sessionChannel);
    link.newChannels_.push_back(sessionChannel);
    return channel;
}

// A poll of the session starts: while a session of the connection takes break
// requests, listen to libssh for the names of the requests it reads now.
int SshLink::Libssh::onPollStart(socket_t, int, void* userdata) {
    listenForChannelRequests(linkOf(userdata).takesBreaks());
    return 0;
}

// Returning 0 tells libssh that the message has been dealt with, 1 makes it send its default
// reply. A branch that returns 0 must therefore have answered by itself.
int SshLink::Libssh::onMessage(ssh_session, ssh_message message, void* userdata) {
    SshLink& link = linkOf(userdata);
    int type = ssh_message_type(message);
    int subtype = ssh_message_subtype(message);
    if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_INTERACTIVE) {
        // Accepted at once, without asking anything.
        const char* user = ssh_message_auth_user(message);
        link.authUser_ = user != nullptr ? user : "";
        link.authMethod_ = "keyboard-interactive";
        link.authenticated_ = true;
        // The 0 says that the login is complete, not one step of several.
        ssh_message_auth_reply_success(message, 0);
        return 0;
    }
    if (type == SSH_REQUEST_CHANNEL_OPEN) {
        // Only session channels are served; libssh can refuse with reason 1 only.
        if (ssh_message_reply_default(message) != SSH_OK) {
            logf("%sError rejecting channel: %s", prefixText(warnPrefix()).c_str(),
                 ssh_get_error(link.libssh_->session));
        }
        return 0;
    }
    if (type == SSH_REQUEST_CHANNEL) {
        // libssh names the request only in its log line of this packet.
        std::optional<CapturedChannelRequest> captured = takeCapturedChannelRequest();
        if (subtype == SSH_CHANNEL_REQUEST_WINDOW_CHANGE) {
            // Handled by the channel's window-change callback already.
            ssh_message_channel_request_reply_success(message);
            return 0;
        }
        // A request on a channel that is not ours, or one that answerUnknownRequest() turns down,
        // falls through to the default refusal. Without a captured name it is asked with an empty
        // one.
        SessionChannel* channel = channelOf(link, ssh_message_channel_request_channel(message));
        if (subtype == SSH_CHANNEL_REQUEST_UNKNOWN && channel != nullptr &&
            answerUnknownRequest(*channel, captured ? captured->name : "")) {
            ssh_message_channel_request_reply_success(message);
            return 0;
        }
    }
    // Everything else is refused with libssh's default answer: global requests
    // (port forwards) that want a reply get a failure, other requests likewise.
    // (libssh's global-request callback path leaks the request's strings, so
    // global requests come here through the message queue instead.)
    return 1;
}

bool SshLink::takesBreaks() const {
    for (const auto* list : {&channels_, &newChannels_}) {
        for (const SessionChannelPtr& channel : *list) {
            if (channel->takesBreaks()) {
                return true;
            }
        }
    }
    return false;
}

// Several calls in one turn share a single posted process().
void SshLink::scheduleFlush() {
    HALYX_ASSERT_ON_LOOP(loop_);
    if (flushScheduled_ || tornDown_) {
        return;
    }
    flushScheduled_ = true;
    std::weak_ptr<SshLink> weak = weak_from_this();
    loop_.post([weak] {
        if (auto self = weak.lock()) {
            // Cleared before process() runs, so that process() can schedule a further turn;
            // cleared afterwards, such a request would be lost.
            self->flushScheduled_ = false;
            self->process();
        }
    });
}

// Only queues the channel, so it can be called from within a libssh callback; process() does the
// reading. A channel queued twice is pulled twice.
void SshLink::schedulePull(const SessionChannelPtr& channel) {
    HALYX_ASSERT_ON_LOOP(loop_);
    pullRequests_.push_back(channel);
    scheduleFlush();
}

void SshLink::process() {
    HALYX_ASSERT_ON_LOOP(loop_);
    if (tornDown_) {
        return;
    }
    // Called from a callback: working on the session now would re-enter libssh, so the work moves
    // to a later turn.
    if (inLibssh_) {
        scheduleFlush();
        return;
    }
    if (!handshakeHandled_ && authenticated_) {
        handshakeHandled_ = true;
        completeHandshake();
        if (tornDown_) {
            return;
        }
    }
    // Stays false when completeHandshake() found no usable target. Channels opened by then remain
    // in newChannels_ until tearDown() marks them dead.
    if (registered_) {
        startAcceptedChannels();
    }
    for (auto& channel : pullRequests_) {
        inLibssh_ = true;
        channel->pullPausedInput();
        inLibssh_ = false;
    }
    pullRequests_.clear();
    flushAll();
    for (size_t i = 0; i < channels_.size(); ++i) {
        // notify() calls out to the session; the index and this extra reference stay valid even if
        // channels_ changes meanwhile.
        SessionChannelPtr channel = channels_[i];
        channel->notify();
        if (tornDown_) {
            return;
        }
    }
    checkDisconnect();
    if (!tornDown_) {
        updateInterest();
    }
}

// Runs once, on the first process() after the login was accepted, and makes the connection visible
// in the registry.
void SshLink::completeHandshake() {
    auto record = std::make_shared<Connection>();
    record->ID = sid_;
    record->userName = authUser_;
    record->hostName = peerAddress_;
    record->cancelCtx = std::make_shared<CancelToken>();
    record->startTime = steadyNow();
    record->startWallTime = wallNow();
    record->setLastActivityTime(record->startTime);
    record->loop = &loop_;
    record->sshConn = weak_from_this();
    record->emacsKeymapEnabled = settings.keymapByDefault;
    record->shareableUsername = newShareableUsername();

    Result<ParsedTarget> target = parseHostPort(settings.telnetHostPort);
    if (!target) {
        logf("%sError parsing default TELNET target: %s", prefixText(warnPrefix()).c_str(),
             target.error().message.c_str());
        // Nothing is registered yet and record_ is still null, which tearDown() allows for.
        disconnect(false);
        return;
    }
    record->targetHost = target->host;
    record->targetPort = target->port;

    // Comes after the record is filled in, target included, because other code can find it from
    // here on.
    registerConnection(record);
    record_ = record;
    registered_ = true;

    std::string line =
        strFormat("VALIDATE [%s] %s@%s \"ssh\":%s", sid_.c_str(), displayUser(authUser_).c_str(),
                  peerAddress_.c_str(), authMethod_.c_str());
    if (!suppressLogs_) {
        logf("%s%s", prefixText(blueDotPrefix()).c_str(), escapeForConsole(line).c_str());
    }
    // Added before startAcceptedChannels() runs, so even the first session's copy of the log
    // includes the login.
    keyLog_.push_back(line);
}

void SshLink::startAcceptedChannels() {
    if (newChannels_.empty()) {
        return;
    }
    std::vector<SessionChannelPtr> accepted;
    // Empties newChannels_ before onSession_ runs, so that each channel is started once.
    accepted.swap(newChannels_);
    leaveWaitingForChannel();
    for (auto& channel : accepted) {
        channels_.push_back(channel);
        currentChannel_ = channel;
        {
            // The record is already in the registry, where other threads may read it under this
            // mutex.
            std::lock_guard lock(connectionsMutex);
            record_->hasChannel = true;
        }
        if (onSession_) {
            onSession_(SessionStart{record_, channel, keyLog_});
        }
    }
}

// Shares one budget of 65,536 bytes among the channels in list order. If drain() keeps to what it
// is given, channels with 50,000 and 30,000 bytes queued send 50,000 and 15,536, and the remaining
// 14,464 wait for the next turn.
void SshLink::flushAll() {
    if (libssh_->session == nullptr) {
        return;
    }
    inLibssh_ = true;
    size_t budget = flushBudgetPerTurn;
    bool more = false;
    for (auto& channel : channels_) {
        size_t sent = channel->drain(budget);
        budget -= std::min(budget, sent);
        // Another turn is asked for only when the budget ran out. A channel that stopped with
        // budget left is waiting for the client, and rescheduling it would keep the loop spinning.
        if (!channel->fullySent() && budget == 0) {
            more = true;
        }
    }
    inLibssh_ = false;
    if (more) {
        scheduleFlush();  // come back on a later turn so others get their share
    }
}

void SshLink::updateInterest() {
    if (!watching_ || libssh_->session == nullptr) {
        return;
    }
    bool bulk = false;
    for (const auto& channel : channels_) {
        // Exactly 8,192 queued bytes still count as interactive; one more makes the whole
        // connection bulk.
        if (channel->queuedBytes() > bulkOutputMark) {
            bulk = true;
        }
    }
    loop_.setWatchBulk(watch_, bulk);
    uint32_t wanted = EPOLLIN;
    // EPOLLOUT is asked for only while libssh holds unsent bytes; otherwise a writable socket
    // would wake the loop with nothing to write.
    if (ssh_get_poll_flags(libssh_->session) & SSH_WRITE_PENDING) {
        wanted |= EPOLLOUT;
    }
    if (wanted != interest_) {
        loop_.modifyWatch(watch_, wanted);
        interest_ = wanted;
    }
}

// Sets flags and leaves the teardown to a later process(), so sessions can call it from within
// notify().
void SshLink::disconnect(bool afterFlush) {
    HALYX_ASSERT_ON_LOOP(loop_);
    if (tornDown_) {
        return;
    }
    // A pending request can only become more urgent: at-once after after-flush drops the wait,
    // while after-flush after at-once changes nothing.
    if (disconnectRequested_ && (!afterFlush || !disconnectAfterFlush_)) {
        if (!afterFlush && disconnectAfterFlush_) {
            disconnectAfterFlush_ = false;
            scheduleFlush();
        }
        return;
    }
    disconnectRequested_ = true;
    disconnectAfterFlush_ = afterFlush;
    if (afterFlush) {
        std::weak_ptr<SshLink> weak = weak_from_this();
        // Clearing the flag turns the request into an at-once one, so a client that stops reading
        // cannot hold the connection open.
        disconnectTimer_ = loop_.addTimerAfter(flushGrace, [weak] {
            if (auto self = weak.lock()) {
                self->disconnectAfterFlush_ = false;
                self->process();
            }
        });
    }
    scheduleFlush();
}

// Decides between waiting, handshakeFailed() and tearDown(). The wait for output applies only to
// an after-flush request with the client still there; an at-once request also skips the exit
// status and close of open channels.
void SshLink::checkDisconnect() {
    bool peerGone = libssh_->session == nullptr || ssh_is_connected(libssh_->session) == 0 ||
                    (ssh_get_status(libssh_->session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
    if (!peerGone && disconnectRequested_ && disconnectAfterFlush_) {
        bool everythingSent = true;
        for (auto& channel : channels_) {
            if (!channel->fullySent()) {
                everythingSent = false;
            }
        }
        // Empty channel queues are not enough: libssh may still hold encrypted bytes that the
        // socket has not taken.
        if (ssh_get_poll_flags(libssh_->session) & SSH_WRITE_PENDING) {
            everythingSent = false;
        }
        if (!everythingSent) {
            return;
        }
        // True once at most. The pass after it waits until those last packets are out, then gets
        // false here and goes on to tearDown().
        if (closeChannelsBeforeDisconnect()) {
            return;  // their exit status and close go out first
        }
    }
    if (!peerGone && !disconnectRequested_) {
        return;
    }
    // The client left before logging in, so there is no record to remove. If we asked for the
    // disconnect, tearDown() handles it even without a record.
    if (!registered_ && peerGone && !disconnectRequested_) {
        handshakeFailed(libssh_->session != nullptr ? ssh_get_error(libssh_->session)
                                                    : "connection closed");
        return;
    }
    tearDown();
}

// Sessions whose shell request was accepted and whose channel is still open
// when the connection is ended from our side (a kill, a limit, a shutdown)
// get their exit status and close
// before the connection goes, so clients learn how the session ended.
// Returns true when it sent any, once.
bool SshLink::closeChannelsBeforeDisconnect() {
    if (channelsClosedForDisconnect_) {
        return false;
    }
    channelsClosedForDisconnect_ = true;
    bool sent = false;
    inLibssh_ = true;
    for (auto& channel : channels_) {
        // A shell request that has no answer yet counts as not run.
        bool sessionRan = channel->sessionStarted.value_or(false);
        if (sessionRan && !channel->closeSent() && !channel->clientGone()) {
            channel->closeNow();
            sent = true;
        }
    }
    inLibssh_ = false;
    if (sent) {
        // Makes sure checkDisconnect() runs again even if the client sends nothing more.
        scheduleFlush();
    }
    return sent;
}

// Ends the link once. tornDown_ is set first, so anything the steps below call back into finds
// process() and disconnect() inert. The caller must hold a reference, as self_ is dropped at the
// end.
void SshLink::tearDown() {
    HALYX_ASSERT_ON_LOOP(loop_);
    if (tornDown_) {
        return;
    }
    tornDown_ = true;
    leaveWaitingForChannel();
    if (disconnectTimer_ != 0) {
        loop_.cancelTimer(disconnectTimer_);
    }
    if (record_) {
        record_->cancelFunc();
    }
    // Asked while the session still exists, and used twice: a dup() of a number that had been
    // reused would hold another connection open.
    bool stillOurs = libssh_->session != nullptr && ssh_get_fd(libssh_->session) == fd_;
    if (watching_) {
        loop_.unwatch(watch_, stillOurs);
        watching_ = false;
    }
    for (auto& channel : channels_) {
        // Must come before freeSession(), because ssh_free() releases the session's channels and
        // their pointers dangle after that.
        channel->markDead();
    }
    for (auto& channel : newChannels_) {
        channel->markDead();
    }
    // A second descriptor keeps the connection open past libssh's close, so
    // it can end without a reset that would lose the last bytes sent.
    UniqueFd lingering(stillOurs ? ::dup(fd_) : -1);
    listenForChannelRequests(false);
    if (libssh_->session != nullptr && ssh_is_connected(libssh_->session)) {
        ssh_disconnect(libssh_->session);
    }
    freeSession();
    closeLingering(loop_, std::move(lingering));
    if (record_) {
        bool fireShutdown = false;
        {
            std::lock_guard lock(connectionsMutex);
            removeConnectionLocked(sid_);
            // Removal and the empty test share one lock, so when the last two links end on
            // different loops, only the second sees an empty registry and fires.
            if (gracefulShutdownMode.load() != 0 && connections.empty()) {
                fireShutdown = true;
            }
        }
        // Called after the mutex is released, so the shutdown code can take it.
        if (fireShutdown) {
            fireGracefulShutdownFromTeardown();
        }
        if (!suppressLogs_) {
            Result<HostPort> split = splitHostPort(record_->hostName);
            if (split) {
                logf("%sTEARDOWN [%s] %s@%s", prefixText(yellowDotPrefix()).c_str(), sid_.c_str(),
                     escapeForConsole(displayUser(record_->userName)).c_str(), split->host.c_str());
            } else {
                logf("%sTEARDOWN [%s] %s@<UNKNOWN>", prefixText(yellowDotPrefix()).c_str(),
                     sid_.c_str(), escapeForConsole(displayUser(record_->userName)).c_str());
            }
        }
    }
    // Let sessions see the end of their channels.
    for (auto& channel : channels_) {
        channel->notify();
    }
    telnetConn.reset();
    if (self_) {
        loop_.addConnections(-1);
    }
    // This may release the last hold on the link, so nothing may use its members afterwards.
    self_.reset();
}

// Both endings call this and the destructor calls it again; the nulled pointers make the repeat do
// nothing. event is still null if the key exchange never finished.
void SshLink::freeSession() {
    if (libssh_->event != nullptr) {
        ssh_event_remove_fd(libssh_->event, captureSwitchFd());
        if (libssh_->session != nullptr) {
            // The session must leave the event while both exist, so ssh_free() comes last. The
            // capture descriptor above is only taken out of the event, not closed.
            ssh_event_remove_session(libssh_->event, libssh_->session);
        }
        ssh_event_free(libssh_->event);
        libssh_->event = nullptr;
    }
    if (libssh_->session != nullptr) {
        ssh_free(libssh_->session);
        libssh_->session = nullptr;
    }
}

}  // namespace halyx
