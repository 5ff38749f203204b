/*
 * Builds and signs the keeper's Solana transactions: buffer uploads, merkle-root updates, a
 * caller's own instructions and Jito tips. They all end in pack_instructions, which compiles a
 * message on the latest blockhash and signs it. Buffer and root transactions go through
 * simulate_and_repack first, which measures compute units and packs again with a fitted limit; if
 * that fails, they are packed with fixed defaults. A custom program error is not a failure there:
 * its code travels beside the transaction for the caller to judge. create() fetches the tip
 * accounts before the client exists, and nothing here sends a transaction.
 */
#include "quillon/clients/transaction_crafting_client.hpp"

#include "platform/service_metrics.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "onchain/bank_addresses.hpp"
#include "onchain/halvora_bank.hpp"
#include "platform/codec.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "quillon/helpers/debug_text.hpp"
#include "solana/pda.hpp"
#include "solana/programs.hpp"

namespace quillon::clients {

namespace bank = onchain::halvora_bank;
using platform::Result;
using solana::Instruction;
using solana::VersionedTransaction;

namespace {

constexpr std::string_view kTipAccountRequestFailed =
    "Failed to get jito tip account! No 'result' field found or 'result' is not a string: {}";

// The bank program's instruction over the keeper, one buffer account and the system program:
// the shape of both buffer instructions.
Instruction buffer_instruction(const solana::Pubkey& keeper, const solana::Pubkey& buffer, platform::Bytes data) {
    // A Solana program finds its accounts by position, so this order is part of the instruction's
    // format. The keeper signs and is writable, the buffer is writable because the instruction
    // creates or extends it, and the system program is only referred to.
    return Instruction{bank::ID,
                       {solana::AccountMeta::writable(keeper, true), solana::AccountMeta::writable(buffer),
                        solana::AccountMeta::readonly(solana::kSystemProgramId)},
                       std::move(data)};
}

// Simulation for a compute budget only: no signature check, the node's own blockhash, the
// fastest commitment, no accounts or inner instructions returned.
solana::SimulateTransactionConfig compute_budget_simulation_config() {
    solana::SimulateTransactionConfig config;
    // Signature checking has to stay off while the node puts in its own blockhash: the replacement
    // changes the signed message, so the keeper's signature no longer matches it.
    config.sig_verify = false;
    config.replace_recent_blockhash = true;
    config.commitment = solana::Commitment::processed;
    config.inner_instructions = false;
    return config;
}

// The first signature of a packed transaction, as the chain names it.
std::string first_signature(const VersionedTransaction& transaction) {
    // front() on an empty list is undefined behaviour, so a transaction without signatures gives
    // an empty text.
    return transaction.signatures.empty() ? std::string() : transaction.signatures.front().to_base58();
}

// One buffer instruction per consecutive chunk of `chunk_size` hashes (none for no hashes);
// `chunk_data(first, hashes)` writes the data of the chunk starting at hash `first`.
template <class ChunkData>
Result<std::vector<Instruction>> chunked_buffer_instructions(const std::vector<onchain::Hash32>& hashes,
                                                             std::size_t chunk_size, const solana::Pubkey& keeper,
                                                             const solana::Pubkey& buffer, ChunkData chunk_data) {
    std::vector<Instruction> instructions;
    // With 10 hashes and a chunk_size of 4, the chunks start at 0, 4 and 8 and hold 4, 4 and 2
    // hashes; std::min keeps the last end inside the list. chunk_size must not be 0, or `first`
    // would never advance.
    for (std::size_t first = 0; first < hashes.size(); first += chunk_size) {
        const auto end = hashes.begin() + static_cast<std::ptrdiff_t>(std::min(hashes.size(), first + chunk_size));
        auto data = chunk_data(static_cast<std::uint32_t>(first),
                               std::vector<onchain::Hash32>(hashes.begin() + static_cast<std::ptrdiff_t>(first), end));
        // One chunk that cannot be encoded fails the whole list, so a caller never receives
        // instructions for a buffer with a gap in it.
        if (!data) return std::unexpected(data.error());
        instructions.push_back(buffer_instruction(keeper, buffer, std::move(*data)));
    }
    return instructions;
}

// Refuses a buffer one of whose transactions would be over the packet, naming the first such
// chunk, its size and the limit.
platform::Status check_buffer_transaction_sizes(const solana::Pubkey& keeper, const std::vector<Instruction>& instructions,
                                                std::string_view buffer_name) {
    for (std::size_t i = 0; i < instructions.size(); ++i) {
        const std::size_t size = buffer_transaction_size(keeper, instructions[i]);
        if (size > solana::kMaxTransactionWireSize) {
            return platform::fail_too_large(fmt::format("{} transaction {} of {} is {} bytes, over the {}-byte packet limit",
                                              buffer_name, i + 1, instructions.size(), size,
                                              solana::kMaxTransactionWireSize));
        }
    }
    return {};
}

}  // namespace

std::size_t buffer_transaction_size(const solana::Pubkey& keeper, const Instruction& instruction) {
    // Neither the price and limit values nor the placeholder blockhash and signature affect the
    // size, since each is encoded at a fixed width. The result therefore holds both for the
    // fallback transaction and for one repacked after simulation: each carries a price, a limit
    // and the buffer instruction.
    const std::vector<Instruction> packed{solana::set_compute_unit_price(kBufferFallbackUnitPrice),
                                          solana::set_compute_unit_limit(kBufferFallbackUnitLimit), instruction};
    auto message = solana::compile_v0_message(keeper, packed, {}, solana::Hash{});
    // Three instructions over five keys always compile; should one not, no size can be smaller.
    if (!message) return std::numeric_limits<std::size_t>::max();
    // One signature slot is counted because the keeper is the only signer of a buffer instruction.
    return VersionedTransaction{{solana::Signature{}}, std::move(*message)}.wire_size();
}

std::uint32_t repacked_unit_limit(std::uint64_t consumed_units) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
    // Compared before adding, because a count near the 64-bit maximum would wrap round to a tiny
    // limit. At exactly max - kRepackUnitLimitMargin both branches give max; one unit less gives
    // max - 1 through the addition.
    if (consumed_units >= max - kRepackUnitLimitMargin) return static_cast<std::uint32_t>(max);
    return static_cast<std::uint32_t>(consumed_units + kRepackUnitLimitMargin);
}

std::string render_log_lines(const std::optional<std::vector<std::string>>& logs) {
    // Absent logs and empty logs stay distinguishable: the first give None, the second Some([]).
    // Two lines come out as Some([first, second]), each passed through debug_quoted.
    if (!logs) return "None";
    std::string out = "Some([";
    for (std::size_t i = 0; i < logs->size(); ++i) {
        if (i > 0) out += ", ";
        out += helpers::debug_quoted((*logs)[i]);
    }
    out += "])";
    // The lines come from the node: the whole of them is quoted only up to the bound.
    return platform::excerpt(out);
}

Result<std::vector<std::string>> read_tip_accounts_reply(std::string_view body) {
    auto value = platform::json::parse(body);
    if (!value) return std::unexpected(value.error());
    std::vector<std::string> accounts;
    // Only text that is not JSON is an error. JSON of another shape gives an empty list, which the
    // fetch loop takes as a reason to try again. Elements that are not strings are skipped, and
    // the strings are not checked as addresses here: get_jito_tip_account parses the one it picks.
    if (!value->is_object()) return accounts;
    const auto result = value->find("result");
    if (result == value->end() || !result->is_array()) return accounts;
    for (const auto& element : *result) {
        if (element.is_string()) accounts.push_back(element.get<std::string>());
    }
    return accounts;
}

// ---- construction

TransactionCraftingClient::TransactionCraftingClient(solana::KeeperSigner keeper, SolanaRpcClient rpc,
                                                     std::shared_ptr<const common::clients::ZorvexQuoteClient> quote,
                                                     std::vector<std::string> jito_tip_accounts_,
                                                     std::shared_ptr<JitoTipFloor> jito_tip_floor)
    : keeper_(std::move(keeper)),
      rpc_(std::move(rpc)),
      quote_(std::move(quote)),
      jito_tip_accounts_(std::move(jito_tip_accounts_)),
      jito_tip_floor_(jito_tip_floor ? std::move(jito_tip_floor) : std::make_shared<JitoTipFloor>(0)) {}

Result<TransactionCraftingClient> TransactionCraftingClient::create(
    TransactionCraftingClientOptions options, SolanaRpcClient rpc,
    std::shared_ptr<const common::clients::ZorvexQuoteClient> quote, std::stop_token stop) {
    if (!has_non_empty_piece(options.jito_rpcs)) return platform::fail_internal(std::string(kJitoRpcUrlsEmpty));

    // Only the first URL serves tip accounts; the sending client uses all of them for bundles.
    auto tip_accounts = get_all_jito_tip_accounts(options.jito_rpcs.front(), options.tip_accounts_pause, stop, {},
                                                  options.time, options.pacing ? &options.pacing->engine(0) : nullptr);
    // A fetch ended by `stop` does not fail the construction. The client then holds no tip
    // accounts: craft_jito_tip_transaction refuses with kNoJitoTipAccount, while the other
    // transactions can still be crafted.
    return TransactionCraftingClient(std::move(options.keeper), std::move(rpc), std::move(quote),
                                     tip_accounts ? std::move(*tip_accounts) : std::vector<std::string>{},
                                     std::move(options.jito_tip_floor));
}

Result<std::vector<std::string>> TransactionCraftingClient::get_all_jito_tip_accounts(const std::string& url,
                                                                                      std::chrono::milliseconds pause,
                                                                                      std::stop_token stop,
                                                                                      const platform::HttpClient& http,
                                                                                      const platform::TimeSource& time,
                                                                                      JitoRequestPacer* pacer) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"getTipAccounts","params":[]})";
    std::vector<std::string> accounts;
    // The number of tries has no limit: failed requests and empty replies lead to another round,
    // so the caller is blocked until an account arrives or `stop` fires.
    while (accounts.empty()) {
        if (stop.stop_requested()) return platform::fail_internal("tip-account fetch cancelled");
        platform::HttpRequest request;
        request.method = "POST";
        request.url = url + std::string(kTipAccountsPath);
        // The offset at which the path appended here begins: for a `url` of 30 characters it is
        // 30.
        request.own_path_at = url.size();
        request.headers = {{"Content-Type", "application/json"}};
        request.body = body;
        request.cancel = stop;
        request.service = platform::metrics::service::jito;
        // No limit is passed, so too_late cannot come back, and a result other than taken means
        // that `stop` ended the wait.
        if (pacer && pacer->take_turn(std::nullopt, stop) != JitoRequestPacer::Turn::taken) {
            return platform::fail_internal("tip-account fetch cancelled");
        }
        auto response = http.send(request);
        // The hold-off goes to the shared pacer, so it delays every caller of this engine and not
        // just this loop. A 429 without a usable Retry-After leaves only the pause below and the
        // pacer's usual spacing. Either way the reply is then read like any other.
        if (pacer && response && response->status == 429) {
            if (const auto wait = retry_after_wait(response->header("Retry-After"))) pacer->hold_off(*wait);
        }
        if (!response) {
            spdlog::error(fmt::runtime(kTipAccountRequestFailed), response.error().message);
        } else if (auto reply = read_tip_accounts_reply(response->body); !reply) {
            // A proxy's error page is a failed request, not an empty list: giving up here would
            // leave the service without tip accounts, and so without any landable bundle, until
            // it restarts.
            spdlog::error(fmt::runtime(kTipAccountRequestFailed),
                          fmt::format("reply with status {} is not JSON: {}", response->status_text(),
                                      reply.error().message));
        } else if (reply->empty()) {
            // A JSON reply without any account (a wrong path, a 404 page in JSON, an engine
            // without its list yet): the wait goes on, and each try says why, so that an operator
            // sees what holds the start-up.
            spdlog::error(fmt::runtime(kTipAccountRequestFailed),
                          fmt::format("reply with status {} holds no tip account: {}", response->status_text(),
                                      platform::excerpt(response->body)));
        } else {
            accounts = std::move(*reply);
        }
        if (!time.pause(pause, stop)) return platform::fail_internal("tip-account fetch cancelled");
    }
    return accounts;
}

Result<solana::Keypair> TransactionCraftingClient::keeper_keypair() const { return keeper_.keypair(); }

// ---- packing and compute budget

Result<VersionedTransaction> TransactionCraftingClient::pack_instructions(
    std::vector<Instruction> instructions, std::vector<solana::AddressLookupTableAccount> lookup_tables) const {
    // Asked for on each call, so a transaction that is packed a second time may carry a newer
    // blockhash and then has another signature. Don't keep a signature from the simulated
    // transaction to identify the repacked one.
    auto latest = rpc_.rpc_client()->get_latest_blockhash();
    if (!latest) return std::unexpected(latest.error());
    auto keeper = keeper_keypair();
    if (!keeper) return std::unexpected(keeper.error());
    auto message = solana::compile_v0_message(keeper->pubkey(), instructions, lookup_tables, latest->blockhash);
    if (!message) return std::unexpected(message.error());
    // Signing comes last because the signature covers the whole compiled message, blockhash
    // included; a change to the message after this point would invalidate it.
    return VersionedTransaction::sign(std::move(*message), *keeper);
}

Result<RepackResult> TransactionCraftingClient::simulate_and_repack(
    std::vector<Instruction> compute_budget, std::vector<Instruction> instructions,
    std::vector<solana::AddressLookupTableAccount> lookup_tables) const {
    // `compute_budget` serves the simulated transaction only. `instructions` must set no unit
    // price or limit of their own: the repack below adds both, and the Solana runtime refuses a
    // transaction that sets either twice. They are copied here because the final list needs them
    // again.
    std::vector<Instruction> simulation_list = std::move(compute_budget);
    simulation_list.insert(simulation_list.end(), instructions.begin(), instructions.end());
    auto simulated = pack_instructions(std::move(simulation_list), lookup_tables);
    if (!simulated) return std::unexpected(simulated.error());

    auto outcome = simulate_transaction_for_compute_units(*simulated);
    if (!outcome) {
        const std::string& text = outcome.error().message;
        // Only an error that names an InstructionError, meaning that one of the transaction's
        // instructions failed, gets the signature and the base64 bytes added, so that the
        // transaction can be examined. Others, such as a node that did not answer or a reply
        // without a unit count, pass through with their own code.
        if (text.find("InstructionError") == std::string::npos) return std::unexpected(outcome.error());
        const std::string wire = platform::base64_encode(simulated->serialize());
        return platform::fail_internal(
            fmt::format("Simulation failed, TX {} fail due to: {} base64: \"{}\"", first_signature(*simulated), text, wire));
    }
    // The outcome holds a code and no unit count, so no limit can be fitted. The simulated
    // transaction itself goes back, still with the budget it was simulated under, and callers must
    // look at the code before treating the result as a clean run.
    if (const auto* custom = std::get_if<CustomProgramError>(&*outcome)) {
        return RepackResult{std::move(*simulated), custom->code};
    }

    std::vector<Instruction> final_list;
    final_list.reserve(instructions.size() + 2);
    final_list.push_back(solana::set_compute_unit_price(kRepackUnitPrice));
    // A measured 50000 units gives a limit of 50000 + kRepackUnitLimitMargin. The margin leaves
    // room for a run on chain that uses somewhat more than the simulated one, since a transaction
    // that exceeds its limit fails.
    final_list.push_back(solana::set_compute_unit_limit(repacked_unit_limit(std::get<std::uint64_t>(*outcome))));
    final_list.insert(final_list.end(), std::make_move_iterator(instructions.begin()),
                      std::make_move_iterator(instructions.end()));
    auto repacked = pack_instructions(std::move(final_list), std::move(lookup_tables));
    if (!repacked) return std::unexpected(repacked.error());
    return RepackResult{std::move(*repacked), std::nullopt};
}

Result<VersionedTransaction> TransactionCraftingClient::pack_transaction_with_compute_budget(
    std::vector<Instruction> instructions, std::uint32_t compute_unit_limit,
    std::vector<solana::AddressLookupTableAccount> lookup_tables) const {
    // Only a limit is added. A caller who wants a unit price puts it in `instructions`, which must
    // not already hold a limit, as the runtime refuses a second one.
    instructions.insert(instructions.begin(), solana::set_compute_unit_limit(compute_unit_limit));
    return pack_instructions(std::move(instructions), std::move(lookup_tables));
}

Result<ComputeUnitsOutcome> TransactionCraftingClient::simulate_transaction_for_compute_units(
    const VersionedTransaction& transaction) const {
    auto reply = rpc_.rpc_client()->simulate_transaction(transaction, compute_budget_simulation_config());
    if (!reply) return platform::fail_due_to("Failed to simulate solana transaction", reply.error());
    // A transaction that fails in simulation still arrives as a successful RPC reply, with `err`
    // set, so this check is needed besides the one on the reply itself.
    if (reply->err) {
        const std::string rendered = reply->err->to_string();
        spdlog::error("[simulate_transaction] Transaction resulted in an error: {}, logs: {}", rendered,
                      render_log_lines(reply->logs));
        // Returned as a value so that simulate_and_repack can hand the transaction on together
        // with the code. Any other error becomes a failure whose text must keep the rendered
        // error, because simulate_and_repack searches it for InstructionError.
        if (auto code = reply->err->custom_program_error_code()) return CustomProgramError{*code};
        return platform::fail_internal(fmt::format("[simulate_transaction] Transaction resulted in an error: {}", rendered));
    }
    // A missing count must not pass as 0: the repacked limit would then be the margin alone.
    if (!reply->units_consumed) return platform::fail_internal("Simulation reply holds no unitsConsumed");
    return *reply->units_consumed;
}

// ---- buffers and merkle-root update

Result<std::vector<Instruction>> craft_create_or_append_request_buffer_ix(
    const solana::Pubkey& keeper, const solana::Pubkey& request_account, const onchain::Hash32& request_seed,
    std::uint32_t proof_hash_count, std::uint64_t epoch, std::uint64_t valid_till, std::uint32_t leaf_index,
    const onchain::BlsPublicKey& aggregated_public_key, const onchain::BlsSignature& aggregated_signature,
    const std::vector<onchain::Hash32>& proof_hashes, const platform::Bytes& request_data) {
    // The address follows from the seed and the keeper alone, so each chunk's instruction aims at
    // the same buffer.
    const solana::Pubkey buffer = bank::request_buffer_address(request_seed, keeper);

    return chunked_buffer_instructions(
        proof_hashes, kRequestBufferChunkHashes, keeper, buffer,
        [&](std::uint32_t first, std::vector<onchain::Hash32> chunk) {
            bank::instruction::CreateOrAppendRequestBuffer record;
            record.request_seed = request_seed;
            // The total is repeated in each record, next to the chunk's own start. With 7 hashes
            // in chunks of 3, the last record says total 7, start 6 and carries 1 hash.
            // `proof_hash_count` must therefore match the length of `proof_hashes`.
            record.total_proof_hashes = proof_hash_count;
            // The full length is stated in each record, although only the first one carries the
            // bytes; that is also why the offset stays 0.
            record.request_data_length = static_cast<std::uint32_t>(request_data.size());
            record.request_account = request_account;
            record.valid_till = valid_till;
            record.epoch = epoch;
            record.leaf_index = leaf_index;
            record.aggregated_public_key = aggregated_public_key;
            record.aggregated_signature = aggregated_signature;
            record.chunk_start_index = first;
            record.proof_hashes = std::move(chunk);
            record.request_data_offset = 0;
            // The program takes the whole request data with the first chunk.
            if (first == 0) record.request_data = request_data;
            return bank::instruction::instruction_data(record);
        });
}

Result<std::vector<Instruction>> craft_create_merkle_proof_buffer_ix(
    const solana::Pubkey& keeper, const onchain::Hash32& merkle_proof_seed, std::uint32_t proof_hash_count,
    std::uint64_t epoch, std::uint32_t leaf_index, const onchain::BlsPublicKey& aggregated_public_key,
    const std::vector<onchain::Hash32>& proof_hashes) {
    const solana::Pubkey buffer = helpers::solana_helpers::derive_merkle_proof_buffer_pda(merkle_proof_seed, keeper);

    return chunked_buffer_instructions(
        proof_hashes, kMerkleProofBufferChunkHashes, keeper, buffer,
        [&](std::uint32_t first, std::vector<onchain::Hash32> chunk) {
            bank::instruction::CreateOrAppendMerkleProofBuffer record;
            record.merkle_proof_seed = merkle_proof_seed;
            record.total_proof_hashes = proof_hash_count;
            record.epoch = epoch;
            record.leaf_index = leaf_index;
            // The buffer takes the aggregated key but no signature; the merkle-root update carries
            // its signature in its own record.
            record.aggregated_public_key = aggregated_public_key;
            record.chunk_start_index = first;
            record.proof_hashes = std::move(chunk);
            return bank::instruction::instruction_data(record);
        });
}

Result<std::vector<RepackResult>> TransactionCraftingClient::craft_buffer_transactions(
    std::vector<Instruction> instructions, std::string_view buffer_name, std::string_view simulation_warning,
    std::string_view packing_failure) const {
    auto keeper = keeper_keypair();
    if (!keeper) return std::unexpected(keeper.error());
    // All chunks are measured before the first simulation, so an oversized one is reported without
    // simulating or packing any of them.
    if (auto fits = check_buffer_transaction_sizes(keeper->pubkey(), instructions, buffer_name); !fits) {
        return std::unexpected(fits.error());
    }
    std::vector<RepackResult> transactions;
    transactions.reserve(instructions.size());
    // One after another: each chunk appends to the buffer the previous one wrote.
    for (auto& instruction : instructions) {
        // Only a price is given, so the simulation runs under the runtime's default unit limit. As
        // nothing is sent here, a later chunk is simulated against a chain on which the earlier
        // ones may not have landed; a custom error from that comes back as a code in the result.
        // The instruction is copied because the fallback below may still need it.
        auto simulated =
            simulate_and_repack({solana::set_compute_unit_price(kBufferSimulationUnitPrice)}, {instruction}, {});
        if (simulated) {
            transactions.push_back(std::move(*simulated));
            continue;
        }
        spdlog::warn(fmt::runtime(simulation_warning), simulated.error().message);
        auto packed = pack_instructions({solana::set_compute_unit_price(kBufferFallbackUnitPrice),
                                         solana::set_compute_unit_limit(kBufferFallbackUnitLimit), std::move(instruction)},
                                        {});
        if (!packed) {
            // The message gets its context, but the code is kept, so the caller can still tell the
            // kind of failure.
            return platform::fail(fmt::format(fmt::runtime(packing_failure), packed.error().message),
                                  packed.error().code);
        }
        // No code here means that no custom error was seen, not that the simulation succeeded:
        // this transaction comes from the fallback.
        transactions.push_back(RepackResult{std::move(*packed), std::nullopt});
    }
    return transactions;
}

Result<std::vector<RepackResult>> TransactionCraftingClient::craft_create_or_append_request_buffer_tx(
    const std::vector<onchain::Hash32>& proof_hashes, const platform::Bytes& request_data,
    const solana::Pubkey& request_account, std::uint64_t epoch, std::uint64_t valid_till,
    const onchain::BlsPublicKey& aggregated_public_key, const onchain::BlsSignature& aggregated_signature,
    std::uint32_t leaf_index) const {
    auto keeper = keeper_keypair();
    if (!keeper) return std::unexpected(keeper.error());
    // The seed depends only on the request account, so crafting again for the same request with
    // the same keeper leads to the same buffer address.
    const auto request_seed = helpers::solana_helpers::derive_request_pda_seed(request_account);
    auto instructions = craft_create_or_append_request_buffer_ix(
        keeper->pubkey(), request_account, request_seed, static_cast<std::uint32_t>(proof_hashes.size()), epoch, valid_till, leaf_index,
        aggregated_public_key, aggregated_signature, proof_hashes, request_data);
    if (!instructions) return std::unexpected(instructions.error());
    return craft_buffer_transactions(std::move(*instructions), "Request buffer",
                                     "Simulation failed for create or append buffer instruction, using default CU: {}",
                                     "Failed to pack create or append buffer instruction due to: {}");
}

Result<std::vector<RepackResult>> TransactionCraftingClient::craft_create_merkle_proof_buffer_tx(
    const std::vector<onchain::Hash32>& proof_hashes, const helpers::solana_helpers::MerkleProofSeed& seed,
    std::uint64_t epoch, std::uint32_t leaf_index, const onchain::BlsPublicKey& aggregated_public_key) const {
    auto keeper = keeper_keypair();
    if (!keeper) return std::unexpected(keeper.error());
    // To serve a merkle-root update, `seed` must be the Epoch seed of that epoch:
    // craft_update_merkle_root_transaction derives the buffer address again from it and the
    // keeper.
    const auto merkle_proof_seed = helpers::solana_helpers::derive_merkle_proof_pda_seed(seed);
    auto instructions = craft_create_merkle_proof_buffer_ix(keeper->pubkey(), merkle_proof_seed,
                                                            static_cast<std::uint32_t>(proof_hashes.size()), epoch,
                                                            leaf_index, aggregated_public_key, proof_hashes);
    if (!instructions) return std::unexpected(instructions.error());
    return craft_buffer_transactions(
        std::move(*instructions), "Merkle proof buffer",
        "Simulation failed for create or append merkle proof buffer instruction, using default CU: {}",
        "Failed to pack create or append merkle proof buffer instruction due to: {}");
}

Result<UpdateMerkleRootTransaction> TransactionCraftingClient::craft_update_merkle_root_transaction(
    std::uint64_t epoch, const onchain::Hash32& merkle_root, const onchain::BlsSignature& aggregated_signature) const {
    namespace helpers = helpers::solana_helpers;
    auto keeper = keeper_keypair();
    if (!keeper) return std::unexpected(keeper.error());
    const solana::Pubkey& merkle_root_state = bank::merkle_root_state_address();
    // This has to repeat the derivation used when the proof buffer was crafted. Another epoch or
    // another keeper gives another address, and the update would then point at an account that
    // does not hold this proof.
    const auto proof_seed = helpers::derive_merkle_proof_pda_seed({helpers::MerkleProofSeed::Epoch{epoch}});
    const solana::Pubkey proof_buffer = helpers::derive_merkle_proof_buffer_pda(proof_seed, keeper->pubkey());

    bank::instruction::UpdateMerkleRootState record;
    record.epoch = epoch;
    record.merkle_root = merkle_root;
    record.aggregated_signature = aggregated_signature;
    auto data = bank::instruction::instruction_data(record);
    if (!data) return std::unexpected(data.error());
    // The proof is not in the data: the program reads it from the epoch's merkle-proof buffer.
    const Instruction update{bank::ID,
                             {solana::AccountMeta::writable(keeper->pubkey(), true),
                              solana::AccountMeta::writable(merkle_root_state), solana::AccountMeta::writable(proof_buffer),
                              solana::AccountMeta::readonly(solana::kSystemProgramId)},
                             std::move(*data)};

    // Price and update without a limit, so a caller can pack them again with a limit of its own,
    // for instance through pack_transaction_with_compute_budget, without setting one twice.
    std::vector<Instruction> handed_back{solana::set_compute_unit_price(kUpdateMerkleRootUnitPrice), update};
    // Unlike the buffer chunks, the update is simulated under an explicit limit. After a good run
    // simulate_and_repack replaces both values, so the transaction carries kRepackUnitPrice; after
    // a custom error it keeps the price and limit given here.
    auto simulated = simulate_and_repack({solana::set_compute_unit_price(kUpdateMerkleRootUnitPrice),
                                          solana::set_compute_unit_limit(kUpdateMerkleRootUnitLimit)},
                                         {update}, {});
    if (simulated) {
        return UpdateMerkleRootTransaction{std::move(simulated->transaction), std::move(handed_back),
                                           simulated->custom_error_code};
    }
    spdlog::warn("Simulation failed for update merkle root transaction, using default CU: {}", simulated.error().message);
    // The same price, limit and instruction as in the simulated transaction, packed anew and
    // returned without a measured limit.
    auto packed = pack_instructions({solana::set_compute_unit_price(kUpdateMerkleRootUnitPrice),
                                     solana::set_compute_unit_limit(kUpdateMerkleRootUnitLimit), update},
                                    {});
    if (!packed) return std::unexpected(packed.error());
    return UpdateMerkleRootTransaction{std::move(*packed), std::move(handed_back), std::nullopt};
}

// ---- Jito tip

Result<std::optional<solana::Pubkey>> TransactionCraftingClient::get_jito_tip_account() const {
    if (jito_tip_accounts_.empty()) return std::optional<solana::Pubkey>{};
    // Each thread has its own generator, seeded once, so concurrent callers need no lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // Both ends are inclusive: 8 accounts give 0 to 7. The check for an empty list above also
    // keeps size() - 1 from wrapping round.
    std::uniform_int_distribution<std::size_t> pick(0, jito_tip_accounts_.size() - 1);
    const std::string& chosen = jito_tip_accounts_[pick(generator)];
    auto address = solana::Pubkey::from_base58(chosen);
    if (!address) {
        return platform::fail_due_to(fmt::format("Invalid jito tip account {}", platform::excerpt(chosen)),
                                     address.error().message, platform::ErrorCode::internal);
    }
    return std::optional<solana::Pubkey>{*address};
}

Result<VersionedTransaction> TransactionCraftingClient::craft_jito_tip_transaction() const {
    auto tip_account = get_jito_tip_account();
    if (!tip_account) return std::unexpected(tip_account.error());
    // An empty list is a plain none from get_jito_tip_account, but here it is an error, since a
    // tip needs a receiver.
    if (!*tip_account) return platform::fail_internal(std::string(kNoJitoTipAccount));
    // Relaxed order is enough because no other data is read on the strength of this number. The
    // value at this moment becomes the tip; a later change of the floor does not touch a
    // transaction already crafted.
    const std::uint64_t lamports = jito_tip_floor_->load(std::memory_order_relaxed);
    auto keeper = keeper_keypair();
    if (!keeper) return std::unexpected(keeper.error());
    // The transfer is packed alone, without a unit price or limit, so it runs on the runtime's
    // defaults.
    return pack_instructions({solana::system_transfer(keeper->pubkey(), **tip_account, lamports)}, {});
}

}  // namespace quillon::clients
