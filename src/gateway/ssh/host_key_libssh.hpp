// Host keys as libssh keys: the import, its check, and the owning handle of an
// ssh_key.
#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/result.hpp"
#include "host_keys/host_key.hpp"

namespace halyx {

struct SshKeyFree {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
// Owns an ssh_key. Hand it to a bind with SSH_BIND_OPTIONS_IMPORT_KEY via
// release(): the bind frees the keys it was given.
using SshKeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyFree>;

// Imports the text into libssh and checks that libssh sees a private key of
// the expected SSH type whose public key is publicKeyBlob.
Result<SshKeyPtr> importLibsshPrivateKey(const std::string& privateKeyText,
                                         std::string_view expectedSshKeyType,
                                         std::string_view publicKeyBlob);

// A libssh key of the host key, for SSH_BIND_OPTIONS_IMPORT_KEY (each bind
// takes ownership of its own import).
Result<SshKeyPtr> importHostKey(const HostKey& hostKey);

}  // namespace halyx
