// An application as its developer writes one: it includes the public
// header and links the import library of Tessel.dll, nothing else of the
// library. It opens the software token, signs, reads its signing
// certificate, verifies with it, and closes.
//
//   header_client SKF_LIBRARY CONTAINER PIN
//
// Prints one line per step and exits 0 when every step gave what it must.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tessel/Tessel.h"

namespace {

constexpr unsigned kSm2WithSm3 = 0x17;
constexpr unsigned kSigningCert = 2;
constexpr unsigned kPubKeyInfoIsCert = 0x20;

int failures = 0;

void Check(bool ok, const char *what, int rc) {
  printf("%s: %s (%d)\n", ok ? "passed" : "FAILED", what, rc);
  if (!ok) ++failures;
}

// Sign and ReadCert by the library's two calls: the length, then the bytes.
int Signature(CTessel &t, std::string msg, std::vector<unsigned char> *sig) {
  unsigned cb = 0;
  auto *pb = reinterpret_cast<unsigned char *>(&msg[0]);
  int rc = t.Sign(pb, static_cast<unsigned>(msg.size()), nullptr, cb, kSm2WithSm3);
  if (rc != 0) return rc;
  sig->assign(cb, 0);
  rc = t.Sign(pb, static_cast<unsigned>(msg.size()), sig->data(), cb, kSm2WithSm3);
  sig->resize(cb);
  return rc;
}

int Certificate(CTessel &t, std::vector<unsigned char> *cert) {
  unsigned cb = 0;
  int rc = t.ReadCert(nullptr, cb, kSigningCert);
  if (rc != 0) return rc;
  cert->assign(cb, 0);
  rc = t.ReadCert(cert->data(), cb, kSigningCert);
  cert->resize(cb);
  return rc;
}

int Verified(CTessel &t, std::string msg, std::vector<unsigned char> sig, std::vector<unsigned char> cert) {
  return t.Verify(reinterpret_cast<unsigned char *>(&msg[0]), static_cast<unsigned>(msg.size()), sig.data(),
                  static_cast<unsigned>(sig.size()), cert.data(), static_cast<unsigned>(cert.size()),
                  kPubKeyInfoIsCert, kSm2WithSm3);
}

bool EndsWith(const char *text, const std::string &tail) {
  size_t n = strlen(text);
  return n >= tail.size() && tail == text + (n - tail.size());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s SKF_LIBRARY CONTAINER PIN\n", argv[0]);
    return 2;
  }
  char *lib = argv[1], *container = argv[2], *pin = argv[3];
  const std::string msg = "a document signed through Tessel.dll";

  Check(fnTessel() == 42, "fnTessel() is 42", fnTessel());
  Check(nTessel == 0, "nTessel reads 0", nTessel);
  {
    CTessel t;
    int rc = t.OpenUsbkey(pin, container, lib);
    Check(rc == 0, "OpenUsbkey with the user PIN", rc);
    std::vector<unsigned char> sig, cert;
    rc = Signature(t, msg, &sig);
    Check(rc == 0 && !sig.empty(), "Sign with SM2 and SM3", rc);
    rc = Certificate(t, &cert);
    Check(rc == 0 && !cert.empty(), "ReadCert of the signing certificate", rc);
    rc = Verified(t, msg, sig, cert);
    Check(rc == 0, "Verify against the signing certificate", rc);
    rc = Verified(t, msg + ".", sig, cert);
    Check(rc != 0, "Verify refuses another message", rc);
    char suffix[16];
    snprintf(suffix, sizeof suffix, "(0x%X)", static_cast<unsigned>(rc));
    const char *text = t.Err2Str(rc);
    Check(EndsWith(text, suffix) && strlen(text) > strlen(suffix), "Err2Str gives a text ending in the code", rc);
    rc = t.CloseUsbkey();
    Check(rc == 0, "CloseUsbkey", rc);
    rc = Signature(t, msg, &sig);
    Check(rc != 0, "Sign after CloseUsbkey fails", rc);
  }
  // An object from new, deleted while open (the destructor closes it).
  auto *heap = new CTessel;
  int rc = heap->OpenUsbkey(pin, container, lib);
  Check(rc == 0, "OpenUsbkey on an object from new", rc);
  std::vector<unsigned char> sig;
  rc = Signature(*heap, msg, &sig);
  Check(rc == 0, "Sign on it", rc);
  delete heap;
  printf("%s\n", failures == 0 ? "all steps passed" : "some steps FAILED");
  return failures == 0 ? 0 : 1;
}
