#include "host_keys/host_key_openssl.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

namespace halyx {

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct EncoderCtxFree {
    void operator()(OSSL_ENCODER_CTX* ctx) const { OSSL_ENCODER_CTX_free(ctx); }
};

// A passphrase callback that refuses, noting that it was asked.
int refusePassphrase(char* /*buffer*/, int /*size*/, int /*forWriting*/, void* asked) {
    *static_cast<bool*>(asked) = true;
    return -1;
}

Result<PkeyPtr> keyOrError(EVP_PKEY* key, std::string_view fallback) {
    if (key == nullptr) {
        return takeOpenSSLError(fallback);
    }
    return PkeyPtr(key);
}

}  // namespace

Error takeOpenSSLError(std::string_view fallback) {
    std::string text;
    const char* data = nullptr;
    int flags = 0;
    unsigned long code = 0;
    while (unsigned long next = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        code = next;
        const char* reason = ERR_reason_error_string(code);
        text = reason != nullptr ? reason : "error code " + std::to_string(ERR_GET_REASON(code));
        if ((flags & ERR_TXT_STRING) && data != nullptr && *data != '\0') {
            text += ": ";
            text += data;
        }
    }
    if (code == 0) {
        text = fallback;
    }
    return makeError(std::move(text));
}

Result<PkeyPtr> generateRSAKey(unsigned bits) {
    ERR_clear_error();
    return keyOrError(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)),
                      "RSA key generation failed");
}

Result<PkeyPtr> generateECKey(const char* curveName) {
    ERR_clear_error();
    return keyOrError(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curveName),
                      "EC key generation failed");
}

Result<PkeyPtr> generateEd25519Key() {
    ERR_clear_error();
    return keyOrError(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                      "Ed25519 key generation failed");
}

Result<std::string> encodePrivateKeyPEM(EVP_PKEY* key, const char* structure) {
    ERR_clear_error();
    std::unique_ptr<OSSL_ENCODER_CTX, EncoderCtxFree> ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_ALL, "PEM", structure, nullptr));
    if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) {
        return takeOpenSSLError(std::string("no encoder for ") + structure);
    }
    unsigned char* data = nullptr;
    size_t length = 0;
    if (OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1) {
        return takeOpenSSLError("encoding failed");
    }
    std::string pem(reinterpret_cast<char*>(data), length);
    OPENSSL_clear_free(data, length);
    return pem;
}

Result<PkeyPtr> decodePrivateKeyPEM(std::string_view text) {
    if (text.size() > INT_MAX) {
        return makeError("key file too large");
    }
    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) {
        return takeOpenSSLError("out of memory");
    }
    bool passphraseAsked = false;
    EVP_PKEY* key = PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, refusePassphrase,
                                               &passphraseAsked, nullptr, nullptr);
    if (key == nullptr && passphraseAsked) {
        ERR_clear_error();
        return makeError("the key is protected by a passphrase, which is not supported");
    }
    return keyOrError(key, "no private key found");
}

Status checkKeyPair(EVP_PKEY* key) {
    ERR_clear_error();
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) {
        return takeOpenSSLError("out of memory");
    }
    if (EVP_PKEY_pairwise_check(ctx.get()) != 1) {
        Error cause = takeOpenSSLError("the public key does not match the private key");
        return wrapError("key check failed", cause);
    }
    return {};
}

void wipe(std::string& secret) {
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
    secret.shrink_to_fit();
}

}  // namespace halyx
