#pragma once

// Tables with one row per value of an enumeration, complete by construction.

#include <array>
#include <cstddef>
#include <utility>

namespace platform {

// The rows of the values 0 .. Count-1 of `Enum`, in value order, each made at compile time by
// `row`: a switch over the enumeration with a case per value, no default, and std::unreachable()
// after it. A value without its case stops the build twice over: -Wswitch names the value, and
// its row reaches std::unreachable(), which no constant evaluation passes.
template <class Enum, std::size_t Count, class Row>
consteval auto enum_table(Row row) {
    return [row]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array{row(static_cast<Enum>(I))...};
    }(std::make_index_sequence<Count>{});
}

}  // namespace platform
