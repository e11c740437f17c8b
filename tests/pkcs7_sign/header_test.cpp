// The signature with header against an in-process token that holds a known
// RSA-1024 key and signs blocks raw: the record layout, the round trip for
// every cmd and both payloads, the PKCS#1 forms a verifier accepts, the
// error codes, and the signer identity remembered between calls.
#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cryptlib/crypt_api.h"
#include "cryptlib/pkcs7_sign/pkcs7_sign.h"
#include "runtime/mem.h"
#include "tessel/tessel_errors.h"
#include "tests/algs/test_util.h"

namespace {

constexpr uint32_t kErrSerialLength = 0x69;  // 105

// A token of one key: certificate 2 and raw RSA signing of 128-byte blocks.
struct FakeToken {
  // MakeToken stores pointers to this object's own list and to the object itself in prov, so a
  // FakeToken must stay at one address once it is set up; copying or moving it would leave prov
  // pointing at the old one.
  PROV prov{};
  CRYPT_SLOT list[CRYPT_SLOT_COUNT] = {};
  // Borrowed from the fixture's key_, which all tokens share; a token must not free it.
  EVP_PKEY *key = nullptr;
  Bytes cert;
};

// Works because MakeToken sets hBackend to the FakeToken, and the two slot functions below are
// handed that pointer back as their handle.
FakeToken *TokenOf(CRYPT_HANDLE h) { return static_cast<FakeToken *>(h); }

uint32_t CRYPT_CALL FakeReadCert(CRYPT_HANDLE h, uint32_t n, uint8_t *pb, uint32_t *pcb) {
  if (n != 2) return TESSEL_ERR_NO_CERT;
  const Bytes &c = TokenOf(h)->cert;
  return CheckAndCopyData(pb, pcb, c.data(), static_cast<uint32_t>(c.size()));
}

// Adds no padding and hashes nothing: the caller must hand in the finished block of 128 bytes, the
// size of an RSA-1024 modulus. Anything else is refused, so a signer that passes a bare hash fails
// here and not later in the verification.
uint32_t CRYPT_CALL FakeSignHash(CRYPT_HANDLE h, const uint8_t *pb, uint32_t cb, uint32_t alg, uint32_t keySpec,
                                 uint8_t *out, uint32_t *pcbOut) {
  if (alg != 2 || keySpec != 2 || cb != 128) return TESSEL_ERR_PARAMETER;
  const Bytes sig = RsaPrivateRaw(TokenOf(h)->key, Bytes(pb, pb + cb));
  return CheckAndCopyData(out, pcbOut, sig.data(), static_cast<uint32_t>(sig.size()));
}

// Builds a certificate for key with the given serial number, signed by a separate issuer key that
// the first call generates and later calls share. Issuer and subject name are the same, yet the
// certificate is not self-signed. An empty result means that signing failed.
Bytes CertWithSerial(EVP_PKEY *key, const Bytes &serial) {
  static PkeyPtr issuer = GenerateRsa(1024);
  std::unique_ptr<X509, void (*)(X509 *)> x(X509_new(), X509_free);
  // X.509 counts versions from zero, so 2 means version 3.
  X509_set_version(x.get(), 2);
  // The bytes are read as a big-endian number. The serials of these tests start with a byte from
  // 0x01 to 0x0F, so the encoding neither drops a leading zero nor adds one, and the serial in the
  // certificate keeps the length given here.
  BIGNUM *bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365);
  X509_NAME *name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("header signer"), -1,
                             -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key);
  if (X509_sign(x.get(), issuer.get(), EVP_sha256()) <= 0) return {};
  int n = i2d_X509(x.get(), nullptr);
  Bytes der(static_cast<size_t>(n));
  // i2d_X509 moves the pointer it is given past the written data, hence the copy p; the call with
  // a null pointer above only measures.
  unsigned char *p = der.data();
  i2d_X509(x.get(), &p);
  return der;
}

// The RSA public operation by OpenSSL: the block a signature recovers to.
Bytes PublicRaw(EVP_PKEY *key, const uint8_t *sig) {
  // Encryption without padding is the bare public operation on 128 bytes, so the whole block comes
  // back, padding included. A failure gives an empty result, which callers must check before
  // comparing.
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX *)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  Bytes out(128);
  size_t cb = out.size();
  if (EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), out.data(), &cb, sig, 128) != 1)
    return {};
  return out;
}

class HeaderSignature : public ::testing::Test {
 protected:
  // release() leaves key_ as the owning raw pointer, so TearDownTestSuite has to free it, after
  // the last token that borrows it is gone.
  static void SetUpTestSuite() { key_ = GenerateRsa(1024).release(); }
  static void TearDownTestSuite() { EVP_PKEY_free(key_); }

  std::unique_ptr<FakeToken> MakeToken(const Bytes &serial) {
    auto t = std::make_unique<FakeToken>();
    t->key = key_;
    t->cert = CertWithSerial(key_, serial);
    t->list[CRYPT_SLOT_READ_CERT] = reinterpret_cast<CRYPT_SLOT>(&FakeReadCert);
    t->list[CRYPT_SLOT_SIGN_HASH] = reinterpret_cast<CRYPT_SLOT>(&FakeSignHash);
    t->prov.pFuncList = t->list;
    t->prov.hBackend = t.get();
    t->prov.dwProvType = PROV_SKF;
    t->prov.dwPkAlgId[0] = t->prov.dwPkAlgId[1] = 1;
    // 128 is the modulus length in bytes, the same block size that FakeSignHash insists on.
    t->prov.wKeyLen[0] = t->prov.wKeyLen[1] = 128;
    return t;
  }
  // Frees the certificates cached in prov and zeroes their lengths. Besides the clean-up, a test
  // calls it after replacing a token's certificate, so that the next signature has to read the new
  // one from the token.
  static void ForgetCerts(FakeToken *t) {
    for (int i = 0; i < 3; ++i) {
      Mem_Free(&t->prov.pbCertCache[i]);
      t->prov.wCertLen[i] = 0;
    }
  }
  // The caches are filled while signing and FakeToken has no destructor of its own to release
  // them, so this must run before tokens_ is destroyed.
  void TearDown() override {
    for (auto &t : tokens_) ForgetCerts(t.get());
  }
  // The vector holds pointers, so the address returned stays valid when later calls make it grow;
  // the token lives as long as the test.
  FakeToken *Token(const Bytes &serial) {
    tokens_.push_back(MakeToken(serial));
    return tokens_.back().get();
  }
  // input is the prefix of the cmd followed by the payload. The cmd sits above the low 16 bits of
  // the flags: 0x84 becomes 0x840000, combined with HEADER_FLAG. cb goes in as the capacity and
  // must come back as the full record length on success.
  static uint32_t Sign(FakeToken *t, const Bytes &input, uint32_t cmd, Bytes *record) {
    record->assign(HEADER_RECORD_BYTES, 0);
    uint32_t cb = HEADER_RECORD_BYTES;
    uint32_t rc = Crypt_SignWithHeader(&t->prov, input.data(), static_cast<uint32_t>(input.size()), 0,
                                       HEADER_FLAG | (cmd << 16), record->data(), &cb);
    if (rc == 0) {
      EXPECT_EQ(cb, HEADER_RECORD_BYTES);
    }
    return rc;
  }
  // payload is the bare payload, without the prefix that Sign takes in front of it. The default
  // cmd need not be the one used for signing: the round trip checks records of all six cmds with
  // 0x80.
  static uint32_t Verify(FakeToken *t, const Bytes &record, const Bytes &payload, bool withCert = true,
                         uint32_t cmd = 0x80) {
    return VerifySignWithHeader(&t->prov, record.data(), static_cast<uint32_t>(record.size()), HEADER_FLAG | (cmd << 16),
                                payload.data(), static_cast<uint32_t>(payload.size()),
                                withCert ? t->cert.data() : nullptr, withCert ? static_cast<uint32_t>(t->cert.size()) : 0,
                                nullptr, nullptr);
  }
  static std::string SerialText(const Bytes &record) {
    char text[HEADER_SERIAL_TEXT_MAX];
    HeaderSerialToText(record.data(), text);
    return text;
  }

  static EVP_PKEY *key_;
  std::vector<std::unique_ptr<FakeToken>> tokens_;
};
EVP_PKEY *HeaderSignature::key_ = nullptr;

const Bytes kSerial6 = FromHex("0A0B0C0D0E0F");
const Bytes kSerial8 = FromHex("0123456789ABCDEF");

// Each byte is 7 more than the one before, modulo 256: seed 0xA0 gives A0, A7, AE and so on.
// Neighbouring bytes differ, so data shifted by one position cannot compare equal.
Bytes Payload(uint32_t cb, uint8_t seed) {
  Bytes p(cb);
  for (uint32_t i = 0; i < cb; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
  return p;
}

TEST_F(HeaderSignature, RoundTripForEveryCmdBothPayloadsAndBothSerialForms) {
  struct Case {
    uint32_t cmd;
    uint32_t cbPrefix;
    char type;
  };
  // cbPrefix is the number of input bytes in front of the payload, and type the first character of
  // the record. 0x82 and 0x83 share a type, as do 0x84 and 0x85. With cmd 0x84 and a payload of 65
  // bytes the input has 24 + 65 = 89 bytes.
  const Case cmds[] = {{0x80, 2, '1'}, {0x81, 2, '2'}, {0x82, 24, '3'}, {0x83, 24, '3'}, {0x84, 24, '4'}, {0x85, 24, '4'}};
  struct SerialCase {
    const Bytes *serial;
    const char *text;
    uint32_t bytes;
  };
  // A serial of 6 bytes appears unchanged. One of 8 bytes does not: 01 23 45 67 becomes 01 03 00
  // 67, the second byte losing its upper half and the third becoming zero, while the other bytes
  // stay.
  const SerialCase serials[] = {{&kSerial6, "0A0B0C0D0E0F", 6}, {&kSerial8, "0103006789ABCDEF", 8}};
  for (const SerialCase &s : serials) {
    FakeToken *t = Token(*s.serial);
    for (const Case &c : cmds) {
      for (uint32_t cbPayload : {16u, 65u}) {
        SCOPED_TRACE(testing::Message() << "cmd 0x" << std::hex << c.cmd << std::dec << " payload " << cbPayload
                                        << " serial " << s.text);
        const Bytes payload = Payload(cbPayload, static_cast<uint8_t>(c.cmd));
        Bytes input = Payload(c.cbPrefix, 0xA0);
        input.insert(input.end(), payload.begin(), payload.end());
        Bytes record;
        ASSERT_EQ(Sign(t, input, c.cmd, &record), 0u);
        EXPECT_EQ(record[0], static_cast<uint8_t>(c.type));
        EXPECT_EQ(Bytes(record.begin() + 1, record.begin() + 17), Bytes(16, 0));  // no subject unique identifier
        const Bytes field(record.begin() + 17, record.begin() + 39);
        // The 22 bytes from offset 17 are filled with the character '0' when the prefix has only 2
        // bytes; otherwise they are prefix bytes 2 to 23. The first two prefix bytes do not show
        // up in this field in either case.
        EXPECT_EQ(field, c.cbPrefix == 2 ? Bytes(22, '0') : Bytes(input.begin() + 2, input.begin() + 24));
        EXPECT_EQ(record[47], ' ');
        EXPECT_EQ(record[50], ':');
        EXPECT_EQ(SerialText(record), s.text);
        char text[HEADER_SERIAL_TEXT_MAX];
        // The return value counts serial bytes, 6 or 8, not the 12 or 16 characters of the text.
        EXPECT_EQ(HeaderSerialToText(record.data(), text), s.bytes);
        // The signature recovers to the block of the record's format.
        const Bytes block = PublicRaw(key_, record.data() + HEADER_BYTES);
        ASSERT_EQ(block.size(), 128u);
        Bytes expected;
        // Both layouts fill the 128 bytes exactly around a header of 62. A payload of 16 takes 1 +
        // 48 + 1 + 62 + 16, and one of 65 takes 1 + 62 + 65, which leaves no room for the 01 and
        // FF bytes. That is why these two payload lengths exist.
        if (cbPayload == 16) {
          expected.push_back(0x01);
          expected.insert(expected.end(), 48, 0xFF);
        }
        expected.push_back(0x00);
        expected.insert(expected.end(), record.begin(), record.begin() + HEADER_BYTES);
        expected.insert(expected.end(), payload.begin(), payload.end());
        EXPECT_EQ(block, expected);

        EXPECT_EQ(Verify(t, record, payload), 0u);
        // A wrong payload and a wrong header give different codes. Here the header still agrees
        // with the signed block and only the payload differs; in the two changes below the plain
        // header no longer matches the copy inside the block, although the signature bytes are
        // untouched.
        Bytes other = payload;
        other.back() ^= 0x01;
        EXPECT_EQ(Verify(t, record, other), TESSEL_ERR_VERIFY);
        Bytes changed = record;
        changed[45] ^= 0x01;  // a digit of the time
        EXPECT_EQ(Verify(t, changed, payload), TESSEL_ERR_SIGNATURE);
        changed = record;
        changed[3] ^= 0x01;  // the identifier
        EXPECT_EQ(Verify(t, changed, payload), TESSEL_ERR_SIGNATURE);
      }
    }
  }
}

TEST_F(HeaderSignature, SignerCertificateIsHandedOut) {
  FakeToken *t = Token(kSerial6);
  Bytes input = Payload(2, 0), record;
  const Bytes payload = Payload(16, 3);
  input.insert(input.end(), payload.begin(), payload.end());
  ASSERT_EQ(Sign(t, input, 0x80, &record), 0u);
  Bytes out(2048);
  uint32_t cb = static_cast<uint32_t>(out.size());
  // 190 is the whole record, 62 header bytes and 128 of signature. The flags carry no cmd at all,
  // which verification accepts. cb holds the capacity of out before the call and the certificate's
  // length after it.
  EXPECT_EQ(VerifySignWithHeader(&t->prov, record.data(), 190, HEADER_FLAG, payload.data(), 16, t->cert.data(),
                                 static_cast<uint32_t>(t->cert.size()), out.data(), &cb),
            0u);
  out.resize(cb);
  EXPECT_EQ(out, t->cert);
  // Without a certificate the signer is looked up as "ZUNO/" and the
  // serial; no CA carries that name.
  EXPECT_EQ(Verify(t, record, payload, false), TESSEL_ERR_CA_UNTRUSTED);
}

TEST_F(HeaderSignature, BadInputGivesItsCode) {
  FakeToken *t = Token(kSerial6);
  struct Case {
    const char *name;
    uint32_t cmd;
    uint32_t cbInput;
    uint32_t expected;
  };
  // Each row breaks one thing only. The rows with a bad cmd have lengths that would suit a valid
  // one, and the length rows sit right beside the permitted payloads of 16 and 65 bytes.
  const Case cases[] = {
      {"cmd 0x86", 0x86, 2 + 16, TESSEL_ERR_PARAMETER},
      {"cmd 0x9F", 0x9F, 24 + 65, TESSEL_ERR_PARAMETER},
      {"cmd 0xFF", 0xFF, 2 + 16, TESSEL_ERR_PARAMETER},
      {"cmd below 0x80", 0x7F, 2 + 16, TESSEL_ERR_PARAMETER},
      {"payload 15", 0x80, 2 + 15, TESSEL_ERR_INPUT_LENGTH},
      {"payload 17", 0x81, 2 + 17, TESSEL_ERR_INPUT_LENGTH},
      {"payload 64", 0x82, 24 + 64, TESSEL_ERR_INPUT_LENGTH},
      {"payload 66", 0x85, 24 + 66, TESSEL_ERR_INPUT_LENGTH},
      {"shorter than the prefix", 0x84, 20, TESSEL_ERR_INPUT_LENGTH},
      {"only the prefix", 0x80, 2, TESSEL_ERR_INPUT_LENGTH},
  };
  for (const Case &c : cases) {
    Bytes record;
    EXPECT_EQ(Sign(t, Payload(c.cbInput, 1), c.cmd, &record), c.expected) << c.name;
  }
  // Serials of 7, 9 and 2 bytes, against the accepted lengths of 6 and 8. The serial is part of
  // the certificate, so each needs a token of its own.
  for (const Bytes &serial : {FromHex("01020304050607"), FromHex("010203040506070809"), FromHex("0102")}) {
    Bytes record;
    EXPECT_EQ(Sign(Token(serial), Payload(18, 1), 0x80, &record), kErrSerialLength) << ToHex(serial);
  }

  Bytes record;
  const Bytes input = Payload(24 + 65, 9);
  ASSERT_EQ(Sign(t, input, 0x84, &record), 0u);
  const Bytes payload(input.begin() + 24, input.end());
  // The unchanged record has to pass first; otherwise the failures expected below would prove
  // nothing about the single change each row makes.
  ASSERT_EQ(Verify(t, record, payload), 0u);
  struct VerifyCase {
    const char *name;
    Bytes record;
    Bytes data;
    uint32_t cmd;
    uint32_t expected;
  };
  Bytes longer = payload;
  longer.push_back(0x00);  // the block holds 65 payload bytes only
  const VerifyCase vcases[] = {
      {"record of 189 bytes", Bytes(record.begin(), record.end() - 1), payload, 0x80, TESSEL_ERR_DATA_LENGTH},
      {"record of 191 bytes", [&] { Bytes r = record; r.push_back(0); return r; }(), payload, 0x80,
       TESSEL_ERR_DATA_LENGTH},
      {"cmd 0x86", record, payload, 0x86, TESSEL_ERR_PARAMETER},
      {"payload beyond the block", record, longer, 0x80, TESSEL_ERR_VERIFY},
      {"a prefix of the payload", record, Bytes(payload.begin(), payload.end() - 1), 0x80, TESSEL_ERR_VERIFY},
  };
  for (const VerifyCase &c : vcases) EXPECT_EQ(Verify(t, c.record, c.data, true, c.cmd), c.expected) << c.name;
}

// Records whose signature is a PKCS#1 block of type 1 holding a DigestInfo.
TEST_F(HeaderSignature, DigestInfoFormsOfTheSignedBlock) {
  FakeToken *t = Token(kSerial6);
  Bytes base;
  // Signed only to obtain a genuine header; the signature is dropped and record() below puts
  // another in its place.
  ASSERT_EQ(Sign(t, Payload(18, 5), 0x80, &base), 0u);
  const Bytes header(base.begin(), base.begin() + HEADER_BYTES);
  // Not the payload signed above: that one starts after the 2-byte prefix, at 5 + 2 * 7 = 19, this
  // one at 5. The header can still be reused, since it holds nothing derived from the payload.
  const Bytes payload = Payload(16, 5);
  auto digest = [](const EVP_MD *md, const Bytes &data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
  };
  // Wraps algorithm and value in a SEQUENCE with the value as an OCTET STRING. Lengths are written
  // as one byte, which is valid DER only below 128. The longest value, header and payload, has 62
  // + 16 = 78 bytes and gives an inner length of 11 + 2 + 78 = 91.
  auto info = [](const std::string &algHex, const Bytes &value) {
    Bytes alg = FromHex(algHex);
    Bytes inner = alg;
    inner.push_back(0x04);
    inner.push_back(static_cast<uint8_t>(value.size()));
    inner.insert(inner.end(), value.begin(), value.end());
    Bytes out = {0x30, static_cast<uint8_t>(inner.size())};
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
  };
  const std::string kSha1 = "300906052B0E03021A0500";
  const std::string kMd5 = "300C06082A864886F70D02050500";
  const std::string kSha256 = "300D06096086480165030402010500";
  Bytes headerAndPayload = header;
  headerAndPayload.insert(headerAndPayload.end(), payload.begin(), payload.end());
  Bytes otherHeader = headerAndPayload;
  otherHeader[10] ^= 0x01;
  Bytes otherPayload = headerAndPayload;
  otherPayload.back() ^= 0x01;
  struct Case {
    const char *name;
    Bytes digestInfo;
    uint32_t expected;
  };
  // The value need not be a digest of the named algorithm: the payload itself and header plus
  // payload pass under the SHA-1 identifier too. When both header and payload are embedded, the
  // code again tells which of them differs. A value of 24 bytes fits none of the accepted forms.
  const Case cases[] = {
      {"SHA-1 of the payload", info(kSha1, digest(EVP_sha1(), payload)), 0},
      {"MD5 of the payload", info(kMd5, digest(EVP_md5(), payload)), 0},
      {"SHA-1 of other data", info(kSha1, digest(EVP_sha1(), Payload(16, 6))), TESSEL_ERR_VERIFY},
      {"the payload itself", info(kSha1, payload), 0},
      {"header and payload", info(kSha1, headerAndPayload), 0},
      {"another header and the payload", info(kSha1, otherHeader), TESSEL_ERR_SIGNATURE},
      {"the header and another payload", info(kSha1, otherPayload), TESSEL_ERR_VERIFY},
      {"SHA-256 of the payload", info(kSha256, digest(EVP_sha256(), payload)), TESSEL_ERR_ALG_ID},
      {"a digest of another length", info(kSha1, Bytes(24, 1)), TESSEL_ERR_SIGNATURE},
      {"not a DigestInfo", Bytes(30, 0x41), TESSEL_ERR_SIGNATURE},
  };
  // Signs with key_ directly and not through the token, because Crypt_SignWithHeader would build
  // its own block.
  auto record = [&](const Bytes &digestInfo) {
    Bytes r = header;
    const Bytes sig = RsaSign(key_, nullptr, digestInfo);
    EXPECT_EQ(sig.size(), 128u);
    r.insert(r.end(), sig.begin(), sig.end());
    return r;
  };
  for (const Case &c : cases) EXPECT_EQ(Verify(t, record(c.digestInfo), payload), c.expected) << c.name;
  // Data that only start with the signed payload are not it.
  Bytes longer = payload;
  longer.push_back(0x00);
  EXPECT_EQ(Verify(t, record(info(kSha1, headerAndPayload)), longer), TESSEL_ERR_VERIFY);
}

TEST_F(HeaderSignature, SignerIdentityFollowsTheHandleAndItsCertificate) {
  FakeToken *a = Token(kSerial6);
  FakeToken *b = Token(kSerial8);
  const Bytes input = Payload(18, 2);
  Bytes record;
  ASSERT_EQ(Sign(a, input, 0x80, &record), 0u);
  EXPECT_EQ(SerialText(record), "0A0B0C0D0E0F");
  ASSERT_EQ(Sign(b, input, 0x80, &record), 0u);
  EXPECT_EQ(SerialText(record), "0103006789ABCDEF");
  // Signing with a again after b shows that the identity remembered for the last signer is not
  // used for another handle.
  ASSERT_EQ(Sign(a, input, 0x80, &record), 0u);
  EXPECT_EQ(SerialText(record), "0A0B0C0D0E0F");
  // The same handle with another certificate, as when a device is opened
  // where a closed one was.
  a->cert = CertWithSerial(key_, FromHex("0F0E0D0C0B0A"));
  // The cached copy has to go, or the handle would still hold the old certificate. The key is
  // unchanged, so only the serial tells the two certificates apart.
  ForgetCerts(a);
  ASSERT_EQ(Sign(a, input, 0x80, &record), 0u);
  EXPECT_EQ(SerialText(record), "0F0E0D0C0B0A");
  EXPECT_EQ(Verify(a, record, Bytes(input.begin() + 2, input.end())), 0u);
}

TEST_F(HeaderSignature, ThreadsSigningWithDifferentSignersKeepTheirOwnIdentity) {
  FakeToken *tokens[2] = {Token(kSerial6), Token(kSerial8)};
  // Reading through each handle once fills its certificate cache, which
  // is not shared between threads.
  Bytes record;
  for (FakeToken *t : tokens) ASSERT_EQ(Sign(t, Payload(18, 1), 0x80, &record), 0u);
  const char *texts[2] = {"0A0B0C0D0E0F", "0103006789ABCDEF"};
  // Each thread writes only its own element, and the main thread reads them after the joins, so
  // plain ints suffice.
  int wrong[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop changes it while the threads run; tokens, texts and
    // wrong are captured by reference and outlive the threads thanks to the joins below.
    threads.emplace_back([&, i] {
      Bytes r;
      for (int n = 0; n < 40; ++n) {
        // Both a failed call and a record with the other signer's serial count as wrong.
        if (Sign(tokens[i], Payload(18, static_cast<uint8_t>(n)), 0x80, &r) != 0 || SerialText(r) != texts[i])
          ++wrong[i];
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong[0], 0);
  EXPECT_EQ(wrong[1], 0);
}

}  // namespace
