// Host keys as libssh keys: the text libssh imports for a key, the import, and
// the owning handle of an ssh_key.
#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/result.hpp"
#include "host_keys/host_key_openssl.hpp"
#include "host_keys/host_key_ssh_public.hpp"

namespace halyx {

struct SshKeyFree {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
// Owns an ssh_key. Hand it to a bind with SSH_BIND_OPTIONS_IMPORT_KEY via
// release(): the bind frees the keys it was given.
using SshKeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyFree>;

// The private key as text that libssh 0.10 imports and can sign with: the
// OpenSSH container for Ed25519 (libssh accepts a PKCS #8 Ed25519 key but its
// key exchange then fails), PKCS #1 or SEC 1 PEM for RSA and ECDSA.
Result<std::string> libsshPrivateKeyText(EVP_PKEY* key, const SshKeyDescription& description);

// Imports the text into libssh and checks that libssh sees a private key of
// the expected SSH type whose public key is publicKeyBlob.
Result<SshKeyPtr> importLibsshPrivateKey(const std::string& privateKeyText,
                                         std::string_view expectedSshKeyType,
                                         std::string_view publicKeyBlob);

}  // namespace halyx
