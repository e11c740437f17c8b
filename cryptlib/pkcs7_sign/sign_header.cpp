// The signature with header: a 190-byte record of a 62-byte header (type,
// signer identifier, header field, time, signer serial number) and a
// 128-byte RSA signature over a block holding the header and the payload.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "cryptlib/algs/hash.h"
#include "cryptlib/algs/pkcs1.h"
#include "cryptlib/algs/rsa_pkcs1.h"
#include "cryptlib/crypt_api.h"
#include "cryptlib/crypt_cert/crypt_cert.h"
#include "cryptlib/crypt_ext/crypt_call.h"
#include "cryptlib/pkcs7_sign/pkcs7_sign.h"
#include "cryptlib/x509/x509.h"
#include "platform/platform.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

constexpr uint32_t kKeySpecSign = 2;
constexpr uint32_t kSignRaw = 2;      // RSA without hashing
constexpr uint32_t kSignSm2Sm3 = 0x17;
constexpr uint32_t kSpecRaw = 0x40;
constexpr uint32_t kSpecCaUser = 0x60;
constexpr uint32_t kErrSerialLength = 0x69;
constexpr uint32_t kCertMax = 2048;
constexpr uint32_t kSerialMax = 20;
constexpr uint32_t kPubKeyMax = 128;

// Record layout.
constexpr uint32_t kOffUid = 1;
constexpr uint32_t kUidBytes = 16;
constexpr uint32_t kOffField = 17;
constexpr uint32_t kFieldBytes = 22;
constexpr uint32_t kOffTime = 39;
constexpr uint32_t kTimeBytes = 17;
constexpr uint32_t kOffSerial = 56;
constexpr uint32_t kSerialBytes = 6;
constexpr uint32_t kShortPayload = 16;
constexpr uint32_t kLongPayload = 65;
constexpr uint32_t kDigestInfoPayload = HEADER_BYTES + kShortPayload;
constexpr uint32_t kPadBytes = 48;  // the 0xFF run of the short block

// One row per cmd: the input prefix before the payload, the header's type
// byte and whether the 22-byte header field comes from the input.
struct HeaderCmd {
  uint8_t bCmd;
  uint32_t cbPrefix;
  uint8_t bType;
  bool bFieldFromInput;
};
constexpr HeaderCmd kCmds[] = {
    {0x80, 2, '1', false}, {0x81, 2, '2', false}, {0x82, 24, '3', true},
    {0x83, 24, '3', true}, {0x84, 24, '4', true}, {0x85, 24, '4', true},
};

const HeaderCmd *FindCmd(uint32_t dwFlags) {
  const uint32_t cmd = (dwFlags >> 16) & 0xFF;
  for (const HeaderCmd &c : kCmds)
    if (c.bCmd == cmd) return &c;
  return nullptr;
}

// The signer identity of the last header signature: serial number (packed)
// and subject unique identifier, with the handle, key kind and
// certificate they were read from. The certificate is compared too, so
// that a new device opened at the address of a closed one is read afresh.
struct SignerIdentity {
  HPROV hProv = nullptr;
  uint32_t dwKeySpec = 0;
  uint8_t cert[kCertMax];
  uint32_t cbCert = 0;
  uint8_t serial[kSerialBytes];
  uint8_t uid[kUidBytes];
};
std::mutex gIdentityMutex;
SignerIdentity gIdentity;

// Packs a 6- or 8-byte serial number into the record's six bytes.
uint32_t PackSerial(const uint8_t *pbSerial, uint32_t cbSerial, uint8_t *pbOut) {
  if (cbSerial == kSerialBytes) {
    memcpy(pbOut, pbSerial, kSerialBytes);
    return 0;
  }
  if (cbSerial != 8) return kErrSerialLength;
  pbOut[0] = static_cast<uint8_t>(((pbSerial[0] & 0x0F) << 4) | (pbSerial[1] & 0x0F));
  memcpy(pbOut + 1, pbSerial + 3, 5);
  return 0;
}

// Fills the identity part of the header (identifier and serial number),
// reading the certificate's fields only when the signer changed.
uint32_t SignerFields(HPROV hProv, uint32_t dwKeySpec, uint8_t *pbHeader) {
  uint8_t cert[kCertMax];
  uint32_t cbCert = sizeof cert;
  uint32_t rc = Crypt_ReadCert(hProv, dwKeySpec, cert, &cbCert);
  if (rc != 0) return rc;
  if (cbCert > sizeof cert) return TESSEL_ERR_BUFFER_TOO_SMALL;
  std::lock_guard<std::mutex> lock(gIdentityMutex);
  SignerIdentity &id = gIdentity;
  if (id.hProv != hProv || id.dwKeySpec != dwKeySpec || id.cbCert != cbCert || memcmp(id.cert, cert, cbCert) != 0) {
    id.hProv = nullptr;
    uint8_t serial[kSerialMax];
    uint32_t cbSerial = sizeof serial;
    uint8_t uid[CERT_SUBJECT_UID_BUFFER] = {};
    rc = Cert_GetCertInfoEx2(cert, cbCert, nullptr, serial, &cbSerial, nullptr, nullptr, nullptr, nullptr, uid,
                             nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rc != 0) return rc;
    Log_Dump(LOG_CRYPT, "sn:", serial, cbSerial);
    Log_Dump(LOG_CRYPT, "uid:", uid, kUidBytes);
    rc = PackSerial(serial, cbSerial, id.serial);
    if (rc != 0) return rc;
    memcpy(id.uid, uid, kUidBytes);
    memcpy(id.cert, cert, cbCert);
    id.cbCert = cbCert;
    id.dwKeySpec = dwKeySpec;
    id.hProv = hProv;
  }
  memcpy(pbHeader + kOffUid, id.uid, kUidBytes);
  memcpy(pbHeader + kOffSerial, id.serial, kSerialBytes);
  return 0;
}

void FormatTime(uint8_t *pbOut) {
  PlatLocalTime t{};
  Plat_LocalTime(&t);
  char text[32];
  snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  memcpy(pbOut, text, kTimeBytes);
}

// The block that is signed: for a 16-byte payload 01, 48 bytes FF, 00,
// header, payload; for a 65-byte payload 00, header, payload.
void BuildBlock(const uint8_t *pbHeader, const uint8_t *pbPayload, uint32_t cbPayload, uint8_t *pbBlock) {
  uint32_t off = 0;
  if (cbPayload == kShortPayload) {
    pbBlock[off++] = 0x01;
    memset(pbBlock + off, 0xFF, kPadBytes);
    off += kPadBytes;
  }
  pbBlock[off++] = 0x00;
  memcpy(pbBlock + off, pbHeader, HEADER_BYTES);
  memcpy(pbBlock + off + HEADER_BYTES, pbPayload, cbPayload);
}

uint32_t SignWork(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwKeySpec, uint32_t dwFlags,
                  uint8_t *pbOut, uint32_t *pcbOut) {
  const HeaderCmd *cmd = FindCmd(dwFlags);
  if (cmd == nullptr) return TESSEL_ERR_PARAMETER;
  if (pbData == nullptr || cbData < cmd->cbPrefix) return TESSEL_ERR_INPUT_LENGTH;
  const uint8_t *pbPayload = pbData + cmd->cbPrefix;
  const uint32_t cbPayload = cbData - cmd->cbPrefix;
  if (cbPayload != kShortPayload && cbPayload != kLongPayload) return TESSEL_ERR_INPUT_LENGTH;

  uint8_t record[HEADER_RECORD_BYTES] = {};
  uint32_t rc = SignerFields(hProv, dwKeySpec, record);
  if (rc != 0) return rc;
  record[0] = cmd->bType;
  if (cmd->bFieldFromInput)
    memcpy(record + kOffField, pbData + 2, kFieldBytes);
  else
    memset(record + kOffField, '0', kFieldBytes);
  FormatTime(record + kOffTime);

  uint8_t block[HEADER_SIGNATURE_BYTES];
  BuildBlock(record, pbPayload, cbPayload, block);
  uint32_t cbSig = HEADER_SIGNATURE_BYTES;
  rc = Crypt_SignHash(hProv, block, sizeof block, kSignRaw, dwKeySpec, record + HEADER_BYTES, &cbSig);
  if (rc != 0) return rc;
  rc = CheckAndCopyData(pbOut, pcbOut, record, sizeof record);
  if (rc == 0 && pbOut != nullptr) Log_Dump(LOG_CRYPT, "Signature:", pbOut, sizeof record);
  return rc;
}

// The RSA check when the recovered block is a PKCS#1 signature block: its
// DigestInfo holds the payload's digest, the payload itself, or the header
// and a 16-byte payload.
uint32_t CheckDigestInfo(const uint8_t *pbRecord, const uint8_t *pbInfo, uint32_t cbInfo, const uint8_t *pbData,
                         uint32_t cbData) {
  Log_Dump(LOG_CRYPT, "DigestInfo", pbInfo, cbInfo);
  uint32_t hashAlg = 0;
  uint8_t digest[HEADER_SIGNATURE_BYTES];
  uint32_t cbDigest = sizeof digest;
  uint32_t rc = PKCS1_DecodeDigestInfo(pbInfo, cbInfo, &hashAlg, digest, &cbDigest);
  if (rc != 0) {
    Log_Print(LOG_CRYPT, "PKCS1_DecodeDigestInfo error=0x%x", rc);
    return TESSEL_ERR_SIGNATURE;
  }
  Log_Dump(LOG_CRYPT, "hash1", digest, cbDigest);
  if (cbDigest == cbData && memcmp(digest, pbData, cbData) == 0) return 0;
  if (cbDigest == kDigestInfoPayload) {
    if (memcmp(digest, pbRecord, HEADER_BYTES) != 0) return TESSEL_ERR_SIGNATURE;
    // The block holds a 16-byte payload: other data that merely start with
    // it are not what was signed.
    if (cbData != kShortPayload || memcmp(digest + HEADER_BYTES, pbData, kShortPayload) != 0) return TESSEL_ERR_VERIFY;
    return 0;
  }
  if (hashAlg != HASH_SHA1 && hashAlg != HASH_MD5) return TESSEL_ERR_ALG_ID;
  uint8_t hash[64];
  uint32_t cbHash = sizeof hash;
  rc = Hash_Compute(pbData, cbData, hashAlg, hash, &cbHash);
  if (rc != 0) return rc;
  Log_Dump(LOG_CRYPT, "hash", hash, cbHash);
  if (cbHash != cbDigest) return TESSEL_ERR_SIGNATURE;
  return memcmp(hash, digest, cbHash) == 0 ? 0 : TESSEL_ERR_VERIFY;
}

// The RSA check when the recovered block is the record's own format.
uint32_t CheckCustomBlock(const uint8_t *pbRecord, const uint8_t *pbBlock, uint32_t cbBlock, const uint8_t *pbData,
                          uint32_t cbData) {
  uint32_t off = 1;
  if (cbData == kShortPayload) {
    if (pbBlock[0] != 0x01 || pbBlock[1 + kPadBytes] != 0x00) return TESSEL_ERR_SIGNATURE;
    for (uint32_t i = 1; i <= kPadBytes; ++i)
      if (pbBlock[i] != 0xFF) return TESSEL_ERR_SIGNATURE;
    off = 2 + kPadBytes;
  }
  if (memcmp(pbBlock + off, pbRecord, HEADER_BYTES) != 0) return TESSEL_ERR_SIGNATURE;
  off += HEADER_BYTES;
  // The payload is what the block holds, no more (a longer one cannot
  // match) and no less (a prefix of the signed payload is not it).
  if (cbData != cbBlock - off) return TESSEL_ERR_VERIFY;
  return memcmp(pbBlock + off, pbData, cbData) == 0 ? 0 : TESSEL_ERR_VERIFY;
}

uint32_t VerifyRsa(const uint8_t *pbRecord, const uint8_t *pbKey, uint32_t cbKey, const uint8_t *pbData,
                   uint32_t cbData) {
  uint8_t block[RSA_MAX_MODULUS_BYTES];
  uint32_t cbBlock = HEADER_SIGNATURE_BYTES;
  if (cbKey != HEADER_SIGNATURE_BYTES) return TESSEL_ERR_SIGNATURE;
  uint32_t rc = RSA_PublicOp(pbRecord + HEADER_BYTES, block, &cbBlock, pbKey, cbKey, nullptr, 0);
  if (rc != 0) return rc;
  Log_Dump(LOG_CRYPT, "TBsign", block, cbBlock);
  uint32_t blockType = 0;
  uint8_t info[HEADER_SIGNATURE_BYTES];
  uint32_t cbInfo = sizeof info;
  if (PKCS1_DecodeEncryptionBlock(block, cbBlock, &blockType, info, &cbInfo) == 0 && blockType == 1)
    return CheckDigestInfo(pbRecord, info, cbInfo, pbData, cbData);
  return CheckCustomBlock(pbRecord, block, cbBlock, pbData, cbData);
}

uint32_t VerifyWork(HPROV hProv, const uint8_t *pbSignedData, uint32_t cbSignedData, uint32_t dwFlags,
                    const uint8_t *pbData, uint32_t cbData, const uint8_t *pbCert, uint32_t cbCert,
                    uint8_t *pbSignerCert, uint32_t *pcbSignerCert) {
  if (pbSignedData == nullptr || cbSignedData != HEADER_RECORD_BYTES) return TESSEL_ERR_DATA_LENGTH;
  if (((dwFlags >> 16) & 0xFF) >= 0x86) return TESSEL_ERR_PARAMETER;
  if (pbData == nullptr || cbData == 0) return TESSEL_ERR_PARAMETER;
  char serial[HEADER_SERIAL_TEXT_MAX];
  const uint32_t cbSerial = HeaderSerialToText(pbSignedData, serial);
  const std::string name = cbSerial == kSerialBytes ? std::string("ZUNO/") + serial : std::string(serial);
  const bool sm2 = cbSerial == 8 && serial[1] >= '3';

  uint8_t key[kPubKeyMax];
  uint32_t cbKey = sizeof key;
  uint32_t rc = 0;
  if (pbCert != nullptr && cbCert != 0) {
    uint32_t alg = 0;
    rc = Cert_GetPublicKey(pbCert, cbCert, &alg, key, &cbKey);
    if (rc != 0) return rc;
    if (pcbSignerCert != nullptr && pbSignerCert != pbCert) {
      rc = CheckAndCopyData(pbSignerCert, pcbSignerCert, pbCert, cbCert);
      if (rc != 0) return rc;
    }
  } else {
    rc = DoFindUserCert(hProv, reinterpret_cast<const uint8_t *>(name.c_str()), static_cast<uint32_t>(name.size()),
                        kSpecCaUser, pbSignerCert, pcbSignerCert, nullptr, key, &cbKey, nullptr);
    if (rc != 0) return rc;
  }
  if (cbKey > sizeof key) return TESSEL_ERR_BUFFER_TOO_SMALL;
  if (sm2)
    return Crypt_VerifySign(hProv, pbData, cbData, kSignSm2Sm3, kSpecRaw, pbSignedData + HEADER_BYTES,
                            HEADER_SIGNATURE_BYTES, key, cbKey);
  return VerifyRsa(pbSignedData, key, cbKey, pbData, cbData);
}

}  // namespace

uint32_t HeaderSerialToText(const uint8_t *pbRecord, char *pszText) {
  const uint8_t *s = pbRecord + kOffSerial;
  uint8_t serial[8];
  uint32_t cb = kSerialBytes;
  if (s[0] > 0x0F) {
    // The packed form of an 8-byte serial number.
    serial[0] = s[0] >> 4;
    serial[1] = s[0] & 0x0F;
    serial[2] = 0;
    memcpy(serial + 3, s + 1, 5);
    cb = 8;
  } else {
    memcpy(serial, s, kSerialBytes);
  }
  for (uint32_t i = 0; i < cb; ++i) snprintf(pszText + 2 * i, 3, "%02X", serial[i]);
  pszText[2 * cb] = '\0';
  return cb;
}

uint32_t Crypt_SignWithHeader(HPROV hProv, const uint8_t *pbData, uint32_t cbData, uint32_t dwSignAlgId,
                              uint32_t dwFlags, uint8_t *pbSignedData, uint32_t *pcbSignedData) {
  const uint32_t keySpec = (dwSignAlgId >> 16) != 0 ? dwSignAlgId >> 16 : kKeySpecSign;
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "Crypt_SignWithHeader",
           "  hProv:0x%08x dwSignAlgId:0x%08x dwKeySpec:0x%08x dwFlags=0x%x cmd=0x%x\n",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(hProv)), dwSignAlgId & 0xFFFF, keySpec, dwFlags,
           (dwFlags >> 16) & 0xFF);
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("Crypt_SignWithHeader", rc);
  Log_Dump(LOG_CRYPT, "Signsrc data:", pbData, pbData != nullptr ? cbData : 0);
  return rc = SignWork(hProv, pbData, cbData, keySpec, dwFlags, pbSignedData, pcbSignedData);
}

uint32_t VerifySignWithHeader(HPROV hProv, const uint8_t *pbSignedData, uint32_t cbSignedData, uint32_t dwFlags,
                              const uint8_t *pbData, uint32_t cbData, const uint8_t *pbCert, uint32_t cbCert,
                              uint8_t *pbSignerCert, uint32_t *pcbSignerCert) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "VerifySignWithHeader", "\n");
  uint32_t rc = 0;
  Crypt_ExitTrace exitLine("VerifySignWithHeader", rc);
  Log_Dump(LOG_CRYPT, "VerifySignWithHeader() pbData:", pbData, pbData != nullptr ? cbData : 0);
  Log_Dump(LOG_CRYPT, "VerifySignWithHeader() pbSignedData:", pbSignedData,
           pbSignedData != nullptr ? cbSignedData : 0);
  try {
    rc = VerifyWork(hProv, pbSignedData, cbSignedData, dwFlags, pbData, cbData, pbCert, cbCert, pbSignerCert,
                    pcbSignerCert);
  } catch (const std::bad_alloc &) {
    rc = TESSEL_ERR_MEMORY;
  }
  return rc;
}
