// The trusted-CA list and the user tables on their own: CA keys by
// algorithm, users by serial number, the limits of the table key, and
// additions racing on several threads.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cryptlib/crypt_cert/crypt_cert.h"
#include "cryptlib/x509/x509.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"
#include "tests/crypt_cert/trust_certs.h"

namespace {

// Every test names its CAs afresh: the list lives as long as the process.
std::string FreshName(const char *what) {
  // The counter is shared by all prefixes, so no two calls in one run return the same name: "SM2
  // CA 1" may be followed by "Twin CA 2". A fixed name would meet the record left by an earlier
  // test and break the checks that a CA is not listed yet.
  static std::atomic<int> n{0};
  return std::string(what) + " " + std::to_string(++n);
}

PkeyPtr Sm2Key() { return PkeyPtr(GenerateSm2().release()); }
PkeyPtr RsaKey() { return PkeyPtr(GenerateRsa(1024).release()); }
PkeyPtr P256Key() { return PkeyPtr(EVP_EC_gen("P-256")); }

Bytes CaDer(const token::Ca &ca) { return CertDer(ca.cert.get()); }

// The data pointer is borrowed from the certificate, so the bytes are copied out before returning.
// The CA certificate must carry a subject key identifier extension, because the result of the
// look-up is used without a null check.
Bytes KeyId(const token::Ca &ca) {
  const ASN1_OCTET_STRING *id = X509_get0_subject_key_id(ca.cert.get());
  const unsigned char *p = ASN1_STRING_get0_data(id);
  return Bytes(p, p + ASN1_STRING_length(id));
}

// The uncompressed encoding of a P-256 point takes 65 bytes, the 0x04 mark followed by 32 bytes
// each of X and Y, so 80 bytes of buffer are enough and 64 bytes are returned.
Bytes P256Point(EVP_PKEY *key) {
  uint8_t buf[80];
  size_t cb = 0;
  EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", buf, sizeof buf, &cb);
  return Bytes(buf + 1, buf + cb);  // without 0x04
}

CAInfo *Find(const Bytes &subject) {
  return TrustCAList_FindCA(subject.data(), static_cast<uint32_t>(subject.size()));
}

uint32_t Add(const Bytes &cert) { return TrustCAList_AddCA(cert.data(), static_cast<uint32_t>(cert.size())); }

// A user certificate decoded the way the trust check hands it over.
struct Decoded {
  AsnTBSCert *tbs = nullptr;
  uint8_t key[256];
  // The view owns nothing: it points at tbs and at the key buffer of this same object, so it may
  // be used only while the object lives. If decoding stops early, the pointers not yet filled in
  // stay null.
  TrustUserCert view{};
  explicit Decoded(const Bytes &cert) {
    if (Cert_DecodeCertInfoRaw(cert.data(), static_cast<uint32_t>(cert.size()), &tbs) != 0) return;
    uint32_t cbKey = sizeof key;
    view.pTBS = tbs;
    if (Cert_GetPKInfoKey(&tbs->PKInfo, &view.dwPkAlgId, key, &cbKey) != 0) return;
    view.pbPubKey = key;
    view.cbPubKey = cbKey;
  }
  ~Decoded() { Mem_Free(&tbs); }
};

uint32_t Remember(const Bytes &cert) {
  Decoded d(cert);
  return TrustCAList_AddUserCert_new(cert.data(), static_cast<uint32_t>(cert.size()), &d.view);
}

uint32_t FindUser(CAInfo *ca, const Bytes &serial, UserPkInfo **user) {
  return TrustCAList_FindUserEx(ca, serial.data(), static_cast<uint32_t>(serial.size()), user);
}

// The cursor starts at 0 and kc::next advances it. The walk ends on a negative result or on a null
// entry, so an empty table counts as 0.
int CountUsers(CAInfo *ca) {
  int n = 0;
  int32_t cursor = 0;
  void *e = nullptr;
  while (kc::next(&ca->UserList, &cursor, &e) >= 0 && e != nullptr) ++n;
  return n;
}

TEST(TrustCaTable, ListsACaWithItsKeyAndKeyIdentifier) {
  ASSERT_EQ(TrustCAList_Init(), 0u);
  EXPECT_EQ(TrustCAList_AddCA(nullptr, 10), TESSEL_ERR_COMMAND_PARAMETER);
  token::Ca ca = NewCa(Sm2Key(), FreshName("SM2 CA"));
  const Bytes der = CaDer(ca);
  EXPECT_EQ(TrustCAList_AddCA(der.data(), 0), TESSEL_ERR_COMMAND_PARAMETER);
  const Bytes subject = SubjectDer(der);
  // Neither refused call left a record behind, and the fresh name is not known yet.
  EXPECT_EQ(Find(subject), nullptr);

  ASSERT_EQ(Add(der), 0u);
  CAInfo *info = Find(subject);
  ASSERT_NE(info, nullptr);
  // The algorithm numbers seen in these tests are 0x10 for an SM2 CA key, 1 for RSA and 0x1040 for
  // P-256.
  EXPECT_EQ(info->dwPkAlgId, 0x10u);
  EXPECT_EQ(Bytes(info->pbModulus, info->pbModulus + info->cbModulus), Sm2PublicXY(ca.key.get()));
  EXPECT_EQ(info->dwPkAlgId2, 0u);
  EXPECT_EQ(info->pbModulus2, nullptr);
  const Bytes keyId = KeyId(ca);
  // The length is asserted first because the next check reads exactly 20 bytes from the record.
  ASSERT_EQ(keyId.size(), 20u);
  EXPECT_EQ(Bytes(info->SubjectKeyId, info->SubjectKeyId + 20), keyId);
  EXPECT_EQ(info->bUserListReady, 0u) << "the user table is made on first use";

  // The subject is the whole key: a prefix of it names no CA, and the
  // same certificate again leaves the one record.
  EXPECT_EQ(Find(Bytes(subject.begin(), subject.end() - 1)), nullptr);
  ASSERT_EQ(Add(der), 0u);
  // Comparing the pointers shows more than comparing the contents would: the record was kept, not
  // replaced by an equal one, so pointers handed out earlier still hold.
  EXPECT_EQ(Find(subject), info);

  // Certificates that cannot be read are refused with the decoder's code.
  const Bytes cut(der.begin(), der.begin() + der.size() / 2);
  EXPECT_NE(Add(cut), 0u);
  EXPECT_EQ(Find(subject), info);
}

TEST(TrustCaTable, ACaSubjectCarriesOneKeyPerAlgorithmAndOneMore) {
  const std::string name = FreshName("Twin CA");
  token::Ca sm2 = NewCa(Sm2Key(), name);
  token::Ca sm2Again = NewCa(Sm2Key(), name);
  token::Ca rsa = NewCa(RsaKey(), name);
  token::Ca rsaAgain = NewCa(RsaKey(), name);
  token::Ca ecc = NewCa(P256Key(), name);
  const Bytes subject = SubjectDer(CaDer(sm2));
  const Bytes sm2Key = Sm2PublicXY(sm2.key.get());
  const Bytes rsaKey = RsaModulus(rsa.key.get());
  const Bytes eccKey = P256Point(ecc.key.get());

  struct Step {
    const char *name;
    const token::Ca &ca;
    // 0 means that there is no secondary key yet. The steps build on one another through the same
    // CA record, so each row states the result of all additions up to it and the rows cannot be
    // reordered.
    uint32_t alg2;      // secondary key afterwards
    const Bytes &key2;
  };
  const Bytes none;
  const Step steps[] = {
      {"first SM2 certificate: the primary key", sm2, 0, none},
      {"RSA certificate: the secondary key", rsa, 1, rsaKey},
      {"second SM2 certificate: nothing changes", sm2Again, 1, rsaKey},
      {"second RSA certificate: nothing changes", rsaAgain, 1, rsaKey},
      {"a third algorithm replaces the secondary key", ecc, 0x1040, eccKey},
  };
  for (const Step &s : steps) {
    ASSERT_EQ(Add(CaDer(s.ca)), 0u) << s.name;
    CAInfo *info = Find(subject);
    ASSERT_NE(info, nullptr) << s.name;
    EXPECT_EQ(info->dwPkAlgId, 0x10u) << s.name;
    EXPECT_EQ(Bytes(info->pbModulus, info->pbModulus + info->cbModulus), sm2Key) << s.name;
    EXPECT_EQ(info->dwPkAlgId2, s.alg2) << s.name;
    // Until a second algorithm is added, pbModulus2 is null, and an empty key stands for that in
    // the comparison.
    const Bytes key2 = info->pbModulus2 != nullptr ? Bytes(info->pbModulus2, info->pbModulus2 + info->cbModulus2)
                                                   : Bytes();
    EXPECT_EQ(key2, s.key2) << s.name;
  }
}

TEST(TrustUserTable, RemembersUsersBySerialNumberUnderTheirIssuer) {
  token::Ca ca = NewCa(Sm2Key(), FreshName("User CA"));
  PkeyPtr userKey = GenerateSm2();
  const Bytes user = IssueUser(ca, userKey.get(), {});
  const Bytes serial = SerialBytes(user);

  // Unlisted issuer: not remembered.
  EXPECT_EQ(Remember(user), TESSEL_ERR_CA_UNTRUSTED);
  ASSERT_EQ(Add(CaDer(ca)), 0u);
  CAInfo *info = Find(SubjectDer(CaDer(ca)));
  ASSERT_NE(info, nullptr);
  // The pointer starts as a non-null dummy, so finding it null afterwards proves that the failed
  // look-up cleared it.
  UserPkInfo *found = reinterpret_cast<UserPkInfo *>(1);
  EXPECT_EQ(FindUser(info, serial, &found), TESSEL_ERR_CERT_NOT_FOUND) << "before the table exists";
  EXPECT_EQ(found, nullptr);

  ASSERT_EQ(Remember(user), 0u);
  EXPECT_NE(info->bUserListReady, 0u);
  ASSERT_EQ(FindUser(info, serial, &found), 0u);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(Bytes(found->pbCert, found->pbCert + found->cbCert), user);
  EXPECT_EQ(Bytes(found->pbPubKey, found->pbPubKey + found->cbPubKey), Sm2PublicXY(userKey.get()));
  // The user's key is SM2, yet its record says 0x1040, while an SM2 key in a CA record says 0x10.
  // The two fields therefore cannot be compared directly.
  EXPECT_EQ(found->dwPkAlgId, 0x1040u) << "the plain OID look-up of id-ecPublicKey";
  EXPECT_GE(found->NotAfter.wYear, 2026);
  // The key is the serial number reversed and zero-padded.
  Bytes key(20, 0);
  // Serial 12 34 becomes the key 34 12 followed by 18 zero bytes.
  for (size_t i = 0; i < serial.size(); ++i) key[i] = serial[serial.size() - 1 - i];
  EXPECT_EQ(Bytes(found->Key, found->Key + 20), key);

  // The same serial number again keeps the first record; another is new.
  PkeyPtr otherKey = GenerateSm2();
  const Bytes sameSerial = IssueUser(ca, otherKey.get(), {"Other", "1234"});
  ASSERT_EQ(Remember(sameSerial), 0u);
  UserPkInfo *again = nullptr;
  ASSERT_EQ(FindUser(info, serial, &again), 0u);
  // The second certificate has another key and subject but the same issuer and serial, and the
  // record found is still the first one, certificate included.
  EXPECT_EQ(again, found);
  EXPECT_EQ(Bytes(again->pbCert, again->pbCert + again->cbCert), user);
  const Bytes second = IssueUser(ca, otherKey.get(), {"Second", "12"});
  ASSERT_EQ(Remember(second), 0u);
  EXPECT_EQ(CountUsers(info), 2);
  // Reversal keeps these serials apart: 12 gives a key starting 12 00, while 12 00 gives one
  // starting 00 12. Padding without reversing would make both keys equal, and this look-up would
  // wrongly find the second user.
  EXPECT_EQ(FindUser(info, Bytes{0x12, 0x00}, &again), TESSEL_ERR_CERT_NOT_FOUND);
}

TEST(TrustUserTable, SerialNumbersLongerThanTheKeyAreNotRemembered) {
  token::Ca ca = NewCa(Sm2Key(), FreshName("Serial CA"));
  ASSERT_EQ(Add(CaDer(ca)), 0u);
  CAInfo *info = Find(SubjectDer(CaDer(ca)));
  ASSERT_NE(info, nullptr);
  PkeyPtr key = GenerateSm2();
  struct Case {
    const char *name;
    // Two hex digits make one byte: "7F" plus 38 digits is 40 digits, or 20 bytes, and "7E" plus
    // 40 digits is 21.
    std::string serialHex;
    size_t cbSerial;
    uint32_t added;
  };
  const Case cases[] = {
      {"20 bytes", "7F" + std::string(38, 'A'), 20, 0},
      // A leading sign byte is not part of the number the key holds.
      {"20 bytes with the top bit set", "F1" + std::string(38, 'B'), 20, 0},
      {"21 bytes", "7E" + std::string(40, 'C'), 21, TESSEL_ERR_PARAMETER},
  };
  for (const Case &c : cases) {
    const Bytes cert = IssueUser(ca, key.get(), {c.name, c.serialHex});
    ASSERT_FALSE(cert.empty()) << c.name;
    const Bytes serial = SerialBytes(cert);
    ASSERT_EQ(serial.size(), c.cbSerial) << c.name;
    EXPECT_EQ(Remember(cert), c.added) << c.name;
    UserPkInfo *found = nullptr;
    // A serial that is too long is refused as a bad parameter, not reported as missing, so a
    // caller can tell the two answers apart.
    EXPECT_EQ(FindUser(info, serial, &found), c.added == 0 ? 0u : TESSEL_ERR_PARAMETER) << c.name;
    EXPECT_EQ(found != nullptr, c.added == 0) << c.name;
  }
  EXPECT_EQ(CountUsers(info), 2);
}

// Several threads start the same addition at once; each looks at the
// record it left. A second record would replace the first under the same
// key, so the threads would see different records (and the sanitizer
// build would report the replaced one as leaked).
template <typename Body>
void RaceOnThreads(int threads, Body body) {
  // This is a starting gate: each thread counts itself in and then yields until all have arrived,
  // so the bodies begin close together. The threads hold references to ready and body, which is
  // why they are joined before the function returns.
  std::atomic<int> ready{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      body(t);
    });
  for (std::thread &th : pool) th.join();
}

TEST(TrustConcurrency, ThreadsAddingTheSameCaOrUserLeaveOneRecord) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  PkeyPtr userKey = GenerateSm2();
  for (int round = 0; round < kRounds; ++round) {
    // Each round needs a new CA, since a record that already exists can no longer be raced for.
    token::Ca ca = NewCa(Sm2Key(), FreshName("Race CA"));
    const Bytes caDer = CaDer(ca);
    const Bytes subject = SubjectDer(caDer);
    const Bytes user = IssueUser(ca, userKey.get(), {"Racer", "5A5A"});
    const Bytes serial = SerialBytes(user);

    std::vector<CAInfo *> cas(kThreads, nullptr);
    std::vector<UserPkInfo *> users(kThreads, nullptr);
    // The first half holds the results of Add and the second half those of Remember: with 8
    // threads, thread 3 writes slots 3 and 11. No slot is shared, so no lock is needed, and the
    // initial 1 makes an unwritten slot fail.
    std::vector<uint32_t> rcs(kThreads * 2, 1);
    RaceOnThreads(kThreads, [&](int t) {
      // Add has to come first, because Remember refuses a user whose issuer is not listed.
      rcs[t] = Add(caDer);
      cas[t] = Find(subject);
      rcs[kThreads + t] = Remember(user);
      if (cas[t] != nullptr) FindUser(cas[t], serial, &users[t]);
    });
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(rcs[t], 0u) << "round " << round;
      ASSERT_EQ(rcs[kThreads + t], 0u) << "round " << round;
      ASSERT_NE(cas[t], nullptr);
      ASSERT_EQ(cas[t], cas[0]) << "round " << round << ": two CA records";
      ASSERT_NE(users[t], nullptr);
      ASSERT_EQ(users[t], users[0]) << "round " << round << ": two user records";
    }
    ASSERT_EQ(CountUsers(cas[0]), 1) << "round " << round;
  }
}

}  // namespace
