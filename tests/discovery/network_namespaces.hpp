// Two network namespaces made for one test and joined by a veth pair, so that
// multicast traffic never leaves the machine: the gateway's side holds
// 198.18.15.1/24, the browser's side 198.18.15.2/24 (a benchmarking range).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process_runner.hpp"

namespace halyx::test {

inline constexpr char ipTool[] = "/usr/sbin/ip";

class NamespacePair {
public:
    static constexpr char gatewayAddress[] = "198.18.15.1";
    static constexpr char browserAddress[] = "198.18.15.2";

    // Nothing, with the reason in whyNot, where this machine does not let the
    // test make namespaces (not root, no ip tool, a container without the right).
    static std::unique_ptr<NamespacePair> create(std::string& whyNot) {
        if (geteuid() != 0) {
            whyNot = "making network namespaces needs root";
            return nullptr;
        }
        if (access(ipTool, X_OK) != 0) {
            whyNot = std::string(ipTool) + " is missing (iproute2, scripts/install-deps.sh)";
            return nullptr;
        }
        static std::atomic<int> serial{0};
        std::string stem = "hx" + std::to_string(getpid()) + "n" + std::to_string(serial++);
        std::unique_ptr<NamespacePair> pair(new NamespacePair(stem + "g", stem + "b"));
        for (const std::vector<std::string>& step : pair->setupSteps()) {
            ProcessResult result = runIp(step);
            if (result.exitStatus != 0) {
                whyNot = "cannot make network namespaces here: ip " + step[0] + " " + step[1] +
                         ": " + result.err;
                return nullptr;
            }
        }
        return pair;
    }

    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    // Deleting a namespace removes its end of the veth pair, and with it the other.
    ~NamespacePair() {
        runIp({"netns", "del", gateway_});
        runIp({"netns", "del", browser_});
    }

    const std::string& gateway() const { return gateway_; }
    const std::string& browser() const { return browser_; }

private:
    NamespacePair(std::string gateway, std::string browser)
        : gateway_(std::move(gateway)), browser_(std::move(browser)) {}

    std::vector<std::vector<std::string>> setupSteps() const {
        return {
            {"netns", "add", gateway_},
            {"netns", "add", browser_},
            {"link", "add", "hxgw0", "netns", gateway_, "type", "veth", "peer", "name", "hxbr0",
             "netns", browser_},
            {"-n", gateway_, "addr", "add", std::string(gatewayAddress) + "/24", "dev", "hxgw0"},
            {"-n", browser_, "addr", "add", std::string(browserAddress) + "/24", "dev", "hxbr0"},
            {"-n", gateway_, "link", "set", "hxgw0", "up"},
            {"-n", browser_, "link", "set", "hxbr0", "up"},
            {"-n", gateway_, "link", "set", "lo", "up"},
            {"-n", browser_, "link", "set", "lo", "up"},
        };
    }

    static ProcessResult runIp(const std::vector<std::string>& args) {
        ProcessOptions options;
        options.args = args;
        options.timeout = std::chrono::seconds(10);
        return runProcess(ipTool, options);
    }

    std::string gateway_;
    std::string browser_;
};

// Moves the calling thread into a namespace for the guard's life: sockets it
// opens and programs it starts meanwhile belong there.
class InNamespace {
public:
    explicit InNamespace(const std::string& name) {
        original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        bool entered = original_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) {
            close(target);
        }
        if (!entered) {
            throw std::runtime_error("cannot enter network namespace " + name);
        }
    }
    ~InNamespace() {
        if (setns(original_, CLONE_NEWNET) != 0) {
            std::terminate();  // the rest of the test would run in the wrong place
        }
        close(original_);
    }
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;

private:
    int original_ = -1;
};

}  // namespace halyx::test
