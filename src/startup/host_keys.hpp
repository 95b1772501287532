// The SSH host keys: read from their PEM files, or generated and written.
#pragma once

#include <string>

#include "common/result.hpp"

namespace halyx {

// A host key ready for the SSH server library.
struct HostKey {
    std::string sshKeyType;  // the SSH name of the key found: "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", ...
    // The private key as text that libssh imports (ssh_pki_import_privkey_base64):
    // PEM for RSA and ECDSA, the OpenSSH private-key container for Ed25519.
    std::string libsshPrivateKey;
};

// Reads the key at keyPath, or generates a key of keyType ("ed25519", "rsa",
// "ecdsa") and writes it there. Whatever key a file holds is used.
Result<HostKey> loadOrCreateHostKey(const std::string& keyPath, const std::string& keyType);

}  // namespace halyx
