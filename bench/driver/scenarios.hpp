// The figures the driver measures. Each runs one scenario against one server and
// returns its figures as a JSON object.
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "driver/engine.hpp"
#include "driver/summary.hpp"

namespace halyx::bench {

struct DriverConfig {
    std::string address = "127.0.0.1";
    std::string address6 = "::1";  // the server's address for IPv6 sources
    int port = 0;
    std::string user = "bench";
    std::string password = "bench";
    std::string keyPath;               // public-key login (the baseline) when set
    std::vector<std::string> sources;  // local addresses to spread sessions over
    std::string hostAddress = "127.0.0.1";
    int hostPort = 0;   // the TELNET host, for the direct round trip
    int serverPid = 0;  // root of the server's process tree
    int threads = 8;
    int maxOpeningPerThread = 64;
    double timeout = 120;  // bound of every wait, in seconds
    // Pause after sessions open and before they are measured: a new session may still
    // be setting up after the host's first bytes (the gateway negotiates TELNET options
    // for a third of a second while it already forwards what the host sends).
    double settleSeconds = 0.5;
};

struct RateParams {
    int sessions = 1000;
    double seconds = 10;
};
struct HoldParams {
    int sessions = 1000;
    double holdSeconds = 30;
};
struct ThroughputParams {
    int parallel = 1;
    uint64_t bytes = 100000000;
};
struct PasteParams {
    uint64_t bytes = 10000000;
};
struct RttParams {
    int samples = 1000;
    int idle = 0;
    int bulk = 0;
};
struct SoakParams {
    int sessions = 100000;
    double seconds = 1200;
    std::string consoleInput;   // the gateway's standard input (a FIFO)
    std::string consoleOutput;  // the file its standard output goes to
    std::string tokensPath;     // where the tokens of the sessions with logs go
    double sessionTimeout = 60;
    uint64_t seed = 1;
    std::string only;  // one session kind alone (its name), for trying it out
};
struct MonitorParams {
    uint64_t bytes = 100000000;
    bool control = false;  // no monitor at all: the second transfer runs alone too
};

Result<JsonObject> runRate(const DriverConfig& config, const RateParams& params);
Result<JsonObject> runHold(const DriverConfig& config, const HoldParams& params);
Result<JsonObject> runThroughput(const DriverConfig& config, const ThroughputParams& params);
Result<JsonObject> runPaste(const DriverConfig& config, const PasteParams& params);
Result<JsonObject> runRtt(const DriverConfig& config, const RttParams& params);
Result<JsonObject> runMonitor(const DriverConfig& config, const MonitorParams& params);
Result<JsonObject> runSoak(const DriverConfig& config, const SoakParams& params);

// Shared by the scenarios.
SessionPlan sshPlan(const DriverConfig& config, size_t index, std::vector<Action> script);
SessionPlan directPlan(const DriverConfig& config, std::vector<Action> script);
Status startFor(Engine& engine, const DriverConfig& config);
// Counts the results that reached `progress` actions, and those that failed.
struct Tally {
    size_t reached = 0;
    size_t failed = 0;
};
Tally tally(const std::vector<SessionResult*>& results, int progress);
bool waitProgress(const std::vector<SessionResult*>& results, int progress, double seconds);
std::string firstError(const std::vector<SessionResult*>& results);
void settle(const DriverConfig& config);

}  // namespace halyx::bench
