// soft_Decrypt with hostile ciphertexts: the whole stepwise decryption (prepare,
// continue steps at chosen cuts, finish), every output in a buffer of exactly
// the announced size, so the sanitizers see any access past a buffer.
//
// Input: byte 0 picks the algorithm (low seven bits) and whether the body is
// plain text (top bit); byte 1 the number of continue steps (low two bits),
// in-place operation (bit 2) and the RC4 key length (high bits); then the
// key, the chaining value (CBC), one byte per cut, and the body. A plain-text
// body has its whole blocks encrypted without padding first, so that the
// bytes the padding check sees are the fuzzer's own.
//
// Beyond memory safety it checks the results: the only codes are 0, 9 and
// 0x0A; 9 exactly when the ciphertext is not a whole, non-zero number of
// blocks; an accepted plain text encrypts back to the ciphertext; for a
// plain-text body, acceptance and the plain text are those of an independent
// padding check.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "cryptlib/crypt_ext/soft_cipher.h"
#include "tessel/tessel_errors.h"

namespace {

struct Alg {
  uint32_t id;
  uint32_t cbKey;
  uint32_t cbBlock;
  bool cbc;
};
constexpr Alg kAlgs[] = {
    {ALG_RC4, 0, 1, false},       {ALG_SM4_ECB, 16, 16, false}, {ALG_SM4_CBC, 16, 16, true},
    {ALG_DES3_ECB, 24, 8, false}, {ALG_DES3_CBC, 24, 8, true},  {ALG_IDEA_ECB, 16, 8, false},
    {ALG_IDEA_CBC, 16, 8, true},
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Reader {
  const uint8_t *p;
  size_t n;
  bool Take(size_t count, const uint8_t **out) {
    if (n < count) return false;
    *out = p;
    p += count;
    n -= count;
    return true;
  }
};

// A heap block of exactly n bytes (non-null for 0), starting with cbCopy
// bytes of copy.
std::unique_ptr<uint8_t[]> Exact(size_t n, const uint8_t *copy = nullptr, size_t cbCopy = 0) {
  std::unique_ptr<uint8_t[]> b(new uint8_t[n]);
  if (cbCopy != 0) memcpy(b.get(), copy, cbCopy);
  return b;
}

// The ciphertext that an accepted plain text must give back.
void CheckEncryptsBack(const Alg &a, const uint8_t *key, uint32_t cbKey, const uint8_t *iv, const uint8_t *ct,
                       size_t cbCt, const std::vector<uint8_t> &plain) {
  std::vector<uint8_t> back = plain;
  if (a.cbBlock != 1) {
    size_t pad = a.cbBlock - plain.size() % a.cbBlock;
    back.insert(back.end(), pad, static_cast<uint8_t>(pad));
  }
  Check(back.size() == cbCt);
  uint8_t chain[16] = {};
  if (a.cbc) memcpy(chain, iv, a.cbBlock);
  Check(SoftCipher_Crypt(a.id, key, cbKey, chain, back.data(), back.data(), static_cast<uint32_t>(back.size()),
                         true) == TESSEL_OK);
  Check(cbCt == 0 || memcmp(back.data(), ct, cbCt) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in{data, size};
  const uint8_t *head = nullptr;
  if (!in.Take(2, &head)) return 0;
  const Alg &a = kAlgs[(head[0] & 0x7F) % (sizeof kAlgs / sizeof kAlgs[0])];
  const bool plainBody = (head[0] & 0x80) != 0;
  const size_t steps = head[1] & 3;
  const bool inPlace = (head[1] & 4) != 0;
  const uint32_t cbKey = a.cbKey != 0 ? a.cbKey : 1u + (head[1] >> 3);  // RC4: 1 to 32 bytes
  const uint8_t *key = nullptr, *iv = nullptr, *cutBytes = nullptr;
  if (!in.Take(cbKey, &key)) return 0;
  if (a.cbc && !in.Take(a.cbBlock, &iv)) return 0;
  if (!in.Take(steps, &cutBytes)) return 0;
  std::vector<uint8_t> body(in.p, in.p + in.n);
  const size_t cbCt = body.size();
  const size_t cbWhole = cbCt - cbCt % a.cbBlock;
  if (plainBody) {
    uint8_t chain[16] = {};
    if (a.cbc) memcpy(chain, iv, a.cbBlock);
    Check(SoftCipher_Crypt(a.id, key, cbKey, chain, body.data(), body.data(), static_cast<uint32_t>(cbWhole), true) ==
          TESSEL_OK);
  }
  const std::vector<uint8_t> plainIn(in.p, in.p + in.n);
  const uint8_t *ct = body.data();

  KEY k{};
  Check(SoftKey_SetParams(a.id, &k) == TESSEL_OK);
  k.dwKeyLen = cbKey;
  memcpy(k.bKey, key, cbKey);
  if (a.cbc) memcpy(k.bIV, iv, a.cbBlock);
  Check(soft_Decrypt(&k, nullptr, 0, SOFT_STEP_PREPARE, nullptr, nullptr) == TESSEL_OK);

  std::vector<uint8_t> plain;
  size_t from = 0;
  for (size_t s = 0; s < steps; ++s) {
    const size_t cut = from + (cbCt - from == 0 ? 0 : cutBytes[s] % (cbCt - from + 1));
    const uint32_t cbIn = static_cast<uint32_t>(cut - from);
    uint32_t need = 0;
    Check(soft_Decrypt(&k, ct + from, cbIn, SOFT_STEP_CONTINUE, nullptr, &need) == TESSEL_OK);
    Check(need <= cbIn + a.cbBlock);
    // In place: the piece is in the output buffer, which is as large as the
    // larger of input and output.
    auto buf = inPlace ? Exact(need > cbIn ? need : cbIn, ct + from, cbIn) : Exact(need);
    auto src = inPlace ? std::unique_ptr<uint8_t[]>() : Exact(cbIn, ct + from, cbIn);
    uint32_t got = need;
    Check(soft_Decrypt(&k, inPlace ? buf.get() : src.get(), cbIn, SOFT_STEP_CONTINUE, buf.get(), &got) ==
          TESSEL_OK);
    Check(got == need);
    Check(k.cbPending <= a.cbBlock && (a.cbBlock != 1 || k.cbPending == 0));
    plain.insert(plain.end(), buf.get(), buf.get() + got);
    from = cut;
  }

  const uint32_t cbRest = static_cast<uint32_t>(cbCt - from);
  const uint32_t cbOut = cbRest + k.cbPending;
  auto src = Exact(cbRest, ct + from, cbRest);
  auto out = inPlace ? Exact(cbOut, ct + from, cbRest) : Exact(cbOut);
  uint32_t got = cbOut;
  const uint32_t rc = soft_Decrypt(&k, inPlace ? out.get() : src.get(), cbRest, SOFT_STEP_FINISH, out.get(), &got);
  Check(k.pSchedule == nullptr && k.cbPending == 0);

  const bool wholeBlocks = a.cbBlock == 1 || (cbCt != 0 && cbCt % a.cbBlock == 0);
  Check((rc == TESSEL_ERR_DATA_LENGTH) == !wholeBlocks);
  Check(rc == TESSEL_OK || rc == TESSEL_ERR_DATA_LENGTH || rc == TESSEL_ERR_DATA_FORMAT);
  Check(a.cbBlock != 1 || rc == TESSEL_OK);
  if (rc == TESSEL_OK) {
    Check(got <= cbOut);
    plain.insert(plain.end(), out.get(), out.get() + got);
    CheckEncryptsBack(a, key, cbKey, iv, ct, cbCt, plain);
  }
  if (plainBody && wholeBlocks && a.cbBlock != 1) {
    const size_t n = plainIn[cbCt - 1];
    bool ok = n >= 1 && n <= a.cbBlock;
    for (size_t i = 0; ok && i < n; ++i) ok = plainIn[cbCt - 1 - i] == n;
    Check(ok == (rc == TESSEL_OK));
    Check(!ok || plain.size() == cbCt - n);
    Check(!ok || plain.empty() || memcmp(plain.data(), plainIn.data(), plain.size()) == 0);
  }
  return 0;
}
