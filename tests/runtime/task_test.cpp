// Steps of a coroutine (Task): run at once by the caller's co_await, their
// result handed straight back, the caller going on where a step ends.
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halyx {
namespace {

Task<int> doubled(int value) {
    co_return value * 2;
}

Task<std::string> waitFor(std::shared_ptr<Completion<std::string>> slot,
                          std::vector<std::string>& trace) {
    trace.push_back("step waits");
    std::string value = co_await slot->wait();
    trace.push_back("step got " + value);
    co_return value + "!";
}

Task<> nothingToWaitFor(std::vector<std::string>& trace) {
    trace.push_back("void step");
    co_return;
}

DetachedTask caller(std::shared_ptr<Completion<std::string>> slot,
                    std::vector<std::string>& trace) {
    int four = co_await doubled(2);
    trace.push_back("caller got " + std::to_string(four));
    co_await nothingToWaitFor(trace);
    std::string got = co_await waitFor(slot, trace);
    trace.push_back("caller got " + got);
}

TEST(Task, StepsRunAtOnceAndTheCallerGoesOnWhereTheyEnd) {
    EventLoop loop("steps");
    auto slot = Completion<std::string>::make(loop);
    std::vector<std::string> trace;
    caller(slot, trace);
    // Everything up to the first real wait ran inside the call.
    EXPECT_EQ(trace, (std::vector<std::string>{"caller got 4", "void step", "step waits"}));
    slot->complete("value");
    EXPECT_EQ(trace.size(), 3u);  // resumed through the loop, never inside complete()
    loop.runOnce(0);
    EXPECT_EQ(trace, (std::vector<std::string>{"caller got 4", "void step", "step waits",
                                               "step got value", "caller got value!"}));
}

}  // namespace
}  // namespace halyx
