// RSA_VerifyPKCS1 against OpenSSL's signatures, crafted blocks, the NIST
// SigVer15 cases and Wycheproof.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <map>
#include <set>

#include "cryptlib/algs/pkcs1.h"
#include "cryptlib/algs/rsa_pkcs1.h"
#include "runtime/trace.h"
#include "tessel/tessel_errors.h"
#include "tests/algs/test_util.h"

namespace {

using RsaVerify = RsaKeyPairs;

// Takes no exponent, because RSA_VerifyPKCS1 has no parameter for one; keys with e other than
// 65537 need RSA_PublicOp instead. The return code is handed back unchanged, so callers can tell a
// refused block (TESSEL_ERR_SIGNATURE) from a digest that differs (TESSEL_ERR_VERIFY).
uint32_t Verify(const Bytes &data, uint32_t alg, const Bytes &sig, const Bytes &n) {
  return RSA_VerifyPKCS1(data.data(), static_cast<uint32_t>(data.size()), alg, sig.data(),
                         static_cast<uint32_t>(sig.size()), n.data(), static_cast<uint32_t>(n.size()));
}

// The buffer is sized from the hash itself, so the result has exactly the digest's length: 16
// bytes for MD5, 36 for MD5 ‖ SHA-1. That exact length matters where the digest is passed to
// Verify in place of the message.
Bytes Digest(const EVP_MD *md, const Bytes &data) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, md, nullptr);
  return out;
}

struct HashCase {
  const char *name;
  const EVP_MD *(*md)();
  uint32_t dwSignAlgId;
};

// SHA-1 and SHA-256 stand here twice, under two identifiers. Loops that pair the entries must
// therefore compare the hashes and not the identifiers.
const HashCase kHashes[] = {
    {"MD5", EVP_md5, 0x5},        {"SHA-1", EVP_sha1, 0x6},         {"SHA-256", EVP_sha256, 0x40},
    {"SHA-1 by 0x12", EVP_sha1, 0x12}, {"SHA-256 by 0x13", EVP_sha256, 0x13}, {"MD5 ‖ SHA-1", EVP_md5_sha1, 0x8},
};

TEST_F(RsaVerify, OpenSslSignaturesVerify) {
  for (EVP_PKEY *key : {key1024_, key2048_}) {
    Bytes n = RsaModulus(key);
    for (const HashCase &h : kHashes) {
      // At 77 bytes the message is longer than the longest digest in kHashes (36 bytes), so it
      // cannot be taken for a digest and has to be hashed.
      Bytes msg(77);
      RAND_bytes(msg.data(), static_cast<int>(msg.size()));
      Bytes sig = RsaSign(key, h.md(), msg);
      SCOPED_TRACE(std::string(h.name) + " " + std::to_string(n.size() * 8));
      EXPECT_EQ(Verify(msg, h.dwSignAlgId, sig, n), TESSEL_OK);
      // The digest itself stands for the data.
      EXPECT_EQ(Verify(Digest(h.md(), msg), h.dwSignAlgId, sig, n), TESSEL_OK);
      // Signature algorithm 0 takes the hash from the DigestInfo.
      if (h.dwSignAlgId != 0x8) {
        // 0x8 is left out because its block holds the 36 digest bytes bare, with no DigestInfo
        // from which a hash could be read.
        EXPECT_EQ(Verify(msg, 0, sig, n), TESSEL_OK);
      }
      // The signature still decodes to a well-formed block here and just the digest differs, hence
      // TESSEL_ERR_VERIFY and not TESSEL_ERR_SIGNATURE.
      Bytes other = msg;
      other[5] ^= 0x40;
      EXPECT_EQ(Verify(other, h.dwSignAlgId, sig, n), TESSEL_ERR_VERIFY);
      // One changed bit in the signature scrambles the whole recovered block, so the padding is
      // gone and the refusal comes before digests are compared.
      Bytes bad = sig;
      bad[bad.size() / 2] ^= 0x01;
      EXPECT_EQ(Verify(msg, h.dwSignAlgId, bad, n), TESSEL_ERR_SIGNATURE);
      // Byte 10 is changed and not byte 0, so the modulus keeps its length and leading byte; the
      // failure then comes from the recovered block and not from a length check.
      Bytes badKey = n;
      badKey[10] ^= 0x01;
      EXPECT_EQ(Verify(msg, h.dwSignAlgId, sig, badKey), TESSEL_ERR_SIGNATURE);
    }
  }
}

TEST_F(RsaVerify, SignatureUnderAnotherHashIsRefused) {
  // A signature algorithm that names a hash takes only that hash: a valid
  // MD5 signature must not pass a SHA-256 verification, where a second
  // message with the same MD5 digest would pass too.
  Bytes n = RsaModulus(key1024_);
  Bytes msg = FromText("signed under one hash, verified under another");
  for (const HashCase &signer : kHashes) {
    Bytes sig = RsaSign(key1024_, signer.md(), msg);
    for (const HashCase &verifier : kHashes) {
      // Comparing types skips pairs such as 0x6 with 0x12, which are both SHA-1 and would rightly
      // verify.
      if (EVP_MD_get_type(signer.md()) == EVP_MD_get_type(verifier.md())) continue;
      EXPECT_EQ(Verify(msg, verifier.dwSignAlgId, sig, n), TESSEL_ERR_SIGNATURE)
          << signer.name << " signature under " << verifier.name;
      // The data now equal the digest inside the signed block byte for byte, so a comparison of
      // digests alone would succeed. The mismatch of the hashes has to refuse it.
      EXPECT_EQ(Verify(Digest(signer.md(), msg), verifier.dwSignAlgId, sig, n), TESSEL_ERR_SIGNATURE)
          << signer.name << " digest under " << verifier.name;
    }
  }
}

// Signs a crafted block with OpenSSL's raw private operation.
Bytes SignBlock(EVP_PKEY *key, const Bytes &block) { return RsaPrivateRaw(key, block); }

// 00 01 FF.. 00 data, cb bytes.
Bytes Type1(const Bytes &data, size_t cb, uint8_t bt = 1, uint8_t pad = 0xFF) {
  // Fills the block with padding first, then writes the header, separator and data over it. For a
  // 51-byte SHA-256 DigestInfo and cb = 128 the separator lands at 128 - 51 - 1 = 76, leaving 74
  // padding bytes at 2 to 75. The data must leave room for the two header bytes and the separator,
  // or the index would wrap or overwrite the header.
  Bytes b(cb, pad);
  b[0] = 0;
  b[1] = bt;
  b[cb - data.size() - 1] = 0;
  std::copy(data.begin(), data.end(), b.end() - static_cast<long>(data.size()));
  return b;
}

// The first operand is taken by value, so the shared prefix constants stay unchanged when a digest
// is appended.
Bytes Cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The prefixes end right where the digest begins, so Cat(prefix, digest) gives a complete
// DigestInfo: 19 bytes here plus 32 of SHA-256 make 51.
const Bytes kSha256Prefix = FromHex("3031300d060960864801650304020105000420");
const Bytes kSha1Prefix = FromHex("3021300906052b0e03021a05000414");
const Bytes kMd5Prefix = FromHex("3020300c06082a864886f70d020505000410");
const Bytes kSha512Prefix = FromHex("3051300d060960864801650304020305000440");
// SHA-1 under the OID 1.2.156.10197.1.410.
const Bytes kGbSha1Prefix = FromHex("3024300c06082a811ccf5501831a05000414");

// rc is the exact code expected and not just pass or fail, so a case that is refused at the wrong
// stage also fails the test.
struct BlockCase {
  const char *name;
  Bytes block;
  uint32_t dwSignAlgId;
  uint32_t rc;
};

TEST_F(RsaVerify, CraftedBlocks) {
  EVP_PKEY *key = key1024_;
  Bytes n = RsaModulus(key);
  const size_t k = n.size();
  Bytes msg = FromText("crafted block message");
  Bytes d256 = Digest(EVP_sha256(), msg), d1 = Digest(EVP_sha1(), msg), dmd5 = Digest(EVP_md5(), msg);
  Bytes info256 = Cat(kSha256Prefix, d256);
  Bytes bt1WithFe = Type1(info256, k);
  // Index 9 lies inside the padding, which runs from 2 to 75 for this block; the header, separator
  // and DigestInfo stay intact.
  bt1WithFe[9] = 0xFE;
  Bytes wrongDigest = d256;
  wrongDigest[31] ^= 1;
  Bytes md5sha1 = Cat(dmd5, d1);
  // The 0x5A padding has no zero byte, so the separator remains the first zero after the block
  // type. With type 0 the padding is zero itself, and the data start at the first nonzero byte,
  // the DigestInfo's 0x30.
  Bytes bt2 = Type1(info256, k, 2, 0x5A);
  Bytes bt0 = Type1(info256, k, 0, 0x00);
  // The 21-byte message sits at the end of 128 bytes, behind 107 zeros: the same integer as the
  // message alone.
  Bytes raw(k, 0);
  std::copy(msg.begin(), msg.end(), raw.end() - static_cast<long>(msg.size()));
  Bytes rawNonzero = raw;
  // Byte 0 stays zero, which keeps the block below the modulus, so the raw private operation can
  // still sign it.
  rawNonzero[1] = 1;
  // The codes follow the stage that refuses. A block that does not fit the named algorithm gives
  // TESSEL_ERR_SIGNATURE, data that differ give TESSEL_ERR_VERIFY, and an unknown identifier or a
  // hash that cannot be computed gives TESSEL_ERR_ALG_ID. Algorithm 0 falls back to a raw
  // comparison when decoding fails, so the type 2 block gives TESSEL_ERR_SIGNATURE under 0x40 but
  // TESSEL_ERR_VERIFY under 0.
  const BlockCase cases[] = {
      {"SHA-256 DigestInfo", Type1(info256, k), 0x40, TESSEL_OK},
      {"padding byte other than ff", bt1WithFe, 0x40, TESSEL_ERR_SIGNATURE},
      {"data of 15 bytes after the separator", Type1(Bytes(15, 0x30), k), 0x40, TESSEL_ERR_SIGNATURE},
      {"byte behind the DigestInfo", Type1(Cat(info256, {0x00}), k), 0x40, TESSEL_ERR_SIGNATURE},
      {"digest without DigestInfo", Type1(d256, k), 0x40, TESSEL_ERR_SIGNATURE},
      {"unknown digest OID (SHA-384)",
       Type1(Cat(FromHex("3041300d060960864801650304020205000430"), Bytes(48, 1)), k), 0x40, TESSEL_ERR_SIGNATURE},
      {"digest one bit off", Type1(Cat(kSha256Prefix, wrongDigest), k), 0x40, TESSEL_ERR_VERIFY},
      {"SHA-256 OID with a 20-byte digest", Type1(Cat(FromHex("3025300d060960864801650304020105000414"), d1), k),
       0x40, TESSEL_ERR_SIGNATURE},
      {"SHA-1 DigestInfo under SHA-256 (0x40)", Type1(Cat(kSha1Prefix, d1), k), 0x40, TESSEL_ERR_SIGNATURE},
      {"MD5 DigestInfo under SHA-256 (0x40)", Type1(Cat(kMd5Prefix, dmd5), k), 0x40, TESSEL_ERR_SIGNATURE},
      {"SHA-256 DigestInfo under SHA-1 (0x6)", Type1(info256, k), 0x6, TESSEL_ERR_SIGNATURE},
      {"SHA-1 under its GB OID is SHA-1 (0x6)", Type1(Cat(kGbSha1Prefix, d1), k), 0x6, TESSEL_OK},
      {"DigestInfo without NULL parameters", Type1(Cat(FromHex("302f300b0609608648016503040201" "0420"), d256), k),
       0x40, TESSEL_OK},
      {"SHA-512 DigestInfo under SHA-256 (0x40)", Type1(Cat(kSha512Prefix, Bytes(64, 1)), k), 0x40,
       TESSEL_ERR_SIGNATURE},
      {"SHA-512 DigestInfo cannot be hashed (0x15)", Type1(Cat(kSha512Prefix, Bytes(64, 1)), k), 0x15,
       TESSEL_ERR_ALG_ID},
      {"block type 2 is no signature", bt2, 0x40, TESSEL_ERR_SIGNATURE},
      {"block type 0 is no signature", bt0, 0x40, TESSEL_ERR_SIGNATURE},
      {"MD5 ‖ SHA-1 in a block of type 2", Type1(md5sha1, k, 2, 0x5A), 0x8, TESSEL_ERR_SIGNATURE},
      {"MD5 ‖ SHA-1 of 36 bytes", Type1(md5sha1, k), 0x8, TESSEL_OK},
      {"MD5 ‖ SHA-1 of 35 bytes", Type1(Bytes(md5sha1.begin(), md5sha1.end() - 1), k), 0x8, TESSEL_ERR_SIGNATURE},
      {"MD5 ‖ SHA-1 in a DigestInfo", Type1(Cat(kSha1Prefix, d1), k), 0x8, TESSEL_ERR_SIGNATURE},
      {"raw: zeros, then the data", raw, 0x1, TESSEL_OK},
      {"raw: nonzero byte in front", rawNonzero, 0x1, TESSEL_ERR_VERIFY},
      {"raw by 0x10 (SM2 identifier)", raw, 0x10, TESSEL_OK},
      {"algorithm 0: undecodable block is compared raw", raw, 0, TESSEL_OK},
      {"algorithm 0: DigestInfo", Type1(info256, k), 0, TESSEL_OK},
      {"algorithm 0: the DigestInfo's hash counts (SHA-1)", Type1(Cat(kSha1Prefix, d1), k), 0, TESSEL_OK},
      {"algorithm 0: the DigestInfo's hash counts (MD5)", Type1(Cat(kMd5Prefix, dmd5), k), 0, TESSEL_OK},
      {"algorithm 0: SHA-512 DigestInfo cannot be hashed", Type1(Cat(kSha512Prefix, Bytes(64, 1)), k), 0,
       TESSEL_ERR_ALG_ID},
      {"algorithm 0: block type 2 is compared raw", bt2, 0, TESSEL_ERR_VERIFY},
      {"algorithm 0: block type 0 is compared raw", bt0, 0, TESSEL_ERR_VERIFY},
      {"algorithm 0: garbage", rawNonzero, 0, TESSEL_ERR_VERIFY},
      {"unknown signature algorithm", Type1(info256, k), 0x3, TESSEL_ERR_ALG_ID},
  };
  for (const BlockCase &c : cases) {
    ASSERT_EQ(c.block.size(), k) << c.name;
    EXPECT_EQ(Verify(msg, c.dwSignAlgId, SignBlock(key, c.block), n), c.rc) << c.name;
  }
}

TEST_F(RsaVerify, RawDataLongerThanTheBlock) {
  Bytes n = RsaModulus(key1024_);
  // 129 zero bytes are the same integer as the 128-byte zero block, yet they must be refused: data
  // longer than the block do not match, even if the surplus is a leading zero.
  Bytes sig = SignBlock(key1024_, Bytes(128, 0));
  EXPECT_EQ(Verify(Bytes(129, 0), 0x1, sig, n), TESSEL_ERR_VERIFY);
  EXPECT_EQ(Verify(Bytes(128, 0), 0x1, sig, n), TESSEL_OK);
}

TEST_F(RsaVerify, TraceShowsTheRecoveredBlockAndDigest) {
  char path[] = "/tmp/algs_trace_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);  // the trace writes only to a file that exists
  // The log settings belong to the whole process, so they are saved here and put back below.
  // Between the change and the restore the test uses EXPECT and not ASSERT, since an early return
  // would leave later tests logging to this file.
  char oldPath[256];
  Log_GetFile(oldPath, sizeof oldPath);
  uint32_t oldMask = Log_GetMask();
  Log_SetFile(path);
  Log_SetMask(LOG_CRYPT);
  Bytes n = RsaModulus(key1024_);
  Bytes msg = FromText("traced");
  Bytes sig = RsaSign(key1024_, EVP_sha1(), msg);
  EXPECT_EQ(Verify(msg, 0x6, sig, n), TESSEL_OK);
  // Together the three calls cover a match, a block refused for its 15 data bytes, and a SHA-1
  // signature under a SHA-256 identifier, so that both success and failure paths write to the
  // trace.
  Bytes garbage = SignBlock(key1024_, Type1(Bytes(15, 0x30), 128));
  EXPECT_EQ(Verify(msg, 0x6, garbage, n), TESSEL_ERR_SIGNATURE);
  EXPECT_EQ(Verify(msg, 0x40, sig, n), TESSEL_ERR_SIGNATURE);
  Log_SetMask(oldMask);
  Log_SetFile(oldPath);
  std::string trace = ReadFileText(path);
  remove(path);
  for (const char *label : {"TBsign=", "DigestInfo=", "hash1=", "PKCS1_DecodeEncryptionBlock error=0xa",
                            "DigestInfo hash=0x220, signature algorithm hash=0x250"})
    EXPECT_NE(trace.find(label), std::string::npos) << label;
}

TEST_F(RsaVerify, ConcurrentVerificationsWithDifferentKeys) {
  // Every thread keeps its own modulus set-up; alternating keys across
  // threads must never mix them up.
  Bytes n1 = RsaModulus(key1024_), n2 = RsaModulus(key2048_);
  Bytes msg = FromText("threads");
  Bytes s1 = RsaSign(key1024_, EVP_sha256(), msg), s2 = RsaSign(key2048_, EVP_sha256(), msg);
  // The threads just count errors, and the main thread asserts once after joining them.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread switches keys on every round, and threads with neighbouring numbers start
        // with opposite keys: at i = 0, thread 0 takes the first key and thread 1 the second.
        bool first = (i + t) % 2 == 0;
        const Bytes &n = first ? n1 : n2;
        if (Verify(msg, 0x40, first ? s1 : s2, n) != TESSEL_OK) ++wrong;
        // The other key's signature must fail, whatever the error code, so a set-up left over from
        // the previous round would show as a wrong acceptance.
        if (Verify(msg, 0x40, first ? s2 : s1, n) == TESSEL_OK) ++wrong;
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(RsaVerifyLimits, ModulusAndSignatureLengths) {
  // 257 bytes is one more than a 2048-bit modulus. The second check keeps the modulus at 128 bytes
  // and makes the signature one byte longer than it.
  Bytes n(257, 0xC3), sig(16, 1), data(20, 2);
  EXPECT_EQ(Verify(data, 0x6, sig, n), TESSEL_ERR_ARGUMENT);
  Bytes n128(128, 0xC3), long_sig(129, 1);
  EXPECT_EQ(Verify(data, 0x6, long_sig, n128), TESSEL_ERR_ARGUMENT);
}

// NIST CAVS SigVer15: moduli up to 2048 bits with SHA-1 and SHA-256, every
// case with its verdict. Keys with e = 65537 go through RSA_VerifyPKCS1;
// keys with other exponents through RSA_PublicOp with their exponent and
// the same block check.
void RunSigVer(const std::string &file, int *pass, int *fail) {
  const std::map<std::string, uint32_t> algs = {{"SHA1", 0x6}, {"SHA256", 0x40}};
  Bytes n;  // the modulus stands in a record of its own before its cases
  for (const VectorRecord &r : ReadVectorFile(file)) {
    // This must come before the filter below: the record with the modulus has no S or Result and
    // would be skipped, leaving the cases with the previous key.
    if (r.count("n")) n = FromHex(r.at("n"));
    if (!r.count("S") || !r.count("Result") || !r.count("SHAAlg")) continue;
    auto alg = algs.find(r.at("SHAAlg"));
    if (alg == algs.end()) continue;
    // Leading zeros of e are dropped next, down to one byte, so that a padded 65537 compares equal
    // to 010001 and takes the RSA_VerifyPKCS1 path.
    Bytes e = FromHex(r.at("e")), msg = FromHex(r.at("Msg")), sig = FromHex(r.at("S"));
    while (e.size() > 1 && e[0] == 0) e.erase(e.begin());
    bool expected = r.at("Result")[0] == 'P';
    uint32_t rc;
    // Larger moduli must be refused even when the signature is valid. They skip the counters, so
    // the totals cover supported sizes only.
    if (n.size() > RSA_MAX_MODULUS_BYTES) {
      EXPECT_EQ(Verify(msg, alg->second, sig, n), TESSEL_ERR_ARGUMENT);
      continue;
    }
    if (e == FromHex("010001")) {
      rc = Verify(msg, alg->second, sig, n);
    } else {
      Bytes block(n.size());
      // cb goes in as the signature's length and is then used as the length of the recovered
      // block.
      uint32_t cb = static_cast<uint32_t>(sig.size());
      rc = RSA_PublicOp(sig.data(), block.data(), &cb, n.data(), static_cast<uint32_t>(n.size()), e.data(),
                        static_cast<uint32_t>(e.size()));
      if (rc == TESSEL_OK)
        rc = RSA_CheckSignatureBlock(msg.data(), static_cast<uint32_t>(msg.size()), alg->second, block.data(), cb);
    }
    // Only acceptance is compared, as the vectors give a verdict and no error code. The counters
    // follow the expected verdict, so they show how many cases ran and not how the library judged
    // them.
    EXPECT_EQ(rc == TESSEL_OK, expected) << file << " " << r.at("Result") << " S=" << r.at("S").substr(0, 16);
    (expected ? *pass : *fail) += 1;
  }
}

TEST(RsaVerifyVectors, NistSigVer15) {
  std::string dir = CryptographyVectorsDir();
  ASSERT_FALSE(dir.empty()) << "python3-cryptography-vectors is not installed (./test.sh installs it)";
  int pass = 0, fail = 0;
  RunSigVer(dir + "/asymmetric/RSA/FIPS_186-2/SigVer15_186-3.rsp", &pass, &fail);
  RunSigVer(dir + "/asymmetric/RSA/SigVer15EMTest.txt", &pass, &fail);
  // SHA-1 and SHA-256 at 1024, 1536 and 2048 bits; the EM file holds only
  // rejected cases (hash moved, separator missing).
  EXPECT_EQ(pass, 18);
  // Fixed totals catch a reader that silently drops records, which would otherwise let the test
  // pass with few or no cases.
  EXPECT_EQ(fail, 126);
}

std::string WycheproofPath(const char *name) {
  return std::string(TESSEL_SOURCE_DIR) + "/tests/data/wycheproof/" + name;
}

// Invalid cases that verify under this library's documented rules, each
// with the rule that accepts it.
const char kLongLength[] = "DER lengths are read in long or zero-padded form, not only the minimal one";
const char kAnyParameters[] = "the DigestInfo's parameters are not examined: any element stands there";
// Keyed by tcId, so the entries hold for this vector file alone. A listed case must verify: if
// decoding becomes stricter, the test fails until its entry is removed.
const std::map<int, const char *> kSignatureLeniencies = {
    {9, kLongLength},    {10, kLongLength},   {11, kLongLength},   {12, kLongLength},   {127, kLongLength},
    {128, kLongLength},  {164, kLongLength},  {165, kLongLength},  {184, kLongLength},  {185, kLongLength},
    {57, kAnyParameters}, {58, kAnyParameters}, {69, kAnyParameters}, {70, kAnyParameters},
    {174, kAnyParameters}, {175, kAnyParameters},
    {163, "an OID subidentifier with a leading 0x80 group reads as the same number"},
    {219, "data equal to the DigestInfo's digest are taken as the digest itself"},
};

TEST(RsaVerifyVectors, WycheproofSha256) {
  std::string path = WycheproofPath("rsa_signature_2048_sha256_test.json");
  std::ifstream probe(path);
  ASSERT_TRUE(probe.is_open()) << "missing " << path;
  Json doc = ParseJson(ReadFileText(path));
  int cases = 0;
  for (const Json &group : doc["testGroups"].items) {
    // Leading zeros of n are removed next, because a 2048-bit modulus written with a sign byte has
    // 257 bytes and would exceed the length limit.
    Bytes n = FromHex(group["n"].text), e = FromHex(group["e"].text);
    while (!n.empty() && n[0] == 0) n.erase(n.begin());
    for (const Json &t : group["tests"].items) {
      ++cases;
      int tcId = std::stoi(t["tcId"].text);
      Bytes msg = FromHex(t["msg"].text), sig = FromHex(t["sig"].text);
      uint32_t rc;
      if (e == FromHex("010001")) {
        rc = Verify(msg, 0x40, sig, n);
      } else {
        Bytes block(n.size());
        uint32_t cb = static_cast<uint32_t>(sig.size());
        rc = RSA_PublicOp(sig.data(), block.data(), &cb, n.data(), static_cast<uint32_t>(n.size()), e.data(),
                          static_cast<uint32_t>(e.size()));
        if (rc == TESSEL_OK)
          rc = RSA_CheckSignatureBlock(msg.data(), static_cast<uint32_t>(msg.size()), 0x40, block.data(), cb);
      }
      const std::string &result = t["result"].text;
      // "acceptable" is held to the same standard as "valid", so these cases must verify too.
      if (result == "valid" || result == "acceptable") {
        EXPECT_EQ(rc, TESSEL_OK) << "tcId " << tcId << " " << t["comment"].text;
      } else if (kSignatureLeniencies.count(tcId) != 0) {
        EXPECT_EQ(rc, TESSEL_OK) << "tcId " << tcId << " is listed as accepted: " << kSignatureLeniencies.at(tcId);
      } else {
        EXPECT_NE(rc, TESSEL_OK) << "tcId " << tcId << " " << t["comment"].text;
      }
    }
  }
  EXPECT_EQ(cases, 240);
}

}  // namespace
