// OpenSSL's side of the host keys: generation, the PEM encodings, reading a
// PEM file and checking that the key in it is whole.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace halyx {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// The outermost entry of OpenSSL's error queue as readable text (with the
// detail OpenSSL attached to it), or `fallback` when the queue is empty. The
// queue is emptied. Call ERR_clear_error() before the failing call.
Error takeOpenSSLError(std::string_view fallback);

Result<PkeyPtr> generateRSAKey(unsigned bits);
// curveName: "P-256", "P-384" or "P-521".
Result<PkeyPtr> generateECKey(const char* curveName);
Result<PkeyPtr> generateEd25519Key();

// The private key in a PEM block. structure "PrivateKeyInfo" gives PKCS #8
// ("PRIVATE KEY"); "type-specific" gives PKCS #1 for RSA ("RSA PRIVATE KEY")
// and SEC 1 for EC ("EC PRIVATE KEY").
Result<std::string> encodePrivateKeyPEM(EVP_PKEY* key, const char* structure);

// The first private key in PEM text, in any encoding OpenSSL reads (PKCS #8,
// PKCS #1, SEC 1, ...). An encrypted key is refused without asking for a
// passphrase.
Result<PkeyPtr> decodePrivateKeyPEM(std::string_view text);

// Whether the private and public halves of the key belong together. A key
// with damaged numbers can still parse.
Status checkKeyPair(EVP_PKEY* key);

// Overwrites and frees a buffer that held private key material.
void wipe(std::string& secret);

// A buffer of private key material, overwritten when it goes.
struct SecretBytes {
    std::string bytes;

    SecretBytes() = default;
    explicit SecretBytes(std::string value) : bytes(std::move(value)) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : bytes(std::move(other.bytes)) {
        other.bytes.clear();
    }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        wipe(bytes);
        bytes = std::move(other.bytes);
        other.bytes.clear();
        return *this;
    }
    ~SecretBytes() { wipe(bytes); }
};

}  // namespace halyx
