// The messages of the authentication exchange: the DER client and server
// hellos, the binary server hello "AUTHSERVERHELLO2" and the binary client
// authentication "AUTHCLIENTAUTH_2" with its certificate index, the
// checksum and the choice of cipher suites.
#include <cstring>

#include "cryptlib/algs/hash.h"
#include "cryptlib/alg_ids.h"
#include "cryptlib/crypt_auth/crypt_auth.h"
#include "cryptlib/pkcs7_asn/asn1.h"
#include "cryptlib/x509/x509.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

// Builds and takes apart the messages of the authentication exchange and keeps no state between
// calls. ClientHello_Encode and ServerHello_Decode go through the PKCS#7 object coder, while
// ServerHello2_Parse and ClientAuth2_Build handle fixed headers with low-byte-first integers,
// followed by a data area. ClientAuth2_Build copies its pieces into the output, has FillCertIndex
// describe the copied certificate through Locator values, and computes CalcCRC last, over the
// finished message. Decoded views point into the bytes they came from, so those bytes have to
// outlive them.
const char AUTH_TAG_SERVER_HELLO2[] = "AUTHSERVERHELLO2";
const char AUTH_TAG_SERVER_HELLO4[] = "AUTHSERVERHELLO4";
const char AUTH_TAG_CLIENT_AUTH2[] = "AUTHCLIENTAUTH_2";

namespace {

// Symmetric suites a server may choose.
constexpr uint32_t kAcceptedSuites[] = {0x101, 0x102, 0x201, 0x202, 0x401, 0x402, 0x111,
                                        0x121, 0x122, 0x132, 0x133, 0x341, 0x342, 0x80001061};
// Public-key entries of a suite list.
constexpr uint32_t kSuitePkAlgs[] = {1, 0x10, 0x1040};

constexpr char kOidRsaEncryption[] = "1.2.840.113549.1.1.1";
constexpr uint32_t kFieldMax = 0xFFFF;  // the binary messages have 16-bit lengths

// Offsets in the binary server hello.
constexpr uint32_t kH2Version = 0x10;
constexpr uint32_t kH2Len1 = 0x12;
constexpr uint32_t kH2SignAlg = 0x14;
constexpr uint32_t kH2Len2 = 0x18;
constexpr uint32_t kH2Len3 = 0x1A;
constexpr uint32_t kH2Len4 = 0x1C;
constexpr uint32_t kH2DataLen = 0x1E;

// Offsets in the binary client authentication.
constexpr uint32_t kA2Version = 0x10;
constexpr uint32_t kA2LenA = 0x12;
constexpr uint32_t kA2LenB = 0x14;
constexpr uint32_t kA2LenRandom = 0x16;
constexpr uint32_t kA2SignAlg = 0x18;
constexpr uint32_t kA2Kind = 0x1C;
constexpr uint32_t kA2LenSignature = 0x20;
constexpr uint32_t kA2LenCert = 0x22;
constexpr uint32_t kA2Checksum = 0x24;
constexpr uint32_t kA2DataLen = 0x28;

// Offsets in the certificate index.
constexpr uint32_t kIxTbs = 0x00;
constexpr uint32_t kIxSerial = 0x04;
constexpr uint32_t kIxNotBefore = 0x08;
constexpr uint32_t kIxNotAfter = 0x10;
constexpr uint32_t kIxIssuer = 0x18;
constexpr uint32_t kIxSubject = 0x1C;
constexpr uint32_t kIxPublicKey = 0x20;
constexpr uint32_t kIxSignAlg = 0x24;
constexpr uint32_t kIxSignature = 0x28;

constexpr uint32_t kExtensionBytes = 16;

// Integers are assembled byte by byte, low byte first, so neither alignment nor the host's byte
// order matters: the bytes 34 12 read as 0x1234.
uint16_t GetU16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t GetU32(const uint8_t *p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void PutU16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(uint8_t *p, uint32_t v) {
  PutU16(p, v);
  PutU16(p + 2, v >> 16);
}

// Owns the block that a decoder stores through out() and frees it on each way out of the scope. An
// instance must not be copied, since both copies would free the same block.
template <class T>
struct DecodedView {
  T *p = nullptr;
  ~DecodedView() { Mem_Free(&p); }
  void **out() { return reinterpret_cast<void **>(&p); }
};

// A locator: (offset << 16) | length of a piece of the certificate, the
// offset counted from the start of the data area.
uint32_t Locator(const uint8_t *pbArea, const uint8_t *pb, uint32_t cb) {
  // 0 marks an absent piece; 0x1F0 bytes at offset 0x58 give 0x005801F0. The offset has to fit 16
  // bits, which the size limit in ClientAuth2_Build ensures.
  if (pb == nullptr) return 0;
  const uint32_t offset = static_cast<uint32_t>(pb - pbArea);
  return (offset << 16) | (cb & 0xFFFF);
}

// Fills the certificate index from the certificate as it stands in the
// data area of the message.
uint32_t FillCertIndex(const uint8_t *pbArea, const uint8_t *pbCert, uint32_t cbCert, uint8_t *pbIndex) {
  DecodedView<AsnCert> cert;
  uint32_t cb = cbCert;
  // pbCert must be the copy inside the message, not the caller's certificate: decoding without
  // copying leaves pointers into pbCert, and Locator subtracts pbArea from them.
  uint32_t rc = X509_DecodeObject(ASN_ENCODING_TYPE, ASN_CERT_CERT, pbCert, &cb, DER_FLAG_NOCOPY, cert.out());
  if (rc != 0) return rc;
  DecodedView<AsnTBSCert> tbs;
  cb = cert.p->ToBeSigned.cb;
  rc = X509_DecodeObject(ASN_ENCODING_TYPE, ASN_CERT_TBSCERT_RAW, cert.p->ToBeSigned.pb, &cb, DER_FLAG_NOCOPY,
                         tbs.out());
  if (rc != 0) return rc;
  uint32_t dwSignAlg = 0;
  rc = Alg_OidToId(cert.p->SignAlgId.algorithm, &dwSignAlg);
  if (rc != 0) return TESSEL_ERR_ALG_OID;

  const AsnTBSCert &t = *tbs.p;
  uint32_t keyLocator = 0;
  const DerBitString &bits = t.PKInfo.PublicKey;
  const char *keyOid = t.PKInfo.algorithm.algorithm;
  // An RSA key is itself a DER structure inside the bit string, so it is decoded once more and the
  // locator covers the modulus alone. A certificate without key bits leaves the locator 0.
  if (keyOid != nullptr && strcmp(keyOid, kOidRsaEncryption) == 0) {
    DecodedView<AsnRsaPubKey> rsa;
    cb = bits.cb;
    rc = X509_DecodeObject(ASN_ENCODING_TYPE, ASN_CERT_RSA_PUBKEY, bits.pb, &cb, DER_FLAG_NOCOPY, rsa.out());
    if (rc != 0) return rc;
    keyLocator = Locator(pbArea, rsa.p->modulus.pb, rsa.p->modulus.cb);
  } else if (bits.pb != nullptr && bits.cb > 0) {
    // The uncompressed point without its leading 0x04.
    keyLocator = Locator(pbArea, bits.pb + 1, bits.cb - 1);
  }

  PutU32(pbIndex + kIxTbs, Locator(pbArea, cert.p->ToBeSigned.pb, cert.p->ToBeSigned.cb));
  PutU32(pbIndex + kIxSerial, Locator(pbArea, t.SerialNum.pb, t.SerialNum.cb));
  // The index reserves eight bytes for each time, 0x08 to 0x0F and 0x10 to 0x17, so a larger
  // CertTime would run into the next entry.
  memcpy(pbIndex + kIxNotBefore, &t.Vilidity.NotBefore, sizeof(CertTime));
  memcpy(pbIndex + kIxNotAfter, &t.Vilidity.NotAfter, sizeof(CertTime));
  PutU32(pbIndex + kIxIssuer, Locator(pbArea, t.Issuer.pb, t.Issuer.cb));
  PutU32(pbIndex + kIxSubject, Locator(pbArea, t.Subject.pb, t.Subject.cb));
  PutU32(pbIndex + kIxPublicKey, keyLocator);
  PutU32(pbIndex + kIxSignAlg, dwSignAlg);
  PutU32(pbIndex + kIxSignature, Locator(pbArea, cert.p->Signature.pb, cert.p->Signature.cb));
  return 0;
}

uint8_t *Append(uint8_t *p, const uint8_t *pb, uint32_t cb) {
  if (cb != 0) memcpy(p, pb, cb);
  return p + cb;
}

}  // namespace

// Not a CRC in the arithmetic sense: the result is the first four bytes of the MD5 digest, low
// byte first, so a digest starting 01 02 03 04 gives 0x04030201. Null data is hashed as empty
// input, and a failed hash yields 0.
uint32_t CalcCRC(const uint8_t *pbData, uint32_t cbData) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "CalcCRC", "\n");
  Log_Dump(LOG_CRYPT, "pbData", pbData, pbData != nullptr ? cbData : 0);
  uint8_t digest[16] = {};
  uint32_t cbDigest = sizeof digest;
  uint32_t crc = 0;
  if (Hash_Compute(pbData, pbData != nullptr ? cbData : 0, HASH_MD5, digest, &cbDigest) == 0) crc = GetU32(digest);
  Log_Call(LOG_CRYPT, 0, LOG_EXIT, "CalcCRC", " return=0x%x \n", crc);
  return crc;
}

uint32_t CipherSuite_Choose(const uint32_t *pdwSuites, uint32_t cSuites) {
  // The order of the given list decides, not that of kAcceptedSuites: {0x401, 0x101} gives 0x401.
  // Unknown entries are skipped, and a null, empty or wholly unknown list ends in the default.
  for (uint32_t i = 0; pdwSuites != nullptr && i < cSuites; i++)
    for (uint32_t accepted : kAcceptedSuites)
      if (pdwSuites[i] == accepted) return accepted;
  return AUTH_DEFAULT_SUITE;
}

// Here the last match wins, because the loop runs on after a hit: {1, 0x101, 0x10} gives 0x10. 0
// means that no entry matched.
uint32_t CipherSuite_PkAlg(const uint32_t *pdwSuites, uint32_t cSuites) {
  uint32_t alg = 0;
  for (uint32_t i = 0; pdwSuites != nullptr && i < cSuites; i++)
    for (uint32_t pk : kSuitePkAlgs)
      if (pdwSuites[i] == pk) alg = pk;
  return alg;
}

uint32_t ClientHello_Encode(uint32_t dwVersion, const uint8_t *pbIssuer, uint32_t cbIssuer, const uint8_t *pbSerial,
                            uint32_t cbSerial, const uint8_t *pbRandom, uint32_t cbRandom,
                            const uint8_t *pbSessionId, uint32_t cbSessionId, const uint32_t *pdwSuites,
                            uint32_t cSuites, uint8_t *pbOut, uint32_t *pcbOut) {
  // Without a place for the length nothing is encoded, and the call still counts as a success.
  if (pcbOut == nullptr) return TESSEL_OK;
  // The encoder trims integers in place: it works on copies.
  uint8_t *serial = nullptr;
  uint32_t *suites = nullptr;
  // The extra byte, and the extra entry for the suites, keep the requested sizes above zero when
  // the serial number or the list is empty.
  uint32_t rc = Mem_Alloc(&serial, cbSerial + 1);
  if (rc == 0) rc = Mem_Alloc(&suites, (cSuites + 1) * sizeof(uint32_t));
  if (rc == 0) {
    if (cbSerial != 0) memcpy(serial, pbSerial, cbSerial);
    if (cSuites != 0) memcpy(suites, pdwSuites, cSuites * sizeof(uint32_t));
    AsnClientHello hello{};
    hello.Version = dwVersion;
    hello.Issuer = DerBlob{cbIssuer, const_cast<uint8_t *>(pbIssuer)};
    hello.SerialNum = DerBlob{cbSerial, serial};
    hello.random = DerBlob{pbRandom != nullptr ? cbRandom : 0, const_cast<uint8_t *>(pbRandom)};
    hello.session_id = DerBlob{pbSessionId != nullptr ? cbSessionId : 0, const_cast<uint8_t *>(pbSessionId)};
    hello.cipher_suites = DerArray{cSuites, suites};
    rc = PKCS7_EncodeObject(ASN_ENCODING_TYPE, ASN_MSG_CLIENTHELLO, &hello, pbOut, pcbOut);
  }
  Mem_Free(&serial);
  Mem_Free(&suites);
  return rc;
}

uint32_t ServerHello_Decode(const uint8_t *pbContent, uint32_t cbContent, uint8_t *pbSRandom, uint32_t *pcbSRandom,
                            uint8_t *pbCRandom, uint32_t *pcbCRandom, uint8_t *pbSessionId, uint32_t *pcbSessionId,
                            uint8_t *pbKeyxCert, uint32_t *pcbKeyxCert, uint32_t *pdwSuites, uint32_t *pcSuites) {
  if (pbContent == nullptr) return TESSEL_ERR_INPUT_DATA;
  DecodedView<AsnServerHello> hello;
  uint32_t cb = cbContent;
  uint32_t rc =
      PKCS7_DecodeObject(ASN_ENCODING_TYPE, ASN_MSG_SERVERHELLO, pbContent, &cb, DER_FLAG_NOCOPY, hello.out());
  if (rc != 0) return rc;
  const AsnServerHello &h = *hello.p;
  // The first failing copy ends the chain and leaves the later outputs untouched.
  rc = CheckAndCopyData(pbSRandom, pcbSRandom, h.s_random.pb, h.s_random.cb);
  if (rc == 0) rc = CheckAndCopyData(pbCRandom, pcbCRandom, h.c_random.pb, h.c_random.cb);
  if (rc == 0) rc = CheckAndCopyData(pbSessionId, pcbSessionId, h.session_id.pb, h.session_id.cb);
  if (rc == 0) rc = CheckAndCopyData(pbKeyxCert, pcbKeyxCert, h.keyx_cert.pb, h.keyx_cert.cb);
  if (rc != 0 || pcSuites == nullptr) return rc;
  // Suites are counted in entries, not bytes. The count is stored before the capacity is checked,
  // so with room for 4 and 6 suites in the message the caller gets TESSEL_ERR_BUFFER_TOO_SMALL and
  // the count 6.
  const uint32_t cSuites = h.cipher_suites.cItems;
  const uint32_t cHave = *pcSuites;
  *pcSuites = cSuites;
  if (pdwSuites == nullptr) return 0;
  if (cSuites > cHave) return TESSEL_ERR_BUFFER_TOO_SMALL;
  if (cSuites != 0) memcpy(pdwSuites, h.cipher_suites.pItems, cSuites * sizeof(uint32_t));
  return 0;
}

uint32_t ServerHello2_Parse(const uint8_t *pbMsg, uint32_t cbMsg, ServerHello2View *pView) {
  if (pbMsg == nullptr || pView == nullptr) return TESSEL_ERR_INPUT_DATA;
  const uint32_t cbData = cbMsg >= AUTH_HELLO2_HEADER_BYTES ? GetU16(pbMsg + kH2DataLen) : 0;
  // Kept back until the tag has been checked, so that a short message of another kind reports a
  // format error. What remains for TESSEL_ERR_INPUT_LENGTH is a tagged message with a cut header,
  // or a bare header announcing no data.
  const bool bTooShort = cbMsg < AUTH_HELLO2_HEADER_BYTES + 1 || cbMsg < AUTH_HELLO2_HEADER_BYTES + cbData;
  if (cbMsg < AUTH_TAG_BYTES || memcmp(pbMsg, AUTH_TAG_SERVER_HELLO2, AUTH_TAG_BYTES) != 0)
    return TESSEL_ERR_ENCODING_FORMAT;
  if (cbMsg >= AUTH_HELLO2_HEADER_BYTES && cbMsg < AUTH_HELLO2_HEADER_BYTES + cbData)
    return TESSEL_ERR_ENCODING_FORMAT;
  if (bTooShort) return TESSEL_ERR_INPUT_LENGTH;

  memset(pView, 0, sizeof *pView);
  // Four 16-bit lengths add up to at most 262140, so the 32-bit sum in the check below cannot
  // wrap.
  const uint32_t len[HELLO2_FIELDS] = {GetU16(pbMsg + kH2Len1), GetU16(pbMsg + kH2Len2), GetU16(pbMsg + kH2Len3),
                                       GetU16(pbMsg + kH2Len4)};
  // The four fields lie inside the data the header announces.
  if (len[0] + len[1] + len[2] + len[3] > cbData) return TESSEL_ERR_ENCODING_FORMAT;
  pView->wVersion = GetU16(pbMsg + kH2Version);
  pView->dwSignAlgId = GetU32(pbMsg + kH2SignAlg);
  const uint8_t *p = pbMsg + AUTH_HELLO2_HEADER_BYTES;
  // Without a client random the later fields stay null with length 0, whatever the header says. A
  // located empty field has a non-null pointer, so users must go by cbField.
  const uint32_t cLocated = len[HELLO2_CLIENT_RANDOM] != 0 ? HELLO2_FIELDS : HELLO2_CLIENT_RANDOM + 1;
  for (uint32_t i = 0; i < cLocated; i++) {
    pView->cbField[i] = len[i];
    pView->pbField[i] = p;
    p += len[i];
  }
  return 0;
}

uint32_t ClientAuth2_Build(uint32_t dwVersion, const uint8_t *pbA, uint32_t cbA, const uint8_t *pbB, uint32_t cbB,
                           const uint8_t *pbRandom, uint32_t cbRandom, uint32_t dwSignAlgId, uint32_t dwKind,
                           const uint8_t *pbSignature, uint32_t cbSignature, const uint8_t *pbCert, uint32_t cbCert,
                           uint8_t *pbOut, uint32_t *pcbOut) {
  if ((cbA != 0 && pbA == nullptr) || (cbB != 0 && pbB == nullptr) || (cbRandom != 0 && pbRandom == nullptr) ||
      (cbSignature != 0 && pbSignature == nullptr) || (cbCert != 0 && pbCert == nullptr))
    return TESSEL_ERR_INPUT_DATA;
  const bool bExtended = dwVersion >= 3;
  const uint8_t *pbExtension = nullptr;
  uint32_t cbExtension = 0;
  // Only exactly 16 bytes beyond AUTH_RANDOM_BYTES count as an extension. This has to look at the
  // length before the next step cuts any excess off.
  if (bExtended && cbRandom == AUTH_RANDOM_BYTES + kExtensionBytes) {
    pbExtension = pbRandom + AUTH_RANDOM_BYTES;
    cbExtension = kExtensionBytes;
  }
  if (cbRandom > AUTH_RANDOM_BYTES) cbRandom = AUTH_RANDOM_BYTES;

  // The certificate is tried before the length is worked out, so a caller that only asks for the
  // size already learns of an unreadable one.
  if (dwKind == AUTH_INDEX_KIND_CERT) {
    AsnTBSCert *pTBS = nullptr;
    uint32_t rc = Cert_DecodeCertInfo(pbCert, cbCert, &pTBS);
    Mem_Free(&pTBS);
    if (rc != 0) return rc;
  } else if (dwKind != AUTH_INDEX_KIND_NONE) {
    return TESSEL_ERR_COMMAND_PARAMETER;
  }

  const uint32_t cbIndex = dwKind == AUTH_INDEX_KIND_CERT ? AUTH_CERT_INDEX_BYTES : 0;
  // Summed in 64 bits so that large lengths cannot wrap. The total has to fit the 16-bit data
  // length field, and the same limit keeps Locator offsets below 0x10000.
  const uint64_t cbData64 = uint64_t{cbIndex} + cbA + cbB + cbRandom + cbSignature + cbCert +
                            (bExtended ? 1 + cbExtension : 0);
  if (cbA > kFieldMax || cbB > kFieldMax || cbSignature > kFieldMax || cbCert > kFieldMax || cbData64 > kFieldMax)
    return TESSEL_ERR_INPUT_LENGTH;
  const uint32_t cbData = static_cast<uint32_t>(cbData64);
  const uint32_t cbTotal = AUTH_AUTH2_HEADER_BYTES + cbData;
  Log_Print(LOG_CRYPT, "%s : %d : dwLength= %d ,  offsetof=%d ,len = %d \n", __FILE__, __LINE__,
            static_cast<int>(cbData), static_cast<int>(AUTH_AUTH2_HEADER_BYTES), static_cast<int>(cbTotal));
  BufferCheck check = CheckBufferLength(pbOut, pcbOut, cbTotal);
  if (!check.bWrite) return check.dwResult;

  memset(pbOut, 0, cbTotal);
  memcpy(pbOut, AUTH_TAG_CLIENT_AUTH2, AUTH_TAG_BYTES);
  // Counts the index, the pieces and the extension, but not the header. It is stored low byte
  // first, 0x0123 as 23 01, whatever the trace text below suggests.
  PutU16(pbOut + kA2DataLen, cbData);
  Log_Print(LOG_CRYPT, "%s : %d :  mhtons((WORD)dwLength) = %d  \n", __FILE__, __LINE__, static_cast<int>(cbData));
  PutU16(pbOut + kA2Version, dwVersion);
  PutU16(pbOut + kA2LenA, cbA);
  PutU16(pbOut + kA2LenB, cbB);
  PutU16(pbOut + kA2LenRandom, cbRandom);
  PutU16(pbOut + kA2LenSignature, cbSignature);
  PutU16(pbOut + kA2LenCert, cbCert);
  // Locator offsets count from here, behind the index. With cbA and cbB 0, a random of 20 bytes
  // and a signature of 64, the certificate starts at offset 84.
  uint8_t *pbArea = pbOut + AUTH_AUTH2_HEADER_BYTES + cbIndex;
  uint8_t *p = Append(pbArea, pbA, cbA);
  p = Append(p, pbB, cbB);
  p = Append(p, pbRandom, cbRandom);
  p = Append(p, pbSignature, cbSignature);
  uint8_t *pbCertCopy = p;
  p = Append(p, pbCert, cbCert);
  PutU32(pbOut + kA2SignAlg, dwSignAlgId);
  PutU32(pbOut + kA2Kind, dwKind);

  if (dwKind == AUTH_INDEX_KIND_CERT) {
    uint32_t rc = FillCertIndex(pbArea, pbCertCopy, cbCert, pbOut + AUTH_AUTH2_HEADER_BYTES);
    if (rc != 0) {
      memset(pbOut, 0, cbTotal);
      return rc;
    }
  }
  // p stands right behind the certificate here; one length byte, 0 or 16, is followed by as many
  // extension bytes.
  if (bExtended) {
    *p++ = static_cast<uint8_t>(cbExtension);
    Append(p, pbExtension, cbExtension);
  }
  // The checksum covers the whole message with its own field at zero, so a receiver has to clear
  // the field before computing it again. Nothing may be written to pbOut after the next line.
  PutU32(pbOut + kA2Checksum, 0);
  PutU32(pbOut + kA2Checksum, CalcCRC(pbOut, cbTotal));
  return 0;
}
