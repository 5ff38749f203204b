// The curve check against an independent oracle: Euler's criterion on OpenSSL BIGNUMs, the
// check this code once ran itself. The two decide squareness differently (an exponent of
// (p-1)/2 here, a candidate root and v*x^2 = ±u there), so agreement on many inputs, random
// and at the edges of the field, is strong evidence that the limb arithmetic is right.

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/codec.hpp"
#include "solana/curve.hpp"
#include "vectors.hpp"

namespace solana {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

struct BnFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_from_hex(const char* hex) {
    BIGNUM* n = nullptr;
    if (BN_hex2bn(&n, hex) == 0) throw std::bad_alloc();
    return Bn(n);
}

void check(int ok) {
    if (ok != 1) throw std::bad_alloc();
}

// Decompression succeeds when y < p, (y^2 - 1) / (d y^2 + 1) is a square mod p (u/v is a square
// exactly when u*v is), and the sign bit is clear for x = 0.
class BignumOracle {
public:
    bool is_on_curve(const Bytes32& compressed) const {
        Bytes32 y_bytes = compressed;
        const bool sign = (y_bytes[31] & 0x80) != 0;
        y_bytes[31] &= 0x7f;
        Bn y(BN_new()), y2(BN_new()), u(BN_new()), v(BN_new()), uv(BN_new()), e(BN_new());
        if (!y || !y2 || !u || !v || !uv || !e) throw std::bad_alloc();
        if (BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get()) == nullptr) throw std::bad_alloc();
        if (BN_cmp(y.get(), p_.get()) >= 0) return false;
        check(BN_mod_sqr(y2.get(), y.get(), p_.get(), ctx_.get()));
        check(BN_mod_sub(u.get(), y2.get(), BN_value_one(), p_.get(), ctx_.get()));
        check(BN_mod_mul(v.get(), d_.get(), y2.get(), p_.get(), ctx_.get()));
        check(BN_mod_add(v.get(), v.get(), BN_value_one(), p_.get(), ctx_.get()));
        if (BN_is_zero(u.get())) return !sign;
        check(BN_mod_mul(uv.get(), u.get(), v.get(), p_.get(), ctx_.get()));
        check(BN_mod_exp(e.get(), uv.get(), half_.get(), p_.get(), ctx_.get()));
        return BN_is_one(e.get()) == 1;
    }

private:
    Bn p_ = bn_from_hex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
    Bn d_ = bn_from_hex("52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3");
    Bn half_ = bn_from_hex("3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff6");  // (p-1)/2
    std::unique_ptr<BN_CTX, BnCtxFree> ctx_{BN_CTX_new()};
};

Bytes32 bytes_of(const std::string& hex) {
    auto raw = platform::hex_decode(hex);
    if (!raw || raw->size() != 32) throw std::runtime_error("bad 32-byte hex " + hex);
    Bytes32 b{};
    std::copy(raw->begin(), raw->end(), b.begin());
    return b;
}

// The little-endian bytes of p - k (k below 2^16) and of p + k (k below 19: not canonical).
Bytes32 below_p(unsigned k) {
    Bytes32 b{};
    b.fill(0xff);
    b[0] = 0xed;
    b[31] = 0x7f;
    unsigned borrow = k;
    for (std::size_t i = 0; i < b.size() && borrow != 0; ++i) {
        const unsigned take = borrow & 0xff;
        borrow >>= 8;
        if (b[i] < take) ++borrow;
        b[i] = static_cast<std::uint8_t>(b[i] - take);
    }
    return b;
}

Bytes32 above_p(unsigned k) {
    Bytes32 b = below_p(0);
    b[0] = static_cast<std::uint8_t>(b[0] + k);
    return b;
}

std::string hex_of(const Bytes32& b) { return platform::hex_encode(b); }

// Every input gets both sign bits: the answer depends on the sign only when x = 0.
void expect_same_answer(const BignumOracle& oracle, Bytes32 b, int* on_curve = nullptr) {
    for (std::uint8_t sign : {0x00, 0x80}) {
        b[31] = static_cast<std::uint8_t>((b[31] & 0x7f) | sign);
        const bool expected = oracle.is_on_curve(b);
        ASSERT_EQ(is_on_curve(b), expected) << hex_of(b);
        if (on_curve != nullptr && expected) ++*on_curve;
    }
}

TEST(CurveCheck, KnownEncodings) {
    const BignumOracle oracle;
    struct Case {
        const char* what;
        std::string hex;
        bool on_curve;
    };
    const std::string zeros(62, '0');
    const std::string ones(60, 'f');
    const std::vector<Case> cases = {
        {"y = 1, x = 0: the neutral element", "01" + zeros, true},
        {"y = 1 with the sign bit: x = 0 has no negative", "01" + std::string(60, '0') + "80", false},
        {"y = -1, x = 0: order 2", "ec" + ones + "7f", true},
        {"y = -1 with the sign bit", "ec" + ones + "ff", false},
        {"y = 0: x = sqrt(-1), order 4", std::string(64, '0'), true},
        {"y = 0 with the sign bit: x = -sqrt(-1)", std::string(62, '0') + "80", true},
        {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", true},
        {"order 8, other sign", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", true},
        {"order 8, other y", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true},
        {"order 8, other y and sign", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", true},
        {"the base point", "58" + std::string(62, '6'), true},
        {"y = 2: u/v is not a square", "02" + zeros, false},
        {"y = p", "ed" + ones + "7f", false},
        {"y = p + 1 (1, not canonical)", "ee" + ones + "7f", false},
        {"y = p + 18 = 2^255 - 1", "ff" + ones + "7f", false},
        {"y = 2^255 - 1 with the sign bit", std::string(64, 'f'), false},
    };
    for (const auto& c : cases) {
        const Bytes32 b = bytes_of(c.hex);
        EXPECT_EQ(is_on_curve(b), c.on_curve) << c.what;
        EXPECT_EQ(oracle.is_on_curve(b), c.on_curve) << c.what << " (oracle)";
    }
}

TEST(CurveCheck, AgreesWithTheOracleOnDerivedAddressesAndKeys) {
    const BignumOracle oracle;
    int on_curve = 0;
    int total = 0;
    const auto vectors = test::load_vectors("pda.json");
    for (const auto& c : vectors["create"]) {
        platform::Sha256 sha;
        for (const auto& s : c["seeds"]) sha.update(test::hex(s));
        sha.update(test::key(c["program"]).view());
        sha.update(std::string_view("ProgramDerivedAddress"));
        expect_same_answer(oracle, sha.finish(), &on_curve);
        total += 2;
    }
    for (const auto& c : vectors["find"]) {
        expect_same_answer(oracle, test::key(c["address"]).bytes, &on_curve);
        total += 2;
    }
    expect_same_answer(oracle, test::key(test::load_vectors("transactions.json")["keeper_pubkey"]).bytes, &on_curve);
    total += 2;
    EXPECT_GT(on_curve, 0);
    EXPECT_LT(on_curve, total);
}

TEST(CurveCheck, AgreesWithTheOracleAtTheEdgesOfTheField) {
    const BignumOracle oracle;
    // y near 0 and near p (p itself and the 18 values above it are not canonical).
    for (unsigned k = 0; k < 2000; ++k) {
        Bytes32 low{};
        low[0] = static_cast<std::uint8_t>(k & 0xff);
        low[1] = static_cast<std::uint8_t>(k >> 8);
        expect_same_answer(oracle, low);
        expect_same_answer(oracle, below_p(k));
    }
    for (unsigned k = 0; k < 19; ++k) expect_same_answer(oracle, above_p(k));
    // Single bits, runs of ones and their complements: every limb boundary (51, 102, 153, 204)
    // and every carry chain of the limb arithmetic.
    for (int bit = 0; bit < 255; ++bit) {
        Bytes32 single{}, run{};
        single[bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
        for (int i = 0; i <= bit; ++i) run[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
        Bytes32 complement = run;
        for (auto& byte : complement) byte = static_cast<std::uint8_t>(~byte);
        expect_same_answer(oracle, single);
        expect_same_answer(oracle, run);
        expect_same_answer(oracle, complement);
    }
}

TEST(CurveCheck, AgreesWithTheOracleOnRandomInputs) {
    const BignumOracle oracle;
    std::mt19937_64 rng(20261217);
    int on_curve = 0;
    constexpr int kInputs = 100'000;
    for (int n = 0; n < kInputs; ++n) {
        Bytes32 b{};
        for (std::size_t i = 0; i < b.size(); i += 8) {
            const std::uint64_t w = rng();
            for (std::size_t j = 0; j < 8; ++j) b[i + j] = static_cast<std::uint8_t>(w >> (8 * j));
        }
        const bool expected = oracle.is_on_curve(b);
        ASSERT_EQ(is_on_curve(b), expected) << hex_of(b);
        on_curve += expected ? 1 : 0;
    }
    // About half of all y decode; far from half means the inputs missed one of the answers.
    EXPECT_GT(on_curve, kInputs * 2 / 5);
    EXPECT_LT(on_curve, kInputs * 3 / 5);
}

}  // namespace
}  // namespace solana
