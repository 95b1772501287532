#include "host_keys/host_key_ssh_public.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/sha.h>

#include "host_keys/host_key_numbers.hpp"
#include "host_keys/host_key_ssh_wire.hpp"

namespace halyx {

namespace {

struct SshCurve {
    int nid;
    const char* curveId;
    int bits;
};

constexpr SshCurve sshCurves[] = {
    {NID_X9_62_prime256v1, "nistp256", 256},
    {NID_secp384r1, "nistp384", 384},
    {NID_secp521r1, "nistp521", 521},
};

int curveNid(const std::string& groupName) {
    int nid = OBJ_txt2nid(groupName.c_str());
    return nid != NID_undef ? nid : EC_curve_nist2nid(groupName.c_str());
}

Result<SshKeyDescription> describeECKey(EVP_PKEY* key) {
    Result<std::string> groupName = ecGroupName(key);
    if (!groupName) {
        return groupName.error();
    }
    int nid = curveNid(*groupName);
    for (const SshCurve& curve : sshCurves) {
        if (curve.nid == nid) {
            return SshKeyDescription{SshKeyKind::ecdsa, std::string("ecdsa-sha2-") + curve.curveId,
                                     curve.curveId, curve.bits};
        }
    }
    return makeError("unsupported elliptic curve " + *groupName);
}

Result<std::string> ed25519Blob(EVP_PKEY* key) {
    Result<std::string> publicKey = rawEd25519PublicKey(key);
    if (!publicKey) {
        return publicKey.error();
    }
    std::string blob;
    appendSshString(blob, "ssh-ed25519");
    appendSshString(blob, *publicKey);
    return blob;
}

Result<std::string> rsaBlob(EVP_PKEY* key) {
    Result<std::string> e = keyIntegerParam(key, OSSL_PKEY_PARAM_RSA_E);
    if (!e) {
        return e.error();
    }
    Result<std::string> n = keyIntegerParam(key, OSSL_PKEY_PARAM_RSA_N);
    if (!n) {
        return n.error();
    }
    std::string blob;
    appendSshString(blob, "ssh-rsa");
    appendSshMpint(blob, *e);
    appendSshMpint(blob, *n);
    return blob;
}

Result<std::string> ecdsaBlob(EVP_PKEY* key, const SshKeyDescription& description) {
    Result<std::string> point = ecUncompressedPublicPoint(key);
    if (!point) {
        return point.error();
    }
    std::string blob;
    appendSshString(blob, description.sshKeyType);
    appendSshString(blob, description.curveId);
    appendSshString(blob, *point);
    return blob;
}

}  // namespace

Result<SshKeyDescription> describeSshKey(EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "ED25519")) {
        return SshKeyDescription{SshKeyKind::ed25519, "ssh-ed25519", "", 256};
    }
    if (EVP_PKEY_is_a(key, "RSA")) {
        return SshKeyDescription{SshKeyKind::rsa, "ssh-rsa", "", EVP_PKEY_get_bits(key)};
    }
    if (EVP_PKEY_is_a(key, "EC")) {
        return describeECKey(key);
    }
    const char* name = EVP_PKEY_get0_type_name(key);
    return makeError(std::string("unsupported key algorithm ") +
                     (name != nullptr ? name : "(unnamed)"));
}

Result<std::string> sshPublicKeyBlob(EVP_PKEY* key, const SshKeyDescription& description) {
    switch (description.kind) {
        case SshKeyKind::ed25519:
            return ed25519Blob(key);
        case SshKeyKind::rsa:
            return rsaBlob(key);
        case SshKeyKind::ecdsa:
            return ecdsaBlob(key, description);
    }
    return makeError("unknown key kind");
}

Result<SshPublicKey> sshPublicKeyOf(EVP_PKEY* key) {
    Result<SshKeyDescription> description = describeSshKey(key);
    if (!description) {
        return description.error();
    }
    Result<std::string> blob = sshPublicKeyBlob(key, *description);
    if (!blob) {
        return blob.error();
    }
    return SshPublicKey{std::move(*description), std::move(*blob)};
}

std::string sshFingerprintSHA256(std::string_view publicKeyBlob) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(publicKeyBlob.data()), publicKeyBlob.size(),
           digest);
    std::string text =
        encodeBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    return "SHA256:" + text;
}

}  // namespace halyx
