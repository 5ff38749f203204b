/*
 * Turns bytes in several charsets into UTF-8 and prints text in escaped form. utf8_step holds the
 * rules for well-formed UTF-8, and validation, sequence length and lossy decoding all go through
 * it, so they agree on what is malformed. For a reply body, charset_parameter yields the
 * lowercased label that decode_text passes to charset_of_label to choose a decoder, unless a
 * byte-order mark decides first. The functions keep no state between calls.
 */
#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

namespace platform::text {

namespace {

// One step of a UTF-8 reader at text[i]: the length of a well-formed sequence, or of the
// maximal ill-formed subpart (at least one byte) that a lossy reader replaces.
struct Utf8Step {
    // At least 1 even for malformed input, so a loop that advances by it always ends.
    std::size_t length = 1;
    bool valid = false;
};

// `i` must be inside the text. The lead byte sets how many continuation bytes follow and the range
// of the first one. E2 82 AC is valid with length 3; E2 82 41 stops at 41 and gives an invalid
// step of length 2, so 41 is then read as a character of its own.
Utf8Step utf8_step(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) return {1, true};
    std::size_t needed = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    // C0 and C1 could only begin overlong forms, so they fall to the last branch, along with stray
    // continuation bytes and F5 to FF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        if (lead == 0xE0) lower = 0xA0;  // overlong
        if (lead == 0xED) upper = 0x9F;  // UTF-16 surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        if (lead == 0xF0) lower = 0x90;  // overlong
        if (lead == 0xF4) upper = 0x8F;  // above U+10FFFF
    } else {
        return {1, false};
    }
    std::size_t next = i + 1;
    for (std::size_t k = 0; k < needed; ++k, ++next) {
        if (next >= text.size()) return {next - i, false};
        const auto byte = static_cast<unsigned char>(text[next]);
        if (byte < lower || byte > upper) return {next - i, false};
        // Only the first continuation byte has a narrowed range; the later ones may be anything
        // from 80 to BF.
        lower = 0x80;
        upper = 0xBF;
    }
    return {next - i, true};
}

constexpr char32_t kReplacement = 0xFFFD;

enum class Charset { utf8, utf16le, utf16be, windows1252 };

std::string lowercase(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Labels are compared exactly, so the caller must pass them in lower case.
Charset charset_of_label(std::string_view label) {
    static constexpr auto kUtf16Be = std::to_array<std::string_view>({"utf-16be", "unicodefffe"});
    // Plain "utf-16" names no byte order and is read as little-endian here.
    static constexpr auto kUtf16Le = std::to_array<std::string_view>(
        {"utf-16", "utf-16le", "unicode", "ucs-2", "csunicode", "iso-10646-ucs-2", "unicodefeff"});
    // Latin-1 and ASCII labels share this decoder: windows-1252 differs from Latin-1 only in 0x80
    // to 0x9F and contains ASCII whole.
    static constexpr auto kWindows1252 = std::to_array<std::string_view>(
        {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
         "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
         "x-cp1252"});
    const auto is_one_of = [&](const auto& labels) { return std::ranges::find(labels, label) != labels.end(); };
    if (is_one_of(kUtf16Be)) return Charset::utf16be;
    if (is_one_of(kUtf16Le)) return Charset::utf16le;
    if (is_one_of(kWindows1252)) return Charset::windows1252;
    return Charset::utf8;
}

// Expects a code point up to U+10FFFF that is no surrogate; the callers replace surrogates
// beforehand. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

std::string decode_utf16_lossy(std::string_view bytes, bool little_endian) {
    std::string out;
    const auto unit_at = [&](std::size_t i) {
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char16_t>(little_endian ? (second << 8 | first) : (first << 8 | second));
    };
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const char16_t unit = unit_at(i);
        // The bound makes sure that the second unit of the pair is there in full before it is
        // read.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
            const char16_t low = unit_at(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is
                // U+1F600.
                append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        // A surrogate without its partner uses up one unit only, so the unit after it is still
        // decoded by itself.
        append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : static_cast<char32_t>(unit));
    }
    // An odd byte left at the end cannot form a unit and becomes one U+FFFD.
    if (i < bytes.size()) append_utf8(out, kReplacement);
    return out;
}

std::string decode_windows1252(std::string_view bytes) {
    // 0x80..0x9F; the other bytes are their own code points.
    static constexpr std::array<char32_t, 32> kHigh = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // Every byte has a code point, so this decoder never needs U+FFFD: 0x80 takes entry 0 of
        // the table, while 0xE9 stays U+00E9.
        append_utf8(out, byte >= 0x80 && byte <= 0x9F ? kHigh[byte - 0x80] : byte);
    }
    return out;
}

}  // namespace

// `characters` is a set, not a prefix or suffix. The result is a view into `text`, so it must not
// outlive the text's storage.
std::string_view trim(std::string_view text, std::string_view characters) {
    const auto first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(characters);
    return text.substr(first, last - first + 1);
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    const auto step = utf8_step(text, i);
    // A valid step is at least 1 long, so 0 can only mean malformed.
    return step.valid ? step.length : 0;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto step = utf8_step(text, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    // A first estimate only: U+FFFD takes three bytes, so one bad byte makes the output longer
    // than the input.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto step = utf8_step(bytes, i);
        if (step.valid) {
            out.append(bytes.substr(i, step.length));
        } else {
            append_utf8(out, kReplacement);
        }
        i += step.length;
    }
    return out;
}

// Skips the media type before the first ';' and returns the first charset parameter: `text/html;
// Charset="UTF-8"` gives "utf-8".
std::string charset_parameter(std::string_view content_type) {
    std::size_t start = content_type.find(';');
    while (start != std::string_view::npos) {
        const std::size_t end = content_type.find(';', start + 1);
        // For the last parameter `end` is npos, which as a length means the rest of the text.
        const auto parameter = trim(content_type.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
        const auto equals = parameter.find('=');
        if (equals != std::string_view::npos && lowercase(trim(parameter.substr(0, equals))) == "charset") {
            auto value = trim(parameter.substr(equals + 1));
            // The size check keeps a single quote character from counting as both the opening and
            // the closing one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return lowercase(value);
        }
        start = end;
    }
    return {};
}

std::string decode_text(std::string_view bytes, std::string_view charset_label) {
    // The mark is cut off before decoding, as it would otherwise come out as U+FEFF at the start
    // of the text.
    if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16_lossy(bytes.substr(2), true);
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16_lossy(bytes.substr(2), false);
    switch (charset_of_label(charset_label)) {
        case Charset::utf16le:
            return decode_utf16_lossy(bytes, true);
        case Charset::utf16be:
            return decode_utf16_lossy(bytes, false);
        case Charset::windows1252:
            return decode_windows1252(bytes);
        case Charset::utf8:
            break;
    }
    return decode_utf8_lossy(bytes);
}

// Works byte by byte and copies bytes from 0x80 up unchanged, so multi-byte UTF-8 characters stay
// whole.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                // Without the cast, bytes from 0x80 up would be negative where char is signed and
                // would be escaped as control characters.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace platform::text
