// The debug HTTP server of a running gateway: the dashboard for every other
// path, the facilities' pages as their readers parse them (a JSON parser, an
// XML parser, google-pprof, a headless browser), and the fatal end when the
// address is taken.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process_runner.hpp"
#include "support/running_proxy.hpp"

namespace halyx {
namespace {

constexpr char python[] = "/usr/bin/python3";
constexpr char pprofTool[] = "/usr/bin/google-pprof";
constexpr char chromium[] = "/usr/bin/chromium";

const char* const dashboard =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head><title>HALYX Proxy Debugging Dashboard</title></head>\n"
    "<body>\n"
    "<h1>Debug Dashboard</h1>\n"
    "<ul>\n"
    "<li><a href=\"/debug/vars\">vars</a></li>\n"
    "<li><a href=\"/debug/pprof/\">pprof</a></li>\n"
    "<li><a href=\"/debug/runtime/\">runtime</a></li>\n"
    "</ul>\n"
    "</body>\n"
    "</html>\n";

// A port nobody listens on now (the system's pick, released again).
int unusedPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    socklen_t length = sizeof any;
    getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length);
    close(fd);
    return ntohs(any.sin_port);
}

// Runs a program to its end with a text on its standard input.
test::ProcessResult run(const std::string& program, std::vector<std::string> args,
                        const std::string& input = "") {
    test::ProcessOptions options;
    options.args = std::move(args);
    options.stdinText = input;
    options.timeout = std::chrono::seconds(60);
    return test::runProcess(program, options);
}

bool normalBuild() {
#ifdef HALYX_SANITIZED
    return false;
#else
    return true;
#endif
}

class DebugServer : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = unusedPort();
        address_ = "127.0.0.1:" + std::to_string(port_);
        arguments_ = {"--debug-server", address_,    "--ssh-addr", "127.0.0.1:0",   "--no-console",
                      "--cert-dir",     dir_.path(), "--log-dir",  dir_.file("log")};
        gateway_ = std::make_unique<test::RunningProxy>(arguments_);
        ASSERT_TRUE(gateway_->waitFor("Interactive admin console is disabled")) << gateway_->err;
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(std::chrono::seconds(20));
        for (int attempt = 0; attempt < 100 && !client_->Get("/"); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::string get(const std::string& path) {
        httplib::Result result = client_->Get(path);
        EXPECT_TRUE(result) << path;
        EXPECT_EQ(result ? result->status : 0, 200) << path;
        return result ? result->body : "";
    }

    test::TempDir dir_;
    int port_ = 0;
    std::string address_;
    std::vector<std::string> arguments_;
    std::unique_ptr<test::RunningProxy> gateway_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(DebugServer, AnswersEveryMethodOnEveryOtherPathWithTheDashboard) {
    EXPECT_NE(gateway_->err.find(" Starting debug HTTP server on " + address_ + "\n"),
              std::string::npos)
        << gateway_->err;
    std::vector<std::pair<std::string, httplib::Result>> answers;
    answers.emplace_back("GET /", client_->Get("/"));
    answers.emplace_back("GET /no/such/page", client_->Get("/no/such/page?x=1"));
    answers.emplace_back("GET /debug/varsity", client_->Get("/debug/varsity"));
    answers.emplace_back("POST /debug/", client_->Post("/debug/", "a=b", "text/plain"));
    answers.emplace_back("PUT /index.html", client_->Put("/index.html", "x", "text/plain"));
    answers.emplace_back("DELETE /", client_->Delete("/"));
    answers.emplace_back("OPTIONS /x", client_->Options("/x"));
    for (auto& [what, answer] : answers) {
        ASSERT_TRUE(answer) << what;
        EXPECT_EQ(answer->status, 200) << what;
        EXPECT_EQ(answer->get_header_value("Content-Type"), "text/html; charset=utf-8") << what;
        EXPECT_EQ(answer->body, dashboard) << what;
    }
    httplib::Result head = client_->Head("/anything");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Type"), "text/html; charset=utf-8");

    httplib::Client noFollow("127.0.0.1", port_);
    httplib::Result folder = noFollow.Get("/debug/pprof");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->status, 301);
    EXPECT_EQ(folder->get_header_value("Location"), "/debug/pprof/");
    httplib::Result unknown = noFollow.Get("/debug/pprof/goroutine");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
}

TEST_F(DebugServer, ExportedVariablesAreOneJsonDocumentWithTheCommandLine) {
    std::string vars = get("/debug/vars");
    EXPECT_EQ(vars.rfind("{\n\"cmdline\": [", 0), 0u) << vars;
    if (!normalBuild()) {
        GTEST_SKIP() << "reads the page with Python's JSON parser: normal build only";
    }
    // Prints the keys, then the command line one argument a line.
    test::ProcessResult parsed =
        run(python,
            {"-c",
             "import json, sys\n"
             "d = json.load(sys.stdin)\n"
             "print(' '.join(sorted(d)))\n"
             "print(' '.join(sorted(d['memstats'])))\n"
             "assert all(isinstance(v, int) and v >= 0 for v in d['memstats'].values())\n"
             "assert d['memstats']['inUse'] > 0 and d['memstats']['resident'] > 0\n"
             "print('\\n'.join(d['cmdline']))\n"},
            vars);
    ASSERT_EQ(parsed.exitStatus, 0) << parsed.err << vars;
    std::string expected =
        "cmdline memstats\n"
        "heldFree inUse mappedBlocks peakResident releasable reserved "
        "resident virtualSize\n" +
        test::proxyBinary() + "\n";
    for (const std::string& argument : arguments_) {
        expected += argument + "\n";
    }
    EXPECT_EQ(parsed.out, expected);
}

TEST_F(DebugServer, AllocatorAndThreadPagesParse) {
    std::string threads = get("/debug/pprof/threads");
    // Blocks as the console's task list reads them: a header "thread ID
    // [state]:", the name and where it waits, an indented line.
    std::vector<std::string> ids;
    bool sawServerThread = false;
    size_t start = 0;
    while (start < threads.size()) {
        size_t end = threads.find("\n\n", start);
        std::string block = threads.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? threads.size() : end + 2;
        std::istringstream lines(block);
        std::string header, where, detail, kind, id, state;
        std::getline(lines, header);
        std::getline(lines, where);
        std::getline(lines, detail);
        std::istringstream fields(header);
        fields >> kind >> id >> state;
        EXPECT_EQ(kind, "thread") << block;
        EXPECT_EQ(header.back(), ':') << block;
        EXPECT_EQ(state.front(), '[') << block;
        EXPECT_FALSE(where.empty()) << block;
        EXPECT_EQ(detail.rfind("\tcpu user ", 0), 0u) << block;
        ids.push_back(id);
        sawServerThread = sawServerThread || where.rfind("debug-http ", 0) == 0;
    }
    EXPECT_TRUE(sawServerThread) << threads;
    EXPECT_EQ(ids.front(), std::to_string(gateway_->pid())) << "the main thread first";
    size_t live = 0;
    for (const auto& entry : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(gateway_->pid()) + "/task")) {
        (void)entry;
        ++live;
    }
    EXPECT_EQ(ids.size(), live);

    std::string allocator = get("/debug/pprof/malloc");
    EXPECT_EQ(allocator.rfind("<malloc version=", 0), 0u) << allocator;
    if (normalBuild()) {
        test::ProcessResult parsed = run(python,
                                         {"-c",
                                          "import sys, xml.etree.ElementTree as T\n"
                                          "root = T.fromstring(sys.stdin.read())\n"
                                          "print(root.tag, len(root.findall('heap')) > 0)\n"},
                                         allocator);
        EXPECT_EQ(parsed.exitStatus, 0) << parsed.err;
        EXPECT_EQ(parsed.out, "malloc True\n");
    }
}

TEST_F(DebugServer, ACpuProfileOfTheProcessOpensWithGooglePprof) {
    httplib::Result bad = client_->Get("/debug/pprof/profile?seconds=0");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);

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
    std::thread second([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        httplib::Client other("127.0.0.1", port_);
        httplib::Result refused = other.Get("/debug/pprof/profile?seconds=1");
        EXPECT_TRUE(refused && refused->status == 409) << "one profile at a time";
    });
    httplib::Result profile = client_->Get("/debug/pprof/profile?seconds=2");
    busy = false;
    second.join();
    for (std::thread& thread : load) {
        thread.join();
    }
    ASSERT_TRUE(profile);
    ASSERT_EQ(profile->status, 200) << profile->body;
    EXPECT_EQ(profile->get_header_value("Content-Type"), "application/octet-stream");
    test::writeFile(dir_.file("cpu.prof"), profile->body);
    if (!normalBuild()) {
        GTEST_SKIP() << "reads the profile with google-pprof: normal build only";
    }
    if (access(pprofTool, X_OK) != 0) {
        GTEST_SKIP() << "google-pprof is needed (google-perftools, scripts/install-deps.sh)";
    }

    test::ProcessResult report =
        run(pprofTool, {"--text", test::proxyBinary(), dir_.file("cpu.prof")});
    ASSERT_EQ(report.exitStatus, 0) << report.err << report.out;
    size_t total = report.out.find("Total: ");
    ASSERT_NE(total, std::string::npos) << report.out;
    EXPECT_GT(std::stoi(report.out.substr(total + 7)), 0) << report.out;
}

TEST_F(DebugServer, TheLiveStatisticsPagePlotsItsFeedInAHeadlessBrowser) {
    std::string sample = get("/debug/runtime/feed");
    EXPECT_NE(sample.find("\"threads\": "), std::string::npos) << sample;
    if (!normalBuild()) {
        GTEST_SKIP() << "drives a headless browser: normal build only";
    }
    if (access(chromium, X_OK) != 0) {
        GTEST_SKIP() << "chromium is needed (scripts/install-deps.sh)";
    }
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
    test::ProcessResult page = run(chromium, flags);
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

TEST(DebugServerAddress, InUseEndsTheGatewayWithStatusOne) {
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t length = sizeof any;
    getsockname(taken, reinterpret_cast<sockaddr*>(&any), &length);
    std::string address = "127.0.0.1:" + std::to_string(ntohs(any.sin_port));

    test::TempDir dir;
    test::ProcessOptions options;
    options.args = {"--debug-server", address,    "--ssh-addr", "127.0.0.1:0",
                    "--cert-dir",     dir.path(), "--log-dir",  dir.file("log")};
    options.keepStdinOpen = true;
    options.unsetEnv = {"PROXY_FORCE_UTF8", "PROXY_FORCE_NO_UTF8"};
    test::ProcessResult result = test::runProcess(test::proxyBinary(), options);
    close(taken);
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    std::string wanted = " listen tcp " + address + ": bind: Address already in use\n";
    EXPECT_NE(result.err.find(wanted), std::string::npos) << result.err;
}

}  // namespace
}  // namespace halyx
