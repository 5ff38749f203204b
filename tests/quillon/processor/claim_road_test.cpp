// The claim road against the fake network: what lands, in which order, what is announced as the
// completion message, and how every failure ends the request. One test publishes to the test broker.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/shared_struct.hpp"
#include "onchain/halvora_bank.hpp"
#include "platform/codec.hpp"
#include "quillon/helpers/solana_helpers.hpp"
#include "solana/programs.hpp"
#include "tests/quillon/processor/processor_test_support.hpp"
#include "tests/quillon/processor/road_outcome.hpp"
#include "tests/quillon/processor/road_world.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace processor_test;
using common::transaction_execution_struct::TransactionExecutionRequest;
using common::transaction_execution_struct::TransactionExecutionRequestType;
using fakes::Act;
using fakes::Execution;
using fakes::ProgramFailure;
using fakes::ReceivedTransaction;
using fakes::Service;
using testing::StartsWith;

namespace bank = onchain::halvora_bank;

// The epoch the fake bank's root stands at in these tests. A signature reply for the same epoch
// gives the short bundle. A reply for 13 makes the road fetch a new root and land its update
// before the invalidation.
constexpr std::uint64_t kChainEpoch = 12;
constexpr std::int64_t kValidTill = 1'650'000'000;  // long past: a claim checks no expiry
// Carried through unchanged: claim_request() puts it in the request, and the expected completion
// message holds the same value.
constexpr std::int64_t kAbsoluteStart = 1'699'999'999'000;

// An Anchor instruction starts with the first eight bytes of the SHA-256 of "global:" and its
// name, so role() can tell the bank's calls apart by instruction name alone.
platform::Bytes discriminator(std::string_view instruction) {
    const auto digest = platform::sha256(platform::as_bytes("global:" + std::string(instruction)));
    return platform::Bytes(digest.begin(), digest.begin() + 8);
}

// The size is compared first because std::equal reads as many bytes of data as prefix has. Data
// shorter than the prefix, empty data included, is therefore no match.
bool starts_with(const platform::Bytes& data, const platform::Bytes& prefix) {
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// The merkle-proof buffer a claim writes and its invalidation reads: its seed is the digest of
// "invalidate_request" and the request's address, computed here from the bytes.
onchain::Hash32 invalidation_seed(const solana::Pubkey& request) {
    return platform::Sha256().update("invalidate_request").update(request.bytes).finish();
}

// Seed of the proof buffer for a root update: the digest of the text followed by the epoch as
// eight little-endian bytes. It depends on the epoch and not on the request, which is what
// separates "B" from "A" in role().
onchain::Hash32 update_seed(std::uint64_t epoch) {
    platform::Bytes le(8);
    // The lowest byte goes first: epoch 13 becomes 0d followed by seven zero bytes.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(epoch >> (8 * i));
    return platform::Sha256().update("update_merkle_root").update(le).finish();
}

// Returns the first call to the bank, stepping over compute-budget instructions, or nullptr for a
// transaction without one, such as the tip. The pointer refers into received and must not outlive
// it.
const solana::Instruction* bank_instruction(const ReceivedTransaction& received) {
    for (const auto& instruction : received.instructions) {
        if (instruction.program_id == bank::ID) return &instruction;
    }
    return nullptr;
}

// Recognises the invalidation by the eight bytes its call data opens with. It also serves as the
// predicate by which the fake network picks the transactions whose execution a row scripts, so the
// proof buffers and the tip are untouched by those scripts.
bool is_invalidation(const ReceivedTransaction& received) {
    const auto* instruction = bank_instruction(received);
    return instruction && starts_with(instruction->data, {0x20, 0x7e, 0x79, 0x7a, 0x2a, 0xc1, 0x25, 0xbe});
}

// What a transaction of a claim bundle is: "A" (the request's proof buffer), "B" (the update's
// proof buffer), "C" (the update of the root), "invalidate", "tip", or "?".
std::string role(const ReceivedTransaction& received, const solana::Pubkey& request, std::uint64_t new_epoch,
                 const std::vector<solana::Pubkey>& tip_accounts) {
    // This test has to come first: an invalidation is a bank call too, and the branch below would
    // name it "?".
    if (is_invalidation(received)) return "invalidate";
    if (const auto* instruction = bank_instruction(received)) {
        if (starts_with(instruction->data, discriminator("create_or_append_merkle_proof_buffer"))) {
            onchain::Hash32 seed{};
            // A and B call the same instruction and differ in the seed, the 32 bytes right behind
            // the eight-byte discriminator. A seed that matches neither falls through to "?".
            std::copy_n(instruction->data.begin() + 8, seed.size(), seed.begin());
            if (seed == invalidation_seed(request)) return "A";
            if (seed == update_seed(new_epoch)) return "B";
        }
        if (starts_with(instruction->data, discriminator("update_merkle_root_state"))) return "C";
        return "?";
    }
    for (const auto& account : tip_accounts) {
        // The amount must match exactly, so a transfer to a tip account of anything but the floor
        // is reported as "?" and breaks the expected order of roles.
        if (received.lamports_to(account) == RoadWorld::kTipFloorLamports) return "tip";
    }
    return "?";
}

// Builds the claim the tests start from. The address is taken as text and not checked, which lets
// a row put a malformed one in its place later.
TransactionExecutionRequest claim_request(std::string address, platform::Bytes account_data) {
    TransactionExecutionRequest request;
    request.type = TransactionExecutionRequestType::Claim;
    request.request_account_address = std::move(address);
    request.request_account_data = std::move(account_data);
    request.halvora_tx_hash = "halvora-claim-hash";
    request.absolute_start_time_ms = kAbsoluteStart;
    return request;
}


// Crosses both account kinds with both epoch situations, runs the road once per combination, then
// compares what the fake network recorded with bytes, roles and clock readings worked out here.
TEST(ClaimRoad, LandsTheInvalidationBehindTheRequestsProofBufferAndAnnouncesItTwice) {
    struct Case {
        std::string name;
        std::size_t size;
        // Kind and size belong together: 1 with 592 bytes is a swap request, 2 with 672 bytes a
        // withdrawal request. The crossed pairs are rows of OutcomeOfEveryStep, where they end the
        // request.
        std::uint8_t kind;
        // Compared by the road with the chain's epoch. Equal to 12, the bundle has three
        // transactions; at 13, B and C are added between A and the invalidation, making five.
        std::uint64_t signature_epoch;
        std::vector<std::string> bundle;
    };
    const Case cases[] = {
        {"swap request, equal epochs", 592, 1, kChainEpoch, {"A", "invalidate", "tip"}},
        {"swap request, chain behind", 592, 1, kChainEpoch + 1, {"A", "B", "C", "invalidate", "tip"}},
        {"withdrawal request, equal epochs", 672, 2, kChainEpoch, {"A", "invalidate", "tip"}},
        {"withdrawal request, chain behind", 672, 2, kChainEpoch + 1, {"A", "B", "C", "invalidate", "tip"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoadWorld world;
        ASSERT_TRUE(world.ready());
        // The case name is part of the label, so the cases claim different addresses, and their
        // proof-buffer seeds differ with them.
        const auto request_key = labelled_key("claimed " + c.name);
        const auto address = request_key.to_base58();
        world.net.set_merkle_root_epoch(kChainEpoch);
        world.net.set_signature_reply(address, "RequestInvalidation", fakes::signature_reply(c.signature_epoch));
        // Set for the equal-epoch cases as well, where the expected spans further down show that
        // no root is fetched.
        world.net.set_merkle_root_reply(fakes::merkle_root_reply(kChainEpoch + 1));
        // Status 1 ("already swapped" or "withdrawn") does not stop a claim: only the bank can.
        const auto request = claim_request(address, request_account(c.size, c.kind, 1, kValidTill));
        const TickingClock clock;

        auto result = world.run(request, clock.function());

        ASSERT_TRUE(result) << result.error().message;
        ASSERT_TRUE(result->external_chain_tx_hash);
        EXPECT_FALSE(result->is_trace_terminating);

        // The landed bundle, in order, every transaction accepted and its signature verified.
        const auto landed = world.net.landed_bundles();
        // Fatal on a mismatch, since landed[0] is indexed from here on.
        ASSERT_EQ(landed.size(), 1u);
        std::vector<std::string> roles;
        for (const auto& received : landed[0]) {
            // The update's epoch is passed in all four cases. With equal epochs the expected list
            // holds no "B" or "C", so an update landed needlessly would show up as an extra role.
            roles.push_back(role(received, request_key, kChainEpoch + 1, world.net.tip_accounts()));
            EXPECT_TRUE(received.signatures_verified);
            EXPECT_FALSE(received.fault) << received.fault_text;
        }
        EXPECT_EQ(roles, c.bundle);

        // The invalidation as re-packed: limit first, then the price 200000, then the bank's call
        // naming the request, its valid-till, the aggregated signature and the proof buffer.
        const auto& invalidation = landed[0][landed[0].size() - 2];
        EXPECT_EQ(*result->external_chain_tx_hash, invalidation.signature());
        ASSERT_EQ(invalidation.instructions.size(), 3u);
        EXPECT_EQ(invalidation.compute_budget.instruction_indexes, (std::vector<std::size_t>{0, 1}));
        EXPECT_EQ(invalidation.compute_budget.unit_limit, 1'400'000u);
        EXPECT_EQ(invalidation.compute_budget.unit_price, 200'000u);
        const auto& call = invalidation.instructions[2];
        // Asks the fake service the same question the road asked and parses the reply with the
        // same helper, so the signature compared below is the one the road was given. The reply is
        // dereferenced unchecked, which relies on the standing reply set above.
        auto signature = common::clients::HalvoraStrategyServicesHelper::extract_arguments_from_signature_response(
            *world.clients->signature_service->get_signature(
                common::clients::HalvoraStrategyServicesHelper::create_invalidate_signature_query_param(address)));
        ASSERT_TRUE(signature);
        // The expected call, byte for byte: eight bytes of discriminator, 32 of request address,
        // eight of valid-till, the aggregated signature, then four zero bytes. The signature
        // therefore starts at offset 48.
        platform::Bytes data = {0x20, 0x7e, 0x79, 0x7a, 0x2a, 0xc1, 0x25, 0xbe};
        data.insert(data.end(), request_key.bytes.begin(), request_key.bytes.end());
        // The cast to unsigned comes before the shift so that the bytes are taken from the plain
        // bit pattern. 1650000000 is 0x62590080, which is appended as 80 00 59 62 and four zero
        // bytes.
        for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(kValidTill) >> (8 * i)));
        data.insert(data.end(), signature->aggregated_signature.begin(), signature->aggregated_signature.end());
        data.insert(data.end(), 4, 0);
        EXPECT_EQ(call.data, data);
        // The buffer's address is derived from the seed and the keeper's public key, so both the
        // transaction that writes it and the one that reads it must use the same seed and the same
        // keeper.
        const auto proof_buffer = quillon::helpers::solana_helpers::derive_merkle_proof_buffer_pda(
            invalidation_seed(request_key), test_keeper().keypair.pubkey());
        // Fatal on a mismatch, because accounts[3] is read next.
        ASSERT_EQ(call.accounts.size(), 6u);
        EXPECT_EQ(call.accounts[3], solana::AccountMeta::writable(proof_buffer));
        // The first transaction is "A" in all four bundles, so it holds a bank call and the
        // pointer may be dereferenced. Its position of the buffer among the accounts is left open,
        // and the search accepts it anywhere as long as it is writable.
        const auto& a_call = *bank_instruction(landed[0][0]);
        EXPECT_NE(std::ranges::find(a_call.accounts, solana::AccountMeta::writable(proof_buffer)), a_call.accounts.end())
            << "A writes the buffer the invalidation reads";

        // Processing simulated the bundle without the tip and with the invalidation as crafted.
        const auto simulated = world.net.simulated_bundles();
        // At least one, because the sending client may simulate the bundle too. The first record
        // is the one made by the road's own processing.
        ASSERT_GE(simulated.size(), 1u);
        std::vector<std::string> simulated_roles;
        for (const auto& received : simulated[0]) {
            simulated_roles.push_back(role(received, request_key, kChainEpoch + 1, world.net.tip_accounts()));
        }
        // Taken from the landed order with the last role removed: three roles become two and five
        // become four. The tip is crafted after this simulation.
        auto without_tip = c.bundle;
        without_tip.pop_back();
        EXPECT_EQ(simulated_roles, without_tip);
        // Simulated behind the largest limit, so that the simulation measures what it consumes.
        EXPECT_EQ(simulated[0].back().compute_budget.unit_limit, 1'400'000u);

        // One announcement by the road, the same one again by the sending client.
        common::shared_struct::PollerMessage expected;
        expected.transaction_hash = invalidation.signature();
        expected.halvora_transaction_hash = "halvora-claim-hash";
        expected.type = TransactionExecutionRequestType::Claim;
        expected.request_account_address = address;
        expected.request_account_data = request.request_account_data;
        expected.retry_count = 0;
        expected.absolute_start_time_ms = kAbsoluteStart;
        // The bodies are compared as JSON text, so a difference in any field the writer puts out
        // fails the test, and the second announcement must repeat the first exactly.
        const auto body = common::shared_struct::write_json(expected);
        EXPECT_EQ(world.completion_bodies(2), (std::vector<std::string>{body, body}));

        // The signature step runs at the start of the call; the account step and each later
        // stretch of steps start at their own retake.
        const auto spans = world.checkpoints.spans();
        std::vector<std::string> names;
        for (const auto& span : spans) {
            names.push_back(span.name);
            EXPECT_EQ(span.parent_span_id, world.job_span_id());
            EXPECT_EQ(span.error, std::nullopt);
            EXPECT_FALSE(span.is_trace_terminating);
        }
        // Decides whether the root is fetched, and with it how many spans and clock readings are
        // expected below.
        const bool behind = c.signature_epoch != kChainEpoch;
        std::vector<std::string> expected_names = {"Get BLS signature", "Deserializing request account data"};
        if (behind) expected_names.push_back("Get merkle root");
        expected_names.push_back("Craft invalidate request transaction");
        // Fatal on a mismatch, because spans are picked by position below.
        ASSERT_EQ(names, expected_names) << "no span of the processor after the hand-over";
        // The sending client reports to checkpoints of its own. That keeps its spans out of the
        // list above while they still hang under the same job span.
        const auto landing_spans = world.sending_checkpoints.spans();
        EXPECT_FALSE(landing_spans.empty());
        for (const auto& span : landing_spans) {
            EXPECT_EQ(span.parent_span_id, world.job_span_id()) << "the landing reports under the job span: " << span.name;
        }
        // The start of the call, then a retake before each later step; every span closed before
        // a step read the clock once more, for its end.
        EXPECT_EQ(spans[0].started_at_ms, clock.read(1));
        // The third reading: the start of the call, the end of the signature span, then the retake
        // for this step.
        EXPECT_EQ(spans[1].started_at_ms, clock.read(2 + 1));
        if (behind) {
            // The fifth reading: the start, two retakes, and the ends of two closed spans.
            EXPECT_EQ(spans[2].started_at_ms, clock.read(3 + 2));
        }
        // The start and three retakes make four readings, plus one for the end of each earlier
        // span. With equal epochs that is 4 + 2 = 6, since the retake before the root step happens
        // even when no root is fetched. With the chain behind it is 4 + 3 = 7.
        EXPECT_EQ(spans.back().started_at_ms, clock.read(4 + static_cast<std::int64_t>(spans.size()) - 1));
    }
}

// Every transaction of the claim's landing executes in the real runtime, the root update's too:
// the bundle lands and the keeper pays real fees and the tip.
TEST(ClaimRoad, LandsThroughTheRuntimeWithTheKeeperPaying) {
    if (!runtime_installed()) GTEST_SKIP() << "LiteSVM is not installed";
    struct Case {
        std::string name;
        std::uint64_t signature_epoch;
        // Counts the tip: A, invalidation and tip make three, and the root update adds two.
        std::size_t bundle_size;
    };
    const Case cases[] = {{"equal epochs", kChainEpoch, 3}, {"chain behind", kChainEpoch + 1, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoadWorld world(std::nullopt, std::nullopt, {}, true);
        ASSERT_TRUE(world.ready());
        const auto address = labelled_key("claimed on the runtime, " + c.name).to_base58();
        world.net.set_merkle_root_epoch(kChainEpoch);
        world.net.set_signature_reply(address, "RequestInvalidation", fakes::signature_reply(c.signature_epoch));
        world.net.set_merkle_root_reply(fakes::merkle_root_reply(kChainEpoch + 1));

        auto result = world.run(claim_request(address, request_account(592, 1, 1, kValidTill)));

        ASSERT_TRUE(result) << result.error().message;
        ASSERT_TRUE(result->external_chain_tx_hash);
        const auto landed = world.net.landed_bundles();
        ASSERT_EQ(landed.size(), 1u);
        ASSERT_EQ(landed[0].size(), c.bundle_size);
        EXPECT_EQ(landed[0][c.bundle_size - 2].signature(), *result->external_chain_tx_hash);
        // For three transactions this is 2 + 3 + 3 = 8 executions, for five it is 4 + 5 + 5 = 14.
        // It is a lower bound, so further simulations do not fail the test.
        EXPECT_GE(world.net.runtime_executions(), 3 * c.bundle_size - 1)
            << "the road's simulation (no tip), the sender's and the landing";
        EXPECT_EQ(tips_received(world.net), RoadWorld::kTipFloorLamports);
        std::uint64_t fees = 0;
        for (const auto& received : landed[0]) fees += runtime_fee(received);
        // An equality, not a bound: a lamport leaving the keeper for anything but the fees of the
        // landed transactions and the tip would fail here.
        EXPECT_EQ(keeper_spent(world.net), fees + RoadWorld::kTipFloorLamports);
        EXPECT_EQ(world.completion_bodies(2).size(), 2u);
    }
}

// ---- every way a claim ends ---------------------------------------------------------------------

struct Scene {
    RoadWorld& world;
    TransactionExecutionRequest& request;
    const solana::Pubkey& key;
};

// What a row checks of the world after the run, beside the outcome.
struct AfterRun {
    // Left empty by rows that have nothing further to check, so the loop tests it before calling.
    std::function<void(RoadWorld&)> check;
};

using Row = OutcomeRow<std::function<void(Scene&)>, AfterRun>;
using Code = platform::ErrorCode;

// The reply is stored under the address the request holds at the time of this call, so a row that
// replaces the address must do so first. The default of three proof hashes fits in a single buffer
// transaction.
void signature_epoch(Scene& s, std::uint64_t epoch, std::size_t proof_hashes = 3) {
    s.world.net.set_signature_reply(s.request.request_account_address, "RequestInvalidation",
                                    fakes::signature_reply(epoch, proof_hashes));
}

// Picks the step that fails by counting, because packing a transaction asks for a blockhash. With
// equal epochs the order is the proof buffer twice, the invalidation, its re-pack, the tip. With
// the chain behind, the update's proof buffer (twice) and the update itself follow the first
// crafting of the invalidation.
void blockhash_fails_after(Scene& s, std::size_t answered) {
    auto& rpc = s.world.net.rpc(0);
    // With zero nothing is scripted, and the standing error answers from the first call on.
    if (answered > 0) rpc.script("getLatestBlockhash", fakes::times(answered, Act::own_answer()));
    rpc.set_standing("getLatestBlockhash", Act::rpc_error(-32005, "Node is behind"));
}

// The invalidation's own execution, once per simulation it takes part in.
void invalidation_runs(Scene& s, std::vector<Execution> executions) {
    s.world.net.script_execution(is_invalidation, std::move(executions));
}

// The failure carries the bank's program id along with the code. Of the two codes used here, 6012
// ends the request for good and 6023 leaves it retriable.
Execution bank_failure(std::uint32_t code) { return Execution{.failure = ProgramFailure{bank::ID, code}}; }

// Shared by the two rows with code 6012: the text is the same whether the bank refuses in the
// road's simulation or at landing, and the log lines put a different prefix before it.
const std::string kBankError = "Halvora bank program error: UnexpiredRequest (code: 6012)";

// A table in the order of the road's steps. The loop at the end starts each row from a valid swap
// claim, and the row's arrange step then breaks it at one point. In the span lists a leading "!"
// marks the step whose span closed with an error; failures between two steps leave no such mark.
TEST(ClaimRoad, OutcomeOfEveryStep) {
    // Also the full list for failures after crafting, since the simulation, the re-pack, the tip
    // and the landing open no span of the processor.
    const std::vector<std::string> up_to_crafting = {"Get BLS signature", "Deserializing request account data",
                                                     "Craft invalidate request transaction"};
    const std::vector<Row> rows = {
        {.name = "signature request refused",
         .arrange = [](Scene&) {},
         .ends = Ends::terminal,
         .text = "Failed to get signatures from bls signature service due to: [NimbalSignatureClient] Failed to get "
         "signature from bls signature server due to: ",
         .text_is_prefix = true,
         .spans = {"!Get BLS signature"},
         .decided_by = Code::refused},
        {.name = "signature service down",
         .arrange = [](Scene& s) { s.world.net.signature_service().set_standing("/intent-signature", Act::status(500, "down")); },
         .ends = Ends::retriable,
         .text = "Failed to get signatures from bls signature service due to: [NimbalSignatureClient] Failed to get "
         "signature from bls signature server due to: ",
         .text_is_prefix = true,
         .spans = {"!Get BLS signature"},
         .decided_by = Code::unavailable},
        {.name = "reply without merkle proof, before the account is read",
         .arrange = [](Scene& s) {
             auto reply = fakes::signature_reply(kChainEpoch);
             // A JSON null in a reply that is otherwise complete, so the failure can come from the
             // proof alone.
             reply["merkle_proof"] = nullptr;
             s.world.net.set_signature_reply(s.request.request_account_address, "RequestInvalidation", reply);
             // A deposit account would end the request terminally. The retriable "Merkle proof not
             // found" therefore proves that the reply is examined before the account is.
             s.request.request_account_data = deposit_account(0);
         },
         .ends = Ends::retriable,
         .text = "Merkle proof not found",
         .logged = false,
         .spans = {"Get BLS signature"}},
        {.name = "reply without current epoch",
         .arrange = [](Scene& s) {
             auto reply = fakes::signature_reply(kChainEpoch);
             // The account data stays valid here and the proof is present, which leaves the epoch
             // as the one thing missing.
             reply["current_epoch"] = nullptr;
             s.world.net.set_signature_reply(s.request.request_account_address, "RequestInvalidation", reply);
         },
         .ends = Ends::retriable,
         .text = "Current epoch not found",
         .logged = false,
         .spans = {"Get BLS signature"}},
        {.name = "swap kind at the withdrawal size",
         .arrange = [](Scene& s) {
             signature_epoch(s, kChainEpoch);
             // The kind chooses the layout and the size then fails it: kind 1 at 672 bytes is
             // refused as a SwapRequest, not tried as a WithdrawalRequest.
             s.request.request_account_data = request_account(672, 1, 0, kValidTill);
         },
         .ends = Ends::terminal,
         .text = "AMQP payload's request_account_data failed to deserialise into a SwapRequest: InvalidAccountData",
         .spans = {"Get BLS signature", "!Deserializing request account data"}},
        {.name = "withdrawal kind at the swap size",
         .arrange = [](Scene& s) {
             signature_epoch(s, kChainEpoch);
             // The mirror image: kind 2 selects the withdrawal layout, and 592 bytes are not
             // accepted for it.
             s.request.request_account_data = request_account(592, 2, 0, kValidTill);
         },
         .ends = Ends::terminal,
         .text = "AMQP payload's request_account_data failed to deserialise into a WithdrawalRequest: InvalidAccountData",
         .spans = {"Get BLS signature", "!Deserializing request account data"}},
        {.name = "deposit account",
         .arrange = [](Scene& s) {
             signature_epoch(s, kChainEpoch);
             s.request.request_account_data = deposit_account(0);
         },
         .ends = Ends::terminal,
         .text = "Account discriminator is neither a SwapRequest nor a WithdrawalRequest",
         .logged = false,
         .spans = {"Get BLS signature", "!Deserializing request account data"}},
        {.name = "no account data",
         .arrange = [](Scene& s) {
             signature_epoch(s, kChainEpoch);
             // Empty data ends like an account of a foreign kind, with the same text and again
             // without a log line.
             s.request.request_account_data.clear();
         },
         .ends = Ends::terminal,
         .text = "Account discriminator is neither a SwapRequest nor a WithdrawalRequest",
         .logged = false,
         .spans = {"Get BLS signature", "!Deserializing request account data"}},
        {.name = "new merkle root not obtained",
         .arrange = [](Scene& s) { signature_epoch(s, kChainEpoch + 1); },
         .ends = Ends::terminal,
         .text = "Failed to get merkle root from bls signature service due to: ",
         .text_is_prefix = true,
         .spans = {"Get BLS signature", "Deserializing request account data", "!Get merkle root"},
         .decided_by = Code::refused},
        {.name = "merkle root service down",
         .arrange = [](Scene& s) {
             // The epochs have to differ, or the root would not be asked for and the dropped
             // connection would go unnoticed.
             signature_epoch(s, kChainEpoch + 1);
             // A lost connection counts as unavailable and may be retried. In the row above the
             // service answers with a refusal, and that ends the request.
             s.world.net.signature_service().set_standing("/merkle-root-update-signature", Act::drop_connection());
         },
         .ends = Ends::retriable,
         .text = "Failed to get merkle root from bls signature service due to: ",
         .text_is_prefix = true,
         .spans = {"Get BLS signature", "Deserializing request account data", "!Get merkle root"},
         .decided_by = Code::unavailable},
        {.name = "address is not a Solana address",
         .arrange = [](Scene& s) {
             // Replaced before the reply is stored, so that the signature step still succeeds for
             // the malformed address. The error names position 0 because the digit 0 is not in the
             // base58 alphabet.
             s.request.request_account_address = "0xNotAnAddress";
             signature_epoch(s, kChainEpoch);
         },
         .ends = Ends::terminal,
         .text = "Claim request's request_account_address is not a Solana address due to: invalid base58 character at "
         "position 0",
         .spans = {"Get BLS signature", "Deserializing request account data"},
         .also = {.check = [](RoadWorld& world) { EXPECT_TRUE(world.net.calls(Service::rpc, "getLatestBlockhash").empty()); }}},
        {.name = "proof buffers not crafted",
         .arrange = [](Scene& s) {
             signature_epoch(s, kChainEpoch);
             blockhash_fails_after(s, 0);
         },
         .ends = Ends::retriable,
         .text = "Failed to craft create or append merkle proof hashes buffer transaction due to: Failed to pack create or "
         "append merkle proof buffer instruction due to: RPC response error -32005: Node is behind",
         .spans = {"Get BLS signature", "Deserializing request account data"},
         .decided_by = Code::unavailable},
        {.name = "invalidation not crafted",
         .arrange = [](Scene& s) {
             signature_epoch(s, kChainEpoch);
             blockhash_fails_after(s, 2);  // the one proof buffer is packed twice: simulated, then sized
         },
         .ends = Ends::retriable,
         .text = "Failed to craft invalidate request v2 transaction due to: Failed to pack request swap transaction due to: "
         "RPC response error -32005: Node is behind",
         .spans = {"Get BLS signature", "Deserializing request account data", "!Craft invalidate request transaction"},
         .decided_by = Code::unavailable},
        {.name = "update's proof buffer not crafted",
         .arrange = [](Scene& s) {
             signature_epoch(s, kChainEpoch + 1);
             s.world.net.set_merkle_root_reply(fakes::merkle_root_reply(kChainEpoch + 1));
             // Three answers cover the request's proof buffer (twice) and the invalidation, so the
             // fourth call, for the update's buffer, is the first to fail.
             blockhash_fails_after(s, 3);
         },
         .ends = Ends::retriable,
         .text = "Failed to craft update merkle root buffer transactions due to: ",
         .text_is_prefix = true,
         .spans = {"Get BLS signature", "Deserializing request account data", "Get merkle root",
          "Craft invalidate request transaction"}},
        {.name = "update-root transaction not crafted",
         .arrange = [](Scene& s) {
             signature_epoch(s, kChainEpoch + 1);
             s.world.net.set_merkle_root_reply(fakes::merkle_root_reply(kChainEpoch + 1));
             // Two answers more than in the row above cover the update's buffer, and the sixth
             // call, for the update itself, fails.
             blockhash_fails_after(s, 5);
         },
         .ends = Ends::retriable,
         .text = "Failed to craft update merkle root transaction due to: ",
         .text_is_prefix = true,
         .spans = {"Get BLS signature", "Deserializing request account data", "Get merkle root",
          "Craft invalidate request transaction"}},
        // A buffer no packet can carry is never sent. The request's own proof can never land: the
        // request ends. The update's proof is the epoch's: a later epoch's may fit.
        {.name = "request proof too deep for a packet",
         .arrange = [](Scene& s) { signature_epoch(s, kChainEpoch, 75); },
         .ends = Ends::terminal,
         .text = "Failed to craft create or append merkle proof hashes buffer transaction due to: Merkle proof buffer "
                 "transaction 1 of 3 is 1315 bytes, over the 1232-byte packet limit",
         .spans = {"Get BLS signature", "Deserializing request account data"},
         .decided_by = Code::too_large,
         .also = {.check = [](RoadWorld& world) {
             // The size is checked before anything is sent: at 1315 bytes the transaction is 83
             // over the limit, and not even its own simulation is requested.
             EXPECT_EQ(world.net.calls(Service::rpc, "simulateTransaction").size(), 0u);
         }}},
        {.name = "merkle-root update's proof too deep for a packet",
         .arrange = [](Scene& s) {
             // The request's own proof keeps its three hashes and is crafted normally. The
             // update's proof of 26 hashes comes to 1251 bytes, 19 over the limit.
             signature_epoch(s, kChainEpoch + 1);
             s.world.net.set_merkle_root_reply(fakes::merkle_root_reply(kChainEpoch + 1, 26));
         },
         .ends = Ends::retriable,
         .text = "Failed to craft update merkle root buffer transactions due to: Merkle proof buffer transaction 1 of 1 "
                 "is 1251 bytes, over the 1232-byte packet limit",
         .spans = {"Get BLS signature", "Deserializing request account data", "Get merkle root",
           "Craft invalidate request transaction"},
         .decided_by = Code::internal,
         .also = {.check = [](RoadWorld& world) { EXPECT_TRUE(world.net.simulated_bundles().empty()); }}},
        {.name = "bank refuses the invalidation in the simulation",
         .arrange = [](Scene& s) {
             signature_epoch(s, kChainEpoch);
             // One entry is enough, as the first execution of the invalidation is the one in the
             // road's simulation and the request ends there.
             invalidation_runs(s, {bank_failure(6012)});
         },
         .ends = Ends::terminal,
         .text = kBankError,
         .logged = false,
         .spans = up_to_crafting,
         .other_errors = {"Jito bundle simulation resulted in error: ",
          "Terminal bank program error detected during claim bundle simulation: " + kBankError},
         .also = {.check = [](RoadWorld& world) {
             // The simulation precedes both the announcement and the hand-over, so a refused claim
             // leaves neither a bundle nor a message behind.
             EXPECT_TRUE(world.net.submitted_bundles().empty());
             EXPECT_TRUE(world.completion_bodies(0).empty());
         }}},
        {.name = "the simulation fails for another reason",
         .arrange = [](Scene& s) {
             signature_epoch(s, kChainEpoch);
             // The same point of failure as the row above with a code that is not terminal, so the
             // text is the simulation's general one and the request may be retried.
             invalidation_runs(s, {bank_failure(6023)});
         },
         .ends = Ends::retriable,
         .text = "Jito bundle simulation resulted in error: ",
         .text_is_prefix = true,
         .spans = up_to_crafting},
        {.name = "re-pack fails",
         .arrange = [](Scene& s) {
             signature_epoch(s, kChainEpoch);
             // The count is the one used for the update's proof buffer, but with equal epochs the
             // fourth blockhash belongs to the re-pack of the invalidation.
             blockhash_fails_after(s, 3);
         },
         .ends = Ends::retriable,
         .text = "Failed to pack invalidate request transaction after compute budget simulation due to: ",
         .text_is_prefix = true,
         .spans = up_to_crafting},
        {.name = "no tip account known",
         .arrange = [](Scene& s) {
             signature_epoch(s, kChainEpoch);
             auto& c = *s.world.clients;
             // Rebuilds the crafting client with an empty list of tip accounts and its other parts
             // as they were. Nothing else misses the list, so the road gets as far as the tip. The
             // tip is crafted before the announcement, hence no completion message.
             c.crafting.emplace(c.keeper, *c.rpc, c.quote, std::vector<std::string>{}, c.jito_tip_floor);
         },
         .ends = Ends::retriable,
         .text = "Failed to craft jito tip transaction due to: No jito tip account found",
         .spans = up_to_crafting,
         .decided_by = Code::internal,
         .also = {.check = [](RoadWorld& world) { EXPECT_TRUE(world.completion_bodies(0).empty()); }}},
        {.name = "tip transfer without a blockhash",
         .arrange = [](Scene& s) {
             signature_epoch(s, kChainEpoch);
             blockhash_fails_after(s, 4);  // the proof buffer twice, the invalidation, its re-pack
         },
         .ends = Ends::retriable,
         .text = "Failed to craft jito tip transaction due to: RPC response error -32005: Node is behind",
         .spans = up_to_crafting,
         .decided_by = Code::unavailable,
         .also = {.check = [](RoadWorld& world) { EXPECT_TRUE(world.completion_bodies(0).empty()); }}},
        {.name = "bank refuses the invalidation at landing",
         .arrange = [](Scene& s) {
             signature_epoch(s, kChainEpoch);
             // The empty Execution lets the road's simulation pass, and the refusal then meets the
             // sending client's.
             invalidation_runs(s, {Execution{}, bank_failure(6012)});
         },
         .ends = Ends::terminal,
         .text = kBankError,
         .logged = false,
         .spans = up_to_crafting,
         .other_errors = {"Terminal bank program error during claim send: " + kBankError},
         .also = {.check = [](RoadWorld& world) {
             // The road announces before it hands the bundle over. The client's own announcement
             // does not come when its simulation is refused, and nothing is submitted.
             EXPECT_EQ(world.completion_bodies(1).size(), 1u) << "the road's announcement alone";
             EXPECT_TRUE(world.net.submitted_bundles().empty());
         }}},
        {.name = "landing simulation fails",
         .arrange = [](Scene& s) {
             signature_epoch(s, kChainEpoch);
             // Passes the road's simulation and fails the sender's with a code that is not
             // terminal, so the request may be retried.
             invalidation_runs(s, {Execution{}, bank_failure(6023)});
         },
         .ends = Ends::retriable,
         .text = "Failed to send solana invalidate request transaction due to: ",
         .text_is_prefix = true,
         .spans = up_to_crafting},
        {.name = "bundle never lands",
         .arrange = [](Scene& s) {
             signature_epoch(s, kChainEpoch);
             // A standing setting, not a scripted list: the simulations succeed and the
             // invalidation still does not land, however often it is submitted.
             s.world.net.set_execution(is_invalidation, Execution{.lands = false});
         },
         .ends = Ends::retriable,
         .text = "Failed to send solana invalidate request transaction due to: Jito bundle submission failed due to: Jito "
         "bundle submitted but transactions did not land on chain",
         .spans = up_to_crafting,
         .also = {.check = [](RoadWorld& world) { EXPECT_EQ(world.completion_bodies(2).size(), 2u) << "announced all the same"; }}},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new world per row, so standing errors and scripted executions from one row cannot
        // reach the next.
        RoadWorld world;
        ASSERT_TRUE(world.ready());
        const auto key = labelled_key(row.name);
        auto request = claim_request(key.to_base58(), request_account(592, 1, 0, kValidTill));
        world.net.set_merkle_root_epoch(kChainEpoch);
        Scene setup{world, request, key};
        // Runs after the defaults above, so a row can override the request or the network's
        // answers.
        row.arrange(setup);
        // Starts after the arrangement, so the captured lines are those of the run itself.
        test_support::LogCapture logs;

        auto result = world.run(request);

        expect_outcome(row, result, logs, world.checkpoints.spans());
        if (row.also.check) row.also.check(world);
        EXPECT_EQ(processor_test::oversized_transactions_received(world.net), 0u) << "nothing over a packet is sent";
    }
}

// A completion message that cannot be published changes nothing: the bundle is still handed over
// and lands.
TEST(ClaimRoad, FailedAnnouncementStillLands) {
    QUILLON_REQUIRE_BROKER(broker);
    QUILLON_REQUIRE_NODE();
    broker_tools::TestUser user(broker);
    RoadWorld world(std::nullopt, OnBroker{broker, user.url()});
    ASSERT_TRUE(world.ready());
    const auto key = labelled_key("claim announced in vain");
    world.net.set_merkle_root_epoch(kChainEpoch);
    world.net.set_signature_reply(key.to_base58(), "RequestInvalidation", fakes::signature_reply(kChainEpoch));
    // The broker refuses the publisher's user from now on.
    ASSERT_EQ(broker_tools::rabbitmqctl({"change_password", user.name(), "another-password"}).exit_status, 0);
    // A changed password does not end connections that are already authenticated. Closing them
    // forces the publisher to log in again, and that login is refused.
    user.close_connections();
    test_support::LogCapture logs;

    auto result = world.run(claim_request(key.to_base58(), request_account(592, 1, 0, kValidTill)));

    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(result->external_chain_tx_hash);
    EXPECT_TRUE(world.net.landed(*result->external_chain_tx_hash));
    // The failure is seen in the log and not in the result, which still carries the hash of the
    // landed invalidation.
    EXPECT_TRUE(logs.contains(spdlog::level::err,
                              "Failed to publish crafted invalidate request transaction signature to poller queue: "
                              "[AmqpPublisherClient] Failed to publish message to amqp due to: "));
    EXPECT_TRUE(world.completion_bodies(0).empty());
    // The user's URL goes into the world's broker settings, and a connection error could quote it.
    // No captured line may contain the password.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(user.password()), std::string::npos) << line;
}

}  // namespace
