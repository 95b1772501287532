// bench_driver: the load client of the benchmarks. One scenario a run; prints one JSON
// object with its figures on standard output.
//
//   bench_driver SCENARIO --port P [options]
//   scenarios: rate, hold, throughput, paste, rtt, monitor, soak
//   common:    --address A --address6 A --user U --password P --key FILE --sources A,B,...
//              (an IPv6 source such as ::1 connects to --address6)
//              --host-port P (the TELNET host) --server-pid PID --threads N
//              --max-opening N (per thread) --timeout S --label TEXT --note TEXT
//   rate:       --sessions N --seconds S
//   hold:       --sessions N --hold-seconds S
//   throughput: --parallel N --bytes B
//   paste:      --bytes B (user to host, one session)
//   rtt:        --samples N --idle N --bulk N
//   monitor:    --bytes B [--control: the same without a monitor]
//   soak:       --sessions N --seconds S --console-in FIFO --console-out FILE
//               --tokens FILE --session-timeout S --seed N [--only KIND]
#include <libssh/libssh.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>

#include <sstream>

#include "common/args.hpp"
#include "driver/scenarios.hpp"

using namespace halyx;
using namespace halyx::bench;

namespace {

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) {
            items.push_back(item);
        }
    }
    return items;
}

void raiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Reads an integer option into `target`; false (with a message) when it is malformed.
bool readInt(const Args& args, const char* name, int64_t fallback, int64_t& target) {
    auto value = argInt(args, name, fallback);
    if (!value) {
        fprintf(stderr, "bench_driver: %s\n", value.error().message.c_str());
        return false;
    }
    target = *value;
    return true;
}

bool readConfig(const Args& args, DriverConfig& config) {
    int64_t port = 0, hostPort = 0, pid = 0, threads = 8, opening = 64, timeout = 120;
    if (!readInt(args, "port", 0, port) || !readInt(args, "host-port", 0, hostPort) ||
        !readInt(args, "server-pid", 0, pid) || !readInt(args, "threads", 8, threads) ||
        !readInt(args, "max-opening", 64, opening) || !readInt(args, "timeout", 120, timeout)) {
        return false;
    }
    config.address = argText(args, "address", "127.0.0.1");
    config.address6 = argText(args, "address6", "::1");
    config.port = static_cast<int>(port);
    config.hostPort = static_cast<int>(hostPort);
    config.serverPid = static_cast<int>(pid);
    config.threads = static_cast<int>(threads);
    config.maxOpeningPerThread = static_cast<int>(opening);
    config.timeout = static_cast<double>(timeout);
    config.user = argText(args, "user", "bench");
    config.password = argText(args, "password", "bench");
    config.keyPath = argText(args, "key", "");
    config.sources = splitList(argText(args, "sources", ""));
    return config.port > 0 && config.threads > 0;
}

Result<JsonObject> runScenario(const std::string& name, const Args& args,
                               const DriverConfig& config) {
    int64_t sessions = 0, seconds = 0, parallel = 0, bytes = 0, samples = 0, idle = 0, bulk = 0;
    if (!readInt(args, "sessions", 1000, sessions) || !readInt(args, "seconds", 10, seconds) ||
        !readInt(args, "hold-seconds", 30, seconds) || !readInt(args, "parallel", 1, parallel) ||
        !readInt(args, "bytes", 100000000, bytes) || !readInt(args, "samples", 1000, samples) ||
        !readInt(args, "idle", 0, idle) || !readInt(args, "bulk", 0, bulk)) {
        return makeError("bad option");
    }
    if (name == "rate") {
        int64_t limit = 10;
        if (!readInt(args, "seconds", 10, limit)) {
            return makeError("bad option");
        }
        return runRate(config, {static_cast<int>(sessions), static_cast<double>(limit)});
    }
    if (name == "hold") {
        return runHold(config, {static_cast<int>(sessions), static_cast<double>(seconds)});
    }
    if (name == "throughput") {
        return runThroughput(config, {static_cast<int>(parallel), static_cast<uint64_t>(bytes)});
    }
    if (name == "paste") {
        return runPaste(config, {static_cast<uint64_t>(bytes)});
    }
    if (name == "rtt") {
        return runRtt(config,
                      {static_cast<int>(samples), static_cast<int>(idle), static_cast<int>(bulk)});
    }
    if (name == "soak") {
        int64_t soakSeconds = 1200, sessionTimeout = 60, seed = 1;
        if (!readInt(args, "seconds", 1200, soakSeconds) ||
            !readInt(args, "session-timeout", 60, sessionTimeout) ||
            !readInt(args, "seed", 1, seed) || sessions <= 0 || soakSeconds <= 0) {
            return makeError("bad option");
        }
        SoakParams soak;
        soak.sessions = static_cast<int>(sessions);
        soak.seconds = static_cast<double>(soakSeconds);
        soak.consoleInput = argText(args, "console-in", "");
        soak.consoleOutput = argText(args, "console-out", "");
        soak.tokensPath = argText(args, "tokens", "");
        soak.sessionTimeout = static_cast<double>(sessionTimeout);
        soak.seed = static_cast<uint64_t>(seed);
        soak.only = argText(args, "only", "");
        if (soak.consoleInput.empty() || soak.consoleOutput.empty()) {
            return makeError("soak needs --console-in and --console-out");
        }
        return runSoak(config, soak);
    }
    if (name == "monitor") {
        return runMonitor(config, {static_cast<uint64_t>(bytes), argSwitch(args, "control")});
    }
    return makeError("unknown scenario: " + name);
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    raiseFileLimit();
    auto args = parseArgs(argc, argv, {"control"});
    DriverConfig config;
    if (!args || args->positional.size() != 1 || !readConfig(*args, config)) {
        fprintf(stderr,
                "usage: bench_driver rate|hold|throughput|paste|rtt|monitor|soak --port P ...\n");
        return 2;
    }
    ssh_init();
    std::string scenario = args->positional[0];
    auto figures = runScenario(scenario, *args, config);
    if (!figures) {
        fprintf(stderr, "bench_driver: %s\n", figures.error().message.c_str());
        return 1;
    }
    JsonObject out;
    addText(out, "scenario", scenario);
    addText(out, "label", argText(*args, "label", ""));
    if (argSwitch(*args, "note") || !argText(*args, "note", "").empty()) {
        addText(out, "note", argText(*args, "note", ""));
    }
    for (auto& field : figures->fields) {
        out.fields.push_back(field);
    }
    printf("%s\n", toJson(out).c_str());
    ssh_finalize();
    return 0;
}
