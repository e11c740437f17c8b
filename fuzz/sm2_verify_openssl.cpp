// SM2_VerifySign against OpenSSL's SM2 verification on fuzzed keys, digests
// and signatures: any disagreement is a crash. Most random inputs are
// rejected by both at once, so most inputs start from a valid signature:
//   byte 0, bit 0: 0 = near-valid, 1 = raw; bit 1: force the portable
//          field code;
//   near-valid: byte 1 picks one of four keys (1·G, 2·G, -G, a large
//          scalar), bytes 2-33 and 34-65 give s and t (mod n), from which a
//          valid (e, r, s) is made without the private key; the bytes after
//          that are XORed over key X ‖ Y, e and r ‖ s (160 bytes) in turn;
//   raw: X ‖ Y, e and r ‖ s are the bytes after byte 0 (missing ones zero).
#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cryptlib/algs/sm2.h"
#include "cryptlib/algs/sm2_formats.h"
#include "primitives/cpu_features.h"
#include "tessel/tessel_errors.h"
#include "tests/algs/sm2_oracle.h"

namespace {

constexpr size_t kFields = 64 + 32 + 64;

const char *const kKeys[4] = {"1", "2", "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54122",
                              "8E3B1F5A9C7D2E4F6A1B3C5D7E9F0A2B4C6D8E0F1A3B5C7D9E1F2A4B6C8D0E2F"};

// The public points, computed on first use (libFuzzer runs one thread).
const sm2oracle::Bytes &KeyPoint(int i) {
  static sm2oracle::Bytes cache[4];
  if (cache[i].empty()) {
    BIGNUM *d = nullptr;
    BN_hex2bn(&d, kKeys[i]);
    cache[i] = sm2oracle::PointOf(d);
    BN_free(d);
  }
  return cache[i];
}

// The three fields of one case, X ‖ Y, e, r ‖ s, back to back.
bool NearValid(const uint8_t *data, size_t size, uint8_t fields[kFields]) {
  if (size < 66) return false;
  const sm2oracle::Bytes &xy = KeyPoint(data[1] % 4);
  if (xy.size() != 64) __builtin_trap();
  const BIGNUM *n = sm2oracle::Sm2Curve().n();
  BnPtr s(BN_bin2bn(data + 2, 32, nullptr)), t(BN_bin2bn(data + 34, 32, nullptr));
  BnCtxPtr ctx(BN_CTX_new());
  BN_nnmod(s.get(), s.get(), n, ctx.get());
  BN_nnmod(t.get(), t.get(), n, ctx.get());
  if (BN_is_zero(s.get())) BN_one(s.get());
  sm2oracle::Bytes e, rs;
  if (!sm2oracle::Forge(xy.data(), s.get(), t.get(), &e, &rs)) return false;
  memcpy(fields, xy.data(), 64);
  memcpy(fields + 64, e.data(), 32);
  memcpy(fields + 96, rs.data(), 64);
  for (size_t i = 66; i < size; ++i) fields[(i - 66) % kFields] ^= data[i];
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // A key off the curve is reported on standard output; libFuzzer reports
  // on standard error.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1024) return 0;
  uint8_t fields[kFields] = {0};
  if ((data[0] & 1) == 0) {
    if (!NearValid(data, size, fields)) return 0;
  } else {
    memcpy(fields, data + 1, size - 1 < kFields ? size - 1 : kFields);
  }
  const bool portable = (data[0] & 2) != 0;
  if (portable) Cpu_Restrict(Cpu_None());
  Sm2PublicKey key{};
  if (SM2_PublicKeyFromXY(fields, 64, &key) != TESSEL_OK) __builtin_trap();
  const int ours = SM2_VerifySign(&key, fields + 64, 32, fields + 96);
  if (portable) Cpu_Unrestrict();
  const bool theirs = sm2oracle::Verify(fields, fields + 64, 32, fields + 96);
  if ((ours == 0) != theirs) __builtin_trap();
  return 0;
}
