// Owning handles of OpenSSL objects: one std::unique_ptr type per OpenSSL
// type, freed with that type's own free function. The header stands on
// OpenSSL alone, so the library, the software token, the tools, the tests
// and the benchmarks all hold OpenSSL objects through these.
//
// A name is the OpenSSL type without its EVP_ or OSSL_ prefix. The Secret
// forms clear the value before freeing it; they hold private numbers and
// points.
#ifndef TESSEL_COMMON_OSSL_PTR_H
#define TESSEL_COMMON_OSSL_PTR_H

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <memory>

// OsslDeleter frees with Free; a result Free returns (BIO_free's) is dropped.
template <class T, auto Free>
struct OsslDeleter {
  void operator()(T *p) const { Free(p); }
};

template <class T, auto Free>
using OsslPtr = std::unique_ptr<T, OsslDeleter<T, Free>>;

using BnPtr = OsslPtr<BIGNUM, BN_free>;
using SecretBnPtr = OsslPtr<BIGNUM, BN_clear_free>;
using BnCtxPtr = OsslPtr<BN_CTX, BN_CTX_free>;
using EcGroupPtr = OsslPtr<EC_GROUP, EC_GROUP_free>;
using EcPointPtr = OsslPtr<EC_POINT, EC_POINT_free>;
using SecretEcPointPtr = OsslPtr<EC_POINT, EC_POINT_clear_free>;
using EcdsaSigPtr = OsslPtr<ECDSA_SIG, ECDSA_SIG_free>;

using PkeyPtr = OsslPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = OsslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherPtr = OsslPtr<EVP_CIPHER, EVP_CIPHER_free>;
using CipherCtxPtr = OsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

using ParamBldPtr = OsslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamPtr = OsslPtr<OSSL_PARAM, OSSL_PARAM_free>;

using X509Ptr = OsslPtr<X509, X509_free>;
using BioPtr = OsslPtr<BIO, BIO_free>;

#endif
