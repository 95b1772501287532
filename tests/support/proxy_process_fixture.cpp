#include "support/proxy_process_fixture.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halyx::test {

int freeTcpPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

ProcessResult runShell(const std::string& command) {
    ProcessOptions options;
    options.args = {"-c", command};
    return runProcess("/bin/sh", options);
}

bool haveProgram(const std::string& name) {
    return runShell("command -v " + name).exitStatus == 0;
}

void ProxyProcessFixture::SetUp() {
    port_ = freeTcpPort();
}

void ProxyProcessFixture::startProxy(const std::string& target, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--ssh-addr",    "127.0.0.1:" + std::to_string(port_),
                                     "--cert-dir",    dir_.path(),
                                     "--log-dir",     dir_.file("log"),
                                     "--telnet-host", target,
                                     "--no-banner"};
    args.insert(args.end(), extra.begin(), extra.end());
    proxy_ = std::make_unique<RunningProxy>(args);
    ASSERT_TRUE(proxy_->waitFor("SSH listener on ")) << proxy_->out << proxy_->err;
}

ScriptedTelnetHost& ProxyProcessFixture::startHost(std::vector<Script> scripts) {
    ScriptedHostOptions options;
    options.scripts = std::move(scripts);
    Result<std::unique_ptr<ScriptedTelnetHost>> host = ScriptedTelnetHost::start(options);
    EXPECT_TRUE(host.ok());
    host_ = std::move(host.value());
    return *host_;
}

}  // namespace halyx::test
