// The debug server's pages as their own readers take them: Python's JSON and
// XML parsers, google-pprof for the CPU profile, and a headless chromium for
// the live statistics page.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "discovery/debug_server_fixture.hpp"

namespace halyx {
namespace {

using DebugServer = test::DebugServerFixture;

using test::python;
constexpr char pprofTool[] = "/usr/bin/google-pprof";
constexpr char chromium[] = "/usr/bin/chromium";

TEST_F(DebugServer, ExportedVariablesAreOneJsonDocumentWithTheCommandLine) {
    std::string vars = get("/debug/vars");
    // Prints the keys, then the command line one argument a line.
    std::string script =
        "import json, sys\n"
        "d = json.load(sys.stdin)\n"
        "print(' '.join(sorted(d)))\n"
        "print(' '.join(sorted(d['memstats'])))\n"
        "assert all(isinstance(v, int) and v >= 0 for v in d['memstats'].values())\n"
        "assert d['memstats']['resident'] > 0\n"
        "print('\\n'.join(d['cmdline']))\n";
#ifndef HALYX_SANITIZED
    // (AddressSanitizer's allocator takes the place of glibc's, whose figures stay 0.)
    script += "assert d['memstats']['inUse'] > 0 and d['memstats']['reserved'] > 0\n";
#endif
    test::ProcessResult parsed = test::runWithInput(python, {"-c", script}, vars);
    ASSERT_EQ(parsed.exitStatus, 0) << parsed.err << vars;
    std::string expected =
        "cmdline memstats\n"
        "heldFree inUse mappedBlocks peakResident releasable reserved resident virtualSize\n" +
        test::proxyBinary() + "\n";
    for (const std::string& argument : arguments_) {
        expected += argument + "\n";
    }
    EXPECT_EQ(parsed.out, expected);
}

TEST_F(DebugServer, TheAllocatorPageIsGlibcsXml) {
    test::ProcessResult parsed =
        test::runWithInput(python,
                           {"-c",
                            "import sys, xml.etree.ElementTree as T\n"
                            "root = T.fromstring(sys.stdin.read())\n"
                            "print(root.tag, len(root.findall('heap')) > 0)\n"},
                           get("/debug/pprof/malloc"));
    EXPECT_EQ(parsed.exitStatus, 0) << parsed.err;
    EXPECT_EQ(parsed.out, "malloc True\n");
}

TEST_F(DebugServer, ACpuProfileOfTheProcessOpensWithGooglePprof) {
    // Work for the profiler to see while it samples: requests from two threads.
    std::atomic<bool> busy{true};
    std::vector<std::thread> load;
    for (int i = 0; i < 2; ++i) {
        load.emplace_back([&] {
            httplib::Client hammer("127.0.0.1", port_);
            while (busy.load()) {
                hammer.Get("/debug/pprof/threads");
            }
        });
    }
    httplib::Result profile = client_->Get("/debug/pprof/profile?seconds=2");
    busy = false;
    for (std::thread& thread : load) {
        thread.join();
    }
    ASSERT_TRUE(profile);
    ASSERT_EQ(profile->status, 200) << profile->body;
    test::writeFile(dir_.file("cpu.prof"), profile->body);

    test::ProcessResult report =
        test::runWithInput(pprofTool, {"--text", test::proxyBinary(), dir_.file("cpu.prof")});
    ASSERT_EQ(report.exitStatus, 0) << report.err << report.out;
    size_t total = report.out.find("Total: ");
    ASSERT_NE(total, std::string::npos) << report.out;
    EXPECT_GT(std::stoi(report.out.substr(total + 7)), 0) << report.out;
    EXPECT_NE(report.out.find("halyx::"), std::string::npos)
        << "the gateway's own functions by name: " << report.out;
}

TEST_F(DebugServer, TheLiveStatisticsPagePlotsItsFeedInAHeadlessBrowser) {
    std::vector<std::string> flags = {"--headless",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--user-data-dir=" + dir_.file("chromium"),
                                      "--virtual-time-budget=5000",
                                      "--dump-dom",
                                      "http://" + address_ + "/debug/runtime/"};
    if (geteuid() == 0) {
        flags.insert(flags.begin(), "--no-sandbox");
    }
    test::ProcessResult page = test::runWithInput(chromium, flags);
    ASSERT_EQ(page.exitStatus, 0) << page.err;
    size_t root = page.out.find("<html");
    ASSERT_NE(root, std::string::npos) << page.out;
    std::string tag = page.out.substr(root, page.out.find('>', root) - root);
    EXPECT_EQ(tag.find("data-script-error"), std::string::npos) << tag;
    EXPECT_EQ(tag.find("data-feed-error"), std::string::npos) << tag;
    auto attribute = [&](const std::string& name) {
        size_t at = tag.find(name + "=\"");
        return at == std::string::npos ? -1 : std::stoi(tag.substr(at + name.size() + 2));
    };
    EXPECT_GE(attribute("data-samples"), 2) << tag;
    EXPECT_GE(attribute("data-plotted"), 2 * 6) << "six lines of at least two points: " << tag;
    EXPECT_GE(attribute("data-threads"), 3) << tag;
}

}  // namespace
}  // namespace halyx
