#include "access/access_lists.hpp"

#include <mutex>
#include <optional>

#include "access/ip_list_file.hpp"
#include "common/host_port.hpp"
#include "common/text_format.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/settings.hpp"

namespace halyx {

namespace {

// The lists in force. The lock covers only the copy or the swap of the
// pointer, never a walk: a decision walks its own snapshot. (libstdc++ 12's
// std::atomic<std::shared_ptr> releases its internal lock with relaxed order
// after a load, which ThreadSanitizer rightly reports as a race with a store.)
struct PublishedLists {
    std::mutex mutex;
    std::shared_ptr<const AccessLists> lists = std::make_shared<AccessLists>();
};

PublishedLists& published() {
    static auto* lists = new PublishedLists();
    return *lists;
}

std::string entriesLoaded(const char* list, size_t count, const std::string& path) {
    if (count == 1) {
        return strFormat("%s: 1 entry loaded [%s]", list, path.c_str());
    }
    return strFormat("%s: %zu entries loaded [%s]", list, count, path.c_str());
}

std::vector<Network> catchAllNetworks() {
    return {*parseNetwork("0.0.0.0/0"), *parseNetwork("::/0")};
}

// Splits host:port ("[v6]:port" too); a text without a port is all host.
std::string hostOf(std::string_view remoteAddress) {
    Result<HostPort> split = splitHostPort(remoteAddress);
    return split ? split->host : std::string(remoteAddress);
}

const Network* firstContaining(const std::vector<Network>& networks, const InetAddress& address) {
    for (const Network& network : networks) {
        if (networkContains(network, address)) {
            return &network;
        }
    }
    return nullptr;
}

}  // namespace

std::shared_ptr<const AccessLists> currentAccessLists() {
    PublishedLists& current = published();
    std::lock_guard lock(current.mutex);
    return current.lists;
}

void publishAccessLists(AccessLists lists) {
    auto next = std::make_shared<const AccessLists>(std::move(lists));
    PublishedLists& current = published();
    std::lock_guard lock(current.mutex);
    current.lists.swap(next);
    // The lists replaced go after the lock is released (or with the last decision using them).
}

void reloadLists() {
    const std::string& blacklistFile = settings.blacklistFile;
    const std::string& whitelistFile = settings.whitelistFile;
    if (blacklistFile.empty() && whitelistFile.empty()) {
        return;
    }
    std::vector<std::string> rejections;
    std::optional<Result<std::vector<Network>>> blacklist;
    std::optional<Result<std::vector<Network>>> whitelist;
    if (!blacklistFile.empty()) {
        blacklist = parseIPListFile(blacklistFile);
        if (!blacklist->ok()) {
            rejections.push_back("Blacklist rejected: " + blacklist->error().message);
        }
    }
    if (!whitelistFile.empty()) {
        whitelist = parseIPListFile(whitelistFile);
        if (!whitelist->ok()) {
            rejections.push_back("Whitelist rejected: " + whitelist->error().message);
        }
    }
    if (!rejections.empty()) {
        for (const std::string& message : rejections) {
            logf("%s%s", std::string(warnPrefix()).c_str(), escapeForConsole(message).c_str());
        }
        return;
    }

    // Lists of a file not configured keep what they hold.
    AccessLists next = *currentAccessLists();
    if (blacklist) {
        next.blacklistedNetworks = std::move(blacklist->value());
    }
    if (whitelist) {
        next.whitelistedNetworks = std::move(whitelist->value());
    }
    bool whitelistOnly = whitelist && !blacklist;
    if (whitelistOnly) {
        next.blacklistedNetworks = catchAllNetworks();
        next.blacklistIsCatchAll = true;
    }
    size_t blacklistCount = next.blacklistedNetworks.size();
    size_t whitelistCount = next.whitelistedNetworks.size();
    publishAccessLists(std::move(next));

    if (blacklist) {
        logText(entriesLoaded("Blacklist", blacklistCount, blacklistFile));
    }
    if (whitelist) {
        logText(entriesLoaded("Whitelist", whitelistCount, whitelistFile));
    }
    if (whitelistOnly) {
        logf("%sBlacklist: Blacklisting all host by default\r\n",
             std::string(alertPrefix()).c_str());
    }
}

AccessVerdict checkAccess(std::string_view remoteAddress) {
    std::string host = hostOf(remoteAddress);
    std::optional<InetAddress> address = parseIpAddress(host);
    if (!address) {
        return AccessVerdict{AccessVerdictKind::invalidAddress, host};
    }
    // One snapshot for the whole decision.
    std::shared_ptr<const AccessLists> lists = currentAccessLists();
    const Network* blacklisted = firstContaining(lists->blacklistedNetworks, *address);
    if (blacklisted == nullptr) {
        return AccessVerdict{AccessVerdictKind::allowed, ""};
    }
    if (const Network* whitelisted = firstContaining(lists->whitelistedNetworks, *address)) {
        return AccessVerdict{AccessVerdictKind::exempted, networkText(*whitelisted)};
    }
    return AccessVerdict{AccessVerdictKind::rejected, networkText(*blacklisted)};
}

}  // namespace halyx
