// The library's own OpenSSL library context.
#ifndef TESSEL_CRYPTLIB_ALGS_OSSL_CTX_H
#define TESSEL_CRYPTLIB_ALGS_OSSL_CTX_H

#include <openssl/types.h>

// Tessel_LibCtx returns the library context that every algorithm of the
// library fetches from, with OpenSSL's "default" and "legacy" providers
// loaded into it (RC4 lives in the legacy one). It is created on first use,
// once per process and safely under concurrent first calls, and lives until
// the process ends. The host application's default context, its providers
// and its configuration file are not touched. Null when OpenSSL could not
// create the context; a provider that fails to load leaves its algorithms
// unavailable (fetches from it fail) and the rest usable.
OSSL_LIB_CTX *Tessel_LibCtx();

#endif
