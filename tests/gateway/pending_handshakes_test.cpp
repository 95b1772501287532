// The bound on connections waiting to log in closes the oldest, never the newcomer.
#include <gtest/gtest.h>

#include <vector>

#include "gateway/ssh/pending_handshakes.hpp"

namespace halyx {
namespace {

TEST(PendingHandshakes, ANewcomerAtTheBoundClosesTheOldestStillWaiting) {
    PendingHandshakes pending(3);
    std::vector<int> closed;
    auto closer = [&closed](int which) { return [&closed, which] { closed.push_back(which); }; };
    PendingHandshakes::Ticket first = pending.enter(closer(1));
    pending.enter(closer(2));
    pending.enter(closer(3));
    EXPECT_TRUE(closed.empty());

    // The first logs in: it no longer counts, and is never closed.
    pending.leave(first);
    pending.enter(closer(4));
    EXPECT_TRUE(closed.empty());
    EXPECT_EQ(pending.size(), 3u);

    pending.enter(closer(5));
    pending.enter(closer(6));
    EXPECT_EQ(closed, (std::vector<int>{2, 3}));
    EXPECT_EQ(pending.size(), 3u);

    // Leaving twice, or after being closed, changes nothing.
    pending.leave(first);
    EXPECT_EQ(pending.size(), 3u);
}

}  // namespace
}  // namespace halyx
