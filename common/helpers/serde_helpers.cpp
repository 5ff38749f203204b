/*
 * Turns field values into query-string text and reads base64 byte strings out of JSON. The
 * append_query overloads reduce a number, a text or a list to one append_pair call, which does the
 * escaping, so callers pass plain values.
 */
#include "common/helpers/serde_helpers.hpp"

#include "platform/codec.hpp"

namespace common::helpers::serde_helpers {

std::string form_urlencode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Plain char may be signed; without the cast a byte above 127 could give a negative index
        // into kHex.
        const auto byte = static_cast<unsigned char>(c);
        const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' || byte == '_';
        if (kept) {
            out.push_back(c);
        } else if (byte == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // High half first: "/" is 0x2F and becomes "%2F".
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
        }
    }
    return out;
}

FormQuery& FormQuery::append_pair(std::string_view key, std::string_view value) {
    if (!text_.empty()) text_.push_back('&');
    text_ += form_urlencode(key);
    text_.push_back('=');
    text_ += form_urlencode(value);
    return *this;
}

namespace field_as_string {

void append_query(FormQuery& query, std::string_view key, std::uint64_t value) {
    query.append_pair(key, std::to_string(value));
}

void append_query(FormQuery& query, std::string_view key, std::string_view text) { query.append_pair(key, text); }

}  // namespace field_as_string

namespace base64_serialize_deserialize {

platform::Status read(platform::json::Reader& reader, platform::Bytes& out) {
    std::string text;
    if (auto r = platform::json::read_json(reader, text); !r) return r;
    // Decoded into a local first, so `out` keeps its old value when the text is not valid base64.
    auto bytes = platform::base64_decode(text);
    if (!bytes) return reader.fail("base64 decoding error: " + bytes.error().message);
    out = std::move(*bytes);
    return {};
}

}  // namespace base64_serialize_deserialize

namespace vec_as_comma_string {

void append_query(FormQuery& query, std::string_view key, const std::vector<std::string>& items) {
    std::string joined;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) joined.push_back(',');
        joined += items[i];
    }
    // The joined text is escaped as a whole, so the commas travel as "%2C": "A" and "B" give
    // "A%2CB".
    query.append_pair(key, joined);
}

}  // namespace vec_as_comma_string

}  // namespace common::helpers::serde_helpers
