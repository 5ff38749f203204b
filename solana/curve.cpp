#include "solana/curve.hpp"

#include <cstring>

namespace solana {
namespace {

// Arithmetic mod p = 2^255 - 19 on five 51-bit limbs (value = sum limb[i] * 2^(51 i)). Products
// of two limbs fit an unsigned __int128, and 2^255 = 19 mod p folds the high half back in. Every
// operation leaves its limbs below 2^52, so the next product and sum cannot overflow. Program
// address search runs this check once per bump: fixed-size values on the stack, no allocation.
__extension__ typedef unsigned __int128 u128;  // __extension__: a GCC/Clang type, allowed under -Wpedantic
constexpr std::uint64_t kMask = (std::uint64_t{1} << 51) - 1;

struct Fe {
    std::uint64_t limb[5];
};

constexpr std::uint64_t load_le64(const std::uint8_t* b) {
    std::uint64_t w = 0;
    for (int i = 7; i >= 0; --i) w = (w << 8) | b[i];
    return w;
}

// The low 255 bits of 32 little-endian bytes; the top bit (the sign of x) is left out.
constexpr Fe from_bytes(const std::array<std::uint8_t, 32>& b) {
    const std::uint64_t w0 = load_le64(b.data()), w1 = load_le64(b.data() + 8);
    const std::uint64_t w2 = load_le64(b.data() + 16), w3 = load_le64(b.data() + 24);
    return Fe{{w0 & kMask, ((w0 >> 51) | (w1 << 13)) & kMask, ((w1 >> 38) | (w2 << 26)) & kMask,
               ((w2 >> 25) | (w3 << 39)) & kMask, (w3 >> 12) & kMask}};
}

// Carries every limb into the next and 19 times the overflow of the top limb into the first:
// the same residue with limbs below 2^51 (the second below 2^51 + 2^10). The top sum, which
// carries no factor 19, stays below 2^107 for limbs below 2^52, so its carry times 19 fits 64 bits.
[[gnu::always_inline]] inline Fe carry(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    Fe out;
    std::uint64_t* h = out.limb;
    h[0] = static_cast<std::uint64_t>(r0) & kMask;
    r1 += static_cast<std::uint64_t>(r0 >> 51);
    h[1] = static_cast<std::uint64_t>(r1) & kMask;
    r2 += static_cast<std::uint64_t>(r1 >> 51);
    h[2] = static_cast<std::uint64_t>(r2) & kMask;
    r3 += static_cast<std::uint64_t>(r2 >> 51);
    h[3] = static_cast<std::uint64_t>(r3) & kMask;
    r4 += static_cast<std::uint64_t>(r3 >> 51);
    h[4] = static_cast<std::uint64_t>(r4) & kMask;
    h[0] += 19 * static_cast<std::uint64_t>(r4 >> 51);
    h[1] += h[0] >> 51;
    h[0] &= kMask;
    return out;
}

Fe add(const Fe& a, const Fe& b) {
    return carry(u128{a.limb[0]} + b.limb[0], u128{a.limb[1]} + b.limb[1], u128{a.limb[2]} + b.limb[2],
                 u128{a.limb[3]} + b.limb[3], u128{a.limb[4]} + b.limb[4]);
}

// a - b as a + 4p - b: 4p's limbs (above 2^53) exceed any limb of b, so no limb goes negative.
Fe sub(const Fe& a, const Fe& b) {
    constexpr std::uint64_t low = 4 * ((std::uint64_t{1} << 51) - 19), high = 4 * kMask;
    return carry(u128{a.limb[0]} + low - b.limb[0], u128{a.limb[1]} + high - b.limb[1],
                 u128{a.limb[2]} + high - b.limb[2], u128{a.limb[3]} + high - b.limb[3],
                 u128{a.limb[4]} + high - b.limb[4]);
}

Fe mul(const Fe& a, const Fe& b) {
    const std::uint64_t* x = a.limb;
    const std::uint64_t* y = b.limb;
    // A product's part at 2^255 and above comes back multiplied by 19.
    const std::uint64_t y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
    return carry(u128{x[0]} * y[0] + u128{x[1]} * y4 + u128{x[2]} * y3 + u128{x[3]} * y2 + u128{x[4]} * y1,
                 u128{x[0]} * y[1] + u128{x[1]} * y[0] + u128{x[2]} * y4 + u128{x[3]} * y3 + u128{x[4]} * y2,
                 u128{x[0]} * y[2] + u128{x[1]} * y[1] + u128{x[2]} * y[0] + u128{x[3]} * y4 + u128{x[4]} * y3,
                 u128{x[0]} * y[3] + u128{x[1]} * y[2] + u128{x[2]} * y[1] + u128{x[3]} * y[0] + u128{x[4]} * y4,
                 u128{x[0]} * y[4] + u128{x[1]} * y[3] + u128{x[2]} * y[2] + u128{x[3]} * y[1] + u128{x[4]} * y[0]);
}

// mul(a, a) with each cross product taken once and doubled: 15 products instead of 25.
[[gnu::always_inline]] inline Fe sqr(const Fe& a) {
    const std::uint64_t* x = a.limb;
    const std::uint64_t x0_2 = 2 * x[0], x1_2 = 2 * x[1];
    const std::uint64_t x2_38 = 38 * x[2], x3_19 = 19 * x[3], x4_19 = 19 * x[4], x4_38 = 38 * x[4];
    return carry(u128{x[0]} * x[0] + u128{x4_38} * x[1] + u128{x2_38} * x[3],
                 u128{x0_2} * x[1] + u128{x4_38} * x[2] + u128{x3_19} * x[3],
                 u128{x0_2} * x[2] + u128{x[1]} * x[1] + u128{x4_38} * x[3],
                 u128{x0_2} * x[3] + u128{x1_2} * x[2] + u128{x4_19} * x[4],
                 u128{x0_2} * x[4] + u128{x1_2} * x[3] + u128{x[2]} * x[2]);
}

Fe sqr_times(Fe a, int times) {
    for (int i = 0; i < times; ++i) a = sqr(a);
    return a;
}

// z^(2^252 - 3) = z^((p - 5) / 8), by the usual addition chain (251 squarings, 11 products).
Fe pow_p58(const Fe& z) {
    const Fe z2 = sqr(z);
    const Fe z9 = mul(z, sqr_times(z2, 2));
    const Fe z11 = mul(z2, z9);
    const Fe z_5 = mul(z9, sqr(z11));                  // z^(2^5 - 1)
    const Fe z_10 = mul(sqr_times(z_5, 5), z_5);       // z^(2^10 - 1)
    const Fe z_20 = mul(sqr_times(z_10, 10), z_10);    // z^(2^20 - 1)
    const Fe z_40 = mul(sqr_times(z_20, 20), z_20);    // z^(2^40 - 1)
    const Fe z_50 = mul(sqr_times(z_40, 10), z_10);    // z^(2^50 - 1)
    const Fe z_100 = mul(sqr_times(z_50, 50), z_50);   // z^(2^100 - 1)
    const Fe z_200 = mul(sqr_times(z_100, 100), z_100);  // z^(2^200 - 1)
    const Fe z_250 = mul(sqr_times(z_200, 50), z_50);  // z^(2^250 - 1)
    return mul(sqr_times(z_250, 2), z);                // z^(2^252 - 3)
}

// One pass of carries in order, the top limb's overflow folded back as 19 times it.
void propagate(std::uint64_t (&t)[5]) {
    for (int i = 0; i < 4; ++i) {
        t[i + 1] += t[i] >> 51;
        t[i] &= kMask;
    }
    t[0] += 19 * (t[4] >> 51);
    t[4] &= kMask;
}

// The unique representative below p, so that equal residues have equal limbs.
Fe canonical(Fe t) {
    // From limbs below 2^52, two passes leave every limb below 2^51: a carry that runs through
    // to the top limb in the second pass has left the first limb 0 before the 19 lands on it.
    propagate(t.limb);
    propagate(t.limb);
    // Now t < 2^255, and adding 19 reaches 2^255 exactly when t >= p: subtract p in that case.
    std::uint64_t q = (t.limb[0] + 19) >> 51;
    for (int i = 1; i < 5; ++i) q = (t.limb[i] + q) >> 51;
    t.limb[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        t.limb[i + 1] += t.limb[i] >> 51;
        t.limb[i] &= kMask;
    }
    t.limb[4] &= kMask;  // drops the 2^255 that q added
    return t;
}

bool equal(const Fe& a, const Fe& b) {
    const Fe x = canonical(a), y = canonical(b);
    return std::memcmp(x.limb, y.limb, sizeof x.limb) == 0;
}

constexpr Fe kZero{{0, 0, 0, 0, 0}};
constexpr Fe kOne{{1, 0, 0, 0, 0}};

// d = -121665 / 121666 mod p, from its little-endian bytes.
constexpr Fe kD = from_bytes({0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41,
                              0x41, 0x4d, 0x0a, 0x70, 0x00, 0x98, 0xe8, 0x79, 0x77, 0x79, 0x40,
                              0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52});

// y >= p: the low 255 bits are 2^255 - 19 .. 2^255 - 1.
bool at_least_p(const std::array<std::uint8_t, 32>& b) {
    if (b[0] < 0xed || (b[31] & 0x7f) != 0x7f) return false;
    for (std::size_t i = 1; i < 31; ++i) {
        if (b[i] != 0xff) return false;
    }
    return true;
}

}  // namespace

bool is_on_curve(const std::array<std::uint8_t, 32>& compressed) {
    const bool sign = (compressed[31] & 0x80) != 0;
    if (at_least_p(compressed)) return false;  // not a canonical field element

    const Fe y = from_bytes(compressed);
    const Fe y2 = sqr(y);
    const Fe u = sub(y2, kOne);            // y^2 - 1
    const Fe v = add(mul(kD, y2), kOne);   // d*y^2 + 1, never 0 (d is not a square)

    // x = 0 (y = ±1): a point, but only with the sign bit clear.
    if (equal(u, kZero)) return !sign;

    // The candidate root of u/v: x = u v^3 (u v^7)^((p-5)/8). When u/v is a square, v x^2 is
    // u or -u (the root then wants a factor sqrt(-1), which does not change squareness);
    // otherwise it is ±sqrt(-1)·u. Either sign bit decodes once x is not 0.
    const Fe v3 = mul(sqr(v), v);
    const Fe uv3 = mul(u, v3);
    const Fe uv7 = mul(uv3, sqr(sqr(v)));
    const Fe x = mul(uv3, pow_p58(uv7));
    const Fe vx2 = mul(v, sqr(x));
    return equal(vx2, u) || equal(vx2, sub(kZero, u));
}

}  // namespace solana
