/*
 * Exercises the strict JSON layer and the Decimal type, mostly by reading small texts into Pair
 * and comparing either the values or the exact error message. A record can be reached from text,
 * from a parsed Value or from a checked Document, and the tests hold these paths to the same
 * results. Where the layer must match nlohmann, the library's own parse or dump of the same input
 * serves as the expected value. Error texts are part of the contract, including the line and
 * column, which count from 1.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/decimal.hpp"

namespace {

namespace json = platform::json;

struct Pair {
    std::uint8_t small = 0;
    std::string text;
};

platform::Status read_json(json::Reader& reader, Pair& out) {
    // The flag says whether the key is required: without small the read fails, while a missing
    // text leaves the member empty. The order of the entries also fixes the array form, so [7,"t"]
    // puts 7 into small.
    static constexpr json::RecordKey kKeys[] = {{"small", true}, {"text", false}};
    return reader.read_record("struct Pair", kKeys, [&](json::Reader& r, std::size_t i) {
        // The index is the key's place in kKeys, so reordering that table without changing this
        // choice would read values into the wrong member.
        return i == 0 ? json::read_json(r, out.small) : json::read_json(r, out.text);
    });
}

std::string error_of_text(std::string_view text) {
    auto r = json::from_text<Pair>(text);
    // The marker for a successful read cannot be mistaken for an error message, so a case that
    // reads by accident fails its comparison visibly.
    return r ? std::string("<read>") : r.error().message;
}

TEST(StrictJson, RecordErrorsNameTheProblemAndItsPosition) {
    struct Case {
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"small":1,"small":1})", "duplicate field `small` at line 1 column 18"},
        {R"({"text":"a"})", "missing field `small` at line 1 column 12"},
        {"{\n  \"small\": 256\n}", "invalid value: integer `256`, expected u8 at line 2 column 14"},
        {R"({"small":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 11"},
        {R"({"small":1.0})", "invalid type: floating point `1.0`, expected u8 at line 1 column 12"},
        {R"({"small":1e2})", "invalid type: floating point `1e2`, expected u8 at line 1 column 12"},
        {R"({"small":"1"})", "invalid type: string \"1\", expected u8 at line 1 column 12"},
        {R"("x")", "invalid type: string \"x\", expected struct Pair at line 1 column 3"},
        {"[]", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
        {R"([1,"a",true])", "invalid length 3, expected fewer elements in array at line 1 column 12"},
        {R"({"small":1} x)", ""},  // trailing characters: text from the parser, checked below
    };
    // The column is that of the last character of the offending token. In the first case the
    // opening brace is column 1, the first key takes 2 to 8, the value 10, and the repeated key 12
    // to 18, hence column 18. A missing field is known only at the closing brace, so its error
    // points there.
    for (const auto& c : cases) {
        if (c.error.empty()) continue;
        EXPECT_EQ(error_of_text(c.body), c.error) << c.body;
    }
    // The wording of a syntax error comes from the parser, so only the position prefix and the
    // kind of error are pinned.
    const auto trailing = error_of_text(R"({"small":1} x)");
    EXPECT_NE(trailing.find("line 1 column"), std::string::npos) << trailing;
    EXPECT_NE(trailing.find("syntax error"), std::string::npos) << trailing;
}

TEST(StrictJson, AcceptsObjectAndArrayFormsAndSkipsUnknownKeys) {
    for (std::string body : {R"({"small":7,"text":"t"})", R"( {"x":{"deep":[1,{"y":null}]},"text":"t","small":7} )",
                             R"([7,"t"])"}) {
        // The second body puts an unknown key with nested content first, so skipping has to
        // consume the whole value before text and small can be found.
        auto r = json::from_text<Pair>(body);
        ASSERT_TRUE(r) << body << ": " << r.error().message;
        EXPECT_EQ(r->small, 7);
        EXPECT_EQ(r->text, "t");
    }
}

TEST(StrictJson, FirstProblemInDocumentOrderWins) {
    // The type error comes before the syntax error later in the body.
    EXPECT_EQ(error_of_text(R"({"small":"bad", oops)"),
              "invalid type: string \"bad\", expected u8 at line 1 column 14");
    // A duplicate key inside a skipped value is still refused.
    EXPECT_EQ(error_of_text(R"({"x":{"a":1,"a":2},"small":1})"), "duplicate field `a` at line 1 column 15");
}

TEST(StrictJson, RepeatedKeysAreFoundInNarrowWideAndNestedObjects) {
    // Objects of many keys are checked differently from small ones: the cases cross that line.
    auto object_of = [](std::size_t count, std::string_view extra) {
        std::string body = "{";
        // Each generated member ends in a comma, so extra must supply the last member or the
        // object would not be valid JSON. With count 2 the body starts {"k0":0,"k1":1, and
        // continues with extra.
        for (std::size_t i = 0; i < count; ++i) body += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        body += extra;
        body += "}";
        return body;
    };
    struct Case {
        std::string body;
        std::optional<std::string> repeated;  // none: the body reads
    };
    // The counts 16 and 17 place the repeat just around a small size, and the others lie well to
    // either side. Key tracking must also be kept apart per object: k24 repeats inside the nested
    // object, while n repeats in the outer one after the nested keys have been dropped. The last
    // case has an empty key, which is why no repeat is nullopt and not an empty string.
    const std::vector<Case> cases = {
        {object_of(40, R"("small":1)"), std::nullopt},
        {object_of(40, R"("k3":1,"small":1)"), "k3"},
        {object_of(16, R"("k0":1,"small":1)"), "k0"},
        {object_of(17, R"("k16":1,"small":1)"), "k16"},
        {object_of(30, R"("k29":{"k29":1,"k1":2},"small":1)"), "k29"},
        // The same keys in nested and sibling objects are no repeats.
        {object_of(20, R"("n":[)" + object_of(20, R"("a":1)") + "," + object_of(3, R"("a":1)") + R"(],"small":1)"),
         std::nullopt},
        // A repeat inside a nested wide object, and one in the outer object after a nested one closed.
        {object_of(2, R"("n":)" + object_of(25, R"("k24":0)") + R"(,"small":1)"), "k24"},
        {object_of(2, R"("n":)" + object_of(25, R"("z":0)") + R"(,"n":1,"small":1)"), "n"},
        {R"({"":1,"small":1,"":2})", ""},
    };
    for (const auto& c : cases) {
        const auto error = error_of_text(c.body);
        if (!c.repeated) {
            EXPECT_EQ(error, "<read>") << c.body;
        } else {
            // The column depends on the length of the generated body, so the comparison stops just
            // before it.
            EXPECT_TRUE(error.starts_with("duplicate field `" + *c.repeated + "` at line 1 column ")) << c.body << ": " << error;
        }
    }
}

TEST(StrictJson, PlainTreeIsWhatNlohmannsParserGives) {
    const std::vector<std::string> bodies = {
        R"({"jsonrpc":"2.0","result":{"context":{"slot":5},"value":{"blockhash":"abc","lastValidBlockHeight":150}},"id":1})",
        R"([0,-0,-1,1.5,-0.0,1e2,1E-2,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
        R"({"z":{"b":[],"a":{}},"":null,"s":"\u00e9\ud83d\ude00\n\"","t":true,"f":false})",
        R"("text")", "3", "-0", "null", "[[[[]]]]",
    };
    // Equality compares numbers by value: their types are compared as well.
    const auto types_of = [](const nlohmann::json& value) {
        std::vector<nlohmann::json::value_t> out;
        // An explicit stack walks the tree without recursion. Both trees are visited by the same
        // rule, so equal structures give their types in the same order and the two lists can be
        // compared directly.
        std::vector<const nlohmann::json*> stack = {&value};
        while (!stack.empty()) {
            const auto* v = stack.back();
            stack.pop_back();
            out.push_back(v->type());
            if (v->is_structured()) {
                for (const auto& item : *v) stack.push_back(&item);
            }
        }
        return out;
    };
    for (const auto& body : bodies) {
        const auto document = json::Document::parse(body);
        const auto tree = json::plain_tree(document);
        const auto expected = nlohmann::json::parse(body);
        // Value equality alone would accept 1 for 1.0. The types tell them apart, as they do for
        // 18446744073709551616, which is one past the unsigned 64-bit range and becomes a floating
        // point number. The dump also shows the key order, with a before z although the body has z
        // first.
        EXPECT_EQ(tree, expected) << body;
        EXPECT_EQ(tree.dump(), expected.dump()) << body;
        EXPECT_EQ(types_of(tree), types_of(expected)) << body;
    }
}

TEST(StrictJson, CheckedDocumentsReadAsTheirParsedTrees) {
    // parse() then from_value() is the reference for check() then from_checked().
    const std::vector<std::string> bodies = {
        R"({"small":7,"text":"t"})", R"([7,"t"])", R"({"x":[1.50,1e2,-0],"small":1})", R"({"small":300})",
        R"({"small":1.0})", R"({"text":"a"})", R"("x")", R"({"small":-0})", R"({"small":1,"small":2})",
        R"({"small":1} x)", "", "[1,", "\"\xff\"",
    };
    for (const auto& body : bodies) {
        const auto parsed = json::parse(body);
        const auto document = json::Document::parse(body);
        // The check runs before from_checked is used on the document, and it must accept and
        // refuse the same texts as parse, with the same message.
        const auto checked = json::check(document);
        ASSERT_EQ(checked.has_value(), parsed.has_value()) << body;
        if (!parsed) {
            EXPECT_EQ(checked.error().message, parsed.error().message) << body;
            // A text that fails here has no tree for from_value to read, so dereferencing parsed
            // below would be invalid.
            continue;
        }
        const auto expected = json::from_value<Pair>(*parsed);
        const auto read = json::from_checked<Pair>(document);
        // Some bodies are valid JSON but no valid Pair, such as small set to 300. Both paths must
        // then refuse with the same message.
        ASSERT_EQ(read.has_value(), expected.has_value()) << body;
        if (expected) {
            EXPECT_EQ(read->small, expected->small) << body;
            EXPECT_EQ(read->text, expected->text) << body;
        } else {
            EXPECT_EQ(read.error().message, expected.error().message) << body;
        }
        // Reading into a free-form Value succeeds for whatever passed the check, even where Pair
        // was refused. Comparing the dumps covers number forms such as 1.50, 1e2 and -0.
        const auto value = json::from_checked<json::Value>(document);
        ASSERT_TRUE(value) << body;
        EXPECT_EQ(json::dump(*value), json::dump(*parsed)) << body;
    }
}

TEST(StrictJson, IntegerRangesAreExact) {
    EXPECT_EQ(*json::from_text<std::uint64_t>("18446744073709551615"), 18446744073709551615ull);
    // The number is one above the largest u64 and has 20 digits, so its last digit stands at
    // column 20. It must be refused, neither wrapped to 0 nor rounded through a double.
    EXPECT_EQ(json::from_text<std::uint64_t>("18446744073709551616").error().message,
              "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20");
    EXPECT_EQ(*json::from_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
    EXPECT_FALSE(json::from_text<std::int64_t>("-9223372036854775809"));
    EXPECT_FALSE(json::from_text<std::int64_t>("9223372036854775808"));
    EXPECT_EQ(*json::from_text<std::int16_t>("-32768"), -32768);
    EXPECT_FALSE(json::from_text<std::int16_t>("32768"));
    // Integer text is accepted for a double, although the reverse is refused: 1.0 does not read as
    // a u8.
    EXPECT_EQ(*json::from_text<double>("1"), 1.0);
}

TEST(StrictJson, NestingDepthIsBounded) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The limit itself is still allowed, and one level more is refused. A depth of 3 would give
    // [[[]]].
    EXPECT_TRUE(json::parse(nested(json::kMaxDepth)));
    auto too_deep = json::parse(nested(json::kMaxDepth + 1));
    ASSERT_FALSE(too_deep);
    EXPECT_NE(too_deep.error().message.find("recursion limit exceeded"), std::string::npos);
    // Hostile depth is refused without exhausting the stack.
    EXPECT_FALSE(json::parse(std::string(1'000'000, '[')));
    // Objects get their own case because they nest through keys. Each opening is 5 characters, so
    // this text is 1,000,000 bytes long, like the array one. Neither text is ever closed, so what
    // counts is that the call returns with an error.
    std::string deep_objects;
    for (int i = 0; i < 200'000; ++i) deep_objects += R"({"a":)";
    EXPECT_FALSE(json::parse(deep_objects));
}

TEST(StrictJson, RefusesWhatIsNotExactlyOneJsonValue) {
    for (std::string body : {"", " ", "\xEF\xBB\xBF{}", "{} {}", "{,}", "[1,]", "nul", "{\"a\":1", "\"\xff\"",
                             "// c\n{}", "NaN", "01"}) {
        // The list holds empty and blank text, a byte order mark, a second value, stray commas,
        // cut-off text, invalid UTF-8, a comment, NaN and a leading zero. Each of these is
        // tolerated by some lenient reader.
        EXPECT_FALSE(json::parse(body)) << body;
    }
    EXPECT_TRUE(json::parse(" \n\t{} \r\n"));
}

TEST(StrictJson, FreeFormValuesKeepKeyOrderAndRoundTrip) {
    const std::string text = R"({"z":1,"a":[true,null,-5,1.5,"s\"\\\n\u0001"],"m":{"y":{},"b":[]}})";
    auto value = json::parse(text);
    ASSERT_TRUE(value);
    // The byte-for-byte match needs a tree that remembers insertion order: z comes before a, and y
    // before b, just as in the text.
    EXPECT_EQ(json::dump(*value), text);
    // Reading the value back through the value path gives the same record as the text path.
    auto pair_text = json::from_text<Pair>(R"({"text":"x","small":3})");
    auto pair_value = json::from_value<Pair>(*json::parse(R"({"text":"x","small":3})"));
    ASSERT_TRUE(pair_text && pair_value);
    EXPECT_EQ(pair_value->small, pair_text->small);
    EXPECT_EQ(pair_value->text, pair_text->text);
    // Errors from a value carry no position.
    EXPECT_EQ(json::from_value<Pair>(*json::parse(R"({"small":300})")).error().message,
              "invalid value: integer `300`, expected u8");
}

TEST(StrictJson, DumpReplacesInvalidUtf8InsteadOfThrowing) {
    json::Value value = json::Value::object();
    // The literal is split because b is a hex digit and would otherwise be taken into the \xfe
    // escape. Each of the two invalid bytes turns into its own replacement character, 0x01 is
    // escaped, and DEL is written as it is.
    value["text"] = std::string("a\xff\xfe" "b\x01\x7f");
    EXPECT_EQ(json::dump(value), "{\"text\":\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\\u0001\x7f\"}");
}

// Texts are written as the library writes them: quotes and backslashes wherever they stand,
// control characters, DEL, multi-byte UTF-8, a long plain text (a transaction's) and the empty text.
TEST(StrictJson, TextsAreWrittenAsTheLibraryWritesThem) {
    // The text with a NUL is given its length, 3 + 1 + 6 = 10, because construction from a plain C
    // string would stop at the NUL. The last text puts its only escape after 1600 plain
    // characters, so a writer that copies long runs must still notice it.
    const std::vector<std::string> texts = {
        "", "plain", "\"", "\\", "\"\"", "a\\\"b", "\\end\\", "\"start and end\"", "tab\there",
        std::string("nul\0inside", 10), "\x7f del", "caf\xc3\xa9 \"quoted\"", std::string(1600, 'A') + "\\" + std::string(30, '+'),
    };
    for (const auto& text : texts) {
        const auto expected = nlohmann::json(text).dump();
        // Starting from a bracket shows that write_string appends to the buffer and leaves what is
        // already there.
        std::string written = "[";
        json::write_string(written, text);
        EXPECT_EQ(written, "[" + expected) << text;
        EXPECT_EQ(json::dump(json::Value(text)), expected) << text;
    }
}

TEST(Decimal, KeepsDigitsAndScale) {
    struct Case {
        std::string text;
        std::string written;
        std::uint32_t scale;
    };
    // An exponent moves the scale and leaves the digits alone: 2.50e1 has digits 250 and scale 2 -
    // 1 = 1, giving 25.0. When the scale would fall below zero, zeros are appended, so 1.5E3
    // becomes 1500 with scale 0. A plus sign, leading zeros and the sign of a zero are dropped,
    // while trailing zeros stay.
    const std::vector<Case> cases = {
        {"0.5", "0.5", 1},       {"0.0100", "0.0100", 4}, {"-12.340", "-12.340", 3}, {"+3", "3", 0},
        {"007.50", "7.50", 2},   {"1e-7", "0.0000001", 7}, {"1.5E3", "1500", 0},      {"2.50e1", "25.0", 1},
        {"-0.0", "0.0", 1},      {"0", "0", 0},           {".5", "0.5", 1},
    };
    for (const auto& c : cases) {
        auto d = platform::Decimal::parse(c.text);
        ASSERT_TRUE(d) << c.text << ": " << d.error().message;
        EXPECT_EQ(d->to_string(), c.written) << c.text;
        EXPECT_EQ(d->scale(), c.scale) << c.text;
        // The written form has to parse back to an equal value, so text can be used to carry a
        // Decimal onward.
        EXPECT_EQ(*platform::Decimal::parse(d->to_string()), *d) << c.text;
    }
    // Surrounding spaces are refused, not trimmed. The two huge exponents are refused as well, so
    // 1e-999 does not quietly become zero.
    for (std::string bad : {"", "-", ".", "1.2.3", "abc", "1e", "1e+", " 1", "1 ", "0x10", "1e999999", "1e-999"}) {
        EXPECT_FALSE(platform::Decimal::parse(bad)) << bad;
    }
}

}  // namespace
