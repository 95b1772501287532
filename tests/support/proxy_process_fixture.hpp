// The gateway binary started on a free loopback port, in front of a scripted
// TELNET host, with its host keys and logs in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/process_runner.hpp"
#include "support/running_proxy.hpp"
#include "support/scripted_telnet_host.hpp"

namespace halyx::test {

// /bin/sh -c command.
ProcessResult runShell(const std::string& command);
bool haveProgram(const std::string& name);

class ProxyProcessFixture : public ::testing::Test {
protected:
    void SetUp() override;

    // Starts the binary with the target and the extra options; returns once
    // its standard output shows `started` (by default, once it listens).
    void startProxy(const std::string& target, std::vector<std::string> extra = {},
                    const std::string& started = "SSH listener on ");
    ScriptedTelnetHost& startHost(std::vector<Script> scripts);

    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<RunningProxy> proxy_;
    std::unique_ptr<ScriptedTelnetHost> host_;
};

}  // namespace halyx::test
