// SM2 verification: the published example, OpenSSL's signatures, the range
// and curve checks, and concurrent use.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <thread>

#include "cryptlib/algs/hash.h"
#include "cryptlib/algs/sm2.h"
#include "cryptlib/algs/sm2_curve.h"
#include "tests/algs/test_util.h"

namespace {

// Drives SM2_VerifySign with good and damaged keys, digests and signatures, and compares the
// built-in curve constants with OpenSSL's. Most tests follow one path: E hashes the message
// together with the key's Z value, and Verify packs X ‖ Y into a key record through KeyFromXY and
// returns the verifier's result, 0 for accepted and -1 for refused. Some refusals also print to
// stdout, so those tests start a capture before the call and collect it straight after. KeyFromXY
// reads 64 bytes without checking the size of xy.
Sm2PublicKey KeyFromXY(const Bytes &xy) {
  Sm2PublicKey key{};
  key.BitLen = 256;
  memcpy(key.X, xy.data(), 32);
  memcpy(key.Y, xy.data() + 32, 32);
  return key;
}

// e = SM3(Z ‖ M) through Hash_Compute, Z of the key with the default identity.
Bytes E(const Bytes &xy, const Bytes &msg) {
  uint8_t z[32];
  uint32_t cb = sizeof z;
  EXPECT_EQ(Hash_Compute(xy.data(), 64, HASH_SM2_Z, z, &cb), 0u);
  Bytes zm(z, z + 32);
  zm.insert(zm.end(), msg.begin(), msg.end());
  uint8_t e[32];
  // cb went into the first call by address, so it is set to the buffer size again.
  cb = sizeof e;
  EXPECT_EQ(Hash_Compute(zm.data(), static_cast<uint32_t>(zm.size()), HASH_SM3, e, &cb), 0u);
  return Bytes(e, e + 32);
}

// The digest length is passed on as given, which lets a test try 20 or 33 bytes, but r ‖ s goes in
// without a length and must hold 64 bytes. The key record is local to the call, so threads can use
// this helper at the same time.
int Verify(const Bytes &xy, const Bytes &e, const Bytes &rs) {
  Sm2PublicKey key = KeyFromXY(xy);
  return SM2_VerifySign(&key, e.data(), static_cast<uint32_t>(e.size()), rs.data());
}

const Bytes kExampleXY = FromHex(
    "09f9df311e5421a150dd7d161e4bc5c672179fad1833fc076bb08ff356f35020"
    "ccea490ce26775a52dc6ea718cc1aa600aed05fbf35e084a6632f6072da9ad13");
const Bytes kExampleRS = FromHex(
    "f5a03b0648d2c4630eeac513e1bb81a15944da3827d5b74143ac7eaceee720b3"
    "b1b6aa29df212fd8763182bc0d421ca1bb9038fd1f7f42d4840b69c485bbc1aa");
// The order n in lowercase hex, used to build the out-of-range signature values.
const std::string kN = "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123";

TEST(Sm2, InitSucceedsAndIsIdempotent) {
  EXPECT_EQ(SM2_Init(), 0);
  EXPECT_EQ(SM2_Init(), 0);
}

TEST(Sm2, CurveChecksReportBadParameters) {
  // Changes the last digit of Gy from 0 to 1, as the expected y line shows. The string is a named
  // variable so that the c_str() pointer stays valid during the check.
  const std::string gy1 = std::string(kSm2Gy).substr(0, 63) + "1";
  Sm2CurveText offCurve{kSm2P, kSm2A, kSm2B, kSm2N, kSm2Gx, gy1.c_str()};
  testing::internal::CaptureStdout();
  EXPECT_EQ(SM2_CheckCurve(offCurve), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "SM2_Init 1. Problem - point (x,y) is not on the curve\n"
            "x=32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7\n"
            "y=BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A1\n");
  // n - 1 instead of n: G is on the curve but n·G is not the point at infinity.
  const std::string n1 = std::string(kSm2N).substr(0, 63) + "2";
  // (n - 1)·G is -G, an ordinary point, so only the order check can fail here.
  Sm2CurveText wrongOrder{kSm2P, kSm2A, kSm2B, n1.c_str(), kSm2Gx, kSm2Gy};
  testing::internal::CaptureStdout();
  EXPECT_EQ(SM2_CheckCurve(wrongOrder), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SM2_Init 2. Problem - point (x,y) is not of order q\n");
  Sm2CurveText good{kSm2P, kSm2A, kSm2B, kSm2N, kSm2Gx, kSm2Gy};
  EXPECT_EQ(SM2_CheckCurve(good), 0);
}

TEST(Sm2, BuiltInCurveIsOpenSslsSm2Curve) {
  EC_GROUP *ref = EC_GROUP_new_by_curve_name(NID_sm2);
  ASSERT_NE(ref, nullptr);
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new();
  ASSERT_EQ(EC_GROUP_get_curve(ref, p, a, b, nullptr), 1);
  // Padding to 32 bytes keeps leading zeros, so the text always has 64 digits like the constants;
  // their case is evened out by the next helper.
  auto hex = [](const BIGNUM *bn) {
    Bytes out(32);
    BN_bn2binpad(bn, out.data(), 32);
    return ToHex(out);
  };
  auto lower = [](std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(c));
    return s;
  };
  EXPECT_EQ(hex(p), lower(kSm2P));
  EXPECT_EQ(hex(a), lower(kSm2A));
  EXPECT_EQ(hex(b), lower(kSm2B));
  // The order still belongs to the group, so it is missing from the BN_free list below and must be
  // read before the group is freed.
  EXPECT_EQ(hex(EC_GROUP_get0_order(ref)), lower(kSm2N));
  BIGNUM *gx = BN_new(), *gy = BN_new();
  ASSERT_EQ(EC_POINT_get_affine_coordinates(ref, EC_GROUP_get0_generator(ref), gx, gy, nullptr), 1);
  EXPECT_EQ(hex(gx), lower(kSm2Gx));
  EXPECT_EQ(hex(gy), lower(kSm2Gy));
  for (BIGNUM *bn : {p, a, b, gx, gy}) BN_free(bn);
  EC_GROUP_free(ref);
}

TEST(Sm2, PublishedExampleVerifies) {
  Bytes e = E(kExampleXY, FromText("message digest"));
  EXPECT_EQ(Verify(kExampleXY, e, kExampleRS), 0);
  Bytes other = E(kExampleXY, FromText("message digesT"));
  EXPECT_EQ(Verify(kExampleXY, other, kExampleRS), -1);
}

TEST(Sm2, OpenSslSignaturesVerifyAndEveryBitFlipFails) {
  PkeyPtr key = GenerateSm2();
  Bytes xy = Sm2PublicXY(key.get());
  for (int round = 0; round < 8; ++round) {
    // Lengths run 1, 38, 75 and so on up to 260 bytes, so the hash input ends at varied places in
    // SM3's 64-byte blocks.
    Bytes msg(static_cast<size_t>(1 + round * 37));
    RAND_bytes(msg.data(), static_cast<int>(msg.size()));
    Bytes rs = Sm2SignMessage(key.get(), msg);
    Bytes e = E(xy, msg);
    ASSERT_EQ(Verify(xy, e, rs), 0) << round;
    // The first signature meets every one-bit change of r, s and the key,
    // the others a spread of them; every message gets one.
    const size_t step = round == 0 ? 1 : 37;
    Bytes m2 = msg;
    // Flips one bit at a place that moves with the round: round 3 changes byte 15 of 112 with mask
    // 0x08.
    m2[static_cast<size_t>(round * 5) % m2.size()] ^= static_cast<uint8_t>(1 << (round % 8));
    EXPECT_EQ(Verify(xy, E(xy, m2), rs), -1);
    // Bit 0 is the top bit of byte 0; bits 0 to 255 fall in r or X, 256 to 511 in s or Y. Later
    // rounds start at their own number, so round 1 tries 1, 38, 75 and round 2 tries 2, 39, 76. As
    // 37 is odd, the position within the byte changes at each step.
    for (size_t bit = static_cast<size_t>(round); bit < 512; bit += step) {
      Bytes rs2 = rs;
      rs2[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
      EXPECT_EQ(Verify(xy, e, rs2), -1) << "signature bit " << bit;
      Bytes xy2 = xy;
      xy2[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
      testing::internal::CaptureStdout();  // a changed key is off the curve
      EXPECT_EQ(Verify(xy2, e, rs), -1) << "key bit " << bit;
      // Each capture must end before the next begins, because GoogleTest allows only one stdout
      // capture at a time.
      testing::internal::GetCapturedStdout();
    }
  }
}

TEST(Sm2, ShortDigestIsASmallerInteger) {
  // A 20-byte digest d verifies against a signature over the integer d,
  // which OpenSSL signs as 12 zero bytes followed by d.
  PkeyPtr key = GenerateSm2();
  Bytes xy = Sm2PublicXY(key.get());
  Bytes d(20);
  RAND_bytes(d.data(), 20);
  Bytes padded(32, 0);
  memcpy(padded.data() + 12, d.data(), 20);
  Bytes rs = Sm2SignDigest(key.get(), padded);
  EXPECT_EQ(Verify(xy, d, rs), 0);
  EXPECT_EQ(Verify(xy, padded, rs), 0);
  // The added zero changes the integer as well as the length, so this refusal alone does not show
  // which one matters; the next case keeps the integer and changes only the length.
  Bytes longer = padded;
  longer.push_back(0);
  EXPECT_EQ(Verify(xy, longer, rs), -1);  // more than 32 bytes
  Bytes wide(33, 0);
  std::copy(padded.begin(), padded.end(), wide.begin() + 1);
  EXPECT_EQ(Verify(xy, wide, rs), -1);  // same integer, 33 bytes: refused
}

struct RangeCase {
  const char *name;
  std::string r;
  std::string s;
};

TEST(Sm2, SignatureValuesOutOfRange) {
  Bytes e = E(kExampleXY, FromText("message digest"));
  // Both halves of the example are valid, so each case below spoils one value and keeps the other.
  const std::string r = ToHex(kExampleRS.data(), 32), s = ToHex(kExampleRS.data() + 32, 32);
  const std::string zero(64, '0');
  const std::string ff(64, 'f');
  // n - r: then r + s' with s' = n - r gives t = 0.
  BIGNUM *bn = nullptr, *br = nullptr;
  BN_hex2bn(&bn, kN.c_str());
  BN_hex2bn(&br, r.c_str());
  // With r between 1 and n - 1, n - r lies in the same range, so neither value is out of range by
  // itself; only their sum is 0 mod n.
  BN_sub(bn, bn, br);
  Bytes nMinusR(32);
  BN_bn2binpad(bn, nMinusR.data(), 32);
  BN_free(bn);
  BN_free(br);
  const RangeCase cases[] = {
      {"r = 0", zero, s}, {"s = 0", r, zero}, {"r = n", kN, s},
      {"s = n", r, kN},   {"r = 2^256 - 1", ff, s}, {"t = r + s = n", r, ToHex(nMinusR)},
  };
  for (const RangeCase &c : cases) EXPECT_EQ(Verify(kExampleXY, e, FromHex(c.r + c.s)), -1) << c.name;
}

// e and r ‖ s that verify under the public point (x, y) without its
// private key: with s and t chosen, (x1, y1) = s·G + t·PA gives r = t − s
// and e = r − x1 (mod n).
struct Forged {
  Bytes e, rs;
};
// The verifier recomputes t = r + s and the same point sum, then compares e + x1 with r; e = r −
// x1 makes the two equal. The point must be on the curve with coordinates below p, or OpenSSL
// refuses to set it.
Forged ForgeForPoint(const Bytes &xy) {
  EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX *ctx = BN_CTX_new();
  BIGNUM *x = BN_bin2bn(xy.data(), 32, nullptr), *y = BN_bin2bn(xy.data() + 32, 32, nullptr);
  BIGNUM *s = BN_new(), *t = BN_new(), *r = BN_new(), *e = BN_new(), *x1 = BN_new();
  const BIGNUM *n = EC_GROUP_get0_order(group);
  EC_POINT *pa = EC_POINT_new(group), *sum = EC_POINT_new(group);
  EXPECT_EQ(EC_POINT_set_affine_coordinates(group, pa, x, y, ctx), 1);
  // BN_rand_range can return 0, and equal s and t give r = 0. A zero in r, s or t = r + s would
  // make the signature invalid, so all three are drawn again.
  do {
    BN_rand_range(s, n);
    BN_rand_range(t, n);
    BN_mod_sub(r, t, s, n, ctx);
  } while (BN_is_zero(s) || BN_is_zero(t) || BN_is_zero(r));
  // The scalar before the point multiplies the generator and the one after it multiplies pa, so
  // swapping s and t would break the signature.
  EXPECT_EQ(EC_POINT_mul(group, sum, s, pa, t, ctx), 1);
  EXPECT_EQ(EC_POINT_get_affine_coordinates(group, sum, x1, nullptr, ctx), 1);
  // x1 is a coordinate below p, and p is larger than n, so the subtraction has to reduce mod n.
  BN_mod_sub(e, r, x1, n, ctx);
  Forged f{Bytes(32), Bytes(64)};
  BN_bn2binpad(e, f.e.data(), 32);
  // Fixed 32-byte padding keeps s at offset 32 even when r has leading zeros.
  BN_bn2binpad(r, f.rs.data(), 32);
  BN_bn2binpad(s, f.rs.data() + 32, 32);
  EC_POINT_free(pa);
  EC_POINT_free(sum);
  for (BIGNUM *bn : {x, y, s, t, r, e, x1}) BN_free(bn);
  BN_CTX_free(ctx);
  EC_GROUP_free(group);
  return f;
}

// 32 bytes of v + p, for v < 2^256 − p.
std::string PlusP(const std::string &hex) {
  BIGNUM *v = nullptr, *p = nullptr;
  BN_hex2bn(&v, hex.c_str());
  BN_hex2bn(&p, kSm2P);
  BN_add(v, v, p);
  Bytes out(32);
  // BN_bn2binpad returns -1 if the sum needs more than 32 bytes, so this also checks the limit on
  // v. For v = 1 the result is p + 1, whose last 16 hex digits are 0.
  EXPECT_EQ(BN_bn2binpad(v, out.data(), 32), 32);
  BN_free(v);
  BN_free(p);
  return ToHex(out);
}

// The verifier prints coordinates in uppercase, while the test's hex strings are lowercase.
std::string Upper(std::string s) {
  for (char &c : s) c = static_cast<char>(toupper(c));
  return s;
}

TEST(Sm2, CoordinatesOfPOrMoreAreRefused) {
  // Points of the curve with a small coordinate, found by solving the curve
  // equation for x = 1 and for y = 1: their other-than-reduced forms x + p
  // and y + p still fit in 32 bytes.
  const std::string one = std::string(63, '0') + "1";
  const std::string yOfX1 = "9f7a091433a81e3f218f405f792355bf2aa98b5ffa95982f03870800065279a3";
  const std::string xOfY1 = "9c17043effe1a805a74a9a5e70b9d659705d3242094a566dc016f49311178d1f";
  struct Case {
    const char *name;
    std::string x, y;        // the point
    std::string keyX, keyY;  // the key record's coordinates
  };
  const Case cases[] = {
      {"x + p", one, yOfX1, PlusP(one), yOfX1},
      {"y + p", xOfY1, one, xOfY1, PlusP(one)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Forged f = ForgeForPoint(FromHex(c.x + c.y));
    // The signature must first pass with the reduced point. The second call changes only the form
    // of one coordinate, so a verifier that silently reduced mod p would accept it and fail the
    // test.
    ASSERT_EQ(Verify(FromHex(c.x + c.y), f.e, f.rs), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Verify(FromHex(c.keyX + c.keyY), f.e, f.rs), -1);
    // The message shows the coordinates as they stand in the key record, with p still added.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "SM2_VerifySign 1. Problem - point (x,y) is not on the curve\n"
                                                      "x=" + Upper(c.keyX) + "\ny=" + Upper(c.keyY) + "\n");
  }
}

TEST(Sm2, KeyOffTheCurvePrintsThreeLines) {
  Bytes e = E(kExampleXY, FromText("message digest"));
  Bytes xy = kExampleXY;
  // The last byte of Y goes from 13 to 12, which is the ending expected in the y line.
  xy[63] ^= 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Verify(xy, e, kExampleRS), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "SM2_VerifySign 1. Problem - point (x,y) is not on the curve\n"
            "x=09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020\n"
            "y=CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD12\n");
}

TEST(Sm2, HostErrorQueueIsLeftAsFound) {
  // A failing verification makes OpenSSL queue errors; the caller's queue
  // must look the same afterwards, its own entry included.
  ERR_clear_error();
  ERR_raise(ERR_LIB_USER, 42);
  // The hashing also runs after the entry is queued, so it too must leave the queue alone.
  Bytes e = E(kExampleXY, FromText("message digest"));
  Bytes xy = kExampleXY;
  xy[63] ^= 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Verify(xy, e, kExampleRS), -1);
  testing::internal::GetCapturedStdout();
  // ERR_get_error removes the oldest entry, so the first read must find the test's own entry and
  // the second an empty queue.
  EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), 42);
  EXPECT_EQ(ERR_get_error(), 0u);
}

TEST(Sm2, BadArguments) {
  Sm2PublicKey key = KeyFromXY(kExampleXY);
  Bytes e = E(kExampleXY, FromText("message digest"));
  EXPECT_EQ(SM2_VerifySign(nullptr, e.data(), 32, kExampleRS.data()), -1);
  EXPECT_EQ(SM2_VerifySign(&key, nullptr, 32, kExampleRS.data()), -1);
  EXPECT_EQ(SM2_VerifySign(&key, e.data(), 32, nullptr), -1);
  key.BitLen = 264;  // would read past the 32-byte fields
  EXPECT_EQ(SM2_VerifySign(&key, e.data(), 32, kExampleRS.data()), -1);
  // With the length restored the same arguments pass, so each refusal above came from the one
  // argument that was changed.
  key.BitLen = 256;
  EXPECT_EQ(SM2_VerifySign(&key, e.data(), 32, kExampleRS.data()), 0);
}

TEST(Sm2, ConcurrentVerificationsAreAllCorrect) {
  constexpr int kKeys = 4, kThreads = 8, kRounds = 60;
  struct Case {
    Bytes xy, e, rs, bad;
  };
  std::vector<Case> cases;
  for (int k = 0; k < kKeys; ++k) {
    PkeyPtr key = GenerateSm2();
    Case c;
    c.xy = Sm2PublicXY(key.get());
    Bytes msg = FromText("message " + std::to_string(k));
    c.rs = Sm2SignMessage(key.get(), msg);
    c.e = E(c.xy, msg);
    c.bad = c.rs;
    // Byte 40 lies in s, so r stays valid.
    c.bad[40] ^= 0x10;
    cases.push_back(c);
  }
  std::atomic<int> wrong{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it. The other locals are shared by reference:
    // cases is complete before the first thread starts and is only read afterwards, and the
    // counters are atomic.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Threads 0 and 4 walk the keys in step, so one key is used by two threads while others
        // are in use too. Every third round takes the bad signature; since 3 and 4 have no common
        // factor, 60 rounds bring each thread to every key with both kinds.
        const Case &c = cases[static_cast<size_t>(t + i) % kKeys];
        bool good = (i % 3) != 0;
        if (Verify(c.xy, c.e, good ? c.rs : c.bad) != (good ? 0 : -1)) ++wrong;
        ++done;
      }
    });
  }
  // Joining comes before the counters are read and before the shared locals go away. The total of
  // 8 * 60 = 480 shows that no round was skipped.
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(done.load(), kThreads * kRounds);
}

}  // namespace
