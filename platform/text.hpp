#pragma once

// Text helpers shared by every module: trimming, UTF-8 validation and lossy decoding, and the
// charsets a reply body may be written in.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// `text` without the given characters at either end.
std::string_view trim(std::string_view text, std::string_view characters = " \t");

// Length of the well-formed UTF-8 sequence that starts at text[i], or 0 when none does:
// overlong forms, surrogates, code points above U+10FFFF and cut-off sequences are malformed
// (RFC 3629).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

bool is_valid_utf8(std::string_view text);

// Well-formed sequences copied, each maximal ill-formed subpart replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The "charset" parameter of a Content-Type value, lowercased and unquoted; empty when none.
std::string charset_parameter(std::string_view content_type);

// A text the service did not write itself, as a log line or an error text prints it: in double
// quotes, with quotes, backslashes and control characters escaped, so that one printed value can
// never pass for several or break a log line.
std::string debug_quoted(std::string_view text);

// `bytes` as UTF-8 text, read in the charset named by `charset_label` ("utf-8", "utf-16le",
// "utf-16be", the latin-1 family; UTF-8 when empty or unknown). A byte-order mark overrides the
// label and is dropped; bytes that do not decode become U+FFFD.
std::string decode_text(std::string_view bytes, std::string_view charset_label);

}  // namespace platform::text
