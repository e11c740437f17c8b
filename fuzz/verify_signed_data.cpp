// Crypt_VerifySignedDataEx on signed messages mutated from valid ones, with
// the data and a caller's certificate beside them, on an SKF record with no
// device behind it: the message is decoded, its content and attributes are
// compared and hashed in software, and the signer's certificate is chosen,
// checked against the trust list or looked up in it; a token that cannot
// be read trusts nobody, so nothing may verify.
//
// Input: a flags byte (bit 0: the data are a digest, bit 1: the header
// flag, bit 2: ask for the signer certificate), a 16-bit big-endian message
// length, a 16-bit big-endian certificate length, the message, the
// certificate, then the data.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cryptlib/crypt_ext/crypt_prov.h"
#include "cryptlib/crypt_msg/crypt_msg.h"

namespace {

// The backend's flag for a record without a device.
constexpr uint32_t kNoDevice = 0xF0000000u;

HPROV Record() {
  static HPROV h = [] {
    HPROV p = nullptr;
    return Crypt_OpenDevice(&p, nullptr, nullptr, PROV_SKF, kNoDevice) == 0 ? p : nullptr;
  }();
  return h;
}

const uint8_t *Ptr(const std::vector<uint8_t> &v) { return v.empty() ? nullptr : v.data(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5 || size > 65536) return 0;
  HPROV h = Record();
  if (h == nullptr) __builtin_trap();
  const uint8_t sel = data[0];
  size_t cbMsg = size_t{data[1]} << 8 | data[2];
  size_t cbCert = size_t{data[3]} << 8 | data[4];
  size_t rest = size - 5;
  if (cbMsg > rest) cbMsg = rest;
  rest -= cbMsg;
  if (cbCert > rest) cbCert = rest;
  // Copies of exactly the given lengths, so that a read past any end is seen.
  const uint8_t *p = data + 5;
  std::vector<uint8_t> msg(p, p + cbMsg);
  std::vector<uint8_t> cert(p + cbMsg, p + cbMsg + cbCert);
  std::vector<uint8_t> payload(p + cbMsg + cbCert, data + size);
  uint32_t dwFlags = 0;
  if (sel & 1) dwFlags |= VERIFY_FLAG_DIGEST;
  if (sel & 2) dwFlags |= VERIFY_FLAG_HEADER;
  std::vector<uint8_t> signer(4096);
  uint32_t cbSigner = static_cast<uint32_t>(signer.size());
  uint32_t rc = Crypt_VerifySignedDataEx(h, Ptr(msg), static_cast<uint32_t>(msg.size()), dwFlags, Ptr(payload),
                                         static_cast<uint32_t>(payload.size()), Ptr(cert),
                                         static_cast<uint32_t>(cert.size()), (sel & 4) ? signer.data() : nullptr,
                                         (sel & 4) ? &cbSigner : nullptr);
  if (rc == 0) __builtin_trap();  // verified without any trusted key
  return 0;
}
