// The OpenSSH private-key container of the host-key files.
//
// Input: one mode byte, then
//   mode % 3 == 0: a key file's text as it is;
//   mode % 3 == 1: the container's bytes, which the target puts in the
//                  BEGIN/END block as base64 lines;
//   mode % 3 == 2: a 32-byte Ed25519 seed, then (offset, byte) pairs: the
//                  target writes the seed's key in the container and changes
//                  the bytes at those offsets (modulo the length) first.
// Checks:
//   - a key the container gives is one SSH has a host-key type for; when it
//     passes the pair check the startup runs next (for RSA only up to 1024
//     bits: the check tests the primes), its public blob is the container's,
//     its fingerprint is "SHA256:" and 43 base64 digits, and the text the SSH
//     library gets of it reads back to the same blob (the container again for
//     Ed25519, PEM otherwise);
//   - a seed's own container reads back to the same public and private key;
//   - every refusal is one line that says what is wrong.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "host_keys/host_key.hpp"
#include "host_keys/host_key_numbers.hpp"
#include "host_keys/host_key_openssh_container.hpp"
#include "host_keys/host_key_openssl.hpp"
#include "host_keys/host_key_ssh_public.hpp"
#include "host_keys/host_key_ssh_wire.hpp"

namespace {

using halyx::fuzz::check;

std::string armored(std::string_view container) {
    std::string base64 = halyx::encodeBase64(container);
    std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (size_t at = 0; at < base64.size(); at += 70) {
        text.append(base64, at, 70);
        text += '\n';
    }
    return text + "-----END OPENSSH PRIVATE KEY-----\n";
}

// The container inside a text that the target armored itself.
std::string containerOf(std::string_view text) {
    size_t begin = text.find('\n') + 1;
    size_t end = text.find("-----END");
    return halyx::decodeBase64(text.substr(begin, end - begin)).value_or("");
}

bool isFingerprint(std::string_view text) {
    constexpr std::string_view digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return text.starts_with("SHA256:") && text.size() == 7 + 43 &&
           text.find_first_not_of(digits, 7) == std::string_view::npos;
}

void checkRefusal(const halyx::Error& error) {
    check(!error.message.empty() && error.message.find('\n') == std::string::npos,
          "a refusal is one line");
}

// The public blob of a decoded key, after checking what the startup does with
// it: the pair check first (a key that fails it is refused there), then its
// SSH description, blob, fingerprint and the text the SSH library gets.
std::optional<std::string> checkKey(EVP_PKEY* key) {
    halyx::Result<halyx::SshKeyDescription> description = halyx::describeSshKey(key);
    check(description.ok(), "a decoded key has an SSH host-key type");
    // An RSA check tests the primes: only small keys, or a fuzz run crawls.
    bool checked = description->kind != halyx::SshKeyKind::rsa || description->bits <= 1024;
    if (checked) {
        halyx::Status whole = halyx::checkKeyPair(key);
        if (!whole) {
            checkRefusal(whole.error());
            return std::nullopt;
        }
    }
    halyx::Result<std::string> blob = halyx::sshPublicKeyBlob(key, *description);
    check(blob.ok(), "a decoded key has a public blob");
    halyx::SshWireReader reader{*blob};
    check(halyx::readSshString(reader) == description->sshKeyType, "the blob names its type");
    check(isFingerprint(halyx::sshFingerprintSHA256(*blob)),
          "a fingerprint is SHA256 and 43 digits");

    halyx::Result<std::string> libsshText = halyx::libsshPrivateKeyText(key, *description);
    if (!libsshText) {
        check(!checked, "a whole key can be handed to the SSH library");
        checkRefusal(libsshText.error());
        return *blob;
    }
    halyx::Result<halyx::PkeyPtr> again = description->kind == halyx::SshKeyKind::ed25519
                                              ? halyx::decodeOpenSSHPrivateKey(*libsshText)
                                              : halyx::decodePrivateKeyPEM(*libsshText);
    check(again.ok(), "the SSH library's text reads back");
    halyx::Result<std::string> againBlob = halyx::sshPublicKeyBlob(again->get(), *description);
    check(againBlob.ok() && *againBlob == *blob, "the SSH library's text is the same key");
    return *blob;
}

// ownArmor: the target armored the text itself, so its block is the whole text.
void decodeText(std::string_view text, bool ownArmor) {
    halyx::Result<halyx::PkeyPtr> key = halyx::decodeOpenSSHPrivateKey(text);
    if (!key) {
        checkRefusal(key.error());
        return;
    }
    std::optional<std::string> blob = checkKey(key->get());
    if (blob && ownArmor) {
        std::string container = containerOf(text);
        halyx::SshWireReader reader{std::string_view(container).substr(15)};
        for (int field = 0; field < 3; ++field) {
            (void)halyx::readSshString(reader);  // cipher, kdf, kdf options
        }
        (void)halyx::readSshUint32(reader);
        check(halyx::readSshString(reader) == *blob, "the key is the container's public key");
    }
}

void seededContainer(std::string_view input) {
    if (input.size() < 32) {
        return;
    }
    halyx::Result<halyx::PkeyPtr> key = halyx::ed25519KeyFromSeed(input.substr(0, 32));
    check(key.ok(), "any 32 bytes are an Ed25519 seed");
    halyx::Result<std::string> text = halyx::encodeOpenSSHEd25519Key(key->get());
    check(text.ok(), "an Ed25519 key goes in a container");
    halyx::Result<halyx::PkeyPtr> back = halyx::decodeOpenSSHPrivateKey(*text);
    check(back.ok(), "a container of our own reads back");
    check(halyx::rawEd25519Seed(back->get()).value() == input.substr(0, 32) &&
              halyx::rawEd25519PublicKey(back->get()).value() ==
                  halyx::rawEd25519PublicKey(key->get()).value(),
          "the container keeps the seed and the public key");

    std::string container = containerOf(*text);
    std::string_view edits = input.substr(32);
    if (edits.empty()) {
        return;
    }
    for (size_t i = 0; i + 1 < edits.size(); i += 2) {
        container[static_cast<uint8_t>(edits[i]) % container.size()] = edits[i + 1];
    }
    decodeText(armored(container), true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0:
            decodeText(input, false);
            break;
        case 1:
            decodeText(armored(input), true);
            break;
        default:
            seededContainer(input);
            break;
    }
    return 0;
}
