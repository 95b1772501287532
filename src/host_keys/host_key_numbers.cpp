#include "host_keys/host_key_numbers.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <memory>

namespace halyx {

namespace {

constexpr size_t ed25519KeySize = 32;

struct BignumFree {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
using BignumPtr = std::unique_ptr<BIGNUM, BignumFree>;

struct BnCtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct ParamBuildFree {
    void operator()(OSSL_PARAM_BLD* build) const { OSSL_PARAM_BLD_free(build); }
};
struct ParamsFree {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};

BignumPtr bignumFromBytes(std::string_view bytes) {
    return BignumPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()), nullptr));
}

std::string bytesOfBignum(const BIGNUM* number) {
    std::string bytes(static_cast<size_t>(BN_num_bytes(number)), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
    return bytes;
}

// d mod (prime - 1), one of the CRT exponents.
BignumPtr crtExponent(const BIGNUM* d, const BIGNUM* prime, BN_CTX* ctx) {
    BignumPtr primeLessOne(BN_dup(prime));
    BignumPtr exponent(BN_secure_new());
    if (!primeLessOne || !exponent || BN_sub_word(primeLessOne.get(), 1) != 1 ||
        BN_mod(exponent.get(), d, primeLessOne.get(), ctx) != 1) {
        return nullptr;
    }
    return exponent;
}

// Makes a key of the algorithm from the parameters built so far.
Result<PkeyPtr> keyFromParams(const char* algorithm, OSSL_PARAM_BLD* build) {
    std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(build));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        return takeOpenSSLError(std::string("cannot make an ") + algorithm + " key of the numbers");
    }
    return PkeyPtr(key);
}

}  // namespace

Result<std::string> rawEd25519PublicKey(EVP_PKEY* key) {
    ERR_clear_error();
    std::string bytes(ed25519KeySize, '\0');
    size_t length = bytes.size();
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(bytes.data()), &length) !=
            1 ||
        length != ed25519KeySize) {
        return takeOpenSSLError("cannot read the Ed25519 public key");
    }
    return bytes;
}

Result<std::string> rawEd25519Seed(EVP_PKEY* key) {
    ERR_clear_error();
    std::string bytes(ed25519KeySize, '\0');
    size_t length = bytes.size();
    if (EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(bytes.data()),
                                     &length) != 1 ||
        length != ed25519KeySize) {
        wipe(bytes);
        return takeOpenSSLError("cannot read the Ed25519 private key");
    }
    return bytes;
}

Result<std::string> keyIntegerParam(EVP_PKEY* key, const char* name) {
    ERR_clear_error();
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
        return takeOpenSSLError(std::string("the key has no ") + name);
    }
    BignumPtr number(raw);
    return bytesOfBignum(number.get());
}

Result<std::string> ecGroupName(EVP_PKEY* key) {
    ERR_clear_error();
    char name[80];
    size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name,
                                       &length) != 1) {
        return takeOpenSSLError("the EC key has no named curve");
    }
    return std::string(name, length);
}

Result<std::string> ecUncompressedPublicPoint(EVP_PKEY* key) {
    ERR_clear_error();
    if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                       OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1) {
        return takeOpenSSLError("cannot use uncompressed EC points");
    }
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length) != 1) {
        return takeOpenSSLError("the EC key has no public point");
    }
    std::string point(length, '\0');
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY,
                                        reinterpret_cast<unsigned char*>(point.data()),
                                        point.size(), &length) != 1) {
        return takeOpenSSLError("the EC key has no public point");
    }
    point.resize(length);
    if (point.empty() || point.front() != '\x04') {
        return makeError("the EC public point is not in uncompressed form");
    }
    return point;
}

Result<PkeyPtr> ed25519KeyFromSeed(std::string_view seed) {
    if (seed.size() != ed25519KeySize) {
        return makeError("an Ed25519 private key has 32 bytes, not " + std::to_string(seed.size()));
    }
    ERR_clear_error();
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key_ex(
        nullptr, "ED25519", nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
        seed.size());
    if (key == nullptr) {
        return takeOpenSSLError("cannot make an Ed25519 key of the seed");
    }
    return PkeyPtr(key);
}

Result<PkeyPtr> rsaKeyFromNumbers(const RSANumbers& numbers) {
    ERR_clear_error();
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
    BignumPtr n = bignumFromBytes(numbers.n), e = bignumFromBytes(numbers.e),
              d = bignumFromBytes(numbers.d), p = bignumFromBytes(numbers.p),
              q = bignumFromBytes(numbers.q), iqmp = bignumFromBytes(numbers.iqmp);
    if (!ctx || !n || !e || !d || !p || !q || !iqmp) {
        return takeOpenSSLError("out of memory");
    }
    if (BN_is_zero(p.get()) || BN_is_zero(q.get())) {
        return makeError("an RSA prime is zero");
    }
    BignumPtr dmp1 = crtExponent(d.get(), p.get(), ctx.get());
    BignumPtr dmq1 = crtExponent(d.get(), q.get(), ctx.get());
    std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
    if (!dmp1 || !dmq1 || !build ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()) != 1) {
        return takeOpenSSLError("cannot collect the RSA numbers");
    }
    return keyFromParams("RSA", build.get());
}

Result<PkeyPtr> ecKeyFromNumbers(const char* groupName, std::string_view publicPoint,
                                 std::string_view privateScalar) {
    ERR_clear_error();
    BignumPtr scalar = bignumFromBytes(privateScalar);
    std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
    if (!scalar || !build ||
        OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0) !=
            1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, publicPoint.data(),
                                         publicPoint.size()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1) {
        return takeOpenSSLError("cannot collect the EC numbers");
    }
    return keyFromParams("EC", build.get());
}

}  // namespace halyx
