// bench_telnet_host: the TELNET host of the benchmarks.
//   bench_telnet_host --port P [--address 127.0.0.1] [--threads 2]
#include <signal.h>
#include <stdio.h>

#include <thread>
#include <vector>

#include "common/args.hpp"
#include "host/host_loop.hpp"

using namespace halyx;
using namespace halyx::bench;

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    auto args = parseArgs(argc, argv, {});
    if (!args) {
        fprintf(stderr, "bench_telnet_host: %s\n", args.error().message.c_str());
        return 2;
    }
    auto port = argInt(*args, "port", 0);
    auto threads = argInt(*args, "threads", 2);
    if (!port || !threads || *port <= 0 || *threads <= 0) {
        fprintf(stderr, "usage: bench_telnet_host --port P [--address A] [--threads N]\n");
        return 2;
    }
    std::string address = argText(*args, "address", "127.0.0.1");
    std::vector<UniqueFd> listeners;
    for (int64_t i = 0; i < *threads; ++i) {
        auto listener = listenTcp(address, static_cast<int>(*port), true);
        if (!listener) {
            fprintf(stderr, "bench_telnet_host: %s\n", listener.error().message.c_str());
            return 1;
        }
        listeners.push_back(std::move(listener.value()));
    }
    std::vector<std::thread> workers;
    for (auto& listener : listeners) {
        workers.emplace_back([fd = std::move(listener)]() mutable {
            auto status = runHostLoop(std::move(fd));
            fprintf(stderr, "bench_telnet_host: %s\n", status.error().message.c_str());
        });
    }
    printf("listening on %s:%lld\n", address.c_str(), static_cast<long long>(*port));
    fflush(stdout);
    for (auto& worker : workers) {
        worker.join();
    }
    return 1;
}
