// Signing on the token and verifying signatures, with the public key that a
// key kind and the caller's public-key information name.
#include <cstring>

#include "cryptlib/algs/alg_convert.h"
#include "cryptlib/algs/rsa_pkcs1.h"
#include "cryptlib/algs/rsa_pubkey.h"
#include "cryptlib/algs/sm2_formats.h"
#include "cryptlib/algs/text_encodings.h"
#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_cert/crypt_cert.h"
#include "cryptlib/crypt_ext/crypt_call.h"
#include "cryptlib/x509/x509.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

constexpr uint32_t kAlgRsa = 1;
constexpr uint32_t kAlgSm2 = 0x10;
constexpr uint32_t kAlgEcc = 0x1040;
constexpr uint32_t kSignSm2Raw = 0x19;  // SM2 with SM3, signature r || s

// Key kinds of public-key information.
constexpr uint32_t kSpecCert = 0x20;     // an X.509 certificate
constexpr uint32_t kSpecEncoded = 0x30;  // an encoded public key
constexpr uint32_t kSpecRaw = 0x40;      // a raw public key

// Crypt_VerifySign passes this size in as the capacity of its key buffer; the longest RSA key the
// code recognises by length, 256 bytes, fills half of it.
constexpr uint32_t kPubKeyBuffer = 512;
constexpr uint32_t kSm2PointBytes = 1 + SM2_PUBLIC_KEY_BYTES;  // 04 || X || Y

// SM2 and ECC keys share the curve arithmetic and the backend's path.
uint32_t KeyFamily(uint32_t dwPkAlgId) { return dwPkAlgId == kAlgEcc ? kAlgSm2 : dwPkAlgId; }

// Checks that a signature algorithm fits the token key that is to sign.
uint32_t CheckSignAlg(HPROV hProv, uint32_t dwSignAlgId, uint32_t dwKeySpec) {
  // Reads through hProv, so callers run IsValidProv first. Algorithm 0 skips the comparison, and a
  // PROV_TAKEOVER provider gets the algorithm unchecked.
  if (dwSignAlgId == 0 || hProv->dwProvType == PROV_TAKEOVER) return 0;
  uint32_t wanted = 0;
  uint32_t rc = Alg_SignToKey(dwSignAlgId, &wanted);
  if (rc != 0) return rc;
  // Only RSA and SM2 signatures go on to the comparison with the token's key; an algorithm that
  // maps to kAlgEcc ends here too, because KeyFamily is not applied in this function.
  if (wanted != kAlgRsa && wanted != kAlgSm2) return TESSEL_ERR_ALG_ID;
  uint32_t have = 0;
  rc = Crypt_GetProvPkAlgId(hProv, dwKeySpec, &have, nullptr);
  if (rc != 0) return rc;
  return have == wanted ? 0 : TESSEL_ERR_ALG_ID;
}

// The checks of a signature's form that need no key.
uint32_t CheckSignatureForm(uint32_t dwAlg, uint32_t dwPkAlgId, const uint8_t *pbSignature, uint32_t cbSignature) {
  if (dwPkAlgId == kAlgSm2) {
    // Signature algorithm 0x19 carries r || s as they are, not DER.
    if (dwAlg == kSignSm2Raw)
      return pbSignature != nullptr && cbSignature == SM2_RAW_SIGNATURE_BYTES ? 0 : TESSEL_ERR_SIGNATURE;
    // The length bounds come first, so the DER walk only runs on a size that an SM2 signature can
    // have.
    if (cbSignature < 8 || cbSignature > SM2_DER_SIGNATURE_MAX) return TESSEL_ERR_SIGNATURE;
    if (DER_CheckStructure(pbSignature, cbSignature, 0) != 0) return TESSEL_ERR_SIGNATURE;
  } else if (dwPkAlgId == kAlgRsa) {
    // An RSA signature is as long as its modulus: 128 bytes for 1024 bits, 256 bytes for 2048
    // bits.
    if (pbSignature == nullptr || (cbSignature != 128 && cbSignature != 256)) return TESSEL_ERR_SIGNATURE;
  }
  // Key algorithms other than SM2 and RSA reach this point without any check of form.
  return 0;
}

}  // namespace

uint32_t Crypt_Sign(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwSignAlgId, uint32_t dwKeySpec,
                    uint8_t *pbSignature, uint32_t *pcbSignature) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_Sign", "  hProv:%p dwSignAlgId:0x%x dwKeySpec:0x%x\n",
           static_cast<void *>(hProv), dwSignAlgId, dwKeySpec);
  // These two returns come before exitLine exists, so they leave an entry line in the trace but no
  // exit line.
  if (pbData == nullptr) return TESSEL_ERR_INPUT_DATA;
  if (cbData == 0) return TESSEL_ERR_INPUT_LENGTH;
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_Sign", rc);
  Log_Dump(LOG_CRYPT, "Signsrc data:", pbData, cbData);
  // IsValidProv takes the address of this copy, so hProv itself cannot change; the slot is looked
  // up through hProv and receives h as its handle argument.
  void *h = hProv;
  rc = IsValidProv(&h);
  if (rc == 0) rc = CheckSignAlg(hProv, dwSignAlgId, dwKeySpec);
  if (rc == 0)
    rc = Crypt_CallSlot<PFN_Crypt_Sign>(hProv, CRYPT_SLOT_SIGN, h, pbData, cbData, dwSignAlgId, dwKeySpec, pbSignature,
                                        pcbSignature);
  if (rc == 0) Log_Dump(LOG_CRYPT, "Signature:", pbSignature, Crypt_OutLen(pcbSignature));
  return rc;
}

uint32_t Crypt_SignHash(HPROV hProv, const uint8_t *pbHash, uint32_t cbHash, uint32_t dwSignAlgId,
                        uint32_t dwKeySpec, uint8_t *pbSignature, uint32_t *pcbSignature) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_SignHash", "  hProv:0x%08x dwSignAlgId:0x%08x dwKeySpec:0x%08x\n",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(hProv)), dwSignAlgId, dwKeySpec);
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_SignHash", rc);
  if (pbHash == nullptr || cbHash == 0) return rc = TESSEL_ERR_PARAMETER;
  Log_Dump(LOG_CRYPT, "Hashed data:", pbHash, cbHash);
  // A result of -2 lets any hash length through and has to be tested before the general negative
  // case, which is refused. Otherwise the length must match exactly: if the result is 32, a cbHash
  // of 20 gives TESSEL_ERR_INPUT_LENGTH. This runs before CheckSignAlg, so algorithm 0 and
  // takeover providers are held to it as well.
  const int cbDigest = Alg_DigestLength(dwSignAlgId);
  if (cbDigest != -2 && (cbDigest < 0 || cbHash != static_cast<uint32_t>(cbDigest)))
    return rc = TESSEL_ERR_INPUT_LENGTH;
  void *h = hProv;
  rc = IsValidProv(&h);
  if (rc == 0) rc = CheckSignAlg(hProv, dwSignAlgId, dwKeySpec);
  if (rc == 0)
    rc = Crypt_CallSlot<PFN_Crypt_SignHash>(hProv, CRYPT_SLOT_SIGN_HASH, h, pbHash, cbHash, dwSignAlgId, dwKeySpec,
                                            pbSignature, pcbSignature);
  if (rc == 0) Log_Dump(LOG_CRYPT, "Signature:", pbSignature, Crypt_OutLen(pcbSignature));
  return rc;
}

// Turns a key kind plus the caller's key information into a key algorithm and key bytes. On
// success *pdwKeySpec tells the caller where the key is: the token kind itself when the key stays
// on the token, or kSpecRaw when the bytes were asked for through pbPubKey. *pcbPubKey is the
// capacity going in and the length coming out.
uint32_t GetPubKeyModulus(HPROV hProv, uint32_t *pdwKeySpec, const uint8_t *pbPubKeyInfo, uint32_t cbPubKeyInfo,
                          uint32_t *pdwPkAlgId, uint8_t *pbPubKey, uint32_t *pcbPubKey) {
  // Has to precede the log call, which already reads *pdwKeySpec.
  if (pdwKeySpec == nullptr || pdwPkAlgId == nullptr) return TESSEL_ERR_PARAMETER;
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "GetPubKeyModulus", "  hProv=0x%x dwKeySpec=0x%x\n",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(hProv)), *pdwKeySpec);
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("GetPubKeyModulus", rc);
  // The kind is saved before the next statement overwrites it. On failure the caller is left with
  // kSpecRaw and, unless a callee wrote to it, algorithm 0. The switch looks at the low byte only,
  // while the callees get 16 bits: 0x0151 selects case 0x51 and DoFindUserCert receives 0x0151.
  const uint32_t keySpec = *pdwKeySpec & 0xFFFF;
  *pdwKeySpec = kSpecRaw;
  *pdwPkAlgId = 0;
  switch (keySpec & 0xFF) {
    case 1:
    case 2:
      rc = Crypt_GetProvPkAlgId(hProv, keySpec, pdwPkAlgId, nullptr);
      if (rc == 0) {
        *pdwKeySpec = keySpec;
        // No key bytes are delivered for a token key; length 0 says so, and a caller that needs
        // them reads them with Crypt_ReadPublicKey.
        if (pcbPubKey != nullptr) *pcbPubKey = 0;
      }
      break;
    case 0x10:
    case 0x51:
    case 0x52:
    case 0x60: {
      uint32_t alg = 0;
      rc = DoFindUserCert(hProv, pbPubKeyInfo, cbPubKeyInfo, keySpec, nullptr, nullptr, &alg, pbPubKey, pcbPubKey,
                          nullptr);
      // ECC is folded into SM2 here, but the certificate case below stores the algorithm as found,
      // so callers still have to apply KeyFamily before comparing.
      if (rc == 0) *pdwPkAlgId = KeyFamily(alg);
      break;
    }
    case kSpecCert:
      rc = Cert_GetPublicKey(pbPubKeyInfo, cbPubKeyInfo, pdwPkAlgId, pbPubKey, pcbPubKey);
      break;
    case kSpecEncoded:
      // The length and the leading 04 together mark an uncompressed curve point. A DER sequence
      // begins with 0x30, so an encoded RSA key of the same length still goes to the RSA decoder.
      if (pbPubKeyInfo != nullptr && cbPubKeyInfo == kSm2PointBytes && pbPubKeyInfo[0] == 0x04) {
        rc = Cert_GetEccPoint(pbPubKeyInfo, cbPubKeyInfo, pbPubKey, pcbPubKey);
        if (rc == 0) *pdwPkAlgId = kAlgSm2;
      } else {
        rc = RSA_DecodePublicKey(pbPubKeyInfo, cbPubKeyInfo, pbPubKey, pcbPubKey, nullptr, nullptr);
        if (rc == 0) *pdwPkAlgId = kAlgRsa;
      }
      break;
    case kSpecRaw:
      if (pbPubKeyInfo == nullptr || cbPubKeyInfo == 0) {
        rc = TESSEL_ERR_COMMAND_PARAMETER;
        break;
      }
      rc = CheckAndCopyData(pbPubKey, pcbPubKey, pbPubKeyInfo, cbPubKeyInfo);
      // Raw bytes carry no algorithm, so the length decides: 128 or 256 bytes mean RSA, and every
      // other length is reported as SM2. Crypt_VerifySign therefore checks the SM2 length itself.
      if (rc == 0) *pdwPkAlgId = cbPubKeyInfo == 128 || cbPubKeyInfo == 256 ? kAlgRsa : kAlgSm2;
      break;
    default:
      rc = TESSEL_ERR_ARGUMENT;
  }
  if (rc == 0 && pbPubKey != nullptr && pcbPubKey != nullptr) Log_Dump(LOG_CRYPT, "pubkey", pbPubKey, *pcbPubKey);
  return rc;
}

// Checks the signature's form first, then the handle, and only then resolves the key. RSA
// signatures are verified here with RSA_VerifyPKCS1; the others go to the provider's verify slot
// along with the resolved key.
uint32_t Crypt_VerifySign(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwSignAlgId,
                          uint32_t dwKeySpec, const uint8_t *pbSignature, uint32_t cbSignature,
                          const uint8_t *pbPubKeyInfo, uint32_t cbPubKeyInfo) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_VerifySign", "  dwSignAlgId:0x%x dwKeySpec=0x%x\n", dwSignAlgId,
           dwKeySpec);
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_VerifySign", rc);
  Log_Dump(LOG_CRYPT, "SignSrc data:", pbData, pbData != nullptr ? cbData : 0);
  Log_Dump(LOG_CRYPT, "Signature:", pbSignature, pbSignature != nullptr ? cbSignature : 0);
  Log_Dump(LOG_CRYPT, "pbPubKeyInfo:", pbPubKeyInfo, pbPubKeyInfo != nullptr ? cbPubKeyInfo : 0);
  // Table look-ups and the provider see only the low 16 bits; the upper half is read separately
  // from dwSignAlgId.
  const uint32_t alg = dwSignAlgId & 0xFFFF;
  uint32_t sigKeyAlg = 0;
  rc = Alg_SignToKey(alg, &sigKeyAlg);
  if (rc != 0) return rc;
  rc = CheckSignatureForm(alg, sigKeyAlg, pbSignature, cbSignature);
  if (rc != 0) return rc;
  void *h = hProv;
  rc = IsValidProv(&h);
  if (rc != 0) return rc;
  // A takeover provider resolves the key itself, so it gets dwKeySpec and the public-key
  // information exactly as the caller passed them.
  if (hProv->dwProvType == PROV_TAKEOVER)
    return rc = Crypt_CallSlot<PFN_Crypt_VerifySign>(hProv, CRYPT_SLOT_VERIFY_SIGN, h, pbData, cbData, alg, dwKeySpec,
                                                     pbSignature, cbSignature, pbPubKeyInfo, cbPubKeyInfo);
  // With bit 31 set the caller hands in the outcome of a check it made
  // itself, in bits 16 to 23, and nothing is verified here. Only the
  // caller's own code may set it: the library never passes on a signature
  // algorithm that came from outside with the upper bits set.
  if ((dwSignAlgId & 0x80000000u) != 0) return rc = (dwSignAlgId >> 16) & 0xFF;

  // A working copy, because GetPubKeyModulus replaces the kind; afterwards a certificate or
  // encoded key appears as kSpecRaw.
  uint32_t keySpec = dwKeySpec;
  uint32_t keyAlg = 0;
  uint8_t key[kPubKeyBuffer];
  uint32_t cbKey = sizeof key;
  rc = GetPubKeyModulus(hProv, &keySpec, pbPubKeyInfo, cbPubKeyInfo, &keyAlg, key, &cbKey);
  if (rc != 0) return rc;
  if (keySpec == 1 || keySpec == 2) cbKey = 0;  // the token's own key
  // A key of one algorithm never checks a signature of another.
  if (KeyFamily(keyAlg) != KeyFamily(sigKeyAlg)) return rc = TESSEL_ERR_ALG_ID;

  if (sigKeyAlg == kAlgRsa) {
    if (keySpec == 1 || keySpec == 2) {
      // The length was set to 0 for a token key, so the full capacity is restored before the
      // modulus is read from the token for the RSA check.
      cbKey = sizeof key;
      rc = Crypt_ReadPublicKey(hProv, keySpec, key, &cbKey);
      if (rc != 0) return rc;
    }
    return rc = RSA_VerifyPKCS1(pbData, cbData, alg, pbSignature, cbSignature, key, cbKey);
  }
  // An SM2 public key is X || Y; the backend's key record has room for no other.
  if (keySpec == kSpecRaw && cbKey != SM2_PUBLIC_KEY_BYTES) return rc = TESSEL_ERR_INVALID_KEY;
  LOG_LOCATION(LOG_CRYPT);
  Log_Call(LOG_CRYPT, 0, LOG_LINE, "authrv:Crypt_VerifySign",
           "hProv=%p , dwSignAlgId=0x%x , dwKeySpec=0x%x , dwPkAlgId=0x%x\n", static_cast<void *>(hProv), dwSignAlgId,
           keySpec, sigKeyAlg);
  Log_Dump(LOG_CRYPT, "pbData", pbData, pbData != nullptr ? cbData : 0);
  Log_Dump(LOG_CRYPT, "pbSignature", pbSignature, cbSignature);
  Log_Dump(LOG_CRYPT, "pbPubKeyInfo", key, cbKey);
  // The fourth argument packs two values: the key kind in the low half and the signature's key
  // algorithm in the upper half. A raw SM2 key gives 0x40 | 0x10 << 16 = 0x100040, and token key 2
  // gives 0x100002 with a key length of 0.
  return rc = Crypt_CallSlot<PFN_Crypt_VerifySign>(hProv, CRYPT_SLOT_VERIFY_SIGN, h, pbData, cbData, alg,
                                                   keySpec | sigKeyAlg << 16, pbSignature, cbSignature, key, cbKey);
}
