// The SSH server side that every accepted connection starts from: the host
// keys and the algorithms offered, as one libssh bind. A loop owns one and
// alone uses it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "host_keys/host_key.hpp"

namespace halyx {

// The ciphers offered, in libssh 0.10's own order of preference. libssh's
// default list ends in a comma (an empty algorithm name, which SSH forbids),
// so the server names the same list itself.
inline constexpr char offeredCiphers[] =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,"
    "aes256-ctr,aes192-ctr,aes128-ctr";

// Whether libssh imports the host key as the key it is (checked at startup,
// before any server is made).
Status checkHostKeyImports(const HostKey& hostKey);

class SshServer {
public:
    // With the host keys in the order Ed25519, RSA, ECDSA (one key per type:
    // a later key of a type given already replaces the earlier one).
    static Result<std::unique_ptr<SshServer>> create(const std::vector<HostKey>& hostKeys);
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    // libssh's bind, for the SSH side's own files (gateway/ssh/libssh_handles.hpp).
    struct Libssh;
    Libssh& libssh() { return *libssh_; }

private:
    explicit SshServer(std::unique_ptr<Libssh> libssh);
    std::unique_ptr<Libssh> libssh_;
};

}  // namespace halyx
