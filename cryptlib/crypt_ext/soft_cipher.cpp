// Software ciphers: the algorithm table, key parameters, and the
// encryption and decryption engines. SM4 comes from primitives/sm4, IDEA
// from algs/idea, triple DES and RC4 from OpenSSL (fetched once from the
// library's own context, run in a context per thread that is keyed again
// for each message).
#include "cryptlib/crypt_ext/soft_cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "common/ossl_ptr.h"
#include "cryptlib/algs/idea.h"
#include "cryptlib/algs/ossl_ctx.h"
#include "primitives/sm4.h"
#include "runtime/mem.h"
#include "runtime/thread_object.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

const SoftAlgEntry soft_alg_table[SOFT_ALG_COUNT] = {
    {ALG_RC4, 1},      {ALG_SM4_ECB, 1},  {ALG_SM4_CBC, 1},  {ALG_DES3_ECB, 1},
    {ALG_DES3_CBC, 1}, {ALG_IDEA_ECB, 1}, {ALG_IDEA_CBC, 1},
};

namespace {

// ------------------------------------------------------------ key parameters

struct KeyParams {
  uint32_t dwAlgId;
  uint32_t dwKeyLen;
  uint32_t dwBlockLen;
  uint32_t dwIVLen;
};

// Key parameters by algorithm; the last row applies to every other one.
constexpr KeyParams kKeyParams[] = {
    {ALG_DES3_ECB, 24, 8, 0}, {ALG_DES3_CBC, 24, 8, 8}, {ALG_RC4, 16, 1, 0},
    {ALG_SM4_ECB, 16, 16, 0}, {ALG_SM4_CBC, 16, 16, 16}, {0x101, 16, 16, 0},
    {0x102, 16, 16, 16},      {0x201, 16, 16, 0},       {0x202, 16, 16, 16},
    {ALG_IDEA_CBC, 16, 8, 8}, {0, 16, 8, 0},
};

const KeyParams &FindKeyParams(uint32_t dwAlgId) {
  constexpr size_t last = sizeof kKeyParams / sizeof kKeyParams[0] - 1;
  for (size_t i = 0; i < last; ++i)
    if (kKeyParams[i].dwAlgId == dwAlgId) return kKeyParams[i];
  return kKeyParams[last];
}

// ------------------------------------------------------------------ engines

// Who runs a cipher: SM4 and IDEA are the library's own, the others come
// from OpenSSL (fetched from the library context).
enum class Engine { kOpenSsl, kSm4, kIdea };

struct SoftCipher {
  uint32_t dwAlgId;
  Engine engine;
  const char *pszEvpName;  // OpenSSL's name, for Engine::kOpenSsl
  uint32_t cbKey;          // 0: any length from 1 byte (RC4)
  uint32_t cbBlock;        // 1: stream cipher
  bool bCbc;
  bool bPrepared;          // a decryption keys its state once, at its start
};

constexpr SoftCipher kCiphers[] = {
    {ALG_RC4, Engine::kOpenSsl, "RC4", 0, 1, false, true},
    {ALG_SM4_ECB, Engine::kSm4, nullptr, 16, 16, false, true},
    {ALG_SM4_CBC, Engine::kSm4, nullptr, 16, 16, true, true},
    {ALG_DES3_ECB, Engine::kOpenSsl, "DES-EDE3-ECB", 24, 8, false, false},
    {ALG_DES3_CBC, Engine::kOpenSsl, "DES-EDE3-CBC", 24, 8, true, false},
    {ALG_IDEA_ECB, Engine::kIdea, nullptr, 16, 8, false, false},
    {ALG_IDEA_CBC, Engine::kIdea, nullptr, 16, 8, true, false},
};
constexpr size_t kCipherCount = sizeof kCiphers / sizeof kCiphers[0];
constexpr uint32_t kRc4MaxKey = 256;

const SoftCipher *FindCipher(uint32_t dwAlgId) {
  for (const SoftCipher &c : kCiphers)
    if (c.dwAlgId == dwAlgId) return &c;
  return nullptr;
}

size_t CipherIndex(const SoftCipher &c) { return static_cast<size_t>(&c - kCiphers); }

// The OpenSSL ciphers, fetched once from the library context and kept for
// the life of the process. A row stays null when its provider is missing.
struct FetchedCiphers {
  EVP_CIPHER *cipher[kCipherCount] = {};
  FetchedCiphers() {
    OSSL_LIB_CTX *ctx = Tessel_LibCtx();
    if (ctx == nullptr) return;
    for (size_t i = 0; i < kCipherCount; ++i)
      if (kCiphers[i].engine == Engine::kOpenSsl) cipher[i] = EVP_CIPHER_fetch(ctx, kCiphers[i].pszEvpName, nullptr);
  }
};

const EVP_CIPHER *EvpCipher(const SoftCipher &c) {
  static const FetchedCiphers fetched;  // initialised once, thread-safe
  return fetched.cipher[CipherIndex(c)];
}

// A failed OpenSSL call: the errors it queued are cleared, so that nothing
// of ours stays in the thread's queue for the host application to find.
// Calls that succeed leave the queue alone and cost nothing here.
uint32_t OsslFailure() {
  ERR_clear_error();
  return TESSEL_ERR_CALL_FAILED;
}

// Whether cbKey bytes at pbKey are a usable key for the cipher; the key
// length actually used goes to *pcbUse.
bool KeyFits(const SoftCipher &c, const uint8_t *pbKey, uint32_t cbKey, uint32_t *pcbUse) {
  if (pbKey == nullptr) return false;
  if (c.cbKey == 0) {
    *pcbUse = cbKey;
    return cbKey >= 1 && cbKey <= kRc4MaxKey;
  }
  *pcbUse = c.cbKey;
  return cbKey >= c.cbKey;
}

// Keys a context of the cipher for one direction, for CBC starting from
// pbIV. Padding is off: decryption would hold back the last block, and
// encryption is only ever fed whole blocks.
uint32_t KeyContext(EVP_CIPHER_CTX *ctx, const SoftCipher &c, const uint8_t *pbKey, uint32_t cbKey,
                    const uint8_t *pbIV, int enc) {
  const EVP_CIPHER *evp = EvpCipher(c);
  if (evp == nullptr) return TESSEL_ERR_CALL_FAILED;
  if (c.cbKey == 0) {
    // A key of any length: set the length before the key.
    if (EVP_CipherInit_ex2(ctx, evp, nullptr, nullptr, enc, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(cbKey)) != 1 ||
        EVP_CipherInit_ex2(ctx, nullptr, pbKey, nullptr, enc, nullptr) != 1)
      return OsslFailure();
  } else if (EVP_CipherInit_ex2(ctx, evp, pbKey, c.bCbc ? pbIV : nullptr, enc, nullptr) != 1) {
    return OsslFailure();
  }
  if (EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) return OsslFailure();
  return TESSEL_OK;
}

// This thread's context for an OpenSSL cipher, made on first use and freed
// when the thread ends; null when memory is short. It holds a key only
// while one message runs through it.
struct ThreadCiphers {
  CipherCtxPtr contexts[kCipherCount];
};

EVP_CIPHER_CTX *ThreadContext(const SoftCipher &c) {
  ThreadCiphers *ciphers = Thread_Object<ThreadCiphers>();
  if (ciphers == nullptr) return nullptr;
  CipherCtxPtr &ctx = ciphers->contexts[CipherIndex(c)];
  if (!ctx) ctx.reset(EVP_CIPHER_CTX_new());
  return ctx.get();
}

// Runs cbLen bytes through a keyed context.
uint32_t EvpRun(EVP_CIPHER_CTX *ctx, const uint8_t *pbIn, uint8_t *pbOut, uint32_t cbLen) {
  // EVP counts in int: feed large inputs in whole-block pieces.
  constexpr uint32_t kPiece = 1u << 30;
  for (uint32_t done = 0; done < cbLen;) {
    uint32_t n = cbLen - done < kPiece ? cbLen - done : kPiece;
    int outl = 0;
    if (EVP_CipherUpdate(ctx, pbOut + done, &outl, pbIn + done, static_cast<int>(n)) != 1) return OsslFailure();
    if (outl != static_cast<int>(n)) return TESSEL_ERR_CALL_FAILED;
    done += n;
  }
  return TESSEL_OK;
}

void IdeaRun(const SoftCipher &c, const uint8_t *pbKey, uint8_t *pbIV, int enc, const uint8_t *pbIn, uint8_t *pbOut,
             uint32_t cbLen) {
  IdeaSchedule ks[2];
  IDEA_SetEncryptKey(&ks[0], pbKey);
  if (!enc) IDEA_SetDecryptKey(&ks[1], &ks[0]);
  const IdeaSchedule *use = enc ? &ks[0] : &ks[1];
  if (!c.bCbc)
    IDEA_EcbCrypt(use, pbIn, pbOut, cbLen);
  else if (enc)
    IDEA_CbcEncrypt(use, pbIV, pbIn, pbOut, cbLen);
  else
    IDEA_CbcDecrypt(use, pbIV, pbIn, pbOut, cbLen);
  Mem_Cleanse(ks, sizeof ks);
}

// SM4 over whole blocks with round keys for the direction enc; for CBC
// pbIV is the chaining value in and out.
void Sm4Run(const SoftCipher &c, const Sm4Key &k, uint8_t *pbIV, int enc, const uint8_t *pbIn, uint8_t *pbOut,
            uint32_t cbLen) {
  if (!c.bCbc)
    Sm4_Ecb(&k, pbIn, pbOut, cbLen);
  else if (enc)
    Sm4_CbcEncrypt(&k, pbIV, pbIn, pbOut, cbLen);
  else
    Sm4_CbcDecrypt(&k, pbIV, pbIn, pbOut, cbLen);
}

// The state a decryption prepares at its start (pSchedule): the OpenSSL
// context keyed for it (RC4), or the SM4 decryption round keys.
struct Schedule {
  EVP_CIPHER_CTX *ctx;
  Sm4Key sm4;
};

Schedule *Prepared(const KEY *pKey) { return static_cast<Schedule *>(pKey->pSchedule); }

// One run of whole blocks (any length for RC4) through the cipher, with the
// prepared state when there is one, else keyed for this run. For CBC pbIV
// is the chaining value in and out. Callers have checked the key and the
// length.
uint32_t RunCipher(const SoftCipher &c, const Schedule *prepared, const uint8_t *pbKey, uint32_t cbKey,
                   uint8_t *pbIV, const uint8_t *pbIn, uint8_t *pbOut, uint32_t cbLen, int enc) {
  if (cbLen == 0) return TESSEL_OK;
  if (c.engine == Engine::kIdea) {
    IdeaRun(c, pbKey, pbIV, enc, pbIn, pbOut, cbLen);  // keeps pbIV itself
    return TESSEL_OK;
  }
  if (c.engine == Engine::kSm4) {
    if (prepared != nullptr) {
      Sm4Run(c, prepared->sm4, pbIV, enc, pbIn, pbOut, cbLen);
      return TESSEL_OK;
    }
    Sm4Key k;
    Sm4_SetKey(pbKey, enc != 0, &k);
    Sm4Run(c, k, pbIV, enc, pbIn, pbOut, cbLen);
    Sm4_Wipe(&k);
    return TESSEL_OK;
  }
  // Next chaining value: the last ciphertext block, which in-place
  // decryption overwrites.
  uint8_t next[KEY_MAX_BLOCK];
  if (c.bCbc && !enc) memcpy(next, pbIn + cbLen - c.cbBlock, c.cbBlock);
  EVP_CIPHER_CTX *ctx = prepared != nullptr ? prepared->ctx : ThreadContext(c);
  if (ctx == nullptr) return TESSEL_ERR_MEMORY;
  uint32_t rc = TESSEL_OK;
  if (prepared == nullptr) {
    rc = KeyContext(ctx, c, pbKey, cbKey, pbIV, enc);
  } else if (c.bCbc && pbIV != nullptr) {
    // A prepared CBC context is set back to the chaining value.
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, pbIV, enc, nullptr) != 1) rc = OsslFailure();
  }
  if (rc == TESSEL_OK) rc = EvpRun(ctx, pbIn, pbOut, cbLen);
  if (rc == TESSEL_OK && c.bCbc) memcpy(pbIV, enc ? pbOut + cbLen - c.cbBlock : next, c.cbBlock);
  // The thread's context keeps no key between messages: the reset wipes
  // and frees the key schedule, and the next message keys it afresh.
  if (prepared == nullptr) EVP_CIPHER_CTX_reset(ctx);
  return rc;
}

// Whether two buffers share any byte.
bool Overlap(const void *a, size_t cbA, const void *b, size_t cbB) {
  const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + cbB && pb < pa + cbA;
}

// Encrypts cbWhole bytes of whole blocks from pbIn, then the block pbLast
// (null: none), into pbOut under one key schedule, CBC from an all-zero
// vector. pbIn may be pbOut.
uint32_t EncryptPadded(const SoftCipher &c, const uint8_t *pbKey, uint32_t cbKey, const uint8_t *pbIn,
                       uint32_t cbWhole, const uint8_t *pbLast, uint8_t *pbOut) {
  uint8_t iv[KEY_MAX_BLOCK] = {};
  if (c.engine == Engine::kIdea) {
    IdeaRun(c, pbKey, iv, 1, pbIn, pbOut, cbWhole);
    if (pbLast != nullptr) IdeaRun(c, pbKey, iv, 1, pbLast, pbOut + cbWhole, c.cbBlock);
    return TESSEL_OK;
  }
  if (c.engine == Engine::kSm4) {
    Sm4Key k;
    Sm4_SetKey(pbKey, true, &k);
    Sm4Run(c, k, iv, 1, pbIn, pbOut, cbWhole);
    if (pbLast != nullptr) Sm4Run(c, k, iv, 1, pbLast, pbOut + cbWhole, c.cbBlock);
    Sm4_Wipe(&k);
    return TESSEL_OK;
  }
  EVP_CIPHER_CTX *ctx = ThreadContext(c);
  if (ctx == nullptr) return TESSEL_ERR_MEMORY;
  uint32_t rc = KeyContext(ctx, c, pbKey, cbKey, iv, 1);
  if (rc == TESSEL_OK) rc = EvpRun(ctx, pbIn, pbOut, cbWhole);
  if (rc == TESSEL_OK && pbLast != nullptr) rc = EvpRun(ctx, pbLast, pbOut + cbWhole, c.cbBlock);
  return rc;
}

// ---------------------------------------------------------------- padding

// Length of valid PKCS#5 padding at the end of cbData (at least one block)
// bytes, or 0 when the padding is bad. The check looks at the whole last
// block without an early exit, so its time does not depend on where the
// padding goes wrong.
uint32_t PaddingLength(const uint8_t *pbData, uint32_t cbData, uint32_t cbBlock) {
  uint32_t n = pbData[cbData - 1];
  uint32_t bad = static_cast<uint32_t>(n == 0) | static_cast<uint32_t>(n > cbBlock);
  for (uint32_t i = 0; i < cbBlock; ++i) {
    uint32_t inPad = static_cast<uint32_t>(i < n);
    bad |= inPad & static_cast<uint32_t>(pbData[cbData - 1 - i] != n);
  }
  return bad ? 0 : n;
}

// ------------------------------------------------------- decryption steps

// Copies count bytes of the held-back bytes followed by the input, from
// position from on.
void CopyJoined(const KEY *pKey, const uint8_t *pbData, uint64_t from, uint32_t count, uint8_t *pbDst) {
  for (uint32_t k = 0; k < count; ++k) {
    uint64_t p = from + k;
    pbDst[k] = p < pKey->cbPending ? pKey->bPending[p] : pbData[p - pKey->cbPending];
  }
}

uint32_t PrepareStep(KEY *pKey, const SoftCipher &c, uint32_t cbKey) {
  SoftKey_ReleaseSchedule(pKey);
  pKey->cbPending = 0;
  if (!c.bPrepared) return TESSEL_OK;
  Schedule *s = nullptr;
  if (Mem_Alloc(&s, sizeof(Schedule)) != TESSEL_OK) return TESSEL_ERR_MEMORY;
  pKey->pSchedule = s;
  if (c.engine == Engine::kSm4) {
    Sm4_SetKey(pKey->bKey, false, &s->sm4);
    return TESSEL_OK;
  }
  s->ctx = EVP_CIPHER_CTX_new();
  uint32_t rc = s->ctx == nullptr ? TESSEL_ERR_MEMORY : KeyContext(s->ctx, c, pKey->bKey, cbKey, pKey->bIV, 0);
  if (rc != TESSEL_OK) SoftKey_ReleaseSchedule(pKey);
  return rc;
}

uint32_t StreamStep(KEY *pKey, const SoftCipher &c, uint32_t cbKey, const uint8_t *pbData, uint32_t cbData,
                    bool bFinish, uint8_t *pbOut, uint32_t *pcbOut) {
  BufferCheck check = CheckBufferLength(pbOut, pcbOut, cbData);
  uint32_t rc = check.dwResult;
  if (check.bWrite) {
    if (pKey->pSchedule == nullptr) rc = PrepareStep(pKey, c, cbKey);
    if (rc == TESSEL_OK) rc = RunCipher(c, Prepared(pKey), pKey->bKey, cbKey, nullptr, pbData, pbOut, cbData, 0);
  }
  if (bFinish) SoftKey_ReleaseSchedule(pKey);
  return rc;
}

uint32_t BlockContinue(KEY *pKey, const SoftCipher &c, uint32_t cbKey, const uint8_t *pbData, uint32_t cbData,
                       uint8_t *pbOut, uint32_t *pcbOut) {
  const uint32_t bs = c.cbBlock;
  const uint64_t total = uint64_t{pKey->cbPending} + cbData;
  // Hold back the last block, or the partial block: it may end in padding.
  uint32_t hold = static_cast<uint32_t>(total % bs);
  if (hold == 0 && total != 0) hold = bs;
  const uint64_t release = total - hold;
  if (release > UINT32_MAX) return TESSEL_ERR_INPUT_LENGTH;
  BufferCheck check = CheckBufferLength(pbOut, pcbOut, static_cast<uint32_t>(release));
  if (!check.bWrite) return check.dwResult;

  uint8_t tail[KEY_MAX_BLOCK];
  CopyJoined(pKey, pbData, release, hold, tail);
  if (release != 0) {
    // release is whole blocks, so it covers every held-back byte.
    const uint32_t cbOld = pKey->cbPending;
    if (release > cbOld) memmove(pbOut + cbOld, pbData, static_cast<size_t>(release - cbOld));
    memcpy(pbOut, pKey->bPending, cbOld);
    uint32_t rc = RunCipher(c, Prepared(pKey), pKey->bKey, cbKey, pKey->bIV, pbOut, pbOut,
                            static_cast<uint32_t>(release), 0);
    if (rc != TESSEL_OK) {
      Mem_Cleanse(pbOut, static_cast<size_t>(release));
      return rc;
    }
  }
  memcpy(pKey->bPending, tail, hold);
  pKey->cbPending = hold;
  return TESSEL_OK;
}

uint32_t BlockFinishBody(KEY *pKey, const SoftCipher &c, uint32_t cbKey, const uint8_t *pbData, uint32_t cbData,
                         uint8_t *pbOut, uint32_t *pcbOut) {
  const uint64_t total = uint64_t{pKey->cbPending} + cbData;
  if (total == 0 || total % c.cbBlock != 0) return TESSEL_ERR_DATA_LENGTH;
  if (total > UINT32_MAX) return TESSEL_ERR_INPUT_LENGTH;
  const uint32_t cbTotal = static_cast<uint32_t>(total);
  uint8_t *plain = nullptr;
  if (Mem_Alloc(&plain, cbTotal) != TESSEL_OK) return TESSEL_ERR_MEMORY;
  memcpy(plain, pKey->bPending, pKey->cbPending);
  if (cbData != 0) memcpy(plain + pKey->cbPending, pbData, cbData);
  uint32_t rc = RunCipher(c, Prepared(pKey), pKey->bKey, cbKey, pKey->bIV, plain, plain, cbTotal, 0);
  if (rc == TESSEL_OK) {
    uint32_t cbPad = PaddingLength(plain, cbTotal, c.cbBlock);
    if (cbPad == 0) {
      if (c.dwAlgId == ALG_SM4_ECB || c.dwAlgId == ALG_SM4_CBC) Log_Dump(LOG_CRYPT, "SM4 dec", plain, cbTotal);
      rc = TESSEL_ERR_DATA_FORMAT;
    } else {
      rc = CheckAndCopyData(pbOut, pcbOut, plain, cbTotal - cbPad);
    }
  }
  Mem_Cleanse(plain, cbTotal);
  Mem_Free(&plain);
  return rc;
}

uint32_t BlockFinish(KEY *pKey, const SoftCipher &c, uint32_t cbKey, const uint8_t *pbData, uint32_t cbData,
                     uint8_t *pbOut, uint32_t *pcbOut) {
  uint32_t rc = BlockFinishBody(pKey, c, cbKey, pbData, cbData, pbOut, pcbOut);
  // The decryption ends here, whatever the result.
  SoftKey_ReleaseSchedule(pKey);
  pKey->cbPending = 0;
  return rc;
}

}  // namespace

// ------------------------------------------------------------ table look-ups

uint32_t IsSoftAlgId(uint32_t dwAlgId) {
  for (size_t i = 0; i < SOFT_ALG_COUNT; ++i) {
    if ((dwAlgId & 0xFFFF) != soft_alg_table[i].dwAlgId) continue;
    Log_Print(LOG_CRYPT, "IsSoftAlgId() ret: i=%d ,soft_alg_table[i].dwAlgId=0x%x", static_cast<int>(i),
              soft_alg_table[i].dwAlgId);
    return soft_alg_table[i].dwFlag;
  }
  return 0;
}

uint32_t SoftKey_SetParams(uint32_t dwAlgId, KEY *pKey) {
  if (pKey == nullptr) return TESSEL_ERR_COMMAND_PARAMETER;
  const KeyParams &p = FindKeyParams(dwAlgId);
  pKey->dwAlgId = dwAlgId;
  pKey->dwKeyLen = p.dwKeyLen;
  pKey->dwBlockLen = p.dwBlockLen;
  pKey->dwIVLen = p.dwIVLen;
  return TESSEL_OK;
}

uint32_t Crypt_GetIVLen(uint32_t dwAlgId) { return FindKeyParams(dwAlgId).dwIVLen; }

// ---------------------------------------------------------------- engines

uint32_t SoftCipher_Crypt(uint32_t dwAlgId, const uint8_t *pbKey, uint32_t cbKey, uint8_t *pbIV, const uint8_t *pbIn,
                          uint8_t *pbOut, uint32_t cbLen, bool bEncrypt) {
  const SoftCipher *c = FindCipher(dwAlgId);
  if (c == nullptr) return TESSEL_ERR_ALG_ID;
  uint32_t cbUse = 0;
  if (!KeyFits(*c, pbKey, cbKey, &cbUse)) return TESSEL_ERR_INPUT_LENGTH;
  if (cbLen % c->cbBlock != 0) return TESSEL_ERR_DATA_LENGTH;
  if (c->bCbc && pbIV == nullptr) return TESSEL_ERR_PARAMETER;
  return RunCipher(*c, nullptr, pbKey, cbUse, pbIV, pbIn, pbOut, cbLen, bEncrypt ? 1 : 0);
}

uint32_t soft_Encrypt(const uint8_t *pbData, uint32_t cbData, uint32_t dwAlgId, uint8_t *pbOut, uint32_t *pcbOut,
                      const uint8_t *pbKey, uint32_t cbKey) {
  const SoftCipher *c = FindCipher(dwAlgId);
  if (c == nullptr) return TESSEL_ERR_ALG_ID;
  uint32_t cbUse = 0;
  if (!KeyFits(*c, pbKey, cbKey, &cbUse)) return TESSEL_ERR_INPUT_LENGTH;
  const uint32_t bs = c->cbBlock;
  // A stream cipher has no padding; a block cipher always adds 1 to bs bytes.
  const uint32_t cbPad = bs == 1 ? 0 : bs - cbData % bs;
  if (cbData > UINT32_MAX - cbPad) return TESSEL_ERR_INPUT_LENGTH;
  const uint32_t cbOut = cbData + cbPad;
  BufferCheck check = CheckBufferLength(pbOut, pcbOut, cbOut);
  if (!check.bWrite) return check.dwResult;
  // The whole blocks go straight from the input to the output; the rest
  // of the input and the padding form the last block. An output that
  // overlaps the input only in part gets the input moved into place first.
  const uint32_t cbWhole = bs == 1 ? cbData : cbData - cbData % bs;
  uint8_t last[KEY_MAX_BLOCK];
  if (cbPad != 0) {
    if (cbData != cbWhole) memcpy(last, pbData + cbWhole, cbData - cbWhole);
    memset(last + (cbData - cbWhole), static_cast<int>(cbPad), cbPad);
  }
  const uint8_t *pbIn = pbData;
  if (cbWhole != 0 && pbOut != pbData && Overlap(pbData, cbData, pbOut, cbOut)) {
    memmove(pbOut, pbData, cbWhole);
    pbIn = pbOut;
  }
  uint32_t rc = EncryptPadded(*c, pbKey, cbUse, pbIn, cbWhole, cbPad != 0 ? last : nullptr, pbOut);
  if (rc != TESSEL_OK) {
    // Never leave plain text behind under a length that claims ciphertext.
    Mem_Cleanse(pbOut, cbOut);
    *pcbOut = 0;
  }
  return rc;
}

uint32_t soft_Decrypt(KEY *pKey, const uint8_t *pbData, uint32_t cbData, int step, uint8_t *pbOut,
                      uint32_t *pcbOut) {
  if (pKey == nullptr) return TESSEL_ERR_COMMAND_PARAMETER;
  const SoftCipher *c = FindCipher(pKey->dwAlgId);
  if (c == nullptr) return TESSEL_ERR_ALG_ID;
  uint32_t cbKey = 0;
  if (pKey->dwKeyLen > KEY_MAX_BYTES || !KeyFits(*c, pKey->bKey, pKey->dwKeyLen, &cbKey))
    return TESSEL_ERR_INPUT_LENGTH;
  if (pbData == nullptr) cbData = 0;
  if (step == SOFT_STEP_PREPARE) return PrepareStep(pKey, *c, cbKey);
  // Held-back bytes never exceed one block; more means a record that no
  // prepare step of this algorithm started.
  if (pKey->cbPending > (c->cbBlock == 1 ? 0 : c->cbBlock)) return TESSEL_ERR_PARAMETER;
  switch (step) {
    case SOFT_STEP_CONTINUE:
      if (c->cbBlock == 1) return StreamStep(pKey, *c, cbKey, pbData, cbData, false, pbOut, pcbOut);
      return BlockContinue(pKey, *c, cbKey, pbData, cbData, pbOut, pcbOut);
    case SOFT_STEP_FINISH:
      if (c->cbBlock == 1) return StreamStep(pKey, *c, cbKey, pbData, cbData, true, pbOut, pcbOut);
      return BlockFinish(pKey, *c, cbKey, pbData, cbData, pbOut, pcbOut);
    default:
      return TESSEL_ERR_PARAMETER;
  }
}

void SoftKey_ReleaseSchedule(KEY *pKey) {
  if (pKey == nullptr || pKey->pSchedule == nullptr) return;
  Schedule *s = Prepared(pKey);
  // Freeing an OpenSSL cipher context wipes its key schedule.
  EVP_CIPHER_CTX_free(s->ctx);
  Mem_Cleanse(s, sizeof(Schedule));
  Mem_Free(&s);
  pKey->pSchedule = nullptr;
}

void SoftKey_Free(KEY **ppKey) {
  if (ppKey == nullptr || *ppKey == nullptr) return;
  SoftKey_ReleaseSchedule(*ppKey);
  Mem_Cleanse(*ppKey, sizeof(KEY));
  Mem_Free(ppKey);
}
