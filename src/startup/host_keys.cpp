/*
 * Provides the server's host key from a file, or makes the key and the file when there is none. An
 * existing file is decoded, checked as a key pair and converted; a missing one leads to
 * generation, writing and then the same conversion. Both routes meet in hostKeyOf, so a loaded key
 * and a new one come out in the same form. Key sizes and the file mode come from the global
 * settings.
 */
#include "startup/host_keys.hpp"

#include "common/text_format.hpp"
#include "gateway/ssh/ssh_server.hpp"
#include "host_keys/host_key_files.hpp"
#include "host_keys/host_key_openssh_container.hpp"
#include "host_keys/host_key_openssl.hpp"
#include "host_keys/host_key_ssh_public.hpp"
#include "logging/process_logger.hpp"
#include "logging/utf8.hpp"
#include "process/settings.hpp"

namespace halyx {

namespace {

// A key made for a missing file, with its PEM text and the facts of the
// log line.
struct GeneratedKey {
    // Kept beside its PEM text so that createHostKey can convert the key without reading the new
    // file back.
    PkeyPtr key;
    SecretBytes pem;
    const char* label = "";  // "ED25519", "RSA", "ECDSA"
    int bits = 0;
};

// Takes over the key and hands it on in the result. The encoding borrows the key first, so the
// move has to stay after it. structure names the OpenSSL output layout, and marshalContext is the
// prefix for an encoding error.
Result<GeneratedKey> encodedKey(PkeyPtr key, const char* structure, const char* label, int bits,
                                const char* marshalContext) {
    Result<std::string> pem = encodePrivateKeyPEM(key.get(), structure);
    if (!pem) {
        return wrapError(marshalContext, pem.error());
    }
    return GeneratedKey{std::move(key), SecretBytes(std::move(*pem)), label, bits};
}

Result<GeneratedKey> generateRSAHostKey() {
    Result<PkeyPtr> key = generateRSAKey(settings.certRSABits);
    if (!key) {
        return wrapError("failed to generate rsa key", key.error());
    }
    // The size for the log line is asked of the finished key, not copied from the setting.
    int bits = EVP_PKEY_get_bits(key->get());
    return encodedKey(std::move(*key), "type-specific", "RSA", bits,
                      "failed to marshal rsa private key");
}

// Accepts just these three sizes, and the largest is 521, not 512. Null tells the caller to report
// the size as unsupported.
const char* curveForSize(uint32_t bits) {
    switch (bits) {
        case 256:
            return "P-256";
        case 384:
            return "P-384";
        case 521:
            return "P-521";
        default:
            return nullptr;
    }
}

Result<GeneratedKey> generateECDSAHostKey() {
    const char* curve = curveForSize(settings.certECDSABits);
    // Stops before any key is made; a setting of 224 ends with "unsupported ECDSA curve size:
    // 224".
    if (curve == nullptr) {
        return makeError(strFormat("unsupported ECDSA curve size: %d",
                                   static_cast<int>(settings.certECDSABits)));
    }
    Result<PkeyPtr> key = generateECKey(curve);
    if (!key) {
        return wrapError("failed to generate ecdsa key", key.error());
    }
    return encodedKey(std::move(*key), "type-specific", "ECDSA",
                      static_cast<int>(settings.certECDSABits),
                      "failed to marshal ecdsa private key");
}

Result<GeneratedKey> generateEd25519HostKey() {
    Result<PkeyPtr> key = generateEd25519Key();
    if (!key) {
        return wrapError("failed to generate ed25519 key", key.error());
    }
    // OpenSSL has no type-specific layout for Ed25519 private keys, so this one uses the general
    // PKCS#8 structure, unlike RSA and ECDSA.
    return encodedKey(std::move(*key), "PrivateKeyInfo", "ED25519", 256,
                      "failed to marshal ed25519 private key");
}

// The type must match exactly, in lower case; "RSA" is an error.
Result<GeneratedKey> generateHostKey(const std::string& keyType) {
    if (keyType == "rsa") {
        return generateRSAHostKey();
    }
    if (keyType == "ecdsa") {
        return generateECDSAHostKey();
    }
    if (keyType == "ed25519") {
        return generateEd25519HostKey();
    }
    return makeError("unsupported key type " + keyType);
}

// The host key of an OpenSSL key: its SSH description, public key and the
// text libssh imports, checked by importing it.
Result<HostKey> hostKeyOf(EVP_PKEY* key) {
    Result<SshPublicKey> publicKey = sshPublicKeyOf(key);
    if (!publicKey) {
        return publicKey.error();
    }
    // A reference into publicKey, which therefore has to stay alive and unmoved until the HostKey
    // is built.
    const SshKeyDescription& description = publicKey->description;
    Result<std::string> text = libsshPrivateKeyText(key, description);
    if (!text) {
        return text.error();
    }
    // The blob is copied, not moved, because the fingerprint in the last initializer is computed
    // from it afterwards.
    HostKey hostKey{description.sshKeyType, std::move(*text), description.bits, publicKey->blob,
                    sshFingerprintSHA256(publicKey->blob)};
    Status imports = checkHostKeyImports(hostKey);
    if (!imports) {
        return imports.error();
    }
    return hostKey;
}

Result<PkeyPtr> decodePrivateKey(std::string_view contents) {
    // OpenSSH's own private key container isn't a layout that OpenSSL's PEM reader decodes, so it
    // is recognised first and gets its own decoder.
    if (holdsOpenSSHPrivateKey(contents)) {
        return decodeOpenSSHPrivateKey(contents);
    }
    return decodePrivateKeyPEM(contents);
}

Result<HostKey> parseHostKey(std::string_view contents) {
    Result<PkeyPtr> key = decodePrivateKey(contents);
    if (!key) {
        return key.error();
    }
    // Only keys read from a file pass this check; a generated key goes straight to hostKeyOf.
    Status whole = checkKeyPair(key->get());
    if (!whole) {
        return whole.error();
    }
    return hostKeyOf(key->get());
}

Result<HostKey> createHostKey(const std::string& keyPath, const std::string& keyType) {
    // Comes first, so an unsupported type or size fails before a file is written.
    Result<GeneratedKey> generated = generateHostKey(keyType);
    if (!generated) {
        return generated.error();
    }
    Result<std::string> absolutePath = absoluteKeyPath(keyPath);
    if (!absolutePath) {
        return wrapError("failed to get absolute path for key", absolutePath.error());
    }
    Status written = writeNewKeyFile(*absolutePath, generated->pem.bytes, settings.certPerm);
    if (!written) {
        return wrapError("failed to write new key", written.error());
    }
    logf("%sNew %s host key (%d-bit) generated at %s", std::string(keyPrefix()).c_str(),
         generated->label, generated->bits, absolutePath->c_str());
    // Runs after the file is written and logged. If it fails, the file stays, and a later call
    // with this path takes the loading route.
    Result<HostKey> hostKey = hostKeyOf(generated->key.get());
    if (!hostKey) {
        return wrapError("failed to create signer from private key", hostKey.error());
    }
    return hostKey;
}

}  // namespace

// keyType matters only when a key has to be made; an existing file is loaded whatever type of key
// it holds.
Result<HostKey> loadOrCreateHostKey(const std::string& keyPath, const std::string& keyType) {
    Result<std::string> contentsResult = readKeyFile(keyPath);
    if (contentsResult) {
        SecretBytes contents(std::move(*contentsResult));
        Result<HostKey> hostKey = parseHostKey(contents.bytes);
        // A file that exists but can't be parsed is reported and left alone, not replaced with a
        // new key.
        if (!hostKey) {
            return wrapError("failed to parse private key", hostKey.error());
        }
        return hostKey;
    }
    // Only a missing file leads on to creation. Any other read failure, such as denied access, is
    // returned, so a key that exists but can't be read isn't taken for absent.
    if (contentsResult.error().kind != ErrorKind::notFound) {
        return wrapError("failed to read key", contentsResult.error());
    }
    return createHostKey(keyPath, keyType);
}

std::string hostKeyPath(const std::string& certDir, const std::string& fileName) {
    // An empty directory gives the bare name, relative to the working directory, where adding a
    // slash would point at the root. The test must also precede back(), which is undefined on an
    // empty string. "keys" and "keys/" both lead to "keys/name".
    if (certDir.empty()) {
        return fileName;
    }
    if (certDir.back() == '/') {
        return certDir + fileName;
    }
    return certDir + "/" + fileName;
}

}  // namespace halyx
