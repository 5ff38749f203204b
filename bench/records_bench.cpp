// Benchmarks of the JSON records read and written for every request: decoding an intake request
// of each kind (bodies shaped like the sandbox's: request account data of a real account's size
// as a JSON byte array, a deposit record for a sweep) and encoding a checkpoint event with the
// service's attributes.
//
//   build/bench/records_bench [--benchmark_filter=REGEX] [--benchmark_format=json]

#include <benchmark/benchmark.h>

#include <string>

#include "common/shared_structs/checkpoint_event_struct.hpp"
#include "common/transaction_execution_struct.hpp"
#include "platform/codec.hpp"

namespace {

namespace intake = common::transaction_execution_struct;
namespace checkpoint = common::shared_structs::checkpoint_event_struct;

// Hashes the label to 32 bytes and base58-encodes them, so a label gives the same address on every
// run and different labels give different ones. The bodies therefore stay identical between runs
// and their timings comparable.
std::string address_of(const std::string& label) {
    return platform::base58_encode(platform::sha256(platform::as_bytes(label)));
}

// Account bytes of a plausible spread (a zeroed account writes shorter JSON than a real one).
platform::Bytes account_data(std::size_t size) {
    platform::Bytes data(size);
    // 37 is odd, so the sequence passes through all 256 byte values before it repeats: 11, 48, 85,
    // and at i = 7, 270 % 256 = 14. One-, two- and three-digit numbers are thus mixed in the JSON
    // array.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 37 + 11) % 256);
    return data;
}

platform::json::Value deposit_record() {
    return platform::json::Value{
        {"halvora_user", address_of("user")},
        {"halvora_mint", "h-mint"},
        {"amount", "1000"},
        {"user_deposit_address", address_of("deposit address")},
        {"user_deposit_addresses_idx", 3},
        {"tx_chain_id", 900},
        {"sweep_status", "Pending"},
        {"ext_chain_deposit_tx_id", "deposit-tx"},
        {"ext_chain_sweep_tx_id", ""},
        {"created_at", 1700000000},
        {"name", "Token"},
        {"symbol", "TKN"},
        {"decimals", 6},
        {"additional_metadata", platform::json::Value::array({platform::json::Value::array({"900", address_of("mint")})})},
        {"origin_chain_id", "1"},
        {"origin_chain_mint", address_of("origin mint")},
    };
}

// Builds the body with the library's own writer, which lets the decode benchmark compare a
// re-encoded request with it character for character. Every input is fixed, the start time
// included.
std::string intake_body(intake::TransactionExecutionRequestType type) {
    using Type = intake::TransactionExecutionRequestType;
    intake::TransactionExecutionRequest request;
    request.type = type;
    request.request_account_address = address_of("request account");
    request.halvora_tx_hash = "0x" + platform::hex_encode(platform::sha256(platform::as_bytes("halvora tx")));
    request.absolute_start_time_ms = 1'700'000'000'000;
    // The data size sets most of the body's length: at about 2.6 digits a byte, 672 bytes take
    // some 1.7 KB in digits alone. There is no default, so a type without a case keeps its account
    // data as constructed.
    switch (type) {
        case Type::Withdrawal: request.request_account_data = account_data(672); break;
        case Type::Swap:
            request.request_account_data = account_data(592);
            request.user_slippage_settings = 50;
            break;
        case Type::Claim: request.request_account_data = account_data(592); break;
        case Type::Sweep:
            request.request_account_data = account_data(504);
            request.deserialized_execution_data = deposit_record();
            break;
    }
    return intake::write_json(request);
}

void BM_DecodeIntakeRequest(benchmark::State& state) {
    // The cast is unchecked, so the registered arguments must be values of the request type.
    const auto type = static_cast<intake::TransactionExecutionRequestType>(state.range(0));
    const std::string body = intake_body(type);
    // One untimed round trip proves that the reader accepts the body and loses nothing. The
    // failure test comes first, so an empty result is never dereferenced, and the timed loop
    // relies on this when it uses its result untested.
    const auto check = intake::read_transaction_execution_request(body);
    if (!check || check->type != type || intake::write_json(*check) != body) {
        return state.SkipWithError("the intake body does not read back as written");
    }
    state.SetLabel(std::string(intake::to_string(type)));
    for (auto _ : state) {
        auto request = intake::read_transaction_execution_request(body);
        benchmark::DoNotOptimize(request->request_account_data.data());
    }
    // Total over the run: 1,000 iterations of a 2,000-byte body count as 2,000,000 bytes, from
    // which the library derives a throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
// Both bounds are included, giving four runs with arguments 0, 1, 2 and 3.
BENCHMARK(BM_DecodeIntakeRequest)->DenseRange(0, 3);

// A finished micro-step span as the service publishes it.
void BM_EncodeCheckpointEvent(benchmark::State& state) {
    checkpoint::MinimalIntentEngineEventAttributes attributes;
    attributes.request_account_address = address_of("request account");
    attributes.intent = checkpoint::EventIntent::Withdrawal;
    attributes.done_by = std::string(checkpoint::display(checkpoint::MicroserviceName::QuillonService));
    attributes.employee_id = 2;
    attributes.halvora_tx_hash = "0x" + platform::hex_encode(platform::sha256(platform::as_bytes("halvora tx")));
    attributes.external_chain_tx_hash = platform::base58_encode(platform::Bytes(64, 0x5a));
    attributes.external_chain_id = 900;

    // Fixed ids and times keep the encoded text the same in each iteration.
    checkpoint::GenericOtelEventPayload span;
    span.span_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    span.parent_span_id = "3b241101-e2bb-4255-8caf-4136c566a962";
    span.started_at_ms = 1'700'000'000'000;
    span.ended_at_ms = 1'700'000'000'412;
    span.name = std::string(checkpoint::display(checkpoint::EventName::SendTransaction));
    // The attributes become a JSON value here, before the loop, so the timing covers writing the
    // span but not this conversion.
    span.attributes = checkpoint::to_json(attributes);
    for (auto _ : state) {
        auto text = checkpoint::write_json(span);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_EncodeCheckpointEvent);

}  // namespace

BENCHMARK_MAIN();
