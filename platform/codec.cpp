#include "platform/codec.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace platform {
namespace {

constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<std::int8_t, 128> make_base58_index() {
    std::array<std::int8_t, 128> index{};
    for (auto& v : index) v = -1;
    for (std::size_t i = 0; i < kBase58Alphabet.size(); ++i) {
        index[static_cast<std::size_t>(kBase58Alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return index;
}
constexpr auto kBase58Index = make_base58_index();

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_base64_index() {
    std::array<std::int8_t, 256> index{};
    for (auto& v : index) v = -1;
    for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
        index[static_cast<std::uint8_t>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return index;
}
constexpr auto kBase64Index = make_base64_index();

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One step of the encoder: (high * 2^64 + low) divided by 58^10, for high below 58^10, so that
// the quotient fits in 64 bits. A 128-bit division by a constant is a library call that costs
// tens of cycles; this is the division by a precomputed reciprocal of the normalised divisor
// (Moeller and Granlund, "Improved division by invariant integers", algorithm 4): two
// multiplications and a correction.
__extension__ typedef unsigned __int128 Wide;  // __extension__: a GCC/Clang type, allowed under -Wpedantic

struct Base58Step {
    static constexpr std::uint64_t kDivisor = 430804206899405824ull;  // 58^10, just above 2^58
    static constexpr int kShift = 5;                                  // brings its top bit to bit 63
    static constexpr std::uint64_t kNormalised = kDivisor << kShift;
    static constexpr std::uint64_t kReciprocal = static_cast<std::uint64_t>(
        ((static_cast<Wide>(~kNormalised) << 64) | ~0ull) / kNormalised);

    std::uint64_t quotient;
    std::uint64_t remainder;

    static Base58Step divide(std::uint64_t high, std::uint64_t low) {
        const std::uint64_t nh = (high << kShift) | (low >> (64 - kShift));
        const std::uint64_t nl = low << kShift;
        const Wide estimate = static_cast<Wide>(kReciprocal) * nh +
                                           ((static_cast<Wide>(nh) + 1) << 64) + nl;
        auto q = static_cast<std::uint64_t>(estimate >> 64);
        const auto q0 = static_cast<std::uint64_t>(estimate);
        std::uint64_t r = nl - q * kNormalised;
        if (r > q0) {
            --q;
            r += kNormalised;
        }
        if (r >= kNormalised) {
            ++q;
            r -= kNormalised;
        }
        return {q, r >> kShift};
    }
};
static_assert(Base58Step::kDivisor == 58ull * 58 * 58 * 58 * 58 * 58 * 58 * 58 * 58 * 58);
static_assert((Base58Step::kNormalised >> 63) == 1 && (Base58Step::kDivisor >> 59) == 0);

}  // namespace

std::string base58_encode(ByteView bytes) {
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;

    // The number in limbs of base 58^10 (least significant first), fed eight bytes at a time:
    // a transaction's text is made for every bundle, and the quadratic work of the conversion
    // falls with the square of the bytes per step and digits per limb.
    constexpr std::uint64_t kLimb = Base58Step::kDivisor;
    constexpr std::uint64_t kHalfLimb = 58ull * 58 * 58 * 58 * 58;
    constexpr std::size_t kDigitsPerLimb = 10;
    const std::size_t size = bytes.size() - zeros;
    std::vector<std::uint64_t> limbs;
    limbs.reserve(size * 10 / 73 + 2);  // 8 / log2(58^10) < 0.1366
    // The first step takes what is left over from whole eight-byte words, so that every later
    // step shifts by exactly 64 bits.
    std::size_t take = size % 8 == 0 ? 8 : size % 8;
    for (std::size_t i = zeros; i < bytes.size(); i += take, take = 8) {
        std::uint64_t carry = 0;
        for (std::size_t k = 0; k < take; ++k) carry = (carry << 8) | bytes[i + k];
        for (auto& limb : limbs) {
            const auto step = Base58Step::divide(limb, carry);
            limb = step.remainder;
            carry = step.quotient;
        }
        while (carry != 0) {
            limbs.push_back(carry % kLimb);
            carry /= kLimb;
        }
    }

    std::string digits;
    digits.reserve(limbs.size() * kDigitsPerLimb);
    for (auto it = limbs.rbegin(); it != limbs.rend(); ++it) {
        char limb_digits[kDigitsPerLimb];
        // Two halves of five digits each: a 32-bit division by 58 is cheaper than a 64-bit one.
        const std::uint32_t halves[2] = {static_cast<std::uint32_t>(*it / kHalfLimb),
                                         static_cast<std::uint32_t>(*it % kHalfLimb)};
        for (std::size_t h = 0; h < 2; ++h) {
            std::uint32_t value = halves[h];
            for (std::size_t d = kDigitsPerLimb / 2; d-- > 0;) {
                limb_digits[h * (kDigitsPerLimb / 2) + d] = kBase58Alphabet[value % 58];
                value /= 58;
            }
        }
        digits.append(limb_digits, kDigitsPerLimb);
    }
    // The most significant limb's leading zero digits are padding, not part of the number.
    const auto significant = digits.find_first_not_of(kBase58Alphabet[0]);
    std::string out(zeros, kBase58Alphabet[0]);
    if (significant != std::string::npos) out.append(digits, significant);
    return out;
}

namespace {

Result<Bytes> base58_decode_bounded(std::string_view text, std::size_t max_text) {
    if (text.size() > max_text) {
        return platform::fail_too_large("base58 text too long: " + std::to_string(text.size()) + " characters, at most " +
                        std::to_string(max_text));
    }
    std::size_t zeros = 0;
    while (zeros < text.size() && text[zeros] == '1') ++zeros;

    // The number in 32-bit limbs (least significant first), fed five digits at a time as one
    // digit of base 58^5: a transaction's text took a millisecond digit by digit into bytes,
    // which made the fake network, reading every bundle, slower than the engines it stands for.
    // A limb times 58^5 plus the carry stays below 2^63.
    constexpr std::size_t kDigitsPerStep = 5;
    // Sized once, never grown: a keypair's bytes are never left behind in a freed buffer.
    std::vector<std::uint32_t> limbs;
    limbs.reserve((text.size() - zeros) * 586 / 3200 + 2);  // log2(58) / 32 < 0.1831
    for (std::size_t i = zeros; i < text.size();) {
        const std::size_t take = std::min(kDigitsPerStep, text.size() - i);
        std::uint64_t carry = 0;
        std::uint64_t scale = 1;
        for (std::size_t k = 0; k < take; ++k, ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 128 || kBase58Index[c] < 0) {
                OPENSSL_cleanse(limbs.data(), limbs.size() * sizeof(std::uint32_t));
                return platform::fail_internal("invalid base58 character at position " + std::to_string(i));
            }
            carry = carry * 58 + static_cast<std::uint64_t>(kBase58Index[c]);
            scale *= 58;
        }
        for (auto& limb : limbs) {
            carry += static_cast<std::uint64_t>(limb) * scale;
            limb = static_cast<std::uint32_t>(carry);
            carry >>= 32;
        }
        if (carry != 0) limbs.push_back(static_cast<std::uint32_t>(carry));
    }
    // Big-endian bytes after the leading zeros, without the top limb's zero bytes.
    std::size_t top_bytes = 0;
    if (!limbs.empty()) {
        for (std::uint32_t top = limbs.back(); top != 0; top >>= 8) ++top_bytes;
    }
    Bytes out;
    out.reserve(zeros + (limbs.empty() ? 0 : (limbs.size() - 1) * 4 + top_bytes));
    out.assign(zeros, 0);
    for (auto it = limbs.rbegin(); it != limbs.rend(); ++it) {
        for (std::size_t b = it == limbs.rbegin() ? top_bytes : 4; b-- > 0;) {
            out.push_back(static_cast<std::uint8_t>(*it >> (8 * b)));
        }
    }
    // Keypairs pass through here: leave no copy of the bytes in freed memory.
    OPENSSL_cleanse(limbs.data(), limbs.size() * sizeof(std::uint32_t));
    return out;
}

}  // namespace

Result<Bytes> base58_decode(std::string_view text) { return base58_decode_bounded(text, kMaxBase58Text); }

Result<Bytes> base58_decode(std::string_view text, std::size_t max_size) {
    return base58_decode_bounded(text, base58_max_text_size(max_size));
}

Result<void> base58_decode_into(std::string_view text, std::span<std::uint8_t> out) {
    auto decoded = base58_decode(text, out.size());
    if (!decoded) return std::unexpected(decoded.error());
    if (decoded->size() != out.size()) {
        const auto got = decoded->size();
        OPENSSL_cleanse(decoded->data(), decoded->size());
        return platform::fail_internal("wrong size of base58 value: expected " + std::to_string(out.size()) + " bytes, got " +
                    std::to_string(got));
    }
    std::copy(decoded->begin(), decoded->end(), out.begin());
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return {};
}

std::string base64_encode(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(kBase64Alphabet[(v >> 6) & 63]);
        out.push_back(kBase64Alphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(kBase64Alphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

Result<Bytes> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return platform::fail_internal("invalid base64 length " + std::to_string(text.size()));
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const auto c = static_cast<std::uint8_t>(text[i + k]);
            if (c == '=' && last && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            if (pad > 0 || kBase64Index[c] < 0) {
                return platform::fail_internal("invalid base64 character at position " + std::to_string(i + k));
            }
            v = (v << 6) | static_cast<std::uint32_t>(kBase64Index[c]);
        }
        if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) {
            return platform::fail_internal("invalid base64: non-zero trailing bits");
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

std::string hex_encode(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

Result<Bytes> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return platform::fail_internal("invalid hex length " + std::to_string(text.size()));
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return platform::fail_internal("invalid hex character at position " + std::to_string(hi < 0 ? i : i + 1));
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

namespace {

// The SHA-256 implementation, looked up once: SHA256() and EVP_sha256() look it up in the
// provider store again on every digest (a lock and a search), which cost more than hashing the
// 100 bytes of a program address. A fetched EVP_MD is immutable and safe to share between threads.
const EVP_MD* sha256_md() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) throw std::runtime_error("SHA-256 is not available");
    return md;
}

}  // namespace

Sha256Digest sha256(ByteView bytes) {
    Sha256Digest digest{};
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, sha256_md(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 digest could not be computed");
    }
    return digest;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        throw std::runtime_error("SHA-256 context could not be created");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256& Sha256::update(ByteView bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
    return *this;
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest.data(), &length);
    return digest;
}

}  // namespace platform
