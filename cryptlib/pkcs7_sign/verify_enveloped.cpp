// Opening enveloped data with the token's encryption key, and checking the
// signature of the signed-and-enveloped forms.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "cryptlib/algs/alg_convert.h"
#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_cert/crypt_cert.h"
#include "cryptlib/crypt_ext/crypt_call.h"
#include "cryptlib/crypt_ext/soft_cipher.h"
#include "cryptlib/pkcs7_asn/pkcs7_msg.h"
#include "cryptlib/pkcs7_sign/pkcs7_sign.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

// Opens a PKCS#7 enveloped message with the provider's key and, for the signed-and-enveloped
// kinds, also verifies the signer over the recovered plaintext. Control runs from the public entry
// points into OpenWork, which decodes the message, lets OpenContent unwrap the session key and
// produce the plaintext, and then calls CheckSigner where a signer is expected. The session key,
// algorithm id, initial vector and plaintext are kept in OpenWork because the signer check needs
// what the opening step produced, so the two steps cannot be swapped. A provider of type
// PROV_TAKEOVER has the plain call answered by its own module instead.
constexpr uint32_t kKeySpecExchange = 1;
// Tells Crypt_VerifySign that the key argument is a whole certificate; kSpecRaw below says it is a
// bare public key. CheckSigner must pair each value with the matching kind of buffer.
constexpr uint32_t kSpecCert = 0x20;
constexpr uint32_t kSpecRaw = 0x40;
constexpr uint32_t kCertCheck = 1;  // the library's certificate-check setting
// Size of the vector buffer in OpenWork and the limit ReadIV cuts to; the two must stay equal,
// since ReadIV is not told the buffer's size.
constexpr uint32_t kIVMax = 32;
constexpr uint32_t kDigestMax = 64;
constexpr uint32_t kSignatureMax = 306;
constexpr uint32_t kPubKeyMax = 256;



// These kinds carry no signer to check, so OpenWork stops after the content is opened. A kind that
// is in neither this list nor the one in IsSignedKind is refused as a wrong encoding.
bool IsEnvelopedKind(uint32_t type) {
  return type == ASN_MSG_ENVELOPDATA || type == ASN_MSG_SM2ENVLPDATA || type == ASN_MSG_CLAENVELOPED;
}
bool IsSignedKind(uint32_t type) {
  return type == ASN_MSG_SIGNENVDATA || type == ASN_MSG_SM2SIGEVDATA || type == ASN_MSG_CLASIGNENVED;
}

// A part of the view by pointer; an absent part is empty.
struct Span {
  // Points at bytes owned by someone else, so a span is good only while the message and the buffer
  // it was decoded from are both alive and unchanged.
  const uint8_t *pb = nullptr;
  uint32_t cb = 0;
};
uint32_t GetSpan(const Pkcs7Msg *m, uint32_t param, Span *s) {
  return PKCS7_MsgGetParam(m, param, 0, PKCS7_PARAM_BY_POINTER, &s->pb, &s->cb);
}
uint32_t GetU32(const Pkcs7Msg *m, uint32_t param, uint32_t *v) {
  uint32_t cb = sizeof *v;
  return PKCS7_MsgGetParam(m, param, 0, 0, v, &cb);
}

// The initial vector: the contents of the algorithm's parameter element;
// two bytes or fewer (such as NULL) mean none.
uint32_t ReadIV(const Pkcs7Msg *m, uint8_t *pbIV, uint32_t *pcbIV) {
  *pcbIV = 0;
  // A message without readable parameters is not an error here: it counts as having no vector, and
  // *pcbIV stays 0. Only a parameter element that is present but fails to decode is reported.
  Span params;
  uint32_t rc = GetSpan(m, PKCS7_PARAM_CONTENT_ENC_PARAMS, &params);
  if (rc != 0 || params.pb == nullptr || params.cb <= 2) return 0;
  uint32_t tag = 0;
  uint32_t cbElement = params.cb;
  uint8_t *contents = nullptr;
  uint32_t cbContents = 0;
  // The tag is read but not tested, so any element type may carry the vector. An OCTET STRING 04
  // 10 followed by 16 bytes has params.cb 18 and yields a 16-byte vector.
  rc = DER_DecodeContent(&tag, params.pb, &cbElement, DER_FLAG_NOCOPY, &contents, &cbContents);
  if (rc != 0) return rc;
  if (cbContents <= 2) return 0;
  // pbIV has room for kIVMax bytes, so longer contents are cut to keep the copy inside it.
  if (cbContents > kIVMax) cbContents = kIVMax;
  memcpy(pbIV, contents, cbContents);
  *pcbIV = cbContents;
  return 0;
}

// Decrypts under the session key, from the message's initial vector.
uint32_t Decrypt(HPROV hProv, KEY *pKey, uint32_t dwAlgId, const uint8_t *pbIV, uint32_t cbIV, const uint8_t *pbIn,
                 uint32_t cbIn, uint8_t *pbOut, uint32_t *pcbOut) {
  // A vector length of 0 is passed on as a null pointer, so the bytes of pbIV are not used then
  // and may be uninitialized.
  uint32_t rc = Crypt_DecryptInit(hProv, pKey, dwAlgId, cbIV != 0 ? pbIV : nullptr, cbIV);
  if (rc == 0) rc = Crypt_DecryptFinal(hProv, pKey, pbIn, cbIn, pbOut, pcbOut);
  return rc;
}

// A large content under a software key is decrypted piece by piece
// straight into the output, so that opening needs no second buffer of the
// content's size.
constexpr uint32_t kPiece = 1u << 20;

// Takes the room in pbOut through *pcbOut and replaces it with the plaintext length on success.
// Small contents, and keys that are not software keys, go through Decrypt in one call.
uint32_t DecryptContent(HPROV hProv, KEY *pKey, uint32_t dwAlgId, const uint8_t *pbIV, uint32_t cbIV,
                        const uint8_t *pbIn, uint32_t cbIn, uint8_t *pbOut, uint32_t *pcbOut) {
  // The piecewise path calls soft_Decrypt directly, past the provider layer, so it is taken only
  // when the key has no hKey, the provider is not a takeover module, and both the requested
  // algorithm and the key's own are software ones.
  const bool soft = pKey != nullptr && pKey->hKey == nullptr && hProv != nullptr &&
                    hProv->dwProvType != PROV_TAKEOVER && IsSoftAlgId(dwAlgId) != 0 &&
                    IsSoftAlgId(pKey->dwAlgId) != 0;
  if (!soft || cbIn <= kPiece) return Decrypt(hProv, pKey, dwAlgId, pbIV, cbIV, pbIn, cbIn, pbOut, pcbOut);
  uint32_t rc = Crypt_DecryptInit(hProv, pKey, dwAlgId, cbIV != 0 ? pbIV : nullptr, cbIV);
  if (rc != 0) return rc;
  const uint32_t cbRoom = *pcbOut;
  uint32_t done = 0, written = 0;
  // The test is strictly greater, so the finishing step below is left with at least one byte. With
  // 2 MiB of input the loop runs once and the finish takes the second MiB; with 2.5 MiB it runs
  // twice and the finish takes the last half.
  while (rc == 0 && cbIn - done > kPiece) {
    // cb goes in as the room left and comes back as the bytes written. A step may write a
    // different amount than it reads, which is why written is counted apart from done.
    uint32_t cb = cbRoom - written;
    rc = soft_Decrypt(pKey, pbIn + done, kPiece, SOFT_STEP_CONTINUE, pbOut + written, &cb);
    // A length beyond the room would make cbRoom - written wrap around on the next turn, so it
    // ends the loop as an internal error.
    if (rc == 0 && cb > cbRoom - written) rc = TESSEL_ERR_CSP_INTERNAL;
    done += kPiece;
    written += rc == 0 ? cb : 0;
  }
  uint32_t cb = cbRoom - written;
  if (rc == 0) {
    rc = soft_Decrypt(pKey, pbIn + done, cbIn - done, SOFT_STEP_FINISH, pbOut + written, &cb);
  } else {
    // The decryption ends here too: its prepared state is released.
    uint32_t none = 0;
    (void)Crypt_DecryptFinal(hProv, pKey, nullptr, 0, nullptr, &none);
  }
  if (rc == 0 && cb > cbRoom - written) rc = TESSEL_ERR_CSP_INTERNAL;
  // The caller's length is changed only on success; until then it still holds the room.
  if (rc == 0) *pcbOut = written + cb;
  return rc;
}

// The plaintext lands in the caller's buffer when it has room for the
// whole ciphertext, else in *pOwn, and is then handed out.
struct Plaintext {
  // Refers to the message's content when nothing was encrypted, otherwise to the caller's buffer
  // or to own. Since pb may point into own, a copy of this struct would still refer to the
  // original's vector; it is therefore passed by pointer or reference.
  const uint8_t *pb = nullptr;
  uint32_t cb = 0;
  std::vector<uint8_t> own;
};

// Recovers the plaintext and hands it to the caller, leaving the session key, algorithm and vector
// behind for CheckSigner. The wrapped key is imported under the exchange key, and the vector is
// read before any decryption starts.
uint32_t OpenContent(HPROV hProv, const Pkcs7Msg *m, const uint8_t *pbEncContent, uint32_t cbEncContent,
                     SessionKey *key, uint32_t *pdwAlgId, uint8_t *pbIV, uint32_t *pcbIV, uint8_t *pbData,
                     uint32_t *pcbData, Plaintext *plain) {
  Span wrapped, content;
  uint32_t rc = GetSpan(m, PKCS7_PARAM_RECIP_KEY, &wrapped);
  if (rc == 0) rc = GetSpan(m, PKCS7_PARAM_CONTENT, &content);
  if (rc != 0) return rc;
  // Content inside the message wins; pbEncContent is used only when the message carries none, as
  // with content that is sent apart from its envelope.
  if (content.pb == nullptr || content.cb == 0) content = Span{pbEncContent, cbEncContent};
  if (content.pb == nullptr || content.cb == 0) return TESSEL_ERR_DATA_FORMAT;
  rc = GetU32(m, PKCS7_PARAM_CONTENT_ENC_ALG, pdwAlgId);
  if (rc != 0) return rc;
  // Algorithm id 0 means the content is not encrypted: no session key is imported, key stays
  // empty, and CheckSigner likewise takes the signature as it stands.
  if (*pdwAlgId == 0) {
    plain->pb = content.pb;
    plain->cb = content.cb;
  } else {
    rc = Crypt_ImportSecKey(hProv, wrapped.pb, wrapped.cb, *pdwAlgId, kKeySpecExchange, key->out());
    if (rc == 0) rc = ReadIV(m, pbIV, pcbIV);
    if (rc != 0) return rc;
    uint8_t *out = nullptr;
    uint32_t cbOut = content.cb;
    // The plaintext length is not known before decrypting, so the direct path asks for room for
    // the whole ciphertext. With 32 bytes of ciphertext, 20 of plaintext and a 20-byte buffer, the
    // data goes through own and is copied out by CheckAndCopyData.
    if (pbData != nullptr && pcbData != nullptr && *pcbData >= content.cb) {
      out = pbData;
    } else {
      plain->own.resize(content.cb);
      out = plain->own.data();
    }
    rc = DecryptContent(hProv, key->get(), *pdwAlgId, pbIV, *pcbIV, content.pb, content.cb, out, &cbOut);
    if (rc != 0) return rc;
    if (cbOut > content.cb) return TESSEL_ERR_CSP_INTERNAL;
    plain->pb = out;
    plain->cb = cbOut;
  }
  // The plaintext already lies in the caller's buffer, so only its length remains to be reported.
  if (plain->pb == pbData) {
    *pcbData = plain->cb;
    return 0;
  }
  return CheckAndCopyData(pbData, pcbData, plain->pb, plain->cb);
}

// Checks the signer of a signed form over the plaintext.
uint32_t CheckSigner(HPROV hProv, const Pkcs7Msg *m, KEY *pKey, uint32_t dwAlgId, const uint8_t *pbIV, uint32_t cbIV,
                     const Plaintext &plain, const uint8_t *pbCert, uint32_t cbCert, uint8_t *pbSignerCert,
                     uint32_t *pcbSignerCert) {
  Span encSig, attrs, issuer, serial;
  uint32_t hashAlg = 0, keyAlg = 0, signAlg = 0;
  uint32_t rc = GetSpan(m, PKCS7_PARAM_SIGNER_SIGNATURE, &encSig);
  if (rc == 0) rc = GetU32(m, PKCS7_PARAM_SIGNER_HASH_ALG, &hashAlg);
  if (rc == 0) rc = GetU32(m, PKCS7_PARAM_SIGNER_SIGN_ALG, &keyAlg);
  // Verification needs one id for the key and hash pair, built from the two ids the signer info
  // lists separately.
  if (rc == 0) rc = Alg_MakeSignAlg(keyAlg, hashAlg, &signAlg);
  if (rc == 0) rc = GetSpan(m, PKCS7_PARAM_SIGNER_AUTH_ATTR, &attrs);
  if (rc != 0) return rc;

  // Without attributes the signature is over the plaintext itself.
  const uint8_t *pbToVerify = plain.pb;
  uint32_t cbToVerify = plain.cb;
  std::vector<uint8_t> setOf;
  if (attrs.pb != nullptr && attrs.cb != 0) {
    // The signature covers the attributes as the SET OF they were signed as.
    setOf.assign(attrs.pb, attrs.pb + attrs.cb);
    // Only the tag byte differs between the stored form and the signed form, so it is changed in a
    // copy and the message stays as decoded.
    setOf[0] = DER_TAG_SET;
    uint8_t digest[kDigestMax] = {};
    uint32_t cbDigest = sizeof digest;
    rc = PKCS7_MsgGetParam(m, PKCS7_PARAM_SIGNER_DIGEST, 0, 0, digest, &cbDigest);
    if (rc != 0) return rc;
    uint8_t computed[kDigestMax];
    uint32_t cbComputed = sizeof computed;
    rc = Crypt_Hash(hProv, plain.pb, plain.cb, hashAlg, computed, &cbComputed);
    if (rc != 0) return rc;
    // With attributes, the signature covers the plaintext only through the digest attribute.
    // Without this comparison, a valid signature over the attributes would say nothing about the
    // content.
    if (cbComputed != cbDigest || memcmp(computed, digest, cbDigest) != 0) return TESSEL_ERR_DATA_FORMAT;
    pbToVerify = setOf.data();
    cbToVerify = static_cast<uint32_t>(setOf.size());
  }

  uint8_t sig[kSignatureMax];
  const uint8_t *pbSig = encSig.pb;
  uint32_t cbSig = encSig.cb;
  // In an encrypted message the signature is encrypted too, under the same session key. Its
  // decryption starts afresh from the message's vector and does not continue from the content.
  if (dwAlgId != 0) {
    cbSig = sizeof sig;
    rc = Decrypt(hProv, pKey, dwAlgId, pbIV, cbIV, encSig.pb, encSig.cb, sig, &cbSig);
    if (rc != 0) return rc;
    pbSig = sig;
  }

  rc = GetSpan(m, PKCS7_PARAM_SIGNER_ISSUER, &issuer);
  if (rc == 0) rc = GetSpan(m, PKCS7_PARAM_SIGNER_SERIAL, &serial);
  if (rc != 0) return rc;
  Span cert{pbCert, cbCert};
  // The signer's key comes from the caller's certificate, else from the one in the message, else
  // from a lookup by issuer and serial number.
  if (pbCert == nullptr || cbCert == 0) {
    cert = Span{};
    rc = PKCS7_MsgGetParam(m, PKCS7_PARAM_CERT, 0, PKCS7_PARAM_BY_POINTER, &cert.pb, &cert.cb);
    if (rc != 0) return rc;
  }
  if (cert.pb != nullptr && cert.cb != 0) {
    // The certificate has to pass its own check before it is handed out or its key is used.
    rc = Crypt_VerifyUserCert(hProv, cert.pb, cert.cb, kCertCheck);
    if (rc == 0) rc = CheckAndCopyData(pbSignerCert, pcbSignerCert, cert.pb, cert.cb);
    if (rc != 0) return rc;
    return Crypt_VerifySign(hProv, pbToVerify, cbToVerify, signAlg, kSpecCert, pbSig, cbSig, cert.pb, cert.cb);
  }
  uint8_t key[kPubKeyMax];
  uint32_t cbKey = sizeof key;
  rc = Crypt_GetUserPublicKeyEx(hProv, issuer.pb, issuer.cb, serial.pb, serial.cb, key, &cbKey, pbSignerCert,
                                pcbSignerCert);
  if (rc != 0) return rc;
  return Crypt_VerifySign(hProv, pbToVerify, cbToVerify, signAlg, kSpecRaw, pbSig, cbSig, key, cbKey);
}

// Does the work behind Crypt_VerifyEnvelopedDataEx. It may throw std::bad_alloc from the vectors
// in the steps it calls, which that caller turns into an error code.
uint32_t OpenWork(HPROV hProv, const uint8_t *pbEnvelopedData, uint32_t cbEnvelopedData, const uint8_t *pbEncContent,
                  uint32_t cbEncContent, const uint8_t *pbCert, uint32_t cbCert, uint8_t *pbData, uint32_t *pcbData,
                  uint8_t *pbSignerCert, uint32_t *pcbSignerCert) {
  // The length is tested first, so a null pointer with length 0 is reported as a length error.
  if (cbEnvelopedData == 0) return TESSEL_ERR_INPUT_LENGTH;
  if (pbEnvelopedData == nullptr) return TESSEL_ERR_INPUT_DATA;
  Pkcs7Msg *decoded = nullptr;
  // The message is decoded without copying and refers into pbEnvelopedData, which must stay
  // unchanged until the signer check has finished.
  uint32_t rc = PKCS7_MsgDecode(pbEnvelopedData, cbEnvelopedData, DER_FLAG_NOCOPY, &decoded);
  Pkcs7MsgPtr m(decoded);
  // A message that does not decode is not enveloped data.
  if (rc != 0) return rc == TESSEL_ERR_MEMORY ? rc : TESSEL_ERR_ENCODING_FORMAT;
  if (!IsEnvelopedKind(m->dwMsgType) && !IsSignedKind(m->dwMsgType)) return TESSEL_ERR_ENCODING_FORMAT;

  SessionKey key(hProv);
  uint32_t alg = 0;
  uint8_t iv[kIVMax];
  uint32_t cbIV = 0;
  Plaintext plain;
  rc = OpenContent(hProv, m.get(), pbEncContent, cbEncContent, &key, &alg, iv, &cbIV, pbData, pcbData, &plain);
  if (rc != 0) return rc;
  if (IsEnvelopedKind(m->dwMsgType)) {
    // No signer exists for these kinds, so the certificate length is reported as 0.
    if (pcbSignerCert != nullptr) *pcbSignerCert = 0;
    return 0;
  }
  return CheckSigner(hProv, m.get(), key.get(), alg, iv, cbIV, plain, pbCert, cbCert, pbSignerCert, pcbSignerCert);
}

}  // namespace

// Slot 43 of a module of provider type 0x604.
typedef uint32_t(CRYPT_CALL *PFN_Crypt_VerifyEnvelopedData)(CRYPT_HANDLE hBackend, const uint8_t *pbEnvelopedData,
                                                            uint32_t cbEnvelopedData, const uint8_t *pbEncContent,
                                                            uint32_t cbEncContent, const uint8_t *pbCert,
                                                            uint32_t cbCert, uint8_t *pbData, uint32_t *pcbData);

uint32_t Crypt_VerifyEnvelopedData(HPROV hProv, const uint8_t *pbEnvelopedData, uint32_t cbEnvelopedData,
                                   const uint8_t *pbEncContent, uint32_t cbEncContent, const uint8_t *pbCert,
                                   uint32_t cbCert, uint8_t *pbData, uint32_t *pcbData) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_VerifyEnvelopedData", "  hProv:0x%08x\n",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(hProv)));
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_VerifyEnvelopedData", rc);
  if (hProv != nullptr && hProv->dwProvType == PROV_TAKEOVER) {
    // The module is called with the handle that IsValidProv leaves in h, not with hProv itself.
    void *h = hProv;
    rc = IsValidProv(&h);
    if (rc != 0) return rc;
    rc = Crypt_CallSlot<PFN_Crypt_VerifyEnvelopedData>(hProv, CRYPT_SLOT_VERIFY_ENVELOPED_DATA, h, pbEnvelopedData,
                                                       cbEnvelopedData, pbEncContent, cbEncContent, pbCert, cbCert,
                                                       pbData, pcbData);
    if (rc == 0 && pbData != nullptr) Log_Dump(LOG_CRYPT, "Enveloped Src data:", pbData, Crypt_OutLen(pcbData));
    return rc;
  }
  return rc = Crypt_VerifyEnvelopedDataEx(hProv, pbEnvelopedData, cbEnvelopedData, pbEncContent, cbEncContent, pbCert,
                                          cbCert, pbData, pcbData, nullptr, nullptr);
}

// Also returns the signer's certificate. Unlike the plain call, it does not pass a takeover
// provider's request to the module's slot; OpenWork runs for every provider.
uint32_t Crypt_VerifyEnvelopedDataEx(HPROV hProv, const uint8_t *pbEnvelopedData, uint32_t cbEnvelopedData,
                                     const uint8_t *pbEncContent, uint32_t cbEncContent, const uint8_t *pbCert,
                                     uint32_t cbCert, uint8_t *pbData, uint32_t *pcbData, uint8_t *pbSignerCert,
                                     uint32_t *pcbSignerCert) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_VerifyEnvelopedDataEx", "  hProv:0x%08x\n",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(hProv)));
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_VerifyEnvelopedDataEx", rc);
  Log_Dump(LOG_CRYPT, "Enveloped Data(p7):", pbEnvelopedData, pbEnvelopedData != nullptr ? cbEnvelopedData : 0);
  try {
    // Exceptions must not leave this function, which reports failure by return code only.
    rc = OpenWork(hProv, pbEnvelopedData, cbEnvelopedData, pbEncContent, cbEncContent, pbCert, cbCert, pbData, pcbData,
                  pbSignerCert, pcbSignerCert);
  } catch (const std::bad_alloc &) {
    rc = TESSEL_ERR_MEMORY;
  }
  // After a length query there is no data to dump, hence the test of pbData.
  if (rc == 0 && pbData != nullptr) Log_Dump(LOG_CRYPT, "Enveloped Src data:", pbData, Crypt_OutLen(pcbData));
  return rc;
}
