// Making enveloped data: the content encrypted under a fresh session key,
// the key wrapped for one recipient, and for the signed forms the token's
// signature encrypted under the same key.
#include <cstring>
#include <new>
#include <vector>

#include "cryptlib/algs/alg_convert.h"
#include "cryptlib/algs/sm2_formats.h"
#include "cryptlib/algs/text_encodings.h"
#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_ext/crypt_call.h"
#include "cryptlib/crypt_ext/soft_cipher.h"
#include "cryptlib/crypt_msg/crypt_msg.h"
#include "cryptlib/pkcs7_sign/pkcs7_sign.h"
#include "cryptlib/x509/x509.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

// Builds an enveloped message from content, a recipient certificate and optional signing.
// EnvelopWork resolves the certificate, generates a session key, encrypts the content, wraps the
// key and, for signed forms, signs and encrypts the signature under the same key. Each step leaves
// its result in one EnvelopeParts, which Encode hands to the PKCS7 encoders. The order matters,
// because later steps read algorithms settled by earlier ones. Both public entry points go through
// EnvelopTraced, which diverts providers of type PROV_TAKEOVER to their module's slot.
constexpr uint32_t kAlgRsa = 1;
constexpr uint32_t kAlgSm2 = 0x10;
// Folded into kAlgSm2 wherever a key algorithm is stored in the parts, so later code compares with
// kAlgSm2 alone.
constexpr uint32_t kAlgEcc = 0x1040;
constexpr uint32_t kSignRsaSha1 = 6;
constexpr uint32_t kSignSm2Sm3 = 0x17;
constexpr uint32_t kHashSha1 = 0x220;
constexpr uint32_t kHashSm3 = 0x21;
constexpr uint32_t kDefaultEncAlg = ALG_SM4_CBC;
constexpr uint32_t kSpecCert = 0x20;
constexpr uint32_t kKeySpecExchange = 1;
constexpr uint32_t kKeySpecSign = 2;
constexpr uint32_t kErrKeyAlgUnknown = 0x69;

// Working limits of the parts.
constexpr uint32_t kDigestMax = 64;
constexpr uint32_t kSignatureMax = 512;
// An RSA ciphertext is as long as the modulus, so 512 bytes hold a key wrapped under up to 4096
// bits.
constexpr uint32_t kWrappedKeyMax = 512;
constexpr uint32_t kCertMax = 2048;
constexpr uint32_t kAuthAttrsMax = 500;
constexpr uint32_t kSm2CoordBytes = 32;
constexpr uint32_t kSm3Bytes = 32;


// Counts the tag byte as well as the length bytes: 2 for a 33-byte element, 3 for one of 200
// bytes.
uint32_t DerLengthBytes(uint32_t cb) { return 1 + Der_LengthSize(cb); }

// The longest SM2Cipher of a cbPlain-byte message: both coordinates with a
// leading zero byte, the SM3 digest and the ciphertext.
uint32_t Sm2CipherMax(uint32_t cbPlain) {
  // For a 16-byte key a coordinate takes 2 + 33 = 35 bytes, the inner part 2 * 35 + 34 + 18 = 122,
  // and the whole sequence 124.
  const uint32_t coord = DerLengthBytes(kSm2CoordBytes + 1) + kSm2CoordBytes + 1;
  const uint32_t inner = 2 * coord + DerLengthBytes(kSm3Bytes) + kSm3Bytes + DerLengthBytes(cbPlain) + cbPlain;
  return DerLengthBytes(inner) + inner;
}

// Encrypts under the session key into *pOut.
uint32_t Encrypt(HPROV hProv, KEY *pKey, uint32_t dwAlgId, const uint8_t *pbData, uint32_t cbData,
                 std::vector<uint8_t> *pOut) {
  // The 32 spare bytes are a first guess at what the cipher adds. If that is too little, the call
  // is repeated once with the size the first call reported in cb.
  uint32_t cb = cbData + 32;
  pOut->resize(cb);
  uint32_t rc = Crypt_EncryptEx(hProv, pKey, pbData, cbData, dwAlgId, pOut->data(), &cb);
  if (rc == TESSEL_ERR_BUFFER_TOO_SMALL) {
    pOut->resize(cb);
    rc = Crypt_EncryptEx(hProv, pKey, pbData, cbData, dwAlgId, pOut->data(), &cb);
  }
  // A reported length beyond the buffer must fail here, because the resize below would otherwise
  // extend the ciphertext with zero bytes.
  if (rc == 0 && cb > pOut->size()) rc = TESSEL_ERR_CSP_INTERNAL;
  if (rc == 0) pOut->resize(cb);
  return rc;
}

// What the message is made of.
struct EnvelopeParts {
  uint32_t dwEncAlgId = 0;
  uint8_t iv[KEY_MAX_BLOCK] = {};  // encryption starts from the zero vector
  // Stays 0 for an algorithm without an initial vector, and the encoder then writes NULL
  // parameters instead of an OCTET STRING.
  uint32_t cbIV = 0;
  std::vector<uint8_t> encContent;
  std::vector<uint8_t> recipCert;
  // 0 means not yet known. The key export may fill it in; otherwise the signed and unsigned paths
  // each have their own fallback.
  uint32_t dwRecipAlg = 0;
  uint8_t wrapped[kWrappedKeyMax] = {};
  uint32_t cbWrapped = 0;
  // Signed forms.
  bool bSigned = false;
  uint32_t dwSignAlg = 0, dwHashAlg = 0, dwSignerAlg = 0, dwKeySpec = kKeySpecSign;
  std::vector<uint8_t> authAttrs;
  std::vector<uint8_t> encSignature;
  std::vector<uint8_t> signerCert;
};

// The recipient certificate: text is decoded; a key kind in the
// top byte of dwFlags names a user whose certificate is looked up.
uint32_t RecipientCert(HPROV hProv, const uint8_t *pbCert, uint32_t cbCert, uint32_t dwFlags, EnvelopeParts *p) {
  // Decoding works through a writable blob, so it gets a copy and the caller's const buffer stays
  // untouched.
  p->recipCert.assign(pbCert, pbCert + cbCert);
  DerBlob blob{static_cast<uint32_t>(p->recipCert.size()), p->recipCert.data()};
  uint32_t rc = Crypt_StringToBinary(&blob);
  if (rc != 0) return rc;
  p->recipCert.resize(blob.cb);
  uint32_t kind = dwFlags >> 24;
  // With kind 0 or 0x20 the decoded bytes are the certificate itself. With another kind they are
  // the name to search for, and they are replaced by the certificate found.
  if (kind == 0 || kind == kSpecCert) return 0;
  if (kind == 0x50) kind = 0x51;
  std::vector<uint8_t> found(kCertMax);
  uint32_t cbFound = kCertMax;
  rc = Crypt_FindUserCert(hProv, p->recipCert.data(), static_cast<uint32_t>(p->recipCert.size()), kind, found.data(),
                          &cbFound);
  if (rc != 0) return rc;
  // Checked before the resize, which would otherwise pad a truncated certificate with zeros and
  // report success.
  if (cbFound > kCertMax) return TESSEL_ERR_BUFFER_TOO_SMALL;
  found.resize(cbFound);
  p->recipCert.swap(found);
  return 0;
}

// The algorithms of a signed form; 0 chooses them from the token's key.
uint32_t SignAlgorithms(HPROV hProv, EnvelopeParts *p) {
  // A named algorithm fixes both the signer's key algorithm and the hash. The token is not asked
  // here whether its key matches.
  if (p->dwSignAlg != 0) {
    uint32_t rc = Alg_SignToKey(p->dwSignAlg, &p->dwSignerAlg);
    if (rc == 0) rc = Alg_SignToHash(p->dwSignAlg, &p->dwHashAlg);
    if (p->dwSignerAlg == kAlgEcc) p->dwSignerAlg = kAlgSm2;
    return rc;
  }
  uint32_t tokenAlg = 0;
  uint32_t rc = Crypt_GetProvPkAlgId(hProv, p->dwKeySpec, &tokenAlg, nullptr);
  if (rc != 0) return rc;
  // Only RSA is singled out; any other key type the token reports is signed with SM2 and SM3.
  if (tokenAlg == kAlgRsa) {
    p->dwSignAlg = kSignRsaSha1;
    p->dwHashAlg = kHashSha1;
    p->dwSignerAlg = kAlgRsa;
  } else {
    p->dwSignAlg = kSignSm2Sm3;
    p->dwHashAlg = kHashSm3;
    p->dwSignerAlg = kAlgSm2;
  }
  return 0;
}

// The signature of a signed form, encrypted under the session key. For a
// size query an SM2 signature is measured at its longest.
uint32_t SignAndEncrypt(HPROV hProv, KEY *pKey, const uint8_t *pbData, uint32_t cbData, const CertTime *pSignTime,
                        uint32_t dwFlags, bool bSizeQuery, EnvelopeParts *p) {
  uint32_t rc = SignAlgorithms(hProv, p);
  if (rc != 0) return rc;
  uint8_t digest[kDigestMax];
  uint32_t cbDigest = sizeof digest;
  // The digest is used only for the authenticated attributes, yet it is computed for both forms,
  // so a hash failure ends the plain signed form too.
  rc = Crypt_Hash(hProv, pbData, cbData, p->dwHashAlg, digest, &cbDigest);
  if (rc != 0) return rc;
  std::vector<uint8_t> sig(kSignatureMax);
  uint32_t cbSig = kSignatureMax;
  if ((dwFlags & ENV_FLAG_AUTH_ATTRS) != 0) {
    p->authAttrs.resize(kAuthAttrsMax);
    uint32_t cbAttrs = kAuthAttrsMax;
    rc = PKCS7_EncodeAuthAttrs(digest, cbDigest, pSignTime,
                               p->dwSignerAlg == kAlgSm2 ? AUTH_ATTR_CONTENT_SM2 : AUTH_ATTR_CONTENT_RSA,
                               p->authAttrs.data(), &cbAttrs);
    if (rc != 0) return rc;
    p->authAttrs.resize(cbAttrs);
    // With attributes the signature covers their encoding instead of the content, which is
    // represented by the digest given to PKCS7_EncodeAuthAttrs. The exact bytes signed here must
    // therefore be the ones Encode passes on.
    rc = Crypt_Sign(hProv, p->authAttrs.data(), cbAttrs, p->dwSignAlg, p->dwKeySpec, sig.data(), &cbSig);
  } else {
    rc = Crypt_Sign(hProv, pbData, cbData, p->dwSignAlg, p->dwKeySpec, sig.data(), &cbSig);
  }
  if (rc != 0) return rc;
  if (cbSig > kSignatureMax) return TESSEL_ERR_BUFFER_TOO_SMALL;
  // A DER-encoded SM2 signature changes length from one signing to the next, so a later call could
  // need more room than this one. The extra bytes are whatever the vector holds, since a size
  // query uses only the length.
  if (bSizeQuery && p->dwSignerAlg == kAlgSm2 && cbSig < SM2_DER_SIGNATURE_MAX) cbSig = SM2_DER_SIGNATURE_MAX;
  rc = Encrypt(hProv, pKey, p->dwEncAlgId, sig.data(), cbSig, &p->encSignature);
  if (rc != 0) return rc;

  // The certificate is read even without ENV_FLAG_WITH_CERT, because the encoder takes the
  // signer's issuer and serial number from it.
  p->signerCert.resize(kCertMax);
  uint32_t cbCert = kCertMax;
  rc = Crypt_ReadCert(hProv, p->dwKeySpec, p->signerCert.data(), &cbCert);
  if (rc != 0) return rc;
  if (cbCert > kCertMax) return TESSEL_ERR_BUFFER_TOO_SMALL;
  p->signerCert.resize(cbCert);
  // When the export left the algorithm open, the signed form takes the type of the token's own
  // exchange key, whereas the unsigned form reads the recipient certificate.
  if (p->dwRecipAlg == 0) {
    rc = Crypt_GetProvPkAlgId(hProv, kKeySpecExchange, &p->dwRecipAlg, nullptr);
    if (rc != 0) return rc;
  }
  // An SM2 signer's message is an SM2 message throughout.
  if (p->dwSignerAlg == kAlgSm2) p->dwRecipAlg = kAlgSm2;
  return 0;
}

// Encodes the message, first measuring it; with an output buffer that is
// large enough it is written there directly.
uint32_t Encode(const EnvelopeParts &p, uint32_t dwFlags, uint8_t *pbOut, uint32_t *pcbOut) {
  Pkcs7EnvSigner signer{};
  // Declared at function level because signer.pCerts points to it until the last encode call has
  // returned.
  DerBlob cert{static_cast<uint32_t>(p.signerCert.size()), const_cast<uint8_t *>(p.signerCert.data())};
  if (p.bSigned) {
    signer.dwHashAlgId = p.dwHashAlg;
    signer.dwPkAlgId = p.dwSignerAlg;
    signer.pbCert = p.signerCert.data();
    signer.cbCert = cert.cb;
    signer.pbAuthAttrs = p.authAttrs.empty() ? nullptr : p.authAttrs.data();
    signer.cbAuthAttrs = static_cast<uint32_t>(p.authAttrs.size());
    if ((dwFlags & ENV_FLAG_WITH_CERT) != 0) {
      signer.pCerts = &cert;
      signer.cCerts = 1;
    }
    signer.pbEncSignature = p.encSignature.data();
    signer.cbEncSignature = static_cast<uint32_t>(p.encSignature.size());
  }
  // Measuring and writing share this lambda and the same unchanged parts, so both passes describe
  // the same message.
  auto encode = [&](uint8_t *pb, uint32_t *pcb) {
    const uint32_t cbRecip = static_cast<uint32_t>(p.recipCert.size());
    const uint32_t cbContent = static_cast<uint32_t>(p.encContent.size());
    if (!p.bSigned)
      return PKCS7_EncodeEnvelopedDataEx(dwFlags, p.recipCert.data(), cbRecip, p.dwRecipAlg, p.wrapped, p.cbWrapped,
                                         p.dwEncAlgId, p.iv, p.cbIV, p.encContent.data(), cbContent, pb, pcb);
    return PKCS7_EncodeSignEnvDataEx(dwFlags, p.recipCert.data(), cbRecip, p.dwRecipAlg, p.wrapped, p.cbWrapped,
                                     p.dwEncAlgId, p.iv, p.cbIV, p.encContent.data(), cbContent, &signer, pb, pcb);
  };
  uint32_t cbNeeded = 0;
  uint32_t rc = encode(nullptr, &cbNeeded);
  if (rc != 0) return rc;
  // A size query or a buffer that is too small ends here with the result CheckBufferLength chose,
  // before any message byte is written.
  BufferCheck w = CheckBufferLength(pbOut, pcbOut, cbNeeded);
  if (!w.bWrite) return w.dwResult;
  rc = encode(pbOut, pcbOut);
  return rc;
}

// Runs the whole job for a size query too, including key generation, wrapping and signing. Each
// call makes a new session key, so two calls with the same input give different messages, and
// parts of one must not be combined with parts of another.
uint32_t EnvelopWork(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwEncAlgId, const uint8_t *pbCert,
                     uint32_t cbCert, uint32_t dwSignAlgId, const CertTime *pSignTime, uint32_t dwFlags,
                     uint8_t *pbOut, uint32_t *pcbOut) {
  if (pbCert == nullptr || cbCert == 0) return TESSEL_ERR_PARAMETER;
  const bool sizeQuery = pbOut == nullptr;
  EnvelopeParts p;
  uint32_t rc = RecipientCert(hProv, pbCert, cbCert, dwFlags, &p);
  if (rc != 0) return rc;
  p.dwEncAlgId = dwEncAlgId == 0 ? kDefaultEncAlg : dwEncAlgId;
  p.cbIV = Crypt_GetIVLen(p.dwEncAlgId);
  // Encode passes cbIV bytes of the fixed iv array to the encoder, so a longer vector would be
  // read past its end.
  if (p.cbIV > sizeof p.iv) return TESSEL_ERR_ALG_ID;

  SessionKey key(hProv);
  rc = Crypt_GenSecKey(hProv, p.dwEncAlgId, 0, key.out());
  if (rc == 0) rc = Encrypt(hProv, key.get(), p.dwEncAlgId, pbData, cbData, &p.encContent);
  if (rc != 0) return rc;

  p.cbWrapped = sizeof p.wrapped;
  // The key specification joins 0x20, for a recipient given as a certificate, with bits 16 to 23
  // of dwFlags: flags of 0x00010001 give 0x00010020. cbWrapped goes in as the room available and
  // comes back as the length used.
  rc = DoExportSecKey(hProv, key.get(), kSpecCert + (dwFlags & ENV_FLAG_RECIP_ALG_MASK), p.wrapped, &p.cbWrapped,
                      p.recipCert.data(), static_cast<uint32_t>(p.recipCert.size()), &p.dwRecipAlg);
  Log_Print(LOG_CRYPT, "DoExportSecKey() ret:0x%x \n", rc);
  if (rc != 0) return rc;
  if (p.cbWrapped > sizeof p.wrapped) return TESSEL_ERR_BUFFER_TOO_SMALL;
  if (p.dwRecipAlg == kAlgEcc) p.dwRecipAlg = kAlgSm2;

  p.dwSignAlg = dwSignAlgId & 0xFFFF;
  // The upper half of dwSignAlgId selects the token key and the lower half the algorithm:
  // 0x00010017 signs with key kind 1 and algorithm 0x17, while 0x17 alone uses key kind 2.
  p.dwKeySpec = (dwSignAlgId >> 16) != 0 ? dwSignAlgId >> 16 : kKeySpecSign;
  // Naming an algorithm is enough to make the message signed. The flag is needed only when the
  // algorithm is 0 and SignAlgorithms is to choose it.
  p.bSigned = p.dwSignAlg != 0 || (dwFlags & ENV_FLAG_SIGNED) != 0;
  if (!p.bSigned) {
    if (p.dwRecipAlg == 0) {
      uint32_t alg = Cert_GetKeyAlgId(p.recipCert.data(), static_cast<uint32_t>(p.recipCert.size()));
      Log_Print(LOG_CRYPT, "Crypt_GetPkAlgId() ret:0x%x \n", alg);
      if (alg == CERT_KEY_ALG_UNREADABLE) return kErrKeyAlgUnknown;
      p.dwRecipAlg = alg == kAlgEcc ? kAlgSm2 : alg;
    }
  } else {
    rc = SignAndEncrypt(hProv, key.get(), pbData, cbData, pSignTime, dwFlags, sizeQuery, &p);
    if (rc != 0) return rc;
  }
  // SM2 ciphertexts vary in length with their random point: a size query
  // is answered for the longest one.
  if (sizeQuery && p.dwRecipAlg == kAlgSm2) {
    const uint32_t cbMax = Sm2CipherMax(KEY_MAX_BYTES);
    // Only the length is raised, and only within the wrapped array, because the encoder still
    // receives a pointer to that many bytes. This has to follow SignAndEncrypt, which can turn the
    // recipient algorithm into SM2.
    if (cbMax <= sizeof p.wrapped && cbMax > p.cbWrapped) p.cbWrapped = cbMax;
  }
  rc = Encode(p, dwFlags, pbOut, pcbOut);
  if (!p.bSigned) Log_Print(LOG_CRYPT, "PKCS7_EncodeEnvelopedDataEx() ret:0x%x \n", rc);
  return rc;
}

}  // namespace

// Slot 42 of a module of provider type 0x604.
typedef uint32_t(CRYPT_CALL *PFN_Crypt_EnvelopData)(CRYPT_HANDLE hBackend, const uint8_t *pbData, uint32_t cbData,
                                                    uint32_t dwEncAlgId, const uint8_t *pbCert, uint32_t cbCert,
                                                    uint32_t dwSignAlgId, const void *pSignTime, uint32_t dwFlags,
                                                    uint8_t *pbEnvelopedData, uint32_t *pcbEnvelopedData);

namespace {

uint32_t EnvelopTraced(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwEncAlgId,
                       const uint8_t *pbCert, uint32_t cbCert, uint32_t dwSignAlgId, const CertTime *pSignTime,
                       uint32_t dwFlags, uint8_t *pbEnvelopedData, uint32_t *pcbEnvelopedData, bool bDumpInput) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_EnvelopData", " pProv=%p dwEncAlgId:0x%08x dwSignAlgId:0x%08x\n",
           static_cast<void *>(hProv), dwEncAlgId, dwSignAlgId);
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_EnvelopData", rc);
  if (bDumpInput) Log_Dump(LOG_CRYPT, "To be Enveloped data:", pbData, pbData != nullptr ? cbData : 0);
  try {
    // IsValidProv gets the address of h, and the slot is then called with h, not hProv, so the
    // check has to come first. This branch returns directly and skips the length reset and output
    // dump below.
    if (hProv != nullptr && hProv->dwProvType == PROV_TAKEOVER) {
      void *h = hProv;
      rc = IsValidProv(&h);
      if (rc != 0) return rc;
      return rc = Crypt_CallSlot<PFN_Crypt_EnvelopData>(hProv, CRYPT_SLOT_ENVELOP_DATA, h, pbData, cbData,
                                                        dwEncAlgId, pbCert, cbCert, dwSignAlgId, pSignTime, dwFlags,
                                                        pbEnvelopedData, pcbEnvelopedData);
    }
    rc = EnvelopWork(hProv, pbData, cbData, dwEncAlgId, pbCert, cbCert, dwSignAlgId, pSignTime, dwFlags,
                     pbEnvelopedData, pcbEnvelopedData);
  } catch (const std::bad_alloc &) {
    rc = TESSEL_ERR_MEMORY;
  }
  // Clears the length after a failure so that the caller's capacity is not mistaken for an output
  // size. TESSEL_ERR_BUFFER_TOO_SMALL is exempt because the length can then carry the size needed.
  if (rc != 0 && rc != TESSEL_ERR_BUFFER_TOO_SMALL && pcbEnvelopedData != nullptr) *pcbEnvelopedData = 0;
  if (rc == 0 && pbEnvelopedData != nullptr)
    Log_Dump(LOG_CRYPT, "Enveloped Data(p7):", pbEnvelopedData, Crypt_OutLen(pcbEnvelopedData));
  return rc;
}

}  // namespace

// Dumps the plaintext to the trace, so key material belongs in Crypt_EnvelopSecret.
uint32_t Crypt_EnvelopData(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwEncAlgId,
                           const uint8_t *pbCert, uint32_t cbCert, uint32_t dwSignAlgId, const CertTime *pSignTime,
                           uint32_t dwFlags, uint8_t *pbEnvelopedData, uint32_t *pcbEnvelopedData) {
  return EnvelopTraced(hProv, pbData, cbData, dwEncAlgId, pbCert, cbCert, dwSignAlgId, pSignTime, dwFlags,
                       pbEnvelopedData, pcbEnvelopedData, true);
}

// Passes false for the input dump only; a message built by EnvelopWork is still dumped on success,
// in its encrypted form.
uint32_t Crypt_EnvelopSecret(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwEncAlgId,
                             const uint8_t *pbCert, uint32_t cbCert, uint32_t dwSignAlgId, const CertTime *pSignTime,
                             uint32_t dwFlags, uint8_t *pbEnvelopedData, uint32_t *pcbEnvelopedData) {
  return EnvelopTraced(hProv, pbData, cbData, dwEncAlgId, pbCert, cbCert, dwSignAlgId, pSignTime, dwFlags,
                       pbEnvelopedData, pcbEnvelopedData, false);
}
