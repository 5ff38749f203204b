/*
 * Tests the building blocks beneath transactions: base58 keys and signatures, key ordering,
 * program-derived addresses, the curve check, instruction builders and keypairs. Most expected
 * values come from JSON vectors, which small helpers turn into seeds and keys. Signing is also
 * compared with OpenSSL, called directly on the same seeds and messages. Several tests count the
 * special cases they meet, so a vector set without them fails instead of passing unnoticed.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>

#include "platform/codec.hpp"
#include "solana/curve.hpp"
#include "solana/keypair.hpp"
#include "solana/pda.hpp"
#include "solana/programs.hpp"
#include "solana/token.hpp"
#include "vectors.hpp"

namespace solana {
namespace {

using test::hex;
using test::key;

// Decodes the hex seeds into buffers that the caller owns; views() below only points into them.
std::vector<platform::Bytes> seeds_of(const nlohmann::json& j) {
    std::vector<platform::Bytes> seeds;
    for (const auto& s : j) seeds.push_back(hex(s));
    return seeds;
}

// The views borrow from the given vector, so it has to outlive them. The callers therefore keep
// the result of seeds_of in a named variable.
std::vector<platform::ByteView> views(const std::vector<platform::Bytes>& seeds) {
    return {seeds.begin(), seeds.end()};
}

// The byte length picks the type to test: 32 bytes must read as a Pubkey and 64 as a Signature.
// Any other length must be refused as a key, even though its base58 text is well formed.
TEST(Pubkey, ReferenceBase58RoundTrips) {
    for (const auto& c : test::load_vectors("base58.json")) {
        const platform::Bytes bytes = hex(c["hex"]);
        const std::string text = c["base58"];
        EXPECT_EQ(platform::base58_encode(bytes), text);
        if (bytes.size() == 32) {
            auto k = Pubkey::from_base58(text);
            ASSERT_TRUE(k.has_value()) << text;
            EXPECT_EQ(k->to_base58(), text);
            EXPECT_EQ(platform::Bytes(k->bytes.begin(), k->bytes.end()), bytes);
        } else if (bytes.size() == 64) {
            auto s = Signature::from_base58(text);
            ASSERT_TRUE(s.has_value()) << text;
            EXPECT_EQ(s->to_base58(), text);
        } else {
            EXPECT_FALSE(Pubkey::from_base58(text).has_value()) << text;
        }
    }
}

TEST(Pubkey, ConstantsOrderingAndHashing) {
    EXPECT_EQ(kSystemProgramId, Pubkey{});
    EXPECT_EQ(kTokenProgramId.to_base58(), "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA");
    EXPECT_EQ(kToken2022ProgramId.to_base58(), "TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb");
    EXPECT_EQ(kAssociatedTokenProgramId.to_base58(), "ATokenGPvbdGVxr1b2hvZbsiqW5xWH25efTNsLJA8knL");
    EXPECT_EQ(kComputeBudgetProgramId.to_base58(), "ComputeBudget111111111111111111111111111111");
    EXPECT_EQ(kSysvarInstructionsId.to_base58(), "Sysvar1nstructions1111111111111111111111111");
    EXPECT_EQ(kNativeMintId.to_base58(), "So11111111111111111111111111111111111111112");
    EXPECT_EQ(kAddressLookupTableProgramId.to_base58(), "AddressLookupTab1e1111111111111111111111111");
    // Ordering is by bytes, the order message compilation relies on.
    EXPECT_LT(kSystemProgramId, kComputeBudgetProgramId);
    EXPECT_LT(kComputeBudgetProgramId, kTokenProgramId);
    // Three entries, two of them equal, must leave two. That works only if equal keys also hash
    // alike.
    std::unordered_set<Pubkey> set{kTokenProgramId, kToken2022ProgramId, kTokenProgramId};
    EXPECT_EQ(set.size(), 2u);
    // In order: a '0', which is not in the base58 alphabet; four zero bytes instead of 32; no text
    // at all; and one digit too many, which multiplies the value by 58 and pushes it past 32
    // bytes.
    for (const char* bad : {"TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5D0", "1111", "", "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DAA"}) {
        EXPECT_FALSE(Pubkey::from_base58(bad).has_value()) << bad;
    }
}

// The ordering is written by hand (word by word): it must be exactly the order of the bytes, for
// keys that differ in any byte of any word, in its high or low bits.
TEST(Pubkey, OrderingIsTheOrderOfTheBytes) {
    // The all-zero key is there for comparison with keys that differ from it in one or two bytes.
    // The loops add 9 positions x 3 values x 2 keys = 54, so 55 keys are compared in 3025 pairs.
    std::vector<Pubkey> keys{Pubkey{}};
    // The positions include the first and last byte of each 8-byte word. A comparison that loads
    // words in the wrong byte order would weigh these two ends the wrong way round.
    for (const std::size_t position : {0, 1, 7, 8, 15, 16, 23, 24, 31}) {
        // 0x80 and 0xff have the top bit set, so a comparison that treats bytes or words as signed
        // would sort them below 0x01.
        for (const std::uint8_t value : {0x01, 0x80, 0xff}) {
            Pubkey key;
            key.bytes[position] = value;
            keys.push_back(key);
            // The second byte is the mirror of the first: position 0 changes byte 31 too, while
            // position 24 changes byte 7, which then decides the order. The two positions never
            // coincide, because their sum is 31.
            key.bytes[31 - position] ^= 0x40;  // and a second difference further on
            keys.push_back(key);
        }
    }
    for (const auto& a : keys) {
        for (const auto& b : keys) {
            // memcmp compares unsigned bytes from the first on, which is the very order demanded.
            // Only the sign of its result is defined, so it is compared with 0 before it is
            // matched against <=>.
            const int bytes = std::memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size());
            EXPECT_EQ(a <=> b, bytes <=> 0) << a.to_base58() << " vs " << b.to_base58();
            EXPECT_EQ(a == b, bytes == 0);
        }
    }
}

// The search tries bump 255 first and counts down until the derived address is not a curve point.
// Address and bump must both match, since a later bump would also give a usable but different
// address.
TEST(Pda, FindMatchesReference) {
    const auto vectors = test::load_vectors("pda.json");
    int deep = 0;
    for (const auto& c : vectors["find"]) {
        const auto seeds = seeds_of(c["seeds"]);
        auto found = find_program_address(views(seeds), key(c["program"]));
        ASSERT_TRUE(found.has_value()) << found.error().message;
        EXPECT_EQ(found->first.to_base58(), c["address"].get<std::string>());
        EXPECT_EQ(found->second, c["bump"].get<int>());
        // A note marks a vector whose first four bumps, 255 to 252, all land on the curve, so the
        // search must get to 251 or lower.
        if (c.contains("note")) {
            EXPECT_LE(found->second, 251);
            ++deep;
        }
    }
    EXPECT_GE(deep, 1) << "the vectors must hold a case whose bumps 255..252 are curve points";
}

// Creating an address does no search: the seeds are hashed once and the result is either off the
// curve or an error. A null address in the vectors stands for the error.
TEST(Pda, CreateMatchesReferenceOnAndOffCurve) {
    int on_curve = 0;
    const auto vectors = test::load_vectors("pda.json");
    for (const auto& c : vectors["create"]) {
        const auto seeds = seeds_of(c["seeds"]);
        auto address = create_program_address(views(seeds), key(c["program"]));
        if (c["address"].is_null()) {
            ASSERT_FALSE(address.has_value());
            EXPECT_EQ(address.error().message, "Invalid seeds, address must fall off the curve");
            ++on_curve;
        } else {
            ASSERT_TRUE(address.has_value()) << address.error().message;
            EXPECT_EQ(address->to_base58(), c["address"].get<std::string>());
        }
    }
    // Without this check, vectors holding no on-curve case would leave the error branch untested.
    EXPECT_GT(on_curve, 0);
}

TEST(Pda, SeedLimits) {
    // These buffers back all the views below and so must stay alive to the end of the test. 33
    // bytes is one over the limit for a seed and 32 is the limit itself.
    const platform::Bytes long_seed(33, 1), max_seed(32, 1);
    const std::vector<platform::ByteView> one_long{long_seed};
    auto r = find_program_address(one_long, kTokenProgramId);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Failed to derive program address due to: a seed of 33 bytes, at most 32 allowed");
    EXPECT_TRUE(find_program_address(std::vector<platform::ByteView>{max_seed}, kTokenProgramId).has_value());

    // The bump is a seed too: 15 seeds are the most find accepts, 16 the most create accepts.
    const std::vector<platform::ByteView> fifteen(15, platform::ByteView(max_seed));
    const std::vector<platform::ByteView> sixteen(16, platform::ByteView(max_seed));
    const std::vector<platform::ByteView> seventeen(17, platform::ByteView(max_seed));
    EXPECT_TRUE(find_program_address(fifteen, kTokenProgramId).has_value());
    EXPECT_EQ(find_program_address(sixteen, kTokenProgramId).error().message,
              "Failed to derive program address due to: 16 seeds, at most 15 allowed");
    EXPECT_EQ(create_program_address(seventeen, kTokenProgramId).error().message,
              "Failed to derive program address due to: 17 seeds, at most 16 allowed");
    // The derive variant returns no error value for bad seeds; it throws, so callers must already
    // know that their seeds are within the limits.
    EXPECT_THROW(derive_program_address(seventeen, kTokenProgramId), std::logic_error);
}

TEST(Curve, DecompressionEdgeCases) {
    // A compressed point is the y coordinate in 32 bytes, lowest first, with the top bit of byte
    // 31 holding the sign of x. The cases below are built by setting single bytes of this form.
    std::array<std::uint8_t, 32> b{};
    b[0] = 1;  // y = 1, x = 0: the neutral element (small order, still a point)
    EXPECT_TRUE(is_on_curve(b));
    b[31] = 0x80;  // x = 0 with the sign bit set has no valid decoding
    EXPECT_FALSE(is_on_curve(b));
    // y = -1 (x = 0): order 2, a point.
    std::array<std::uint8_t, 32> minus_one{0xec};
    // The field prime is p = 2^255 - 19, written ed ff .. ff 7f in this byte order, so -1 is the
    // same with ec in front. Byte 31 is 7f and not ff because its top bit is the sign of x.
    std::fill(minus_one.begin() + 1, minus_one.end() - 1, 0xff);
    minus_one[31] = 0x7f;
    EXPECT_TRUE(is_on_curve(minus_one));
    // y = p is not a canonical field element.
    std::array<std::uint8_t, 32> p = minus_one;
    // y = p is the same number as 0 modulo p, but spelled a second way. Accepting it would let two
    // encodings stand for one point.
    p[0] = 0xed;
    EXPECT_FALSE(is_on_curve(p));
    // Ed25519 base point.
    auto base = platform::hex_decode("5866666666666666666666666666666666666666666666666666666666666666");
    std::array<std::uint8_t, 32> g{};
    std::copy(base->begin(), base->end(), g.begin());
    EXPECT_TRUE(is_on_curve(g));
    // Public keys are points; program-derived addresses are not.
    const auto vectors = test::load_vectors("pda.json");
    // An address on the curve could have a private key; being off it is what makes an address
    // program-derived. The keeper's key is an ordinary public key and must give the opposite
    // answer.
    for (const auto& c : vectors["find"]) EXPECT_FALSE(is_on_curve(key(c["address"]).bytes));
    EXPECT_TRUE(is_on_curve(key(test::load_vectors("transactions.json")["keeper_pubkey"]).bytes));
}

// The token program is one of the seeds, so the same wallet and mint have a different account
// under each token program.
TEST(AssociatedTokenAccount, AddressesMatchReferenceForBothTokenPrograms) {
    const auto vectors = test::load_vectors("ata.json");
    for (const auto& c : vectors["addresses"]) {
        EXPECT_EQ(get_associated_token_address_with_program_id(key(c["wallet"]), key(c["mint"]), key(c["token_program"]))
                      .to_base58(),
                  c["address"].get<std::string>());
    }
}

// Compares whole instructions with the reference: program, accounts with their access flags, and
// data.
TEST(Instructions, MatchReferenceBytes) {
    const auto ata = test::load_vectors("ata.json");
    for (const auto& c : ata["create_idempotent"]) {
        EXPECT_EQ(create_associated_token_account_idempotent(key(c["payer"]), key(c["wallet"]), key(c["mint"]),
                                                             key(c["token_program"])),
                  test::instruction(c["instruction"]));
    }
    const auto ix = test::load_vectors("instructions.json");
    for (const auto& c : ix["set_compute_unit_limit"]) {
        EXPECT_EQ(set_compute_unit_limit(c["units"].get<std::uint32_t>()), test::instruction(c["instruction"]));
    }
    for (const auto& c : ix["set_compute_unit_price"]) {
        // Prices and lamports are kept as decimal text in the vectors and parsed as full 64-bit
        // integers, while compute units are plain JSON numbers of 32 bits.
        EXPECT_EQ(set_compute_unit_price(std::stoull(c["micro_lamports"].get<std::string>())),
                  test::instruction(c["instruction"]));
    }
    for (const auto& c : ix["system_transfer"]) {
        EXPECT_EQ(system_transfer(key(c["from"]), key(c["to"]), std::stoull(c["lamports"].get<std::string>())),
                  test::instruction(c["instruction"]));
    }
}

// gtest builds a new fixture for each test, so a test may use or change these members without
// affecting another.
class KeypairTest : public ::testing::Test {
protected:
    nlohmann::json vectors = test::load_vectors("transactions.json");
    // Initialised from the member above, so the two must stay in this order: members are set up in
    // the order of their declaration.
    std::string text = vectors["keeper_keypair_base58"];
};

TEST_F(KeypairTest, DecodesSignsAndVerifies) {
    auto kp = Keypair::from_base58(text);
    ASSERT_TRUE(kp.has_value()) << kp.error().message;
    EXPECT_EQ(kp->pubkey().to_base58(), vectors["keeper_pubkey"].get<std::string>());
    // The base58 text holds 64 bytes, seed and public key together; the seed alone must lead to
    // the same public key.
    auto from_seed = Keypair::from_seed(hex(vectors["keeper_seed"]));
    ASSERT_TRUE(from_seed.has_value());
    EXPECT_EQ(from_seed->pubkey(), kp->pubkey());

    auto sig = kp->sign(platform::as_bytes("hello"));
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(verify_signature(kp->pubkey(), platform::as_bytes("hello"), *sig));
    // One changed letter, and on the next line another key, must each make verification fail; a
    // check that ignored message or key would pass the line before.
    EXPECT_FALSE(verify_signature(kp->pubkey(), platform::as_bytes("hellO"), *sig));
    EXPECT_FALSE(verify_signature(kTokenProgramId, platform::as_bytes("hello"), *sig));
    const Keypair copy = *kp;  // copies share the key
    const auto copied = copy.sign(platform::as_bytes("hello"));
    ASSERT_TRUE(copied.has_value()) << copied.error().message;
    EXPECT_EQ(*copied, *sig);
}

// OpenSSL's Ed25519 signature, the reference the signing library must agree with byte for byte.
Signature openssl_signature(platform::ByteView seed, platform::ByteView message) {
    // The smart pointers free the OpenSSL objects on the throwing path too.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Signature signature;
    // Passed in as the room available in the buffer, 64 bytes, and overwritten by OpenSSL with the
    // number of bytes written.
    std::size_t length = signature.bytes.size();
    // The pointer checks come first, so a failed allocation is never passed on. The digest
    // argument is null because Ed25519 does its own hashing and OpenSSL accepts no separate digest
    // for it; for the same reason the message is signed in a single call.
    if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.bytes.data(), &length, message.data(), message.size()) != 1) {
        throw std::runtime_error("OpenSSL could not sign");
    }
    return signature;
}

// Derives the public key from the seed through OpenSSL alone, so the library's derivation has
// something independent to match.
Pubkey openssl_public_key(platform::ByteView seed) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
    Pubkey key;
    std::size_t length = key.bytes.size();
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), key.bytes.data(), &length) != 1) {
        throw std::runtime_error("OpenSSL could not derive the public key");
    }
    return key;
}

TEST_F(KeypairTest, SignaturesAreOpenSslsByteForByteAndVerify) {
    // RFC 8032's first test vector anchors the agreement to an outside value.
    const auto rfc_seed = *platform::hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    auto rfc = Keypair::from_seed(rfc_seed);
    ASSERT_TRUE(rfc) << rfc.error().message;
    EXPECT_EQ(platform::hex_encode(rfc->pubkey().view()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    EXPECT_EQ(platform::hex_encode(rfc->sign({})->view()),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
              "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");

    // A hash is a handy source of 32 arbitrary but repeatable bytes, used below as a fifth seed.
    const auto digest = platform::sha256(platform::as_bytes("another keeper"));
    // Any 32 bytes are a valid Ed25519 seed, including all zero bits and all one bits.
    const std::vector<platform::Bytes> seeds{rfc_seed, hex(vectors["keeper_seed"]), platform::Bytes(32, 0),
                                             platform::Bytes(32, 0xff), {digest.begin(), digest.end()}};
    platform::Bytes full(1232);
    // The cast keeps the low 8 bits: index 36 gives 255 and index 37 gives 262, which becomes 6.
    // As 7 is odd, all 256 byte values occur before the pattern repeats.
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::vector<std::pair<std::string, platform::Bytes>> messages{
        {"empty", {}},
        {"one byte", {0x72}},
        {"a transaction message", hex(vectors["v0"][0]["message"])},
        {"a full packet", full},
    };
    // Five seeds with four messages each make 20 signatures. Each has to equal OpenSSL's and also
    // pass the library's own verification.
    for (const auto& seed : seeds) {
        auto keypair = Keypair::from_seed(seed);
        ASSERT_TRUE(keypair) << keypair.error().message;
        EXPECT_EQ(keypair->pubkey(), openssl_public_key(seed)) << platform::hex_encode(seed);
        for (const auto& [name, message] : messages) {
            SCOPED_TRACE(name + " signed by " + platform::hex_encode(seed));
            auto signature = keypair->sign(message);
            ASSERT_TRUE(signature) << signature.error().message;
            EXPECT_EQ(*signature, openssl_signature(seed, message));
            EXPECT_TRUE(verify_signature(keypair->pubkey(), message, *signature));
        }
    }
}

// Error texts must not leak any part of the secret text.
TEST_F(KeypairTest, RefusalsNameNoPartOfTheText) {
    auto raw = platform::base58_decode(text);
    ASSERT_TRUE(raw.has_value());
    platform::Bytes mismatched = *raw;
    // Bytes 0 to 31 are the seed and 32 to 63 the public key, so byte 40 leaves the seed intact
    // and spoils only the public half.
    mismatched[40] ^= 1;  // public half no longer the key of the seed
    std::string wrong_char = text;
    // '0' is missing from the base58 alphabet. The error may give its position, as expected below,
    // but not the text around it.
    wrong_char[10] = '0';
    // Pairs of input and the beginning of the expected error. The shortened text leaves the
    // decoded size open, so its entry stops before that number.
    const std::vector<std::pair<std::string, std::string>> cases{
        {platform::base58_encode(mismatched), "Failed to decode keypair due to: the public key does not match the secret key"},
        {wrong_char, "Failed to decode keypair due to: invalid base58 character at position 10"},
        {text.substr(0, 60), "Failed to decode keypair due to: wrong size of base58 value: expected 64 bytes"},
        {"", "Failed to decode keypair due to: wrong size of base58 value: expected 64 bytes, got 0"},
    };
    for (const auto& [input, expected] : cases) {
        auto r = Keypair::from_base58(input);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message.rfind(expected, 0), 0u) << r.error().message;
        // No run of 4 characters of the input appears in the text.
        for (std::size_t i = 0; i + 4 <= input.size(); ++i) {
            // The windows overlap, so 60 characters give 57 of them. The loop bound adds 4 to i
            // instead of subtracting it from the size, which would wrap around for the empty
            // input.
            EXPECT_EQ(r.error().message.find(input.substr(i, 4)), std::string::npos) << r.error().message;
        }
    }
}

}  // namespace
}  // namespace solana
