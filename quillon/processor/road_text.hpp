#pragma once

// The roads' texts with placeholders. Each text is checked against the values it takes when the
// service is compiled: a text with a `{}` more than its values does not build, so formatting one
// on a delivery thread cannot throw.

#include <fmt/format.h>

#include <string>
#include <type_traits>

namespace quillon::processor {

template <class... Values>
using RoadText = fmt::format_string<Values...>;

// The text's own value types decide the values' types (the texts are not deduced from the values).
template <class... Values>
std::string format_road_text(fmt::basic_format_string<char, Values...> text,
                             const std::type_identity_t<Values>&... values) {
    return fmt::vformat(text, fmt::make_format_args(values...));
}

}  // namespace quillon::processor
