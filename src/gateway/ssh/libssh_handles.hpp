// The libssh handles behind the SSH side's classes. Only the SSH side's own
// files include this: everything above it sees the classes without libssh.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "common/result.hpp"
#include "gateway/ssh/session_channel.hpp"
#include "gateway/ssh/ssh_server.hpp"
#include "runtime/unique_fd.hpp"

namespace halyx {

struct SshServer::Libssh {
    ssh_bind bind = nullptr;
    ~Libssh();
};

struct SessionChannel::Libssh {
    ssh_channel channel = nullptr;  // freed with its session; null once the channel is dead
    ssh_channel_callbacks_struct callbacks{};
};

// Hands an accepted socket to a new libssh session (ssh_bind_accept_fd). The
// socket is released exactly when libssh holds it, failure or not, so it is
// closed once: by libssh with the session, or by its UniqueFd.
Status acceptOnSession(SshServer& server, ssh_session session, UniqueFd& socket);

}  // namespace halyx
