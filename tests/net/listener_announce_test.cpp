// A listener's socket is announced through the hook that startup installs
// (mDNS, above the socket layer): with its configured address and the socket
// itself, whose bound port the announcer reads; without a hook nothing runs.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "net/listener.hpp"

namespace halyx {
namespace {

TEST(ListenerAnnouncer, TheInstalledHookGetsTheAddressAndTheBoundSocket) {
    std::vector<std::pair<std::string, int>> announced;
    announceListener("127.0.0.1:0", -1);  // no hook yet: nothing happens
    setListenerAnnouncer([&](const std::string& address, int listeningFd) {
        announced.emplace_back(address, boundPort(listeningFd));
    });
    std::vector<std::pair<std::string, int>> expected;
    std::vector<UniqueFd> sockets;
    for (const char* address : {"127.0.0.1:0", ":0"}) {
        Result<UniqueFd> socket = openListeningSocket(address);
        ASSERT_TRUE(socket.ok()) << socket.error().message;
        announceListener(address, socket->get());
        expected.emplace_back(address, boundPort(socket->get()));
        sockets.push_back(std::move(socket).value());
    }
    EXPECT_EQ(announced, expected);
    EXPECT_NE(expected[0].second, 0);
    setListenerAnnouncer(nullptr);
}

}  // namespace
}  // namespace halyx
