// The accepted socket handed to libssh is closed exactly once on every path:
// libssh takes the descriptor part-way through ssh_bind_accept_fd and closes
// it with its session from then on, even when the call then fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gateway/ssh/libssh_handles.hpp"
#include "gateway/ssh/ssh_link.hpp"
#include "gateway/ssh/ssh_server.hpp"
#include "logging/process_logger.hpp"
#include "stats/counters.hpp"

namespace halyx {
namespace {

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

struct SocketPair {
    UniqueFd ours;
    UniqueFd peer;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        ours.reset(fds[0]);
        peer.reset(fds[1]);
    }
};

// A server without host keys: libssh stores the descriptor, then fails.
std::unique_ptr<SshServer> keylessServer() {
    Result<std::unique_ptr<SshServer>> server = SshServer::create({});
    EXPECT_TRUE(server.ok());
    return std::move(server).value();
}

TEST(SshSocketHandOver, AFailedAcceptLeavesTheDescriptorWithTheSessionThatHoldsIt) {
    std::unique_ptr<SshServer> server = keylessServer();
    SocketPair pair;
    int number = pair.ours.get();
    ssh_session session = ssh_new();
    ASSERT_NE(session, nullptr);

    Status accepted = acceptOnSession(*server, session, pair.ours);
    EXPECT_FALSE(accepted.ok());
    ASSERT_EQ(ssh_get_fd(session), number);
    EXPECT_FALSE(pair.ours.valid());  // released: libssh holds it
    EXPECT_TRUE(isOpen(number));      // and nobody closed it under libssh

    ssh_free(session);  // the one close
    EXPECT_FALSE(isOpen(number));
}

TEST(SshSocketHandOver, ALinkThatCannotStartClosesItsConnectionOnce) {
    setLogDestination(LogDestination{});
    std::unique_ptr<SshServer> server = keylessServer();
    EventLoop loop("link");
    SocketPair pair;
    int number = pair.ours.get();
    uint64_t failedBefore = sshHandshakeFailedTotal.load();
    // Another part of the process opens a descriptor while the failure is
    // logged: a second close of the link's number would close that one.
    UniqueFd openedMeanwhile;
    setLogObserver([&](std::string_view record) {
        if (record.find("HANDSHAKE FAILED") != std::string_view::npos && !openedMeanwhile.valid()) {
            openedMeanwhile.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        }
    });

    std::shared_ptr<SshLink> link =
        SshLink::start(loop, *server, std::move(pair.ours), [](SessionStart) {});
    loop.runOnce(0);
    setLogObserver(nullptr);

    EXPECT_EQ(link, nullptr);
    EXPECT_EQ(sshHandshakeFailedTotal.load(), failedBefore + 1);
    ASSERT_TRUE(openedMeanwhile.valid());
    EXPECT_TRUE(isOpen(openedMeanwhile.get()));
    EXPECT_NE(openedMeanwhile.get(), number);  // the link's descriptor was still held
    EXPECT_FALSE(isOpen(number));
    char byte = 0;
    EXPECT_EQ(::read(pair.peer.get(), &byte, 1), 0);  // the client sees the end
    flushLogger();
}

}  // namespace
}  // namespace halyx
