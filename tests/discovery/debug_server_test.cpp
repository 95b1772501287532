// The debug HTTP server of a running gateway, read with an HTTP client: the
// dashboard for every other path, every facility's page, one CPU profile at a
// time, and the fatal end when the address is taken.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/debug_server_fixture.hpp"

namespace halyx {
namespace {

using DebugServer = test::DebugServerFixture;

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

TEST_F(DebugServer, ServesEachFacilitysPages) {
    std::string vars = get("/debug/vars");
    EXPECT_EQ(vars.rfind("{\n\"cmdline\": [\"" + test::proxyBinary() + "\", \"--debug-server\"", 0),
              0u)
        << vars;
    EXPECT_NE(vars.find("\"memstats\": {\"inUse\": "), std::string::npos) << vars;
    EXPECT_EQ(get("/debug/pprof/malloc").rfind("<malloc version=", 0), 0u);
    EXPECT_NE(get("/debug/pprof/").find("href=\"profile?seconds=30\""), std::string::npos);
    EXPECT_EQ(get("/debug/pprof/cmdline"),
              test::proxyBinary() + "\n--debug-server\n" + address_ +
                  "\n--ssh-addr\n127.0.0.1:0\n--no-console\n--cert-dir\n" + dir_.path() +
                  "\n--log-dir\n" + dir_.file("log") + "\n");
    EXPECT_NE(get("/debug/runtime/").find("fetch(feedUrl"), std::string::npos);
    std::string sample = get("/debug/runtime/feed");
    EXPECT_EQ(sample.rfind("{\"timeMs\": ", 0), 0u) << sample;
    EXPECT_NE(sample.find("\"memory\": {\"inUse\": "), std::string::npos) << sample;
}

// The gateway's threads as the system lists them.
std::set<std::string> liveThreads(pid_t pid) {
    std::set<std::string> ids;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        ids.insert(entry.path().filename().string());
    }
    return ids;
}

TEST_F(DebugServer, TheThreadPageHasABlockPerThreadAsTheTaskListReadsIt) {
    std::set<std::string> before = liveThreads(gateway_->pid());
    std::string threads = get("/debug/pprof/threads");
    std::set<std::string> after = liveThreads(gateway_->pid());
    // Blocks separated by an empty line: a header "thread ID [state]:", the
    // name and where it waits, an indented line.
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
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), std::to_string(gateway_->pid())) << "the main thread first";
    // Threads may start or end meanwhile: each one that lived before and
    // after is in the dump, and the dump names no other.
    std::set<std::string> dumped(ids.begin(), ids.end());
    EXPECT_EQ(dumped.size(), ids.size()) << "one block a thread";
    for (const std::string& id : before) {
        if (after.count(id) != 0) {
            EXPECT_EQ(dumped.count(id), 1u) << id << "\n" << threads;
        }
    }
    for (const std::string& id : dumped) {
        EXPECT_TRUE(before.count(id) != 0 || after.count(id) != 0) << id;
    }
}

TEST_F(DebugServer, TakesOneCpuProfileAtATime) {
    httplib::Result bad = client_->Get("/debug/pprof/profile?seconds=0");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    std::thread second([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        httplib::Client other("127.0.0.1", port_);
        httplib::Result refused = other.Get("/debug/pprof/profile?seconds=1");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 409) << refused->body;
    });
    httplib::Result profile = client_->Get("/debug/pprof/profile?seconds=1");
    second.join();
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->status, 200) << profile->body;
    EXPECT_EQ(profile->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(profile->body.empty());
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
