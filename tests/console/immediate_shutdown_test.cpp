// The operator's console as the gateway binary runs it: the end of standard
// input shuts the gateway down at once, telling every user.
#include <gtest/gtest.h>

#include <thread>

#include "support/proxy_process_fixture.hpp"
#include "support/ssh_test_client.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;

using ImmediateShutdownProcess = ProxyProcessFixture;

TEST_F(ImmediateShutdownProcess, ClosingStandardInputTellsEveryUserAndExitsEvenPastAStalledClient) {
    // The host floods its users; one of them never reads.
    std::string flood(256 * 1024, 'f');
    ScriptedTelnetHost& host =
        startHost({{pauseStep(500ms), sendStep("ready\r\n")},
                   {pauseStep(500ms), sendStep(flood + flood + flood + flood)}});
    startProxy(host.address());
    SshTestClient reader, stalled;
    ASSERT_EQ(reader.connect(port_), "");
    ASSERT_EQ(reader.openSession(), "");
    ASSERT_EQ(reader.requestShell(), "");
    reader.readUntil("ready\r\n");
    ASSERT_EQ(stalled.connect(port_), "");
    ASSERT_EQ(stalled.openSession(), "");
    ASSERT_EQ(stalled.requestShell(), "");
    ASSERT_TRUE(host.waitForConnections(2, 5s));
    std::this_thread::sleep_for(1s);

    proxy_->closeStdin();
    EXPECT_EQ(proxy_->waitExit(15s), 0) << proxy_->err;
    std::string seen = reader.readUntil("CONNECTION TERMINATED", 5s);
    EXPECT_NE(seen.find("\r\n\r\nCONNECTION TERMINATED\r\n\r\n"), std::string::npos)
        << seen << proxy_->err;
    EXPECT_NE(proxy_->err.find("Console EOF, initiating immediate shutdown."), std::string::npos);
    EXPECT_NE(proxy_->err.find("Immediate shutdown initiated."), std::string::npos);
    EXPECT_NE(proxy_->err.find("LINKDOWN ["), std::string::npos);
    EXPECT_NE(proxy_->err.find("Exiting."), std::string::npos);
}

}  // namespace
}  // namespace halyx::test
