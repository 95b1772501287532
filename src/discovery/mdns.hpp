// mDNS announcements of the SSH listeners: per chosen interface, one service
// instance for the default target and one per alternate route, each published
// by its own responder until the shutdown sends their goodbyes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "discovery/mdns_interfaces.hpp"
#include "discovery/mdns_service.hpp"

namespace halyx {

inline constexpr char sshServiceType[] = "_ssh._tcp";

// How long the shutdown waits at most for the goodbyes to be sent.
inline constexpr std::chrono::milliseconds mdnsGoodbyeBound{500};

// Announces one open listener. listenerAddress is the listener's actual
// address (nothing when it has none), listenHost the host part of its
// configured address (empty for ":2222"). Returns once the responders run;
// every problem is logged and only reduces what is published.
void announceMDNS(const std::optional<std::string>& listenerAddress, const std::string& listenHost,
                  const std::map<std::string, std::string>& altHosts,
                  const std::string& serviceType, const std::string& defaultTarget);

// What a listener calls after its socket is open and before it accepts, when
// --mdns is on: splits the configured address and announces with the settings'
// routes and default target.
void announceListenerMDNS(const std::string& configuredAddress, int listeningFd);

// Every responder sends its goodbye; waits until all have, at most bound.
// Later announcements publish nothing.
void sendMdnsGoodbyes(std::chrono::milliseconds bound = mdnsGoodbyeBound);

// What the announcement needs of the system; tests supply their own.
struct MdnsPlatform {
    std::function<Result<std::string>()> machineHostName;
    std::function<Result<std::vector<NetInterface>>()> listInterfaces;
    AddressReader addressesOf;
    HostResolver resolve;
    // Creates and starts a responder for the service on the interface.
    std::function<Status(const NetInterface&, const MdnsService&)> startResponder;
};

MdnsPlatform systemMdnsPlatform();

void announceMDNSWith(const MdnsPlatform& platform,
                      const std::optional<std::string>& listenerAddress,
                      const std::string& listenHost,
                      const std::map<std::string, std::string>& altHosts,
                      const std::string& serviceType, const std::string& defaultTarget);

}  // namespace halyx
