// Waiting for an event loop to finish what it has in hand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "runtime/event_loop.hpp"

namespace halyx::test {

// Returns once the loop has finished the turn it is in and one more: what a
// move of the clock brought due has run by then. A turn runs the commands
// posted to it more than once (between its watches) and its timers last, in
// deadline order and, for one deadline, in the order they were armed; so each
// of the two turns is marked by a timer due at once, armed from the loop.
inline void settleLoop(EventLoop& loop) {
    for (int turn = 0; turn < 2; ++turn) {
        auto ran = std::make_shared<std::promise<void>>();
        loop.post([&loop, ran] {
            loop.addTimerAfter(std::chrono::nanoseconds(0), [ran] { ran->set_value(); });
        });
        ASSERT_EQ(ran->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
}

}  // namespace halyx::test
