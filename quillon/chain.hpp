#pragma once

// The chain this service executes on, as the network numbers it. Its decimal text routes the
// intake binding, every republished request and every completion message, and is the metadata
// key by which a deposit record names this chain's mint.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillon {

inline constexpr std::uint32_t kChainId = 900;

namespace chain_detail {

constexpr std::size_t decimal_length(std::uint32_t value) {
    std::size_t length = 1;
    for (; value >= 10; value /= 10) ++length;
    return length;
}

inline constexpr auto kChainIdDigits = [] {
    std::array<char, decimal_length(kChainId)> digits{};
    std::uint32_t value = kChainId;
    for (std::size_t i = digits.size(); i-- > 0; value /= 10) digits[i] = static_cast<char>('0' + value % 10);
    return digits;
}();

}  // namespace chain_detail

inline constexpr std::string_view kChainIdText(chain_detail::kChainIdDigits.data(), chain_detail::kChainIdDigits.size());
static_assert(kChainIdText == "900");

}  // namespace quillon
