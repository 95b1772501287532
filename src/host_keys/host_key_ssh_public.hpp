// What a key is in SSH terms: its type name, its size, its public key blob and
// the blob's SHA-256 fingerprint.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "host_keys/host_key_openssl.hpp"

namespace halyx {

enum class SshKeyKind { ed25519, rsa, ecdsa };

struct SshKeyDescription {
    SshKeyKind kind = SshKeyKind::ed25519;
    std::string sshKeyType;  // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", ...
    std::string curveId;     // ECDSA only: "nistp256", "nistp384" or "nistp521"
    int bits = 0;            // 256 for Ed25519, the modulus or curve size otherwise
};

// The key in SSH terms; an error for a key SSH has no host key type for
// (another algorithm, another curve).
Result<SshKeyDescription> describeSshKey(EVP_PKEY* key);

// The public key in SSH wire form ("ssh-ed25519" and 32 bytes; "ssh-rsa", e, n;
// "ecdsa-sha2-nistpNNN", the curve, the uncompressed point). For an EC key
// this switches the key to uncompressed points.
Result<std::string> sshPublicKeyBlob(EVP_PKEY* key, const SshKeyDescription& description);

// The key's description and its public key blob, taken together.
struct SshPublicKey {
    SshKeyDescription description;
    std::string blob;
};
Result<SshPublicKey> sshPublicKeyOf(EVP_PKEY* key);

// "SHA256:" and the unpadded base64 of the blob's SHA-256 digest, as OpenSSH
// shows fingerprints.
std::string sshFingerprintSHA256(std::string_view publicKeyBlob);

}  // namespace halyx
