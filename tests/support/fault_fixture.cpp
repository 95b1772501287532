#include "support/fault_fixture.hpp"

#include <cstdio>
#include <filesystem>
#include <thread>

#include "support/text_match.hpp"

namespace halyx::test {

namespace {

using namespace std::chrono_literals;

constexpr size_t stampLength = 19;  // YYYY/MM/DD HH:MM:SS

}  // namespace

SessionLogParts splitSessionLog(const std::string& log) {
    SessionLogParts parts;
    const std::string sharing = " Connection sharing username: '";
    size_t at = log.find(sharing);
    size_t headerEnd = at == std::string::npos ? std::string::npos : log.find("\r\n", at);
    size_t end = log.rfind(" Session end (link time ");
    if (headerEnd == std::string::npos || end == std::string::npos || end < stampLength ||
        end - stampLength < headerEnd + 2) {
        return parts;
    }
    headerEnd += 2;
    parts.header = log.substr(0, headerEnd);
    parts.body = log.substr(headerEnd, end - stampLength - headerEnd);
    parts.endLine = log.substr(end);
    parts.complete = log.find(" Session start\r\n") == stampLength &&
                     partialMatch(parts.endLine, "^ Session end \\(link time [0-9]+s\\)\r\n$");
    return parts;
}

std::string floodBytes(size_t size) {
    std::string bytes;
    bytes.reserve(size + 16);
    char digits[32];
    for (size_t offset = 0; offset < size; offset += 16) {
        std::snprintf(digits, sizeof digits, "%08zx", offset % 0x100000000);
        bytes.append(digits, 8);
        bytes.append("........");
    }
    bytes.resize(size);
    return bytes;
}

void FaultFixture::SetUp() {
    port_ = freeTcpPort();
    ScriptedHostOptions options;
    options.handlerFor = [](size_t) {
        ConnectionHandler handler;
        handler.onOpen = [](HostActions& actions) { actions.send = "ready\r\n"; };
        handler.onData = [](std::string_view received, HostActions& actions) {
            actions.send.assign(received);
        };
        return handler;
    };
    Result<std::unique_ptr<ScriptedTelnetHost>> host = ScriptedTelnetHost::start(options);
    ASSERT_TRUE(host.ok());
    echoHost_ = std::move(host.value());
}

ScriptedTelnetHost& FaultFixture::startHost(std::vector<Script> scripts) {
    ScriptedHostOptions options;
    options.scripts = std::move(scripts);
    Result<std::unique_ptr<ScriptedTelnetHost>> host = ScriptedTelnetHost::start(options);
    EXPECT_TRUE(host.ok());
    hosts_.push_back(std::move(host.value()));
    return *hosts_.back();
}

std::vector<std::string> FaultFixture::proxyArgs(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"--ssh-addr",    "127.0.0.1:" + std::to_string(port_),
                                     "--cert-dir",    dir_.path(),
                                     "--log-dir",     logDir(),
                                     "--telnet-host", echoHost_->address(),
                                     "--no-banner",   "--no-compress"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

void FaultFixture::startProxy(std::vector<std::string> extra) {
    proxy_ = std::make_unique<RunningProxy>(proxyArgs(std::move(extra)));
    ASSERT_TRUE(proxy_->waitFor("SSH listener on ")) << proxy_->out << proxy_->err;
}

std::unique_ptr<SshTestClient> FaultFixture::login(const std::string& user,
                                                   const std::string& greeting,
                                                   const std::string& host) {
    auto client = std::make_unique<SshTestClient>();
    SshClientOptions options;
    options.user = user;
    options.host = host;
    EXPECT_EQ(client->connect(port_, options), "") << user;
    EXPECT_EQ(client->openSession(), "") << user;
    EXPECT_EQ(client->requestShell(), "") << user;
    if (!greeting.empty()) {
        EXPECT_NE(client->readUntil(greeting, 10s).find(greeting), std::string::npos) << user;
    }
    return client;
}

bool FaultFixture::echoes(SshTestClient& client, const std::string& token) {
    size_t before = client.received().size();
    if (!client.write(token)) {
        return false;
    }
    client.readUntil(token, 10s);
    return client.received().find(token, before) != std::string::npos;
}

std::string FaultFixture::idOf(const std::string& user) const {
    std::string id;
    std::string needle = "] " + user + "@127.0.0.1:";
    proxy_->waitFor(needle, 10s);
    const std::string& err = proxy_->err;
    for (size_t at = err.find(needle); at != std::string::npos; at = err.find(needle, at + 1)) {
        size_t open = err.rfind("VALIDATE [", at);
        if (open != std::string::npos && open + 10 + 6 == at) {
            id = err.substr(open + 10, 6);
        }
    }
    return id;
}

std::vector<std::string> FaultFixture::logFiles() const {
    std::vector<std::string> found;
    std::error_code ignored;
    for (auto& entry : std::filesystem::recursive_directory_iterator(logView(), ignored)) {
        if (entry.is_regular_file()) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

std::string FaultFixture::sessionLog(const std::string& id) const {
    for (const std::string& path : logFiles()) {
        std::string name = std::filesystem::path(path).filename().string();
        if (name.find("_" + id + "_") == 6 && name.size() > 4 &&
            name.substr(name.size() - 4) == ".log") {
            return readFile(path);
        }
    }
    return "";
}

SessionLogParts FaultFixture::finishedLog(const std::string& id,
                                          std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    SessionLogParts parts = splitSessionLog(sessionLog(id));
    while (!parts.complete && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        parts = splitSessionLog(sessionLog(id));
    }
    return parts;
}

}  // namespace halyx::test
