#include "startup/usage_text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "process/settings.hpp"
#include "startup/option_table.hpp"
#include "startup/option_values.hpp"
#include "startup/options_expected_usage.hpp"

namespace halyx {
namespace {

TEST(UsageText, MatchesTheLayoutRulesByteForByte) {
    Settings fresh;
    OptionSet options;
    registerOptions(options, fresh);
    EXPECT_EQ(helpColumn(options), 32u);
    EXPECT_EQ(usageBody(options, "/opt/proxy"), test::expectedUsageBody("/opt/proxy"));
}

TEST(UsageText, ShowsTheInitialValuesNotWhatTheCommandLineSets) {
    Settings fresh;
    OptionSet options;
    registerOptions(options, fresh);
    ASSERT_TRUE(parseArguments(options, {"--log-dir=elsewhere", "--cert-perm=644"}).ok());
    EXPECT_EQ(usageBody(options, "/opt/proxy"), test::expectedUsageBody("/opt/proxy"));
}

TEST(UsageText, ALongerOptionMovesTheColumnForEveryEntry) {
    bool flag = false;
    std::string text = "x";
    OptionSet options;
    addOption(options, "a-rather-long-switch-name", "First\r\n    second",
              makeOptionValue(switchValue{&flag}));
    addOption(options, "t", "Text", makeOptionValue(textValue{&text}));
    // "  --a-rather-long-switch-name" is 29 characters, 13 more for the switch mark
    EXPECT_EQ(helpColumn(options), 45u);
    const std::string pad45(45, ' ');
    EXPECT_EQ(usageEntry(options.options[0], 45), "  --a-rather-long-switch-name" +
                                                      std::string(16, ' ') + "First\r\n" + pad45 +
                                                      "    second\n");
    EXPECT_EQ(usageEntry(options.options[1], 45),
              "  --t <string>" + std::string(31, ' ') + "Text (default \"x\")\n");
}

TEST(ResolveExePath, IsTheRunningExecutableResolvedAndAbsolute) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string path = resolveExePath("ignored");
    EXPECT_EQ(path, std::filesystem::canonical(self).string());
    EXPECT_EQ(path.front(), '/');
}

}  // namespace
}  // namespace halyx
