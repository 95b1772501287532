// The gateway with two changes for the statistics tests that kill it at
// random moments: --db-time counts milliseconds instead of seconds, and once
// the database is open every counter keeps moving (the peak rising slowly), so
// the updater always has something new to store.
#include <chrono>
#include <cstddef>
#include <thread>

#include "startup/startup_sequence.hpp"
#include "stats/counters.hpp"
#include "stats/database_common.hpp"
#include "stats/statistics_database.hpp"

namespace {

void keepCountersMoving() {
    while (!halyx::statisticsDatabaseOpen()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    size_t count = 0;
    const halyx::CounterPair* pairs = halyx::counterPairs(&count);
    for (uint64_t round = 1;; ++round) {
        for (size_t i = 0; i < count; ++i) {
            if (pairs[i].session != &halyx::peakUsersTotal) {
                pairs[i].session->fetch_add(i + 1);
            }
        }
        // The only registration-like caller in this process.
        halyx::raisePeakUsers(round / 64 + 1);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

}  // namespace

int main(int argc, char** argv) {
    halyx::setDatabaseUpdaterTickForTest(std::chrono::milliseconds(1));
    std::thread(keepCountersMoving).detach();
    return halyx::runProxy(argc, argv);
}
