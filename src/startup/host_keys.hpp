// The SSH host keys: read from their PEM files, or generated and written.
#pragma once

#include <string>

#include "common/result.hpp"
#include "gateway/ssh/host_key_libssh.hpp"

namespace halyx {

// A host key ready for the SSH server library.
struct HostKey {
    std::string sshKeyType;  // the SSH name of the key found: "ssh-ed25519", "ssh-rsa",
                             // "ecdsa-sha2-nistp256", ...
    // The private key as text that libssh imports (ssh_pki_import_privkey_base64):
    // PEM for RSA and ECDSA, the OpenSSH private-key container for Ed25519.
    std::string libsshPrivateKey;
    int bits = 0;               // 256 for Ed25519, the modulus or curve size otherwise
    std::string publicKeyBlob;  // the public key in SSH wire form
    std::string fingerprint;    // "SHA256:..." as OpenSSH shows it
};

// Reads the key at keyPath, or generates a key of keyType ("ed25519", "rsa",
// "ecdsa") and writes it there. Whatever key a file holds is used.
Result<HostKey> loadOrCreateHostKey(const std::string& keyPath, const std::string& keyType);

// The path of a host key file: the file name alone when certDir is empty,
// otherwise joined to certDir.
std::string hostKeyPath(const std::string& certDir, const std::string& fileName);

// A libssh key of the host key, for SSH_BIND_OPTIONS_IMPORT_KEY (each bind
// takes ownership of its own import).
Result<SshKeyPtr> importHostKey(const HostKey& hostKey);

}  // namespace halyx
