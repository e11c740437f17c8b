// The certificates of python3-cryptography-vectors' x509 folder, many of
// them malformed: each one decodes or fails with a code of the error
// table, never reads or writes out of bounds (sanitizer build), and where
// both parsers accept it the names and serial number agree with OpenSSL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cryptlib/x509/x509.h"
#include "cryptlib/x509/x509_internal.h"
#include "tests/x509/x509_fixtures.h"

namespace {

using fx::Bytes;

const char kVectorDir[] = "/usr/lib/python3/dist-packages/cryptography_vectors/x509";

// Codes a decoder of untrusted certificates may answer with.
const std::set<uint32_t> kAllowedCodes = {0,    2,    8,    10,   0x34, 0x37, 0x38, 0x3A,
                                          0x3C, 52,   53,   55,   56,   60};

// Inputs of the folder: every CERTIFICATE block of the PEM files and every
// DER file (which may also hold CRLs, requests or other structures).
std::vector<std::pair<std::string, Bytes>> Inputs() {
  std::vector<std::pair<std::string, Bytes>> out;
  std::vector<std::string> paths;
  for (const auto &e : std::filesystem::recursive_directory_iterator(kVectorDir))
    if (e.is_regular_file()) paths.push_back(e.path().string());
  std::sort(paths.begin(), paths.end());
  for (const std::string &p : paths) {
    std::string text;
    if (!fx::ReadFile(p, &text)) continue;
    std::string ext = std::filesystem::path(p).extension().string();
    if (ext == ".der" || ext == ".crt" || ext == ".cer" || ext == ".cp" || ext == ".crl" || ext == ".p12") {
      out.emplace_back(p, fx::Str(text));
      continue;
    }
    std::vector<std::string> blocks = fx::PemBlocks(text);
    for (size_t i = 0; i < blocks.size(); ++i) {
      Bytes der(blocks[i].size() + 1);
      int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char *>(blocks[i].data()),
                              static_cast<int>(blocks[i].size()));
      if (n < 0) continue;  // not Base64 for OpenSSL either; the text tests cover such input
      // EVP_DecodeBlock counts padding as zero bytes: drop them.
      size_t pad = 0;
      std::string trimmed = blocks[i];
      trimmed.erase(std::remove_if(trimmed.begin(), trimmed.end(), [](char c) { return c <= ' '; }), trimmed.end());
      while (!trimmed.empty() && trimmed.back() == '=') {
        trimmed.pop_back();
        ++pad;
      }
      der.resize(static_cast<size_t>(n) - pad);
      out.emplace_back(p + "#" + std::to_string(i), der);
    }
  }
  return out;
}

// Runs every entry point on the input in a buffer of exactly its size.
void Exercise(const std::string &name, const Bytes &input) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[input.empty() ? 1 : input.size()]);
  if (!input.empty()) memcpy(buf.get(), input.data(), input.size());
  const uint8_t *p = buf.get();
  const uint32_t n = static_cast<uint32_t>(input.size());

  uint32_t version = 0, signAlg = 0, pkAlg = 0;
  uint8_t serial[64], key[600], uid[CERT_SUBJECT_UID_BUFFER];
  uint32_t cbSerial = sizeof serial, cbKey = sizeof key;
  CertNameInfo issuer, subject;
  CertTime nb, na;
  char crl[CERT_CRL_URL_BUFFER];
  uint32_t rc = Cert_GetCertInfoEx2(p, n, &version, serial, &cbSerial, &signAlg, &issuer, &nb, &na, uid, &subject,
                                    &pkAlg, key, &cbKey, crl);
  EXPECT_TRUE(kAllowedCodes.count(rc)) << name << ": Cert_GetCertInfoEx2 gave " << rc;
  for (uint32_t id = 0; id <= 104; ++id) {
    uint8_t out[1024];
    uint32_t cb = sizeof out;
    rc = Cert_GetProperty(p, n, id, out, &cb);
    EXPECT_TRUE(kAllowedCodes.count(rc)) << name << ": property " << id << " gave " << rc;
  }
  cbKey = sizeof key;
  rc = Cert_GetPublicKey(p, n, &pkAlg, key, &cbKey);
  EXPECT_TRUE(kAllowedCodes.count(rc)) << name << ": Cert_GetPublicKey gave " << rc;
  std::vector<uint8_t> tbs(input.size() + 1);
  uint32_t cbTbs = n, cbSig = sizeof key;
  rc = Cert_SplitSigned(p, n, tbs.data(), &cbTbs, &signAlg, key, &cbSig);
  EXPECT_TRUE(kAllowedCodes.count(rc)) << name << ": Cert_SplitSigned gave " << rc;
}

TEST(CryptographyVectors, DecodeOrFailCleanly) {
  auto inputs = Inputs();
  ASSERT_GT(inputs.size(), 100u) << "python3-cryptography-vectors is not installed";
  size_t decoded = 0, agreed = 0;
  for (const auto &in : inputs) {
    Exercise(in.first, in.second);
    MemBlock<AsnTBSCert> tbs;
    if (Cert_DecodeCertInfo(in.second.data(), static_cast<uint32_t>(in.second.size()), tbs.out()) != 0) continue;
    ++decoded;
    X509Ptr cert = fx::ParseDer(in.second);
    if (!cert) continue;
    // Both parsers take it: the raw names and the serial number agree.
    fx::OsslView v;
    std::string why;
    if (!fx::ViewOf(cert.get(), &v, &why)) continue;
    EXPECT_EQ(fx::ToHex(tbs->Issuer.pb, tbs->Issuer.cb), fx::ToHex(v.issuerDer)) << in.first;
    EXPECT_EQ(fx::ToHex(tbs->Subject.pb, tbs->Subject.cb), fx::ToHex(v.subjectDer)) << in.first;
    EXPECT_EQ(fx::ToHex(tbs->SerialNum.pb, tbs->SerialNum.cb), fx::ToHex(v.serial)) << in.first;
    ++agreed;
  }
  printf("%zu inputs, %zu decoded, %zu also parsed by OpenSSL and compared\n", inputs.size(), decoded, agreed);
}

}  // namespace
