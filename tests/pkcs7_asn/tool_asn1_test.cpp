// The asn1 verb of the command-line tool on DER, PEM and a cut-off file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "test_pki.h"

namespace {

struct ToolRun {
  int status;
  std::string out;
};

// Runs the tool through the shell with stderr joined to stdout, so error texts can be searched in
// out as well. The status is -1 if the tool could not be started or did not exit normally.
ToolRun Tool(const std::string &file) {
  std::string cmd = std::string(TESSEL_BUILD_DIR) + "/bin/tessel asn1 " + file + " 2>&1";
  ToolRun r{-1, ""};
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

void Write(const std::string &path, const void *p, size_t n) {
  std::ofstream f(path, std::ios::binary);
  f.write(static_cast<const char *>(p), static_cast<std::streamsize>(n));
}

TEST(ToolAsn1, PrintsTheTreeOfDerAndPem) {
  PkeyPtr key = testpki::EcKey();
  X509Ptr cert = testpki::MakeCert(key.get());
  testpki::Bytes der = testpki::Der(cert.get());
  Write("tool_cert.der", der.data(), der.size());
  ToolRun r = Tool("tool_cert.der");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("     0: 30 SEQUENCE"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("06 OBJECT IDENTIFIER  len=3  2.5.29.17 (subjectAltName)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(holds DER)"), std::string::npos);
  EXPECT_NE(r.out.find("\"http://crl.example.test/ca.crl\""), std::string::npos) << r.out;

  // The same certificate goes in as PEM, so the printed tree must match the DER run character for
  // character, offsets included.
  BIO *bio = BIO_new_file("tool_cert.pem", "w");
  PEM_write_bio_X509(bio, cert.get());
  BIO_free(bio);
  ToolRun pem = Tool("tool_cert.pem");
  EXPECT_EQ(pem.status, 0);
  EXPECT_EQ(pem.out, r.out);

  // The last ten bytes belong to the signature value, while the outer SEQUENCE still announces the
  // full length. The header therefore reads well and the shortage shows up against the lengths.
  Write("tool_cut.der", der.data(), der.size() - 10);
  ToolRun cut = Tool("tool_cut.der");
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.out.find("cut off"), std::string::npos);
  EXPECT_NE(cut.out.find("(0x35)"), std::string::npos) << cut.out;
  EXPECT_EQ(cut.out.find("[code"), std::string::npos) << cut.out;
}

}  // namespace
