#include "discovery/mdns.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/host_port.hpp"
#include "common/text_format.hpp"
#include "discovery/mdns_responder.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/exit.hpp"
#include "process/lifecycle.hpp"
#include "process/settings.hpp"

namespace halyx {

namespace {

std::string prefix(std::string_view p) {
    return std::string(p);
}

// Every responder of the process. They are never destroyed: the process ends
// by _exit after their goodbyes.
struct ResponderSet {
    std::mutex mutex;
    std::vector<std::unique_ptr<MdnsResponder>> responders;
    bool goodbyesSent = false;
};

ResponderSet& responderSet() {
    static ResponderSet* set = new ResponderSet;
    return *set;
}

// The goodbyes on every way out, arranged with the first responder: the task
// that waits for the shutdown signal, the first step of the immediate
// shutdown, and the exit itself (which also waits for the goodbyes of the
// other two, so that the process never ends before they are out).
void arrangeGoodbyesOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::thread([] {
            shutdownSignal.wait();
            sendMdnsGoodbyes();
        }).detach();
        addImmediateShutdownStep([] { sendMdnsGoodbyes(); });
        addExitFlush([] { sendMdnsGoodbyes(); });
    });
}

Status startSystemResponder(const NetInterface& interface, const MdnsService& service) {
    ResponderSet& set = responderSet();
    std::lock_guard lock(set.mutex);
    if (set.goodbyesSent) {
        return {};  // shutting down: nothing new is published
    }
    Result<std::unique_ptr<MdnsResponder>> responder = MdnsResponder::start(interface, service);
    if (!responder) {
        return responder.error();
    }
    set.responders.push_back(std::move(responder).value());
    arrangeGoodbyesOnce();
    return {};
}

// A port text of decimal digits only, within the port range.
std::optional<uint16_t> decimalPort(const std::string& text) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    if (value > 65535) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

std::string hostNameOrDefault(const MdnsPlatform& platform) {
    Result<std::string> name = platform.machineHostName();
    if (!name) {
        logf("%sError getting hostname for mDNS: %s - using default of \"proxy\"",
             prefix(toolPrefix()).c_str(), name.error().message.c_str());
        return publishedHostName("proxy");
    }
    return publishedHostName(*name);
}

void publishOnInterface(const MdnsPlatform& platform, const NetInterface& interface, uint16_t port,
                        const std::string& hostName,
                        const std::map<std::string, std::string>& altHosts,
                        const std::string& serviceType, const std::string& defaultTarget) {
    Result<std::vector<IpAddress>> addresses = platform.addressesOf(interface);
    if (!addresses) {
        logf("%sError getting addresses for interface %s: %s", prefix(warnPrefix()).c_str(),
             interface.name.c_str(), addresses.error().message.c_str());
        return;
    }
    std::vector<in_addr> ipv4 = publishableIpv4(*addresses);
    if (ipv4.empty()) {
        return;
    }
    Result<MdnsService> defaultService =
        describeDefaultTarget(port, serviceType, hostName, ipv4, defaultTarget);
    if (!defaultService) {
        logf("%sError creating default mDNS service for interface %s: %s",
             prefix(alertPrefix()).c_str(), interface.name.c_str(),
             defaultService.error().message.c_str());
        return;
    }
    if (Status started = platform.startResponder(interface, *defaultService); !started) {
        logf("%sError creating default mDNS server for interface %s: %s",
             prefix(alertPrefix()).c_str(), interface.name.c_str(),
             started.error().message.c_str());
        return;
    }
    for (const auto& [user, target] : altHosts) {
        Result<MdnsService> route =
            describeAlternateRoute(user, target, port, serviceType, hostName, ipv4);
        if (!route) {
            logf("Error creating mDNS service for %s on interface %s: %s", user.c_str(),
                 interface.name.c_str(), route.error().message.c_str());
            continue;
        }
        if (Status started = platform.startResponder(interface, *route); !started) {
            logf("%sError creating mDNS server for %s on interface %s: %s",
                 prefix(alertPrefix()).c_str(), user.c_str(), interface.name.c_str(),
                 started.error().message.c_str());
        }
    }
}

// The listener's own address as host:port.
std::optional<std::string> listenerAddressOf(int listeningFd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (listeningFd < 0 ||
        getsockname(listeningFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::nullopt;
    }
    char host[INET6_ADDRSTRLEN] = {};
    unsigned port = 0;
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        port = ntohs(v6->sin6_port);
    } else if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        port = ntohs(v4->sin_port);
    } else {
        return std::nullopt;
    }
    return joinHostPort(host, std::to_string(port));
}

}  // namespace

MdnsPlatform systemMdnsPlatform() {
    return {readMachineHostName, listNetInterfaces, interfaceAddresses, resolveHostAddresses,
            startSystemResponder};
}

void announceMDNSWith(const MdnsPlatform& platform,
                      const std::optional<std::string>& listenerAddress,
                      const std::string& listenHost,
                      const std::map<std::string, std::string>& altHosts,
                      const std::string& serviceType, const std::string& defaultTarget) {
    if (!listenerAddress) {
        logf("%sError: mDNS listener.Addr() returned nil (impossible)",
             prefix(warnPrefix()).c_str());
        return;
    }
    Result<HostPort> split = splitHostPort(*listenerAddress);
    if (!split) {
        logf("%sError parsing host for mDNS announcements: %s", prefix(warnPrefix()).c_str(),
             split.error().message.c_str());
        return;
    }
    std::optional<uint16_t> port = decimalPort(split->port);
    if (!port) {
        logf("%sError parsing port for mDNS announcements: %s", prefix(warnPrefix()).c_str(),
             split->port.c_str());
        return;
    }
    std::string hostName = hostNameOrDefault(platform);
    Result<std::vector<NetInterface>> interfaces = platform.listInterfaces();
    if (!interfaces) {
        logf("%sError enumerating network interfaces for mDNS: %s", prefix(warnPrefix()).c_str(),
             interfaces.error().message.c_str());
        return;
    }
    InterfaceChoice choice =
        chooseMdnsInterfaces(listenHost, *interfaces, platform.addressesOf, platform.resolve);
    for (const std::string& message : choice.messages) {
        logText(message);
    }
    for (const NetInterface& interface : choice.chosen) {
        publishOnInterface(platform, interface, *port, hostName, altHosts, serviceType,
                           defaultTarget);
    }
}

void announceMDNS(const std::optional<std::string>& listenerAddress, const std::string& listenHost,
                  const std::map<std::string, std::string>& altHosts,
                  const std::string& serviceType, const std::string& defaultTarget) {
    announceMDNSWith(systemMdnsPlatform(), listenerAddress, listenHost, altHosts, serviceType,
                     defaultTarget);
}

void announceListenerMDNS(const std::string& configuredAddress, int listeningFd) {
    Result<HostPort> configured = splitHostPort(configuredAddress);
    if (!configured) {
        logf("%sError splitting host from address for mDNS: %s", prefix(warnPrefix()).c_str(),
             configured.error().message.c_str());
        return;
    }
    announceMDNS(listenerAddressOf(listeningFd), configured->host, settings.altHosts,
                 sshServiceType, settings.telnetHostPort);
}

void sendMdnsGoodbyes(std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    ResponderSet& set = responderSet();
    std::lock_guard lock(set.mutex);
    set.goodbyesSent = true;
    for (auto& responder : set.responders) {
        responder->requestStop();
    }
    for (auto& responder : set.responders) {
        responder->waitStopped(deadline);
    }
}

}  // namespace halyx
