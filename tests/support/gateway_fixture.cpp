#include "support/gateway_fixture.hpp"

#include <filesystem>
#include <future>
#include <thread>

#include "gateway/gateway.hpp"
#include "gateway/registry/registry.hpp"
#include "gateway/ssh/ssh_link.hpp"
#include "logging/logging_wg.hpp"
#include "logging/process_logger.hpp"
#include "process/settings.hpp"
#include "runtime/loop_set.hpp"
#include "runtime/worker_pool.hpp"
#include "support/loop_settle.hpp"
#include "support/ssh_test_client.hpp"

namespace halyx::test {

namespace {

std::mutex recordsMutex;
std::vector<std::string> captured;

}  // namespace

void GatewayFixture::SetUp() {
    {
        std::lock_guard lock(recordsMutex);
        captured.clear();
    }
    setLogObserver([](std::string_view record) {
        std::lock_guard lock(recordsMutex);
        captured.emplace_back(record);
    });
    // Records go to the observer; keep the test output quiet.
    setLogDestination(LogDestination{});
    std::string pattern = (std::filesystem::temp_directory_path() / "halyx-logs-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    logDir_ = mkdtemp(buffer.data());
    settings.logDir = logDir_;
}

std::string GatewayFixture::logDirectory() const {
    return logDir_;
}

void GatewayFixture::TearDown() {
    if (started_) {
        stopGateway();
    }
    fakeClock_.reset();
    hosts_.clear();
    // Logs of ended sessions are still being compressed.
    waitGroupWait(loggingWg);
    std::error_code ignored;
    std::filesystem::remove_all(logDir_, ignored);
    setLogObserver(nullptr);
}

void GatewayFixture::startGateway(size_t loops, const std::string& address) {
    HostKey key;
    key.sshKeyType = "ssh-ed25519";
    key.libsshPrivateKey = generateTestHostKey("ed25519");
    std::vector<HostKey> keys{key};
    Result<std::vector<int>> ports = halyx::startGateway(keys, {address}, loops);
    ASSERT_TRUE(ports.ok()) << ports.error().message;
    port_ = ports->at(0);
    started_ = true;
}

ScriptedTelnetHost& GatewayFixture::startTelnetHost(std::vector<Script> scripts,
                                                    std::string unixPath) {
    ScriptedHostOptions options;
    options.scripts = std::move(scripts);
    options.unixPath = std::move(unixPath);
    Result<std::unique_ptr<ScriptedTelnetHost>> host = ScriptedTelnetHost::start(options);
    EXPECT_TRUE(host.ok()) << (host.ok() ? "" : host.error().message);
    hosts_.push_back(std::move(host.value()));
    settings.telnetHostPort = hosts_.back()->address();
    return *hosts_.back();
}

void GatewayFixture::login(SshTestClient& client, const std::string& user) {
    SshClientOptions options;
    options.user = user;
    login(client, options);
}

void GatewayFixture::login(SshTestClient& client, SshClientOptions options) {
    ASSERT_EQ(client.connect(port_, options), "");
    ASSERT_EQ(client.openSession(true, "xterm", 80, 24), "");
    ASSERT_EQ(client.requestShell(), "");
}

namespace {

ConnectionPtr registeredConnectionOf(const std::string& user) {
    for (auto& [id, record] : connections) {
        if (record->userName == user) {
            return record;
        }
    }
    return nullptr;
}

}  // namespace

std::string GatewayFixture::sessionIdOf(const std::string& user) {
    std::lock_guard lock(connectionsMutex);
    ConnectionPtr record = registeredConnectionOf(user);
    return record ? record->ID : "";
}

std::string GatewayFixture::shareableUsernameOf(const std::string& user) {
    std::lock_guard lock(connectionsMutex);
    ConnectionPtr record = registeredConnectionOf(user);
    return record ? record->shareableUsername : "";
}

bool GatewayFixture::waitForLinks(size_t most, std::chrono::milliseconds limit) {
    return waitUntil([most] { return SshLink::liveCount() <= most; }, limit);
}

FakeClock& GatewayFixture::useFakeClock() {
    fakeClock_ = std::make_unique<FakeClock>();
    return *fakeClock_;
}

void GatewayFixture::advanceOnceArmed(std::chrono::nanoseconds delay) {
    ASSERT_TRUE(fakeClock_) << "useFakeClock() first";
    ASSERT_TRUE(fakeClock_->awaitDeadline(fakeClock_->steadyNow() + delay))
        << "no timer for " << delay.count() << " ns from now";
    fakeClock_->advance(delay);
}

void GatewayFixture::settleLoops() {
    LoopSet& loops = gatewayLoops();
    for (size_t i = 0; i < loops.size(); ++i) {
        test::settleLoop(loops.at(i));
    }
}

std::vector<std::string> GatewayFixture::records() {
    std::lock_guard lock(recordsMutex);
    return captured;
}

bool GatewayFixture::waitForRecord(const std::string& needle, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return countRecords(needle) > 0; }, timeout);
}

bool GatewayFixture::waitUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

size_t GatewayFixture::openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

size_t GatewayFixture::countRecords(const std::string& needle) {
    std::lock_guard lock(recordsMutex);
    size_t count = 0;
    for (const std::string& record : captured) {
        if (record.find(needle) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

}  // namespace halyx::test
