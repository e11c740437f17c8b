// The client side of the authentication exchange: the hello that records
// what was sent for the calling thread, and the answer to the server hello
// in both encodings.
#include <cstring>
#include <ctime>
#include <memory>

#include "cryptlib/algs/hash.h"
#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_auth/crypt_auth.h"
#include "cryptlib/crypt_ext/crypt_call.h"
#include "cryptlib/pkcs7_asn/pkcs7_msg.h"
#include "cryptlib/pkcs7_sign/pkcs7_sign.h"
#include "cryptlib/x509/x509.h"
#include "platform/platform.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

// Runs the client's half of the authentication exchange on a token handle. Crypt_ClientHello
// passes to the backend's slot or to DoClientHello, which encodes a hello from the token's signing
// certificate and records it with ClientList_InsertItem. Crypt_ClientAuthEx, unless its own slot
// is filled, chooses by the tag at the start of the server hello between DoClientAuth2 for the
// binary form and DoClientAuth for the DER form. Both fetch the record of the calling thread,
// build the reply and leave the session key in their copy of the record, from where it goes to the
// caller.
constexpr uint32_t kCertSigning = 2;
constexpr uint32_t kKeySpecSign = 2;
constexpr uint32_t kSpecCert = 0x20;  // the public-key information is a certificate
constexpr uint32_t kCertBuffer = 2048;
constexpr uint32_t kSignatureBuffer = 256;
constexpr uint32_t kDataTypeCert = 3;
constexpr uint32_t kErrKeyAlgUnknown = 0x69;

constexpr uint32_t kAlgRsa = 1;
constexpr uint32_t kAlgSm2 = 0x10;
constexpr uint32_t kAlgEcc = 0x1040;
constexpr uint32_t kSignSha1Rsa = 6;
constexpr uint32_t kSignMd5Rsa = 5;
constexpr uint32_t kSignSm2Sm3 = 0x17;

// Client hellos of version 3 carry a random and no key exchange.
constexpr uint32_t kHelloVersionPlain = 3;
constexpr uint32_t kHelloVersionKeyx = 1;

// Crypt_SignData and Crypt_EnvelopData: the data inside, with the signer's
// certificate unless the caller asks otherwise.
constexpr uint32_t kSignAttachedWithCert = 3;
constexpr uint32_t kSignAttached = 1;

struct MsgFree {
  void operator()(Pkcs7Msg *p) const { PKCS7_MsgFree(p); }
};
using MsgPtr = std::unique_ptr<Pkcs7Msg, MsgFree>;

struct BlockFree {
  void operator()(uint8_t *p) const { Mem_Free(&p); }
};
using Block = std::unique_ptr<uint8_t, BlockFree>;

struct TbsFree {
  void operator()(AsnTBSCert *p) const { Mem_Free(&p); }
};
using TbsPtr = std::unique_ptr<AsnTBSCert, TbsFree>;

// Wipes a buffer that held key material when it goes out of scope.
class Wipe {
 public:
  // Declare it after the buffer it guards: locals are destroyed in reverse order, so the wipe then
  // runs while the buffer still exists, on early returns too.
  Wipe(void *p, size_t cb) : p_(p), cb_(cb) {}
  ~Wipe() { Mem_Cleanse(p_, cb_); }
  Wipe(const Wipe &) = delete;
  Wipe &operator=(const Wipe &) = delete;

 private:
  void *p_;
  size_t cb_;
};

// The key exchange without signature is one exact value and passes unchanged; other values
// silently lose everything above their two low bits.
uint32_t ReduceFlags(uint32_t dwFlags) { return dwFlags == AUTH_FLAGS_KEYX_UNSIGNED ? dwFlags : dwFlags & 3; }

// The token's signing certificate, decoded, with its key algorithm.
struct SigningCert {
  Block der;
  uint32_t cb = 0;
  TbsPtr tbs;
  uint32_t dwPkAlgId = 0;
};

uint32_t ReadSigningCert(HPROV hProv, SigningCert *out) {
  uint8_t *buf = nullptr;
  uint32_t rc = Mem_Alloc(&buf, kCertBuffer);
  if (rc != 0) return rc;
  out->der.reset(buf);
  out->cb = kCertBuffer;
  rc = Crypt_ReadCert(hProv, kCertSigning, buf, &out->cb);
  if (rc != 0) return rc;
  AsnTBSCert *tbs = nullptr;
  rc = Cert_DecodeCertInfo(buf, out->cb, &tbs);
  // Taken over before rc is looked at, so that whatever the decoder allocated is released on
  // failure too.
  out->tbs.reset(tbs);
  if (rc != 0) return rc;
  return Cert_GetPkAlgId(&tbs->PKInfo, &out->dwPkAlgId);
}

// The time as a 32-bit count of seconds, little-endian.
void PutTime(uint8_t *p) {
  // The count is cut to 32 bits; 0x01020304 becomes the bytes 04 03 02 01.
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(now >> (8 * i));
}

// The parts of a DER server hello, in zero-filled buffers of the sizes the
// exchange uses.
struct ServerHelloParts {
  uint8_t sRandom[AUTH_RANDOM_BYTES] = {};
  // Like the other cb fields and cSuites, this starts as the capacity and becomes the actual
  // length in ServerHello_Decode. Shorter parts keep zero bytes at their end.
  uint32_t cbSRandom = sizeof sRandom;
  uint8_t cRandom[AUTH_RANDOM_BYTES] = {};
  uint32_t cbCRandom = sizeof cRandom;
  uint8_t sessionId[AUTH_SESSION_ID_BYTES] = {};
  uint32_t cbSessionId = sizeof sessionId;
  Block keyxCert;
  uint32_t cbKeyxCert = AUTH_KEYX_CERT_MAX;
  uint32_t suites[AUTH_CIPHER_SUITES_MAX] = {};
  uint32_t cSuites = AUTH_CIPHER_SUITES_MAX;
};

// Decodes the PKCS#7 message, checks its signature when it has signers,
// and decodes the server hello it carries.
uint32_t ReadServerHello(HPROV hProv, const uint8_t *pbMsg, uint32_t cbMsg, ServerHelloParts *parts,
                         uint32_t *pcSigners) {
  Pkcs7Msg *raw = nullptr;
  uint32_t rc = PKCS7_MsgDecode(pbMsg, cbMsg, DER_FLAG_NOCOPY, &raw);
  // raw is taken over even when decoding failed. msg has to live until the end of the function,
  // because the content is fetched by pointer and not copied.
  MsgPtr msg(raw);
  if (rc != 0) return rc;
  const uint8_t *pbContent = nullptr;
  uint32_t cbContent = 0;
  rc = PKCS7_MsgGetParam(msg.get(), PKCS7_PARAM_CONTENT, 0, PKCS7_PARAM_BY_POINTER, &pbContent, &cbContent);
  if (rc != 0) return rc;
  uint32_t cSigners = 0;
  uint32_t cb = sizeof cSigners;
  rc = PKCS7_MsgGetParam(msg.get(), PKCS7_PARAM_SIGNER_COUNT, 0, 0, &cSigners, &cb);
  if (rc != 0) return rc;
  *pcSigners = cSigners;
  // A message without signers skips this step; *pcSigners lets DoClientAuth refuse it when the
  // hello carried a random.
  if (cSigners > 0) {
    rc = Crypt_VerifySignedData(hProv, pbMsg, cbMsg, 0, pbContent, cbContent, nullptr, 0);
    if (rc != 0) return rc;
  }
  if (pbContent == nullptr) return TESSEL_ERR_INPUT_DATA;
  uint8_t *cert = nullptr;
  rc = Mem_Alloc(&cert, AUTH_KEYX_CERT_MAX);
  if (rc != 0) return rc;
  parts->keyxCert.reset(cert);
  return ServerHello_Decode(pbContent, cbContent, parts->sRandom, &parts->cbSRandom, parts->cRandom,
                            &parts->cbCRandom, parts->sessionId, &parts->cbSessionId, cert, &parts->cbKeyxCert,
                            parts->suites, &parts->cSuites);
}

// The session key: MD5 of K XOR bytes 4 to 19 of the server random.
uint32_t DeriveSessionKey(const uint8_t *pbK, const uint8_t *pbSRandom, uint8_t *pbKey) {
  uint8_t mixed[AUTH_SESSION_KEY_BYTES];
  Wipe wipe(mixed, sizeof mixed);
  // Byte 0 of K meets byte 4 of the server random and byte 15 meets byte 19, so the first four
  // bytes of the random take no part.
  for (uint32_t i = 0; i < AUTH_SESSION_KEY_BYTES; i++) mixed[i] = pbK[i] ^ pbSRandom[4 + i];
  uint32_t cb = AUTH_SESSION_KEY_BYTES;
  return Hash_Compute(mixed, sizeof mixed, HASH_MD5, pbKey, &cb);
}

uint32_t CheckedHandle(HPROV hProv, void **ph) {
  *ph = hProv;
  return IsValidProv(ph);
}

}  // namespace

// An algorithm of 0 asks the token for that of its signing key, and stays 0 when this fails. Key
// algorithm 1 then gives 6, the signature algorithms 5 and 6 pass unchanged, and whatever is left,
// 0x10, 0x1040 and 0 included, gives 0x17.
uint32_t Auth_SignAlgId(HPROV hProv, uint32_t dwPkAlgId) {
  if (dwPkAlgId == 0 && Crypt_GetProvPkAlgId(hProv, kKeySpecSign, &dwPkAlgId, nullptr) != 0) dwPkAlgId = 0;
  if (dwPkAlgId == kAlgRsa) return kSignSha1Rsa;
  if (dwPkAlgId == kSignMd5Rsa || dwPkAlgId == kSignSha1Rsa) return dwPkAlgId;
  return kSignSm2Sm3;
}

uint32_t Crypt_GetPkAlgId(const uint8_t *pbData, uint32_t cbData, uint32_t nDataType, uint32_t *pdwPkAlgId) {
  if (pdwPkAlgId == nullptr) return TESSEL_ERR_COMMAND_PARAMETER;
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_GetPkAlgId", "  nDataType=%d\n", static_cast<int>(nDataType));
  *pdwPkAlgId = 0;
  uint32_t rc = 0;
  // Only certificates are accepted as data type. *pdwPkAlgId was set to 0 above and stays so on
  // failure.
  if (nDataType != kDataTypeCert || pbData == nullptr) {
    rc = TESSEL_ERR_COMMAND_PARAMETER;
  } else {
    // An elliptic-curve key is reported as SM2: 0x1040 becomes 0x10, while other readable values
    // pass unchanged.
    const uint32_t alg = Cert_GetKeyAlgId(pbData, cbData);
    if (alg == CERT_KEY_ALG_UNREADABLE)
      rc = kErrKeyAlgUnknown;
    else
      *pdwPkAlgId = alg == kAlgEcc ? kAlgSm2 : alg;
  }
  Log_Call(LOG_CRYPT, rc, LOG_EXIT, "Crypt_GetPkAlgId", " dwPkAlgId=0x%x\n", *pdwPkAlgId);
  return rc;
}

uint32_t DoClientHello(HPROV hProv, uint32_t dwFlags, const uint8_t *pbSessionIdSource, uint8_t *pbHello,
                       uint32_t *pcbHello) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "DoClientHello", "  hProv:%p\n", static_cast<void *>(hProv));
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("DoClientHello", rc);
  dwFlags = ReduceFlags(dwFlags);
  if (hProv->dwProvType == PROV_TAKEOVER) return rc;

  uint8_t random[AUTH_RANDOM_BYTES] = {};
  if (dwFlags & AUTH_FLAG_RANDOM) {
    // Bytes 4 to 19 come from Crypt_GenRandom, and bytes 0 to 3 then receive the time.
    rc = Crypt_GenRandom(hProv, 16, random + 4);
    if (rc != 0) return rc;
    PutTime(random);
  }
  uint8_t sessionId[AUTH_SESSION_ID_BYTES] = {};
  if (pbSessionIdSource != nullptr) memcpy(sessionId, pbSessionIdSource, sizeof sessionId);

  SigningCert cert;
  rc = ReadSigningCert(hProv, &cert);
  if (rc != 0) return rc;
  // When the random is the only flag, the platform generator overwrites all of it, time included.
  // This has to happen before encoding, since the sent bytes and the recorded ones must agree.
  if (dwFlags == AUTH_FLAG_RANDOM && Plat_RandomBytes(random, sizeof random) != 0) return rc = TESSEL_ERR_CALL_FAILED;

  const uint32_t suites[2] = {cert.dwPkAlgId, AUTH_DEFAULT_SUITE};
  // Flags 0 and 1 give version 3, larger values version 1.
  const uint32_t dwVersion = dwFlags <= 1 ? kHelloVersionPlain : kHelloVersionKeyx;
  const AsnTBSCert &t = *cert.tbs;
  rc = ClientHello_Encode(dwVersion, t.Issuer.pb, t.Issuer.cb, t.SerialNum.pb, t.SerialNum.cb,
                          (dwFlags & AUTH_FLAG_RANDOM) ? random : nullptr,
                          (dwFlags & AUTH_FLAG_RANDOM) ? AUTH_RANDOM_BYTES : 0,
                          (dwFlags & AUTH_FLAG_KEYX) ? sessionId : nullptr,
                          (dwFlags & AUTH_FLAG_KEYX) ? AUTH_SESSION_ID_BYTES : 0, suites, 2, pbHello, pcbHello);
  // A hello that could not be encoded leaves no record behind.
  if (rc != 0) return rc;

  // The record is complete before it is shared: from the insertion on the
  // list may drop it at any time.
  ClientInfo *pInfo = nullptr;
  rc = Mem_Alloc(&pInfo, sizeof *pInfo);
  if (rc != 0) return rc;
  pInfo->dwFlags = dwFlags;
  pInfo->dwThreadId = Plat_ThreadId();
  // The tail holds bytes 4 to 19 and the head bytes 0 to 3: DoClientAuth compares both,
  // DoClientAuth2 the tail only.
  memcpy(pInfo->randomTail, random + 4, sizeof pInfo->randomTail);
  memcpy(pInfo->sessionId, sessionId, sizeof pInfo->sessionId);
  memcpy(pInfo->randomHead, random, sizeof pInfo->randomHead);
  // pInfo must not be touched after this call. Only running out of memory counts as a failure;
  // other results of the insertion are dropped.
  if (ClientList_InsertItem(pInfo) == TESSEL_ERR_MEMORY) rc = TESSEL_ERR_MEMORY;
  return rc;
}

uint32_t Crypt_ClientHello(HPROV hProv, uint32_t dwFlags, uint8_t *pbHello, uint32_t *pcbHello) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_ClientHello", "  hProv:%p\n", static_cast<void *>(hProv));
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_ClientHello", rc);
  try {
    void *h = nullptr;
    rc = CheckedHandle(hProv, &h);
    if (rc != 0) return rc = TESSEL_ERR_NOT_OPEN;
    // A backend that fills this slot handles the hello itself, and nothing is recorded here.
    // Crypt_ClientAuthEx makes the same choice with its own slot, so a backend has to fill both or
    // neither.
    if (hProv->dwProvType == PROV_TAKEOVER || hProv->pFuncList[CRYPT_SLOT_CLIENT_HELLO] != nullptr)
      return rc = Crypt_CallSlot<PFN_Crypt_ClientHello>(hProv, CRYPT_SLOT_CLIENT_HELLO, h, dwFlags, pbHello,
                                                         pcbHello);
    return rc = DoClientHello(hProv, dwFlags, nullptr, pbHello, pcbHello);
  } catch (...) {
    // Exceptions end here and are reported as lack of memory, whatever they were.
    return rc = TESSEL_ERR_MEMORY;
  }
}

uint32_t DoClientAuth(HPROV hProv, ClientInfo *pInfo, const uint8_t *pbServerHello, uint32_t cbServerHello,
                      uint8_t *pbAuth, uint32_t *pcbAuth) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "DoClientAuth", "  hProv:%p\n", static_cast<void *>(hProv));
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("DoClientAuth", rc);
  // The length argument carries a flag above its low 16 bits, which has to be read before the mask
  // removes it: 0x10200 means 0x200 bytes and an answer without the certificate.
  const uint32_t dwSignFlags = (cbServerHello & AUTH_LEN_FLAG_NO_CERT) ? kSignAttached : kSignAttachedWithCert;
  cbServerHello &= 0xFFFF;
  if (hProv->dwProvType == PROV_TAKEOVER) return rc;

  // Fills the caller's empty record with what this thread's hello stored; without such a hello the
  // exchange fails.
  if (!ClientList_Take(Plat_ThreadId(), pInfo)) return rc = TESSEL_ERR_AUTH_FAILED;

  ServerHelloParts parts;
  uint32_t cSigners = 0;
  rc = ReadServerHello(hProv, pbServerHello, cbServerHello, &parts, &cSigners);
  if (rc != 0) return rc;
  const uint32_t dwSymAlg = CipherSuite_Choose(parts.suites, parts.cSuites);
  const uint32_t dwSignAlg = Auth_SignAlgId(hProv, 0);

  if (pInfo->dwFlags & AUTH_FLAG_RANDOM) {
    // A hello with a random demands a signed answer that returns all 20 bytes of it.
    // ReadServerHello has already checked any signature, so only its absence is left to test here.
    if (cSigners == 0 || parts.cbCRandom == 0 || memcmp(parts.cRandom, pInfo->randomHead, 4) != 0 ||
        memcmp(parts.cRandom + 4, pInfo->randomTail, 16) != 0)
      return rc = TESSEL_ERR_AUTH_FAILED;
  }

  // Shorter values of the server leave zero bytes in their part of the block.
  uint8_t block[AUTH_KEYX_BLOCK_BYTES] = {};
  Wipe wipeBlock(block, sizeof block);
  // The block is laid out as session id, server random and K. K starts at AUTH_SIGN_BLOCK_BYTES,
  // so signing only that many bytes leaves it out.
  memcpy(block, parts.sessionId, AUTH_SESSION_ID_BYTES);
  memcpy(block + AUTH_SESSION_ID_BYTES, parts.sRandom, AUTH_RANDOM_BYTES);
  memcpy(pInfo->sessionId, parts.sessionId, AUTH_SESSION_ID_BYTES);

  // Key exchange needs the flag as well as a session id and a certificate from the server; if one
  // is missing, the answer is only signed and the session key is zero.
  if ((pInfo->dwFlags & AUTH_FLAG_KEYX) && parts.cbSessionId != 0 && parts.cbKeyxCert != 0) {
    uint8_t *k = block + AUTH_SIGN_BLOCK_BYTES;
    rc = Crypt_GenRandom(hProv, AUTH_SESSION_KEY_BYTES, k);
    if (rc != 0) return rc;
    const uint32_t dwEnvSignAlg = (pInfo->dwFlags & AUTH_FLAG_NO_SIGN) ? 0 : dwSignAlg;
    // The block holds the session key's secret half: it is not traced.
    rc = Crypt_EnvelopSecret(hProv, block, AUTH_KEYX_BLOCK_BYTES, dwSymAlg, parts.keyxCert.get(),
                             parts.cbKeyxCert, dwEnvSignAlg, nullptr, dwSignFlags, pbAuth, pcbAuth);
    // K is new on each call, so the session key matches only the message made by the same call.
    if (rc == 0) rc = DeriveSessionKey(k, parts.sRandom, pInfo->sessionKey);
    return rc;
  }
  rc = Crypt_SignData(hProv, block, AUTH_SIGN_BLOCK_BYTES, dwSignAlg, nullptr, dwSignFlags, pbAuth, pcbAuth);
  memset(pInfo->sessionKey, 0, sizeof pInfo->sessionKey);
  return rc;
}

uint32_t DoClientAuth2(HPROV hProv, ClientInfo *pInfo, const uint8_t *pbServerHello, uint32_t cbServerHello,
                       uint8_t *pbAuth, uint32_t *pcbAuth) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "DoClientAuth2", "  hProv:%p\n", static_cast<void *>(hProv));
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("DoClientAuth2", rc);
  if (hProv->dwProvType == PROV_TAKEOVER) return rc;

  const uint32_t dwThreadId = Plat_ThreadId();
  Log_Print(LOG_CRYPT, "  dwThreadId:%u \n", dwThreadId);
  if (!ClientList_Take(dwThreadId, pInfo)) return rc = TESSEL_ERR_AUTH_FAILED;
  Log_Print(LOG_CRYPT, "  find it! \n");

  ServerHello2View view;
  // The mask drops the certificate flag, which has no effect in this form: ClientAuth2_Build is
  // given the certificate in either case. The view points into pbServerHello.
  rc = ServerHello2_Parse(pbServerHello, cbServerHello & 0xFFFF, &view);
  if (rc != 0) return rc;

  if (pInfo->dwFlags & AUTH_FLAG_RANDOM) {
    // The upper half of a signature algorithm selects verification
    // shortcuts that a server must not choose.
    if ((view.dwSignAlgId >> 16) != 0) return rc = TESSEL_ERR_AUTH_FAILED;
    // The comparison below reads up to byte 19, so a shorter field has to be refused first. This
    // also covers a hello without a client random, whose later fields ServerHello2_Parse leaves
    // null.
    if (view.cbField[HELLO2_CLIENT_RANDOM] < AUTH_RANDOM_BYTES) return rc = TESSEL_ERR_AUTH_FAILED;
    // The signature covers the returned client random and is checked with the certificate that the
    // hello itself brings. Bytes 4 to 19 must then equal those sent; the first four are not
    // compared.
    if (Crypt_VerifySign(hProv, view.pbField[HELLO2_CLIENT_RANDOM], view.cbField[HELLO2_CLIENT_RANDOM],
                         view.dwSignAlgId, kSpecCert, view.pbField[HELLO2_SIGNATURE], view.cbField[HELLO2_SIGNATURE],
                         view.pbField[HELLO2_CERT], view.cbField[HELLO2_CERT]) != 0 ||
        memcmp(view.pbField[HELLO2_CLIENT_RANDOM] + 4, pInfo->randomTail, 16) != 0)
      return rc = TESSEL_ERR_AUTH_FAILED;
  }

  SigningCert cert;
  rc = ReadSigningCert(hProv, &cert);
  if (rc != 0) return rc;
  const uint32_t dwSignAlg = Auth_SignAlgId(hProv, cert.dwPkAlgId);

  // The first 20 bytes of the server random; a shorter one is padded with
  // zero bytes.
  uint8_t challenge[AUTH_RANDOM_BYTES] = {};
  const uint32_t cbServerRandom = view.cbField[HELLO2_SERVER_RANDOM];
  if (cbServerRandom != 0)
    memcpy(challenge, view.pbField[HELLO2_SERVER_RANDOM],
           cbServerRandom < AUTH_RANDOM_BYTES ? cbServerRandom : AUTH_RANDOM_BYTES);
  uint8_t signature[kSignatureBuffer];
  uint32_t cbSignature = sizeof signature;
  // The signature covers AUTH_RANDOM_BYTES bytes, padding included, so a receiver has to pad a
  // short random the same way to check it.
  rc = Crypt_Sign(hProv, challenge, AUTH_RANDOM_BYTES, dwSignAlg, kKeySpecSign, signature, &cbSignature);
  if (rc != 0) return rc;
  // The server random goes in at full length: from version 3 on, exactly 16 bytes beyond
  // AUTH_RANDOM_BYTES come back as the extension, though the signature does not cover them.
  rc = ClientAuth2_Build(view.wVersion, nullptr, 0, nullptr, 0, view.pbField[HELLO2_SERVER_RANDOM], cbServerRandom,
                         dwSignAlg, AUTH_INDEX_KIND_CERT, signature, cbSignature, cert.der.get(), cert.cb, pbAuth,
                         pcbAuth);
  memset(pInfo->sessionKey, 0, sizeof pInfo->sessionKey);
  return rc;
}

uint32_t Crypt_ClientAuthEx(HPROV hProv, const uint8_t *pbServerHello, uint32_t cbServerHello, uint8_t *pbAuth,
                            uint32_t *pcbAuth, uint8_t *pbSessionKey, uint32_t *pcbSessionKey) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_ClientAuthEx", "  hProv:%p\n", static_cast<void *>(hProv));
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_ClientAuthEx", rc);
  try {
    if (pbServerHello == nullptr) return rc = TESSEL_ERR_INPUT_DATA;
    // The tag comparisons below read AUTH_TAG_BYTES bytes, so shorter input has to stop here. The
    // mask keeps the certificate flag from counting as length.
    if ((cbServerHello & 0xFFFF) < AUTH_TAG_BYTES) return rc = TESSEL_ERR_INPUT_LENGTH;
    void *h = nullptr;
    rc = CheckedHandle(hProv, &h);
    if (rc != 0) return rc = TESSEL_ERR_NOT_OPEN;
    if (hProv->dwProvType == PROV_TAKEOVER || hProv->pFuncList[CRYPT_SLOT_CLIENT_AUTH_EX] != nullptr)
      return rc = Crypt_CallSlot<PFN_Crypt_ClientAuthEx>(hProv, CRYPT_SLOT_CLIENT_AUTH_EX, h, pbServerHello,
                                                          cbServerHello, pbAuth, pcbAuth);
    ClientInfo info{};
    Wipe wipe(&info, sizeof info);
    // This tag is recognised only to be refused; without the test such a message would be taken
    // for DER.
    if (memcmp(pbServerHello, AUTH_TAG_SERVER_HELLO4, AUTH_TAG_BYTES) == 0) return rc = TESSEL_ERR_DATA_FORMAT;
    if (memcmp(pbServerHello, AUTH_TAG_SERVER_HELLO2, AUTH_TAG_BYTES) == 0)
      rc = DoClientAuth2(hProv, &info, pbServerHello, cbServerHello, pbAuth, pcbAuth);
    else
      rc = DoClientAuth(hProv, &info, pbServerHello, cbServerHello, pbAuth, pcbAuth);
    // The session key is handed out only after a complete answer; a failing copy fails the call
    // although the answer has already been built.
    if (rc == 0) rc = CheckAndCopyData(pbSessionKey, pcbSessionKey, info.sessionKey, sizeof info.sessionKey);
    return rc;
  } catch (...) {
    return rc = TESSEL_ERR_MEMORY;
  }
}
