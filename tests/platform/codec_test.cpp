#include "platform/codec.hpp"

#include <gtest/gtest.h>

namespace {

using platform::Bytes;

TEST(Base58, KnownVectors) {
    struct Case {
        Bytes bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{0}, "1"},
        {{0, 0, 0}, "111"},
        {{0x61}, "2g"},
        {{0x62, 0x62, 0x62}, "a3gV"},
        {{0x00, 0x00, 0x28, 0x7f, 0xb4, 0xcd}, "11233QC4"},
        {{'H', 'e', 'l', 'l', 'o', ' ', 'W', 'o', 'r', 'l', 'd', '!'}, "2NEpo7TZRRrLZSi2U"},
        {Bytes(32, 0), "11111111111111111111111111111111"},
        {Bytes(32, 0xff), "JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::base58_encode(c.bytes), c.text);
        auto decoded = platform::base58_decode(c.text);
        ASSERT_TRUE(decoded) << c.text;
        EXPECT_EQ(*decoded, c.bytes) << c.text;
    }
}

TEST(Base58, TransactionSizedValuesRoundTrip) {
    // Every length up to past the largest transaction, with and without leading zero bytes and
    // with the all-ones value that carries through every limb; the encoder's limbs (base 58^5)
    // and the decoder's (base 2^32) share nothing, so neither mirrors the other.
    std::uint32_t state = 12345;
    for (std::size_t length = 1; length <= 1300; length += (length < 70 ? 1 : 37)) {
        for (int variant = 0; variant < 3; ++variant) {
            Bytes bytes(length);
            for (auto& b : bytes) {
                state = state * 1103515245u + 12345u;
                b = variant == 2 ? 0xff : static_cast<std::uint8_t>(state >> 16);
            }
            if (variant == 1) {
                bytes[0] = 0;
                bytes[length / 2] = 0;
            }
            const auto text = platform::base58_encode(bytes);
            auto decoded = platform::base58_decode(text);
            ASSERT_TRUE(decoded) << length;
            EXPECT_EQ(*decoded, bytes) << "length " << length << " variant " << variant;
        }
    }
}

// The plain reading of a base-58 text: one digit at a time into big-endian bytes.
Bytes decode_digit_by_digit(const std::string& text) {
    const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::size_t zeros = 0;
    while (zeros < text.size() && text[zeros] == '1') ++zeros;
    Bytes number;  // big-endian, no leading zero byte
    for (std::size_t i = zeros; i < text.size(); ++i) {
        unsigned carry = static_cast<unsigned>(alphabet.find(text[i]));
        for (auto it = number.rbegin(); it != number.rend(); ++it) {
            carry += 58u * *it;
            *it = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        for (; carry != 0; carry >>= 8) number.insert(number.begin(), static_cast<std::uint8_t>(carry & 0xff));
    }
    Bytes out(zeros, 0);
    out.insert(out.end(), number.begin(), number.end());
    return out;
}

// Any text of the alphabet, not only what the encoder writes: leading ones, ones inside, digits
// that fill a limb to its top, lengths on and off the decoder's five-digit steps.
TEST(Base58, DecodesAnyTextAsTheDigitByDigitReadingDoes) {
    const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::uint32_t state = 777;
    const auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 16;
    };
    for (std::size_t length = 0; length <= 1800; length += (length < 40 ? 1 : 53)) {
        for (int variant = 0; variant < 4; ++variant) {
            std::string text(length, '1');
            for (std::size_t i = 0; i < length; ++i) {
                if (variant == 0) text[i] = alphabet[next() % 58];
                if (variant == 1) text[i] = i < length / 3 ? '1' : alphabet[next() % 58];
                if (variant == 2) text[i] = 'z';
                if (variant == 3) text[i] = next() % 3 == 0 ? '1' : 'z';
            }
            auto decoded = platform::base58_decode(text);
            ASSERT_TRUE(decoded) << text;
            EXPECT_EQ(*decoded, decode_digit_by_digit(text)) << "length " << length << " variant " << variant;
        }
    }
}

// The plain writing of a number in base 58: one byte at a time into base-58 digits.
std::string encode_digit_by_digit(const Bytes& bytes) {
    const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
    std::vector<unsigned> digits;  // least significant first
    for (std::size_t i = zeros; i < bytes.size(); ++i) {
        unsigned carry = bytes[i];
        for (auto& digit : digits) {
            carry += digit << 8;
            digit = carry % 58;
            carry /= 58;
        }
        for (; carry != 0; carry /= 58) digits.push_back(carry % 58);
    }
    std::string out(zeros, '1');
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += alphabet[*it];
    return out;
}

// The encoder works on eight bytes and ten digits at a time: every length around those steps,
// leading zero bytes of every count, values that fill every limb to its top (all ones), that
// have one bit set and zeros below it, and zero bytes inside, against the plain writing.
TEST(Base58, EncodesAsTheDigitByDigitWritingDoes) {
    std::uint32_t state = 4242;
    const auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return static_cast<std::uint8_t>(state >> 16);
    };
    for (std::size_t length = 0; length <= 1800; length += (length < 90 ? 1 : 47)) {
        for (int variant = 0; variant < 5; ++variant) {
            Bytes bytes(length);
            for (std::size_t i = 0; i < length; ++i) {
                if (variant == 0) bytes[i] = next();
                if (variant == 1) bytes[i] = i < length % 11 ? 0 : next();
                if (variant == 2) bytes[i] = 0xff;
                if (variant == 3) bytes[i] = i == length / 4 ? 0x80 : 0;
                if (variant == 4) bytes[i] = next() % 3 == 0 ? 0 : 0xff;
            }
            EXPECT_EQ(platform::base58_encode(bytes), encode_digit_by_digit(bytes))
                << "length " << length << " variant " << variant;
        }
    }
}

// Where a text goes wrong is named by its position, the first bad character's.
TEST(Base58, NamesThePositionOfTheFirstBadCharacter) {
    const struct {
        std::string text;
        std::size_t position;
    } cases[] = {{"0", 0}, {"11O", 2}, {"abcdeI", 5}, {"abcdefghijklmno", 11}, {"zzzzzzzzzz zl", 10}};
    for (const auto& c : cases) {
        auto decoded = platform::base58_decode(c.text);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error().message, "invalid base58 character at position " + std::to_string(c.position));
    }
}

TEST(Base58, RejectsCharactersOutsideAlphabetWithoutQuotingInput) {
    for (std::string bad : {"0abc", "abcO", "abcI", "abcl", "ab c", "ab\xff"}) {
        auto r = platform::base58_decode(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message.find(bad), std::string::npos);
    }
}

TEST(Base58, FixedSizeDecodeDistinguishesWrongSizeFromInvalid) {
    auto ok = platform::base58_decode_array<32>("11111111111111111111111111111111");
    ASSERT_TRUE(ok);
    auto short_value = platform::base58_decode_array<32>("2g");
    ASSERT_FALSE(short_value);
    EXPECT_NE(short_value.error().message.find("wrong size"), std::string::npos);
    auto invalid = platform::base58_decode_array<32>("0000");
    ASSERT_FALSE(invalid);
    EXPECT_NE(invalid.error().message.find("invalid base58"), std::string::npos);
}

TEST(Base64, RoundTripsAndKnownVectors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(platform::base64_encode(platform::as_bytes(plain)), encoded);
        auto decoded = platform::base64_decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(platform::to_string(*decoded), plain);
    }
}

TEST(Base64, StrictDecoderRefusesNonCanonicalText) {
    for (std::string bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "=Zm9"}) {
        EXPECT_FALSE(platform::base64_decode(bad)) << bad;
    }
}

TEST(Hex, RoundTrip) {
    Bytes bytes = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(platform::hex_encode(bytes), "000fa0ff");
    EXPECT_EQ(*platform::hex_decode("000FA0ff"), bytes);
    EXPECT_FALSE(platform::hex_decode("abc"));
    EXPECT_FALSE(platform::hex_decode("zz"));
}

TEST(Sha256, MatchesKnownDigestsAndIncrementalForm) {
    // Digests from `printf 'abc' | sha256sum` and `printf '' | sha256sum`.
    EXPECT_EQ(platform::hex_encode(platform::sha256(platform::as_bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(platform::hex_encode(platform::sha256(platform::as_bytes(""))),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    platform::Sha256 incremental;
    incremental.update("a").update("bc");
    EXPECT_EQ(incremental.finish(), platform::sha256(platform::as_bytes("abc")));
}

}  // namespace
