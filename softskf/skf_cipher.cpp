// Session keys, SM4 encryption and decryption, digests, MACs, handles.
#include <cstring>

#include "primitives/sm3.h"
#include "softskf/crypto.h"
#include "softskf/symm.h"

using namespace softskf;

namespace softskf {

uint32_t SessionKey_Check(uint32_t algId) {
  return algId == SGD_SM4_ECB || algId == SGD_SM4_CBC ? SAR_OK : SAR_NOTSUPPORTYETERR;
}

uint32_t SessionKey_New(const std::shared_ptr<DeviceObj> &dev, uint32_t algId, const uint8_t *key, size_t cb,
                        HANDLE *phKey) {
  if (cb != kSessionKeyLen) return SAR_INDATALENERR;
  auto k = std::make_shared<KeyObj>();
  k->dev = dev;
  k->algId = algId;
  k->key.assign(key, key + cb);
  *phKey = Session_Add(k);
  return SAR_OK;
}

}  // namespace softskf

namespace {

constexpr char kDefaultId[] = "1234567812345678";

uint32_t StartCipher(KeyObj &k, const BLOCKCIPHERPARAM &p, bool bEncrypt) {
  if (p.PaddingType > 1 || p.IVLen > MAX_IV_LEN) return SAR_INVALIDPARAMERR;
  CipherState st;
  st.encrypt = bEncrypt;
  st.cbc = k.algId == SGD_SM4_CBC;
  st.padding = p.PaddingType == 1;
  if (st.cbc) {
    if (p.IVLen < 16) return SAR_INVALIDPARAMERR;
    memcpy(st.iv, p.IV, 16);
  }
  st.active = true;
  k.op = std::move(st);
  return SAR_OK;
}

// Runs a piece of the operation: the pending bytes and the input, up to the
// last whole block that may go out now (everything when bFinal). The output
// is computed first; the state moves on only when it was delivered.
uint32_t RunCipher(KeyObj &k, bool bEncrypt, const BYTE *pbIn, ULONG cbIn, bool bFinal, BYTE *pbOut,
                   ULONG *pulOut) {
  CipherState &st = k.op;
  if (!st.active || st.encrypt != bEncrypt) return SAR_NOTINITIALIZEERR;
  Secret data(st.pending);
  if (cbIn > 0) data.insert(data.end(), pbIn, pbIn + cbIn);
  size_t n = data.size();
  size_t take;
  if (bFinal) {
    if (bEncrypt && st.padding) {
      size_t pad = 16 - n % 16;
      data.insert(data.end(), pad, static_cast<uint8_t>(pad));
    } else if (n % 16 != 0 || (!bEncrypt && st.padding && n == 0)) {
      st.active = false;
      return SAR_INDATALENERR;
    }
    take = data.size();
  } else if (!bEncrypt && st.padding) {
    // Keep the last whole block back: it may carry the padding.
    size_t keep = n % 16 == 0 ? (n < 16 ? n : 16) : n % 16;
    take = n - keep;
  } else {
    take = n - n % 16;
  }
  Secret out(take);
  uint8_t iv[16];
  memcpy(iv, st.iv, 16);
  bool ok = st.cbc ? Sm4_Cbc(k.key.data(), iv, bEncrypt, data.data(), take, out.data())
                   : Sm4_Ecb(k.key.data(), bEncrypt, data.data(), take, out.data());
  if (!ok) {
    st.active = false;
    return SAR_FAIL;
  }
  size_t outLen = take;
  if (bFinal && !bEncrypt && st.padding) {
    uint8_t pad = out[take - 1];
    bool good = pad >= 1 && pad <= 16;
    for (size_t i = 0; good && i < pad; ++i) good = out[take - 1 - i] == pad;
    if (!good) {
      st.active = false;
      return SAR_DECRYPTPADERR;
    }
    outLen -= pad;
  }
  if (pbOut == nullptr || *pulOut < outLen) {
    *pulOut = static_cast<ULONG>(outLen);
    return pbOut == nullptr ? SAR_OK : SAR_BUFFER_TOO_SMALL;
  }
  if (outLen > 0) memcpy(pbOut, out.data(), outLen);
  *pulOut = static_cast<ULONG>(outLen);
  memcpy(st.iv, iv, 16);
  st.pending.assign(data.begin() + static_cast<long>(take), data.begin() + static_cast<long>(n < take ? take : n));
  if (bFinal) st.active = false;
  return SAR_OK;
}

template <class F>
ULONG WithKey(HANDLE hKey, F &&f) {
  std::shared_ptr<KeyObj> k;
  uint32_t rc = Session_Get(hKey, &k);
  return rc != SAR_OK ? rc : f(*k);
}

void MacBlocks(MacObj &m, const uint8_t *p, size_t n, uint8_t chain[16]) {
  for (size_t off = 0; off + 16 <= n; off += 16) {
    uint8_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = chain[i] ^ p[off + i];
    if (!Sm4_Ecb(m.key->key.data(), true, x, 16, chain)) memset(chain, 0, 16);
  }
}

void MacAbsorb(MacObj &m, const BYTE *pb, ULONG cb) {
  Secret data(m.pending);
  data.insert(data.end(), pb, pb + cb);
  size_t whole = data.size() - data.size() % 16;
  MacBlocks(m, data.data(), whole, m.chain);
  m.pending.assign(data.begin() + static_cast<long>(whole), data.end());
}

uint32_t MacFinish(MacObj &m, BYTE *pbOut, ULONG *pulOut) {
  if (pbOut == nullptr || *pulOut < 16) {
    *pulOut = 16;
    return pbOut == nullptr ? SAR_OK : SAR_BUFFER_TOO_SMALL;
  }
  Secret last(m.pending);
  if (m.padding) {
    size_t pad = 16 - last.size() % 16;
    last.insert(last.end(), pad, static_cast<uint8_t>(pad));
  } else if (!last.empty()) {
    m.done = true;
    return SAR_INDATALENERR;
  }
  uint8_t chain[16];
  memcpy(chain, m.chain, 16);
  MacBlocks(m, last.data(), last.size(), chain);
  memcpy(pbOut, chain, 16);
  *pulOut = 16;
  m.done = true;
  return SAR_OK;
}

}  // namespace

SKF_ENTRY(SKF_SetSymmKey)(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey) {
  return Session_Run("SKF_SetSymmKey", [&]() -> ULONG {
    std::shared_ptr<DeviceObj> dev;
    if (pbKey == nullptr || phKey == nullptr) return SAR_INVALIDPARAMERR;
    *phKey = nullptr;
    uint32_t rc = SessionKey_Check(ulAlgID);
    if (rc != SAR_OK) return rc;
    if ((rc = Session_Get(hDev, &dev)) != SAR_OK) return rc;
    return SessionKey_New(dev, ulAlgID, pbKey, kSessionKeyLen, phKey);
  });
}

SKF_ENTRY(SKF_EncryptInit)(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  return Session_Run("SKF_EncryptInit",
                     [&]() -> ULONG { return WithKey(hKey, [&](KeyObj &k) { return StartCipher(k, EncryptParam, true); }); });
}

SKF_ENTRY(SKF_Encrypt)(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen) {
  return Session_Run("SKF_Encrypt", [&]() -> ULONG {
    if ((pbData == nullptr && ulDataLen != 0) || pulEncryptedLen == nullptr) return SAR_INVALIDPARAMERR;
    return WithKey(hKey, [&](KeyObj &k) {
      return RunCipher(k, true, pbData, ulDataLen, true, pbEncryptedData, pulEncryptedLen);
    });
  });
}

SKF_ENTRY(SKF_EncryptUpdate)(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                             ULONG *pulEncryptedLen) {
  return Session_Run("SKF_EncryptUpdate", [&]() -> ULONG {
    if ((pbData == nullptr && ulDataLen != 0) || pulEncryptedLen == nullptr) return SAR_INVALIDPARAMERR;
    return WithKey(hKey, [&](KeyObj &k) {
      return RunCipher(k, true, pbData, ulDataLen, false, pbEncryptedData, pulEncryptedLen);
    });
  });
}

SKF_ENTRY(SKF_EncryptFinal)(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen) {
  return Session_Run("SKF_EncryptFinal", [&]() -> ULONG {
    if (pulEncryptedDataLen == nullptr) return SAR_INVALIDPARAMERR;
    return WithKey(hKey, [&](KeyObj &k) {
      return RunCipher(k, true, nullptr, 0, true, pbEncryptedData, pulEncryptedDataLen);
    });
  });
}

SKF_ENTRY(SKF_DecryptInit)(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  return Session_Run("SKF_DecryptInit",
                     [&]() -> ULONG { return WithKey(hKey, [&](KeyObj &k) { return StartCipher(k, DecryptParam, false); }); });
}

SKF_ENTRY(SKF_Decrypt)(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen) {
  return Session_Run("SKF_Decrypt", [&]() -> ULONG {
    if ((pbEncryptedData == nullptr && ulEncryptedLen != 0) || pulDataLen == nullptr) return SAR_INVALIDPARAMERR;
    return WithKey(hKey, [&](KeyObj &k) {
      return RunCipher(k, false, pbEncryptedData, ulEncryptedLen, true, pbData, pulDataLen);
    });
  });
}

SKF_ENTRY(SKF_DecryptUpdate)(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData,
                             ULONG *pulDataLen) {
  return Session_Run("SKF_DecryptUpdate", [&]() -> ULONG {
    if ((pbEncryptedData == nullptr && ulEncryptedLen != 0) || pulDataLen == nullptr) return SAR_INVALIDPARAMERR;
    return WithKey(hKey, [&](KeyObj &k) {
      return RunCipher(k, false, pbEncryptedData, ulEncryptedLen, false, pbData, pulDataLen);
    });
  });
}

SKF_ENTRY(SKF_DecryptFinal)(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen) {
  return Session_Run("SKF_DecryptFinal", [&]() -> ULONG {
    if (pulDecryptedDataLen == nullptr) return SAR_INVALIDPARAMERR;
    return WithKey(hKey, [&](KeyObj &k) {
      return RunCipher(k, false, nullptr, 0, true, pbDecryptedData, pulDecryptedDataLen);
    });
  });
}

// --------------------------------------------------------------- digests

SKF_ENTRY(SKF_DigestInit)(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey, BYTE *pbID, ULONG ulIDLen,
                          HANDLE *phHash) {
  return Session_Run("SKF_DigestInit", [&]() -> ULONG {
    std::shared_ptr<DeviceObj> dev;
    if (phHash == nullptr || (pbID == nullptr && ulIDLen != 0)) return SAR_INVALIDPARAMERR;
    *phHash = nullptr;
    const EVP_MD *md = Digest_Md(ulAlgID);
    if (md == nullptr) return SAR_NOTSUPPORTYETERR;
    uint32_t rc = Session_Get(hDev, &dev);
    if (rc != SAR_OK) return rc;
    auto h = std::make_shared<HashObj>();
    h->dev = dev;
    h->algId = ulAlgID;
    h->size = static_cast<size_t>(EVP_MD_get_size(md));
    if (ulAlgID == SGD_SM3) {
      Sm3_Init(&h->sm3);
    } else {
      h->ctx.reset(EVP_MD_CTX_new());
      if (h->ctx == nullptr || EVP_DigestInit_ex(h->ctx.get(), md, nullptr) != 1) return SAR_HASHERR;
    }
    if (ulAlgID == SGD_SM3 && pPubKey != nullptr) {
      // e = SM3(Z || M): the identity value of the key comes first.
      const uint8_t *id = pbID != nullptr ? pbID : reinterpret_cast<const uint8_t *>(kDefaultId);
      size_t cbId = pbID != nullptr ? ulIDLen : sizeof kDefaultId - 1;
      uint8_t z[32];
      if (pPubKey->BitLen != 256) return SAR_INVALIDPARAMERR;
      if (!Sm2_ZValue(*pPubKey, id, cbId, z)) return SAR_INDATALENERR;
      Sm3_Update(&h->sm3, z, sizeof z);
    }
    *phHash = Session_Add(h);
    return SAR_OK;
  });
}

namespace {

template <class F>
ULONG WithHash(HANDLE hHash, F &&f) {
  std::shared_ptr<HashObj> h;
  uint32_t rc = Session_Get(hHash, &h);
  if (rc != SAR_OK) return rc;
  if (h->done) return SAR_NOTINITIALIZEERR;
  return f(*h);
}

bool UpdateHash(HashObj &h, const BYTE *pb, ULONG cb) {
  if (cb == 0) return true;
  if (h.ctx == nullptr) {
    Sm3_Update(&h.sm3, pb, cb);
    return true;
  }
  return EVP_DigestUpdate(h.ctx.get(), pb, cb) == 1;
}

uint32_t FinishHash(HashObj &h, const BYTE *pb, ULONG cb, BYTE *pbOut, ULONG *pulOut) {
  if (pbOut == nullptr || *pulOut < h.size) {
    *pulOut = static_cast<ULONG>(h.size);
    return pbOut == nullptr ? SAR_OK : SAR_BUFFER_TOO_SMALL;
  }
  unsigned int len = static_cast<unsigned int>(h.size);
  h.done = true;
  if (!UpdateHash(h, pb, cb)) return SAR_HASHERR;
  if (h.ctx == nullptr)
    Sm3_Final(&h.sm3, pbOut);
  else if (EVP_DigestFinal_ex(h.ctx.get(), pbOut, &len) != 1)
    return SAR_HASHERR;
  *pulOut = len;
  return SAR_OK;
}

}  // namespace

SKF_ENTRY(SKF_Digest)(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen) {
  return Session_Run("SKF_Digest", [&]() -> ULONG {
    if ((pbData == nullptr && ulDataLen != 0) || pulHashLen == nullptr) return SAR_INVALIDPARAMERR;
    return WithHash(hHash, [&](HashObj &h) { return FinishHash(h, pbData, ulDataLen, pbHashData, pulHashLen); });
  });
}

SKF_ENTRY(SKF_DigestUpdate)(HANDLE hHash, BYTE *pbData, ULONG ulDataLen) {
  return Session_Run("SKF_DigestUpdate", [&]() -> ULONG {
    if (pbData == nullptr && ulDataLen != 0) return SAR_INVALIDPARAMERR;
    return WithHash(hHash, [&](HashObj &h) -> ULONG {
      return UpdateHash(h, pbData, ulDataLen) ? SAR_OK : SAR_HASHERR;
    });
  });
}

SKF_ENTRY(SKF_DigestFinal)(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen) {
  return Session_Run("SKF_DigestFinal", [&]() -> ULONG {
    if (pulHashLen == nullptr) return SAR_INVALIDPARAMERR;
    return WithHash(hHash, [&](HashObj &h) { return FinishHash(h, nullptr, 0, pHashData, pulHashLen); });
  });
}

// ------------------------------------------------------------------ MACs

SKF_ENTRY(SKF_MacInit)(HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac) {
  return Session_Run("SKF_MacInit", [&]() -> ULONG {
    std::shared_ptr<KeyObj> k;
    if (pMacParam == nullptr || phMac == nullptr) return SAR_INVALIDPARAMERR;
    *phMac = nullptr;
    if (pMacParam->PaddingType > 1 || (pMacParam->IVLen != 0 && (pMacParam->IVLen < 16 || pMacParam->IVLen > 32)))
      return SAR_INVALIDPARAMERR;
    uint32_t rc = Session_Get(hKey, &k);
    if (rc != SAR_OK) return rc;
    auto m = std::make_shared<MacObj>();
    m->key = k;
    m->padding = pMacParam->PaddingType == 1;
    if (pMacParam->IVLen != 0) memcpy(m->chain, pMacParam->IV, 16);
    *phMac = Session_Add(m);
    return SAR_OK;
  });
}

namespace {

template <class F>
ULONG WithMac(HANDLE hMac, F &&f) {
  std::shared_ptr<MacObj> m;
  uint32_t rc = Session_Get(hMac, &m);
  if (rc != SAR_OK) return rc;
  if (m->done) return SAR_NOTINITIALIZEERR;
  return f(*m);
}

}  // namespace

SKF_ENTRY(SKF_Mac)(HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData, ULONG *pulMacLen) {
  return Session_Run("SKF_Mac", [&]() -> ULONG {
    if ((pbData == nullptr && ulDataLen != 0) || pulMacLen == nullptr) return SAR_INVALIDPARAMERR;
    return WithMac(hMac, [&](MacObj &m) -> ULONG {
      if (pbMacData == nullptr || *pulMacLen < 16) return MacFinish(m, pbMacData, pulMacLen);
      MacAbsorb(m, pbData, ulDataLen);
      return MacFinish(m, pbMacData, pulMacLen);
    });
  });
}

SKF_ENTRY(SKF_MacUpdate)(HANDLE hMac, BYTE *pbData, ULONG ulDataLen) {
  return Session_Run("SKF_MacUpdate", [&]() -> ULONG {
    if (pbData == nullptr && ulDataLen != 0) return SAR_INVALIDPARAMERR;
    return WithMac(hMac, [&](MacObj &m) -> ULONG {
      MacAbsorb(m, pbData, ulDataLen);
      return SAR_OK;
    });
  });
}

SKF_ENTRY(SKF_MacFinal)(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen) {
  return Session_Run("SKF_MacFinal", [&]() -> ULONG {
    if (pulMacDataLen == nullptr) return SAR_INVALIDPARAMERR;
    return WithMac(hMac, [&](MacObj &m) { return MacFinish(m, pbMacData, pulMacDataLen); });
  });
}

SKF_ENTRY(SKF_CloseHandle)(HANDLE hHandle) {
  return Session_Run("SKF_CloseHandle", [&]() -> ULONG { return Session_CloseObject(hHandle); });
}
