// The numbers inside a key, out of OpenSSL and back in: raw Ed25519 keys, RSA
// integers, EC points and scalars, all as big-endian bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "host_keys/host_key_openssl.hpp"

namespace halyx {

// The 32-byte Ed25519 public key, or the 32-byte seed of the private key.
Result<std::string> rawEd25519PublicKey(EVP_PKEY* key);
Result<std::string> rawEd25519Seed(EVP_PKEY* key);

// An integer parameter (OSSL_PKEY_PARAM_RSA_N, ..._E, ...) as big-endian
// magnitude bytes.
Result<std::string> keyIntegerParam(EVP_PKEY* key, const char* name);

// The EC key's group name as OpenSSL gives it ("prime256v1", ...).
Result<std::string> ecGroupName(EVP_PKEY* key);
// The EC public point in uncompressed form (0x04, X, Y), the form SSH uses.
// Switches the key to uncompressed points, so later encodings use it too.
Result<std::string> ecUncompressedPublicPoint(EVP_PKEY* key);

Result<PkeyPtr> ed25519KeyFromSeed(std::string_view seed);

struct RSANumbers {
    std::string n, e, d, p, q, iqmp;  // big-endian magnitudes
};
// The CRT exponents are derived from d, p and q.
Result<PkeyPtr> rsaKeyFromNumbers(const RSANumbers& numbers);

// groupName: an OpenSSL group name ("P-256", "prime256v1", ...); publicPoint
// in SEC 1 form; privateScalar big-endian.
Result<PkeyPtr> ecKeyFromNumbers(const char* groupName, std::string_view publicPoint,
                                 std::string_view privateScalar);

}  // namespace halyx
