// SM4 in plain C++ for processors without GFNI or AES instructions. The
// S-box is its algebraic form, S(x) = A * inv(A * x + 0xD3) + 0xD3 with A a
// rotation-sum matrix and the inverse taken in GF(2^8) modulo
// x^8+x^7+x^6+x^5+x^4+x^2+1, computed on eight bytes at once in a 64-bit
// word with shifts, masks and multiplications by 0/1 lanes: no table, no
// branch, no index that depends on the data. Two blocks run side by side,
// one in each 32-bit half of the words.
#include "primitives/sm4_impl.h"

namespace {

constexpr uint64_t kLanes = 0x0101010101010101ull;  // bit 0 of every byte
constexpr uint64_t kHalves = 0x0000000100000001ull;  // bit 0 of every 32-bit half
constexpr unsigned kFieldPoly = 0x1F5;
constexpr uint8_t kSboxConst = 0xD3;

constexpr uint8_t FieldMul(uint8_t a, uint8_t b)
{
    unsigned x = a, r = 0;
    for (int i = 0; i < 8; ++i) {
        if ((b >> i) & 1)
            r ^= x;
        x <<= 1;
        if (x & 0x100)
            x ^= kFieldPoly;
    }
    return static_cast<uint8_t>(r);
}

constexpr uint8_t Rotl8(uint8_t x, int k)
{
    return static_cast<uint8_t>(k == 0 ? x : ((x << k) | (x >> (8 - k))));
}

// A GF(2)-linear map of bytes by its columns: column j is the image of bit j.
struct ByteMap {
    uint8_t col[8] = {};
};

// x -> x^(2^squarings), linear in characteristic 2.
constexpr ByteMap PowerMap(int squarings)
{
    ByteMap m;
    for (int j = 0; j < 8; ++j) {
        uint8_t v = static_cast<uint8_t>(1u << j);
        for (int s = 0; s < squarings; ++s)
            v = FieldMul(v, v);
        m.col[j] = v;
    }
    return m;
}

// The S-box's matrix A: x -> x ^ rotl(x,1) ^ rotl(x,3) ^ rotl(x,6) ^ rotl(x,7).
constexpr ByteMap SboxMatrix()
{
    ByteMap m;
    for (int j = 0; j < 8; ++j) {
        const uint8_t b = static_cast<uint8_t>(1u << j);
        m.col[j] = static_cast<uint8_t>(b ^ Rotl8(b, 1) ^ Rotl8(b, 3) ^ Rotl8(b, 6) ^ Rotl8(b, 7));
    }
    return m;
}

constexpr ByteMap kSquare = PowerMap(1);
constexpr ByteMap kFourth = PowerMap(2);
constexpr ByteMap kSixteenth = PowerMap(4);
constexpr ByteMap kA = SboxMatrix();

// The map on every byte of x: bit j of each byte, spread to a 0/1 lane,
// times the column (a product below 256, so lanes never carry).
inline uint64_t Apply(const ByteMap& m, uint64_t x)
{
    uint64_t r = 0;
    for (int j = 0; j < 8; ++j)
        r ^= ((x >> j) & kLanes) * m.col[j];
    return r;
}

// x * 2 in every byte: shift, and reduce the bytes whose top bit fell out.
inline uint64_t Double(uint64_t a)
{
    return ((a & 0x7F7F7F7F7F7F7F7Full) << 1) ^ (((a >> 7) & kLanes) * (kFieldPoly & 0xFF));
}

// a * b in every byte.
inline uint64_t Mul(uint64_t a, uint64_t b)
{
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) {
        r ^= a & (((b >> i) & kLanes) * 0xFF);
        a = Double(a);
    }
    return r;
}

// x^254 in every byte: the inverse, and 0 for 0.
inline uint64_t Inverse(uint64_t x)
{
    const uint64_t x2 = Apply(kSquare, x);
    const uint64_t x3 = Mul(x2, x);
    const uint64_t x12 = Apply(kFourth, x3);
    const uint64_t x15 = Mul(x12, x3);
    const uint64_t x240 = Apply(kSixteenth, x15);
    return Mul(Mul(x240, x12), x2);
}

inline uint64_t Sbox(uint64_t x)
{
    const uint64_t c = kSboxConst * kLanes;
    return Apply(kA, Inverse(Apply(kA, x) ^ c)) ^ c;
}

// Rotation left by k (0 < k < 32) of both 32-bit halves.
inline uint64_t Rotl(uint64_t x, int k)
{
    const uint64_t hi = ((0xFFFFFFFFull << k) & 0xFFFFFFFFull) * kHalves;
    return ((x << k) & hi) | ((x >> (32 - k)) & ~hi);
}

// The linear maps of the rounds and of the key schedule.
inline uint64_t L(uint64_t b) { return b ^ Rotl(b, 2) ^ Rotl(b, 10) ^ Rotl(b, 18) ^ Rotl(b, 24); }
inline uint64_t LKey(uint64_t b) { return b ^ Rotl(b, 13) ^ Rotl(b, 23); }

// 32 rounds on two blocks: x[j] holds word j of one block in its low half
// and of the other in its high half. On return x[3], x[2], x[1], x[0] are
// the output words.
void Rounds(const uint32_t rk[SM4_ROUNDS], uint64_t x[4])
{
    for (size_t i = 0; i < SM4_ROUNDS; i += 4) {
        x[0] ^= L(Sbox(x[1] ^ x[2] ^ x[3] ^ rk[i] * kHalves));
        x[1] ^= L(Sbox(x[2] ^ x[3] ^ x[0] ^ rk[i + 1] * kHalves));
        x[2] ^= L(Sbox(x[3] ^ x[0] ^ x[1] ^ rk[i + 2] * kHalves));
        x[3] ^= L(Sbox(x[0] ^ x[1] ^ x[2] ^ rk[i + 3] * kHalves));
    }
}

// Up to two blocks of in through the rounds; n is 1 or 2.
void CryptPair(const uint32_t rk[SM4_ROUNDS], const uint8_t* in, uint8_t* out, size_t n)
{
    uint64_t x[4];
    for (int j = 0; j < 4; ++j) {
        x[j] = Sm4_LoadBe32(in + 4 * j);
        if (n == 2)
            x[j] |= uint64_t{Sm4_LoadBe32(in + SM4_BLOCK_BYTES + 4 * j)} << 32;
    }
    Rounds(rk, x);
    for (int j = 0; j < 4; ++j) {
        Sm4_StoreBe32(static_cast<uint32_t>(x[3 - j]), out + 4 * j);
        if (n == 2)
            Sm4_StoreBe32(static_cast<uint32_t>(x[3 - j] >> 32), out + SM4_BLOCK_BYTES + 4 * j);
    }
    Sm4_WipeBytes(x, sizeof x);
}

void Xor16(uint8_t* dst, const uint8_t* a, const uint8_t* b)
{
    for (size_t i = 0; i < SM4_BLOCK_BYTES; ++i)
        dst[i] = a[i] ^ b[i];
}

void Expand(const uint8_t key[SM4_KEY_BYTES], uint32_t rk[SM4_ROUNDS])
{
    uint64_t k[4];
    for (int j = 0; j < 4; ++j)
        k[j] = Sm4_LoadBe32(key + 4 * j) ^ kSm4Fk[j];
    for (size_t i = 0; i < SM4_ROUNDS; ++i) {
        uint64_t& next = k[i % 4];
        next ^= LKey(Sbox(k[(i + 1) % 4] ^ k[(i + 2) % 4] ^ k[(i + 3) % 4] ^ kSm4Ck.ck[i])) & 0xFFFFFFFFull;
        rk[i] = static_cast<uint32_t>(next);
    }
    Sm4_WipeBytes(k, sizeof k);
}

void Ecb(const uint32_t rk[SM4_ROUNDS], const uint8_t* in, uint8_t* out, size_t nBlocks)
{
    for (; nBlocks >= 2; nBlocks -= 2, in += 2 * SM4_BLOCK_BYTES, out += 2 * SM4_BLOCK_BYTES)
        CryptPair(rk, in, out, 2);
    if (nBlocks != 0)
        CryptPair(rk, in, out, 1);
}

void CbcEncrypt(const uint32_t rk[SM4_ROUNDS], uint8_t iv[SM4_BLOCK_BYTES], const uint8_t* in, uint8_t* out,
                size_t nBlocks)
{
    uint8_t x[SM4_BLOCK_BYTES];
    for (; nBlocks != 0; --nBlocks, in += SM4_BLOCK_BYTES, out += SM4_BLOCK_BYTES) {
        Xor16(x, in, iv);
        CryptPair(rk, x, iv, 1);
        for (size_t i = 0; i < SM4_BLOCK_BYTES; ++i)
            out[i] = iv[i];
    }
    Sm4_WipeBytes(x, sizeof x);
}

void CbcDecrypt(const uint32_t rk[SM4_ROUNDS], uint8_t iv[SM4_BLOCK_BYTES], const uint8_t* in, uint8_t* out,
                size_t nBlocks)
{
    // Two blocks at a time; their ciphertext is kept before out (which may
    // be in) is written.
    uint8_t c[2 * SM4_BLOCK_BYTES], p[2 * SM4_BLOCK_BYTES];
    while (nBlocks != 0) {
        const size_t n = nBlocks >= 2 ? 2 : 1;
        for (size_t i = 0; i < n * SM4_BLOCK_BYTES; ++i)
            c[i] = in[i];
        CryptPair(rk, c, p, n);
        Xor16(out, p, iv);
        if (n == 2)
            Xor16(out + SM4_BLOCK_BYTES, p + SM4_BLOCK_BYTES, c);
        for (size_t i = 0; i < SM4_BLOCK_BYTES; ++i)
            iv[i] = c[(n - 1) * SM4_BLOCK_BYTES + i];
        in += n * SM4_BLOCK_BYTES;
        out += n * SM4_BLOCK_BYTES;
        nBlocks -= n;
    }
    Sm4_WipeBytes(p, sizeof p);
}

bool Usable(const CpuFeatures&) { return true; }

const Sm4Impl kPortable = {"portable", Usable, Expand, Ecb, CbcEncrypt, CbcDecrypt};

}  // namespace

const Sm4Impl* Sm4_Portable() { return &kPortable; }
