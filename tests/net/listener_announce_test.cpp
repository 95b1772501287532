// A listener that starts accepting tells the installed announcer (mDNS, above
// it) its host and bound port, once.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "net/listener.hpp"

namespace halyx {
namespace {

TEST(ListenerAnnouncer, EachListenerIsAnnouncedOnceWithItsHostAndPort) {
    std::vector<std::pair<std::string, int>> announced;
    setListenerAnnouncer(
        [&](const std::string& host, int port) { announced.emplace_back(host, port); });
    EventLoop loop("announce");
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::pair<std::string, int>> expected;
    for (const char* address : {"127.0.0.1:0", ":0"}) {
        Result<UniqueFd> socket = openListeningSocket(address);
        ASSERT_TRUE(socket.ok()) << socket.error().message;
        auto listener =
            std::make_unique<Listener>(loop, address, std::move(socket).value(), [](UniqueFd) {});
        expected.emplace_back(std::string(address) == ":0" ? "" : "127.0.0.1", listener->port());
        listener->start();
        listeners.push_back(std::move(listener));
    }
    loop.runOnce(0);
    loop.runOnce(0);
    EXPECT_EQ(announced, expected);
    for (auto& listener : listeners) {
        listener->stop();
    }
    setListenerAnnouncer(nullptr);
}

}  // namespace
}  // namespace halyx
