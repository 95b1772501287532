// The SSH listening sockets and their accept loops.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/unique_fd.hpp"

namespace halyx {

// Opens a TCP listening socket (backlog 4096, non-blocking) on an --ssh-addr
// value: "host:port", "[v6]:port", or ":port" for every address of both
// families through one IPv6 socket (IPv4 alone where the host has no IPv6).
Result<UniqueFd> openListeningSocket(const std::string& address);

// The port a listening socket is bound to.
int boundPort(int fd);

// Called on the listener's loop for each accepted connection (non-blocking,
// close-on-exec, TCP no-delay on).
using AcceptHandler = std::function<void(UniqueFd connection)>;

// Told once about each listener that has started accepting: the host part of
// its address (empty for every interface) and its bound port. The discovery
// layer above announces listeners through it (mDNS); startup installs it.
using ListenerAnnouncer = std::function<void(const std::string& listenHost, int port)>;
void setListenerAnnouncer(ListenerAnnouncer announcer);

struct ListenerState;

// Accepts on its own loop until stopped. On an accept error: during a graceful
// shutdown the listener ends; otherwise acceptErrorsTotal grows and the error
// is logged. Running out of descriptors pauses accepting for 100 ms and logs
// at most one line a second, so a full process does not spin.
class Listener {
public:
    Listener(EventLoop& loop, std::string address, UniqueFd socket, AcceptHandler onAccept);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Starts watching the socket (posts to the loop).
    void start();
    // Stops accepting and closes the socket (posts to the loop).
    void stop();
    const std::string& address() const;
    int port() const;

private:
    std::shared_ptr<ListenerState> state_;
};

}  // namespace halyx
