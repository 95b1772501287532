#include "support/simh_pdp11.hpp"

#include <unistd.h>

namespace halyx::test {

namespace {

using namespace std::chrono_literals;

// The simulator's commands. The program is interrupt driven: the console's
// receive interrupt (vector 60) copies the received byte to the transmit
// buffer, and the main loop waits. TTI and TTO default to 7-bit modes; 8B
// passes every byte value unchanged. SIMH 3.8 cannot idle the processor while
// a TELNET console polls, so the rate is throttled instead. After the
// connection is lost the simulation stops and "exit" ends the simulator.
std::string echoConfiguration(int port) {
    return "set throttle 10%\n"
           "set tti 8b\n"
           "set tto 8b\n"
           "set console telnet=" +
           std::to_string(port) +
           "\n"
           // vector 60: the service routine at 1100, priority 7
           "d 60 1100\n"
           "d 62 340\n"
           // 1000: MOV #1000,SP; MOV #100,@#177560 (receive interrupts on)
           "d 1000 012706\nd 1002 001000\nd 1004 012737\nd 1006 000100\nd 1010 177560\n"
           // 1012: WAIT; BR 1012
           "d 1012 000001\nd 1014 000776\n"
           // 1100: TSTB @#177564; BPL 1100 (transmitter ready)
           "d 1100 105737\nd 1102 177564\nd 1104 100375\n"
           // 1106: MOVB @#177562,@#177566; RTI
           "d 1106 113737\nd 1110 177562\nd 1112 177566\nd 1114 000002\n"
           "d psw 0\n"
           "g 1000\n"
           "exit\n";
}

}  // namespace

bool SimhPdp11::installed() {
    return access(program, X_OK) == 0;
}

std::unique_ptr<SimhPdp11> SimhPdp11::start(std::string& error) {
    if (!installed()) {
        error = "Debian's simh package is needed (scripts/install-deps.sh)";
        return nullptr;
    }
    std::unique_ptr<SimhPdp11> simulator(new SimhPdp11());
    simulator->port_ = freeTcpPort();
    std::string config = simulator->dir_.file("echo.ini");
    writeFile(config, echoConfiguration(simulator->port_));
    // Its messages are read from a pipe, where line buffering lets the one
    // saying it listens arrive while it waits; with standard input a pipe the
    // simulator never takes its TELNET connection, so it gets /dev/null.
    std::string command =
        "exec /usr/bin/stdbuf -oL " + std::string(program) + " '" + config + "' </dev/null";
    simulator->process_ =
        std::make_unique<RunningProxy>(std::vector<std::string>{"-c", command}, "/bin/sh");
    if (!simulator->process_->waitFor("Listening on port", 10s)) {
        error =
            "the simulator did not start: " + simulator->process_->out + simulator->process_->err;
        return nullptr;
    }
    return simulator;
}

bool SimhPdp11::waitExit(std::chrono::milliseconds limit) {
    return process_->waitExit(limit) >= 0;
}

}  // namespace halyx::test
