#include "solana/transaction_error.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace solana {
namespace {

std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

std::string render(const nlohmann::json& value, bool string_is_name);

// The payload of a variant: a tuple (array), a struct (object) or a single value.
std::string render_variant(const std::string& name, const nlohmann::json& payload) {
    if (payload.is_null()) return name;
    if (payload.is_array()) {
        std::string out = name + "(";
        for (std::size_t i = 0; i < payload.size(); ++i) {
            if (i > 0) out += ", ";
            out += render(payload[i], true);
        }
        return out + ")";
    }
    if (payload.is_object()) {
        std::string out = name + " { ";
        bool first = true;
        for (const auto& [field, field_value] : payload.items()) {
            if (!first) out += ", ";
            first = false;
            out += field + ": " + render(field_value, false);
        }
        return out + " }";
    }
    // A newtype variant: a string there is data (e.g. a message), not a variant name.
    return name + "(" + render(payload, false) + ")";
}

// Inside tuples a string is a unit variant's name; as a field or newtype value it is text.
std::string render(const nlohmann::json& value, bool string_is_name) {
    if (value.is_string()) return string_is_name ? value.get<std::string>() : quoted(value.get<std::string>());
    if (value.is_object() && value.size() == 1) return render_variant(value.begin().key(), value.begin().value());
    return value.dump();
}

// Whether arrays and objects nest at most `limit` levels deep, walked with an explicit stack so
// that judging a value can never exhaust the call stack itself.
bool nests_within(const nlohmann::json& value, std::size_t limit) {
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [item, depth] = pending.back();
        pending.pop_back();
        if (!item->is_structured()) continue;
        if (depth >= limit) return false;
        for (const auto& inner : *item) pending.emplace_back(&inner, depth + 1);
    }
    return true;
}

const nlohmann::json* instruction_error(const nlohmann::json& value) {
    if (!value.is_object() || value.size() != 1) return nullptr;
    auto it = value.find("InstructionError");
    if (it == value.end() || !it->is_array() || it->size() != 2) return nullptr;
    return &*it;
}

}  // namespace

std::string render_transaction_error(const nlohmann::json& value) {
    // Rendering recurses once per level: a value nested deeper than any real error is named,
    // not rendered.
    if (!nests_within(value, kMaxRenderedDepth)) return "<transaction error nested too deeply to render>";
    // The value comes from a node's reply: its text reaches errors and logs only up to the bound.
    return platform::excerpt(render(value, true));
}

std::string TransactionError::to_string() const { return render_transaction_error(value_); }

std::optional<std::uint8_t> TransactionError::instruction_index() const {
    const auto* error = instruction_error(value_);
    if (error == nullptr || !(*error)[0].is_number_unsigned()) return std::nullopt;
    const auto index = (*error)[0].get<std::uint64_t>();
    if (index > std::numeric_limits<std::uint8_t>::max()) return std::nullopt;
    return static_cast<std::uint8_t>(index);
}

std::optional<std::uint32_t> TransactionError::custom_program_error_code() const {
    const auto* error = instruction_error(value_);
    if (error == nullptr) return std::nullopt;
    const auto& inner = (*error)[1];
    if (!inner.is_object() || inner.size() != 1) return std::nullopt;
    auto custom = inner.find("Custom");
    if (custom == inner.end() || !custom->is_number_unsigned()) return std::nullopt;
    const auto code = custom->get<std::uint64_t>();
    if (code > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(code);
}

}  // namespace solana
