#include "gateway/registry/registry.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "stats/counters.hpp"

namespace halyx {

RegistryMutex connectionsMutex;
std::unordered_map<std::string, ConnectionPtr> connections;
std::unordered_map<std::string, ConnectionPtr> shareableUsernames;

namespace {

constexpr char shareAlphabet[] = "cdhkmnprswxyzCDFGJKMNPRSTXY57";
constexpr size_t shareAlphabetSize = sizeof shareAlphabet - 1;  // 29

}  // namespace

bool fillRandom(unsigned char* buffer, size_t length) {
    size_t filled = 0;
    while (filled < length) {
        ssize_t n = getrandom(buffer + filled, length - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        filled += static_cast<size_t>(n);
    }
    return true;
}

std::string sessionIdFromBytes(const unsigned char bytes[3]) {
    static const char digits[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 3; ++i) {
        id += digits[bytes[i] >> 4];
        id += digits[bytes[i] & 0x0F];
    }
    return id;
}

std::string shareableUsernameFromBytes(const unsigned char bytes[20]) {
    std::string name = "_";
    for (int i = 0; i < 20; ++i) {
        name += shareAlphabet[bytes[i] % shareAlphabetSize];
    }
    return name;
}

namespace {

// Draws names from N random bytes until one is not a key of `taken` (looked up
// under connectionsMutex). A failed draw is logged and its zero bytes used.
template <size_t N>
std::string drawUnusedName(std::string (*nameOf)(const unsigned char*),
                           const std::unordered_map<std::string, ConnectionPtr>& taken,
                           const char* what) {
    for (;;) {
        unsigned char bytes[N] = {};
        if (!fillRandom(bytes, sizeof bytes)) {
            logf("%sError reading random bytes for %s: %s", std::string(warnPrefix()).c_str(), what,
                 strerror(errno));
        }
        std::string name = nameOf(bytes);
        std::lock_guard lock(connectionsMutex);
        if (taken.find(name) == taken.end()) {
            return name;
        }
    }
}

}  // namespace

std::string newSessionID() {
    return drawUnusedName<3>(sessionIdFromBytes, connections, "session ID");
}

std::string newShareableUsername() {
    return drawUnusedName<20>(shareableUsernameFromBytes, shareableUsernames, "shareable username");
}

ConnectionPtr registerConnection(const ConnectionPtr& record) {
    std::lock_guard lock(connectionsMutex);
    ConnectionPtr watched;
    auto match = shareableUsernames.find(record->userName);
    if (match != shareableUsernames.end()) {
        watched = match->second;
        record->monitoring = true;
        record->monitoredConnection = watched;
        watched->totalMonitors.fetch_add(1);
        watched->wasMonitored = true;
        watched->monitors.push_back(record);
        watched->monitorCount.store(static_cast<uint32_t>(watched->monitors.size()));
    } else if (record->userName.size() == 21 && record->userName[0] == '_') {
        record->invalidShare = true;
    }
    connections[record->ID] = record;
    shareableUsernames[record->shareableUsername] = record;
    raisePeakUsers(connections.size());
    return watched;
}

bool removeConnectionLocked(const std::string& id) {
    auto it = connections.find(id);
    if (it == connections.end()) {
        return false;
    }
    ConnectionPtr record = it->second;
    connections.erase(it);
    auto share = shareableUsernames.find(record->shareableUsername);
    if (share != shareableUsernames.end() && share->second == record) {
        shareableUsernames.erase(share);
    }
    if (record->monitoring && record->monitoredConnection) {
        auto& list = record->monitoredConnection->monitors;
        for (auto m = list.begin(); m != list.end(); ++m) {
            if (m->lock() == record) {
                list.erase(m);
                break;
            }
        }
        record->monitoredConnection->monitorCount.store(static_cast<uint32_t>(list.size()));
    }
    return true;
}

}  // namespace halyx
