#include "gateway/ssh/host_key_libssh.hpp"

#include <openssl/err.h>

#include <cstdlib>

#include "host_keys/host_key_openssh_container.hpp"
#include "host_keys/host_key_openssl.hpp"
#include "host_keys/host_key_ssh_wire.hpp"

namespace halyx {

namespace {

// The base64 of the public key as libssh sees it.
Result<std::string> libsshPublicKeyBase64(ssh_key key) {
    char* base64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK || base64 == nullptr) {
        return makeError("libssh cannot export the public key");
    }
    std::string text(base64);
    ssh_string_free_char(base64);
    return text;
}

}  // namespace

Result<SshKeyPtr> importLibsshPrivateKey(const std::string& privateKeyText,
                                         std::string_view expectedSshKeyType,
                                         std::string_view publicKeyBlob) {
    ssh_key imported = nullptr;
    // libssh reads the key through OpenSSL: clear the queue so that what is
    // on it afterwards belongs to this import.
    ERR_clear_error();
    int rc =
        ssh_pki_import_privkey_base64(privateKeyText.c_str(), nullptr, nullptr, nullptr, &imported);
    if (rc != SSH_OK || imported == nullptr) {
        Error cause = takeOpenSSLError("");
        return makeError("libssh cannot import the key" +
                         (cause.message.empty() ? "" : ": " + cause.message));
    }
    ERR_clear_error();
    SshKeyPtr key(imported);
    if (!ssh_key_is_private(key.get())) {
        return makeError("libssh imported no private key");
    }
    const char* typeName = ssh_key_type_to_char(ssh_key_type(key.get()));
    if (typeName == nullptr || expectedSshKeyType != typeName) {
        return makeError("libssh sees a key of type " +
                         std::string(typeName != nullptr ? typeName : "unknown") + ", not " +
                         std::string(expectedSshKeyType));
    }
    Result<std::string> publicKey = libsshPublicKeyBase64(key.get());
    if (!publicKey) {
        return publicKey.error();
    }
    if (*publicKey != encodeBase64(publicKeyBlob)) {
        return makeError("libssh sees another public key than OpenSSL");
    }
    return key;
}

Result<SshKeyPtr> importHostKey(const HostKey& hostKey) {
    return importLibsshPrivateKey(hostKey.libsshPrivateKey, hostKey.sshKeyType,
                                  hostKey.publicKeyBlob);
}

}  // namespace halyx
