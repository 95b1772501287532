// A gateway with its debug server on a loopback port, and an HTTP client for it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process_runner.hpp"
#include "support/running_proxy.hpp"

namespace halyx::test {

// Runs a program to its end with a text on its standard input.
inline ProcessResult runWithInput(const std::string& program, std::vector<std::string> args,
                                  const std::string& input = "") {
    ProcessOptions options;
    options.args = std::move(args);
    options.stdinText = input;
    options.timeout = std::chrono::seconds(60);
    return runProcess(program, options);
}

class DebugServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = freeTcpPort();
        address_ = "127.0.0.1:" + std::to_string(port_);
        arguments_ = {"--debug-server", address_,    "--ssh-addr", "127.0.0.1:0",   "--no-console",
                      "--cert-dir",     dir_.path(), "--log-dir",  dir_.file("log")};
        gateway_ = std::make_unique<RunningProxy>(arguments_);
        ASSERT_TRUE(gateway_->waitFor("Interactive admin console is disabled")) << gateway_->err;
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(std::chrono::seconds(20));
        for (int attempt = 0; attempt < 100 && !client_->Get("/"); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // A page that must be served with status 200.
    std::string get(const std::string& path) {
        httplib::Result result = client_->Get(path);
        EXPECT_TRUE(result) << path;
        EXPECT_EQ(result ? result->status : 0, 200) << path;
        return result ? result->body : "";
    }

    TempDir dir_;
    int port_ = 0;
    std::string address_;
    std::vector<std::string> arguments_;
    std::unique_ptr<RunningProxy> gateway_;
    std::unique_ptr<httplib::Client> client_;
};

}  // namespace halyx::test
