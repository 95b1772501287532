// The gateway's operator console as the soak drives it: command lines written to
// a FIFO that is the gateway's standard input, its standard output read back from
// the file it goes to. And the console's killer: sessions handed to it are ended
// with "k ID" once they are ready, their IDs taken from the connection list.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "common/socket_util.hpp"
#include "driver/session_script.hpp"

namespace halyx::bench {

struct GatewayConsole {
    UniqueFd input;   // the gateway's standard input (a FIFO), for writing
    UniqueFd output;  // its standard output, read on from where it stood at the open
    std::string partial;
};

Result<GatewayConsole> openConsole(const std::string& inputPath, const std::string& outputPath);
// Writes one command line; false when the gateway no longer reads.
bool sendCommand(GatewayConsole& console, std::string_view line);
// The lines (without CR and LF) written since the last call.
std::vector<std::string> readNewLines(GatewayConsole& console);

// A body row of the connection list ("| 3fa09c | user@address -> target | ... |").
struct ListedConnection {
    std::string id;
    std::string user;
};
std::optional<ListedConnection> parseListRow(std::string_view line);

struct KillFigures {
    uint64_t requested = 0;  // sessions handed to the killer
    uint64_t sent = 0;       // "k ID" lines written
    uint64_t notFound = 0;   // "Session ID '...' not found." replies
    uint64_t gone = 0;       // sessions that ended before their kill was sent
    uint64_t lists = 0;      // connection lists asked for
};

class ConsoleKiller {
public:
    explicit ConsoleKiller(GatewayConsole console);
    ~ConsoleKiller();
    ConsoleKiller(const ConsoleKiller&) = delete;
    ConsoleKiller& operator=(const ConsoleKiller&) = delete;

    // Kills the session logged in as `user` once its result has reached
    // `readyProgress` actions.
    void kill(std::string user, const SessionResult* result, int readyProgress);
    // Ends the thread; the figures are final afterwards.
    void stop();
    KillFigures figures() const;

private:
    struct Request {
        std::string user;
        const SessionResult* result;
        int readyProgress;
    };
    void run();
    void readConsole();
    void killReady();

    GatewayConsole console_;
    mutable std::mutex mutex_;
    std::vector<Request> incoming_;  // guarded by mutex_
    KillFigures figures_;            // guarded by mutex_
    std::atomic<bool> stopping_{false};
    // Thread only.
    std::vector<Request> pending_;
    std::unordered_map<std::string, std::string> listedIds_;  // user -> session ID
    int64_t lastList_ = 0;
    std::thread thread_;
};

}  // namespace halyx::bench
