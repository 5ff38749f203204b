/*
 * Parses decimal text into sign, digit string and scale, and writes it back without any binary
 * arithmetic. Parsing consumes the view from the front in a fixed order: sign, whole part,
 * fraction, exponent; whatever remains is an error. The exponent is then folded into the scale, so
 * the stored value has no exponent and a scale from 0 to `kMaxScale`, which is what the writer
 * relies on.
 */
#include "platform/decimal.hpp"

#include <algorithm>

namespace platform {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Advances the caller's view past the digits it returns. An empty result is normal here; callers
// decide whether digits were required.
std::string_view take_digits(std::string_view& text) {
    std::size_t n = 0;
    while (n < text.size() && is_digit(text[n])) ++n;
    auto digits = text.substr(0, n);
    text.remove_prefix(n);
    return digits;
}

}  // namespace

Result<Decimal> Decimal::parse(std::string_view text) {
    const std::string_view original = text;
    auto invalid = [&](std::string_view why) {
        return platform::fail_internal("invalid decimal \"" + excerpt(original) + "\": " + std::string(why));
    };

    Decimal out;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        out.negative_ = text.front() == '-';
        text.remove_prefix(1);
    }
    const auto whole = take_digits(text);
    std::string_view fraction;
    if (!text.empty() && text.front() == '.') {
        text.remove_prefix(1);
        fraction = take_digits(text);
    }
    if (whole.empty() && fraction.empty()) return invalid("no digits");

    long exponent = 0;
    if (!text.empty() && (text.front() == 'e' || text.front() == 'E')) {
        text.remove_prefix(1);
        bool negative_exponent = false;
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
            negative_exponent = text.front() == '-';
            text.remove_prefix(1);
        }
        const auto digits = take_digits(text);
        if (digits.empty()) return invalid("exponent without digits");
        for (char c : digits) {
            exponent = exponent * 10 + (c - '0');
            // Checked after each digit, so a long run of exponent digits is refused before
            // `exponent` can overflow.
            if (exponent > 100000) return invalid("exponent out of range");
        }
        if (negative_exponent) exponent = -exponent;
    }
    if (!text.empty()) return invalid("unexpected character");

    std::string digits;
    digits.reserve(whole.size() + fraction.size());
    digits.append(whole).append(fraction);
    // For "1.5E3" the digits are "15" and the scale is 1 - 3 = -2, so two zeros are appended,
    // giving "1500" at scale 0. "1e-7" keeps "1" at scale 7.
    long scale = static_cast<long>(fraction.size()) - exponent;
    if (scale < 0) {
        // Bounds the append before it allocates. The limit is looser than the final one because
        // leading zeros are still counted here.
        if (digits.size() + static_cast<std::size_t>(-scale) > kMaxDigits * 2) return invalid("too many digits");
        digits.append(static_cast<std::size_t>(-scale), '0');
        scale = 0;
    }
    // When all digits are zero the search returns npos; the minimum turns that into erasing
    // everything, and "0" is put back.
    const auto first_significant = std::min(digits.find_first_not_of('0'), digits.size());
    digits.erase(0, first_significant);
    if (digits.empty()) digits = "0";
    if (digits.size() > kMaxDigits) return invalid("too many digits");
    if (scale > static_cast<long>(kMaxScale)) return invalid("too many fractional digits");

    out.coefficient_ = std::move(digits);
    out.scale_ = static_cast<std::uint32_t>(scale);
    // Equality compares the sign too, so "-0" must be stored like "0".
    if (out.coefficient_ == "0") out.negative_ = false;
    return out;
}

std::string Decimal::to_string() const {
    std::string out;
    if (negative_) out.push_back('-');
    if (scale_ == 0) return out + coefficient_;
    // No digit falls before the point: "100" at scale 4 gets one filler zero and becomes "0.0100".
    if (coefficient_.size() <= scale_) {
        out.append("0.");
        out.append(scale_ - coefficient_.size(), '0');
        out.append(coefficient_);
        return out;
    }
    const auto point = coefficient_.size() - scale_;
    out.append(coefficient_, 0, point);
    out.push_back('.');
    out.append(coefficient_, point);
    return out;
}

}  // namespace platform
