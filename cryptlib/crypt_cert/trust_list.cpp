// The trusted-CA list and the user certificates remembered under its CAs.
//
// Look-ups run under each table's own mutex. Additions (a new CA, a CA's
// secondary key, a CA's user table, a new user) also run under one list
// lock from look-up to insertion, so that two threads adding the same CA or
// the same user leave one record, and so that a CA's secondary key is not
// replaced while a check copies it.
#include <atomic>
#include <cstring>
#include <mutex>

#include "cryptlib/crypt_cert/crypt_cert.h"
#include "cryptlib/crypt_cert/trust_internal.h"
#include "cryptlib/x509/x509.h"
#include "runtime/mem.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"

namespace {

constexpr int32_t kCaBuckets = 1;
constexpr int32_t kCaGrowStep = 5;  // the container raises it to 10
constexpr int32_t kUserBuckets = 256;
constexpr int32_t kUserGrowStep = 100;
// Matches the Modulus arrays of TrustCaKeys, so a key that TrustCAList_AddCA accepts also fits
// when TrustCopyCaKeys copies it; change the sizes together.
constexpr uint32_t kKeyBuffer = 256;

// The table may be used once g_caTableReady reads true. g_listLock is not recursive, so code
// holding it must not call TrustCAList_Init, TrustCopyCaKeys or the two Add functions, which take
// it themselves.
KeyedContainer g_caTable{};
std::atomic<bool> g_caTableReady{false};
std::mutex g_listLock;

// Compares the full fixed width, padding included, so the look-up key and the Subject stored in
// the record must both come from SubjectKey.
int CompareCa(const void *key, const void *const *slot) {
  return memcmp(key, static_cast<const CAInfo *>(*slot)->Subject, TRUST_SUBJECT_BYTES);
}

int CompareUser(const void *key, const void *const *slot) {
  return memcmp(key, static_cast<const UserPkInfo *>(*slot)->Key, TRUST_SERIAL_BYTES);
}

// The zero fill gives names shorter than the key a defined tail to compare. Bytes past
// TRUST_SUBJECT_BYTES do not enter the key, and a null subject gives a key of zeros.
void SubjectKey(const uint8_t *pbSubject, uint32_t cbSubject, uint8_t (&key)[TRUST_SUBJECT_BYTES]) {
  memset(key, 0, sizeof key);
  if (pbSubject != nullptr) memcpy(key, pbSubject, cbSubject < sizeof key ? cbSubject : sizeof key);
}

// The acquire load pairs with the release store in EnsureUserList: a thread that sees the flag set
// also sees the finished table, which lets TrustCAList_FindUserEx search without the list lock.
bool UserListReady(const CAInfo *ca) { return __atomic_load_n(&ca->bUserListReady, __ATOMIC_ACQUIRE) != 0; }

// Exit line of a trust-list operation with the record it found.
struct TrustExit {
  const char *name;
  const char *format;
  // Held by reference, so the destructor logs the result as it stands on return. Functions using
  // this therefore assign rc in the return statement; returning a bare error code would leave the
  // old value in the trace.
  const uint32_t &rc;
  const void *const &record;
  ~TrustExit() {
    Log_Call(LOG_CRYPT, rc, LOG_EXIT, name, format, static_cast<unsigned>(reinterpret_cast<uintptr_t>(record)));
  }
};

// A new CA record holding its primary key in the same block.
uint32_t NewCa(const uint8_t (&subject)[TRUST_SUBJECT_BYTES], const uint8_t (&keyId)[TRUST_KEY_ID_BYTES],
               uint32_t dwPkAlgId, const uint8_t *pbKey, uint32_t cbKey, CAInfo **ppCa) {
  CAInfo *ca = nullptr;
  // The key lies directly behind the structure, so one Mem_Free releases both and pbModulus must
  // not be freed on its own, unlike pbModulus2, which has its own block.
  const uint32_t cbSize = sizeof(CAInfo) + cbKey;
  if (Mem_Alloc(&ca, cbSize) != 0) return TESSEL_ERR_MEMORY;
  ca->cbSize = cbSize;
  memcpy(ca->Subject, subject, sizeof subject);
  memcpy(ca->SubjectKeyId, keyId, sizeof keyId);
  ca->dwPkAlgId = dwPkAlgId;
  ca->pbModulus = reinterpret_cast<uint8_t *>(ca + 1);
  ca->cbModulus = cbKey;
  memcpy(ca->pbModulus, pbKey, cbKey);
  *ppCa = ca;
  return 0;
}

// Gives a listed CA a key of another algorithm in place of its earlier
// secondary key. Runs under the list lock.
uint32_t SetSecondaryKey(CAInfo *ca, uint32_t dwPkAlgId, const uint8_t *pbKey, uint32_t cbKey) {
  // Length and algorithm are cleared together with the old key, so a failed allocation leaves the
  // CA with its primary key alone, not with an algorithm that has no key behind it.
  Mem_Free(&ca->pbModulus2);
  ca->cbModulus2 = 0;
  ca->dwPkAlgId2 = 0;
  // An empty key still asks for one byte, so that pbModulus2 is not null; TrustCopyCaKeys takes a
  // non-null pointer as the sign of a secondary key.
  if (Mem_Alloc(&ca->pbModulus2, cbKey == 0 ? 1 : cbKey) != 0) return TESSEL_ERR_MEMORY;
  memcpy(ca->pbModulus2, pbKey, cbKey);
  ca->cbModulus2 = cbKey;
  ca->dwPkAlgId2 = dwPkAlgId;
  return 0;
}

// The CA's user table, created on first use. Runs under the list lock.
uint32_t EnsureUserList(CAInfo *ca) {
  if (UserListReady(ca)) return 0;
  const int32_t rc = kc::create(&ca->UserList, kUserBuckets, TRUST_SERIAL_BYTES, kUserGrowStep, CompareUser);
  if (rc != 0) return static_cast<uint32_t>(rc);
  // Set last, once the table exists. If kc::create fails the flag stays clear and the next
  // addition tries again.
  __atomic_store_n(&ca->bUserListReady, 1u, __ATOMIC_RELEASE);
  return 0;
}

// A user record holding the certificate and the public key in one block.
uint32_t NewUser(const uint8_t (&key)[TRUST_SERIAL_BYTES], const uint8_t *pbCert, uint32_t cbCert,
                 const TrustUserCert *pUser, UserPkInfo **ppUser) {
  UserPkInfo *u = nullptr;
  // Summed in 64 bits because two 32-bit lengths can wrap: 0xFFFFFFF0 + 0x20 would become 0x10, a
  // block far too small for the copies below. Here such a sum exceeds UINT32_MAX and returns
  // TESSEL_ERR_MEMORY.
  const uint64_t cbSize = uint64_t{sizeof(UserPkInfo)} + cbCert + pUser->cbPubKey;
  if (cbSize > UINT32_MAX || Mem_Alloc(&u, static_cast<size_t>(cbSize)) != 0) return TESSEL_ERR_MEMORY;
  u->cbSize = static_cast<uint32_t>(cbSize);
  memcpy(u->Key, key, sizeof key);
  u->pbCert = reinterpret_cast<uint8_t *>(u + 1);
  u->cbCert = cbCert;
  memcpy(u->pbCert, pbCert, cbCert);
  u->NotAfter = pUser->pTBS->Vilidity.NotAfter;
  u->dwPkAlgId = pUser->dwPkAlgId;
  // The block holds the structure, the certificate and the key in that order. With a 1000-byte
  // certificate and a 64-byte key, pbPubKey is pbCert + 1000 and the block ends 64 bytes later.
  u->pbPubKey = u->pbCert + cbCert;
  u->cbPubKey = pUser->cbPubKey;
  if (pUser->cbPubKey != 0) memcpy(u->pbPubKey, pUser->pbPubKey, pUser->cbPubKey);
  *ppUser = u;
  return 0;
}

}  // namespace

bool TrustSerialKey(const uint8_t *pbSerial, uint32_t cbSerial, uint8_t (&key)[TRUST_SERIAL_BYTES]) {
  memset(key, 0, sizeof key);
  if (cbSerial > TRUST_SERIAL_BYTES || (pbSerial == nullptr && cbSerial != 0)) return false;
  // For the bytes 01 A3, key[0] becomes A3 and key[1] becomes 01, with 18 zeros behind them.
  // Leading zero bytes merge into that padding, so 00 01 A3 gives the same key.
  for (uint32_t i = 0; i < cbSerial; ++i) key[i] = pbSerial[cbSerial - 1 - i];
  return true;
}

bool TrustCopyCaKeys(const CAInfo *ca, TrustCaKeys *keys) {
  std::lock_guard<std::mutex> lock(g_listLock);
  keys->dwPkAlgId = ca->dwPkAlgId;
  keys->cbModulus = ca->cbModulus;
  // Cleared before the copies: a primary key too long for its array fails the call, while a
  // secondary key that is missing or too long is reported as absent.
  keys->dwPkAlgId2 = 0;
  keys->cbModulus2 = 0;
  if (ca->cbModulus > sizeof keys->Modulus) return false;
  memcpy(keys->Modulus, ca->pbModulus, ca->cbModulus);
  if (ca->pbModulus2 != nullptr && ca->cbModulus2 <= sizeof keys->Modulus2) {
    keys->dwPkAlgId2 = ca->dwPkAlgId2;
    keys->cbModulus2 = ca->cbModulus2;
    memcpy(keys->Modulus2, ca->pbModulus2, ca->cbModulus2);
  }
  return true;
}

uint32_t TrustCAList_Init() {
  if (g_caTableReady.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> lock(g_listLock);
  // Tested again under the lock, because two threads may both have seen false above and the second
  // must not create the table over the first. The mutex supplies the ordering, so a relaxed load
  // is enough.
  if (g_caTableReady.load(std::memory_order_relaxed)) return 0;
  const int32_t rc = kc::create(&g_caTable, kCaBuckets, TRUST_SUBJECT_BYTES, kCaGrowStep, CompareCa);
  if (rc != 0) return static_cast<uint32_t>(rc);
  g_caTableReady.store(true, std::memory_order_release);
  return 0;
}

CAInfo *TrustCAList_FindCA(const uint8_t *pbSubject, uint32_t cbSubject) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "TrustCAList_FindCA", "  cbSubject=%d\n", static_cast<int>(cbSubject));
  uint32_t rc = 0;
  void *found = nullptr;
  TrustExit exitLine{"TrustCAList_FindCA", " pCAInfo=0x%x\n", rc, found};
  if (!g_caTableReady.load(std::memory_order_acquire)) return nullptr;
  uint8_t key[TRUST_SUBJECT_BYTES];
  SubjectKey(pbSubject, cbSubject, key);
  kc::find(&g_caTable, key, &found);
  // This is the listed record itself, not a copy. Its secondary key can be replaced at a later
  // time, so key bytes are to be read through TrustCopyCaKeys.
  return static_cast<CAInfo *>(found);
}

uint32_t TrustCAList_AddCA(const uint8_t *pbCert, uint32_t cbCert) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "TrustCAList_AddCA", "  cbCert=%d\n", static_cast<int>(cbCert));
  uint32_t rc = 0;
  void *record = nullptr;
  TrustExit exitLine{"TrustCAList_AddCA", " pCAInfo=0x%x\n", rc, record};
  // Has to run before the lock is taken below, since it locks g_listLock itself while the table is
  // not ready.
  rc = TrustCAList_Init();
  if (rc != 0) return rc;
  if (pbCert == nullptr || cbCert == 0) return rc = TESSEL_ERR_COMMAND_PARAMETER;

  uint8_t subject[TRUST_SUBJECT_BYTES] = {};
  uint32_t cbSubject = sizeof subject;
  rc = Cert_GetProperty(pbCert, cbCert, CERT_PROP_SUBJECT, subject, &cbSubject);
  if (rc != 0) {
    LOG_LOCATION(LOG_CRYPT);
    return rc;
  }
  uint8_t key[kKeyBuffer];
  uint32_t cbKey = sizeof key;
  uint32_t dwPkAlgId = 0;
  rc = Cert_GetPublicKey(pbCert, cbCert, &dwPkAlgId, key, &cbKey);
  if (rc != 0) {
    LOG_LOCATION(LOG_CRYPT);
    return rc;
  }
  // A CA without a readable key identifier is kept with one of zeros.
  uint8_t keyId[TRUST_KEY_ID_BYTES] = {};
  uint32_t cbKeyId = sizeof keyId;
  if (Cert_GetProperty(pbCert, cbCert, CERT_PROP_SUBJECT_KEY_ID, keyId, &cbKeyId) != 0) memset(keyId, 0, sizeof keyId);

  uint8_t tableKey[TRUST_SUBJECT_BYTES];
  SubjectKey(subject, cbSubject, tableKey);
  std::lock_guard<std::mutex> lock(g_listLock);
  void *found = nullptr;
  kc::find(&g_caTable, tableKey, &found);
  auto *ca = static_cast<CAInfo *>(found);
  if (ca == nullptr) {
    rc = NewCa(tableKey, keyId, dwPkAlgId, key, cbKey, &ca);
    if (rc != 0) return rc;
    if (kc::put(&g_caTable, tableKey, ca, nullptr) != 0) {
      Mem_Free(&ca);
      LOG_LOCATION(LOG_CRYPT);
      return rc = TESSEL_ERR_MEMORY;
    }
    record = ca;
    return rc = 0;
  }
  record = ca;
  // A key of an algorithm already held changes nothing. With a primary key of algorithm A, a
  // certificate with B sets the secondary key, one with C then replaces B, and another with A
  // leaves both as they are.
  if (dwPkAlgId == ca->dwPkAlgId || dwPkAlgId == ca->dwPkAlgId2) return rc = 0;
  return rc = SetSecondaryKey(ca, dwPkAlgId, key, cbKey);
}

uint32_t TrustCAList_FindUserEx(CAInfo *pCAInfo, const uint8_t *pbSerial, uint32_t cbSerial, UserPkInfo **ppUser) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "TrustCAList_FindUserEx", "  pCAInfo=0x%x cbSerial=%d\n",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(pCAInfo)), static_cast<int>(cbSerial));
  uint32_t rc = 0;
  void *found = nullptr;
  TrustExit exitLine{"TrustCAList_FindUserEx", "  pbUserPkInfo=0x%x\n", rc, found};
  if (ppUser != nullptr) *ppUser = nullptr;
  // Tested apart from TrustSerialKey so that an overlong number returns TESSEL_ERR_PARAMETER,
  // while a null pointer returns TESSEL_ERR_COMMAND_PARAMETER.
  if (cbSerial > TRUST_SERIAL_BYTES) return rc = TESSEL_ERR_PARAMETER;
  uint8_t key[TRUST_SERIAL_BYTES];
  if (ppUser == nullptr || !TrustSerialKey(pbSerial, cbSerial, key)) return rc = TESSEL_ERR_COMMAND_PARAMETER;
  Log_Dump(LOG_CRYPT, "SerialNumber:", key, sizeof key);
  // A null CA, or one whose user table has not been created yet, ends as
  // TESSEL_ERR_CERT_NOT_FOUND, just like an unknown serial number.
  if (pCAInfo != nullptr && UserListReady(pCAInfo)) kc::find(&pCAInfo->UserList, key, &found);
  *ppUser = static_cast<UserPkInfo *>(found);
  return rc = found != nullptr ? 0 : TESSEL_ERR_CERT_NOT_FOUND;
}

uint32_t TrustCAList_AddUserCert_new(const uint8_t *pbCert, uint32_t cbCert, const TrustUserCert *pTBS) {
  Log_Call(LOG_CRYPT, 0, LOG_ENTRY, "TrustCAList_AddUserCert_new", "  cbCert=%d\n", static_cast<int>(cbCert));
  uint32_t rc = 0;
  void *record = nullptr;
  TrustExit exitLine{"TrustCAList_AddUserCert_new", "  pbUserPkInfo=0x%x\n", rc, record};
  if (pbCert == nullptr || cbCert == 0 || pTBS == nullptr || pTBS->pTBS == nullptr ||
      (pTBS->pbPubKey == nullptr && pTBS->cbPubKey != 0))
    return rc = TESSEL_ERR_COMMAND_PARAMETER;
  const AsnTBSCert *tbs = pTBS->pTBS;
  CAInfo *ca = TrustCAList_FindCA(tbs->Issuer.pb, tbs->Issuer.cb);
  if (ca == nullptr) return rc = TESSEL_ERR_CA_UNTRUSTED;
  // The table key holds 20 bytes of serial number; a longer one cannot be
  // remembered without colliding with another.
  uint8_t key[TRUST_SERIAL_BYTES];
  if (!TrustSerialKey(tbs->SerialNum.pb, tbs->SerialNum.cb, key)) {
    LOG_LOCATION(LOG_CRYPT);
    return rc = TESSEL_ERR_PARAMETER;
  }
  Log_Dump(LOG_CRYPT, "SerialNumber:", key, sizeof key);

  std::lock_guard<std::mutex> lock(g_listLock);
  rc = EnsureUserList(ca);
  if (rc != 0) return rc;
  void *found = nullptr;
  kc::find(&ca->UserList, key, &found);
  // The first record under a serial number stays, and the new certificate is not compared with it
  // here; VerifyDecoded makes that comparison before it calls this function.
  if (found != nullptr) {
    record = found;
    return rc = 0;
  }
  if (static_cast<uint32_t>(kc::size(&ca->UserList)) > TRUST_MAX_USERS) return rc = TESSEL_ERR_MEMORY;
  UserPkInfo *user = nullptr;
  rc = NewUser(key, pbCert, cbCert, pTBS, &user);
  if (rc != 0) return rc;
  if (kc::put(&ca->UserList, key, user, nullptr) != 0) {
    Mem_Free(&user);
    LOG_LOCATION(LOG_CRYPT);
    return rc = TESSEL_ERR_MEMORY;
  }
  record = user;
  return rc = 0;
}
