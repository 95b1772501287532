// The configuration report's list lines show the lists in force.
#include <gtest/gtest.h>

#include <string>

#include "access/access_lists.hpp"
#include "console/configuration_report.hpp"
#include "console/console_reports.hpp"
#include "logging/process_logger.hpp"
#include "process/settings.hpp"
#include "support/process_runner.hpp"

namespace halyx {
namespace {

std::string reportAfterReload(const std::string& blacklist, const std::string& whitelist) {
    test::TempDir dir;
    settings.blacklistFile = blacklist.empty() ? "" : dir.file("black.list");
    settings.whitelistFile = whitelist.empty() ? "" : dir.file("white.list");
    if (!blacklist.empty()) {
        test::writeFile(settings.blacklistFile, blacklist);
    }
    if (!whitelist.empty()) {
        test::writeFile(settings.whitelistFile, whitelist);
    }
    reloadLists();
    return configurationReportText(currentConfigurationFacts());
}

TEST(ConfigurationLists, EachLineCountsTheEntriesInForce) {
    setLogDestination(LogDestination{});
    struct Case {
        std::string blacklist, whitelist, blacklistLine, whitelistLine;
    };
    const Case cases[] = {
        {"10.0.0.0/8\n10.0.0.1\n::1\n", "", "Blacklist: 3 entries active",
         "Whitelist: 0 entries active"},
        {"", "192.0.2.1\n192.0.2.2\n", "Blacklist: Deny all (due to whitelist only)",
         "Whitelist: 2 entries active"},
    };
    for (const Case& c : cases) {
        publishAccessLists({});
        std::string report = reportAfterReload(c.blacklist, c.whitelist);
        EXPECT_NE(report.find("| " + c.blacklistLine + " "), std::string::npos) << report;
        EXPECT_NE(report.find("| " + c.whitelistLine + " "), std::string::npos) << report;
    }
    // A whitelist that failed to load at startup: no catch-alls in place.
    publishAccessLists({});
    std::string report = reportAfterReload("", "not an address\n");
    EXPECT_NE(report.find("| Blacklist: 0 entries active "), std::string::npos) << report;
    settings.blacklistFile.clear();
    settings.whitelistFile.clear();
}

}  // namespace
}  // namespace halyx
