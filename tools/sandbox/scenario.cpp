/*
 * Builds the sandbox's requests and stocks the fake network with the state they need. make_request
 * wraps hand-laid account bytes in a request, serializes it and parses the text back for its kind
 * and address; requests_from_file does the same read-back on bodies from a user's file. The two
 * sides meet through addresses hashed from fixed names: seed_network keys signature replies and
 * scripted faults on constants that scenario_requests also uses. Account bytes, replies and
 * expected counts are therefore tied together. seed_network runs seed_shared_state itself, while
 * seed_runtime is a separate step.
 */
#include "tools/sandbox/scenario.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "common/transaction_execution_struct.hpp"
#include "onchain/halvora_bank.hpp"
#include "onchain/halvora_implementation_1.hpp"
#include "onchain/known_addresses.hpp"
#include "platform/codec.hpp"
#include "quillon/clients/transaction_sending_client.hpp"
#include "solana/pda.hpp"
#include "solana/programs.hpp"

namespace sandbox {

namespace {

using common::transaction_execution_struct::TransactionExecutionRequest;
using common::transaction_execution_struct::TransactionExecutionRequestType;
using fakes::Execution;
using fakes::ProgramFailure;
using fakes::ReceivedTransaction;
namespace bank = onchain::halvora_bank;

constexpr std::int16_t kUserSlippageBps = 50;

// Addresses of the scenario's own things: the digest of a name, so every run (and the network
// and the publisher, which are separate processes) agree on them.
solana::Pubkey named(std::string_view name) { return solana::Pubkey{platform::sha256(platform::as_bytes(name))}; }

// The strings are the identity: editing one moves the address, so processes built from different
// texts would no longer agree, and two equal strings would collapse into one address.
const solana::Pubkey kLookupTable = named("sandbox lookup table");
const solana::Pubkey kRouteTable = named("sandbox aggregator route table");
const solana::Pubkey kWithdrawnMint = named("sandbox withdrawn mint");
const solana::Pubkey kSoldToken = named("sandbox sold token");
const solana::Pubkey kSweptMint = named("sandbox swept mint");
const solana::Pubkey kOriginMint = named("sandbox origin chain mint");
const solana::Pubkey kRouteProgram = named("sandbox route setup program");
const solana::Pubkey kPool = named("sandbox pool");
const solana::Pubkey kRecipient = named("sandbox recipient");
const solana::Pubkey kRetriedRecipient = named("sandbox recipient of the retried withdrawal");
const solana::Pubkey kUserDepositAddress = named("sandbox user deposit address");

// Request account addresses. seed_network stores a signature reply under each of these except
// kDeposit.
const solana::Pubkey kWithdrawal = named("sandbox withdrawal request");
const solana::Pubkey kRetriedWithdrawal = named("sandbox withdrawal request failing once");
const solana::Pubkey kExpiredWithdrawal = named("sandbox expired withdrawal request");
const solana::Pubkey kClaimed = named("sandbox claimed swap request");
const solana::Pubkey kDeposit = named("sandbox bridge deposit");
const solana::Pubkey kSwap = named("sandbox swap request");

// Accepts no ending but landed, and has both counts judged. landed(2, 1) reads as two deliveries
// of the request and one completion message.
Expectation landed(std::size_t deliveries, std::size_t completions) {
    return {.endings = {Ending::landed}, .deliveries = deliveries, .completions = completions};
}

// Looks through the account keys the transaction was received with, whatever role the key plays in
// it. The retried withdrawal's fault uses this to recognise its recipient.
bool mentions(const ReceivedTransaction& transaction, const solana::Pubkey& key) {
    for (const auto& k : transaction.account_keys) {
        if (k == key) return true;
    }
    return false;
}

// Amounts travel as decimal strings, while the slippage and slot are plain numbers. The inAmount
// equals the 1,000,000 that swap_account writes at offset 320, so change the two together.
nlohmann::json quote_reply() {
    return {{"inputMint", kSoldToken.to_base58()},
            {"inAmount", "1000000"},
            {"outputMint", onchain::kUsdcMint.to_base58()},
            {"outAmount", "990000"},
            {"otherAmountThreshold", "980000"},
            {"swapMode", "ExactIn"},
            {"slippageBps", 30},
            {"priceImpactPct", "0.0100"},
            {"routePlan", nlohmann::json::array()},
            {"contextSlot", 77},
            {"timeTaken", 0.5}};
}

nlohmann::json instruction(const solana::Pubkey& program, const std::vector<solana::Pubkey>& writable) {
    // Made an array explicitly: a default json value is null, and an empty account list would then
    // be sent as null instead of [].
    auto accounts = nlohmann::json::array();
    for (const auto& key : writable) {
        accounts.push_back({{"pubkey", key.to_base58()}, {"isSigner", false}, {"isWritable", true}});
    }
    return {{"programId", program.to_base58()}, {"accounts", accounts}, {"data", platform::base64_encode(platform::Bytes(3, 7))}};
}

// The aggregator swaps out of the bank's vault, which the service quotes for.
nlohmann::json swap_instructions_reply() {
    // Derived from the bank's seed and program id rather than named like the sandbox's own
    // addresses, so the swap touches the vault address that belongs to the bank program.
    const auto vault = solana::derive_program_address({platform::as_bytes(bank::kVaultSeed)}, bank::ID);
    return {{"computeBudgetInstructions", nlohmann::json::array()},
            {"setupInstructions", {instruction(kRouteProgram, std::vector{kPool})}},
            {"swapInstruction", instruction(quillon::clients::kAggregatorProgramId, std::vector{vault, kPool})},
            {"otherInstructions", nlohmann::json::array()},
            {"addressLookupTableAddresses", {kRouteTable.to_base58()}},
            {"prioritizationFeeLamports", 0},
            {"computeUnitLimit", 1400000}};
}

}  // namespace

// Writes little-endian, lowest byte first, whatever the host's byte order: 1,000,000 is 0xF4240
// and becomes 40 42 0F followed by five zero bytes. A field that runs past the account throws from
// at() instead of writing outside the buffer.
static void put_u64(platform::Bytes& data, std::size_t offset, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) data.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

// Writes the characters with no length and no terminator. The end of the text shows only because
// the buffer around it was zero-filled, so write each text field once, into fresh data.
static void put_text(platform::Bytes& data, std::size_t offset, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) data.at(offset + i) = static_cast<std::uint8_t>(text[i]);
}

// A bank request account: kind byte, status byte (0: open) and the valid-till time in seconds.
static platform::Bytes bank_request(std::size_t size, std::uint8_t kind, std::int64_t valid_till_s) {
    // Zero-filling does real work here: it sets the open status at byte 1 and leaves each field
    // the callers do not write at zero. The size must reach at least 184 to hold the time at 176.
    platform::Bytes data(size, 0);
    data[0] = kind;
    put_u64(data, 176, static_cast<std::uint64_t>(valid_till_s));
    return data;
}

// Kind 2, in 672 bytes. The mint and the recipient are stored as base58 text, not as 32 raw key
// bytes, and the amount takes bytes 640 to 647.
platform::Bytes withdrawal_account(const solana::Pubkey& recipient, std::int64_t valid_till_s) {
    auto data = bank_request(672, 2, valid_till_s);
    put_text(data, 320, kWithdrawnMint.to_base58());
    put_text(data, 448, recipient.to_base58());
    put_u64(data, 640, 1'000'000);
    return data;
}

// Kind 1, in 592 bytes. The token is base58 text at 416 and must stay the mint that quote_reply
// names as its input, since that one quote is what the network is given for swaps.
platform::Bytes swap_account(std::int64_t valid_till_s) {
    auto data = bank_request(592, 1, valid_till_s);
    put_u64(data, 320, 1'000'000);
    put_text(data, 416, kSoldToken.to_base58());
    data[544] = 1;  // sells the token for USDC
    put_u64(data, 552, 1'000);
    return data;
}

platform::Bytes deposit_account() { return platform::Bytes(504, 0); }  // kind 0, not swept

static platform::json::Value deposit_record(const solana::Pubkey& user_deposit_address) {
    // A list of pairs, not an object: the result is [["900", mint]], where 900 is also the
    // record's tx_chain_id, written there as a number.
    auto metadata = platform::json::Value::array();
    metadata.push_back(platform::json::Value::array({"900", kSweptMint.to_base58()}));
    return platform::json::Value{
        {"halvora_user", named("sandbox halvora user").to_base58()},
        {"halvora_mint", "h-mint"},
        {"amount", "1000"},
        {"user_deposit_address", user_deposit_address.to_base58()},
        {"user_deposit_addresses_idx", 3},
        {"tx_chain_id", 900},
        {"sweep_status", "Pending"},
        {"ext_chain_deposit_tx_id", "deposit-tx"},
        {"ext_chain_sweep_tx_id", ""},
        {"created_at", 1700000000},
        {"name", "Token"},
        {"symbol", "TKN"},
        {"decimals", 6},
        {"additional_metadata", metadata},
        {"origin_chain_id", "1"},
        {"origin_chain_mint", kOriginMint.to_base58()},
    };
}

// The type decides which optional parts are filled: a swap gets the user's slippage, a sweep gets
// the deposit record, and a withdrawal or claim gets neither. user_deposit_address is ignored for
// types other than Sweep.
ScenarioRequest make_request(std::string label, TransactionExecutionRequestType type, const solana::Pubkey& address,
                             platform::Bytes data, std::int64_t now_ms, Expectation expected,
                             const solana::Pubkey& user_deposit_address) {
    TransactionExecutionRequest r;
    r.type = type;
    r.request_account_address = address.to_base58();
    r.request_account_data = std::move(data);
    // Must come before label is moved into the result below, after which its content can no longer
    // be relied on.
    r.halvora_tx_hash = "sandbox-" + label;
    r.absolute_start_time_ms = now_ms;
    if (type == TransactionExecutionRequestType::Swap) r.user_slippage_settings = kUserSlippageBps;
    if (type == TransactionExecutionRequestType::Sweep) r.deserialized_execution_data = deposit_record(user_deposit_address);
    ScenarioRequest out;
    out.label = std::move(label);
    out.body = write_json(r);
    out.expected = std::move(expected);
    out.published_at_ms = now_ms;
    // Needs the body written above. Kind and address come from the parsed text and not from the
    // arguments, so they are what a reader of the published body would find.
    read_back(out);
    return out;
}

// Same size and kind byte as a swap account, but with the amounts, token text and direction byte
// left at zero.
platform::Bytes claimed_account(std::int64_t valid_till_s) { return bank_request(592, 1, valid_till_s); }

// The switch has no default, so a compiler can warn when an ending is added without a name. The
// "?" is reached only by a value outside the enum.
std::string_view to_string(Ending ending) {
    switch (ending) {
        case Ending::landed: return "landed";
        case Ending::terminal: return "terminal";
        case Ending::dropped: return "dropped";
    }
    return "?";
}

solana::Pubkey lookup_table_address() { return kLookupTable; }

std::string kind_text(TransactionExecutionRequestType type) {
    std::string kind(common::transaction_execution_struct::to_string(type));
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold.
    for (auto& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return kind;
}

// A body that does not parse leaves kind and address as they were. They end up empty only on a
// fresh request, so do not reuse one that was already filled.
void read_back(ScenarioRequest& out) {
    auto parsed = common::transaction_execution_struct::read_transaction_execution_request(std::string_view(out.body));
    if (!parsed) return;
    out.kind = kind_text(parsed->type);
    out.address = parsed->request_account_address;
}

std::vector<ScenarioRequest> scenario_requests(std::int64_t now_ms) {
    using Type = TransactionExecutionRequestType;
    // Milliseconds become whole seconds before the day is added: now_ms 5,000,000 gives 5,000 +
    // 86,400 = 91,400. The account data holds seconds, the request's start time milliseconds.
    const std::int64_t tomorrow_s = now_ms / 1000 + 24 * 3600;
    std::vector<ScenarioRequest> requests;
    requests.push_back(make_request("withdrawal", Type::Withdrawal, kWithdrawal, withdrawal_account(kRecipient, tomorrow_s),
                               now_ms, landed(1, 1)));
    // A claim announces itself before its bundle, and the sending side announces the bundle again.
    requests.push_back(make_request("claim", Type::Claim, kClaimed, bank_request(592, 1, tomorrow_s), now_ms, landed(1, 2)));
    // The one request with a deposit address. Its account data carries no valid-till time, and no
    // signature reply is seeded for it.
    requests.push_back(make_request("sweep", Type::Sweep, kDeposit, deposit_account(), now_ms, landed(1, 1),
                                    kUserDepositAddress));
    // The first bundle is refused for slippage; the next attempt of the same delivery lands.
    requests.push_back(make_request("swap", Type::Swap, kSwap, swap_account(tomorrow_s), now_ms, landed(1, 1)));
    // Valid until an hour ago. It shares its recipient with the plain withdrawal and has a
    // signature reply too, so the past time is what sets it apart. One delivery must end it, with
    // no completion message.
    requests.push_back(make_request("expired", Type::Withdrawal, kExpiredWithdrawal,
                               withdrawal_account(kRecipient, now_ms / 1000 - 3600), now_ms,
                               {.endings = {Ending::terminal}, .deliveries = 1, .completions = 0}));
    // Its first bundle simulation fails outside the bank: back to the queue, then it lands.
    requests.push_back(make_request("retried", Type::Withdrawal, kRetriedWithdrawal,
                               withdrawal_account(kRetriedRecipient, tomorrow_s), now_ms, landed(2, 1)));
    // Filled by hand because make_request would produce a well-formed body. The text has an
    // unknown type, a number for an address and no closing brace; kind and address keep their
    // empty defaults.
    ScenarioRequest garbage;
    garbage.label = "undecodable";
    garbage.body = "{\"type\": \"Teleport\", \"request_account_address\": 7";
    garbage.published_at_ms = now_ms;
    garbage.expected = {.endings = {Ending::dropped}, .deliveries = 0, .completions = 0};
    requests.push_back(std::move(garbage));
    return requests;
}

// Problems with the file as a whole come back as errors, whereas an element that is not a valid
// request is kept and expected to be dropped.
platform::Result<std::vector<ScenarioRequest>> requests_from_file(const std::string& path, std::int64_t now_ms) {
    std::ifstream in(path);
    if (!in) return platform::fail_internal("Cannot read the requests file " + path);
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json document;
    try {
        // An empty file also ends up in the catch below: the text is empty, which is not a JSON
        // document.
        document = nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::parse_error& error) {
        return platform::fail_internal(fmt::format("The requests file {} is not JSON: {}", path, error.what()));
    }
    if (!document.is_array()) {
        return platform::fail_internal(fmt::format("The requests file {} holds a JSON {}, not an array of requests", path,
                                          document.type_name()));
    }
    if (document.empty()) return platform::fail_internal("The requests file " + path + " holds no request");
    std::vector<ScenarioRequest> requests;
    for (std::size_t i = 0; i < document.size(); ++i) {
        const auto& item = document[i];
        ScenarioRequest r;
        r.label = "request " + std::to_string(i + 1);
        // A string element is taken unquoted, so malformed bodies can be tested too. Other
        // elements are written out again from the parsed value, compactly and with sorted keys:
        // {"b": 1, "a": 2} is published as {"a":2,"b":1}.
        r.body = item.is_string() ? item.get<std::string>() : item.dump();
        r.published_at_ms = now_ms;
        read_back(r);
        // Depends on read_back having run, since an empty kind is the sign that the body did not
        // parse. Counts for a parsed request stay unset and so unjudged; a dropped one must show
        // zero deliveries.
        r.expected.endings = r.kind.empty() ? std::vector{Ending::dropped} : std::vector{Ending::landed, Ending::terminal};
        if (r.kind.empty()) r.expected.deliveries = 0;
        requests.push_back(std::move(r));
    }
    return requests;
}

void seed_shared_state(fakes::FakeNetwork& net) {
    net.set_lookup_table(kLookupTable, {bank::ID, onchain::halvora_implementation_1::ID, solana::kTokenProgramId,
                                        solana::kToken2022ProgramId, solana::kSystemProgramId,
                                        solana::kAssociatedTokenProgramId, onchain::kUsdcMint, kSoldToken,
                                        kWithdrawnMint, solana::kSysvarInstructionsId});
    // swap_instructions_reply names this table by address, so it has to exist for a swap
    // transaction to be compiled against it.
    net.set_lookup_table(kRouteTable, {quillon::clients::kAggregatorProgramId, kRouteProgram, kPool});
    net.set_mint(kWithdrawnMint);
    net.set_mint(kSoldToken);
    net.set_mint(onchain::kUsdcMint);
    net.set_mint(kSweptMint);
    // The chain's root and the service's reply must carry the same epoch; a difference would call
    // for the root update that the scenario does without.
    net.set_merkle_root_epoch(kEpoch);
    net.set_merkle_root_reply(fakes::merkle_root_reply(kEpoch));
    net.set_quote_reply(quote_reply());
    net.set_swap_instructions_reply(swap_instructions_reply());
    net.set_pace(kPace);
}

void seed_runtime(fakes::FakeNetwork& net, const solana::Pubkey& keeper) {
    // kRouteProgram is included because the setup instruction in the swap reply calls it.
    for (const auto& program : {bank::ID, onchain::halvora_implementation_1::ID, quillon::clients::kAggregatorProgramId,
                                kRouteProgram}) {
        net.set_program(program);
    }
    // The balance is in lamports, 1,000,000,000 to one SOL, which makes this 1,000,000 SOL.
    net.set_account(keeper, fakes::ChainAccount{solana::kSystemProgramId, {}, 1'000'000'000'000'000});
    for (const auto& tip : net.tip_accounts()) net.set_account(tip, fakes::ChainAccount{solana::kSystemProgramId, {}, 0});
}

void seed_network(fakes::FakeNetwork& net) {
    seed_shared_state(net);
    // Replies are looked up by address and signature kind together. A claim's kind is
    // "RequestInvalidation", not the name of its request type.
    net.set_signature_reply(kWithdrawal.to_base58(), "Withdrawal", fakes::signature_reply(kEpoch));
    net.set_signature_reply(kRetriedWithdrawal.to_base58(), "Withdrawal", fakes::signature_reply(kEpoch));
    net.set_signature_reply(kExpiredWithdrawal.to_base58(), "Withdrawal", fakes::signature_reply(kEpoch));
    net.set_signature_reply(kClaimed.to_base58(), "RequestInvalidation", fakes::signature_reply(kEpoch));
    net.set_signature_reply(kSwap.to_base58(), "Swap", fakes::signature_reply(kEpoch));

    // The swap's first bundle, re-packed with its simulated budget, is refused by the aggregator
    // program for slippage when the sending side simulates it.
    Execution slippage;
    slippage.failure = ProgramFailure{quillon::clients::kAggregatorProgramId,
                                      static_cast<std::uint32_t>(quillon::clients::kAggregatorSlippageExceededCode)};
    // The swap consumes 1,200,000 units: simulated behind the largest limit (1,400,000), it is
    // re-packed with 1,440,000, which tells the two apart.
    const auto swaps = [](const ReceivedTransaction& t) { return t.invokes(quillon::clients::kAggregatorProgramId); };
    // The standing result for aggregator transactions: success at 1,200,000 units. The scripted
    // refusal below is laid over it.
    net.set_execution(swaps, Execution{.units_consumed = 1'200'000});
    net.script_execution(
        [swaps](const ReceivedTransaction& t) {
            // A transaction with no limit counts as 1,400,000 and is let through, like the first
            // simulation; 1,440,000 differs and meets the refusal. If the units consumed ever led
            // to a re-packed limit of exactly 1,400,000, the refusal would not fire. swaps is
            // captured by value because the network calls this after seed_network has returned.
            return swaps(t) && t.compute_budget.unit_limit.value_or(1'400'000) != 1'400'000;
        },
        {slippage});
    // The retried withdrawal's first bundle simulation fails in the token-account program: a
    // failure that may pass, so the request goes back to the queue.
    Execution passing_fault;
    passing_fault.failure = ProgramFailure{solana::kAssociatedTokenProgramId, 1};
    net.script_execution(
        [](const ReceivedTransaction& t) {
            // The recipient confines the fault to one request: the other withdrawals pay
            // kRecipient. The single scripted failure matches the two deliveries and one
            // completion that scenario_requests expects.
            return t.invokes(solana::kAssociatedTokenProgramId) && mentions(t, kRetriedRecipient);
        },
        {passing_fault});
}

}  // namespace sandbox
