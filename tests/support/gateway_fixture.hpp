// An in-process gateway on a loopback port, with the log records captured.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace halyx::test {

class GatewayFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the gateway (call after adjusting settings in the test).
    void startGateway(size_t loops = 2);
    int port() const { return port_; }

    // Log records so far, and waiting for one that contains needle.
    std::vector<std::string> records();
    bool waitForRecord(const std::string& needle,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
    size_t countRecords(const std::string& needle);

    // Session logs go here unless a test chooses otherwise.
    std::string logDirectory() const;

private:
    int port_ = 0;
    std::string logDir_;
    bool started_ = false;
};

}  // namespace halyx::test
