// Debian's SIMH PDP-11 simulator as a TELNET host: its console on a TELNET
// port in 8-bit mode, running a few words of machine code that echo every
// byte typed at the console. The simulator takes one connection; when it is
// lost the simulator exits.
#pragma once

#include <memory>
#include <string>

#include "support/process_runner.hpp"
#include "support/running_proxy.hpp"

namespace halyx::test {

class SimhPdp11 {
public:
    // Where Debian installs the simulator.
    static constexpr const char* program = "/usr/bin/pdp11";
    static bool installed();

    // Starts a simulator on a free loopback port and waits until it listens;
    // null when it could not be started (the reason in error).
    static std::unique_ptr<SimhPdp11> start(std::string& error);

    // What the simulator prints to the TELNET user once connected, after its
    // option requests.
    static constexpr const char* greeting = "\n\r\nConnected to the PDP-11 simulator \r\n\n";

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Waits for the simulator to end by itself (it does once its connection is lost).
    bool waitExit(std::chrono::milliseconds limit);

private:
    SimhPdp11() = default;
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<RunningProxy> process_;
};

}  // namespace halyx::test
