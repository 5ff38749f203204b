#include "solana/keypair.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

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

}  // namespace

struct Keypair::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }  // OpenSSL clears Ed25519 private keys when it frees them
};

platform::Result<Keypair> Keypair::from_seed(platform::ByteView seed) {
    if (seed.size() != 32) return platform::fail_due_to(kDecodeFailure, "the secret seed is not 32 bytes");
    auto key = std::make_shared<Key>();
    key->pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (key->pkey == nullptr) return platform::fail_due_to(kDecodeFailure, "the key could not be loaded");
    Pubkey public_key;
    std::size_t length = public_key.bytes.size();
    if (EVP_PKEY_get_raw_public_key(key->pkey, public_key.bytes.data(), &length) != 1 || length != 32) {
        return platform::fail_due_to(kDecodeFailure, "the public key could not be computed");
    }
    return Keypair(std::move(key), public_key);
}

platform::Result<Keypair> Keypair::from_base58(std::string_view text) {
    Wiped<64> raw;
    if (auto r = platform::base58_decode_into(text, raw.bytes); !r) {
        // The codec's texts name sizes and positions only, never the input.
        return platform::fail_due_to(kDecodeFailure, r.error().message);
    }
    auto keypair = from_seed(platform::ByteView(raw.bytes).first(32));
    if (!keypair) return keypair;
    if (!std::equal(keypair->public_key_.bytes.begin(), keypair->public_key_.bytes.end(), raw.bytes.begin() + 32)) {
        return platform::fail_due_to(kDecodeFailure, "the public key does not match the secret key");
    }
    return keypair;
}

platform::Result<Signature> Keypair::sign(platform::ByteView message) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    Signature signature;
    std::size_t length = signature.bytes.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey) != 1 ||
        EVP_DigestSign(ctx.get(), signature.bytes.data(), &length, message.data(), message.size()) != 1 ||
        length != signature.bytes.size()) {
        return platform::fail("Failed to sign message with Ed25519");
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
