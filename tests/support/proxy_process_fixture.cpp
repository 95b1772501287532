/*
 * Gives each test a gateway process of its own: SetUp picks the port, startHost puts up a scripted
 * TELNET host, and startProxy launches the binary towards a target and waits for its start text.
 */
#include "support/proxy_process_fixture.hpp"

namespace halyx::test {

ProcessResult runShell(const std::string& command) {
    ProcessOptions options;
    options.args = {"-c", command};
    return runProcess("/bin/sh", options);
}

bool haveProgram(const std::string& name) {
    // The shell does the lookup, so its builtins count as well.
    return runShell("command -v " + name).exitStatus == 0;
}

void ProxyProcessFixture::SetUp() {
    port_ = freeTcpPort();
}

void ProxyProcessFixture::startProxy(const std::string& target, std::vector<std::string> extra,
                                     const std::string& started) {
    std::vector<std::string> args = {"--ssh-addr",    "127.0.0.1:" + std::to_string(port_),
                                     "--cert-dir",    dir_.path(),
                                     "--log-dir",     dir_.file("log"),
                                     "--telnet-host", target,
                                     "--no-banner"};
    args.insert(args.end(), extra.begin(), extra.end());
    proxy_ = std::make_unique<RunningProxy>(args);
    // A failed assertion leaves only this function; the calling test runs on unless it checks for
    // the failure.
    ASSERT_TRUE(proxy_->waitFor(started)) << proxy_->out << proxy_->err;
}

ScriptedTelnetHost& ProxyProcessFixture::startHost(std::vector<Script> scripts) {
    ScriptedHostOptions options;
    options.scripts = std::move(scripts);
    Result<std::unique_ptr<ScriptedTelnetHost>> host = ScriptedTelnetHost::start(options);
    EXPECT_TRUE(host.ok());
    // A second call destroys the earlier host, and references to it end there.
    host_ = std::move(host.value());
    return *host_;
}

}  // namespace halyx::test
