// The recommended 256-bit prime curve of GM/T 0003 and the default signer
// identity of GM/T 0009, shared by the SM2 module and the digest of the
// signer-identity value Z.
#ifndef TESSEL_CRYPTLIB_ALGS_SM2_CURVE_H
#define TESSEL_CRYPTLIB_ALGS_SM2_CURVE_H

#include <array>
#include <cstddef>
#include <cstdint>

constexpr uint32_t kSm2Bits = 256;
constexpr uint32_t kSm2Bytes = kSm2Bits / 8;

// Curve parameters as hexadecimal text, 64 upper-case digits each.
constexpr char kSm2P[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF";
constexpr char kSm2A[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC";
constexpr char kSm2B[] = "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93";
constexpr char kSm2N[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";
constexpr char kSm2Gx[] = "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7";
constexpr char kSm2Gy[] = "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";

// The default identity "1234567812345678" and its bit length ENTL.
constexpr char kSm2DefaultId[] = "1234567812345678";
constexpr uint16_t kSm2DefaultIdBits = 16 * 8;

namespace sm2_detail {

constexpr uint8_t HexNibble(char c) {
  return static_cast<uint8_t>(c <= '9' ? c - '0' : (c <= 'F' ? c - 'A' + 10 : c - 'a' + 10));
}

template <size_t N>
constexpr void PutHex(std::array<uint8_t, N> &out, size_t at, const char *hex) {
  for (size_t i = 0; i < kSm2Bytes; ++i)
    out[at + i] = static_cast<uint8_t>(HexNibble(hex[2 * i]) << 4 | HexNibble(hex[2 * i + 1]));
}

}  // namespace sm2_detail

// The first 146 of the 210 bytes hashed into Z: ENTL ‖ ID ‖ a ‖ b ‖ xG ‖ yG.
// The public key X ‖ Y follows them.
constexpr size_t kSm2ZPrefixLen = 2 + 16 + 4 * kSm2Bytes;

constexpr std::array<uint8_t, kSm2ZPrefixLen> Sm2ZPrefix() {
  std::array<uint8_t, kSm2ZPrefixLen> z{};
  z[0] = static_cast<uint8_t>(kSm2DefaultIdBits >> 8);
  z[1] = static_cast<uint8_t>(kSm2DefaultIdBits & 0xFF);
  for (size_t i = 0; i < 16; ++i) z[2 + i] = static_cast<uint8_t>(kSm2DefaultId[i]);
  sm2_detail::PutHex(z, 18, kSm2A);
  sm2_detail::PutHex(z, 18 + kSm2Bytes, kSm2B);
  sm2_detail::PutHex(z, 18 + 2 * kSm2Bytes, kSm2Gx);
  sm2_detail::PutHex(z, 18 + 3 * kSm2Bytes, kSm2Gy);
  return z;
}

#endif
