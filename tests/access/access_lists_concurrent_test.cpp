// Decisions made while the lists are reloaded see them whole.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "access/access_lists.hpp"
#include "logging/process_logger.hpp"
#include "process/settings.hpp"
#include "support/process_runner.hpp"

namespace halyx {
namespace {

TEST(AccessListsConcurrent, ADecisionNeverMixesListsOfTwoReloads) {
    setLogDestination(LogDestination{});
    test::TempDir dir;
    settings.blacklistFile = dir.file("black.txt");
    settings.whitelistFile = dir.file("white.txt");
    // Generation A exempts 10.0.0.5, generation B has no entries; a new
    // blacklist of A with the whitelist of B would reject it.
    auto writeGeneration = [&](bool a) {
        test::writeFile(settings.blacklistFile, a ? "10.0.0.0/8\n" : "# empty\n");
        test::writeFile(settings.whitelistFile, a ? "10.0.0.5\n" : "# empty\n");
    };
    writeGeneration(false);
    reloadLists();

    std::atomic<bool> stop{false};
    std::atomic<int> rejected{0};
    std::atomic<int> decisions{0};
    std::vector<std::thread> deciders;
    for (int i = 0; i < 3; ++i) {
        deciders.emplace_back([&] {
            while (!stop.load()) {
                AccessVerdict verdict = checkAccess("10.0.0.5:4000");
                if (verdict.kind == AccessVerdictKind::rejected) {
                    rejected.fetch_add(1);
                }
                decisions.fetch_add(1);
            }
        });
    }
    for (int round = 0; round < 300; ++round) {
        writeGeneration(round % 2 == 0);
        reloadLists();
    }
    stop.store(true);
    for (std::thread& decider : deciders) {
        decider.join();
    }
    EXPECT_GT(decisions.load(), 0);
    EXPECT_EQ(rejected.load(), 0);
    settings.blacklistFile.clear();
    settings.whitelistFile.clear();
}

}  // namespace
}  // namespace halyx
