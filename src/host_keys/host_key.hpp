// A host key ready for the SSH server library, and the private-key text that
// library imports.
#pragma once

#include <string>

#include "common/result.hpp"
#include "host_keys/host_key_openssl.hpp"
#include "host_keys/host_key_ssh_public.hpp"

namespace halyx {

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

// The private key as text that libssh 0.10 imports and can sign with: the
// OpenSSH container for Ed25519 (libssh accepts a PKCS #8 Ed25519 key but its
// key exchange then fails), PKCS #1 or SEC 1 PEM for RSA and ECDSA.
Result<std::string> libsshPrivateKeyText(EVP_PKEY* key, const SshKeyDescription& description);

}  // namespace halyx
