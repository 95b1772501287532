// The announcements as a standard DNS-SD browser (python3-zeroconf) sees them,
// inside two network namespaces made for the test: every instance with its
// port, host name, address and TXT strings, nothing for a loopback listener,
// and the goodbyes at each way the gateway stops.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <climits>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "discovery/network_namespaces.hpp"
#include "support/process_runner.hpp"
#include "support/running_proxy.hpp"

namespace halyx {
namespace {

using test::NamespacePair;

using test::python;

std::string browserScript() {
    return std::string(HALYX_SOURCE_DIR) + "/tests/discovery/dns_sd_browser.py";
}

struct Instance {
    std::string name;
    int port = 0;
    std::string server;
    std::string addresses;
    std::vector<std::string> txt;
};

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) {
        fields.push_back(field);
    }
    return fields;
}

// The browser's lines of one kind ("added", "removed"), by instance name.
std::map<std::string, Instance> browserEvents(const std::string& output, const std::string& kind) {
    std::map<std::string, Instance> found;
    std::stringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields = splitTabs(line);
        if (fields.size() < 2 || fields[0] != kind) {
            continue;
        }
        Instance instance;
        instance.name = fields[1];
        if (fields.size() >= 5) {
            instance.port = std::stoi(fields[2]);
            instance.server = fields[3];
            instance.addresses = fields[4];
            instance.txt.assign(fields.begin() + 5, fields.end());
        }
        found[instance.name] = instance;
    }
    return found;
}

std::string machineHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    gethostname(name, sizeof name);
    return std::string(name) + ".";
}

// A TCP connection from the browser's side to the gateway: the SSH banner.
std::string sshBannerFrom(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, NamespacePair::gatewayAddress, &to.sin_addr);
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string banner;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        char buffer[64];
        ssize_t n = read(fd, buffer, sizeof buffer);
        banner.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    }
    close(fd);
    return banner;
}

struct ShutdownWay {
    const char* name;
    std::function<void(test::RunningProxy&)> act;
};

void PrintTo(const ShutdownWay& way, std::ostream* out) {
    *out << way.name;
}

class MdnsBrowserFixture : public ::testing::Test {
protected:
    void SetUp() override {
        test::ProcessOptions probe;
        probe.args = {"-c", "import zeroconf"};
        if (access(python, X_OK) != 0 || test::runProcess(python, probe).exitStatus != 0) {
            GTEST_SKIP() << "python3-zeroconf is needed (scripts/install-deps.sh)";
        }
        std::string whyNot;
        namespaces_ = NamespacePair::create(whyNot);
        if (!namespaces_) {
            GTEST_SKIP() << whyNot;
        }
    }

    // The gateway on the gateway's side: every address, a loopback one, and
    // one with a port the system picks, with two alternate routes.
    std::unique_ptr<test::RunningProxy> startGateway() {
        test::InNamespace inside(namespaces_->gateway());
        auto gateway = std::make_unique<test::RunningProxy>(std::vector<std::string>{
            "--mdns", "--ssh-addr", ":2222", "--ssh-addr", "127.0.0.1:2223", "--ssh-addr",
            std::string(NamespacePair::gatewayAddress) + ":0", "--telnet-host", "198.18.15.9:23",
            "--alt-host", "alice@198.18.15.9:2301", "--alt-host", "bob@[2001:db8::9]:2302",
            "--cert-dir", dir_.path(), "--log-dir", dir_.file("log")});
        EXPECT_TRUE(gateway->waitFor("Default TELNET target")) << gateway->err;
        return gateway;
    }

    std::unique_ptr<test::RunningProxy> startBrowser() {
        test::InNamespace inside(namespaces_->browser());
        return std::make_unique<test::RunningProxy>(
            std::vector<std::string>{browserScript(), "--interface-address",
                                     NamespacePair::browserAddress, "--seconds", "30"},
            python);
    }

    // Waits until the browser has reported count events of a kind.
    static bool waitForEvents(test::RunningProxy& browser, const std::string& kind, size_t count,
                              std::chrono::milliseconds limit) {
        return browser.waitUntil([&] { return browserEvents(browser.out, kind).size() >= count; },
                                 limit);
    }

    // The names of the "added" instances, with the port the system picked
    // for the listener on port 0.
    static std::pair<std::map<std::string, Instance>, int> addedInstances(
        const test::RunningProxy& browser) {
        std::map<std::string, Instance> added = browserEvents(browser.out, "added");
        int pickedPort = 0;
        for (const auto& [name, instance] : added) {
            if (name.rfind("default-", 0) == 0 && instance.port != 2222) {
                pickedPort = instance.port;
            }
        }
        return {added, pickedPort};
    }

    test::TempDir dir_;
    std::unique_ptr<NamespacePair> namespaces_;
};

class MdnsBrowser : public MdnsBrowserFixture, public ::testing::WithParamInterface<ShutdownWay> {};

TEST_P(MdnsBrowser, FindsEveryRouteOfEveryNonLoopbackListenerAndHearsTheGoodbyes) {
    std::unique_ptr<test::RunningProxy> gateway = startGateway();
    std::unique_ptr<test::RunningProxy> browser = startBrowser();
    ASSERT_TRUE(waitForEvents(*browser, "added", 6, std::chrono::seconds(10)))
        << browser->out << browser->err << gateway->err;

    auto [added, pickedPort] = addedInstances(*browser);
    ASSERT_GT(pickedPort, 0) << browser->out;
    const std::string port = std::to_string(pickedPort);
    const std::map<std::string, std::vector<std::string>> wanted = {
        {"default-2222", {"user=default", "target=198.18.15.9:23"}},
        {"alice-2222", {"user=alice", "target=198.18.15.9:2301"}},
        {"bob-2222", {"user=bob", "target=[2001:db8::9]:2302"}},
        {"default-" + port, {"user=default", "target=198.18.15.9:23"}},
        {"alice-" + port, {"user=alice", "target=198.18.15.9:2301"}},
        {"bob-" + port, {"user=bob", "target=[2001:db8::9]:2302"}},
    };
    EXPECT_EQ(added.size(), wanted.size()) << "nothing for the loopback listener: " << browser->out;
    for (const auto& [instance, txt] : wanted) {
        std::string name = instance + "._ssh._tcp.local.";
        ASSERT_EQ(added.count(name), 1u) << name << "\n" << browser->out;
        const Instance& seen = added[name];
        EXPECT_EQ(seen.port, instance.find("2222") != std::string::npos ? 2222 : pickedPort);
        EXPECT_EQ(seen.server, machineHostName());
        EXPECT_EQ(seen.addresses, NamespacePair::gatewayAddress);
        EXPECT_EQ(seen.txt, txt) << name;
    }
    {
        // The port published for ":0" is the one the listener holds.
        test::InNamespace inside(namespaces_->browser());
        EXPECT_EQ(sshBannerFrom(pickedPort).rfind("SSH-2.0-", 0), 0u);
    }

    GetParam().act(*gateway);
    EXPECT_TRUE(waitForEvents(*browser, "removed", 6, std::chrono::seconds(5)))
        << "goodbyes of every instance: " << browser->out;
    EXPECT_EQ(gateway->waitExit(), 0) << gateway->err;
    EXPECT_EQ(gateway->err.find("mDNS"), std::string::npos)
        << "nothing is logged when publishing succeeds: " << gateway->err;
}

using MdnsLateBrowser = MdnsBrowserFixture;

TEST_F(MdnsLateBrowser, IsAnsweredOnceTheAnnouncementsAreOver) {
    std::unique_ptr<test::RunningProxy> gateway = startGateway();
    // The responders announce for about seven seconds; a browser that starts
    // later finds the instances only when its questions are answered.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    std::unique_ptr<test::RunningProxy> browser = startBrowser();
    ASSERT_TRUE(waitForEvents(*browser, "added", 6, std::chrono::seconds(3))) << browser->out;
    EXPECT_GT(addedInstances(*browser).second, 0);

    // A one-shot question from a port of its own, with the name in capitals:
    // answered by each responder, to that port.
    test::InNamespace inside(namespaces_->browser());
    test::ProcessOptions options;
    options.args = {browserScript(),
                    "--interface-address",
                    NamespacePair::browserAddress,
                    "--ask",
                    "_SSH._TCP.LOCAL.",
                    "--seconds",
                    "1"};
    test::ProcessResult asked = test::runProcess(python, options);
    ASSERT_EQ(asked.exitStatus, 0) << asked.err;
    std::set<std::string> targets;
    std::stringstream lines(asked.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields = splitTabs(line);
        if (fields.size() == 3 && fields[0] == "answer") {
            targets.insert(fields[2]);
        }
    }
    EXPECT_EQ(targets.size(), 6u) << asked.out;
    EXPECT_EQ(targets.count("default-2222._ssh._tcp.local."), 1u) << asked.out;
}

INSTANTIATE_TEST_SUITE_P(
    ShutdownWays, MdnsBrowser,
    ::testing::Values(
        ShutdownWay{"EndOfConsoleInput", [](test::RunningProxy& gateway) { gateway.closeStdin(); }},
        ShutdownWay{"GracefulQuit",
                    [](test::RunningProxy& gateway) { ASSERT_TRUE(gateway.writeStdin("q\n")); }},
        ShutdownWay{"ImmediateQuit",
                    [](test::RunningProxy& gateway) { ASSERT_TRUE(gateway.writeStdin("Q\n")); }},
        ShutdownWay{"Sigterm", [](test::RunningProxy& gateway) { gateway.sendSignal(SIGTERM); }}),
    [](const ::testing::TestParamInfo<ShutdownWay>& info) { return info.param.name; });

}  // namespace
}  // namespace halyx
