#!/usr/bin/env python3
"""Derives the constants of primitives/sm4_*.cpp and checks them.

The SM4 S-box is an affine map around an inversion in GF(2^8) modulo
x^8+x^7+x^6+x^5+x^4+x^2+1 (0x1F5):

    S(x) = A * inv(A * x + 0xD3) + 0xD3,   A(x) = XOR of rotl8(x, k), k in {0,1,3,6,7}

The field is isomorphic to the AES field (0x11B) through a linear map phi,
so the inversion can run on the processor's AES or GFNI hardware:

    S(x) = (A phi^-1) * inv_aes((phi A) * x + phi(0xD3)) + 0xD3

GFNI computes M * x + c and M * inv_aes(x) + c per byte. AESENCLAST with a
zero round key computes ShiftRows(SubBytes(x)), SubBytes(y) = Aaes * inv_aes(y)
+ 0x63, so the output map becomes (A phi^-1 Aaes^-1) * SubBytes(y) + const.

Run without arguments: checks every formula against the S-box computed
directly from its definition above, and that definition against the first,
second and last rows of the published table, then prints the constants of
primitives/sm4_affine.h as C++.
"""

SM4_POLY = 0x1F5
AES_POLY = 0x11B


def gmul(a, b, poly):
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if a & 0x100:
            a ^= poly
    return r


def inverse_table(poly):
    inv = [0] * 256
    for x in range(1, 256):
        inv[x] = next(y for y in range(1, 256) if gmul(x, y, poly) == 1)
    return inv


def rotl8(x, k):
    return ((x << k) | (x >> (8 - k))) & 0xFF if k else x


# A 8x8 bit matrix is a list of 8 row bytes: bit j of row i is M[i][j];
# output bit i of M * x is the parity of row i AND x.
def apply(m, x):
    return sum((bin(m[i] & x).count("1") & 1) << i for i in range(8))


def from_function(f):
    cols = [f(1 << j) for j in range(8)]
    return [sum(((cols[j] >> i) & 1) << j for j in range(8)) for i in range(8)]


def mat_mul(a, b):
    return from_function(lambda x: apply(a, apply(b, x)))


def mat_inv(m):
    table = {apply(m, x): x for x in range(256)}
    assert len(table) == 256
    return from_function(lambda y: table[y])


CIRC = from_function(lambda x: rotl8(x, 0) ^ rotl8(x, 1) ^ rotl8(x, 3) ^ rotl8(x, 6) ^ rotl8(x, 7))
C = 0xD3
INV_SM4 = inverse_table(SM4_POLY)
INV_AES = inverse_table(AES_POLY)
SBOX = [apply(CIRC, INV_SM4[apply(CIRC, x) ^ C]) ^ C for x in range(256)]

PUBLISHED_ROWS = {
    0: "d690e9fecce13db716b614c228fb2c05",
    1: "2b679a762abe04c3aa44132649860699",
    15: "18f07dec3adc4d2079ee5f3ed7cb3948",
}
for row, text in PUBLISHED_ROWS.items():
    assert bytes(SBOX[16 * row:16 * row + 16]) == bytes.fromhex(text), row

# phi: t (the SM4 field's generator 0x02) goes to a root g of 0x1F5 in the
# AES field; the smallest root is taken.
def poly_at(g):
    acc, power = 0, 1
    for i in range(9):
        if (SM4_POLY >> i) & 1:
            acc ^= power
        power = gmul(power, g, AES_POLY)
    return acc


G = next(g for g in range(2, 256) if poly_at(g) == 0)
powers = [1]
for _ in range(7):
    powers.append(gmul(powers[-1], G, AES_POLY))
PHI = [sum(((powers[j] >> i) & 1) << j for j in range(8)) for i in range(8)]
PHI_INV = mat_inv(PHI)
for a in range(256):
    for b in (1, 2, 3, 0x53, 0xFE):
        assert apply(PHI, gmul(a, b, SM4_POLY)) == gmul(apply(PHI, a), apply(PHI, b), AES_POLY)

AES_AFFINE = from_function(lambda x: x ^ rotl8(x, 1) ^ rotl8(x, 2) ^ rotl8(x, 3) ^ rotl8(x, 4))
AES_SBOX = [apply(AES_AFFINE, INV_AES[x]) ^ 0x63 for x in range(256)]
assert AES_SBOX[0] == 0x63 and AES_SBOX[1] == 0x7C and AES_SBOX[0x53] == 0xED

M_IN = mat_mul(PHI, CIRC)
C_IN = apply(PHI, C)
M_OUT_GFNI = mat_mul(CIRC, PHI_INV)
C_OUT_GFNI = C
M_OUT_AES = mat_mul(M_OUT_GFNI, mat_inv(AES_AFFINE))
C_OUT_AES = apply(M_OUT_AES, 0x63) ^ C

for x in range(256):
    y = apply(M_IN, x) ^ C_IN
    assert apply(M_OUT_GFNI, INV_AES[y]) ^ C_OUT_GFNI == SBOX[x]
    assert apply(M_OUT_AES, AES_SBOX[y]) ^ C_OUT_AES == SBOX[x]


def gfni_qword(m):
    """The matrix operand of GF2P8AFFINEQB: row i is byte 7 - i."""
    return sum(m[i] << (8 * (7 - i)) for i in range(8))


def gfni_apply(q, x, c):
    return sum(((bin(((q >> (8 * (7 - i))) & 0xFF) & x).count("1") & 1) << i) for i in range(8)) ^ c


for x in range(256):
    y = gfni_apply(gfni_qword(M_IN), x, C_IN)
    assert gfni_apply(gfni_qword(M_OUT_GFNI), INV_AES[y], C_OUT_GFNI) == SBOX[x]


def nibble_tables(m, c):
    """M * x + c as lo[x & 15] ^ hi[x >> 4]; the constant goes into lo."""
    lo = [apply(m, n) ^ c for n in range(16)]
    hi = [apply(m, n << 4) for n in range(16)]
    return lo, hi


def hex_bytes(values):
    return ", ".join("0x%02X" % v for v in values)


# The serial code keeps the state as Y = M_IN * X in every byte, so the map
# before the inversion disappears from the rounds: with the round key given
# as M_IN * rk + C_IN, Y1 ^ Y2 ^ Y3 ^ rk' is already the inversion's input.
# The linear map L of a round splits into maps of bytes followed by byte
# rotations, L(W) = sum over d of rotl(N_d * W, 8d), so that
#   Y_new = Y0 ^ sum over d of rotl(G_d * inv(t') [+ e for d = 0], 8d),
#   G_d = M_IN * N_d * M_OUT,  e = sum over d of M_IN * N_d * 0xD3.
IDENTITY = from_function(lambda x: x)
SHL2 = from_function(lambda x: (x << 2) & 0xFF)
SHR6 = from_function(lambda x: x >> 6)


def mat_add(a, b):
    return [x ^ y for x, y in zip(a, b)]


SPLIT_L = [mat_add(IDENTITY, SHL2), mat_add(SHR6, SHL2), mat_add(SHR6, SHL2), mat_add(SHR6, IDENTITY)]
G_SERIAL = [mat_mul(M_IN, mat_mul(n, M_OUT_GFNI)) for n in SPLIT_L]
E_SERIAL = 0
for n in SPLIT_L:
    E_SERIAL ^= apply(M_IN, apply(n, C_OUT_GFNI))
M_IN_INV = mat_inv(M_IN)


def rotl32(w, k):
    return ((w << k) | (w >> (32 - k))) & 0xFFFFFFFF if k else w


def bytes_of(w):
    return [(w >> (8 * k)) & 0xFF for k in range(4)]


def word(bs):
    return sum(b << (8 * k) for k, b in enumerate(bs))


def tau(w):
    return word([SBOX[b] for b in bytes_of(w)])


def sm4_encrypt(key, block):
    """The cipher from its definition, and the same block through the serial
    code's Y form; both must give the same ciphertext."""
    fk = [0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC]
    ck = [word([((4 * i + j) * 7) & 0xFF for j in reversed(range(4))]) for i in range(32)]
    k = [int.from_bytes(key[4 * j:4 * j + 4], "big") ^ fk[j] for j in range(4)]
    rk = []
    for i in range(32):
        t = tau(k[i + 1] ^ k[i + 2] ^ k[i + 3] ^ ck[i])
        k.append(k[i] ^ t ^ rotl32(t, 13) ^ rotl32(t, 23))
        rk.append(k[-1])
    x = [int.from_bytes(block[4 * j:4 * j + 4], "big") for j in range(4)]
    y = [word([apply(M_IN, b) for b in bytes_of(w)]) for w in x]
    for i in range(32):
        t = tau(x[i + 1] ^ x[i + 2] ^ x[i + 3] ^ rk[i])
        x.append(x[i] ^ t ^ rotl32(t, 2) ^ rotl32(t, 10) ^ rotl32(t, 18) ^ rotl32(t, 24))
        rk_y = word([apply(M_IN, b) ^ C_IN for b in bytes_of(rk[i])])
        inv = [INV_AES[b] for b in bytes_of(y[i + 1] ^ y[i + 2] ^ y[i + 3] ^ rk_y)]
        acc = y[i]
        for d in range(4):
            acc ^= rotl32(word([apply(G_SERIAL[d], b) ^ (E_SERIAL if d == 0 else 0) for b in inv]), 8 * d)
        y.append(acc)
    for j in range(32, 36):
        assert word([apply(M_IN_INV, b) for b in bytes_of(y[j])]) == x[j]
    return b"".join(x[j].to_bytes(4, "big") for j in (35, 34, 33, 32))


EXAMPLE_KEY = bytes.fromhex("0123456789abcdeffedcba9876543210")
assert sm4_encrypt(EXAMPLE_KEY, EXAMPLE_KEY) == bytes.fromhex("681edf34d206965e86b3e94f536e4246")

# The same Y form for the AES versions: after AESENCLAST the inversion comes
# with the AES S-box's affine map, which the maps after it undo:
#   z_d = G_d * inv(t) = (G_d * Aaes^-1) * SubBytes(t) + G_d * Aaes^-1 * 0x63.
# All constants are bytes repeated over the word, which rotations keep, so
# they add up into one, carried by the table of d = 0.
AES_INV = mat_inv(AES_AFFINE)
G_AES = [mat_mul(g, AES_INV) for g in G_SERIAL]
E_AES = E_SERIAL
for g in G_AES:
    E_AES ^= apply(g, 0x63)
for t in range(256):
    for d in range(4):
        want = apply(G_SERIAL[d], INV_AES[t]) ^ (E_SERIAL if d == 0 else 0)
        got = apply(G_AES[d], AES_SBOX[t]) ^ apply(G_AES[d], 0x63) ^ (E_SERIAL if d == 0 else 0)
        assert want == got


def main():
    print("// Generated by scripts/sm4_constants.py.")
    print("constexpr uint64_t kGfniInMatrix = 0x%016XULL;" % gfni_qword(M_IN))
    print("constexpr int kGfniInConst = 0x%02X;" % C_IN)
    print("constexpr uint64_t kGfniOutMatrix = 0x%016XULL;" % gfni_qword(M_OUT_GFNI))
    print("constexpr int kGfniOutConst = 0x%02X;" % C_OUT_GFNI)
    print("constexpr uint64_t kGfniSerialMatrix[4] = {%s};" % ", ".join("0x%016XULL" % gfni_qword(g) for g in G_SERIAL))
    print("constexpr int kGfniSerialConst = 0x%02X;" % E_SERIAL)
    print("constexpr uint64_t kGfniInInverse = 0x%016XULL;" % gfni_qword(M_IN_INV))
    for name, m, c in (("kAesYIn", M_IN, 0), ("kAesYOut", M_IN_INV, 0), ("kAesSerial0", G_AES[0], E_AES),
                       ("kAesSerial1", G_AES[1], 0), ("kAesSerial3", G_AES[3], 0)):
        lo, hi = nibble_tables(m, c)
        print("constexpr uint8_t %sLo[16] = {%s};" % (name, hex_bytes(lo)))
        print("constexpr uint8_t %sHi[16] = {%s};" % (name, hex_bytes(hi)))
    lo, hi = nibble_tables(M_IN, C_IN)
    print("constexpr uint8_t kAesInLo[16] = {%s};" % hex_bytes(lo))
    print("constexpr uint8_t kAesInHi[16] = {%s};" % hex_bytes(hi))
    lo, hi = nibble_tables(M_OUT_AES, C_OUT_AES)
    print("constexpr uint8_t kAesOutLo[16] = {%s};" % hex_bytes(lo))
    print("constexpr uint8_t kAesOutHi[16] = {%s};" % hex_bytes(hi))


if __name__ == "__main__":
    main()
