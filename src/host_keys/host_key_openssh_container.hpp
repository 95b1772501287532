// The OpenSSH private-key container ("-----BEGIN OPENSSH PRIVATE KEY-----",
// format "openssh-key-v1"), unencrypted, holding one key.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "host_keys/host_key_openssl.hpp"

namespace halyx {

// Whether the text holds an OpenSSH private-key block.
bool holdsOpenSSHPrivateKey(std::string_view text);

// The Ed25519 key in the container: cipher and kdf "none", random check
// numbers, an empty comment, padded to whole 8-byte blocks.
Result<std::string> encodeOpenSSHEd25519Key(EVP_PKEY* key);

// The key in the first OpenSSH block of the text: Ed25519, RSA or ECDSA on
// P-256, P-384 or P-521. A passphrase-protected container is refused.
Result<PkeyPtr> decodeOpenSSHPrivateKey(std::string_view text);

}  // namespace halyx
