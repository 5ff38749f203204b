#pragma once

// Strict JSON reading and compact writing for the service's records.
//
// A body is first turned into a flat list of events (a "tape") by nlohmann's SAX parser with
// our own handler, which refuses duplicate keys and nesting deeper than kMaxDepth and keeps
// every number exactly (integers as integers, other numbers with their original text). Record
// readers then walk the tape with a Reader, which reports the first problem in document
// order, with its line and column. A JSON value that was already parsed is read through the
// same Reader (its tape is made from the value), so both sources give the same results.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bytes.hpp"
#include "platform/error.hpp"

namespace platform::json {

// A document tree that keeps object keys in the order they were read or inserted.
//
// A number read from text whose spelling a double would not give back when written (a big
// integer, an exponent form, trailing zeros: 123456789012345678901234567890, 1e2, 1.50) is held
// as a binary value of subtype kSpelledNumber carrying its spelling, so that a value read and
// written again carries exactly the numbers it arrived with. Readers and dump() treat it as the
// number it spells; JSON text itself can never produce a binary value.
using Value = nlohmann::ordered_json;

inline constexpr std::uint8_t kSpelledNumber = 0x4e;

// The spelling a number read from text keeps, when it is held as such.
std::optional<std::string_view> spelled_number(const Value& value);

// Deepest nesting of arrays and objects accepted in a body. Free-form values are copied and
// written recursively, so hostile input must not be able to nest without bound.
inline constexpr std::size_t kMaxDepth = 128;

inline constexpr std::size_t kNoOffset = std::numeric_limits<std::size_t>::max();

enum class Token : std::uint8_t {
    begin_object,
    end_object,
    begin_array,
    end_array,
    key,
    string,
    boolean,
    null,
    negative_integer,  // a negative integer that fits in 64 bits
    unsigned_integer,  // a non-negative integer that fits in 64 bits
    floating,          // any other number; `text` keeps its original spelling
    failure,           // the body could not be read past this point; `text` says why
};

// One token of a body, in 16 bytes: a token takes at least one byte of text and most take two
// or more, so the events of a body cost a small multiple of its size whatever its shape.
class Event {
public:
    Token token() const { return static_cast<Token>(packed_ & kTokenMask); }
    bool boolean() const { return (packed_ & kBooleanBit) != 0; }
    std::int64_t integer() const { return static_cast<std::int64_t>(payload_); }
    std::uint64_t unsigned_integer() const { return payload_; }
    // The value of a floating number, from its spelling.
    double floating() const;
    // Key, string content, number spelling or failure text.
    std::string_view text() const { return {reinterpret_cast<const char*>(payload_), size_}; }
    // Just past the token in the body; kNoOffset for events made from a value.
    std::size_t offset() const;

private:
    friend class EventList;
    static constexpr std::uint32_t kTokenMask = 0x0f;
    static constexpr std::uint32_t kBooleanBit = 0x10;
    static constexpr unsigned kOffsetShift = 5;

    std::uint64_t payload_ = 0;  // integer bits, or the address of the text
    std::uint32_t size_ = 0;     // length of the text
    std::uint32_t packed_ = 0;   // offset << kOffsetShift | boolean | token
};

// Longest text a Document reads: offsets are kept in 27 bits.
inline constexpr std::size_t kMaxText = (std::size_t{1} << 27) - 2;

// The events of one text or value, with the texts they refer to. Text blocks never move once
// allocated, so an event's text stays where it was put; the events themselves sit in a deque,
// which grows without copying what it holds.
class EventList {
public:
    std::size_t size() const { return events_.size(); }
    const Event& operator[](std::size_t i) const { return events_[i]; }
    const Event& back() const { return events_.back(); }

    void push(Token token, std::size_t offset = kNoOffset);
    void push_boolean(bool value, std::size_t offset = kNoOffset);
    void push_integer(std::int64_t value, std::size_t offset = kNoOffset);
    void push_unsigned(std::uint64_t value, std::size_t offset = kNoOffset);
    // A string, key, floating number (its spelling) or failure: the text is copied.
    void push_text(Token token, std::string_view text, std::size_t offset = kNoOffset);
    // Sizes the first block of texts for about `total` bytes of them.
    void expect_text(std::size_t total);
    // Moves the offset of the last event back by one byte.
    void step_back_last_offset();

private:
    std::string_view keep(std::string_view text);
    static std::uint32_t pack(Token token, bool boolean, std::size_t offset);

    std::deque<Event> events_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t block_room_ = 0;
    static constexpr std::size_t kFirstTextBlock = 256;
    std::size_t next_block_ = kFirstTextBlock;
    char* block_next_ = nullptr;
};

// The events of one JSON text or value. A document made by parse() refers to the text it
// was parsed from (for line and column of errors): the text must outlive it.
class Document {
public:
    // Never fails: a syntax error, a duplicate key or too deep a nesting ends the events with
    // a failure event at the point where reading stopped, so that earlier problems found by a
    // record reader are still reported first. The whole of `text` is read: a NUL byte is no end.
    static Document parse(std::string_view text);
    static Document from_value(const Value& value);

    const EventList& events() const { return events_; }
    // The text the document was parsed from; empty for one made from a value.
    std::string_view source() const { return source_; }
    // "line L column C" of a byte offset of the parsed text.
    std::string position(std::size_t offset) const;

private:
    EventList events_;
    std::string_view source_;
};

// One key of a record: its JSON name and whether reading fails without it.
struct RecordKey {
    std::string_view name;
    bool required;
};

// A cursor over a Document. Every read consumes exactly one JSON value.
class Reader {
public:
    explicit Reader(const Document& document) : document_(&document) {}
    // A reader whose errors name no position, as if the document had been made from a value.
    static Reader without_positions(const Document& document) {
        Reader reader(document);
        reader.positions_ = false;
        return reader;
    }

    // The token of the next event; a failure event is returned as its error.
    Result<Token> peek_token() const;
    // The next event, consumed; a failure event is returned as its error.
    Result<const Event*> next();
    Status skip_value();
    // Succeeds when the whole body has been consumed.
    Status expect_end();

    std::size_t mark() const { return index_; }
    void reset(std::size_t mark) { index_ = mark; }

    // The error `text`, with the position just past the last consumed event when known.
    Error error(std::string text) const;
    std::unexpected<Error> fail(std::string text) const { return std::unexpected(error(std::move(text))); }
    // "invalid type: <what the event is>, expected <expected>".
    std::unexpected<Error> invalid_type(const Event& event, std::string_view expected) const;

    // Reads an object (keys in any order, unknown keys skipped, required keys checked in the
    // order given once the object ends) or an array of exactly keys.size() values in key
    // order. read_field(reader, index) reads the value of keys[index] into the caller's record.
    template <class ReadField>
    Status read_record(std::string_view expected, std::span<const RecordKey> keys, ReadField&& read_field);

    // A unit enumeration: a string holding one of `names`, or an object with that single key
    // and a null value. Gives the index of the name.
    Result<std::size_t> read_unit_variant(std::string_view expected, std::span<const std::string_view> names);
    // The opening of an externally tagged variant `{"name": ...}`: consumes "{" and the key and
    // gives the name's index; the caller reads the content, then calls end_variant().
    Result<std::size_t> begin_variant(std::string_view expected, std::span<const std::string_view> names);
    Status end_variant(std::string_view expected);

    Result<Value> read_value();

    const Document& document() const { return *document_; }

private:
    Status begin_record(std::string_view expected, std::size_t field_count, bool& is_array);
    Result<std::size_t> next_record_key(std::span<const RecordKey> keys, bool& done);
    Status finish_record_object(std::span<const RecordKey> keys, const std::vector<bool>& seen);
    Status finish_record_array(std::size_t field_count);
    Status array_too_short(std::string_view expected, std::size_t got, std::size_t field_count);
    std::unexpected<Error> unknown_variant(std::string_view got, std::span<const std::string_view> names) const;
    // Consumes a variant's name, given bare (a string) or as the single key of an object.
    Result<std::size_t> variant_head(std::string_view expected, std::span<const std::string_view> names,
                                     bool& bare_name);

    const Document* document_;
    std::size_t index_ = 0;
    bool positions_ = true;
};

// "integer `5`", "string \"x\"", "map", ... as used in type errors.
std::string describe(const Event& event);

// ---- reading typed values -------------------------------------------------------------------

Status read_json(Reader& reader, bool& out);
Status read_json(Reader& reader, std::string& out);
Status read_json(Reader& reader, double& out);
Status read_json(Reader& reader, Value& out);  // any JSON value, null included

// Exact integer reads: a fraction, an exponent form or a value outside the type's range fails.
Status read_integer(Reader& reader, std::uint64_t& out, std::uint64_t max, std::string_view type_name);
Status read_integer(Reader& reader, std::int64_t& out, std::int64_t min, std::int64_t max,
                    std::string_view type_name);

template <class T>
constexpr std::string_view integer_type_name() {
    if constexpr (std::is_signed_v<T>) {
        return sizeof(T) == 1 ? "i8" : sizeof(T) == 2 ? "i16" : sizeof(T) == 4 ? "i32" : "i64";
    } else {
        return sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
    }
}

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Status read_json(Reader& reader, T& out) {
    if constexpr (std::is_signed_v<T>) {
        std::int64_t v = 0;
        auto r = read_integer(reader, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                              integer_type_name<T>());
        if (!r) return r;
        out = static_cast<T>(v);
    } else {
        std::uint64_t v = 0;
        auto r = read_integer(reader, v, std::numeric_limits<T>::max(), integer_type_name<T>());
        if (!r) return r;
        out = static_cast<T>(v);
    }
    return {};
}

// Reads null as none, anything else with `read_some`.
template <class T, class ReadSome>
Status read_optional(Reader& reader, std::optional<T>& out, ReadSome&& read_some) {
    auto token = reader.peek_token();
    if (!token) return std::unexpected(token.error());
    if (*token == Token::null) {
        (void)reader.next();
        out.reset();
        return {};
    }
    T value{};
    if (auto r = read_some(reader, value); !r) return r;
    out = std::move(value);
    return {};
}

template <class T>
Status read_json(Reader& reader, std::optional<T>& out) {
    return read_optional(reader, out, [](Reader& r, T& v) { return read_json(r, v); });
}

// Reads an array, each element with `read_item`.
template <class T, class ReadItem>
Status read_sequence(Reader& reader, std::vector<T>& out, ReadItem&& read_item) {
    auto first = reader.next();
    if (!first) return std::unexpected(first.error());
    if ((*first)->token() != Token::begin_array) return reader.invalid_type(**first, "a sequence");
    out.clear();
    for (;;) {
        auto token = reader.peek_token();
        if (!token) return std::unexpected(token.error());
        if (*token == Token::end_array) break;
        T item{};
        if (auto r = read_item(reader, item); !r) return r;
        out.push_back(std::move(item));
    }
    (void)reader.next();
    return {};
}

template <class T>
Status read_json(Reader& reader, std::vector<T>& out) {
    return read_sequence(reader, out, [](Reader& r, T& v) { return read_json(r, v); });
}

// A fixed-size tuple written as an array: exactly `count` elements, read by read_element(i).
template <class ReadElement>
Status read_tuple(Reader& reader, std::size_t count, ReadElement&& read_element) {
    auto first = reader.next();
    if (!first) return std::unexpected(first.error());
    const std::string expected = "a tuple of size " + std::to_string(count);
    if ((*first)->token() != Token::begin_array) return reader.invalid_type(**first, expected);
    for (std::size_t i = 0; i < count; ++i) {
        auto token = reader.peek_token();
        if (!token) return std::unexpected(token.error());
        if (*token == Token::end_array) {
            (void)reader.next();
            return reader.fail("invalid length " + std::to_string(i) + ", expected " + expected);
        }
        if (auto r = read_element(reader, i); !r) return r;
    }
    auto token = reader.peek_token();
    if (!token) return std::unexpected(token.error());
    if (*token != Token::end_array) {
        std::size_t total = count;
        while (true) {
            auto t = reader.peek_token();
            if (!t) return std::unexpected(t.error());
            if (*t == Token::end_array) break;
            if (auto r = reader.skip_value(); !r) return r;
            ++total;
        }
        (void)reader.next();
        return reader.fail("invalid length " + std::to_string(total) + ", expected " + expected);
    }
    (void)reader.next();
    return {};
}

template <class A, class B>
Status read_json(Reader& reader, std::pair<A, B>& out) {
    return read_tuple(reader, 2, [&](Reader& r, std::size_t i) {
        return i == 0 ? read_json(r, out.first) : read_json(r, out.second);
    });
}

template <class T, std::size_t N>
Status read_json(Reader& reader, std::array<T, N>& out) {
    return read_tuple(reader, N, [&](Reader& r, std::size_t i) { return read_json(r, out[i]); });
}

// Reads the whole text as one T: only whitespace may follow the value.
template <class T>
Result<T> from_text(std::string_view text) {
    const Document document = Document::parse(text);
    Reader reader(document);
    T out{};
    if (auto r = read_json(reader, out); !r) return std::unexpected(r.error());
    if (auto r = reader.expect_end(); !r) return std::unexpected(r.error());
    return out;
}

template <class T>
Result<T> from_bytes(ByteView bytes) {
    return from_text<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

template <class T>
Result<T> from_value(const Value& value) {
    const Document document = Document::from_value(value);
    Reader reader(document);
    T out{};
    if (auto r = read_json(reader, out); !r) return std::unexpected(r.error());
    return out;
}

// Parses a whole text into a document tree under the same strict rules as the record readers.
Result<Value> parse(std::string_view text);

// Succeeds when a parsed document is exactly one JSON value; fails with the error parse() gives
// for the same text.
Status check(const Document& document);

// Reads T from a document that passed check() as from_value() reads it from parse()'s tree of
// the same text: the same record or the same error (without a position), without the tree.
template <class T>
Result<T> from_checked(const Document& document) {
    Reader reader = Reader::without_positions(document);
    T out{};
    if (auto r = read_json(reader, out); !r) return std::unexpected(r.error());
    return out;
}

// The tree of a parsed document that read without failure, as nlohmann's own parser would give
// it for the same text (objects sorted by key, numbers as that parser types them), so that a
// body checked under the strict rules is not lexed a second time to become a tree.
nlohmann::json plain_tree(const Document& document);

// ---- writing ----------------------------------------------------------------------------------

// Compact JSON (no whitespace), keys in stored order, spelled numbers as spelled, written without
// recursion; only '"', '\\' and control characters
// escaped. Bytes that are not UTF-8 (texts taken from account data may hold any bytes) are
// written as U+FFFD instead of failing: this never throws.
std::string dump(const Value& value);

// The same, appended to `out`.
void write_value(std::string& out, const Value& value);

// A text as a JSON string, appended to `out`, written as dump() writes it.
void write_string(std::string& out, std::string_view text);

// Writes one compact JSON object member by member straight into a string, for records written
// often enough that building a tree first would cost more than the writing itself.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

    ObjectWriter& text(std::string_view key, std::string_view value);
    ObjectWriter& optional_text(std::string_view key, const std::optional<std::string>& value);  // none as null
    ObjectWriter& boolean(std::string_view key, bool value);
    ObjectWriter& integer(std::string_view key, std::int64_t value);
    ObjectWriter& value(std::string_view key, const Value& value);
    ObjectWriter& byte_array(std::string_view key, ByteView bytes);  // as byte_array() below writes it
    void end() { out_.push_back('}'); }

private:
    void key(std::string_view name);

    std::string& out_;
    bool first_ = true;
};

// A byte string as an array of numbers: [1,0,255].
Value byte_array(ByteView bytes);

// ---- template members ---------------------------------------------------------------------------

template <class ReadField>
Status Reader::read_record(std::string_view expected, std::span<const RecordKey> keys, ReadField&& read_field) {
    bool is_array = false;
    if (auto r = begin_record(expected, keys.size(), is_array); !r) return r;
    if (is_array) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto token = peek_token();
            if (!token) return std::unexpected(token.error());
            if (*token == Token::end_array) return array_too_short(expected, i, keys.size());
            if (auto r = read_field(*this, i); !r) return r;
        }
        return finish_record_array(keys.size());
    }
    std::vector<bool> seen(keys.size(), false);
    for (;;) {
        bool done = false;
        auto index = next_record_key(keys, done);
        if (!index) return std::unexpected(index.error());
        if (done) break;
        if (*index >= keys.size()) {
            if (auto r = skip_value(); !r) return r;
            continue;
        }
        seen[*index] = true;
        if (auto r = read_field(*this, *index); !r) return r;
    }
    return finish_record_object(keys, seen);
}

}  // namespace platform::json
