// Helpers of the cipher tests: hexadecimal text, vector files, and
// OpenSSL as the independent oracle.
#ifndef TESSEL_TESTS_CIPHERS_CIPHER_TEST_UTIL_H
#define TESSEL_TESTS_CIPHERS_CIPHER_TEST_UTIL_H

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/ossl_ptr.h"
#include "tests/test_util.h"

namespace ciphertest {

using Bytes = std::vector<uint8_t>;

using testutil::FromHex;
using testutil::ToHex;

// One record of a NIST-style vector file: its fields by name, the section
// it stands in ("ENCRYPT", "DECRYPT" or "") and the line where it starts.
struct VectorRecord {
  std::string section;
  int line = 0;
  std::map<std::string, std::string> fields;
  bool Has(const std::string &name) const { return fields.count(name) != 0; }
  Bytes Get(const std::string &name) const {
    auto it = fields.find(name);
    return it == fields.end() ? Bytes{} : FromHex(it->second);
  }
};

inline const char *VectorRoot() { return "/usr/lib/python3/dist-packages/cryptography_vectors/ciphers/"; }

// Reads every record of a file; records start at "COUNT = ". An empty result
// means the file is missing.
inline std::vector<VectorRecord> ReadVectorFile(const std::string &relPath) {
  std::ifstream in(std::string(VectorRoot()) + relPath);
  std::vector<VectorRecord> records;
  std::string section, line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq), value = line.substr(eq + 3);
    if (name == "COUNT" || records.empty()) {
      records.emplace_back();
      records.back().section = section;
      records.back().line = lineNo;
    }
    records.back().fields[name] = value;
  }
  return records;
}

inline Bytes RandomBytes(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// OpenSSL as the oracle, in a library context of the test's own (with the
// legacy provider for RC4), independent of the library's.
class OpenSslOracle {
 public:
  OpenSslOracle()
      : ctx_(OSSL_LIB_CTX_new()), default_(OSSL_PROVIDER_load(ctx_, "default")),
        legacy_(OSSL_PROVIDER_load(ctx_, "legacy")) {}
  ~OpenSslOracle() {
    OSSL_PROVIDER_unload(legacy_);
    OSSL_PROVIDER_unload(default_);
    OSSL_LIB_CTX_free(ctx_);
  }
  OpenSslOracle(const OpenSslOracle &) = delete;
  OpenSslOracle &operator=(const OpenSslOracle &) = delete;

  // One-shot encryption or decryption with OpenSSL's own PKCS#7 padding
  // (block ciphers) and the given IV (empty: none). False on failure, which
  // for decryption includes bad padding.
  bool Crypt(const char *name, const Bytes &key, const Bytes &iv, const Bytes &in, bool enc, bool pad, Bytes *out) {
    CipherPtr cipher(EVP_CIPHER_fetch(ctx_, name, nullptr));
    CipherCtxPtr c(EVP_CIPHER_CTX_new());
    if (!cipher || !c) return false;
    if (EVP_CipherInit_ex2(c.get(), cipher.get(), nullptr, nullptr, enc, nullptr) != 1) return false;
    if (EVP_CIPHER_CTX_set_key_length(c.get(), static_cast<int>(key.size())) != 1) return false;
    if (EVP_CipherInit_ex2(c.get(), nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc, nullptr) != 1)
      return false;
    EVP_CIPHER_CTX_set_padding(c.get(), pad ? 1 : 0);
    out->assign(in.size() + 32, 0);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(c.get(), out->data(), &n1, in.data(), static_cast<int>(in.size())) != 1) return false;
    if (EVP_CipherFinal_ex(c.get(), out->data() + n1, &n2) != 1) return false;
    out->resize(static_cast<size_t>(n1 + n2));
    return true;
  }

 private:
  OSSL_LIB_CTX *ctx_;
  OSSL_PROVIDER *default_;
  OSSL_PROVIDER *legacy_;
};

}  // namespace ciphertest

#endif
