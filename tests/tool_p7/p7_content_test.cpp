// Moving the encrypted content of an enveloped message out and back in,
// on messages that OpenSSL makes: the content that comes out is OpenSSL's
// encrypted content, the message without it still parses, and putting it
// back gives the original bytes, across the length forms of DER.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/rand.h>

#include <memory>

#include "tests/pkcs7_asn/test_pki.h"
#include "tools/tessel/p7_content.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct CmsFree {
  void operator()(CMS_ContentInfo *c) const { CMS_ContentInfo_free(c); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
struct BioFree {
  void operator()(BIO *b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

Bytes ToDer(CMS_ContentInfo *cms) {
  int n = i2d_CMS_ContentInfo(cms, nullptr);
  Bytes der(static_cast<size_t>(n > 0 ? n : 0));
  unsigned char *p = der.data();
  i2d_CMS_ContentInfo(cms, &p);
  return der;
}

CmsPtr Parse(const Bytes &der) {
  const unsigned char *p = der.data();
  return CmsPtr(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
}

struct Pki {
  PkeyPtr key = testpki::RsaKey(2048);
  X509Ptr cert = testpki::MakeCert(key.get());
};

const Pki &P() {
  static const Pki p;
  return p;
}

Bytes Random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

Bytes Enveloped(const Bytes &data) {
  STACK_OF(X509) *certs = sk_X509_new_null();
  sk_X509_push(certs, P().cert.get());
  BioPtr in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  CmsPtr cms(CMS_encrypt(certs, in.get(), EVP_des_ede3_cbc(), CMS_BINARY));
  sk_X509_free(certs);
  return cms ? ToDer(cms.get()) : Bytes{};
}

Bytes Signed(const Bytes &data) {
  BioPtr in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  CmsPtr cms(CMS_sign(P().cert.get(), P().key.get(), nullptr, in.get(), CMS_BINARY));
  return cms ? ToDer(cms.get()) : Bytes{};
}

// Sizes around the one-, two- and three-byte DER length forms of the
// content and of the elements around it.
class DetachAttach : public ::testing::TestWithParam<size_t> {};

TEST_P(DetachAttach, ContentComesOutAndGoesBackUnchanged) {
  const Bytes msg = Enveloped(Random(GetParam()));
  ASSERT_FALSE(msg.empty());
  CmsPtr original = Parse(msg);
  ASSERT_TRUE(original);
  ASSERT_NE(CMS_get0_content(original.get()), nullptr);
  const ASN1_OCTET_STRING *theirs = *CMS_get0_content(original.get());
  ASSERT_NE(theirs, nullptr);

  Bytes without, content;
  ASSERT_TRUE(p7content::Detach(msg, &without, &content));
  EXPECT_EQ(content, Bytes(theirs->data, theirs->data + theirs->length));
  EXPECT_LT(without.size(), msg.size() - content.size());

  // The message without content is still a well-formed enveloped message
  // that carries none.
  CmsPtr detached = Parse(without);
  ASSERT_TRUE(detached);
  EXPECT_EQ(OBJ_obj2nid(CMS_get0_type(detached.get())), NID_pkcs7_enveloped);
  ASSERT_NE(CMS_get0_content(detached.get()), nullptr);
  EXPECT_EQ(*CMS_get0_content(detached.get()), nullptr);

  Bytes again, more;
  EXPECT_FALSE(p7content::Detach(without, &again, &more)) << "nothing left to detach";
  Bytes with;
  ASSERT_TRUE(p7content::Attach(without, content, &with));
  EXPECT_EQ(with, msg);
  EXPECT_FALSE(p7content::Attach(msg, content, &with)) << "the message carries its content already";
}

INSTANTIATE_TEST_SUITE_P(Sizes, DetachAttach, ::testing::Values(1, 100, 120, 300, 65000, 70000));

TEST(DetachAttach, RefusesWhatIsNoEnvelopeWithContent) {
  const Bytes data = Random(64);
  const Bytes env = Enveloped(data);
  ASSERT_FALSE(env.empty());
  Bytes trailing = env;
  trailing.push_back(0);
  struct Case {
    const char *what;
    Bytes msg;
  } cases[] = {
      {"signed data", Signed(data)},
      {"cut off", Bytes(env.begin(), env.end() - 1)},
      {"trailing byte", trailing},
      {"only the header", Bytes(env.begin(), env.begin() + 4)},
      {"empty", {}},
  };
  for (const Case &c : cases) {
    Bytes a, b;
    EXPECT_FALSE(p7content::Detach(c.msg, &a, &b)) << c.what;
    EXPECT_FALSE(p7content::Attach(c.msg, data, &a)) << c.what;
  }
}

}  // namespace
