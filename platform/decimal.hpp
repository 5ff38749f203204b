#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform {

// An exact decimal number: a coefficient of decimal digits and a scale (the number of digits
// after the decimal point). The scale a value was given with is kept, so "0.0100" is written
// back as "0.0100", never through a binary floating-point number.
class Decimal {
public:
    // Bounds that keep a hostile exponent from building a huge coefficient.
    static constexpr std::size_t kMaxDigits = 96;
    static constexpr std::uint32_t kMaxScale = 64;

    Decimal() = default;

    // Decimal text with optional sign, optional fraction and optional exponent: "0.5", "-12",
    // "+3.25", "1e-7", "1.5E3". Leading zeros are dropped from the coefficient only.
    static Result<Decimal> parse(std::string_view text);

    // "-0.0100", "1500", "0.5"; zero is never written with a sign.
    std::string to_string() const;

    const std::string& coefficient() const { return coefficient_; }
    std::uint32_t scale() const { return scale_; }
    bool is_negative() const { return negative_; }

    // Same digits, scale and sign: 0.5 and 0.50 are different values of this type.
    bool operator==(const Decimal&) const = default;

private:
    bool negative_ = false;
    std::string coefficient_ = "0";
    std::uint32_t scale_ = 0;
};

}  // namespace platform
