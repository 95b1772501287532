// One mDNS responder: publishes one service instance on one interface and
// answers queries for it on its own thread until it is stopped, then sends its
// goodbye (the records again with a time to live of zero).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "discovery/mdns_interfaces.hpp"
#include "discovery/mdns_service.hpp"

namespace halyx {

struct MdnsResponderState;

class MdnsResponder {
public:
    // Opens the interface's mDNS socket and starts the responder's thread.
    static Result<std::unique_ptr<MdnsResponder>> start(const NetInterface& interface,
                                                        const MdnsService& service);
    // Stops the responder (with its goodbye) and waits for that, at most 2 s.
    ~MdnsResponder();
    MdnsResponder(const MdnsResponder&) = delete;
    MdnsResponder& operator=(const MdnsResponder&) = delete;

    // Asks the thread to send the goodbye and end; returns at once.
    void requestStop();
    // True once the goodbye has been sent and the socket closed, or false when
    // the deadline passed first.
    bool waitStopped(std::chrono::steady_clock::time_point deadline);

    const std::string& interfaceName() const;
    const MdnsService& service() const;

private:
    explicit MdnsResponder(std::shared_ptr<MdnsResponderState> state);
    std::shared_ptr<MdnsResponderState> state_;
};

}  // namespace halyx
