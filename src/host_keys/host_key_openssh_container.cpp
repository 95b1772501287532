#include "host_keys/host_key_openssh_container.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <optional>

#include "common/text_format.hpp"
#include "host_keys/host_key_numbers.hpp"
#include "host_keys/host_key_ssh_public.hpp"
#include "host_keys/host_key_ssh_wire.hpp"

namespace halyx {

namespace {

constexpr std::string_view beginLine = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view endLine = "-----END OPENSSH PRIVATE KEY-----";
// The format's magic, its terminating NUL included.
constexpr std::string_view containerMagic{"openssh-key-v1\0", 15};
constexpr size_t base64LineLength = 70;
constexpr size_t unencryptedBlockSize = 8;

Error damaged(std::string_view what) {
    return makeError("the OpenSSH private key is damaged (" + std::string(what) + ")");
}

Error passphraseProtected() {
    return makeError("the key is protected by a passphrase, which is not supported");
}

std::string armor(std::string_view container) {
    std::string base64 = encodeBase64(container);
    std::string text(beginLine);
    text.push_back('\n');
    for (size_t at = 0; at < base64.size(); at += base64LineLength) {
        text.append(base64, at, base64LineLength);
        text.push_back('\n');
    }
    text.append(endLine);
    text.push_back('\n');
    wipe(base64);
    return text;
}

// The bytes inside the first block, base64-decoded.
Result<std::string> unarmor(std::string_view text) {
    size_t begin = text.find(beginLine);
    if (begin == std::string_view::npos) {
        return makeError("no OpenSSH private key block found");
    }
    std::string_view body = text.substr(begin + beginLine.size());
    size_t end = body.find(endLine);
    if (end == std::string_view::npos) {
        return damaged("no end line");
    }
    std::optional<std::string> bytes = decodeBase64(body.substr(0, end));
    if (!bytes) {
        return damaged("invalid base64");
    }
    return std::move(*bytes);
}

Result<PkeyPtr> readEd25519Fields(SshWireReader& reader) {
    std::optional<std::string_view> publicKey = readSshString(reader);
    std::optional<std::string_view> privateKey = readSshString(reader);
    if (!publicKey || !privateKey) {
        return damaged("truncated Ed25519 key");
    }
    // The private field is the 32-byte seed followed by the public key.
    if (publicKey->size() != 32 || privateKey->size() != 64 ||
        privateKey->substr(32) != *publicKey) {
        return damaged("malformed Ed25519 key");
    }
    return ed25519KeyFromSeed(privateKey->substr(0, 32));
}

Result<PkeyPtr> readRSAFields(SshWireReader& reader) {
    std::optional<std::string_view> n = readSshMpint(reader), e = readSshMpint(reader),
                                    d = readSshMpint(reader), iqmp = readSshMpint(reader),
                                    p = readSshMpint(reader), q = readSshMpint(reader);
    if (reader.failed) {
        return damaged("truncated RSA key");
    }
    RSANumbers numbers{std::string(*n), std::string(*e), std::string(*d),
                       std::string(*p), std::string(*q), std::string(*iqmp)};
    Result<PkeyPtr> key = rsaKeyFromNumbers(numbers);
    wipe(numbers.d);
    wipe(numbers.p);
    wipe(numbers.q);
    wipe(numbers.iqmp);
    return key;
}

Result<PkeyPtr> readECDSAFields(SshWireReader& reader, std::string_view keyType) {
    struct Curve {
        std::string_view curveId;
        const char* groupName;
    };
    static constexpr Curve curves[] = {
        {"nistp256", "P-256"}, {"nistp384", "P-384"}, {"nistp521", "P-521"}};
    std::optional<std::string_view> curveId = readSshString(reader);
    std::optional<std::string_view> point = readSshString(reader);
    std::optional<std::string_view> scalar = readSshMpint(reader);
    if (reader.failed) {
        return damaged("truncated ECDSA key");
    }
    for (const Curve& curve : curves) {
        if (*curveId == curve.curveId && keyType.substr(keyType.size() - 8) == curve.curveId) {
            return ecKeyFromNumbers(curve.groupName, *point, *scalar);
        }
    }
    return damaged("unknown curve " + quoteText(*curveId));
}

Result<PkeyPtr> readPrivateKeyFields(SshWireReader& reader) {
    std::optional<std::string_view> keyType = readSshString(reader);
    if (!keyType) {
        return damaged("truncated");
    }
    if (*keyType == "ssh-ed25519") {
        return readEd25519Fields(reader);
    }
    if (*keyType == "ssh-rsa") {
        return readRSAFields(reader);
    }
    if (*keyType == "ecdsa-sha2-nistp256" || *keyType == "ecdsa-sha2-nistp384" ||
        *keyType == "ecdsa-sha2-nistp521") {
        return readECDSAFields(reader, *keyType);
    }
    return makeError("unsupported OpenSSH key type " + quoteText(*keyType));
}

// The padding after the comment: 1, 2, 3, ... up to a whole block.
bool paddingIsWellFormed(std::string_view padding) {
    if (padding.size() >= unencryptedBlockSize) {
        return false;
    }
    for (size_t i = 0; i < padding.size(); ++i) {
        if (static_cast<unsigned char>(padding[i]) != i + 1) {
            return false;
        }
    }
    return true;
}

// The private section: check numbers, one key, comment, padding.
Result<PkeyPtr> readPrivateSection(std::string_view section) {
    if (section.size() % unencryptedBlockSize != 0) {
        return damaged("private section not in whole blocks");
    }
    SshWireReader reader{section};
    std::optional<uint32_t> check1 = readSshUint32(reader), check2 = readSshUint32(reader);
    if (!check1 || !check2) {
        return damaged("truncated");
    }
    if (*check1 != *check2) {
        return damaged("check numbers differ");
    }
    Result<PkeyPtr> key = readPrivateKeyFields(reader);
    if (!key) {
        return key;
    }
    std::optional<std::string_view> comment = readSshString(reader);
    if (!comment || !paddingIsWellFormed(reader.rest)) {
        return damaged("malformed end of the private section");
    }
    return key;
}

// The outer public key must be the same key as the private one.
Status checkOuterPublicKey(EVP_PKEY* key, std::string_view outerBlob) {
    Result<SshPublicKey> ours = sshPublicKeyOf(key);
    if (!ours) {
        return ours.error();
    }
    if (ours->blob != outerBlob) {
        return makeError("the public key does not match the private key");
    }
    return {};
}

}  // namespace

bool holdsOpenSSHPrivateKey(std::string_view text) {
    return text.find(beginLine) != std::string_view::npos;
}

Result<std::string> encodeOpenSSHEd25519Key(EVP_PKEY* key) {
    Result<std::string> publicKey = rawEd25519PublicKey(key);
    if (!publicKey) {
        return publicKey.error();
    }
    Result<std::string> seedResult = rawEd25519Seed(key);
    if (!seedResult) {
        return seedResult.error();
    }
    SecretBytes seed(std::move(*seedResult));
    unsigned char checkBytes[4];
    ERR_clear_error();
    if (RAND_bytes(checkBytes, sizeof checkBytes) != 1) {
        return takeOpenSSLError("no random bytes for the check number");
    }
    uint32_t check = (uint32_t{checkBytes[0]} << 24) | (uint32_t{checkBytes[1]} << 16) |
                     (uint32_t{checkBytes[2]} << 8) | checkBytes[3];

    std::string publicBlob;
    appendSshString(publicBlob, "ssh-ed25519");
    appendSshString(publicBlob, *publicKey);

    SecretBytes section;
    appendSshUint32(section.bytes, check);
    appendSshUint32(section.bytes, check);
    appendSshString(section.bytes, "ssh-ed25519");
    appendSshString(section.bytes, *publicKey);
    SecretBytes privateField(seed.bytes + *publicKey);
    appendSshString(section.bytes, privateField.bytes);
    appendSshString(section.bytes, "");  // comment
    for (char pad = 1; section.bytes.size() % unencryptedBlockSize != 0; ++pad) {
        section.bytes.push_back(pad);
    }

    SecretBytes container{std::string(containerMagic)};
    appendSshString(container.bytes, "none");  // cipher
    appendSshString(container.bytes, "none");  // kdf
    appendSshString(container.bytes, "");      // kdf options
    appendSshUint32(container.bytes, 1);       // one key
    appendSshString(container.bytes, publicBlob);
    appendSshString(container.bytes, section.bytes);
    return armor(container.bytes);
}

Result<PkeyPtr> decodeOpenSSHPrivateKey(std::string_view text) {
    Result<std::string> bytesResult = unarmor(text);
    if (!bytesResult) {
        return bytesResult.error();
    }
    SecretBytes bytes(std::move(*bytesResult));
    std::string_view all = bytes.bytes;
    if (all.substr(0, containerMagic.size()) != containerMagic) {
        return damaged("not openssh-key-v1");
    }
    SshWireReader reader{all.substr(containerMagic.size())};
    std::optional<std::string_view> cipher = readSshString(reader), kdf = readSshString(reader);
    readSshString(reader);  // kdf options, empty without a kdf
    std::optional<uint32_t> keyCount = readSshUint32(reader);
    if (reader.failed) {
        return damaged("truncated header");
    }
    if (*cipher != "none" || *kdf != "none") {
        return passphraseProtected();
    }
    if (*keyCount != 1) {
        return makeError("the OpenSSH key file holds " + std::to_string(*keyCount) +
                         " keys instead of one");
    }
    std::optional<std::string_view> outerBlob = readSshString(reader);
    std::optional<std::string_view> section = readSshString(reader);
    if (reader.failed || !reader.rest.empty()) {
        return damaged("malformed body");
    }
    Result<PkeyPtr> key = readPrivateSection(*section);
    if (!key) {
        return key;
    }
    Status sameKey = checkOuterPublicKey(key->get(), *outerBlob);
    if (!sameKey) {
        return sameKey.error();
    }
    return key;
}

}  // namespace halyx
