// Hash_Compute against published vectors and OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "cryptlib/algs/hash.h"
#include "tessel/tessel_errors.h"
#include "tests/algs/test_util.h"

namespace {

// Checks Hash_Compute in three ways: against published digests, against OpenSSL on the same input,
// and against its rules for errors and output sizes. Digest calls the function under test with a
// 64-byte buffer and cuts the result to the length the call reports, so comparing two results also
// checks that length. OsslDigest supplies the reference value. Both helpers record a failed call
// and carry on, so a comparison that follows may fail as a consequence.
Bytes Digest(uint32_t alg, const Bytes &data) {
  uint8_t out[64];
  uint32_t cb = sizeof out;
  EXPECT_EQ(Hash_Compute(data.data(), static_cast<uint32_t>(data.size()), alg, out, &cb), TESSEL_OK);
  return Bytes(out, out + cb);
}

Bytes OsslDigest(const EVP_MD *md, const Bytes &data) {
  // Sized from the algorithm beforehand, which is why EVP_Digest gets no pointer for the length.
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), nullptr, md, nullptr), 1);
  return out;
}

TEST(HashCompute, Sm3OfAbcIsThePublishedValue) {
  EXPECT_EQ(ToHex(Digest(HASH_SM3, FromText("abc"))),
            "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
}

// Every record of the NIST-style files ("Len" in bits, "Msg", "MD").
struct VectorFile {
  const char *path;
  uint32_t alg;
};

TEST(HashCompute, PublishedVectorFiles) {
  std::string dir = CryptographyVectorsDir();
  ASSERT_FALSE(dir.empty()) << "python3-cryptography-vectors is not installed (./test.sh installs it)";
  // The long-message files run under the GB identifiers, so both identifiers of SHA-1 and of
  // SHA-256 are held to published values.
  const VectorFile files[] = {
      {"/hashes/SM3/oscca.txt", HASH_SM3},
      {"/hashes/MD5/rfc-1321.txt", HASH_MD5},
      {"/hashes/SHA1/SHA1ShortMsg.rsp", HASH_SHA1},
      {"/hashes/SHA1/SHA1LongMsg.rsp", HASH_GB_SHA1},
      {"/hashes/SHA2/SHA256ShortMsg.rsp", HASH_SHA256},
      {"/hashes/SHA2/SHA256LongMsg.rsp", HASH_GB_SHA256},
  };
  for (const VectorFile &f : files) {
    int cases = 0;
    for (const VectorRecord &r : ReadVectorFile(dir + f.path)) {
      // Records without all three fields are neither tested nor counted.
      if (!r.count("Len") || !r.count("Msg") || !r.count("MD")) continue;
      Bytes msg = FromHex(r.at("Msg"));
      msg.resize(std::stoul(r.at("Len")) / 8);  // "Len = 0" carries "Msg = 00"
      EXPECT_EQ(ToHex(Digest(f.alg, msg)), r.at("MD")) << f.path << " Len=" << r.at("Len");
      ++cases;
    }
    // Without a minimum, a file that yielded no usable records would pass unnoticed.
    EXPECT_GE(cases, 5) << f.path;
  }
}

TEST(HashCompute, AgreesWithOpenSslOverManyLengths) {
  Bytes data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  // These lengths sit around the 64-byte block. Padding adds at least 9 bytes, a marker and an
  // 8-byte length: 55 + 9 = 64 still fits one block, while 56 spills into a second.
  for (size_t len : {0, 1, 55, 56, 63, 64, 65, 1000, 3000}) {
    Bytes d(data.begin(), data.begin() + static_cast<long>(len));
    EXPECT_EQ(Digest(HASH_MD5, d), OsslDigest(EVP_md5(), d));
    EXPECT_EQ(Digest(HASH_SHA1, d), OsslDigest(EVP_sha1(), d));
    EXPECT_EQ(Digest(HASH_SHA256, d), OsslDigest(EVP_sha256(), d));
    EXPECT_EQ(Digest(HASH_SM3, d), OsslDigest(EVP_sm3(), d));
    // The combined hash is the 16 bytes of MD5 followed by the 20 of SHA-1, 36 in all, in that
    // order.
    Bytes both = OsslDigest(EVP_md5(), d);
    Bytes sha1 = OsslDigest(EVP_sha1(), d);
    both.insert(both.end(), sha1.begin(), sha1.end());
    EXPECT_EQ(Digest(HASH_MD5_SHA1, d), both) << len;
  }
}

TEST(HashCompute, SignerIdentityValueOfThePublishedKey) {
  // The two 32-byte coordinates, without a leading point-format byte; the error cases below show
  // that 63 and 65 bytes are refused.
  Bytes xy = FromHex(
      "09f9df311e5421a150dd7d161e4bc5c672179fad1833fc076bb08ff356f35020"
      "ccea490ce26775a52dc6ea718cc1aa600aed05fbf35e084a6632f6072da9ad13");
  EXPECT_EQ(ToHex(Digest(HASH_SM2_Z, xy)), "b2e14c5c79c6df5b85f4fe7ed8db7a262b9da7e07ccb0ea9f4747b8ccda8a4f3");
}

struct ErrorCase {
  const char *name;
  uint32_t alg;
  uint32_t cbData;
  uint32_t cbOut;
  bool nullOut;
  uint32_t rc;
  // The length after the call: the needed size for a query or a short buffer, but still the
  // caller's 64 when the input or algorithm is refused.
  uint32_t cbReported;
};

TEST(HashCompute, ErrorsAndOutputConvention) {
  const ErrorCase cases[] = {
      {"identity value of 63 bytes", HASH_SM2_Z, 63, 64, false, TESSEL_ERR_PARAMETER, 64},
      {"identity value of 65 bytes", HASH_SM2_Z, 65, 64, false, TESSEL_ERR_PARAMETER, 64},
      {"SHA-512 is not dispatched", 0x270, 3, 64, false, TESSEL_ERR_ALG_ID, 64},
      {"no hash", 0, 3, 64, false, TESSEL_ERR_ALG_ID, 64},
      {"size query", HASH_MD5_SHA1, 3, 0, true, TESSEL_OK, 36},
      {"buffer one byte short", HASH_SHA256, 3, 31, false, TESSEL_ERR_BUFFER_TOO_SMALL, 32},
      {"exact buffer", HASH_SHA1, 3, 20, false, TESSEL_OK, 20},
  };
  // 65 bytes cover the largest cbData in the table.
  Bytes data(65, 0x5A);
  for (const ErrorCase &c : cases) {
    uint8_t out[64];
    uint32_t cb = c.cbOut;
    EXPECT_EQ(Hash_Compute(data.data(), c.cbData, c.alg, c.nullOut ? nullptr : out, &cb), c.rc) << c.name;
    EXPECT_EQ(cb, c.cbReported) << c.name;
  }
  uint8_t out[32];
  uint32_t cb = sizeof out;
  EXPECT_EQ(Hash_Compute(nullptr, 5, HASH_SM3, out, &cb), TESSEL_ERR_PARAMETER);
  // Without a length pointer the call cannot learn the capacity, so the buffer must hold the full
  // digest, 32 bytes for SM3.
  EXPECT_EQ(Hash_Compute(data.data(), 5, HASH_SM3, out, nullptr), TESSEL_OK);
}

}  // namespace
