// The SSH front end against libssh's client, in process.
#include <gtest/gtest.h>

#include <thread>

#include "gateway/registry.hpp"
#include "stats/counters.hpp"
#include "support/gateway_fixture.hpp"
#include "support/ssh_test_client.hpp"

namespace halyx::test {
namespace {

using namespace std::chrono_literals;

class FrontEnd : public GatewayFixture {};

TEST_F(FrontEnd, PasswordLoginRegistersAndLogsInitiateAndValidate) {
    startGateway();
    SshTestClient client;
    ASSERT_EQ(client.connect(port()), "");
    ASSERT_EQ(client.openSession(), "");
    ASSERT_EQ(client.requestShell(), "");
    ASSERT_TRUE(waitForRecord("\"ssh\":password"));
    EXPECT_EQ(countRecords("INITIATE ["), 1u);
    {
        std::lock_guard lock(connectionsMutex);
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections.begin()->second->userName, "alice");
    }
    client.disconnect();
    ASSERT_TRUE(waitForRecord("TEARDOWN ["));
    EXPECT_EQ(sshConnectionsTotal.load(), 1u);
}

}  // namespace
}  // namespace halyx::test
