// The registry of live connections and the generators of their identities.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "gateway/registry/connection.hpp"
#include "process/no_log_section.hpp"

namespace halyx {

// The registry's mutex: a std::mutex that marks the thread holding it, so
// that the logger can check that nothing logs under it (build such lines
// under the lock and write them after it).
class RegistryMutex {
public:
    void lock() {
        mutex_.lock();
        enterNoLogSection();
    }
    bool try_lock() {
        if (!mutex_.try_lock()) {
            return false;
        }
        enterNoLogSection();
        return true;
    }
    void unlock() {
        leaveNoLogSection();
        mutex_.unlock();
    }

private:
    std::mutex mutex_;
};

// Every lookup, insertion, removal, walk and count holds connectionsMutex.
extern RegistryMutex connectionsMutex;
extern std::unordered_map<std::string, ConnectionPtr> connections;
// The live shareable usernames, kept in step with connections.
extern std::unordered_map<std::string, ConnectionPtr> shareableUsernames;

// Six lower-case hexadecimal digits from three random bytes; not registered
// when the lock was last held.
std::string newSessionID();
// "_" and twenty characters of "cdhkmnprswxyzCDFGJKMNPRSTXY57"; not live when
// the lock was last held.
std::string newShareableUsername();

// The digit forms, for tests.
std::string sessionIdFromBytes(const unsigned char bytes[3]);
std::string shareableUsernameFromBytes(const unsigned char bytes[20]);

// The registration critical section: monitor attach (or invalidShare), insert,
// peak counters. Returns the watched record when this one became a monitor.
ConnectionPtr registerConnection(const ConnectionPtr& record);

// Removes a record (absent IDs are ignored) with its index entries. Returns
// whether it was registered. Call with connectionsMutex held.
bool removeConnectionLocked(const std::string& id);

// Fills buffer from the system's secure random source; false on failure.
bool fillRandom(unsigned char* buffer, size_t length);

}  // namespace halyx
