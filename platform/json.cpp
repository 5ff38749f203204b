/*
 * Turns JSON text into a flat list of events, reads values back from that list, and writes value
 * trees as JSON text. Document::parse runs nlohmann's SAX parser over the text; TapeBuilder
 * appends one event per token, and a syntax error becomes a failure event instead of an exception.
 * Reader then walks the events by index and reports that failure when it gets there, so an earlier
 * type mismatch is reported first. Texts sit in blocks owned by the EventList and events point
 * into them, so a view taken from an event depends on its document. Writing goes through
 * ValueWriter, which appends straight to the caller's string.
 */
#include "platform/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>

namespace platform::json {

namespace {

// Walks the text for nlohmann's parser and publishes how far it has read, so that the SAX
// handler knows where each token ends.
struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // The count is reached through a pointer because the parser takes iterators by value:
    // whichever copy it advances, the handler sees the progress in one place.
    const char* at = nullptr;
    const char* base = nullptr;
    std::size_t* consumed = nullptr;

    reference operator*() const { return *at; }
    CountingIterator& operator++() {
        // After the step the count includes the character just read: having read the first one, it
        // is 1. An event's offset is therefore one past the last character of its token.
        ++at;
        *consumed = static_cast<std::size_t>(at - base);
        return *this;
    }
    CountingIterator operator++(int) {
        auto before = *this;
        ++*this;
        return before;
    }
    // Comparing the position alone is enough to stop at the end iterator, which is never advanced
    // and so leaves the count untouched.
    bool operator==(const CountingIterator& other) const { return at == other.at; }
};

// A direct comparison, since std::isdigit has undefined behaviour for a negative char, which a
// byte past ASCII can be.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The keys of every object open while reading, to refuse a repeated one. The views point into
// the event list's kept texts, so no key is copied again. A small object (most are) is searched
// in order; one that grows wide gets a hash set, so hostile input cannot make reading quadratic.
class ObjectKeys {
public:
    // The new object's keys will start at the present end of keys_, behind those of the objects
    // around it.
    void open() { levels_.emplace_back(keys_.size(), nullptr); }
    // Drops the innermost object's keys, so that keys_ ends where the enclosing object left it.
    // For a wide object the resize changes nothing: its keys already moved to the set.
    void close() {
        keys_.resize(levels_.back().first);
        levels_.pop_back();
    }
    // Looks at the innermost open object alone, so a nested object may repeat a key of its parent.
    // At least one object must be open.
    bool contains(std::string_view name) const {
        const auto& [first, wide] = levels_.back();
        if (wide) return wide->contains(name);
        return std::find(keys_.begin() + static_cast<std::ptrdiff_t>(first), keys_.end(), name) != keys_.end();
    }
    // The view is stored as it is, so its characters must outlive the object's level: pass the
    // kept copy, not the parser's buffer.
    void add(std::string_view name) {
        auto& [first, wide] = levels_.back();
        if (wide) {
            wide->insert(name);
            return;
        }
        keys_.push_back(name);
        // With 16 keys the object is still searched in order; the 17th makes 17 > 16 and moves
        // them all into a set.
        if (keys_.size() - first > kSearchedInOrder) {
            const auto begin = keys_.begin() + static_cast<std::ptrdiff_t>(first);
            wide = std::make_unique<std::unordered_set<std::string_view>>(begin, keys_.end());
            // The moved keys must leave keys_, so that an object nested in this one starts at the
            // same place and close() cuts back to it.
            keys_.erase(begin, keys_.end());
        }
    }

private:
    // Also bounds the cost of one lookup in keys_: at most this many comparisons.
    static constexpr std::size_t kSearchedInOrder = 16;
    // The keys of the open objects that are still searched in order, innermost last.
    std::vector<std::string_view> keys_;
    // Per open object: where its keys start in keys_, or its own set once it is wide.
    std::vector<std::pair<std::size_t, std::unique_ptr<std::unordered_set<std::string_view>>>> levels_;
};

// The handler nlohmann's parser calls for each token. A callback that returns false ends the
// parse, and those that do so have first pushed a failure event saying why, so the parser's own
// return value is not needed.
class TapeBuilder {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    // Keeps references to the list and to the counter the iterators update; both must outlive the
    // builder.
    TapeBuilder(std::string_view text, EventList& events, const std::size_t& consumed)
        : text_(text), events_(events), consumed_(consumed) {}

    bool null() {
        events_.push(Token::null, consumed_);
        return true;
    }
    bool boolean(bool value) {
        events_.push_boolean(value, consumed_);
        return true;
    }
    bool number_integer(number_integer_t value) {
        // The parser calls this for numbers with a minus sign, which includes "-0". Sending zero
        // to the unsigned branch keeps the rule that a negative_integer event holds a value below
        // zero.
        if (value < 0) {
            events_.push_integer(value, consumed_);
        } else {
            events_.push_unsigned(static_cast<std::uint64_t>(value), consumed_);
        }
        adjust_number_offset();
        return true;
    }
    bool number_unsigned(number_unsigned_t value) {
        events_.push_unsigned(value, consumed_);
        adjust_number_offset();
        return true;
    }
    // The double the parser computed is dropped and the spelling kept, so no digit is lost.
    // Integers too large for 64 bits arrive here too, for instance 18446744073709551616.
    bool number_float(number_float_t, const string_t& spelling) {
        events_.push_text(Token::floating, spelling, consumed_);
        adjust_number_offset();
        return true;
    }
    bool string(string_t& value) {
        events_.push_text(Token::string, value, consumed_);
        return true;
    }
    // JSON text never produces this call; the parser's handler interface requires the method.
    bool binary(binary_t&) { return stop("binary values are not JSON"); }
    bool start_object(std::size_t) {
        // The depth is checked before a level of keys is opened or an event pushed, so the failure
        // takes the place of the begin event.
        if (!enter()) return false;
        keys_.open();
        events_.push(Token::begin_object, consumed_);
        return true;
    }
    bool key(string_t& name) {
        // The key is checked against the kept copies of the object's earlier keys.
        if (keys_.contains(name)) return stop(fmt::format("duplicate field `{}`", excerpt(name)));
        events_.push_text(Token::key, name, consumed_);
        // The key is added from the event just pushed, not from name: name is the parser's buffer,
        // which the next token overwrites, while the kept copy stays put.
        keys_.add(events_.back().text());
        return true;
    }
    bool end_object() {
        // Closes the level start_object opened. Arrays have no keys, so end_array only lowers the
        // depth.
        keys_.close();
        --depth_;
        events_.push(Token::end_object, consumed_);
        return true;
    }
    bool start_array(std::size_t) {
        if (!enter()) return false;
        events_.push(Token::begin_array, consumed_);
        return true;
    }
    bool end_array() {
        --depth_;
        events_.push(Token::end_array, consumed_);
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& error) {
        // nlohmann's text is "[json.exception.parse_error.101] parse error at line 1, column 4:
        // syntax error while ..."; keep the description, the position is added uniformly later.
        std::string_view what = error.what();
        // For the text shown above, the cut falls after "column 4: " and leaves "syntax error
        // while ...". An error without a column, such as a number overflow, loses only its
        // bracketed name in the other branch.
        if (auto column = what.find("column "); column != std::string_view::npos) {
            if (auto colon = what.find(": ", column); colon != std::string_view::npos) what.remove_prefix(colon + 2);
        } else if (auto bracket = what.find("] "); bracket != std::string_view::npos) {
            what.remove_prefix(bracket + 2);
        }
        // The parser's text repeats the token it stopped at, which can be the rest of the body.
        events_.push_text(Token::failure, excerpt(what), std::min(position, text_.size()));
        return false;
    }

private:
    // The lexer reads one character past a number before it knows the number has ended.
    void adjust_number_offset() {
        // For "12," the comma has been read when the number is reported: the offset is 3, text_[2]
        // is no digit, and it steps back to 2. For "12" at the end of the text nothing more was
        // read, so the offset stays 2. A JSON number always ends in a digit, which makes the test
        // sufficient.
        const auto offset = events_.back().offset();
        if (offset > 0 && offset <= text_.size() && !is_digit(text_[offset - 1])) events_.step_back_last_offset();
    }
    // Arrays and objects share one depth. The limit also bounds the recursion of read_value and
    // plain_value over a parsed document, so that deep nesting cannot exhaust the stack there.
    bool enter() {
        if (++depth_ > kMaxDepth) return stop("recursion limit exceeded");
        return true;
    }
    // Returns false so that a callback can record its failure and end the parse in one statement.
    bool stop(std::string_view text) {
        events_.push_text(Token::failure, text, consumed_);
        return false;
    }

    std::string_view text_;
    EventList& events_;
    // Held by reference because it has to be read afresh at each callback, after the parser has
    // moved on.
    const std::size_t& consumed_;
    ObjectKeys keys_;
    std::size_t depth_ = 0;
};

// Produces from a value tree the same kinds of event TapeBuilder produces from text, so a Reader
// handles both alike. No offsets are passed, as there is no text to point into. It recurses once
// per level of the tree.
void append_value_events(const Value& value, EventList& events) {
    switch (value.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
            events.push(Token::null);
            return;
        case Value::value_t::boolean:
            events.push_boolean(value.get<bool>());
            return;
        case Value::value_t::number_integer: {
            const auto v = value.get<std::int64_t>();
            // The same split as in TapeBuilder: a signed value of 5 becomes an unsigned_integer
            // event, so readers find non-negative integers under one token.
            if (v < 0) {
                events.push_integer(v);
            } else {
                events.push_unsigned(static_cast<std::uint64_t>(v));
            }
            return;
        }
        case Value::value_t::number_unsigned:
            events.push_unsigned(value.get<std::uint64_t>());
            return;
        case Value::value_t::number_float:
            // Dumping gives a spelling that reads back as the same finite double, in the form a
            // floating event needs.
            events.push_text(Token::floating, value.dump());
            return;
        case Value::value_t::string:
            events.push_text(Token::string, value.get_ref<const std::string&>());
            return;
        case Value::value_t::binary:
            // A binary value may be a number held by its spelling, made by number_value. Any other
            // binary has no JSON form and becomes a failure event; events may still follow it, but
            // a Reader cannot move past it.
            if (const auto spelling = spelled_number(value)) {
                events.push_text(Token::floating, *spelling);
            } else {
                events.push_text(Token::failure, "binary values are not JSON");
            }
            return;
        case Value::value_t::array:
            events.push(Token::begin_array);
            for (const auto& item : value) append_value_events(item, events);
            events.push(Token::end_array);
            return;
        case Value::value_t::object:
            events.push(Token::begin_object);
            for (const auto& [key, item] : value.items()) {
                events.push_text(Token::key, key);
                append_value_events(item, events);
            }
            events.push(Token::end_object);
            return;
    }
}

// Builds the tail of an "expected ..." text: one name stands alone, two are joined by "or", and
// three or more follow "one of", separated by commas.
std::string backticked_list(std::span<const std::string_view> names) {
    if (names.empty()) return "no variants";
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

// Gives names.size() when the name is not among them, which callers must test before using the
// result as an index.
std::size_t find_name(std::span<const std::string_view> names, std::string_view name) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// An integer spelled without fraction or exponent that did not fit in 64 bits.
bool is_integer_spelling(std::string_view text) {
    // "-18446744073709551616" loses its sign and is all digits, so it counts; "1.0", "1e3" and a
    // lone "-" do not.
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

}  // namespace

// ---- events -----------------------------------------------------------------------------------

namespace {

// The offset shares a 32-bit word with the token and the boolean, which leaves it 27 bits.
constexpr std::size_t kOffsetBits = 27;
// The largest 27-bit number, 134217727, marks an event without an offset. Real offsets are capped
// at kMaxText, which must therefore stay below it.
constexpr std::size_t kOffsetNone = (std::size_t{1} << kOffsetBits) - 1;
// Texts are kept in blocks that double from kFirstTextBlock up to kTextBlock (or start at the
// size a parsed body announces); a text as long as kTextBlock gets a block of its own. Small
// replies so take one small allocation instead of a large one, whose release also costs the
// allocator a sweep of its free lists.
constexpr std::size_t kTextBlock = 64 * 1024;

}  // namespace

static_assert(sizeof(Event) == 16, "the events of a body must stay a small multiple of its size");

// Converted at each call, because the event stores the spelling and not the double; a caller that
// needs it repeatedly should keep the result.
double Event::floating() const {
    // The spelling was checked by the lexer; strtod needs it terminated.
    const std::string spelling(text());
    return std::strtod(spelling.c_str(), nullptr);
}

// Turns the 27-bit mark for "none" back into kNoOffset, so callers need to know only the latter.
std::size_t Event::offset() const {
    const std::size_t stored = packed_ >> kOffsetShift;
    return stored == kOffsetNone ? kNoOffset : stored;
}

// Puts the three fields side by side in one word; the token goes in unshifted, so its values must
// stay clear of the boolean bit and the offset. An offset past kMaxText is stored as kMaxText
// instead of spilling out of its bits.
std::uint32_t EventList::pack(Token token, bool boolean, std::size_t offset) {
    const std::size_t stored = offset == kNoOffset ? kOffsetNone : std::min(offset, kMaxText);
    return static_cast<std::uint32_t>(stored << Event::kOffsetShift) | (boolean ? Event::kBooleanBit : 0u) |
           static_cast<std::uint32_t>(token);
}

void EventList::push(Token token, std::size_t offset) {
    Event& event = events_.emplace_back();
    event.packed_ = pack(token, false, offset);
}

void EventList::push_boolean(bool value, std::size_t offset) {
    Event& event = events_.emplace_back();
    event.packed_ = pack(Token::boolean, value, offset);
}

void EventList::push_integer(std::int64_t value, std::size_t offset) {
    Event& event = events_.emplace_back();
    // The conversion keeps the bit pattern: -1 is stored as 18446744073709551615, and the token is
    // what says to read it as signed.
    event.payload_ = static_cast<std::uint64_t>(value);
    event.packed_ = pack(Token::negative_integer, false, offset);
}

void EventList::push_unsigned(std::uint64_t value, std::size_t offset) {
    Event& event = events_.emplace_back();
    event.payload_ = value;
    event.packed_ = pack(Token::unsigned_integer, false, offset);
}

// The text is copied first and the event points at the copy, so the caller's buffer may go
// afterwards. The length is held in 32 bits. An empty text has a null pointer and length 0.
void EventList::push_text(Token token, std::string_view text, std::size_t offset) {
    const auto kept = keep(text);
    Event& event = events_.emplace_back();
    event.payload_ = reinterpret_cast<std::uintptr_t>(kept.data());
    event.size_ = static_cast<std::uint32_t>(kept.size());
    event.packed_ = pack(token, false, offset);
}

// Sizes the first block from the length of the body, within the two limits. It has no effect once
// a block exists, so it must come before the first text.
void EventList::expect_text(std::size_t total) {
    if (blocks_.empty()) next_block_ = std::clamp(total, kFirstTextBlock, kTextBlock);
}

// Repacks the last event with an offset one lower. There must be a last event and its offset must
// be present and above 0, which adjust_number_offset checks.
void EventList::step_back_last_offset() {
    Event& event = events_.back();
    const auto offset = event.offset();
    event.packed_ = pack(event.token(), event.boolean(), offset - 1);
}

std::string_view EventList::keep(std::string_view text) {
    // An empty text takes no room and allocates nothing.
    if (text.empty()) return {};
    if (text.size() > block_room_) {
        // A text longer than the planned block gets a block of its own length. With 1024 planned,
        // a text of 5000 bytes allocates 5000, and the plan still only doubles to 2048.
        const std::size_t size = std::max(text.size(), next_block_);
        next_block_ = std::min(next_block_ * 2, kTextBlock);
        // Growing blocks_ moves the pointers but not the characters, so views handed out earlier
        // stay valid.
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        if (text.size() >= kTextBlock) {
            // A long text alone in its block; the current block stays in use for short ones.
            std::memcpy(blocks_.back().get(), text.data(), text.size());
            return {blocks_.back().get(), text.size()};
        }
        // What was left of the previous block is given up. From here block_next_ and block_room_
        // describe the new one, and together they mark its end.
        block_next_ = blocks_.back().get();
        block_room_ = size;
    }
    std::memcpy(block_next_, text.data(), text.size());
    const std::string_view kept(block_next_, text.size());
    block_next_ += text.size();
    block_room_ -= text.size();
    return kept;
}

// nlohmann's lexer takes a NUL byte for the end of the input, so a valid value followed by a NUL
// and anything at all would pass as the whole body. A NUL can stand nowhere in JSON text (inside
// strings it must be escaped): once the value has been read, the first one is what trails it.
namespace {
void refuse_nul_after_value(std::string_view text, EventList& events) {
    // The parse may have failed already; its own failure is the one to report, so no second one is
    // added.
    if (events.size() > 0 && events.back().token() == Token::failure) return;
    const auto nul = text.find('\0');
    if (nul != std::string_view::npos) events.push_text(Token::failure, "trailing characters", nul + 1);
}
}  // namespace

namespace {

// A number of a document tree: as a double when writing that double gives back the spelling,
// otherwise held with its spelling (see Value).
Value number_value(std::string_view spelling, double value) {
    // "1.5" dumps as "1.5" and stays a double. "1.50" also dumps as "1.5", which differs, so it is
    // held as binary under kSpelledNumber and can be written back as "1.50".
    Value number(value);
    if (number.dump() == spelling) return number;
    return Value::binary(Value::binary_t::container_type(spelling.begin(), spelling.end()), kSpelledNumber);
}

}  // namespace

// ---- Document ---------------------------------------------------------------------------------

Document Document::parse(std::string_view text) {
    // Returns a document in all cases: a refused text yields one whose events end in a failure,
    // which appears on reading or through check().
    Document document;
    document.source_ = text;
    // A byte-order mark is not whitespace: the body would not be one JSON value.
    if (text.starts_with("\xEF\xBB\xBF")) {
        document.events_.push_text(Token::failure, "expected value", 1);
        return document;
    }
    // Offsets above kMaxText would be capped in the events and give wrong positions, so such a
    // text is refused before parsing.
    if (text.size() > kMaxText) {
        document.events_.push_text(Token::failure, fmt::format("text of {} bytes too long to read", text.size()), 0);
        return document;
    }
    // Every kept text (a key, a string's content, a number's spelling) is at most as long as
    // its spelling in the body.
    document.events_.expect_text(text.size());
    // The link between the iterators, which write it, and the builder, which reads it; it must
    // outlive both.
    std::size_t consumed = 0;
    TapeBuilder builder(text, document.events_, consumed);
    CountingIterator first{text.data(), text.data(), &consumed};
    CountingIterator last{text.data() + text.size(), text.data(), &consumed};
    try {
        // The first flag demands that nothing but whitespace follows the value, the second keeps
        // comments an error. The result can be ignored, since a failed parse has left a failure
        // event.
        nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
        refuse_nul_after_value(text, document.events_);
    } catch (const std::exception& e) {
        // The SAX parser reports through parse_error(); this only guards against the unexpected.
        document.events_.push_text(Token::failure, e.what(), std::min(consumed, text.size()));
    }
    return document;
}

// The document has no source text, so errors found while reading it carry no line and column.
Document Document::from_value(const Value& value) {
    Document document;
    append_value_events(value, document.events_);
    return document;
}

std::string Document::position(std::size_t offset) const {
    offset = std::min(offset, source_.size());
    const auto head = source_.substr(0, offset);
    const auto line = 1 + static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
    const auto line_start = head.rfind('\n');
    const auto column = line_start == std::string_view::npos ? offset : offset - line_start - 1;
    return fmt::format("line {} column {}", line, column);
}

// ---- Reader -----------------------------------------------------------------------------------

Error Reader::error(std::string text) const {
    // The position is that of the last event taken, the one before index_. Methods that want an
    // error to point at an event therefore take it first and fail afterwards. Before anything is
    // taken, no position is added.
    const auto& events = document_->events();
    if (positions_ && index_ > 0 && index_ <= events.size()) {
        const auto offset = events[index_ - 1].offset();
        if (offset != kNoOffset) text += " at " + document_->position(offset);
    }
    return Error(std::move(text), platform::ErrorCode::internal);
}

std::unexpected<Error> Reader::invalid_type(const Event& event, std::string_view expected) const {
    return fail(fmt::format("invalid type: {}, expected {}", describe(event), expected));
}

// Does not advance. A failure event stays where it is, so each later read fails with the same
// text, at the failure's own offset instead of the last event taken. Running out of events is an
// error too.
Result<Token> Reader::peek_token() const {
    const auto& events = document_->events();
    if (index_ >= events.size()) return platform::fail_internal("EOF while parsing a value");
    const Event& event = events[index_];
    if (event.token() == Token::failure) {
        std::string text(event.text());
        if (positions_ && event.offset() != kNoOffset) text += " at " + document_->position(event.offset());
        return platform::fail_internal(std::move(text));
    }
    return event.token();
}

// Advances only on success. The pointer leads into the document's event list and holds as long as
// that list is unchanged.
Result<const Event*> Reader::next() {
    auto token = peek_token();
    if (!token) return std::unexpected(token.error());
    return &document_->events()[index_++];
}

// Must be called at the start of a value: an end event there would take depth below zero. A scalar
// is over after one event, as depth is still 0; a container is over when its own end brings depth
// back to 0. Without recursion, nesting costs no stack.
Status Reader::skip_value() {
    std::size_t depth = 0;
    do {
        auto event = next();
        if (!event) return std::unexpected(event.error());
        switch ((*event)->token()) {
            case Token::begin_object:
            case Token::begin_array:
                ++depth;
                break;
            case Token::end_object:
            case Token::end_array:
                --depth;
                break;
            default:
                break;
        }
    } while (depth > 0);
    return {};
}

Status Reader::expect_end() {
    const auto& events = document_->events();
    if (index_ >= events.size()) return {};
    // A failure event left after the value, such as the one for a trailing NUL, has a more exact
    // text and position and takes precedence.
    if (auto token = peek_token(); !token) return std::unexpected(token.error());
    return fail("trailing characters");
}

// A record may be written as an object with named fields or as an array of fields in order;
// is_array tells the caller which way to read on.
Status Reader::begin_record(std::string_view expected, std::size_t, bool& is_array) {
    auto first = next();
    if (!first) return std::unexpected(first.error());
    if ((*first)->token() == Token::begin_object) {
        is_array = false;
        return {};
    }
    if ((*first)->token() == Token::begin_array) {
        is_array = true;
        return {};
    }
    return invalid_type(**first, expected);
}

// Leaves the reader at the key's value. An unknown key gives keys.size(), and its value still has
// to be read or skipped. At the end of the object the index is 0 and means nothing, so done must
// be tested first; it is never reset here.
Result<std::size_t> Reader::next_record_key(std::span<const RecordKey> keys, bool& done) {
    auto event = next();
    if (!event) return std::unexpected(event.error());
    if ((*event)->token() == Token::end_object) {
        done = true;
        return 0;
    }
    // Inside an object, an event that is neither the end nor a failure can only be a key, as each
    // round begins after a complete value.
    const auto name = (*event)->text();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].name == name) return i;
    }
    return keys.size();
}

// seen runs parallel to keys and must be at least as long. The first required key not seen is the
// one named.
Status Reader::finish_record_object(std::span<const RecordKey> keys, const std::vector<bool>& seen) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].required && !seen[i]) return fail(fmt::format("missing field `{}`", keys[i].name));
    }
    return {};
}

// Called once the known fields are read. Surplus elements are skipped and counted, so that the
// text can give the true length: 2 fields in an array of 4 report "invalid length 4". The closing
// event is taken before failing, so the error points at the closing bracket.
Status Reader::finish_record_array(std::size_t field_count) {
    std::size_t total = field_count;
    for (;;) {
        auto token = peek_token();
        if (!token) return std::unexpected(token.error());
        if (*token == Token::end_array) break;
        if (auto r = skip_value(); !r) return r;
        ++total;
    }
    (void)next();
    if (total != field_count) return fail(fmt::format("invalid length {}, expected fewer elements in array", total));
    return {};
}

// For an array that ended after got fields. The event ahead, its end, is taken first so that the
// position is that of the closing bracket.
Status Reader::array_too_short(std::string_view expected, std::size_t got, std::size_t field_count) {
    (void)next();
    return fail(fmt::format("invalid length {}, expected {} with {} element{}", got, expected, field_count,
                            field_count == 1 ? "" : "s"));
}

std::unexpected<Error> Reader::unknown_variant(std::string_view got, std::span<const std::string_view> names) const {
    return fail(fmt::format("unknown variant `{}`, expected {}", excerpt(got), backticked_list(names)));
}

// Accepts a variant as a bare string or as an object whose single key is the name. In the second
// form the reader is left at the content, and the caller must read it and then call end_variant.
Result<std::size_t> Reader::variant_head(std::string_view expected, std::span<const std::string_view> names,
                                         bool& bare_name) {
    auto first = next();
    if (!first) return std::unexpected(first.error());
    const Event& event = **first;
    bare_name = event.token() == Token::string;
    const Event* name = &event;
    if (!bare_name) {
        if (event.token() != Token::begin_object) return invalid_type(event, expected);
        auto key = next();
        if (!key) return std::unexpected(key.error());
        // An empty object gets here with its end event where the name should be.
        if ((*key)->token() != Token::key) return fail(fmt::format("expected a map with a single key for {}", expected));
        name = *key;
    }
    const auto index = find_name(names, name->text());
    if (index == names.size()) return unknown_variant(name->text(), names);
    return index;
}

// A variant without content may be the bare name or an object holding null, so "A" and {"A":null}
// read the same.
Result<std::size_t> Reader::read_unit_variant(std::string_view expected, std::span<const std::string_view> names) {
    bool bare_name = false;
    auto index = variant_head(expected, names, bare_name);
    // Either the name was refused, and index carries the error, or it was bare and nothing remains
    // to be read.
    if (!index || bare_name) return index;
    auto content = next();
    if (!content) return std::unexpected(content.error());
    if ((*content)->token() != Token::null) return invalid_type(**content, "unit variant");
    if (auto r = end_variant(expected); !r) return std::unexpected(r.error());
    return index;
}

// For variants with content, so the bare form is an error. On success the content is next,
// followed by end_variant.
Result<std::size_t> Reader::begin_variant(std::string_view expected, std::span<const std::string_view> names) {
    bool bare_name = false;
    auto index = variant_head(expected, names, bare_name);
    if (index && bare_name) return fail(fmt::format("invalid type: unit variant, expected {}", expected));
    return index;
}

// A second key in the object shows up here, as a key event in place of the end.
Status Reader::end_variant(std::string_view expected) {
    auto last = next();
    if (!last) return std::unexpected(last.error());
    if ((*last)->token() != Token::end_object) {
        return fail(fmt::format("expected a map with a single key for {}", expected));
    }
    return {};
}

// Builds the tree recursively, one level per open container, taking exactly the events of one
// value.
Result<Value> Reader::read_value() {
    auto first = next();
    if (!first) return std::unexpected(first.error());
    const Event& event = **first;
    switch (event.token()) {
        case Token::null:
            return Value(nullptr);
        case Token::boolean:
            return Value(event.boolean());
        case Token::negative_integer:
            return Value(event.integer());
        case Token::unsigned_integer:
            return Value(event.unsigned_integer());
        case Token::floating:
            return number_value(event.text(), event.floating());
        case Token::string:
            return Value(std::string(event.text()));
        case Token::begin_array: {
            Value out = Value::array();
            for (;;) {
                // Peeks instead of taking the event, because an item's first event has to be left
                // for the nested read_value.
                auto token = peek_token();
                if (!token) return std::unexpected(token.error());
                if (*token == Token::end_array) break;
                auto item = read_value();
                if (!item) return item;
                out.push_back(std::move(*item));
            }
            (void)next();
            return out;
        }
        case Token::begin_object: {
            Value out = Value::object();
            // Keys are already known to be unique: append without ordered_map's linear lookup,
            // which would make a wide object quadratic to read.
            auto& members = static_cast<std::vector<std::pair<const std::string, Value>>&>(
                out.get_ref<Value::object_t&>());
            for (;;) {
                auto key = next();
                if (!key) return std::unexpected(key.error());
                if ((*key)->token() == Token::end_object) break;
                std::string name((*key)->text());
                auto item = read_value();
                if (!item) return item;
                members.emplace_back(std::move(name), std::move(*item));
            }
            return out;
        }
        // An end or key event where a value should start.
        default:
            return fail("expected value");
    }
}

// Names what was found, for error texts. Strings and number spellings come from the input at any
// length, so they go through excerpt.
std::string describe(const Event& event) {
    switch (event.token()) {
        case Token::begin_object:
            return "map";
        case Token::begin_array:
            return "sequence";
        case Token::string:
            return fmt::format("string \"{}\"", excerpt(event.text()));
        case Token::boolean:
            return fmt::format("boolean `{}`", event.boolean());
        case Token::null:
            return "null";
        case Token::negative_integer:
            return fmt::format("integer `{}`", event.integer());
        case Token::unsigned_integer:
            return fmt::format("integer `{}`", event.unsigned_integer());
        case Token::floating:
            return fmt::format("floating point `{}`", excerpt(event.text()));
        default:
            return "end of value";
    }
}

// ---- typed reads ------------------------------------------------------------------------------

Status read_json(Reader& reader, bool& out) {
    auto event = reader.next();
    if (!event) return std::unexpected(event.error());
    if ((*event)->token() != Token::boolean) return reader.invalid_type(**event, "a boolean");
    out = (*event)->boolean();
    return {};
}

Status read_json(Reader& reader, std::string& out) {
    auto event = reader.next();
    if (!event) return std::unexpected(event.error());
    if ((*event)->token() != Token::string) return reader.invalid_type(**event, "a string");
    // Copies the characters out of the document's blocks, so the result outlives the document.
    out.assign((*event)->text());
    return {};
}

Status read_json(Reader& reader, double& out) {
    auto event = reader.next();
    if (!event) return std::unexpected(event.error());
    switch ((*event)->token()) {
        case Token::floating:
            out = (*event)->floating();
            return {};
        case Token::unsigned_integer:
            // Integers are accepted where a double is wanted. Above 2^53 the conversion rounds:
            // 9007199254740993 becomes 9007199254740992.
            out = static_cast<double>((*event)->unsigned_integer());
            return {};
        case Token::negative_integer:
            out = static_cast<double>((*event)->integer());
            return {};
        default:
            return reader.invalid_type(**event, "f64");
    }
}

Status read_json(Reader& reader, Value& out) {
    auto value = reader.read_value();
    if (!value) return std::unexpected(value.error());
    out = std::move(*value);
    return {};
}

namespace {

// Separates a number of the right kind but out of range ("invalid value") from something that is
// no integer ("invalid type"). With a limit of 255, 300 is the first and 1.5 the second.
std::unexpected<Error> integer_failure(const Reader& reader, const Event& event, std::string_view type_name) {
    switch (event.token()) {
        case Token::unsigned_integer:
        case Token::negative_integer:
            return reader.fail(fmt::format("invalid value: {}, expected {}", describe(event), type_name));
        case Token::floating:
            // An integer too large for 64 bits was kept as a floating event; it is still reported
            // as an integer out of range, not as a floating point number.
            if (is_integer_spelling(event.text())) {
                return reader.fail(fmt::format("invalid value: integer `{}`, expected {}", excerpt(event.text()), type_name));
            }
            [[fallthrough]];
        default:
            return reader.invalid_type(event, type_name);
    }
}

}  // namespace

// One reader for all unsigned widths: max is the largest value of the target type. A negative
// number falls through to the failure, and out is then left as it was.
Status read_integer(Reader& reader, std::uint64_t& out, std::uint64_t max, std::string_view type_name) {
    auto event = reader.next();
    if (!event) return std::unexpected(event.error());
    if ((*event)->token() == Token::unsigned_integer && (*event)->unsigned_integer() <= max) {
        out = (*event)->unsigned_integer();
        return {};
    }
    return integer_failure(reader, **event, type_name);
}

Status read_integer(Reader& reader, std::int64_t& out, std::int64_t min, std::int64_t max,
                    std::string_view type_name) {
    auto event = reader.next();
    if (!event) return std::unexpected(event.error());
    const Event& e = **event;
    // max is compared as unsigned, so it must not be negative. For the range -128 to 127, 200
    // fails here, is no negative_integer either, and ends in the failure below.
    if (e.token() == Token::unsigned_integer && e.unsigned_integer() <= static_cast<std::uint64_t>(max)) {
        out = static_cast<std::int64_t>(e.unsigned_integer());
        return {};
    }
    // These events hold values below zero, so the lower bound is the one that matters.
    if (e.token() == Token::negative_integer && e.integer() >= min) {
        out = e.integer();
        return {};
    }
    return integer_failure(reader, e, type_name);
}

Result<Value> parse(std::string_view text) { return from_text<Value>(text); }

// Finds errors without building a tree: skipping the value passes over its events and stops at a
// failure, and expect_end catches whatever follows.
Status check(const Document& document) {
    Reader reader(document);
    if (auto r = reader.skip_value(); !r) return r;
    return reader.expect_end();
}

namespace {

// nlohmann's parser types "-0" as a signed integer; the events keep it as the unsigned zero.
bool spelled_negative_zero(const Document& document, const Event& event) {
    const auto source = document.source();
    const auto offset = event.offset();
    // The offset is one past the zero, so offset - 2 is the character before it: for "-0" at the
    // start of the text, offset 2 leads to source[0], the minus.
    return offset != kNoOffset && offset >= 2 && offset <= source.size() && source[offset - 2] == '-';
}

// index is shared by the whole recursion and ends just past the value. The loops look for the end
// event without testing for the end of the list, so the document must be one that check() accepts.
nlohmann::json plain_value(const Document& document, std::size_t& index) {
    const Event& event = document.events()[index++];
    switch (event.token()) {
        case Token::boolean:
            return event.boolean();
        case Token::negative_integer:
            return event.integer();
        case Token::unsigned_integer:
            if (event.unsigned_integer() == 0 && spelled_negative_zero(document, event)) {
                return nlohmann::json::number_integer_t{0};
            }
            return event.unsigned_integer();
        case Token::floating:
            // Only the double is kept here, unlike read_value, which preserves a spelling the
            // double cannot give back.
            return event.floating();
        case Token::string:
            return std::string(event.text());
        case Token::begin_array: {
            auto out = nlohmann::json::array();
            while (document.events()[index].token() != Token::end_array) out.push_back(plain_value(document, index));
            ++index;
            return out;
        }
        case Token::begin_object: {
            auto out = nlohmann::json::object();
            auto& members = out.get_ref<nlohmann::json::object_t&>();
            while (document.events()[index].token() != Token::end_object) {
                // The key is taken in a statement of its own, so that index already stands at the
                // value when the nested call starts.
                std::string key(document.events()[index++].text());
                members.emplace(std::move(key), plain_value(document, index));
            }
            ++index;
            return out;
        }
        default:
            return nullptr;
    }
}

}  // namespace

nlohmann::json plain_tree(const Document& document) {
    std::size_t index = 0;
    // A document without events has no first event to read and gives null.
    if (document.events().size() == 0) return nullptr;
    return plain_value(document, index);
}

// ---- writing ----------------------------------------------------------------------------------

namespace {

// nlohmann's serializer writes what it has no shortcut below for (floating numbers, texts with
// control characters or bytes past ASCII, which it checks and replaces as UTF-8). One serves a
// whole document and is made only when needed: making one looks up the locale and allocates.
using Serializer = nlohmann::detail::serializer<Value>;

// Appends scalars and strings to the caller's string, which must outlive it. Containers are laid
// out by write_value.
class ValueWriter {
public:
    explicit ValueWriter(std::string& out) : out_(out) {}

    void scalar(const Value& value) {
        switch (value.type()) {
            case Value::value_t::null:
                out_.append("null");
                return;
            case Value::value_t::boolean:
                out_.append(value.get<bool>() ? "true" : "false");
                return;
            case Value::value_t::number_integer:
                integer(value.get<std::int64_t>());
                return;
            case Value::value_t::number_unsigned:
                integer(value.get<std::uint64_t>());
                return;
            case Value::value_t::string:
                string(value.get_ref<const std::string&>());
                return;
            default:
                // A number held by its spelling is written character for character, so "1.50" read
                // from a body goes out as "1.50".
                if (const auto spelling = spelled_number(value)) {
                    out_.append(*spelling);
                } else {
                    serializer().dump(value, false, false, 0);
                }
        }
    }

    void string(std::string_view text) {
        // Printable ASCII needs no more than its quotes and backslashes escaped. One plain loop
        // over the bytes: a search for either of two characters calls memchr once per byte, which
        // made the escaping of a transaction's text cost more than copying it.
        std::size_t escapes = 0;
        for (const char c : text) {
            // Plain char may be signed; without the cast a byte past ASCII would be negative and
            // the second half of the test could never hold.
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte >= 0x80) {
                // Nothing has been appended yet, not even the opening quote, so the serializer can
                // write the whole text from its start.
                serializer().dump(Value(std::string(text)), false, false, 0);
                return;
            }
            escapes += static_cast<std::size_t>(c == '"' || c == '\\');
        }
        out_.push_back('"');
        if (escapes == 0) {
            out_.append(text);
        } else {
            for (const char c : text) {
                if (c == '"' || c == '\\') out_.push_back('\\');
                out_.push_back(c);
            }
        }
        out_.push_back('"');
    }

    template <class Integer>
    void integer(Integer value) {
        // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20
        // characters. The conversion cannot run out of room, so its error code is not looked at.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out_.append(digits, end);
    }

private:
    Serializer& serializer() {
        // The serializer appends to the same string as the direct writes, which keeps the output
        // in order. With the replace handler, invalid UTF-8 becomes a replacement character
        // instead of an exception.
        if (!serializer_) serializer_.emplace(nlohmann::detail::output_adapter<char>(out_), ' ', Value::error_handler_t::replace);
        return *serializer_;
    }

    std::string& out_;
    std::optional<Serializer> serializer_;
};

}  // namespace

// Uses its own stack instead of recursion, so the depth of a tree costs heap and not call stack.
// Each round writes the value in next, if there is one, then takes the next member of the
// innermost open container. For [1,[]] it writes the bracket, 1, the comma, the inner bracket, and
// then closes both.
void write_value(std::string& out, const Value& value) {
    ValueWriter writer(out);
    // Open arrays and objects with the index of their next member.
    std::vector<std::pair<const Value*, std::size_t>> open;
    const Value* next = &value;
    for (;;) {
        if (next != nullptr) {
            if (next->is_array() || next->is_object()) {
                out.push_back(next->is_array() ? '[' : '{');
                open.emplace_back(next, 0);
            } else {
                writer.scalar(*next);
            }
            next = nullptr;
        }
        // A scalar at the top opens nothing, so it ends here after one round.
        if (open.empty()) return;
        auto& [container, index] = open.back();
        // An empty container is closed in the round that opened it, without a comma.
        if (index == container->size()) {
            out.push_back(container->is_array() ? ']' : '}');
            open.pop_back();
            continue;
        }
        if (index > 0) out.push_back(',');
        if (container->is_array()) {
            next = &container->get_ref<const Value::array_t&>()[index];
        } else {
            // The ordered object is a vector of pairs underneath, which gives access by index;
            // members come out in the order they were added.
            const auto& members = static_cast<const std::vector<std::pair<const std::string, Value>>&>(
                container->get_ref<const Value::object_t&>());
            const auto& member = members[index];
            writer.string(member.first);
            out.push_back(':');
            next = &member.second;
        }
        // Must happen before the next round: opening a nested container can reallocate open, after
        // which this reference would no longer be valid.
        ++index;
    }
}

std::string dump(const Value& value) {
    std::string out;
    write_value(out, value);
    return out;
}

void write_string(std::string& out, std::string_view text) { ValueWriter(out).string(text); }

// Writes the comma that separates this member from the one before, so exactly one value must
// follow each call. Names are not checked for repeats.
void ObjectWriter::key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    write_string(out_, name);
    out_.push_back(':');
}

ObjectWriter& ObjectWriter::text(std::string_view key_name, std::string_view value) {
    key(key_name);
    write_string(out_, value);
    return *this;
}

// An absent value is written as null, so the key is present in either case.
ObjectWriter& ObjectWriter::optional_text(std::string_view key_name, const std::optional<std::string>& value) {
    key(key_name);
    if (value) {
        write_string(out_, *value);
    } else {
        out_.append("null");
    }
    return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view key_name, bool value) {
    key(key_name);
    out_.append(value ? "true" : "false");
    return *this;
}

ObjectWriter& ObjectWriter::integer(std::string_view key_name, std::int64_t value) {
    key(key_name);
    ValueWriter(out_).integer(value);
    return *this;
}

ObjectWriter& ObjectWriter::value(std::string_view key_name, const Value& value) {
    key(key_name);
    write_value(out_, value);
    return *this;
}

ObjectWriter& ObjectWriter::byte_array(std::string_view key_name, ByteView bytes) {
    key(key_name);
    out_.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out_.push_back(',');
        // Writes the byte's numeric value, not a character: 0x41 gives 65.
        ValueWriter(out_).integer(bytes[i]);
    }
    out_.push_back(']');
    return *this;
}

// Gives nothing for a binary value without the kSpelledNumber subtype, so ordinary binary data is
// not taken for a number. The view points into value and lasts only while that is unchanged.
std::optional<std::string_view> spelled_number(const Value& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& binary = value.get_binary();
    if (!binary.has_subtype() || binary.subtype() != kSpelledNumber) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(binary.data()), binary.size());
}

Value byte_array(ByteView bytes) {
    Value out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    items.reserve(bytes.size());
    // Widened to 64-bit unsigned so that the items have the same number type as those read_value
    // makes from text.
    for (auto b : bytes) items.emplace_back(static_cast<std::uint64_t>(b));
    return out;
}

}  // namespace platform::json
