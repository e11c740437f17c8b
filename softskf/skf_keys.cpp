// Random numbers, key pairs, signatures, public-key encryption and key
// import.
#include <cstring>

#include "platform/platform.h"
#include "softskf/keyslot.h"
#include "softskf/pin.h"
#include "softskf/symm.h"

using namespace softskf;

namespace {

// One limit covers both directions, because the cipher part of an SM2 ciphertext is exactly as
// long as its plaintext: SKF_ExtECCEncrypt tests the plaintext length against it, and the
// decrypting paths test CipherLen.
constexpr uint32_t kMaxEccPlain = 1024;
// Upper bound of one SKF_GenRandom request, inclusive: 65536 bytes are accepted, 65537 are refused
// with SAR_INDATALENERR.
constexpr uint32_t kMaxRandom = 65536;

bool ValidRsaBits(ULONG bits) { return bits == 1024 || bits == 2048; }

// Views the caller's bytes in place, without a copy or a length check. Whoever calls it must first
// make sure that ECCCIPHERBLOB_HEADER bytes are there, or reading CipherLen runs past the input.
const ECCCIPHERBLOB *CipherIn(const uint8_t *p) { return reinterpret_cast<const ECCCIPHERBLOB *>(p); }

// Copies the whole blob, header and ciphertext, over the caller's structure. No length comes with
// an ECCCIPHERBLOB pointer, so the caller must have allocated room for the header plus as many
// cipher bytes as there were plaintext bytes. It cannot fail, which lets the entry points use it
// as their last step.
uint32_t WriteCipher(const Bytes &blob, ECCCIPHERBLOB *out) {
  memcpy(out, blob.data(), blob.size());
  return SAR_OK;
}

// Opens an ECC cipher blob of a known total size with a private key.
uint32_t DecryptBlob(EVP_PKEY *key, const ECCCIPHERBLOB *blob, Secret *plain) {
  // CipherLen comes from outside and drives how much is read after the header, so it is bounded
  // before Sm2_Decrypt sees the blob.
  if (blob->CipherLen == 0 || blob->CipherLen > kMaxEccPlain) return SAR_INDATALENERR;
  return Sm2_Decrypt(key, blob, plain);
}

// The key of a session key wrapped for a container: an ECC cipher blob for
// SM2 containers, a PKCS#1 block for RSA containers.
uint32_t UnwrapForContainer(EVP_PKEY *key, uint32_t type, const uint8_t *pb, ULONG cb, Secret *plain) {
  // The RSA form has no header of its own, so its length goes straight on to Rsa_DecryptType2.
  if (type == CONTAINER_RSA) return Rsa_DecryptType2(key, pb, cb, plain);
  // The order of the two tests matters: the first guarantees that CipherLen can be read and that
  // the unsigned subtraction does not wrap. With cb equal to the header plus 16, a CipherLen of 16
  // passes and 17 is refused. Extra bytes behind the ciphertext are tolerated.
  if (cb < ECCCIPHERBLOB_HEADER || CipherIn(pb)->CipherLen > cb - ECCCIPHERBLOB_HEADER) return SAR_INDATALENERR;
  return DecryptBlob(key, CipherIn(pb), plain);
}

// Signs the 32-byte value as it stands; no hashing happens here, so the caller must supply the
// finished digest. For SKF_ExtECCSign this is the only length check.
uint32_t SignE(EVP_PKEY *key, BYTE *pbData, ULONG ulDataLen, ECCSIGNATUREBLOB *pSignature) {
  if (ulDataLen != 32) return SAR_INDATALENERR;
  return Sm2_SignE(key, pbData, ulDataLen, pSignature);
}

// The length is tested before the key is built. A public key blob that cannot be turned into a key
// gives SAR_INVALIDPARAMERR, while the outcome of the verification itself is whatever Sm2_VerifyE
// returns.
uint32_t VerifyE(ECCPUBLICKEYBLOB *pub, BYTE *pbData, ULONG ulDataLen, ECCSIGNATUREBLOB *sig) {
  if (ulDataLen != 32) return SAR_INDATALENERR;
  PkeyPtr key = Sm2_FromPublicBlob(*pub);
  if (key == nullptr) return SAR_INVALIDPARAMERR;
  return Sm2_VerifyE(key.get(), pbData, ulDataLen, *sig);
}

// The private key field is 64 bytes wide and a 256-bit key sits right-aligned in its last 32. The
// leading 32 must be zero, so a left-aligned key is rejected rather than read as a different
// number. Callers report the null result as SAR_INVALIDPARAMERR.
PkeyPtr FromEccPrivateBlob(const ECCPRIVATEKEYBLOB &blob) {
  if (blob.BitLen != 256) return nullptr;
  for (int i = 0; i < 32; ++i) {
    if (blob.PrivateKey[i] != 0) return nullptr;
  }
  return Sm2_FromPrivate(blob.PrivateKey + 32, 32);
}

}  // namespace

// Besides filling the buffer, this call sets the device's challenge, so any successful call
// replaces the one before it.
SKF_ENTRY(SKF_GenRandom)(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen) {
  return Session_Run("SKF_GenRandom", [&]() -> ULONG {
    std::shared_ptr<DeviceObj> dev;
    if (pbRandom == nullptr) return SAR_INVALIDPARAMERR;
    if (ulRandomLen == 0 || ulRandomLen > kMaxRandom) return SAR_INDATALENERR;
    uint32_t rc = Session_Get(hDev, &dev);
    if (rc != SAR_OK) return rc;
    // A failure leaves before the challenge is touched, so the earlier one remains on the device
    // object.
    if (Plat_RandomBytes(pbRandom, ulRandomLen) != 0) return SAR_GENRANDERR;
    // Device authentication answers the last 8 to 16 random bytes.
    dev->challenge.clear();
    // The challenge was cleared first, so a request outside the range leaves none: after a request
    // for 8 bytes and then one for 32, the challenge is empty and the first 8 bytes no longer
    // count.
    if (ulRandomLen >= 8 && ulRandomLen <= 16) dev->challenge.assign(pbRandom, pbRandom + ulRandomLen);
    return SAR_OK;
  });
}

// ------------------------------------------------------------------- RSA

SKF_ENTRY(SKF_GenExtRSAKey)(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob) {
  // The pair goes to the caller only and no container changes; an open device handle is all that
  // is asked for. The blob is filled directly in the caller's memory, so its content counts only
  // with SAR_OK.
  return Session_Run("SKF_GenExtRSAKey", [&]() -> ULONG {
    std::shared_ptr<DeviceObj> dev;
    if (pBlob == nullptr) return SAR_INVALIDPARAMERR;
    if (!ValidRsaBits(ulBitsLen)) return SAR_MODULUSLENERR;
    uint32_t rc = Session_Get(hDev, &dev);
    if (rc != SAR_OK) return rc;
    PkeyPtr key = Key_GenerateRsa(ulBitsLen);
    if (key == nullptr) return SAR_GENRSAKEYERR;
    return Rsa_ToPrivateBlob(key.get(), pBlob) ? SAR_OK : SAR_GENRSAKEYERR;
  });
}

// Puts a fresh pair into the container's signing slot and returns the public half.
// SKF_ImportRSAKeyPair later needs this signing key to open what it is given.
SKF_ENTRY(SKF_GenRSAKeyPair)(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob) {
  return Session_Run("SKF_GenRSAKeyPair", [&]() -> ULONG {
    std::shared_ptr<ContainerObj> c;
    if (pBlob == nullptr) return SAR_INVALIDPARAMERR;
    if (!ValidRsaBits(ulBitsLen)) return SAR_MODULUSLENERR;
    uint32_t rc = Session_Get(hContainer, &c);
    if (rc != SAR_OK) return rc;
    // Asked before the key is made, so that a refused caller does not cost an RSA key generation.
    if ((rc = RequireUser(*c->app)) != SAR_OK) return rc;
    PkeyPtr key = Key_GenerateRsa(ulBitsLen);
    RSAPUBLICKEYBLOB blob;
    // The public blob is built before the container is opened for change, so a failed conversion
    // leaves the slots as they were.
    if (key == nullptr || !Rsa_ToPublicBlob(key.get(), &blob)) return SAR_GENRSAKEYERR;
    // The second argument of WithContainer is true where the lambda may change the container and
    // false where it only reads. The lambda sets dirty to tell WithContainer that there is a
    // change, and does so only when KeySlot_Put succeeded.
    rc = WithContainer(*c, true, [&](App &, Container &k, bool &dirty) -> uint32_t {
      uint32_t r = KeySlot_Put(*c->app, k, true, key.get());
      dirty = r == SAR_OK;
      return r;
    });
    // Copied out only after the key is in its slot, so the caller does not receive a public key
    // whose private half was not kept.
    if (rc == SAR_OK) memcpy(pBlob, &blob, sizeof blob);
    return rc;
  });
}

// Fills the encryption slot from a two-layer envelope: the container's RSA signing key opens
// pbWrappedKey, which yields an SM4 key, and that key decrypts the private key blob. A signing
// pair must therefore already be in the container.
SKF_ENTRY(SKF_ImportRSAKeyPair)(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey, ULONG ulWrappedKeyLen,
                                BYTE *pbEncryptedData, ULONG ulEncryptedDataLen) {
  return Session_Run("SKF_ImportRSAKeyPair", [&]() -> ULONG {
    std::shared_ptr<ContainerObj> c;
    if (pbWrappedKey == nullptr || pbEncryptedData == nullptr) return SAR_INVALIDPARAMERR;
    if (ulSymAlgId != SGD_SM4_ECB) return SAR_NOTSUPPORTYETERR;
    // The private-key blob encrypted in whole blocks (padded to 1680 bytes).
    if (ulEncryptedDataLen % 16 != 0 || ulEncryptedDataLen <= sizeof(RSAPRIVATEKEYBLOB) ||
        ulEncryptedDataLen > sizeof(RSAPRIVATEKEYBLOB) + 16)
      return SAR_INDATALENERR;
    uint32_t rc = Session_Get(hContainer, &c);
    if (rc != SAR_OK) return rc;
    if ((rc = RequireUser(*c->app)) != SAR_OK) return rc;
    return WithContainer(*c, true, [&](App &, Container &k, bool &dirty) -> uint32_t {
      // The wrapped key can be opened only with an RSA signing key, so a container of another type
      // is turned away before any slot is read.
      if (k.type != CONTAINER_RSA) return SAR_KEYNOTFOUNTERR;
      PkeyPtr signKey;
      uint32_t r = KeySlot_Get(*c->app, k, true, &signKey);
      if (r != SAR_OK) return r;
      // ECB output is as long as its input, so the plaintext buffer takes the size of the
      // encrypted data.
      Secret symm, plain(ulEncryptedDataLen);
      if ((r = Rsa_DecryptType2(signKey.get(), pbWrappedKey, ulWrappedKeyLen, &symm)) != SAR_OK) return r;
      // Sm4_Ecb receives only a pointer to the key, so a shorter unwrapped value has to be stopped
      // here or it would read past the end.
      if (symm.size() != kSessionKeyLen) return SAR_INDATALENERR;
      if (!Sm4_Ecb(symm.data(), false, pbEncryptedData, ulEncryptedDataLen, plain.data())) return SAR_FAIL;
      RSAPRIVATEKEYBLOB blob;
      // The length check above ensures that plain is longer than the blob. What follows the blob
      // is padding and is not examined.
      memcpy(&blob, plain.data(), sizeof blob);
      PkeyPtr key = Rsa_FromPrivateBlob(blob);
      // Wiped before key is tested, so the plain private key is cleared from the stack on the
      // failing path too.
      OPENSSL_cleanse(&blob, sizeof blob);
      if (key == nullptr) return SAR_INDATAERR;
      // The false selects the encryption slot; the signing key that opened the envelope stays in
      // place.
      r = KeySlot_Put(*c->app, k, false, key.get());
      dirty = r == SAR_OK;
      return r;
    });
  });
}

SKF_ENTRY(SKF_RSASignData)(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature,
                           ULONG *pulSignLen) {
  return Session_Run("SKF_RSASignData", [&]() -> ULONG {
    std::shared_ptr<ContainerObj> c;
    if (pbData == nullptr || pulSignLen == nullptr) return SAR_INVALIDPARAMERR;
    uint32_t rc = Session_Get(hContainer, &c);
    if (rc != SAR_OK) return rc;
    PkeyPtr key;
    // The key is fetched before the size question is answered because the signature length depends
    // on it. A mere length query therefore needs a usable signing key as well.
    if ((rc = KeySlot_Private(*c, CONTAINER_RSA, true, &key)) != SAR_OK) return rc;
    // The signature is as long as the modulus: a 2048-bit key gives 2048 / 8 = 256 bytes, a
    // 1024-bit key 128.
    ULONG k = Rsa_Bits(key.get()) / 8;
    // Both cases store the needed length; a null buffer counts as a query and succeeds, a short
    // one fails. With a 2048-bit key and a buffer of 128 bytes the caller gets
    // SAR_BUFFER_TOO_SMALL and the length 256.
    if (pbSignature == nullptr || *pulSignLen < k) {
      *pulSignLen = k;
      return pbSignature == nullptr ? SAR_OK : SAR_BUFFER_TOO_SMALL;
    }
    Bytes sig;
    // The data goes in unhashed, so the caller must pass exactly what is to be put into the
    // signature block.
    if ((rc = Rsa_SignType1(key.get(), pbData, ulDataLen, &sig)) != SAR_OK) return rc;
    return PutOutput(pbSignature, pulSignLen, sig.data(), sig.size());
  });
}

SKF_ENTRY(SKF_RSAVerify)(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                         BYTE *pbSignature, ULONG ulSignLen) {
  // Works with the caller's public key alone; the device handle only has to be valid. The result
  // of Rsa_VerifyType1 is returned unchanged.
  return Session_Run("SKF_RSAVerify", [&]() -> ULONG {
    std::shared_ptr<DeviceObj> dev;
    if (pRSAPubKeyBlob == nullptr || pbData == nullptr || pbSignature == nullptr) return SAR_INVALIDPARAMERR;
    uint32_t rc = Session_Get(hDev, &dev);
    if (rc != SAR_OK) return rc;
    PkeyPtr key = Rsa_FromPublicBlob(*pRSAPubKeyBlob);
    if (key == nullptr) return SAR_INVALIDPARAMERR;
    return Rsa_VerifyType1(key.get(), pbData, ulDataLen, pbSignature, ulSignLen);
  });
}

// Makes a new random session key, wraps it for the holder of pPubKey and opens a handle to the
// same key here. The container serves only to find the device; its own keys are not used.
SKF_ENTRY(SKF_RSAExportSessionKey)(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData,
                                   ULONG *pulDataLen, HANDLE *phSessionKey) {
  return Session_Run("SKF_RSAExportSessionKey", [&]() -> ULONG {
    std::shared_ptr<ContainerObj> c;
    if (pPubKey == nullptr || pulDataLen == nullptr || phSessionKey == nullptr) return SAR_INVALIDPARAMERR;
    uint32_t rc = SessionKey_Check(ulAlgId);
    if (rc != SAR_OK) return rc;
    if ((rc = Session_Get(hContainer, &c)) != SAR_OK) return rc;
    PkeyPtr pub = Rsa_FromPublicBlob(*pPubKey);
    if (pub == nullptr) return SAR_INVALIDPARAMERR;
    ULONG k = Rsa_Bits(pub.get()) / 8;
    // Answered before any key is made, so a length query creates neither a session key nor a
    // handle.
    if (pbData == nullptr || *pulDataLen < k) {
      *pulDataLen = k;
      return pbData == nullptr ? SAR_OK : SAR_BUFFER_TOO_SMALL;
    }
    Secret key = RandomSecret(kSessionKeyLen);
    // RandomSecret reports failure by an empty result.
    if (key.empty()) return SAR_GENRANDERR;
    Bytes wrapped;
    // Wrapping comes before SessionKey_New so that a wrapping error leaves no open handle behind.
    if ((rc = Rsa_EncryptType2(pub.get(), key.data(), key.size(), &wrapped)) != SAR_OK) return rc;
    if ((rc = SessionKey_New(c->app->dev, ulAlgId, key.data(), key.size(), phSessionKey)) != SAR_OK) return rc;
    return PutOutput(pbData, pulDataLen, wrapped.data(), wrapped.size());
  });
}

namespace {

// The raw RSA operation of the two external-key entry points: the key comes
// from the caller's blob, the output has the modulus length.
template <class Blob>
ULONG ExtRsaOperation(DEVHANDLE hDev, const Blob *pBlob, PkeyPtr (*fromBlob)(const Blob &), bool usePrivate,
                      BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen) {
  std::shared_ptr<DeviceObj> dev;
  if (pBlob == nullptr || pbInput == nullptr || pulOutputLen == nullptr) return SAR_INVALIDPARAMERR;
  uint32_t rc = Session_Get(hDev, &dev);
  if (rc != SAR_OK) return rc;
  // The parser comes from the caller and must match both the blob type and usePrivate: the public
  // entry point pairs Rsa_FromPublicBlob with false, the private one Rsa_FromPrivateBlob with
  // true.
  PkeyPtr key = fromBlob(*pBlob);
  if (key == nullptr) return SAR_INVALIDPARAMERR;
  ULONG k = Rsa_Bits(key.get()) / 8;
  if (pbOutput == nullptr || *pulOutputLen < k) {
    *pulOutputLen = k;
    return pbOutput == nullptr ? SAR_OK : SAR_BUFFER_TOO_SMALL;
  }
  Bytes out;
  // No padding is added or removed here, and limits on the input length are left to Rsa_Raw.
  if ((rc = Rsa_Raw(key.get(), usePrivate, pbInput, ulInputLen, &out)) != SAR_OK) return rc;
  return PutOutput(pbOutput, pulOutputLen, out.data(), out.size());
}

}  // namespace

SKF_ENTRY(SKF_ExtRSAPubKeyOperation)(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbInput,
                                     ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen) {
  return Session_Run("SKF_ExtRSAPubKeyOperation", [&]() -> ULONG {
    return ExtRsaOperation<RSAPUBLICKEYBLOB>(hDev, pRSAPubKeyBlob, &Rsa_FromPublicBlob, false, pbInput, ulInputLen,
                                             pbOutput, pulOutputLen);
  });
}

SKF_ENTRY(SKF_ExtRSAPriKeyOperation)(DEVHANDLE hDev, RSAPRIVATEKEYBLOB *pRSAPriKeyBlob, BYTE *pbInput,
                                     ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen) {
  return Session_Run("SKF_ExtRSAPriKeyOperation", [&]() -> ULONG {
    return ExtRsaOperation<RSAPRIVATEKEYBLOB>(hDev, pRSAPriKeyBlob, &Rsa_FromPrivateBlob, true, pbInput, ulInputLen,
                                              pbOutput, pulOutputLen);
  });
}

// ------------------------------------------------------------------- SM2

SKF_ENTRY(SKF_GenECCKeyPair)(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob) {
  // The SM2 counterpart of SKF_GenRSAKeyPair, with the same order: check the user, make the key,
  // build the public blob, store in the signing slot, and only then write to the caller.
  return Session_Run("SKF_GenECCKeyPair", [&]() -> ULONG {
    std::shared_ptr<ContainerObj> c;
    if (pBlob == nullptr) return SAR_INVALIDPARAMERR;
    if (ulAlgId != SGD_SM2_1) return SAR_NOTSUPPORTYETERR;
    uint32_t rc = Session_Get(hContainer, &c);
    if (rc != SAR_OK) return rc;
    if ((rc = RequireUser(*c->app)) != SAR_OK) return rc;
    PkeyPtr key = Key_GenerateSm2();
    ECCPUBLICKEYBLOB blob;
    if (key == nullptr || !Sm2_ToPublicBlob(key.get(), &blob)) return SAR_FAIL;
    rc = WithContainer(*c, true, [&](App &, Container &k, bool &dirty) -> uint32_t {
      uint32_t r = KeySlot_Put(*c->app, k, true, key.get());
      dirty = r == SAR_OK;
      return r;
    });
    if (rc == SAR_OK) memcpy(pBlob, &blob, sizeof blob);
    return rc;
  });
}

namespace softskf {

// Imports an enveloped SM2 key pair into a slot: the symmetric key is
// unwrapped with the container's signing key, the private key (the 64-byte
// field, or its last 32 bytes when the first 32 are zero) decrypted with
// SM4-ECB and checked against the given public key.
uint32_t ImportEnveloped(ContainerObj &c, ENVELOPEDKEYBLOB *env, bool bIntoSign) {
  // Shared by SKF_ImportECCKeyPair, which fills the encryption slot, and SKF_ImportECCKeyPair2,
  // which fills the signing slot. The envelope's fixed fields are checked before the container is
  // opened.
  if (env->ulSymmAlgID != SGD_SM4_ECB) return SAR_NOTSUPPORTYETERR;
  // SM2 keeps the length of the plaintext, so the wrapped SM4 key must show a CipherLen of exactly
  // kSessionKeyLen.
  if (env->ulBits != 256 || env->ECCCipherBlob.CipherLen != kSessionKeyLen) return SAR_INDATALENERR;
  uint32_t rc = RequireUser(*c.app);
  if (rc != SAR_OK) return rc;
  return WithContainer(c, true, [&](App &, Container &k, bool &dirty) -> uint32_t {
    if (k.type != CONTAINER_SM2) return SAR_KEYNOTFOUNTERR;
    PkeyPtr signKey;
    // The signing key opens the envelope whichever slot is the target. With bIntoSign the new key
    // then replaces that very key, so later envelopes must be made for the new public key.
    uint32_t r = KeySlot_Get(*c.app, k, true, &signKey);
    if (r != SAR_OK) return r;
    Secret symm;
    if ((r = Sm2_Decrypt(signKey.get(), &env->ECCCipherBlob, &symm)) != SAR_OK) return r;
    if (symm.size() != kSessionKeyLen) return SAR_INDATALENERR;
    bool shortForm = true;
    // The form is recognised on the ciphertext, before decryption. An encrypted zero block is
    // itself zero for only about one key in 2^128, so the long form is in practice not taken for
    // the short one.
    for (int i = 0; i < 32; ++i) shortForm = shortForm && env->cbEncryptedPriKey[i] == 0;
    Secret plain(64);
    // Short form: 32 bytes from offset 32 are decrypted to the start of plain. Long form: all 64
    // bytes are decrypted, and the key lies in plain from offset 32.
    const uint8_t *ct = shortForm ? env->cbEncryptedPriKey + 32 : env->cbEncryptedPriKey;
    if (!Sm4_Ecb(symm.data(), false, ct, shortForm ? 32 : 64, plain.data())) return SAR_FAIL;
    const uint8_t *d = shortForm ? plain.data() : plain.data() + 32;
    // In the long form the upper half of the decrypted field must be zero, as the key has only 256
    // bits. A wrong SM4 key usually shows up here already.
    if (!shortForm) {
      for (int i = 0; i < 32; ++i) {
        if (plain[i] != 0) return SAR_INDATAERR;
      }
    }
    PkeyPtr key = Sm2_FromPrivate(d, 32);
    ECCPUBLICKEYBLOB pub;
    if (key == nullptr || !Sm2_ToPublicBlob(key.get(), &pub)) return SAR_INDATAERR;
    // ECB carries no integrity check, so this comparison is what ties the decrypted key to the
    // envelope: a wrong or altered private key yields another point. Only the last 32 bytes of
    // each coordinate are compared, where a 256-bit value lies.
    if (memcmp(pub.XCoordinate + 32, env->PubKey.XCoordinate + 32, 32) != 0 ||
        memcmp(pub.YCoordinate + 32, env->PubKey.YCoordinate + 32, 32) != 0)
      return SAR_INDATAERR;
    r = KeySlot_Put(*c.app, k, bIntoSign, key.get());
    dirty = r == SAR_OK;
    return r;
  });
}

}  // namespace softskf

SKF_ENTRY(SKF_ImportECCKeyPair)(HCONTAINER hContainer, ENVELOPEDKEYBLOB *pEnvelopedKeyBlob) {
  return Session_Run("SKF_ImportECCKeyPair", [&]() -> ULONG {
    std::shared_ptr<ContainerObj> c;
    if (pEnvelopedKeyBlob == nullptr) return SAR_INVALIDPARAMERR;
    uint32_t rc = Session_Get(hContainer, &c);
    if (rc != SAR_OK) return rc;
    // The false sends the key to the encryption slot, so the signing key remains and can open
    // further envelopes.
    return ImportEnveloped(*c, pEnvelopedKeyBlob, false);
  });
}

SKF_ENTRY(SKF_ECCSignData)(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, ECCSIGNATUREBLOB *pSignature) {
  return Session_Run("SKF_ECCSignData", [&]() -> ULONG {
    std::shared_ptr<ContainerObj> c;
    if (pbData == nullptr || pSignature == nullptr) return SAR_INVALIDPARAMERR;
    // Tested before the handle is looked up, so a wrong length is reported even when the handle is
    // invalid too.
    if (ulDataLen != 32) return SAR_INDATALENERR;
    uint32_t rc = Session_Get(hContainer, &c);
    if (rc != SAR_OK) return rc;
    PkeyPtr key;
    if ((rc = KeySlot_Private(*c, CONTAINER_SM2, true, &key)) != SAR_OK) return rc;
    return SignE(key.get(), pbData, ulDataLen, pSignature);
  });
}

// Verification of e under a caller's public key, on an open device.
static ULONG VerifyOnDevice(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                            ECCSIGNATUREBLOB *pSignature) {
  // The device object is fetched only to prove that the handle is valid; the verification does not
  // use it. Here the length is checked after the handle, inside VerifyE.
  std::shared_ptr<DeviceObj> dev;
  if (pECCPubKeyBlob == nullptr || pbData == nullptr || pSignature == nullptr) return SAR_INVALIDPARAMERR;
  uint32_t rc = Session_Get(hDev, &dev);
  if (rc != SAR_OK) return rc;
  return VerifyE(pECCPubKeyBlob, pbData, ulDataLen, pSignature);
}

SKF_ENTRY(SKF_ECCVerify)(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                         ECCSIGNATUREBLOB *pSignature) {
  return Session_Run("SKF_ECCVerify",
                     [&]() -> ULONG { return VerifyOnDevice(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature); });
}

// The SM2 form of SKF_RSAExportSessionKey. There is no length argument and so no size query: each
// successful call makes a new key and a handle, and pData must have room for the header plus
// kSessionKeyLen cipher bytes.
SKF_ENTRY(SKF_ECCExportSessionKey)(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pPubKey,
                                   ECCCIPHERBLOB *pData, HANDLE *phSessionKey) {
  return Session_Run("SKF_ECCExportSessionKey", [&]() -> ULONG {
    std::shared_ptr<ContainerObj> c;
    if (pPubKey == nullptr || pData == nullptr || phSessionKey == nullptr) return SAR_INVALIDPARAMERR;
    uint32_t rc = SessionKey_Check(ulAlgId);
    if (rc != SAR_OK) return rc;
    if ((rc = Session_Get(hContainer, &c)) != SAR_OK) return rc;
    PkeyPtr pub = Sm2_FromPublicBlob(*pPubKey);
    if (pub == nullptr) return SAR_INVALIDPARAMERR;
    Secret key = RandomSecret(kSessionKeyLen);
    if (key.empty()) return SAR_GENRANDERR;
    Bytes blob;
    // Encryption precedes the creation of the handle, and the copy after it cannot fail, so no
    // error return leaves a handle open.
    if ((rc = Sm2_Encrypt(pub.get(), key.data(), key.size(), &blob)) != SAR_OK) return rc;
    if ((rc = SessionKey_New(c->app->dev, ulAlgId, key.data(), key.size(), phSessionKey)) != SAR_OK) return rc;
    return WriteCipher(blob, pData);
  });
}

SKF_ENTRY(SKF_ExtECCEncrypt)(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbPlainText,
                             ULONG ulPlainTextLen, ECCCIPHERBLOB *pCipherText) {
  return Session_Run("SKF_ExtECCEncrypt", [&]() -> ULONG {
    std::shared_ptr<DeviceObj> dev;
    if (pECCPubKeyBlob == nullptr || pbPlainText == nullptr || pCipherText == nullptr) return SAR_INVALIDPARAMERR;
    // The caller sizes pCipherText from this length: 100 bytes of plaintext need the header plus
    // 100 bytes.
    if (ulPlainTextLen == 0 || ulPlainTextLen > kMaxEccPlain) return SAR_INDATALENERR;
    uint32_t rc = Session_Get(hDev, &dev);
    if (rc != SAR_OK) return rc;
    PkeyPtr pub = Sm2_FromPublicBlob(*pECCPubKeyBlob);
    if (pub == nullptr) return SAR_INVALIDPARAMERR;
    Bytes blob;
    if ((rc = Sm2_Encrypt(pub.get(), pbPlainText, ulPlainTextLen, &blob)) != SAR_OK) return rc;
    return WriteCipher(blob, pCipherText);
  });
}

SKF_ENTRY(SKF_ExtECCDecrypt)(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, ECCCIPHERBLOB *pCipherText,
                             BYTE *pbPlainText, ULONG *pulPlainTextLen) {
  return Session_Run("SKF_ExtECCDecrypt", [&]() -> ULONG {
    std::shared_ptr<DeviceObj> dev;
    if (pECCPriKeyBlob == nullptr || pCipherText == nullptr || pulPlainTextLen == nullptr)
      return SAR_INVALIDPARAMERR;
    if (pCipherText->CipherLen == 0 || pCipherText->CipherLen > kMaxEccPlain) return SAR_INDATALENERR;
    uint32_t rc = Session_Get(hDev, &dev);
    if (rc != SAR_OK) return rc;
    // The plaintext length is already known from CipherLen, so the query is answered before the
    // private key is looked at. It can succeed with a key blob that the real call then rejects.
    if (pbPlainText == nullptr || *pulPlainTextLen < pCipherText->CipherLen) {
      *pulPlainTextLen = pCipherText->CipherLen;
      return pbPlainText == nullptr ? SAR_OK : SAR_BUFFER_TOO_SMALL;
    }
    PkeyPtr key = FromEccPrivateBlob(*pECCPriKeyBlob);
    if (key == nullptr) return SAR_INVALIDPARAMERR;
    Secret plain;
    // DecryptBlob repeats the CipherLen bounds, which its other caller, UnwrapForContainer, relies
    // on.
    if ((rc = DecryptBlob(key.get(), pCipherText, &plain)) != SAR_OK) return rc;
    return PutOutput(pbPlainText, pulPlainTextLen, plain.data(), plain.size());
  });
}

SKF_ENTRY(SKF_ExtECCSign)(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, BYTE *pbData, ULONG ulDataLen,
                          ECCSIGNATUREBLOB *pSignature) {
  return Session_Run("SKF_ExtECCSign", [&]() -> ULONG {
    std::shared_ptr<DeviceObj> dev;
    if (pECCPriKeyBlob == nullptr || pbData == nullptr || pSignature == nullptr) return SAR_INVALIDPARAMERR;
    uint32_t rc = Session_Get(hDev, &dev);
    if (rc != SAR_OK) return rc;
    PkeyPtr key = FromEccPrivateBlob(*pECCPriKeyBlob);
    if (key == nullptr) return SAR_INVALIDPARAMERR;
    // The data length is checked only here, inside SignE, so an unusable key blob is reported
    // ahead of a wrong length.
    return SignE(key.get(), pbData, ulDataLen, pSignature);
  });
}

SKF_ENTRY(SKF_ExtECCVerify)(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                            ECCSIGNATUREBLOB *pSignature) {
  return Session_Run("SKF_ExtECCVerify",
                     [&]() -> ULONG { return VerifyOnDevice(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature); });
}

// Key agreement is not offered by the software token.
SKF_ENTRY(SKF_GenerateAgreementDataWithECC)(HCONTAINER, ULONG, ECCPUBLICKEYBLOB *, BYTE *, ULONG, HANDLE *) {
  // The arguments are not looked at, so the output handle keeps the value the caller gave it. The
  // same holds for the two entry points that follow.
  return Session_Run("SKF_GenerateAgreementDataWithECC", []() -> ULONG { return SAR_NOTSUPPORTYETERR; });
}

SKF_ENTRY(SKF_GenerateAgreementDataAndKeyWithECC)(HANDLE, ULONG, ECCPUBLICKEYBLOB *, ECCPUBLICKEYBLOB *,
                                                  ECCPUBLICKEYBLOB *, BYTE *, ULONG, BYTE *, ULONG, HANDLE *) {
  return Session_Run("SKF_GenerateAgreementDataAndKeyWithECC", []() -> ULONG { return SAR_NOTSUPPORTYETERR; });
}

SKF_ENTRY(SKF_GenerateKeyWithECC)(HANDLE, ECCPUBLICKEYBLOB *, ECCPUBLICKEYBLOB *, BYTE *, ULONG, HANDLE *) {
  return Session_Run("SKF_GenerateKeyWithECC", []() -> ULONG { return SAR_NOTSUPPORTYETERR; });
}

// ------------------------------------------------------- public keys etc.

SKF_ENTRY(SKF_ExportPublicKey)(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen) {
  // Hands out the stored public blob as it is, so its layout follows the container's key type and
  // the caller must know which one to expect. RequireUser is not asked, unlike in the calls that
  // use a private key.
  return Session_Run("SKF_ExportPublicKey", [&]() -> ULONG {
    std::shared_ptr<ContainerObj> c;
    if (pulBlobLen == nullptr) return SAR_INVALIDPARAMERR;
    uint32_t rc = Session_Get(hContainer, &c);
    if (rc != SAR_OK) return rc;
    return WithContainer(*c, false, [&](App &, Container &k, bool &) -> uint32_t {
      // Any nonzero flag selects the signing key, zero the encryption key. An empty slot is an
      // error, not an empty blob.
      const KeySlot &slot = bSignFlag ? k.sign : k.exch;
      if (!slot.Present()) return SAR_KEYNOTFOUNTERR;
      return PutOutput(pbBlob, pulBlobLen, slot.publicBlob.data(), slot.publicBlob.size());
    });
  });
}

// Receiving side of the two export calls: the container's encryption key unwraps the session key,
// which then gets a handle on the container's device. The sender must have wrapped it for the
// encryption public key, not the signing one.
SKF_ENTRY(SKF_ImportSessionKey)(HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen,
                                HANDLE *phKey) {
  return Session_Run("SKF_ImportSessionKey", [&]() -> ULONG {
    std::shared_ptr<ContainerObj> c;
    if (pbWrapedData == nullptr || phKey == nullptr) return SAR_INVALIDPARAMERR;
    *phKey = nullptr;
    uint32_t rc = SessionKey_Check(ulAlgId);
    if (rc != SAR_OK) return rc;
    if ((rc = Session_Get(hContainer, &c)) != SAR_OK) return rc;
    if ((rc = RequireUser(*c->app)) != SAR_OK) return rc;
    // Declared outside the lambda so that the unwrapped key outlives WithContainer; the handle is
    // created only after that call has returned.
    Secret key;
    rc = WithContainer(*c, false, [&](App &, Container &k, bool &) -> uint32_t {
      PkeyPtr exch;
      uint32_t r = KeySlot_Get(*c->app, k, false, &exch);
      if (r != SAR_OK) return r;
      return UnwrapForContainer(exch.get(), k.type, pbWrapedData, ulWrapedLen, &key);
    });
    if (rc != SAR_OK) return rc;
    // Unwrapping succeeds for other lengths as well, up to kMaxEccPlain bytes in the SM2 case, so
    // the exact size is enforced before the key is put to use.
    if (key.size() != kSessionKeyLen) return SAR_INDATALENERR;
    return SessionKey_New(c->app->dev, ulAlgId, key.data(), key.size(), phKey);
  });
}
