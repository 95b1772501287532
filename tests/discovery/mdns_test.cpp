// What a listener announces over mDNS: the interfaces it chooses, the service
// instances it describes, and every line it logs on the way.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "discovery/mdns.hpp"
#include "discovery/mdns_interfaces.hpp"
#include "discovery/mdns_service.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"

namespace halyx {
namespace {

IpAddress ip(const std::string& text) {
    std::optional<IpAddress> parsed = parseIpAddress(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(IpAddress{});
}

in_addr v4(const std::string& text) {
    in_addr address{};
    inet_pton(AF_INET, text.c_str(), &address);
    return address;
}

// A machine with a loopback interface, two up multicast Ethernet interfaces,
// one down interface, one up interface without multicast and one whose
// addresses cannot be read.
struct FakeMachine {
    std::vector<NetInterface> interfaces{
        {"lo", 1, true, true, true},     {"eth0", 2, true, false, true},
        {"eth1", 3, true, false, true},  {"down0", 4, false, false, true},
        {"p2p0", 5, true, false, false}, {"broken0", 6, true, false, true},
    };
    std::map<std::string, std::vector<IpAddress>> addresses{
        {"lo", {ip("127.0.0.1"), ip("::1")}},
        {"eth0", {ip("192.0.2.10"), ip("192.0.2.11"), ip("2001:db8::10")}},
        {"eth1", {ip("198.51.100.7")}},
        {"down0", {ip("203.0.113.1")}},
        {"p2p0", {ip("203.0.113.9")}},
        {"v6only", {}},
    };
    std::map<std::string, std::vector<IpAddress>> names{
        {"gw.example", {ip("192.0.2.10"), ip("2001:db8::10")}},
        {"localhost", {ip("127.0.0.1"), ip("::1")}},
    };

    AddressReader reader() const {
        return [this](const NetInterface& interface) -> Result<std::vector<IpAddress>> {
            if (interface.name == "broken0") {
                return makeError("route ip+net: no such network interface");
            }
            auto found = addresses.find(interface.name);
            return found == addresses.end() ? std::vector<IpAddress>{} : found->second;
        };
    }

    HostResolver resolver() const {
        return [this](const std::string& host) -> Result<std::vector<IpAddress>> {
            auto found = names.find(host);
            if (found == names.end()) {
                return makeError("lookup " + host + ": Name or service not known");
            }
            return found->second;
        };
    }
};

std::vector<std::string> namesOf(const std::vector<NetInterface>& interfaces) {
    std::vector<std::string> names;
    for (const NetInterface& interface : interfaces) {
        names.push_back(interface.name);
    }
    return names;
}

TEST(MdnsInterfaces, AreChosenByTheListenHost) {
    FakeMachine machine;
    const std::string none = "No suitable interfaces found for mDNS announcement.";
    struct Case {
        std::string host;
        std::vector<std::string> chosen;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"", {"eth0", "eth1", "broken0"}, {}},
        {"0.0.0.0", {"eth0", "eth1", "broken0"}, {}},
        {"::", {"eth0", "eth1", "broken0"}, {}},
        {"192.0.2.11", {"eth0"}, {}},
        {"2001:db8::10", {"eth0"}, {}},
        {"::ffff:198.51.100.7", {"eth1"}, {}},
        // Held by an interface that is down; without multicast is fine here.
        {"203.0.113.1", {}, {none}},
        {"203.0.113.9", {"p2p0"}, {}},
        {"127.0.0.1", {}, {}},
        {"127.9.9.9", {}, {}},
        {"::1", {}, {}},
        {"gw.example", {"eth0"}, {}},
        {"localhost", {}, {none}},
        {"nowhere.invalid",
         {"eth0", "eth1", "broken0"},
         {"Error resolving \"nowhere.invalid\" for mDNS: lookup nowhere.invalid: Name or service "
          "not known - falling back to all interfaces"}},
    };
    bool savedUtf8 = haveUTF8console;
    haveUTF8console = false;
    for (const Case& c : cases) {
        InterfaceChoice choice =
            chooseMdnsInterfaces(c.host, machine.interfaces, machine.reader(), machine.resolver());
        EXPECT_EQ(namesOf(choice.chosen), c.chosen) << c.host;
        EXPECT_EQ(choice.messages, c.messages) << c.host;
    }
    haveUTF8console = savedUtf8;
}

TEST(MdnsInterfaces, PublishOnlyNonLoopbackIpv4) {
    std::vector<in_addr> kept = publishableIpv4(
        {ip("127.0.0.1"), ip("192.0.2.10"), ip("2001:db8::1"), ip("::ffff:192.0.2.12"), ip("::1")});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].s_addr, v4("192.0.2.10").s_addr);
    EXPECT_EQ(kept[1].s_addr, v4("192.0.2.12").s_addr);
}

TEST(MdnsService, DescriptionsCarryTheNamesPortAndTxtStrings) {
    Result<MdnsService> fallback =
        describeDefaultTarget(2222, "_ssh._tcp", "gw.", {v4("192.0.2.10")}, "127.0.0.1:6180");
    ASSERT_TRUE(fallback) << fallback.error().message;
    EXPECT_EQ(serviceInstanceName(*fallback), "default-2222._ssh._tcp.local.");
    EXPECT_EQ(serviceTypeName(*fallback), "_ssh._tcp.local.");
    EXPECT_EQ(fallback->txt, (std::vector<std::string>{"user=default", "target=127.0.0.1:6180"}));
    EXPECT_EQ(fallback->port, 2222);

    Result<MdnsService> route = describeAlternateRoute("bob", "[2001:db8::5]:23", 2222, "_ssh._tcp",
                                                       "gw.", {v4("192.0.2.10")});
    ASSERT_TRUE(route) << route.error().message;
    EXPECT_EQ(route->instance, "bob-2222");
    EXPECT_EQ(route->txt, (std::vector<std::string>{"user=bob", "target=[2001:db8::5]:23"}));

    EXPECT_EQ(txtRecordData({"user=bob", "", "t"}), std::string("\x08user=bob\x00\x01t", 12));
    EXPECT_EQ(publishedHostName("gw"), "gw.");
    EXPECT_EQ(publishedHostName("gw.example."), "gw.example.");
}

TEST(MdnsService, NamesAndStringsThatDoNotFitAreRefused) {
    const std::vector<in_addr> one{v4("192.0.2.10")};
    struct Case {
        std::string instance;
        std::string host;
        std::string txt;
        bool fits;
    };
    const std::vector<Case> cases = {
        {std::string(63, 'u'), "gw.", "t", true},
        {std::string(64, 'u'), "gw.", "t", false},
        {"", "gw.", "t", false},
        {"john.doe-2222", "gw.", "t", false},
        {"bob-22", std::string(63, 'h') + ".", "t", true},
        {"bob-22", std::string(64, 'h') + ".", "t", false},
        {"bob-22", "a..b.", "t", false},
        {"bob-22", "gw.", std::string(255, 't'), true},
        {"bob-22", "gw.", std::string(256, 't'), false},
    };
    for (const Case& c : cases) {
        Result<MdnsService> described =
            describeMdnsService(c.instance, "_ssh._tcp", c.host, 22, one, {c.txt});
        EXPECT_EQ(described.ok(), c.fits) << c.instance << " " << c.host << " " << c.txt.size();
    }
    EXPECT_FALSE(describeMdnsService("bob-22", "_ssh._tcp", "gw.", 22, {}, {"t"}));
}

// The announcement with a fake machine: what it starts and what it logs.
class MdnsAnnouncement : public ::testing::Test {
protected:
    void SetUp() override {
        savedUtf8_ = haveUTF8console;
        haveUTF8console = true;
        setLogDestination(LogDestination{});
        setLogObserver([this](std::string_view record) {
            std::lock_guard lock(mutex_);
            // Without the timestamp and the line end.
            records_.emplace_back(record.substr(20, record.size() - 21));
        });
        platform_.machineHostName = [this]() -> Result<std::string> {
            if (hostName_.empty()) {
                return makeError("gethostname: Operation not permitted");
            }
            return hostName_;
        };
        platform_.listInterfaces = [this]() -> Result<std::vector<NetInterface>> {
            if (listFails_) {
                return makeError("if_nameindex: Cannot allocate memory");
            }
            return machine_.interfaces;
        };
        platform_.addressesOf = machine_.reader();
        platform_.resolve = machine_.resolver();
        platform_.startResponder = [this](const NetInterface& interface,
                                          const MdnsService& service) -> Status {
            if (failingResponders_.count(service.instance) != 0) {
                return makeError("bind: Address already in use");
            }
            started_.push_back(interface.name + " " + serviceInstanceName(service));
            services_.push_back(service);
            return {};
        };
    }

    void TearDown() override {
        setLogObserver(nullptr);
        setLogDestination(defaultLogDestination());
        haveUTF8console = savedUtf8_;
    }

    std::vector<std::string> announce(const std::optional<std::string>& listener,
                                      const std::string& listenHost) {
        announceMDNSWith(platform_, listener, listenHost, altHosts_, "_ssh._tcp", "tn:23");
        flushLogger();
        std::lock_guard lock(mutex_);
        return std::exchange(records_, {});
    }

    FakeMachine machine_;
    MdnsPlatform platform_;
    std::string hostName_ = "gw";
    bool listFails_ = false;
    std::map<std::string, std::string> altHosts_{{"alice", "a:23"}, {"bob", "b:2323"}};
    std::set<std::string> failingResponders_;
    std::vector<std::string> started_;
    std::vector<MdnsService> services_;

private:
    bool savedUtf8_ = false;
    std::mutex mutex_;
    std::vector<std::string> records_;
};

TEST_F(MdnsAnnouncement, PublishesTheDefaultAndEveryRouteOnEachChosenInterfaceSilently) {
    machine_.interfaces.pop_back();  // broken0, whose addresses cannot be read
    machine_.addresses["eth1"].push_back(ip("10.9.9.9"));
    EXPECT_EQ(announce("[::]:2222", ""), std::vector<std::string>{});
    EXPECT_EQ(started_, (std::vector<std::string>{
                            "eth0 default-2222._ssh._tcp.local.",
                            "eth0 alice-2222._ssh._tcp.local.",
                            "eth0 bob-2222._ssh._tcp.local.",
                            "eth1 default-2222._ssh._tcp.local.",
                            "eth1 alice-2222._ssh._tcp.local.",
                            "eth1 bob-2222._ssh._tcp.local.",
                        }));
    ASSERT_EQ(services_.size(), 6u);
    EXPECT_EQ(services_[0].hostName, "gw.");
    EXPECT_EQ(services_[0].port, 2222);
    EXPECT_EQ(services_[0].addresses.size(), 2u) << "eth0's two IPv4 addresses, not its IPv6 one";
    EXPECT_EQ(services_[3].addresses.size(), 2u);
    EXPECT_EQ(services_[2].txt, (std::vector<std::string>{"user=bob", "target=b:2323"}));
}

TEST_F(MdnsAnnouncement, LogsEachProblemWithItsOwnLine) {
    // The listener without an address, and addresses that do not split.
    EXPECT_EQ(announce(std::nullopt, ""),
              std::vector<std::string>{"🔥 Error: mDNS listener.Addr() returned nil (impossible)"});
    EXPECT_EQ(announce("2222", ""),
              std::vector<std::string>{
                  "🔥 Error parsing host for mDNS announcements: address 2222: missing port in "
                  "address"});
    EXPECT_EQ(announce("[::]:ssh", ""),
              std::vector<std::string>{"🔥 Error parsing port for mDNS announcements: ssh"});
    EXPECT_TRUE(started_.empty());

    listFails_ = true;
    EXPECT_EQ(announce("[::]:2222", ""),
              std::vector<std::string>{"🔥 Error enumerating network interfaces for mDNS: "
                                       "if_nameindex: Cannot allocate memory"});
    listFails_ = false;

    // A host name that cannot be read: "proxy." instead.
    hostName_.clear();
    EXPECT_EQ(announce("198.51.100.7:2222", "198.51.100.7"),
              std::vector<std::string>{"🔧 Error getting hostname for mDNS: gethostname: Operation "
                                       "not permitted - using default of \"proxy\""});
    ASSERT_EQ(services_.size(), 3u);
    EXPECT_EQ(services_[0].hostName, "proxy.");
    hostName_ = "gw";

    // The address read that fails is logged when that interface is chosen.
    EXPECT_EQ(announce("[::]:22", ""),
              (std::vector<std::string>{"🔥 Error getting addresses for interface broken0: "
                                        "route ip+net: no such network interface"}));
}

TEST_F(MdnsAnnouncement, AFailedDefaultEndsTheInterfaceAndAFailedRouteOnlyItself) {
    altHosts_["john.doe"] = "j:23";
    failingResponders_ = {"alice-2222"};
    std::vector<std::string> lines = announce("198.51.100.7:2222", "198.51.100.7");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "🚨 Error creating mDNS server for alice on interface eth1: bind: "
                         "Address already in use",
                         "Error creating mDNS service for john.doe on interface eth1: instance "
                         "name \"john.doe-2222\" contains a dot, which cannot be published",
                     }));
    EXPECT_EQ(started_, (std::vector<std::string>{"eth1 default-2222._ssh._tcp.local.",
                                                  "eth1 bob-2222._ssh._tcp.local."}));

    started_.clear();
    failingResponders_ = {"default-2222"};
    EXPECT_EQ(announce("198.51.100.7:2222", "198.51.100.7"),
              std::vector<std::string>{"🚨 Error creating default mDNS server for interface eth1: "
                                       "bind: Address already in use"});
    EXPECT_TRUE(started_.empty());

    hostName_ = std::string(64, 'h');
    std::vector<std::string> bad = announce("198.51.100.7:2222", "198.51.100.7");
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(
        bad[0].rfind("🚨 Error creating default mDNS service for interface eth1: host name ", 0), 0u)
        << bad[0];
}

TEST_F(MdnsAnnouncement, ALoopbackListenerPublishesNothingAndSaysNothing) {
    EXPECT_EQ(announce("127.0.0.1:2222", "127.0.0.1"), std::vector<std::string>{});
    EXPECT_EQ(announce("[::1]:2222", "::1"), std::vector<std::string>{});
    EXPECT_TRUE(started_.empty());
}

}  // namespace
}  // namespace halyx
