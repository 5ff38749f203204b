#include "solana/keypair.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>

#include "platform/codec.hpp"

namespace solana {
namespace {

constexpr std::string_view kDecodeFailure = "Failed to decode keypair";

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Wipes a stack buffer that held secret bytes on every path out of the scope.
template <std::size_t N>
struct Wiped {
    std::array<std::uint8_t, N> bytes{};
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// libsodium picks its implementations on first use; the first caller of any thread does it once.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

// Signing goes through libsodium: for the same key and message it gives the same RFC 8032
// signature as OpenSSL with well under half the work, and a transaction is signed on every
// attempt. Its expanded secret (seed then public key) is derived once per keypair.
struct Keypair::Key {
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    ~Key() { sodium_memzero(secret.data(), secret.size()); }
};

platform::Result<Keypair> Keypair::from_seed(platform::ByteView seed) {
    if (seed.size() != crypto_sign_SEEDBYTES) return platform::fail_due_to(kDecodeFailure, "the secret seed is not 32 bytes", platform::ErrorCode::internal);
    if (!sodium_ready()) return platform::fail_due_to(kDecodeFailure, "the signing library could not be initialised", platform::ErrorCode::internal);
    auto key = std::make_shared<Key>();
    Pubkey public_key;
    if (crypto_sign_seed_keypair(public_key.bytes.data(), key->secret.data(), seed.data()) != 0) {
        return platform::fail_due_to(kDecodeFailure, "the public key could not be computed", platform::ErrorCode::internal);
    }
    return Keypair(std::move(key), public_key);
}

platform::Result<Keypair> Keypair::from_base58(std::string_view text) {
    Wiped<64> raw;
    if (auto r = platform::base58_decode_into(text, raw.bytes); !r) {
        // The codec's texts name sizes and positions only, never the input.
        return platform::fail_due_to(kDecodeFailure, r.error());
    }
    auto keypair = from_seed(platform::ByteView(raw.bytes).first(32));
    if (!keypair) return keypair;
    if (!std::equal(keypair->public_key_.bytes.begin(), keypair->public_key_.bytes.end(), raw.bytes.begin() + 32)) {
        return platform::fail_due_to(kDecodeFailure, "the public key does not match the secret key", platform::ErrorCode::internal);
    }
    return keypair;
}

platform::Result<Signature> Keypair::sign(platform::ByteView message) const {
    Signature signature;
    unsigned long long length = 0;
    if (crypto_sign_detached(signature.bytes.data(), &length, message.data(), message.size(), key_->secret.data()) != 0 ||
        length != signature.bytes.size()) {
        return platform::fail_internal("Failed to sign message with Ed25519");
    }
    return signature;
}

bool verify_signature(const Pubkey& signer, platform::ByteView message, const Signature& signature) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, signer.bytes.data(), signer.bytes.size());
    if (pkey == nullptr) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey) == 1 &&
                    EVP_DigestVerify(ctx.get(), signature.bytes.data(), signature.bytes.size(), message.data(),
                                     message.size()) == 1;
    EVP_PKEY_free(pkey);
    return ok;
}

}  // namespace solana
