#include "solana/curve.hpp"

#include <openssl/bn.h>

#include <memory>
#include <stdexcept>

namespace solana {
namespace {

struct BnFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn make_bn() {
    Bn n(BN_new());
    if (!n) throw std::bad_alloc();
    return n;
}

Bn bn_from_hex(const char* hex) {
    BIGNUM* n = nullptr;
    if (BN_hex2bn(&n, hex) == 0) throw std::bad_alloc();
    return Bn(n);
}

// Field constants, built once and only read afterwards (safe to share between threads).
struct Curve {
    Bn p = bn_from_hex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
    // d = -121665 / 121666 mod p
    Bn d = bn_from_hex("52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3");
    // (p - 1) / 2, the exponent of Euler's criterion
    Bn half = bn_from_hex("3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff6");
    // Montgomery form of p for the exponentiation, set up once instead of on every test.
    std::unique_ptr<BN_MONT_CTX, decltype(&BN_MONT_CTX_free)> mont{BN_MONT_CTX_new(), &BN_MONT_CTX_free};

    Curve() {
        std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
        if (!mont || !ctx || BN_MONT_CTX_set(mont.get(), p.get(), ctx.get()) != 1) throw std::bad_alloc();
    }
};

const Curve& curve() {
    static const Curve c;
    return c;
}

void check(int ok) {
    if (ok != 1) throw std::bad_alloc();  // BN_* fail only when memory runs out
}

}  // namespace

bool is_on_curve(const std::array<std::uint8_t, 32>& compressed) {
    const Curve& c = curve();
    std::array<std::uint8_t, 32> y_bytes = compressed;
    const bool sign = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7f;

    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    if (!ctx) throw std::bad_alloc();
    Bn y = make_bn(), y2 = make_bn(), u = make_bn(), v = make_bn(), uv = make_bn(), e = make_bn();
    if (BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get()) == nullptr) throw std::bad_alloc();
    if (BN_cmp(y.get(), c.p.get()) >= 0) return false;  // not a canonical field element

    check(BN_mod_sqr(y2.get(), y.get(), c.p.get(), ctx.get()));
    check(BN_mod_sub(u.get(), y2.get(), BN_value_one(), c.p.get(), ctx.get()));  // y^2 - 1
    check(BN_mod_mul(v.get(), c.d.get(), y2.get(), c.p.get(), ctx.get()));
    check(BN_mod_add(v.get(), v.get(), BN_value_one(), c.p.get(), ctx.get()));  // d*y^2 + 1, never 0

    // x = 0 (y = ±1): a point, but only with the sign bit clear.
    if (BN_is_zero(u.get())) return !sign;

    // u/v is a square exactly when u*v is (they differ by the square v^2).
    check(BN_mod_mul(uv.get(), u.get(), v.get(), c.p.get(), ctx.get()));
    check(BN_mod_exp_mont(e.get(), uv.get(), c.half.get(), c.p.get(), ctx.get(), c.mont.get()));
    return BN_is_one(e.get()) == 1;
}

}  // namespace solana
