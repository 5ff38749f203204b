/*
 * Reads bundle simulation and bundle status replies from JSON, and extracts the failing
 * instruction and its custom error code from a failure message. The record readers give
 * read_record a key table and get back a key's position, so table and branches must change
 * together. Summary is the exception: it is either a text or a record, and the next token decides
 * which is tried. The message scan works later on the filled structs and needs no reader.
 */
#include "quillon/models/rpc_response.hpp"

#include <limits>

namespace quillon::models::rpc_response {

namespace json = platform::json;
using platform::Status;

Status read_json(json::Reader& reader, RpcContext& out) {
    static constexpr json::RecordKey kKeys[] = {{"slot", true}};
    return reader.read_record("struct RpcContext", kKeys,
                              [&](json::Reader& r, std::size_t) { return json::read_json(r, out.slot); });
}

// The value is a pair whose second member is the message that
// get_ix_idx_and_error_code_from_error_message scans. With a single key the position is ignored; a
// second key would need it.
Status read_json(json::Reader& reader, TransactionError& out) {
    static constexpr json::RecordKey kKeys[] = {{"TransactionFailure", true}};
    return reader.read_record("struct TransactionError", kKeys,
                              [&](json::Reader& r, std::size_t) { return json::read_json(r, out.transaction_failure); });
}

Status read_json(json::Reader& reader, FailedDetails& out) {
    static constexpr json::RecordKey kKeys[] = {{"error", true}, {"tx_signature", true}};
    return reader.read_record("struct FailedDetails", kKeys, [&](json::Reader& r, std::size_t i) {
        // The unqualified call picks this namespace's overload for the nested record, the
        // qualified one the platform's reader for a plain text.
        return i == 0 ? read_json(r, out.error) : json::read_json(r, out.tx_signature);
    });
}

Status read_json(json::Reader& reader, FailedSummary& out) {
    static constexpr json::RecordKey kKeys[] = {{"failed", true}};
    return reader.read_record("struct FailedSummary", kKeys,
                              [&](json::Reader& r, std::size_t) { return read_json(r, out.failed); });
}

// A string is kept as the text form; anything else must fit the failed record. out.value is
// assigned only after a complete read, so on failure it keeps what it held before.
Status read_json(json::Reader& reader, Summary& out) {
    auto token = reader.peek_token();
    if (!token) return std::unexpected(token.error());
    if (*token == json::Token::string) {
        std::string text;
        if (auto r = json::read_json(reader, text); !r) return r;
        out.value = std::move(text);
        return {};
    }
    // Find the value's extent first, so that a malformed body is reported as such and not as
    // a mismatch of both forms.
    const auto start = reader.mark();
    if (auto r = reader.skip_value(); !r) return r;
    const auto end = reader.mark();
    reader.reset(start);
    FailedSummary failed;
    // Success alone is not enough: the record must end exactly where skip_value ended, or part of
    // the value would be left for the next reader.
    if (auto r = read_json(reader, failed); r && reader.mark() == end) {
        out.value = std::move(failed);
        return {};
    }
    // Why the failed form did not fit is not reported.
    reader.reset(end);
    return reader.fail("data did not match any variant of untagged enum Summary");
}

Status read_json(json::Reader& reader, ReturnData& out) {
    static constexpr json::RecordKey kKeys[] = {{"data", true}, {"programId", true}};
    return reader.read_record("struct ReturnData", kKeys, [&](json::Reader& r, std::size_t i) {
        return i == 0 ? json::read_json(r, out.data) : json::read_json(r, out.program_id);
    });
}

Status read_json(json::Reader& reader, TransactionResult& out) {
    // Positions run from err as 0 to unitsConsumed as 5, which the default below takes. A key
    // added at the end needs its own case, or it would be read into units_consumed.
    static constexpr json::RecordKey kKeys[] = {
        {"err", false},        {"logs", true},           {"postExecutionAccounts", false}, {"preExecutionAccounts", false},
        {"returnData", false}, {"unitsConsumed", true},
    };
    return reader.read_record("struct TransactionResult", kKeys, [&](json::Reader& r, std::size_t i) -> Status {
        switch (i) {
            case 0: return json::read_json(r, out.err);
            case 1: return json::read_json(r, out.logs);
            case 2: return json::read_json(r, out.post_execution_accounts);
            case 3: return json::read_json(r, out.pre_execution_accounts);
            case 4: return json::read_json(r, out.return_data);
            default: return json::read_json(r, out.units_consumed);
        }
    });
}

Status read_json(json::Reader& reader, JitoBundleSimulationResponse& out) {
    static constexpr json::RecordKey kKeys[] = {{"summary", true}, {"transactionResults", true}};
    return reader.read_record("struct JitoBundleSimulationResponse", kKeys, [&](json::Reader& r, std::size_t i) {
        return i == 0 ? read_json(r, out.summary) : json::read_json(r, out.transaction_results);
    });
}

Status read_json(json::Reader& reader, JitoBundleStatusResponseBody& out) {
    // These keys are in snake case, unlike the camel case of the simulation records; they have to
    // match the reply's spelling, not one style.
    static constexpr json::RecordKey kKeys[] = {
        {"bundle_id", true}, {"transactions", true}, {"slot", true}, {"confirmation_status", true}};
    return reader.read_record("struct JitoBundleStatusResponseBody", kKeys,
                              [&](json::Reader& r, std::size_t i) -> Status {
                                  switch (i) {
                                      case 0: return json::read_json(r, out.bundle_id);
                                      case 1: return json::read_json(r, out.transactions);
                                      case 2: return json::read_json(r, out.slot);
                                      default: return json::read_json(r, out.confirmation_status);
                                  }
                              });
}

platform::Result<BundleSimulationReply> read_bundle_simulation_reply(std::string_view body) {
    return json::from_text<BundleSimulationReply>(body);
}

platform::Result<BundleSimulationReply> read_bundle_simulation_reply(const std::string& body) {
    // Without the explicit string_view this would choose its own overload and recurse without end;
    // the status reader below does the same.
    return read_bundle_simulation_reply(std::string_view(body));
}

platform::Result<BundleSimulationReply> read_bundle_simulation_reply(const json::Value& value) {
    return json::from_value<BundleSimulationReply>(value);
}

platform::Result<BundleStatusReply> read_bundle_status_reply(std::string_view body) {
    return json::from_text<BundleStatusReply>(body);
}

platform::Result<BundleStatusReply> read_bundle_status_reply(const std::string& body) {
    return read_bundle_status_reply(std::string_view(body));
}

platform::Result<BundleStatusReply> read_bundle_status_reply(const json::Value& value) {
    return json::from_value<BundleStatusReply>(value);
}

// Fills the simulation record itself rather than a BundleSimulationReply, for a value that has
// already been parsed.
platform::Result<JitoBundleSimulationResponse> read_jito_bundle_simulation_response(const json::Value& value) {
    return json::from_value<JitoBundleSimulationResponse>(value);
}

// ---- failure message scanning ------------------------------------------------------------------

namespace {

// Compares plain characters, as std::isdigit is undefined for negative char values, which bytes
// outside ASCII can have.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is no hexadecimal digit; is_hex_digit and parse_unsigned both
// depend on that sign.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Counts the characters from `from` on that pass the test: "12: x" from 0 gives 2 with is_digit. A
// start at the end of the text gives 0, so callers need no bounds check of their own.
std::size_t run_length(std::string_view text, std::size_t from, bool (*member)(char)) {
    std::size_t end = from;
    while (end < text.size() && member(text[end])) ++end;
    return end - from;
}

bool is_hex_digit(char c) { return hex_value(c) >= 0; }

// The digits of the first "Instruction (\d+):" in the message.
std::optional<std::string_view> find_instruction_index(std::string_view message) {
    constexpr std::string_view kPrefix = "Instruction ";
    // A hit without a number and colon does not end the search: in "Instruction data, Instruction
    // 3: failed" the first place has no digits and the second gives "3".
    for (auto at = message.find(kPrefix); at != std::string_view::npos; at = message.find(kPrefix, at + 1)) {
        const auto digits_at = at + kPrefix.size();
        const auto length = run_length(message, digits_at, is_digit);
        // The bounds test must precede the character test, since the digits may be the last thing
        // in the message. "Instruction 3" without its colon gives nothing.
        if (length > 0 && digits_at + length < message.size() && message[digits_at + length] == ':') {
            return message.substr(digits_at, length);
        }
    }
    return std::nullopt;
}

// The capture of the first "custom program error: (0x[0-9a-fA-F]+|\d+)": the hexadecimal form
// is tried first at each place, so "0x1771" is not taken as the bare "0".
std::optional<std::string_view> find_custom_error(std::string_view message) {
    constexpr std::string_view kPrefix = "custom program error: ";
    for (auto at = message.find(kPrefix); at != std::string_view::npos; at = message.find(kPrefix, at + 1)) {
        const auto code_at = at + kPrefix.size();
        // substr throws only for a start beyond the end, and code_at is at most the message's size
        // because the prefix was found before it. A message that ends there gives an empty piece
        // and falls through.
        if (message.substr(code_at, 2) == "0x") {
            const auto length = run_length(message, code_at + 2, is_hex_digit);
            if (length > 0) return message.substr(code_at, 2 + length);
        }
        // Also reached for "0x" with no hexadecimal digit behind it: "0xzz" then gives the bare
        // "0".
        const auto length = run_length(message, code_at, is_digit);
        if (length > 0) return message.substr(code_at, length);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view digits, unsigned base) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        const int digit = hex_value(c);
        // hex_value also accepts letters, so the base has to be checked too: "a" is 10, valid in
        // base 16 and refused in base 10.
        if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
        // Tested before multiplying, as the unsigned product would wrap unnoticed. In base 10 with
        // value 1844674407370955161, a next digit 5 gives exactly the 64-bit maximum and passes,
        // while 6 lowers the limit to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(digit)) / base) {
            return std::nullopt;
        }
        value = value * base + static_cast<unsigned>(digit);
    }
    return value;
}

}  // namespace

// The outer optional is empty when the simulation did not fail or the message names no instruction
// from 0 to 255; the inner one when the instruction is known but its code is not. "Instruction 2:
// custom program error: 0x1771" gives 2 and 6001.
std::optional<std::pair<std::uint8_t, std::optional<std::uint64_t>>>
JitoBundleSimulationResponse::get_ix_idx_and_error_code_from_error_message() const {
    const FailedSummary* failed = summary.failed();
    if (failed == nullptr) return std::nullopt;
    // A view into this object's own summary, as are the pieces cut from it below; only numbers
    // leave the method.
    const std::string_view message = failed->failed.error.transaction_failure.second;

    const auto index_digits = find_instruction_index(message);
    if (!index_digits) return std::nullopt;
    const auto index = parse_unsigned(*index_digits, 10);
    // Checked before the cast, which would turn 256 into 0 and blame the wrong instruction.
    if (!index || *index > std::numeric_limits<std::uint8_t>::max()) return std::nullopt;
    const auto instruction = static_cast<std::uint8_t>(*index);

    const auto code_text = find_custom_error(message);
    // Failures without a custom code end here: "Instruction 2: insufficient funds" still gives 2,
    // with no code.
    if (!code_text) return std::pair{instruction, std::optional<std::uint64_t>{}};
    const bool hexadecimal = code_text->size() > 1 && code_text->starts_with("0x");
    // The "0x" is cut off first, as parse_unsigned would refuse the x. A code too large for 64
    // bits becomes an empty code, and the instruction is still returned.
    const auto code = hexadecimal ? parse_unsigned(code_text->substr(2), 16) : parse_unsigned(*code_text, 10);
    return std::pair{instruction, code};
}

}  // namespace quillon::models::rpc_response
