/*
 * Runs a fake Solana network (node, block engines, tip-floor, aggregator and signature endpoints)
 * inside the test process and checks how it answers over HTTP. A test creates its own FakeNetwork,
 * seeds accounts, replies, scripts or an execution outcome, then sends requests through the real
 * clients or as raw JSON-RPC, and lastly compares the replies with what the fake says it received,
 * landed or counted. The seeding has to come before the request it should affect. The tests share
 * no network, only a fixed payer and addresses hashed from labels, so a transaction built twice
 * from the same inputs has the same signature and can be looked up by it.
 */
#include "fakes/fake_network.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "common/clients/halvora_strategy_services_helper.hpp"
#include "onchain/encoding.hpp"
#include "onchain/halvora_bank.hpp"
#include "platform/codec.hpp"
#include "platform/http.hpp"
#include "solana/keypair.hpp"
#include "solana/lookup_table.hpp"
#include "solana/message.hpp"
#include "solana/programs.hpp"
#include "solana/rpc_client.hpp"
#include "solana/token_mint.hpp"
#include "fakes/litesvm_runtime.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using fakes::Act;
using fakes::Execution;
using fakes::FakeNetwork;
using fakes::FakeNetworkOptions;
using fakes::ProgramFailure;
using fakes::Service;
using fakes::TransactionFault;
using testing::HasSubstr;

// The fixed seed makes the key, and with it every signature over a given message, the same in each
// run. The function-local static builds the pair once, on first use.
const solana::Keypair& payer() {
    static const solana::Keypair keypair = *solana::Keypair::from_seed(platform::Bytes(32, 3));
    return keypair;
}

// Hashes a label to the 32 bytes of an address. The same label names the same account wherever it
// is used, so a test can seed an account in one place and refer to it in another without passing
// the key around.
solana::Pubkey key(std::string_view label) { return solana::Pubkey{platform::sha256(platform::as_bytes(label))}; }

// Has no built-in behaviour here: what a call of it does comes from the execution, script or
// program a test sets on its network.
const solana::Pubkey kProgram = key("some program");

// A compute-unit limit, then a call of kProgram over a writable and a readonly account.
std::vector<solana::Instruction> instructions(const solana::Pubkey& writable, const solana::Pubkey& readonly) {
    // The limit comes first, so the call of kProgram is instruction 1. The expected error texts
    // and instruction indexes further down count on that order.
    return {solana::set_compute_unit_limit(1400000),
            solana::Instruction{kProgram,
                                {solana::AccountMeta::writable(payer().pubkey(), true),
                                 solana::AccountMeta::writable(writable), solana::AccountMeta::readonly(readonly)},
                                {7, 7}}};
}

// The signature covers the serialized message, so any change to the message, such as switching its
// version to legacy, has to be made before this call.
solana::VersionedTransaction signed_with(solana::VersionedMessage message) {
    auto transaction = solana::VersionedTransaction::sign(std::move(message), payer());
    EXPECT_TRUE(transaction) << transaction.error().message;
    return *transaction;
}

// Builds and signs the standard two-instruction transaction. The label goes into both account
// addresses, so two labels on one blockhash give two different signatures, while the same
// arguments give the same one again. With the default label the accounts are "a writable" and "a
// readonly", the keys the tests put in their lookup tables; keys found in a given table are loaded
// through it instead of being listed in the message.
solana::VersionedTransaction transaction(const solana::Hash& blockhash,
                                         std::vector<solana::AddressLookupTableAccount> tables = {},
                                         std::string_view label = "a") {
    const auto ixs = instructions(key(std::string(label) + " writable"), key(std::string(label) + " readonly"));
    auto message = solana::compile_v0_message(payer().pubkey(), ixs, tables, blockhash);
    EXPECT_TRUE(message) << message.error().message;
    return signed_with(*message);
}

std::string base64(const solana::VersionedTransaction& transaction) {
    return platform::base64_encode(transaction.serialize());
}

// Sends a raw JSON-RPC call, for tests that need the error object itself or parameters in a
// particular shape. Parsing runs with exceptions off, so a body that is not JSON yields a
// discarded value and a failed expectation later on, not a throw.
json post(const std::string& url, const std::string& method, json params) {
    const platform::HttpClient http;
    auto reply = http.post_json(url, json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", method}, {"params", std::move(params)}}.dump(), 5s);
    EXPECT_TRUE(reply) << reply.error().message;
    return json::parse(reply->body, nullptr, false);
}

// With preflight on, a node simulates a transaction before it takes it. Skipping that lets the
// tests see what the send itself does with a bad or failing transaction.
solana::SendTransactionConfig skip_preflight() {
    solana::SendTransactionConfig config;
    config.skip_preflight = true;
    return config;
}

// ---- what the chain refuses --------------------------------------------------------------------

// A compute-unit limit and a call of kProgram over the payer and the first `count` keys of
// `table`, loaded from it: 3 + `count` distinct accounts.
solana::VersionedTransaction wide(const solana::Hash& blockhash, const solana::AddressLookupTableAccount& table,
                                  std::size_t count) {
    // The three accounts besides the table's are the payer, kProgram and the compute-budget
    // program, so a count of 61 makes 64. Loading the rest from a table is what lets them fit: 61
    // addresses of 32 bytes are 1,952 bytes, over the 1,232 a serialized transaction may have,
    // while a table entry costs one index byte.
    solana::Instruction call{kProgram, {solana::AccountMeta::writable(payer().pubkey(), true)}, {1}};
    for (std::size_t i = 0; i < count; ++i) call.accounts.push_back(solana::AccountMeta::readonly(table.addresses[i]));
    const std::vector<solana::Instruction> ixs{solana::set_compute_unit_limit(1400000), std::move(call)};
    const std::vector<solana::AddressLookupTableAccount> tables{table};
    auto message = solana::compile_v0_message(payer().pubkey(), ixs, tables, blockhash);
    EXPECT_TRUE(message) << message.error().message;
    return signed_with(*message);
}

TEST(FakeNetwork, RefusesWhatTheChainWouldRefuse) {
    // The test compares the blockhash the node answered with the current one.
    FakeNetwork net(FakeNetworkOptions{.blockhash_rotation = std::nullopt});
    const solana::RpcClient rpc(net.rpc().url());
    auto latest = rpc.get_latest_blockhash();
    ASSERT_TRUE(latest) << latest.error().message;
    EXPECT_EQ(latest->blockhash, net.current_blockhash());
    EXPECT_EQ(latest->last_valid_block_height, net.last_valid_block_height());

    // Kept from before the next blockhash is issued, so the accepted cases below also show that a
    // blockhash need not be the newest one.
    const auto issued = latest->blockhash;
    net.issue_blockhash();  // the earlier blockhash stays valid until expired
    const auto sound = transaction(issued);
    auto tampered = sound;
    // Flips one bit of the signature and leaves the message alone. The blockhash and accounts stay
    // good, so the signature is the sole reason to refuse it.
    tampered.signatures[0].bytes[5] ^= 1;
    solana::Hash never_issued;
    never_issued.bytes.fill(9);
    // Never registered with the network. Compiling still works, because the compiler takes the
    // table's contents from its caller; the missing account shows only when the node resolves the
    // lookup.
    const solana::AddressLookupTableAccount absent_table{key("absent table"), {key("a writable"), key("a readonly")}};
    solana::AddressLookupTableAccount route_table{key("route table"), {}};
    // Seventy entries cover both the 61 and the 62 that the lock cases below load.
    for (int i = 0; i < 70; ++i) route_table.addresses.push_back(key(fmt::format("route account {}", i)));
    net.set_lookup_table(route_table.key, route_table.addresses);

    // Pairs what the client is told with what the fake records about the same send. The two are
    // checked apart because different faults can share one error text, as an unknown and a stale
    // blockhash do.
    struct Case {
        std::string name;
        solana::VersionedTransaction transaction;
        std::optional<TransactionFault> fault;
        std::string error;  // part of the node's error text; empty when accepted
    };
    // The last two cases sit on either side of the lock limit: 3 + 61 = 64 accounts pass, 3 + 62 =
    // 65 are refused. They differ in nothing but that one account.
    const std::vector<Case> cases = {
        {"sound", sound, std::nullopt, ""},
        {"tampered signature", tampered, TransactionFault::bad_signature, "Transaction signature verification failure"},
        {"blockhash never issued", transaction(never_issued), TransactionFault::unknown_blockhash, "Blockhash not found"},
        {"table the chain does not have", transaction(issued, {absent_table}), TransactionFault::missing_lookup_table,
         "address table account that doesn't exist"},
        // The runtime locks 64 distinct accounts at most, those loaded from tables included.
        {"64 accounts", wide(issued, route_table, 61), std::nullopt, ""},
        {"65 accounts", wide(issued, route_table, 62), TransactionFault::too_many_account_locks,
         "Transaction locked too many accounts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is sent once, and the record read below is the newest one, so no other send
        // may come between the two.
        auto sent = rpc.send_transaction(c.transaction, skip_preflight());
        if (c.error.empty()) {
            ASSERT_TRUE(sent) << sent.error().message;
            EXPECT_EQ(*sent, c.transaction.signatures[0]);
        } else {
            ASSERT_FALSE(sent);
            EXPECT_THAT(sent.error().message, HasSubstr(c.error));
        }
        // Refused transactions are recorded as well, with the fault that stopped them.
        const auto received = net.sent_transactions().back();
        EXPECT_EQ(received.fault, c.fault);
        // A refusal for any other fault still reports the signatures as verified, so a test can
        // tell a badly signed transaction from one that was signed well but could not run.
        EXPECT_EQ(received.signatures_verified, c.fault != TransactionFault::bad_signature);
        EXPECT_EQ(net.landed(c.transaction.signatures[0].to_base58()), c.error.empty());
    }

    // A blockhash that was valid turns stale.
    net.expire_blockhashes();
    // The new label gives a signature the network has not seen, so the refusal comes from the
    // expired blockhash and not from a repeat of the transaction that landed above.
    const auto late = transaction(issued, {}, "late");
    auto stale = rpc.send_transaction(late, skip_preflight());
    ASSERT_FALSE(stale);
    EXPECT_THAT(stale.error().message, HasSubstr("Blockhash not found"));
    // The node's text is the same as for a blockhash it never issued. The recorded fault tells the
    // two apart: this one had been valid.
    EXPECT_EQ(net.sent_transactions().back().fault, TransactionFault::stale_blockhash);

    // Spaces and the exclamation mark are outside the base58 alphabet, so there is no transaction
    // to decode. The call is answered as invalid parameters, yet it still leaves a record.
    auto garbage = post(net.rpc().url(), "sendTransaction", json::array({"not base58 at all!", json::object({{"encoding", "base58"}})}));
    EXPECT_EQ(garbage["error"]["code"], -32602);
    EXPECT_EQ(net.sent_transactions().back().fault, TransactionFault::undecodable);
}

// The slot runs ahead of the block height by the configured gap (none on a fresh validator), and
// a node refuses a send whose minimum context slot it has not reached, naming its own slot.
TEST(FakeNetwork, RefusesASendWhoseMinimumContextSlotItHasNotReached) {
    // Runs once with slot and height equal and once with the default gap, since a caller that
    // mixes up the two numbers would go unnoticed on the first network alone.
    for (const std::uint64_t gap : {std::uint64_t{0}, fakes::FakeNetworkOptions{}.slot_gap}) {
        SCOPED_TRACE(gap);
        FakeNetwork net({.slot_gap = gap});
        const solana::RpcClient rpc(net.rpc().url());
        auto latest = rpc.get_latest_blockhash();
        ASSERT_TRUE(latest) << latest.error().message;
        EXPECT_EQ(latest->context_slot, net.slot());
        // A blockhash is valid for 150 blocks, so the current height is the last valid height less
        // 150, and the slot is that height plus the gap.
        EXPECT_EQ(net.slot(), net.last_valid_block_height() - 150 + gap);
        net.issue_blockhash();  // a block later, the gap is the same
        EXPECT_EQ(net.slot(), latest->context_slot + 1);

        // Goes through the raw call so that the whole error object can be compared. Each label
        // makes a transaction of its own, so no send can be taken for a repeat of an earlier one.
        const auto send = [&](std::string_view label, std::uint64_t min_context_slot) {
            const auto tx = transaction(latest->blockhash, {}, label);
            return post(net.rpc().url(), "sendTransaction",
                        json::array({platform::base64_encode(tx.serialize()),
                                     {{"encoding", "base64"}, {"skipPreflight", true}, {"minContextSlot", min_context_slot}}}));
        };
        // The bound is inclusive: a minimum equal to the node's slot is served, and one slot more
        // is refused.
        EXPECT_TRUE(send("at the slot", net.slot()).contains("result"));
        const auto above = send("above the slot", net.slot() + 1);
        EXPECT_EQ(above["error"], json({{"code", -32016},
                                        {"message", "Minimum context slot has not been reached"},
                                        {"data", {{"contextSlot", net.slot()}}}}));
        // Building the transaction again from the same blockhash and label gives the same
        // signature, which is how the refused one is looked up.
        EXPECT_FALSE(net.landed(transaction(latest->blockhash, {}, "above the slot").signatures[0].to_base58()));
        // The last valid block height passes for a slot only where the gap is wide.
        EXPECT_EQ(send("at the height", latest->last_valid_block_height).contains("result"), gap > 150);
    }
}

// With a path key every endpoint answers only under it, as a provider with the API key in its URL
// path does, and routes on what follows it.
TEST(FakeNetwork, WithAPathKeyServesOnlyUnderIt) {
    // Inside this test the name stands for the path segment and hides the key() helper.
    const std::string key = "k3y-5e4f1a";
    // Rotation is off because the blockhash a client receives is later compared with the current
    // one, and a change between the two reads would fail the comparison.
    FakeNetwork net(FakeNetworkOptions{.path_key = key, .blockhash_rotation = std::nullopt});
    net.set_merkle_root_reply(fakes::merkle_root_reply(3));
    const platform::HttpClient http;
    const std::string tip_accounts = R"({"jsonrpc":"2.0","id":1,"method":"getTipAccounts","params":[]})";
    // Clients take these URLs as they are and append their own paths, so the key has to be the
    // last segment of each.
    for (const auto* endpoint : {&net.rpc(), &net.jito(), &net.signature_service(), &net.tip_floor(), &net.aggregator()}) {
        ASSERT_TRUE(endpoint->url().ends_with("/" + key)) << endpoint->url();
    }

    auto latest = solana::RpcClient(net.rpc().url()).get_latest_blockhash();
    ASSERT_TRUE(latest) << latest.error().message;
    EXPECT_EQ(latest->blockhash, net.current_blockhash());
    auto tips = http.post_json(net.jito().url() + "/api/v1/getTipAccounts", tip_accounts);
    ASSERT_TRUE(tips);
    EXPECT_EQ(tips->status, 200);
    EXPECT_TRUE(json::parse(tips->body)["result"].is_array());
    EXPECT_TRUE(common::clients::HalvoraStrategyServicesHelper(net.signature_service().url()).get_merkle_root());
    EXPECT_EQ(http.get(net.tip_floor().url() + "/jito-floor")->status, 200);

    // Without the key, or under another one, nothing is served and nothing is recorded.
    const auto calls_before = net.calls(Service::jito, "*").size();
    // Cuts the key and the slash before it off the end. For this key of 10 characters that is 11
    // characters, which leaves scheme, host and port.
    const std::string origin = net.jito().url().substr(0, net.jito().url().size() - key.size() - 1);
    // The last URL starts with the right key and adds one letter, which shows that the whole
    // segment has to match and not just its beginning.
    for (const std::string& url : {origin + "/api/v1/getTipAccounts", origin + "/other-key/api/v1/getTipAccounts",
                                   origin + "/" + key + "x/api/v1/getTipAccounts"}) {
        auto refused = http.post_json(url, tip_accounts);
        // An HTTP error status still counts as a reply to the client, so the result holds a value
        // and the refusal is read from its status.
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401) << url;
    }
    EXPECT_EQ(net.calls(Service::jito, "*").size(), calls_before);
}

// ---- decoding ----------------------------------------------------------------------------------

TEST(FakeNetwork, DecodesV0WithTablesFromItsAccountsAndLegacy) {
    FakeNetwork net;
    // An unrelated key stands first, so the two keys the transaction uses sit at indexes 1 and 2.
    // A decoder that ignored the indexes would come up with the wrong accounts.
    const solana::AddressLookupTableAccount table{key("table"), {key("other"), key("a writable"), key("a readonly")}};
    net.set_lookup_table(table.key, table.addresses);
    const auto v0 = transaction(net.current_blockhash(), {table});
    ASSERT_EQ(v0.message.address_table_lookups.size(), 1u) << "the fixture must load keys from the table";

    // Compiling without tables leaves a message with no lookups, which the legacy format can
    // express, so changing the version is enough. It happens before signing because the version
    // changes the signed bytes.
    auto legacy_message = *solana::compile_v0_message(payer().pubkey(), instructions(key("l writable"), key("l readonly")),
                                                      {}, net.current_blockhash());
    legacy_message.version = solana::MessageVersion::Legacy;
    const auto legacy = signed_with(legacy_message);

    // A plain transfer to one of the network's tip accounts, without a compute-unit limit.
    const std::vector<solana::Instruction> tip = {solana::system_transfer(payer().pubkey(), net.tip_accounts()[3], 5000)};
    const auto tip_transaction = signed_with(*solana::compile_v0_message(payer().pubkey(), tip, {}, net.current_blockhash()));

    const solana::RpcClient rpc(net.rpc().url());
    ASSERT_TRUE(rpc.send_transaction(v0, skip_preflight()));
    ASSERT_TRUE(rpc.send_transaction(legacy, skip_preflight()));
    ASSERT_TRUE(rpc.send_transaction(tip_transaction, skip_preflight()));
    // The sum runs over all three transactions, but just one of them pays a tip account, so the
    // total is its 5,000 lamports.
    EXPECT_EQ(net.tipped_lamports(net.sent_transactions()), 5000u);

    auto sent = net.sent_transactions();
    ASSERT_EQ(sent.size(), 3u);
    // Drops the tip transaction, which carries neither the two standard instructions nor the
    // compute-unit limit that the checks below expect.
    sent.pop_back();
    // Equality with the instructions as first assembled means the indexes were turned back into
    // addresses, signer and writable flags included, for keys loaded from the table too.
    EXPECT_EQ(sent[0].instructions, instructions(key("a writable"), key("a readonly")));
    // The message lists just its static keys. One writable and one readonly key come from the
    // table, hence two more.
    EXPECT_EQ(sent[0].account_keys.size(), v0.message.account_keys.size() + 2);
    EXPECT_EQ(sent[0].account_keys.back(), key("a readonly")) << "loaded keys: writable ones, then readonly ones";
    EXPECT_EQ(sent[1].transaction->message.version, solana::MessageVersion::Legacy);
    EXPECT_EQ(sent[1].instructions, instructions(key("l writable"), key("l readonly")));
    for (const auto& received : sent) {
        EXPECT_FALSE(received.fault) << received.fault_text;
        EXPECT_EQ(received.compute_budget.unit_limit, 1400000u);
        // The limit is instruction 0. No price instruction was sent, and the fake reports that as
        // no price rather than a price of zero.
        EXPECT_EQ(received.compute_budget.instruction_indexes, std::vector<std::size_t>{0});
        EXPECT_FALSE(received.compute_budget.unit_price);
    }
}

// ---- the block engines' limits -------------------------------------------------------------------

// Each engine answers its own few calls a second and 429 with a Retry-After beyond; every
// engine has its own budget; a status call takes five ids at most.
TEST(FakeNetwork, EnginesLimitCallsPerSecondEachAndStatusCallsToFiveIds) {
    FakeNetwork net(FakeNetworkOptions{.jito_engines = 2, .jito_calls_per_second = 3});
    const platform::HttpClient http;
    // Returns the whole HTTP reply, because the status and the Retry-After header matter here as
    // well as the body.
    const auto call = [&](std::size_t engine) {
        const auto body = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "getTipAccounts"}, {"params", json::array()}}.dump();
        auto reply = http.post_json(net.jito(engine).url() + "/api/v1/getTipAccounts", body, 5s);
        EXPECT_TRUE(reply) << reply.error().message;
        return *reply;
    };
    // The allowance refills while the calls run, so the number of refusals to expect depends on
    // how long the ten calls took.
    const auto start = std::chrono::steady_clock::now();
    std::vector<platform::HttpResponse> replies;
    for (int i = 0; i < 10; ++i) replies.push_back(call(0));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // A fresh engine starts with its full allowance, so the first three calls pass however quickly
    // they follow each other.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(replies[i].status, 200) << i << " of the first three";
    std::size_t refused = 0;
    for (const auto& reply : replies) {
        if (reply.status == 200) continue;
        ++refused;
        EXPECT_EQ(reply.status, 429);
        EXPECT_EQ(reply.header("Retry-After"), "1");
        EXPECT_EQ(json::parse(reply.body)["error"]["code"], -32097);
    }
    // At most the three of the bucket and three a second since: the rest refused.
    EXPECT_GE(refused, std::min<std::size_t>(7, static_cast<std::size_t>(7 - 3 * seconds - 1)));
    EXPECT_GT(refused, 0u) << "the ten calls took " << seconds << " s";
    EXPECT_EQ(net.jito_rate_limited_calls(), refused);
    // The first engine has just used up its allowance, so a shared one would refuse this call.
    EXPECT_EQ(call(1).status, 200) << "the second engine has a budget of its own";

    // Zero switches the limit off at once, even for an engine that has run out: five calls in a
    // row then pass, more than three a second would let through.
    net.set_jito_calls_per_second(0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(call(0).status, 200);

    // The ids are invented, so the fake knows none of them. An unknown bundle is answered with
    // null in its place, while a list that is too long is refused as a whole.
    const auto statuses = [&](std::size_t ids) {
        json list = json::array();
        for (std::size_t i = 0; i < ids; ++i) list.push_back("bundle-" + std::to_string(i));
        return post(net.jito().url() + "/api/v1/getBundleStatuses", "getBundleStatuses", json::array({list}));
    };
    EXPECT_EQ(statuses(5)["result"]["value"], json(std::vector<json>(5, nullptr)));
    EXPECT_EQ(statuses(6)["error"]["code"], -32602);
}

// ---- simulation and landing --------------------------------------------------------------------

TEST(FakeNetwork, BundleSimulatesPerTransactionAndLandsOnceAcrossEngines) {
    FakeNetwork net(FakeNetworkOptions{.jito_engines = 2});
    const auto blockhash = net.current_blockhash();
    const auto first = transaction(blockhash, {}, "first");
    const auto second = transaction(blockhash, {}, "second");
    // Simulation takes the transactions in base64, whereas the submission further down sends the
    // same ones in base58.
    const json encoded = {base64(first), base64(second)};

    // Scripted: the first simulation of the second transaction fails in kProgram's instruction.
    net.script_execution(fakes::with_signature(second.signatures[0].to_base58()),
                         {Execution{.units_consumed = 900, .failure = ProgramFailure{kProgram, 6002}}});
    net.set_execution(fakes::invoking(kProgram), Execution{.units_consumed = 1200000});

    auto failed = post(net.rpc().url(), "simulateBundle", json::array({{{"encodedTransactions", encoded}}}));
    const auto& failure = failed["result"]["value"]["summary"]["failed"];
    EXPECT_EQ(failure["tx_signature"], second.signatures[0].to_base58());
    // 6002 is 0x1772 in hexadecimal. The failing instruction is number 1, since the compute-unit
    // limit is number 0.
    EXPECT_EQ(failure["error"]["TransactionFailure"][1], "Error processing Instruction 1: custom program error: 0x1772");

    // The very same request again: the script is spent, so both transactions now run with the
    // standing 1,200,000 units.
    auto clean = post(net.rpc().url(), "simulateBundle", json::array({{{"encodedTransactions", encoded}}}));
    EXPECT_EQ(clean["result"]["value"]["summary"], "succeeded");
    ASSERT_EQ(clean["result"]["value"]["transactionResults"].size(), 2u);
    EXPECT_EQ(clean["result"]["value"]["transactionResults"][1]["unitsConsumed"], 1200000);
    ASSERT_EQ(net.simulated_bundles().size(), 2u);
    // The first index picks the second simulation, the second index the second transaction within
    // it. Records keep both the order of calls and the order inside a bundle.
    EXPECT_EQ(net.simulated_bundles()[1][1].signature(), second.signatures[0].to_base58());

    // Each count is the number of polls answered with the earlier state: one poll for which the
    // bundle is still unknown, and one for which a signature is just processed.
    net.set_pace({.bundle_pending_polls = 1, .signature_processed_polls = 1});
    const json base58 = {platform::base58_encode(first.serialize()), platform::base58_encode(second.serialize())};
    const auto id_a = post(net.jito(0).url() + "/api/v1/bundles", "sendBundle", json::array({base58}))["result"];
    const auto id_b = post(net.jito(1).url() + "/api/v1/bundles", "sendBundle", json::array({base58}))["result"];
    ASSERT_TRUE(id_a.is_string());
    // The id depends on the bundle and not on the engine, so a caller that sends to several
    // engines can follow one id. Both submissions are counted, but the bundle lands once.
    EXPECT_EQ(id_a, id_b);
    EXPECT_EQ(net.landed_bundles().size(), 1u);
    EXPECT_EQ(net.submitted_bundles().size(), 2u);

    // Each call uses up one of the pending polls, so the order of the two expectations below
    // matters.
    const auto poll = [&] {
        return post(net.jito(0).url() + "/api/v1/getBundleStatuses", "getBundleStatuses", json::array({{id_a}}))["result"]["value"][0];
    };
    EXPECT_TRUE(poll().is_null()) << "a fresh bundle is not reported at once";
    EXPECT_EQ(poll()["transactions"], (json{first.signatures[0].to_base58(), second.signatures[0].to_base58()}));

    const solana::RpcClient rpc(net.rpc().url());
    // The all-zero signature belongs to no transaction. Its answer is an empty entry, and the
    // entries stay in the order asked.
    const std::vector<solana::Signature> asked = {second.signatures[0], solana::Signature{}};
    auto statuses = rpc.get_signature_statuses(asked);
    ASSERT_TRUE(statuses) << statuses.error().message;
    ASSERT_TRUE((*statuses)[0]);
    EXPECT_EQ((*statuses)[0]->confirmation_status, "processed");
    EXPECT_FALSE((*statuses)[1]);
    // The second question about the same signature: the one processed poll is used up, so the
    // status has moved on.
    EXPECT_EQ((*rpc.get_signature_statuses(asked))[0]->confirmation_status, "confirmed");
}

TEST(FakeNetwork, WithoutRecordsLandingsStillReachTheListenerOnceAndCallsAndSignaturesAreCounted) {
    // With records off the fake keeps no calls, bundles or server requests, as the checks at the
    // end show, yet counters, landings and the listener go on working.
    FakeNetwork net(FakeNetworkOptions{.jito_engines = 2, .keep_records = false});
    std::vector<std::vector<std::string>> landings;
    // Gets a whole landing at a time: the transactions of a bundle arrive together, a single send
    // as a group of one. Keeping one inner vector per call makes a second notification for the
    // same landing visible.
    net.set_landing_listener([&](const std::vector<fakes::ReceivedTransaction>& landed) {
        std::vector<std::string> signatures;
        for (const auto& t : landed) signatures.push_back(t.signature());
        landings.push_back(signatures);
    });
    const auto bundled = transaction(net.current_blockhash(), {}, "bundled");
    const auto sent = transaction(net.current_blockhash(), {}, "sent");
    const json bundle = json::array({json::array({platform::base58_encode(bundled.serialize())})});
    post(net.jito(0).url() + "/api/v1/bundles", "sendBundle", bundle);
    post(net.jito(1).url() + "/api/v1/bundles", "sendBundle", bundle);
    // Sent without a configuration, in which case the encoding is base58.
    for (int i = 0; i < 2; ++i) post(net.rpc().url(), "sendTransaction", json::array({platform::base58_encode(sent.serialize())}));

    // The same bundle through two engines, the same transaction through one node twice: once each.
    EXPECT_EQ(landings, (std::vector<std::vector<std::string>>{{bundled.signatures[0].to_base58()},
                                                               {sent.signatures[0].to_base58()}}));
    EXPECT_TRUE(net.calls().empty());
    EXPECT_TRUE(net.landed_bundles().empty());
    EXPECT_TRUE(net.rpc().server().requests().empty());
    // The counters are keyed by service and method and count every call, repeats included: two
    // submissions and two sends, though each landed once.
    EXPECT_EQ(net.call_counts(), (std::map<std::string, std::size_t>{{"jito sendBundle", 2}, {"rpc sendTransaction", 2}}));
    EXPECT_EQ(net.received_signature_count(), 2u);  // each transaction's signature once, however often it came
    EXPECT_TRUE(net.landed(sent.signatures[0].to_base58()));
}

TEST(FakeNetwork, BundleWithAFailingTransactionNeverLands) {
    FakeNetwork net;
    // No pending polls, so a bundle that had landed would show up in the first status call. The
    // null below therefore means that it did not land, not that it is still too early.
    net.set_pace({.bundle_pending_polls = 0, .signature_processed_polls = 0});
    const auto tx = transaction(net.current_blockhash());
    net.set_execution(fakes::any_transaction(), Execution{.failure = ProgramFailure{kProgram, 1}});
    const json bundle = json::array({json::array({platform::base58_encode(tx.serialize())})});
    // The engine accepts the bundle and hands out an id all the same. A failing transaction shows
    // only in the bundle never being reported as landed.
    const auto id = post(net.jito().url() + "/api/v1/bundles", "sendBundle", bundle)["result"];
    ASSERT_TRUE(id.is_string());
    EXPECT_TRUE(post(net.jito().url() + "/api/v1/getBundleStatuses", "getBundleStatuses", json::array({{id}}))["result"]["value"][0].is_null());
    EXPECT_FALSE(net.landed(tx.signatures[0].to_base58()));
    EXPECT_TRUE(net.landed_bundles().empty());
}

TEST(FakeNetwork, SimulateTransactionHonoursItsConfig) {
    FakeNetwork net;
    solana::Hash unknown;
    // A blockhash the network never issued. The same transaction is simulated three times below,
    // and what changes each time is the configuration or the network's state.
    unknown.bytes.fill(4);
    const auto tx = transaction(unknown);
    net.set_default_units(4321);
    const solana::RpcClient rpc(net.rpc().url());

    solana::SimulateTransactionConfig replace;
    // The node puts in a blockhash of its own, so the unknown one no longer matters and the
    // simulation reports the default units.
    replace.replace_recent_blockhash = true;
    auto replaced = rpc.simulate_transaction(tx, replace);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_FALSE(replaced->err);
    EXPECT_EQ(replaced->units_consumed, 4321u);

    // The call itself succeeds and the refusal sits inside its result, so both levels have to be
    // checked: first that there is an answer, then that the answer carries an error.
    auto kept = rpc.simulate_transaction(tx, {});
    ASSERT_TRUE(kept) << kept.error().message;
    ASSERT_TRUE(kept->err);
    EXPECT_EQ(kept->err->to_string(), "BlockhashNotFound");

    // Makes the blockhash valid before the scripted failure is tried. Otherwise the blockhash
    // would be refused again and the program's error would not be reached.
    net.accept_blockhash(unknown);
    net.script_execution(fakes::any_transaction(), {Execution{.failure = ProgramFailure{kProgram, 6001}}});
    auto failing = rpc.simulate_transaction(tx, {});
    ASSERT_TRUE(failing) << failing.error().message;
    ASSERT_TRUE(failing->err);
    EXPECT_EQ(failing->err->custom_program_error_code(), 6001u);
    // The index and code come from the program's failure in the second instruction; 6001 is
    // 0x1771, the form in which the last log line gives it.
    EXPECT_EQ(failing->err->instruction_index(), 1u);
    ASSERT_TRUE(failing->logs);
    EXPECT_THAT(failing->logs->back(), HasSubstr("failed: custom program error: 0x1771"));
}

// No runtime answers more units than a transaction's limit: its limit instruction's, else 200,000
// per instruction of a program that is not built in and 3,000 per built-in one. A consumption
// scripted above it exhausts the budget.
TEST(FakeNetwork, UnitsNeverExceedTheTransactionsLimit) {
    FakeNetwork net;
    const solana::RpcClient rpc(net.rpc().url());
    const solana::Instruction call{kProgram, {solana::AccountMeta::writable(payer().pubkey(), true)}, {3}};
    // The instructions are used exactly as given, without a limit being added, because the default
    // limit is part of what is tested.
    const auto signed_transaction = [&](std::vector<solana::Instruction> ixs) {
        auto message = solana::compile_v0_message(payer().pubkey(), ixs, {}, net.current_blockhash());
        EXPECT_TRUE(message) << message.error().message;
        return signed_with(*message);
    };
    // Calls the system program, which is built in and so adds 3,000 units to the default limit
    // instead of 200,000.
    const auto transfer = solana::system_transfer(payer().pubkey(), key("recipient"), 5);
    struct Case {
        std::string name;
        std::vector<solana::Instruction> instructions;
        // When empty, the network's default of 150,000 units applies, as the first case shows.
        // That default is trimmed to fit a smaller limit and causes no error, unlike a scripted
        // amount.
        std::optional<std::uint64_t> scripted;
        std::uint64_t units;
        std::string error;  // "" when it runs clean
    };
    // One call allows 200,000 units: 200,000 pass, while 200,001 are reported as 200,000 with an
    // error. Two calls allow 400,000. A lone transfer allows 3,000, so the default 150,000 is
    // trimmed to that. A limit instruction replaces the sum: with 1,000 set, 1,001 fails, and
    // because the limit is instruction 0 the error names instruction 1. A requested limit of
    // 2,000,000 counts as 1,400,000, the most a transaction can have, so 1,500,000 is over it.
    const std::vector<Case> cases = {
        {"default units within the default limit", {call}, std::nullopt, 150000, ""},
        {"scripted units at the default limit", {call}, 200000, 200000, ""},
        {"scripted units above the default limit", {call}, 200001, 200000,
         R"({"InstructionError":[0,"ComputationalBudgetExceeded"]})"},
        {"default units above a transfer's limit", {transfer}, std::nullopt, 3000, ""},
        {"two programs' default limit", {call, call}, 400000, 400000, ""},
        {"an explicit limit", {solana::set_compute_unit_limit(1000), call}, 1001, 1000,
         R"({"InstructionError":[1,"ComputationalBudgetExceeded"]})"},
        {"an explicit limit above the largest", {solana::set_compute_unit_limit(2'000'000), call}, 1'500'000, 1'400'000,
         R"({"InstructionError":[1,"ComputationalBudgetExceeded"]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tx = signed_transaction(c.instructions);
        if (c.scripted) {
            // Cases with the same instructions can have the same signature. The script holds one
            // execution, which the simulation below uses up, so nothing carries over to the next
            // case.
            net.script_execution(fakes::with_signature(tx.signatures[0].to_base58()),
                                 {Execution{.units_consumed = *c.scripted}});
        }
        auto reply = post(net.rpc().url(), "simulateTransaction",
                          json::array({base64(tx), json::object({{"encoding", "base64"}})}));
        const auto& value = reply["result"]["value"];
        EXPECT_EQ(value["unitsConsumed"], c.units);
        // Compares the serialized error, so a clean run has to give a JSON null and a failure its
        // exact structure.
        EXPECT_EQ(value["err"].dump(), c.error.empty() ? "null" : c.error);
        if (!c.error.empty()) {
            EXPECT_THAT(value["logs"].back().get<std::string>(), HasSubstr("Computational budget exceeded"));
        }
    }
}

// On the runtime a sent transaction that fails still lands, failed, and pays its fee, as on the
// chain; a bundle with a failing transaction pays nothing, its passing transaction included.
TEST(FakeNetwork, OnTheRuntimeAFailedSendPaysItsFeeAndAFailedBundleNothing) {
    if (!fakes::LiteSvmRuntime::available()) GTEST_SKIP() << "LiteSVM is not installed";
    FakeNetwork net(FakeNetworkOptions{.runtime = true});
    // Nothing is held back by polling, so what the test reads after each submission is the final
    // outcome.
    net.set_pace({.bundle_pending_polls = 0, .signature_processed_polls = 0});
    constexpr std::uint64_t kSeeded = 1'000'000'000;
    // Gives the payer a known balance to start from, so that the fees can be checked to the
    // lamport.
    net.set_account(payer().pubkey(), fakes::ChainAccount{solana::kSystemProgramId, {}, kSeeded});
    const std::array<std::uint8_t, 8> kFails{1, 2, 3, 4, 5, 6, 7, 8};
    net.set_program(kProgram, {fakes::StandInAction{.discriminator = kFails, .fail = 6001}});
    // A limit of 100,000 units at 1,000 micro-lamports: a priority fee of 100 lamports.
    const auto signed_call = [&](bool fails, std::uint8_t salt) {
        // The eight bytes decide whether the call fails: setting the first from 1 to 0 breaks the
        // match. The salt follows them, so it leaves the outcome alone and still gives each
        // transaction its own signature.
        platform::Bytes data(kFails.begin(), kFails.end());
        if (!fails) data[0] = 0;
        data.push_back(salt);
        const std::vector<solana::Instruction> ixs{
            solana::set_compute_unit_limit(100'000), solana::set_compute_unit_price(1'000),
            solana::Instruction{kProgram, {solana::AccountMeta::writable(payer().pubkey(), true)}, data}};
        auto message = solana::compile_v0_message(payer().pubkey(), ixs, {}, net.current_blockhash());
        EXPECT_TRUE(message) << message.error().message;
        return signed_with(*message);
    };
    const solana::RpcClient rpc(net.rpc().url());

    const auto failing = signed_call(true, 1);
    // The send succeeds although the program fails: the node returns the signature once it has
    // taken the transaction, and the outcome has to be looked up separately.
    ASSERT_TRUE(rpc.send_transaction(failing, skip_preflight()));
    EXPECT_TRUE(net.landed(failing.signatures[0].to_base58()));
    // 5,000 lamports is the base fee for one signature and 100 the priority fee, so 999,994,900
    // are left of the 1,000,000,000.
    EXPECT_EQ(net.balance(payer().pubkey()), kSeeded - 5'000 - 100);

    // The passing transaction comes first, so it would already have paid 5,100 lamports by the
    // time the second one fails. The unchanged balance at the end shows that its payment does not
    // stand.
    const json bundle = json::array({json::array({platform::base58_encode(signed_call(false, 2).serialize()),
                                                  platform::base58_encode(signed_call(true, 3).serialize())})});
    ASSERT_TRUE(post(net.jito().url() + "/api/v1/bundles", "sendBundle", bundle)["result"].is_string());
    EXPECT_TRUE(net.landed_bundles().empty());
    EXPECT_EQ(net.balance(payer().pubkey()), kSeeded - 5'000 - 100);
}

// ---- accounts ----------------------------------------------------------------------------------

// The chain holds no live account below its rent-exempt minimum, (128 + data bytes) x 6,960
// lamports: one set with fewer is served with the minimum.
TEST(FakeNetwork, ServesNoAccountBelowRentExemption) {
    FakeNetwork net;
    const solana::RpcClient rpc(net.rpc().url());
    std::vector<solana::Pubkey> addresses;
    for (int i = 0; i < 60; ++i) addresses.push_back(key(fmt::format("table entry {}", i)));
    net.set_lookup_table(key("wide table"), addresses);
    // One lamport is far below what 200 bytes of data need, so the network has to raise the
    // balance rather than serve what was set.
    net.set_account(key("poor"), fakes::ChainAccount{solana::kSystemProgramId, platform::Bytes(200, 1), 1});
    net.set_account(key("rich"), fakes::ChainAccount{solana::kSystemProgramId, {}, 5'000'000'000});
    struct Case {
        std::string name;
        solana::Pubkey address;
        std::uint64_t lamports;
    };
    // A lookup table holds a 56-byte header and 32 bytes per address: for 60 addresses (128 + 56 +
    // 1,920) x 6,960 = 14,643,840 lamports. The 200-byte account needs 328 x 6,960 = 2,282,880.
    // The third has no data and far more than its minimum, so its balance has to come back
    // unchanged.
    const std::vector<Case> cases = {
        {"a table of 60 addresses", key("wide table"), (128 + 56 + 60 * 32) * 6960},
        {"200 bytes set with 1 lamport", key("poor"), (128 + 200) * 6960},
        {"a balance above the minimum", key("rich"), 5'000'000'000},
    };
    // An account without data still pays for 128 bytes: 128 x 6,960 = 890,880. With the 82 bytes
    // of a plain token mint it is 210 x 6,960 = 1,461,600.
    EXPECT_EQ(fakes::rent_exempt_minimum(0), 890'880u);
    EXPECT_EQ(fakes::rent_exempt_minimum(82), 1'461'600u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto account = rpc.get_account_info(c.address);
        // Two levels: the call has to succeed, and the account has to exist.
        ASSERT_TRUE(account && *account);
        EXPECT_EQ((*account)->lamports, c.lamports);
        // The fake's own view has to match what a client is served, so a test that reads balances
        // from it directly sees the raised amount as well.
        EXPECT_EQ(net.account(c.address)->lamports, c.lamports);
    }
}

TEST(FakeNetwork, SeededAccountsReadBackThroughTheRealDecoders) {
    FakeNetwork net;
    const auto table = key("table");
    net.set_lookup_table(table, {key("x"), key("y"), key("z")});
    net.set_token_2022_mint(key("fee mint"), 6, 150);
    const solana::RpcClient rpc(net.rpc().url());  // asks for base64+zstd

    auto table_account = rpc.get_account_info(table);
    ASSERT_TRUE(table_account && *table_account);
    // The order matters as much as the contents, since transactions refer to table entries by
    // index.
    EXPECT_EQ(solana::decode_address_lookup_table((*table_account)->data)->addresses, (std::vector{key("x"), key("y"), key("z")}));

    auto mint = rpc.get_account_info(key("fee mint"));
    ASSERT_TRUE(mint && *mint);
    EXPECT_EQ((*mint)->owner, solana::kToken2022ProgramId);
    // Which decoder fits follows from the owner checked above: the transfer fee is an extension
    // that the Token-2022 program stores after the base mint.
    auto fee = solana::decode_token_2022_mint((*mint)->data)->transfer_fee_config();
    ASSERT_TRUE(fee);
    EXPECT_EQ(fee->newer_transfer_fee.transfer_fee_basis_points, 150);

    // A missing account is a successful call with an empty result, not an error. Dereferencing the
    // outer result reaches that inner, empty one.
    EXPECT_FALSE(*rpc.get_account_info(key("nothing here")));

    // Other encodings as a client may ask for them.
    const auto base64 = post(net.rpc().url(), "getAccountInfo", json::array({table.to_base58(), json::object({{"encoding", "base64"}})}));
    EXPECT_EQ(base64["result"]["value"]["data"][1], "base64");
    // Without a configuration the encoding is base58, which a node offers for at most 128 bytes of
    // data. This table has 56 + 3 x 32 = 152.
    const auto base58 = post(net.rpc().url(), "getAccountInfo", json::array({table.to_base58()}));
    EXPECT_EQ(base58["error"]["code"], -32602) << "a table is too long for base58";
}

// ---- scripted behaviour ------------------------------------------------------------------------

TEST(FakeNetwork, ScriptsRunInOrderThenTheStandingAct) {
    FakeNetwork net;
    // Answered calls get all the time a loaded machine may need; only the silent one is cut short.
    const solana::RpcClient rpc(net.rpc().url(), solana::Commitment::finalized, 30s);
    // Just the call that never gets an answer goes through this client. With the 30-second one the
    // test would wait out the full time.
    const solana::RpcClient impatient(net.rpc().url(), solana::Commitment::finalized, 300ms);
    // Each call of the method takes the next act from the list. The calls below have to stay in
    // this order, since each one expects the reply at its own position.
    net.rpc().script("getLatestBlockhash",
                     {Act::own_answer(), Act::rpc_error(-32005, "node is behind"), Act::garbage(), Act::status(503),
                      Act::never_answer()});
    // Takes over once the five scripted acts are used up, in place of the fake's own answer.
    net.rpc().set_standing("getLatestBlockhash", Act::value({{"blockhash", key("fixed").to_base58()}, {"lastValidBlockHeight", 1}}));

    EXPECT_TRUE(rpc.get_latest_blockhash());
    EXPECT_EQ(rpc.get_latest_blockhash().error().message, "RPC response error -32005: node is behind");
    EXPECT_THAT(rpc.get_latest_blockhash().error().message, HasSubstr("not a JSON-RPC object"));
    EXPECT_THAT(rpc.get_latest_blockhash().error().message, HasSubstr("503"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(impatient.get_latest_blockhash());
    // The bound is 10 ms under the client's time-out, which leaves room for timer rounding while
    // still ruling out an early failure.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms) << "the silent call ran into the client's time-out";
    auto standing = rpc.get_latest_blockhash();
    ASSERT_TRUE(standing) << standing.error().message;
    EXPECT_EQ(standing->blockhash.to_base58(), key("fixed").to_base58());
    // Five scripted calls and one standing one. The call that was never answered is recorded too.
    EXPECT_EQ(net.rpc().calls("getLatestBlockhash").size(), 6u);

    // A filter narrows a script to some calls: here one address, twice.
    net.set_mint(key("mint"));
    net.rpc().script("getAccountInfo", fakes::times(2, Act::rpc_error(-32000, "busy")),
                     fakes::param_is(0, key("mint").to_base58()));
    // The filter compares the first parameter, so this call is not touched by the script and does
    // not use up one of its two errors. Its answer is the fake's own: no such account.
    EXPECT_TRUE(*rpc.get_account_info(key("other")) == std::nullopt);
    EXPECT_FALSE(rpc.get_account_info(key("mint")));
    EXPECT_FALSE(rpc.get_account_info(key("mint")));
    // The third call for the mint: both scripted errors are spent, and the real account is served.
    EXPECT_TRUE(rpc.get_account_info(key("mint")));

    // A decision per call, free to look at the fake itself.
    net.rpc().set_standing("getSlot", Act::decided_by([&net](const fakes::Call&) {
        return net.rpc().calls("getSlot").size() < 2 ? Act::rpc_error(-32004, "slot skipped") : Act::own_answer();
    }));
    EXPECT_EQ(post(net.rpc().url(), "getSlot", json::array())["error"]["code"], -32004);
    EXPECT_TRUE(post(net.rpc().url(), "getSlot", json::array())["result"].is_number_unsigned());

    // Delays the answer without changing it, so the body checked below is still the one the fake
    // gives by itself.
    net.tip_floor().script("/jito-floor", Act::own_answer().after(200ms));
    const platform::HttpClient http;
    const auto asked = std::chrono::steady_clock::now();
    auto floor = http.get(net.tip_floor().url() + "/jito-floor", 30s);
    ASSERT_TRUE(floor);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 190ms);
    EXPECT_EQ(json::parse(floor->body)["landed75"], 0.00001);
}

// ---- the signature service ---------------------------------------------------------------------

TEST(FakeNetwork, SignatureServiceAnswersPerRequestWithDecodableReplies) {
    FakeNetwork net;
    // The reply is stored under both the request address and the type. The two numbers come back
    // below as the epoch and the count of proof hashes.
    net.set_signature_reply("Request111", "Withdrawal", fakes::signature_reply(12, 4));
    net.set_merkle_root_reply(fakes::merkle_root_reply(13));
    const common::clients::HalvoraStrategyServicesHelper helper(net.signature_service().url(), std::chrono::seconds(5));
    using Helper = common::clients::HalvoraStrategyServicesHelper;

    // The reply passes through the production helper twice, once to fetch it and once to extract
    // the arguments, which is why the scripted body has to be a well-formed one.
    auto reply = helper.get_signature(Helper::create_withdrawal_signature_query_param("Request111"));
    ASSERT_TRUE(reply) << reply.error().message;
    auto arguments = Helper::extract_arguments_from_signature_response(*reply);
    ASSERT_TRUE(arguments) << arguments.error().message;
    EXPECT_EQ(arguments->current_epoch, 12u);
    EXPECT_EQ(arguments->proof_hashes.size(), 4u);

    // Same address but a swap instead of a withdrawal, for which no reply was set, so the helper
    // reports a failure.
    EXPECT_FALSE(helper.get_signature(Helper::create_swap_signature_query_param("Request111")))
        << "a reply is per request address and type";

    auto root = helper.get_merkle_root();
    ASSERT_TRUE(root) << root.error().message;
    auto root_arguments = Helper::extract_merkle_root_signature_arguments_from_response(*root);
    ASSERT_TRUE(root_arguments) << root_arguments.error().message;
    EXPECT_EQ(root_arguments->epoch, 13u);
    // Both signature queries count, the failed one included. The merkle root was asked for under
    // another path and does not.
    EXPECT_EQ(net.calls(Service::signature, "/intent-signature").size(), 2u);
}

// ---- requests carried out once, blockhashes that move on ------------------------------------------

// A transaction of the bank program's `request` (unique request account fourth) or, for a claim,
// its `invalidate_request` (second), for `unique`; `label` makes each one's signature its own.
solana::VersionedTransaction bank_request(const solana::Hash& blockhash, const solana::Pubkey& unique,
                                          std::string_view label, bool invalidation = false) {
    namespace bank = onchain::halvora_bank;
    using solana::AccountMeta;
    // Both shapes put the payer first as signer and pass the label's address as a readonly
    // account; the label has no other effect on the call.
    solana::Instruction ix{bank::ID, {}, {}};
    if (invalidation) {
        // The unique account is writable in both shapes but in different positions. The network
        // has to find it by the kind of instruction and not at one fixed index.
        ix.accounts = {AccountMeta::writable(payer().pubkey(), true), AccountMeta::writable(unique),
                       AccountMeta::readonly(key(label))};
        ix.data = onchain::start_instruction_data(bank::instruction::InvalidateRequest::kInstructionName);
    } else {
        ix.accounts = {AccountMeta::writable(payer().pubkey(), true), AccountMeta::readonly(key(label)),
                       AccountMeta::readonly(key("vault")), AccountMeta::writable(unique)};
        ix.data = bank::instruction::request_instruction_data();
    }
    // Puts the bank's instruction at index 1, the number that the refusals in the test below name.
    const std::vector<solana::Instruction> ixs = {solana::set_compute_unit_limit(1400000), ix};
    auto message = solana::compile_v0_message(payer().pubkey(), ixs, {}, blockhash);
    EXPECT_TRUE(message) << message.error().message;
    return signed_with(*message);
}

TEST(FakeNetwork, ARequestIsCarriedOutOnceAndEveryLaterExecutionIsRefusedWith6011) {
    // Rotation is off, so the blockhash stays the one all four transactions are built on, and they
    // differ just in accounts and instruction.
    FakeNetwork net(FakeNetworkOptions{.blockhash_rotation = std::nullopt});
    const solana::RpcClient rpc(net.rpc().url());
    const auto unique = key("unique request account");
    const auto blockhash = net.current_blockhash();
    const auto first = bank_request(blockhash, unique, "first");
    const auto again = bank_request(blockhash, unique, "again");
    const auto claim = bank_request(blockhash, unique, "claim", true);
    const auto other = bank_request(blockhash, key("another request"), "other");

    // Before the request lands, a second execution simulates clean.
    auto clean = rpc.simulate_transaction(again, {});
    ASSERT_TRUE(clean) << clean.error().message;
    EXPECT_FALSE(clean->err);

    ASSERT_TRUE(rpc.send_transaction(first, skip_preflight()));
    const std::string landed = first.signatures[0].to_base58();
    // Lists the signatures that carried out the request, so a second execution getting through
    // would appear as a second entry.
    EXPECT_EQ(net.carried_out(unique), std::vector<std::string>{landed});

    // Alone, in a bundle simulation and in a submitted bundle, any later execution of the same
    // request (its invalidation too) is refused by the bank program; another request is not.
    const std::string refusal = R"({"InstructionError":[1,{"Custom":6011}]})";
    for (const auto* transaction : {&again, &claim}) {
        auto simulated = rpc.simulate_transaction(*transaction, {});
        ASSERT_TRUE(simulated) << simulated.error().message;
        ASSERT_TRUE(simulated->err);
        EXPECT_EQ(simulated->err->value().dump(), refusal);
    }
    const json encoded = {base64(again)};
    auto bundle_simulation = post(net.rpc().url(), "simulateBundle", json::array({{{"encodedTransactions", encoded}}}));
    EXPECT_EQ(bundle_simulation["result"]["value"]["summary"]["failed"]["error"]["TransactionFailure"][1],
              "Error processing Instruction 1: custom program error: 0x177b");
    auto submitted = post(net.jito().url() + "/api/v1/bundles", "sendBundle",
                          json::array({json::array({platform::base58_encode(again.serialize())})}));
    // As with any failing bundle, the engine still answers with an id. The refusal shows in the
    // signature not having landed.
    EXPECT_TRUE(submitted["result"].is_string()) << submitted.dump();
    EXPECT_FALSE(net.landed(again.signatures[0].to_base58()));
    auto unrelated = rpc.simulate_transaction(other, {});
    ASSERT_TRUE(unrelated);
    EXPECT_FALSE(unrelated->err);
    // Repeated after all the refused attempts: none of them was added to the list.
    EXPECT_EQ(net.carried_out(unique), std::vector<std::string>{landed});

    // The account's signatures name the landing; an account never written names none.
    auto signatures = rpc.get_signatures_for_address(unique, 10);
    ASSERT_TRUE(signatures) << signatures.error().message;
    // Just the landed transaction is in the account's history. The simulations and the refused
    // bundle named the same account but left no trace there.
    ASSERT_EQ(signatures->size(), 1u);
    EXPECT_EQ((*signatures)[0].signature, first.signatures[0]);
    EXPECT_FALSE((*signatures)[0].err);
    auto none = rpc.get_signatures_for_address(key("never written"), 10);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // An old landing leaves the recent status cache; the history still knows it.
    for (int i = 0; i < 301; ++i) net.issue_blockhash();
    const solana::Signature asked[] = {first.signatures[0]};
    // Asked without the history, an old signature looks exactly like one that never landed: the
    // entry is empty. A caller must not take that as proof that nothing happened.
    auto recent = rpc.get_signature_statuses(asked);
    ASSERT_TRUE(recent);
    EXPECT_FALSE(recent->front());
    auto history = rpc.get_signature_statuses_with_history(asked);
    ASSERT_TRUE(history) << history.error().message;
    ASSERT_TRUE(history->front());
    EXPECT_FALSE(history->front()->err);
}

TEST(FakeNetwork, BlockhashesMoveOnWithTheClockAndStayValid) {
    EXPECT_EQ(FakeNetworkOptions{}.blockhash_rotation, 400ms);
    // The clock function and the test share this time point, so the test moves time forward by
    // changing it, without sleeping. Time stands still between the changes, however slow the
    // machine is.
    auto now = std::make_shared<platform::MonotonicClock::time_point>(platform::MonotonicClock::now());
    FakeNetwork net(FakeNetworkOptions{.blockhash_rotation = 400ms, .clock = [now] { return *now; }});
    const solana::RpcClient rpc(net.rpc().url());
    // Asking for the blockhash is what makes a change visible here: the clock is moved first and
    // the new value is read through the node like any client would.
    const auto latest = [&] {
        auto answered = rpc.get_latest_blockhash();
        EXPECT_TRUE(answered) << answered.error().message;
        return answered ? answered->blockhash : solana::Hash{};
    };
    const auto first = latest();
    *now += 399ms;
    // One millisecond short of the period: the blockhash has not changed yet.
    EXPECT_EQ(latest(), first);
    *now += 1ms;
    // Exactly 400 ms after the first one, so the period's end already counts as passed.
    const auto second = latest();
    EXPECT_NE(second, first);
    // A long quiet spell issues one new blockhash, not one per period missed.
    *now += 2000ms;
    const auto third = latest();
    EXPECT_NE(third, second);
    // 2,000 ms are five periods, but asking again gives the same blockhash: the missed ones are
    // not made up for one call at a time.
    EXPECT_EQ(latest(), third);
    // Transactions on the earlier blockhashes still land.
    EXPECT_TRUE(rpc.send_transaction(transaction(first, {}, "on the first"), skip_preflight()));
    EXPECT_TRUE(rpc.send_transaction(transaction(second, {}, "on the second"), skip_preflight()));
}

}  // namespace
