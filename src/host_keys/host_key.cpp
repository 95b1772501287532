#include "host_keys/host_key.hpp"

#include "host_keys/host_key_openssh_container.hpp"

namespace halyx {

Result<std::string> libsshPrivateKeyText(EVP_PKEY* key, const SshKeyDescription& description) {
    if (description.kind == SshKeyKind::ed25519) {
        return encodeOpenSSHEd25519Key(key);
    }
    return encodePrivateKeyPEM(key, "type-specific");
}

}  // namespace halyx
