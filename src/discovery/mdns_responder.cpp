#include "discovery/mdns_responder.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/text_format.hpp"
#include "discovery/mdnsd_adapter.h"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "runtime/unique_fd.hpp"

namespace halyx {

namespace {

constexpr uint16_t mdnsPort = 5353;
constexpr char mdnsGroup[] = "224.0.0.251";
constexpr char serviceEnumerationName[] = "_services._dns-sd._udp.local.";
// Largest outgoing message; fits an Ethernet frame.
constexpr int frameBytes = 1400;
// Record lifetimes: host-bound records (SRV, A) and the others (PTR, TXT).
constexpr unsigned long hostRecordTtl = 120;
constexpr unsigned long otherRecordTtl = 4500;
void silenceLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] { mdns_adapter_silence_log(); });
}

Error socketError(const char* step, int err) {
    return errnoError(std::string(step), err);
}

// A UDP socket on port 5353 that joins the mDNS group on one interface and
// sends there.
Result<UniqueFd> openMdnsSocket(const NetInterface& interface) {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return socketError("socket", errno);
    }
    int on = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return socketError("setsockopt SO_REUSEADDR", errno);
    }
    // Receives only what arrives on this interface, and sends out of it; the
    // packet information below checks the arrival interface in any case.
    (void)setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, interface.name.c_str(),
                     static_cast<socklen_t>(interface.name.size()));
    if (setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
        return socketError("setsockopt IP_PKTINFO", errno);
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(mdnsPort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        return socketError("bind", errno);
    }
    ip_mreqn group{};
    inet_pton(AF_INET, mdnsGroup, &group.imr_multiaddr);
    group.imr_ifindex = static_cast<int>(interface.index);
    if (setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
        return socketError("setsockopt IP_ADD_MEMBERSHIP", errno);
    }
    ip_mreqn outgoing{};
    outgoing.imr_ifindex = static_cast<int>(interface.index);
    if (setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) != 0) {
        return socketError("setsockopt IP_MULTICAST_IF", errno);
    }
    int ttl = 255;
    (void)setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    (void)setsockopt(fd.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    // Other responders and browsers on this machine hear us too.
    (void)setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);
    return fd;
}

struct DaemonDeleter {
    void operator()(mdns_daemon_t* daemon) const { mdns_adapter_free(daemon); }
};
using Daemon = std::unique_ptr<mdns_daemon_t, DaemonDeleter>;

struct InboundDeleter {
    void operator()(mdns_adapter_inbound* inbound) const { mdns_adapter_inbound_free(inbound); }
};
using Inbound = std::unique_ptr<mdns_adapter_inbound, InboundDeleter>;

}  // namespace

struct MdnsResponderState {
    NetInterface interface;
    MdnsService service;
    // The names this responder answers for, as it publishes them.
    std::string typeName;
    std::string instanceName;
    std::vector<std::string> ownNames;
    std::vector<const char*> ownNamePointers;
    UniqueFd socket;
    UniqueFd wake;
    Daemon daemon;
    std::atomic<bool> stopRequested{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
};

namespace {

extern "C" void onConflict(char* name, int type, void* arg) {
    auto* state = static_cast<MdnsResponderState*>(arg);
    logf(
        "%smDNS name conflict: %s (record type %d) is in use by another host on interface %s; "
        "it is no longer published",
        std::string(warnPrefix()).c_str(), name, type, state->interface.name.c_str());
}

void publishRecords(MdnsResponderState& state) {
    mdns_daemon_t* d = state.daemon.get();
    const MdnsService& service = state.service;
    std::string txt = txtRecordData(service.txt);
    mdns_adapter_publish_ptr(d, serviceEnumerationName, state.typeName.c_str(), otherRecordTtl);
    mdns_adapter_publish_ptr(d, state.typeName.c_str(), state.instanceName.c_str(), otherRecordTtl);
    mdns_adapter_publish_srv(d, state.instanceName.c_str(), service.port, service.hostName.c_str(),
                             hostRecordTtl, onConflict, &state);
    mdns_adapter_publish_txt(d, state.instanceName.c_str(), txt.data(),
                             static_cast<unsigned short>(txt.size()), otherRecordTtl, onConflict,
                             &state);
    for (const in_addr& address : service.addresses) {
        mdns_adapter_publish_a(d, service.hostName.c_str(), address, hostRecordTtl, onConflict,
                               &state);
    }
}

// The interface a message arrived on, from its packet information.
int arrivalInterface(msghdr& header) {
    for (cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr;
         item = CMSG_NXTHDR(&header, item)) {
        if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(item), sizeof info);
            return info.ipi_ifindex;
        }
    }
    return 0;
}

void receiveAll(MdnsResponderState& state, mdns_adapter_inbound* inbound) {
    unsigned char* packet = mdns_adapter_inbound_packet(inbound);
    for (;;) {
        sockaddr_in from{};
        iovec vector{packet, mdns_adapter_packet_capacity()};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr header{};
        header.msg_name = &from;
        header.msg_namelen = sizeof from;
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        ssize_t received = recvmsg(state.socket.get(), &header, MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        size_t length = static_cast<size_t>(received);
        if (arrivalInterface(header) != static_cast<int>(state.interface.index) ||
            (header.msg_flags & MSG_TRUNC) != 0) {
            length = 0;  // only clears the buffer again
        }
        mdns_adapter_receive(state.daemon.get(), inbound, length, state.ownNamePointers.data(),
                             state.ownNamePointers.size(), from.sin_addr, ntohs(from.sin_port));
    }
}

int pollTimeoutMs(const timeval& delay) {
    long long ms = static_cast<long long>(delay.tv_sec) * 1000 + (delay.tv_usec + 999) / 1000;
    return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
}

void runResponder(MdnsResponderState& state) {
    std::string threadName = ("mdns-" + state.interface.name).substr(0, 15);
    pthread_setname_np(pthread_self(), threadName.c_str());
    Inbound inbound(mdns_adapter_inbound_new());
    while (inbound && !state.stopRequested.load()) {
        timeval delay{1, 0};
        mdns_adapter_send_due(state.daemon.get(), state.socket.get(), &delay);
        pollfd ready[2] = {{state.socket.get(), POLLIN, 0}, {state.wake.get(), POLLIN, 0}};
        int count = poll(ready, 2, pollTimeoutMs(delay));
        if (count < 0) {
            continue;  // interrupted by a signal
        }
        if (ready[1].revents != 0) {
            break;
        }
        if (ready[0].revents & POLLIN) {
            receiveAll(state, inbound.get());
        }
    }
    mdns_adapter_send_goodbye(state.daemon.get(), state.socket.get());
    state.daemon.reset();
    state.socket.reset();
    {
        std::lock_guard lock(state.mutex);
        state.stopped = true;
    }
    state.changed.notify_all();
}

}  // namespace

Result<std::unique_ptr<MdnsResponder>> MdnsResponder::start(const NetInterface& interface,
                                                            const MdnsService& service) {
    silenceLibraryLog();
    auto state = std::make_shared<MdnsResponderState>();
    state->interface = interface;
    state->service = service;
    state->typeName = serviceTypeName(service);
    state->instanceName = serviceInstanceName(service);
    state->ownNames = {serviceEnumerationName, state->typeName, state->instanceName,
                       service.hostName};
    for (const std::string& name : state->ownNames) {
        state->ownNamePointers.push_back(name.c_str());
    }
    Result<UniqueFd> socket = openMdnsSocket(interface);
    if (!socket) {
        return socket.error();
    }
    state->socket = std::move(socket).value();
    state->wake = UniqueFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!state->wake.valid()) {
        return socketError("eventfd", errno);
    }
    state->daemon = Daemon(mdns_adapter_new(frameBytes));
    if (!state->daemon) {
        return makeError("mdnsd_new: out of memory");
    }
    publishRecords(*state);
    try {
        // The thread holds the state too, and ends by itself after its goodbye.
        std::thread([state] { runResponder(*state); }).detach();
    } catch (const std::system_error& failure) {
        return makeError(std::string("starting the responder thread: ") + failure.what());
    }
    return std::unique_ptr<MdnsResponder>(new MdnsResponder(std::move(state)));
}

MdnsResponder::MdnsResponder(std::shared_ptr<MdnsResponderState> state)
    : state_(std::move(state)) {}

MdnsResponder::~MdnsResponder() {
    requestStop();
    waitStopped(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

void MdnsResponder::requestStop() {
    if (state_->stopRequested.exchange(true)) {
        return;
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(state_->wake.get(), &one, sizeof one);
}

bool MdnsResponder::waitStopped(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_until(lock, deadline, [this] { return state_->stopped; });
}

const std::string& MdnsResponder::interfaceName() const {
    return state_->interface.name;
}

const MdnsService& MdnsResponder::service() const {
    return state_->service;
}

}  // namespace halyx
