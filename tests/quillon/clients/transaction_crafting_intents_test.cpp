// The intent transactions the crafting client builds (request-swap, withdrawal, invalidation,
// sweep), checked against transactions built independently with @solana/web3.js and
// @solana/spl-token (tools/gen_intent_vectors.js): each built transaction is decoded from its
// wire bytes, its lookup tables resolved, its signature verified, and every instruction's
// program, accounts with flags and data compared.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clients/zorvex_quote_client.hpp"
#include "onchain/halvora_bank.hpp"
#include "onchain/halvora_implementation_1.hpp"
#include "onchain/known_addresses.hpp"
#include "platform/codec.hpp"
#include "quillon/clients/transaction_crafting_client.hpp"
#include "solana/lookup_table.hpp"
#include "solana/programs.hpp"
#include "tests/quillon/clients/reference_chain.hpp"
#include "fakes/fake_network.hpp"
#include "fakes/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/transaction_export.hpp"

namespace {

using namespace std::chrono_literals;
using common::shared_structs::bridge_program_pda::BridgeDepositRequestPda;
using quillon::clients::TransactionCraftingClient;
using quillon::helpers::solana_helpers::MerkleProofSeed;
using quillon_test::fail_blockhash;
using quillon_test::reference_blockhash;
using quillon_test::reference_chain;
using fakes::Act;
using fakes::ChainAccount;
using fakes::FakeNetwork;
using solana::AddressLookupTableAccount;
using solana::Instruction;
using solana::Pubkey;
using fakes::FakeHttpServer;
using fakes::FakeReply;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// The vectors are read once, on first use, and live until the process ends, so helpers can hand
// out references into them. A missing or malformed file makes the parse throw, which fails the
// test that asked first instead of yielding empty data.
const nlohmann::json& vectors() {
    static const nlohmann::json parsed = [] {
        std::ifstream in(std::string(QUILLON_TEST_DATA) + "/quillon/intent_transactions.json");
        return nlohmann::json::parse(in);
    }();
    return parsed;
}

// Returns a reference into `cases`, so the array must outlive it; callers pass parts of vectors(),
// which do. An unknown name throws rather than returning an empty case, so a misspelt name cannot
// turn a test into one that checks nothing.
const nlohmann::json& named(const nlohmann::json& cases, std::string_view name) {
    for (const auto& c : cases) {
        if (c.at("name") == name) return c;
    }
    throw std::runtime_error("no reference case " + std::string(name));
}

// These two helpers unwrap the decoded value without looking at the error, so they are for fixture
// text only: a key must be base58 of exactly 32 bytes and data must be valid hex. Tests that need
// a bad address pass the raw text to the client instead.
Pubkey pubkey(const nlohmann::json& text) { return *Pubkey::from_base58(text.get<std::string>()); }
platform::Bytes hex(const nlohmann::json& text) { return *platform::hex_decode(text.get<std::string>()); }
std::string request_account_text() { return vectors().at("request_account"); }

// Keeps the order of instructions and accounts and repeats an account as often as the vector lists
// it, because the result is compared element by element with what the client built.
std::vector<Instruction> instructions_of(const nlohmann::json& transaction) {
    std::vector<Instruction> out;
    for (const auto& ix : transaction.at("instructions")) {
        Instruction instruction{pubkey(ix.at("program_id")), {}, hex(ix.at("data"))};
        for (const auto& meta : ix.at("accounts")) {
            instruction.accounts.push_back({pubkey(meta.at("pubkey")), meta.at("is_signer"), meta.at("is_writable")});
        }
        out.push_back(std::move(instruction));
    }
    return out;
}

AddressLookupTableAccount table_of(const nlohmann::json& table) {
    AddressLookupTableAccount out{pubkey(table.at("key")), {}};
    for (const auto& address : table.at("addresses")) out.addresses.push_back(pubkey(address));
    return out;
}

// Table order is kept as listed. It matters where the tests compare it with the `lookup_tables` of
// a built transaction, which expects the configured table ahead of the aggregator's.
std::vector<AddressLookupTableAccount> tables_of(const nlohmann::json& transaction) {
    std::vector<AddressLookupTableAccount> out;
    for (const auto& table : transaction.at("tables")) out.push_back(table_of(table));
    return out;
}

// A message grants each key the union of what its instructions ask for it (and the payer signs
// and writes), so that is what decoding a transaction gives back.
std::vector<Instruction> as_granted_by_message(std::vector<Instruction> instructions, const Pubkey& payer) {
    // Two passes are needed because a later instruction can raise the rights of an account used
    // earlier. If instruction 0 takes key K read-only and instruction 2 takes it writable, the
    // first pass records K as writable and the second writes that back into both. Seeding the
    // payer makes it signer and writable even where an instruction asks for neither.
    std::map<Pubkey, solana::AccountMeta> granted{{payer, {payer, true, true}}};
    for (const auto& ix : instructions) {
        for (const auto& meta : ix.accounts) {
            // A key seen for the first time starts with neither right; a key already present keeps
            // what it has, since try_emplace leaves an existing entry alone. The flags are then
            // only ever switched on, so the order of the instructions does not change the result.
            auto& g = granted.try_emplace(meta.pubkey, solana::AccountMeta{meta.pubkey, false, false}).first->second;
            g.is_signer = g.is_signer || meta.is_signer;
            g.is_writable = g.is_writable || meta.is_writable;
        }
    }
    // `at` cannot throw here, because the first pass entered every account of the same
    // instructions. Program ids are not entered on their own account, only when they also appear
    // in an account list.
    for (auto& ix : instructions) {
        for (auto& meta : ix.accounts) meta = granted.at(meta.pubkey);
    }
    return instructions;
}

// What the tests built, for the web3.js checker (tools/check_solana_tx.js).
test_support::TransactionExport reference_export("intent_transactions_from_cpp.json");

// Decodes `built` as a receiver would and checks it against the reference transaction.
void expect_transaction(const std::string& name, const solana::VersionedTransaction& built,
                        const nlohmann::json& expected) {
    // A fatal assertion in this helper leaves the helper alone, not the test that called it, so a
    // caller's later checks still run. The trace names the case in every failure reported from
    // here.
    SCOPED_TRACE(name);
    // The checks run on the transaction read back from its bytes, not on the object the client
    // returned, so an error in serialization shows up as well as one in building.
    auto decoded = solana::VersionedTransaction::deserialize(built.serialize());
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->signatures.size(), 1u);
    EXPECT_TRUE(decoded->verify_signatures());
    EXPECT_EQ(decoded->message.version, solana::MessageVersion::V0);
    EXPECT_EQ(decoded->message.account_keys.front().to_base58(), vectors().at("keeper_pubkey"));
    EXPECT_EQ(decoded->message.recent_blockhash, reference_blockhash());
    // Lookups are resolved with the reference's tables rather than those the client reports, so a
    // wrong table key or a wrong index gives different accounts and fails the comparison below.
    const auto tables = tables_of(expected);
    auto instructions = solana::decompile_message(decoded->message, tables);
    ASSERT_TRUE(instructions) << instructions.error().message;
    // Decoding can only recover the rights the whole message grants, so the expected instructions
    // are widened the same way first. Comparing with the plain vectors would fail whenever two
    // instructions ask different rights for one account.
    EXPECT_EQ(*instructions, as_granted_by_message(instructions_of(expected), pubkey(vectors().at("keeper_pubkey"))));
    // Not byte for byte: web3.js orders the message's keys by first use, our compiler by key bytes
    // (both valid). Which keys are static and which come from tables is the same rule, so the size is.
    EXPECT_EQ(built.wire_size(), expected.at("size").get<std::size_t>());
    // Reached once the transaction has decoded and its lookups have resolved. The EXPECT checks
    // above do not stop it, so a transaction that differs from its reference is still exported
    // under its name, next to the expected instructions.
    reference_export.add({{"name", name},
                          {"transaction", platform::base64_encode(built.serialize())},
                          {"tables", expected.at("tables")},
                          {"instructions", expected.at("instructions")}});
}

onchain::SwapRequest swap_request(const nlohmann::json& c) {
    return *onchain::SwapRequest::decode(hex(c.at("swap_request")));
}

onchain::WithdrawalRequest withdrawal_request(const nlohmann::json& c) {
    return *onchain::WithdrawalRequest::decode(hex(c.at("withdrawal_request")));
}

common::shared_structs::quote::ZorvexQuoteResponse quote() {
    return *common::shared_structs::quote::read_quote_response(vectors().at("quote").dump());
}

BridgeDepositRequestPda deposit_record(const nlohmann::json& c) {
    return *common::shared_structs::bridge_program_pda::read_bridge_deposit_request_pda(
        platform::json::Value::parse(c.at("deposit").dump()));
}

// A failure's whole text, or, for a failed blockhash fetch, its start and the node's own text.
void expect_failure(const std::string& text, const std::string& expected, bool prefix) {
    // A prefix match still requires the node's message somewhere in the text, so an error that
    // kept its context but lost the cause would fail. The wording between the two parts is left
    // open.
    if (prefix) {
        EXPECT_THAT(text, StartsWith(expected));
        EXPECT_THAT(text, HasSubstr("node is behind"));
    } else {
        EXPECT_EQ(text, expected);
    }
}

// The text names no mint, so when two mints fail the same words appear twice. The failure tests
// append it to whatever context the tested method adds.
constexpr std::string_view kMintReadsExhausted = "Failed to get solana token mint's program id after max retries";

// Each test gets a fresh fixture, so scripted replies, removed accounts and recorded calls do not
// carry over from test to test. They do carry over between the cases of one loop, which is why
// several tests compare call counts with a count taken before.
class IntentCraftingTest : public testing::Test {
public:
    void SetUp() override {
        jito.set_default("POST", "/api/v1/getTipAccounts",
                         FakeReply::json(R"({"jsonrpc":"2.0","result":["11111111111111111111111111111112"],"id":1})"));
        for (const auto& mint : vectors().at("mints")) {
            // The owner program comes from the vectors, which is what tells one token program's
            // mint from another's; the account data is all zero.
            net.set_account(pubkey(mint.at("mint")), ChainAccount{pubkey(mint.at("program")), platform::Bytes(82, 0)});
        }
        serve_table(vectors().at("configured_table"));
        // The aggregator's reply can name lookup tables beyond the configured one, so every table
        // used by a swap case is put on the chain too. Otherwise the client could not resolve the
        // keys it needs to pack the route.
        for (const auto& c : vectors().at("swaps")) {
            for (const auto& table : c.at("transaction").at("tables")) serve_table(table);
        }
    }

    void serve_table(const nlohmann::json& table) {
        const auto decoded = table_of(table);
        net.set_lookup_table(decoded.key, decoded.addresses);
    }

    // The tables setting is passed on as raw text, so that tests can hand in a malformed list and
    // see where the error comes out.
    quillon::Settings settings(const std::string& rpc_url, const std::string& tables_setting) {
        quillon::AppConfig config;
        config.solana_rpc_url = rpc_url;
        config.solana_address_lookup_table_addresses = tables_setting;
        config.solana_keeper_keypair = vectors().at("keeper_keypair_base58");
        config.jito_rpcs = jito.url();
        return quillon::Settings::from(std::move(config));
    }

    // `keeper` replaces the signer from the settings, which lets a test use an undecodable one
    // while the rest of the configuration stays valid. `quote_client` may be null for tests that
    // never reach the aggregator. The checks are EXPECT, because gtest's fatal assertions need a
    // function returning void.
    TransactionCraftingClient crafting_client(const quillon::Settings& config,
                                              std::shared_ptr<const common::clients::ZorvexQuoteClient> quote_client,
                                              std::optional<solana::KeeperSigner> keeper = std::nullopt) {
        auto reads = quillon::clients::SolanaRpcClient::create({config.solana_rpc_url, config.lookup_tables});
        EXPECT_TRUE(reads) << reads.error().message;
        auto crafting = TransactionCraftingClient::create({keeper.value_or(config.keeper), config.jito_rpcs, nullptr, 5ms},
                                                          *reads, std::move(quote_client));
        EXPECT_TRUE(crafting) << crafting.error().message;
        return *crafting;
    }

    // On the fixture's chain, with the aggregator.
    TransactionCraftingClient client(std::optional<std::string> tables_setting = std::nullopt) {
        // Without an argument the fixture's configured table is used; a given string replaces it
        // unchanged. Creating the client must succeed even with a broken list, since the failure
        // tests expect that error from the craft call.
        const auto config =
            settings(net.rpc().url(), tables_setting.value_or(vectors().at("configured_table").at("key").get<std::string>()));
        return crafting_client(config, std::make_shared<const common::clients::ZorvexQuoteClient>(
                                           common::clients::ZorvexQuoteClient::create(
                                               {aggregator.url(), "internal-key", 64, config.keeper, {}})));
    }

    // On a chain of the test's own, without lookup tables or an aggregator.
    TransactionCraftingClient client_on(FakeNetwork& chain) {
        // A one-character setting cannot decode to a 32-byte key. The errors expected from clients
        // made here come from mint reads and from the deposit record's own fields, not from
        // loading tables.
        return crafting_client(settings(chain.rpc().url(), "T"), nullptr);
    }

    // Call this before the build that should consume the reply. The request tests call it once per
    // build, and cases that fail before asking the aggregator leave it out.
    void reply_with_swap(const nlohmann::json& c) {
        aggregator.script("POST", "/swap-instructions", FakeReply::json(c.at("reply").dump()));
    }

    FakeNetwork net{reference_chain()};
    FakeHttpServer jito;
    FakeHttpServer aggregator;
};

// ==== request-swap transaction

TEST_F(IntentCraftingTest, RequestSwapTransactionsMatchTheReference) {
    auto crafting = client();
    for (const std::string name :
         {"buy the token with USDC", "buy a transfer-fee token with USDC", "sell the token for USDC",
          "sell a transfer-fee token for USDC", "route accounts in the aggregator table",
          "lands at exactly 1231 bytes"}) {
        SCOPED_TRACE(name);
        const auto& c = named(vectors().at("swaps"), name);
        reply_with_swap(c);
        // The server keeps the requests of earlier cases, so the check after the build is for
        // exactly one more than this count. That would catch a retry or a second request for the
        // same swap.
        const std::size_t asked_before = aggregator.requests("POST", "/swap-instructions").size();

        auto built = crafting.craft_request_swap_transaction(swap_request(c), request_account_text(),
                                                             c.at("transfer_fee"), quote());

        ASSERT_TRUE(built) << built.error().message;
        const auto& expected = c.at("transaction");
        // Here each instruction is compared with its own account flags, before packing merges
        // them. The comparison inside expect_transaction sees only the merged rights, so a wrong
        // flag hidden by another instruction is caught here alone.
        EXPECT_EQ(built->instructions, instructions_of(expected));
        EXPECT_EQ(built->lookup_tables, tables_of(expected));  // the configured table, then the aggregator's
        EXPECT_EQ(built->request_data, hex(c.at("fill_data")));
        // Packed for its simulation behind the largest compute-unit limit.
        expect_transaction("swap: " + name, built->transaction, c.at("simulated"));

        // The aggregator was asked for the swap of the fill's user into the vault's output account.
        const auto asked = aggregator.requests("POST", "/swap-instructions");
        // Fatal, because `back()` on the next line needs a request to exist and would otherwise
        // show the body of an earlier case.
        ASSERT_EQ(asked.size(), asked_before + 1);
        const auto body = nlohmann::json::parse(asked.back().body);
        EXPECT_EQ(body.at("userPublicKey"), c.at("user_public_key"));
        EXPECT_EQ(body.at("destinationTokenAccount"), c.at("destination_token_account"));
    }
}

TEST_F(IntentCraftingTest, DelegateFillDropsTheSetupAndSignsForTheVault) {
    const auto& c = named(vectors().at("swaps"), "sell a transfer-fee token for USDC");
    const auto keeper = pubkey(vectors().at("keeper_pubkey"));
    const auto vault = pubkey(vectors().at("vault"));
    reply_with_swap(c);

    // The `true` is what selects the delegate fill: the same call with false or with a vector's
    // own flag takes its shape from that argument, not from the request.
    auto built = client().craft_request_swap_transaction(swap_request(c), request_account_text(), true, quote());

    ASSERT_TRUE(built) << built.error().message;
    ASSERT_EQ(built->instructions.size(), 2u);  // request, swap: no setup
    const auto& request = built->instructions[0];
    EXPECT_EQ(request.program_id, onchain::halvora_bank::ID);
    // Nine accounts belong to the request itself and the other 13 to the fill it carries, 22 in
    // all.
    ASSERT_EQ(request.accounts.size(), 9u + 13u);  // the delegate fill has no keeper input account
    // The bank instruction's data is these eight bytes and nothing more. The fill's own data is
    // not part of it; it is returned separately in `request_data`, whose first eight bytes are
    // checked next.
    EXPECT_EQ(request.data, platform::Bytes(hex("2e65430b4c890cad")));
    EXPECT_EQ(platform::Bytes(built->request_data.begin(), built->request_data.begin() + 8), hex("cb4555e7de493168"));
    // The aggregator's reply named the vault as the swapping user; the keeper signs in its place.
    const auto& swap = built->instructions[1];
    ASSERT_GE(swap.accounts.size(), 2u);
    // Account 1 of the swap must be the keeper as a writable signer. The loop below then makes
    // sure the vault is not left in any other position, where a partial replacement could miss it.
    EXPECT_EQ(swap.accounts[1], (solana::AccountMeta{keeper, true, true}));
    for (const auto& meta : swap.accounts) EXPECT_NE(meta.pubkey, vault);
}

// The size checked is the landed one: the transaction packed again with a compute-unit limit
// first, as the landing bundle carries it. A route that fits only without the limit is refused
// here, so the swap road asks for fewer accounts instead of failing at landing.
TEST_F(IntentCraftingTest, RequestSwapAboveTheSizeLimitIsRefusedWithItsSize) {
    auto crafting = client();
    struct Case {
        std::string name;
        int crafted;  // both sizes as web3.js measures them
        int landed;
    };
    // The compute-unit limit adds 40 bytes in each row, for example 1192 + 40 = 1232. The last row
    // would fit as crafted and is refused only for its landed size. Together with the accepted
    // case that lands at 1231, the rows fix the boundary: 1231 passes and 1232 does not.
    for (const auto& c : std::vector<Case>{{"route accounts in no table", 1762, 1802},
                                           {"exactly 1232 bytes", 1232, 1272},
                                           {"exactly 1231 bytes", 1231, 1271},
                                           {"lands at exactly 1232 bytes", 1192, 1232}}) {
        SCOPED_TRACE(c.name);
        const auto& vector = named(vectors().at("swaps"), c.name);
        // These two checks pin the fixture, so that regenerated vectors cannot quietly move a case
        // away from the boundary it stands for.
        ASSERT_EQ(vector.at("transaction").at("size"), c.crafted);
        ASSERT_EQ(vector.at("landed_size"), c.landed);
        reply_with_swap(vector);

        auto built = crafting.craft_request_swap_transaction(swap_request(vector), request_account_text(), false, quote());

        ASSERT_FALSE(built);
        // The number in the message is the landed size, not the size of the transaction as
        // crafted; for the first row it is 1802, not 1762.
        EXPECT_EQ(built.error().message, "VersionedTransaction too large, transaction size: " + std::to_string(c.landed));
    }
    // The same forty route accounts in a table the aggregator names fit (checked byte for byte in
    // RequestSwapTransactionsMatchTheReference): 708 bytes.
    EXPECT_EQ(named(vectors().at("swaps"), "route accounts in the aggregator table").at("transaction").at("size"), 708);
}

TEST_F(IntentCraftingTest, RequestSwapFailuresKeepTheirCauses) {
    const auto& c = named(vectors().at("swaps"), "buy the token with USDC");
    // `arrange` prepares the servers or the chain before the client exists, and `change` damages
    // the decoded request just before the call. An empty function means the step is skipped, and
    // an empty `tables_setting` means the configured table.
    struct Case {
        std::string name;
        std::function<void(IntentCraftingTest&)> arrange;
        std::string address;
        std::optional<std::string> tables_setting;
        std::function<void(onchain::SwapRequest&)> change;
        std::string error;  // the whole text, or its start when `prefix`
        bool prefix = false;
    };
    const auto request_text = request_account_text();
    const std::vector<Case> cases = {
        {"request address not base58",
         {},
         "0OIl",
         {},
         {},
         "Invalid request account address: invalid base58 character at position 0"},
        {"request address of 31 bytes",
         {},
         "1111111111111111111111111111111",
         {},
         {},
         "Invalid request account address: wrong size of base58 value: expected 32 bytes, got 31"},
        {"token mint text not UTF-8",
         {},
         request_text,
         {},
         [](onchain::SwapRequest& r) { r.token_mint[3] = 0xff; },
         "Invalid String"},
        {"token mint text not an address",
         {},
         request_text,
         {},
         [](onchain::SwapRequest& r) { r.token_mint[0] = '0'; },
         "Failed to craft implementation contract's execute swap instruction due to: Invalid token mint address: "
         "invalid base58 character at position 0"},
        {"aggregator refuses",
         [&](IntentCraftingTest& t) {
             // The status line and the body of the reply must both survive into the error, behind
             // the context added by the client.
             t.aggregator.script("POST", "/swap-instructions", FakeReply::text(400, "route not found"));
         },
         request_text,
         {},
         {},
         "Getting swap from zorvex client failed due to: Failed to deserialize swap-instructions response: "
         "Request failed with status 400 Bad Request: route not found"},
        {"configured table setting with an empty piece",
         [&](IntentCraftingTest& t) { t.reply_with_swap(c); },
         request_text,
         vectors().at("configured_table").at("key").get<std::string>() + ",,",
         {},
         "Invalid address lookup table address: wrong size of base58 value: expected 32 bytes, got 0"},
        {"blockhash unavailable",
         [&](IntentCraftingTest& t) {
             // The swap reply has to be in place, or the build would stop at the aggregator and
             // never get as far as packing, where the blockhash is fetched.
             t.reply_with_swap(c);
             fail_blockhash(t.net, 1, "node is behind");
         },
         request_text,
         {},
         {},
         "Failed to pack request swap transaction due to: ",
         true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.arrange) k.arrange(*this);
        auto crafting = client(k.tables_setting);
        auto request = swap_request(c);
        if (k.change) k.change(request);

        auto built = crafting.craft_request_swap_transaction(request, k.address, false, quote());

        ASSERT_FALSE(built);
        expect_failure(built.error().message, k.error, k.prefix);
    }
}

TEST_F(IntentCraftingTest, ExecuteSwapReadsBothMintProgramsAtOnceAndReportsBothFailures) {
    const auto& c = named(vectors().at("swaps"), "buy the token with USDC");  // input USDC, output the token
    const auto usdc = onchain::kUsdcMint;
    // Several tests rely on the first entry of `mints` being the token that is swapped, withdrawn
    // and swept, so that entry must keep its place.
    const auto token = pubkey(vectors().at("mints")[0].at("mint"));
    const std::string usdc_failure(kMintReadsExhausted);
    struct Case {
        std::string name;
        std::vector<Pubkey> missing;
        std::string error;
    };
    // When both reads fail, the input's cause comes first and the two are joined by " --- ". With
    // one failure the text names only that side.
    const std::vector<Case> cases = {
        {"both",
         {usdc, token},
         "Failed to get input program mint and output program mint due to: " + usdc_failure + " --- " + usdc_failure},
        {"input", {usdc}, "Failed to get input program mint due to: " + usdc_failure},
        {"output", {token}, "Failed to get output program mint due to: " + usdc_failure},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A new chain for each case, since a removed mint would otherwise still be missing in the
        // next one.
        FakeNetwork chain{reference_chain()};
        for (const auto& mint : vectors().at("mints")) {
            chain.set_account(pubkey(mint.at("mint")), ChainAccount{pubkey(mint.at("program")), platform::Bytes(82, 0)});
        }
        for (const auto& mint : k.missing) chain.remove_account(mint);
        const auto crafting = client_on(chain);

        // Calling the instruction builder directly gives the bare error. Through
        // craft_request_swap_transaction the same kind of failure gets a further "Failed to craft
        // implementation contract's execute swap instruction" in front.
        auto fill =
            crafting.craft_execute_swap_instruction(request_account_text(), token.to_base58(), swap_request(c), false);

        ASSERT_FALSE(fill);
        EXPECT_EQ(fill.error().message, k.error);
        if (k.missing.size() == 2) {
            // Eleven reads 100 ms apart each, both mints at once: one after the other, every read
            // of one mint would come before every read of the other (the order tells, where the
            // time taken would also measure the machine's load).
            std::vector<std::string> order;
            for (const auto& call : chain.rpc().calls("getAccountInfo")) order.push_back(call.params.at(0));
            ASSERT_EQ(order.size(), 22u);
            // A set drops repeats, so eleven reads of one mint leave a single entry. One read of
            // the other mint among the first eleven is enough to make two, so the check does not
            // depend on an even alternation.
            const std::set<std::string> first_eleven(order.begin(), order.begin() + 11);
            EXPECT_EQ(first_eleven.size(), 2u) << "one mint was not read until the other gave up";
        }
    }
}

// ==== withdrawal transaction

TEST_F(IntentCraftingTest, WithdrawalTransactionsMatchTheReference) {
    auto crafting = client();
    for (const auto& c : vectors().at("withdrawals")) {
        const std::string name = c.at("name");
        SCOPED_TRACE(name);

        auto built = crafting.craft_request_withdrawal_transaction(withdrawal_request(c), request_account_text());

        ASSERT_TRUE(built) << built.error().message;
        const auto& expected = c.at("transaction");
        EXPECT_EQ(built->instructions, instructions_of(expected));
        EXPECT_EQ(built->lookup_tables, tables_of(expected));  // the configured table alone
        // The whole 256-bit amount, not its low 64 bits.
        EXPECT_EQ(built->request_data, hex(c.at("withdraw_data")));
        EXPECT_EQ(built->request_data.size(), 72u);
        expect_transaction("withdrawal: " + name, built->transaction, c.at("simulated"));

        // Accounts 4 and 5 of `withdraw` (after the request's nine): the temporary vault and its
        // token account for wrapped SOL, the implementation program twice for any other mint.
        ASSERT_EQ(built->instructions.size(), 3u);
        const auto& request = built->instructions[2];
        ASSERT_EQ(request.accounts.size(), 9u + 13u);
        const bool wrapped = name == "wrapped SOL";
        // Comparing the equality with `!wrapped` tests both directions: the implementation program
        // must be there for an ordinary mint and must not be there for wrapped SOL.
        EXPECT_EQ(request.accounts[9 + 4].pubkey == onchain::halvora_implementation_1::ID, !wrapped);
        EXPECT_EQ(request.accounts[9 + 5].pubkey == onchain::halvora_implementation_1::ID, !wrapped);
    }
}

TEST_F(IntentCraftingTest, WithdrawalFailuresKeepTheirCauses) {
    const auto& c = named(vectors().at("withdrawals"), "Token-2022 mint");
    struct Case {
        std::string name;
        std::function<void(IntentCraftingTest&)> arrange;
        std::optional<std::string> tables_setting;
        std::function<void(onchain::WithdrawalRequest&)> change;
        std::string error;
        bool prefix = false;
    };
    // The position in each message is the index of the damaged byte: writing 'O' at index 5 of the
    // token address gives "position 5", and 0xff at index 2 of the recipient gives "byte 2".
    const std::vector<Case> cases = {
        {"recipient text not UTF-8",
         {},
         {},
         [](onchain::WithdrawalRequest& r) { r.recipient_address[2] = 0xff; },
         "invalid UTF-8 sequence at byte 2"},
        {"recipient text not an address",
         {},
         {},
         [](onchain::WithdrawalRequest& r) { r.recipient_address[0] = 'l'; },
         "Invalid withdrawal recipient address: invalid base58 character at position 0"},
        {"token text not an address",
         {},
         {},
         [](onchain::WithdrawalRequest& r) { r.external_token_address[5] = 'O'; },
         "Invalid withdrawal token mint address: invalid base58 character at position 5"},
        {"configured table setting not base58",
         {},
         "0",
         {},
         "Invalid address lookup table address: invalid base58 character at position 0"},
        {"blockhash unavailable",
         [](IntentCraftingTest& t) { fail_blockhash(t.net, 1, "node is behind"); },
         {},
         {},
         "Failed to pack request withdrawal instructions with compute unit limit due to: ",
         true},
        // Last: the mint stays unknown for the rest of this fixture.
        {"mint program unknown",
         [](IntentCraftingTest& t) { t.net.remove_account(pubkey(vectors().at("mints")[0].at("mint"))); },
         {},
         {},
         "Failed to get withdrawal request's mint token program due to: " + std::string(kMintReadsExhausted)},
    };
    // All cases share one chain, so their order matters. A new case belongs before the one that
    // removes the mint, or it would fail on the mint read instead of on its own cause.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.arrange) k.arrange(*this);
        auto crafting = client(k.tables_setting);
        auto request = withdrawal_request(c);
        if (k.change) k.change(request);

        auto built = crafting.craft_request_withdrawal_transaction(request, request_account_text());

        ASSERT_FALSE(built);
        expect_failure(built.error().message, k.error, k.prefix);
    }
}

TEST_F(IntentCraftingTest, WithdrawInstructionLogsItsFailedMintRead) {
    const auto& c = named(vectors().at("withdrawals"), "wrapped SOL");
    net.remove_account(solana::kNativeMintId);
    auto crafting = client();
    // The capture has to exist before the call whose log it checks. The returned error and the
    // logged line put different words in front of the same cause, so the two are checked
    // separately.
    test_support::LogCapture log;

    auto withdraw = crafting.craft_execute_withdrawal_instruction(withdrawal_request(c), request_account_text());

    ASSERT_FALSE(withdraw);
    EXPECT_EQ(withdraw.error().message,
              "Failed to get withdrawal request's mint token program due to: " + std::string(kMintReadsExhausted));
    EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to get solana token mint's program id due to: " +
                                                     std::string(kMintReadsExhausted)));
}

// ==== invalidate-request transaction

TEST_F(IntentCraftingTest, InvalidationMatchesTheReference) {
    const auto& c = vectors().at("invalidation");
    const auto request_account = pubkey(vectors().at("request_account"));
    onchain::BlsSignature signature{};
    const auto bytes = hex(c.at("signature"));
    std::copy(bytes.begin(), bytes.end(), signature.begin());

    // `valid_till` is text in the vectors because a JavaScript number is exact only up to 2^53;
    // stoull reads the full 64-bit range. The signature is passed as a fixed-size array filled
    // from the vector's bytes.
    auto built = client().craft_invalidate_request_transaction(
        request_account_text(), std::stoull(c.at("valid_till").get<std::string>()),
        MerkleProofSeed{MerkleProofSeed::RequestKey{request_account}}, signature);

    ASSERT_TRUE(built) << built.error().message;
    EXPECT_EQ(built->instructions, instructions_of(c.at("transaction")));
    ASSERT_EQ(built->instructions.size(), 2u);
    // `instructions` holds the price and the invalidation only. The compute-unit limit appears
    // just in the packed transaction, which is why that one is compared with the `simulated`
    // vector.
    EXPECT_EQ(built->instructions[0], solana::set_compute_unit_price(200000));
    EXPECT_EQ(built->instructions[1].data.size(), 84u);
    EXPECT_TRUE(built->transaction.message.address_table_lookups.empty());
    // Packed for its simulation behind the largest compute-unit limit, before the price.
    expect_transaction("invalidation", built->transaction, c.at("simulated"));
    EXPECT_EQ(net.rpc().calls("getAccountInfo").size(), 0u);  // no tables, no mints
}

TEST_F(IntentCraftingTest, InvalidationFailures) {
    const auto request_account = pubkey(vectors().at("request_account"));
    const MerkleProofSeed seed{MerkleProofSeed::RequestKey{request_account}};
    auto crafting = client();

    // The first character outside the base58 alphabet is the hyphen at index 3. The address is
    // rejected before the blockhash is needed, so this failure does not depend on the node.
    auto bad_address = crafting.craft_invalidate_request_transaction("not-base58", 1, seed, {});
    ASSERT_FALSE(bad_address);
    EXPECT_EQ(bad_address.error().message, "Invalid request account address: invalid base58 character at position 3");

    fail_blockhash(net, 1, "node is behind");
    auto no_blockhash = crafting.craft_invalidate_request_transaction(request_account_text(), 1, seed, {});
    ASSERT_FALSE(no_blockhash);
    // Invalidation reports a packing failure with the same prefix as the swap transaction, so the
    // prefix alone does not tell a log reader which of the two was being built.
    EXPECT_THAT(no_blockhash.error().message, StartsWith("Failed to pack request swap transaction due to: "));
    EXPECT_THAT(no_blockhash.error().message, HasSubstr("node is behind"));

    // A keeper keypair that does not decode fails the operation, naming no part of it.
    auto broken = crafting_client(settings(net.rpc().url(), vectors().at("configured_table").at("key").get<std::string>()),
                                  nullptr, solana::KeeperSigner::from_base58("3xq"));
    auto undecodable = broken.craft_invalidate_request_transaction(request_account_text(), 1, seed, {});
    ASSERT_FALSE(undecodable);
    EXPECT_THAT(undecodable.error().message, Not(HasSubstr("3xq")));
}

// ==== sweep transaction

TEST_F(IntentCraftingTest, SweepTransactionsMatchTheReference) {
    auto crafting = client();
    for (const auto& c : vectors().at("sweeps")) {
        const std::string name = c.at("name");
        SCOPED_TRACE(name);
        // The simulation reply is scripted before each build with the compute units recorded for
        // that case, so the final transaction can be compared with the reference made for the same
        // case.
        net.rpc().script("simulateTransaction", Act::value(fakes::simulation_value(c.at("units"))));
        const std::size_t simulations_before = net.rpc().calls("simulateTransaction").size();

        auto built = crafting.craft_sweep_transaction(deposit_record(c));

        ASSERT_TRUE(built) << built.error().message;
        EXPECT_EQ(built->custom_error_code, std::nullopt);
        expect_transaction("sweep: " + name, built->transaction, c.at("transaction"));
        // What was simulated: price 200000, then the vault's token-account creation and the sweep.
        const auto simulations = net.rpc().calls("simulateTransaction");
        // One simulation per sweep. The check is fatal because the next step decodes the last
        // recorded call, which would belong to an earlier case if this build had made none.
        ASSERT_EQ(simulations.size(), simulations_before + 1);
        auto simulated = solana::VersionedTransaction::deserialize(
            *platform::base64_decode(simulations.back().params[0].get<std::string>()));
        ASSERT_TRUE(simulated);
        // The simulated transaction goes through the same full check as the final one, so its
        // signature and blockhash must be valid too.
        expect_transaction("sweep simulated: " + name, *simulated, c.at("simulated"));
    }
    // The user-side token account (account 3 of `sweep`): the bank program for wrapped SOL.
    const auto sweeps = instructions_of(named(vectors().at("sweeps"), "wrapped SOL origin mint").at("transaction"));
    EXPECT_EQ(sweeps.back().accounts[3].pubkey, onchain::halvora_bank::ID);
    EXPECT_EQ(sweeps.back().accounts.size(), 13u);
}

TEST_F(IntentCraftingTest, SweepWithACustomProgramErrorReturnsTheSimulatedTransaction) {
    const auto& c = named(vectors().at("sweeps"), "mint of the last 900 pair");
    // The simulation answers with a program error, where 1 is the index of the failing instruction
    // and 6011 the program's own code. The client treats this as a result, not a failure: the call
    // succeeds and hands back 6011 with the transaction that was simulated.
    net.rpc().script("simulateTransaction", Act::value(fakes::simulation_value(
            1234, nlohmann::json::parse(R"({"InstructionError":[1,{"Custom":6011}]})"), std::nullopt)));

    auto built = client().craft_sweep_transaction(deposit_record(c));

    ASSERT_TRUE(built) << built.error().message;
    EXPECT_EQ(built->custom_error_code, 6011u);
    expect_transaction("sweep simulated: " + c.at("name").get<std::string>(), built->transaction, c.at("simulated"));
    EXPECT_EQ(net.rpc().calls("getLatestBlockhash").size(), 1u);  // not packed again
}

TEST_F(IntentCraftingTest, SweepFailures) {
    const auto& c = named(vectors().at("sweeps"), "mint of the last 900 pair");
    const auto token = pubkey(vectors().at("mints")[0].at("mint"));

    {
        SCOPED_TRACE("mint program unknown");
        // The token stays missing on the fixture's chain for the rest of this test. The table of
        // cases below is not affected, since each case builds its own chain.
        net.remove_account(token);
        auto crafting = client();
        test_support::LogCapture log;
        auto built = crafting.craft_sweep_transaction(deposit_record(c));
        ASSERT_FALSE(built);
        const std::string text = "Failed to get solana token mint's program id: " + std::string(kMintReadsExhausted);
        EXPECT_EQ(built.error().message, text);
        // The error code separates a failure that may pass on a later try from one that never
        // will. A failed chain read must not be marked invalid_request; the malformed records
        // below must be.
        EXPECT_NE(built.error().code, platform::ErrorCode::invalid_request) << "a chain read may pass";
        EXPECT_TRUE(log.contains(spdlog::level::err, text));
        EXPECT_EQ(net.rpc().calls("simulateTransaction").size(), 0u);
    }
    struct Case {
        std::string name;
        std::function<void(BridgeDepositRequestPda&)> change;
        std::string error;
    };
    // Every case starts from a record whose sweep mint comes from `origin_chain_mint`. Were a
    // "900" pair already in its metadata, that pair would be read instead and the origin-mint case
    // would not reach its error. An empty address counts as a wrong size, 0 bytes, rather than as
    // a bad character.
    const std::vector<Case> cases = {
        {"mint text not an address",
         [](BridgeDepositRequestPda& d) {
             // The appended pair is the last "900" pair, so it takes precedence over the valid
             // origin mint and its error is reported. In "x0" the x is valid base58 and the 0 at
             // index 1 is not.
             d.additional_metadata.push_back({"900", "x0"});
         },
         "Invalid sweep mint address in additional_metadata \"900\": invalid base58 character at position 1"},
        {"origin mint not an address", [](BridgeDepositRequestPda& d) { d.origin_chain_mint = "0x12"; },
         "Invalid sweep mint address in origin_chain_mint: invalid base58 character at position 0"},
        {"user not an address", [](BridgeDepositRequestPda& d) { d.halvora_user = ""; },
         "Invalid deposit user address in halvora_user: wrong size of base58 value: expected 32 bytes, got 0"},
        {"deposit address not an address", [](BridgeDepositRequestPda& d) { d.user_deposit_address = "I"; },
         "Invalid user deposit address in user_deposit_address: invalid base58 character at position 0"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        FakeNetwork chain{reference_chain()};
        // The wrapped SOL mint is present so that the cases with a bad user or deposit address
        // fail on that field and not on an unreadable mint.
        chain.set_account(solana::kNativeMintId, ChainAccount{solana::kTokenProgramId, platform::Bytes(82, 0)});
        auto deposit = deposit_record(named(vectors().at("sweeps"), "wrapped SOL origin mint"));
        k.change(deposit);
        const auto crafting = client_on(chain);
        auto built = crafting.craft_sweep_transaction(deposit);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().message, k.error);
        EXPECT_EQ(built.error().code, platform::ErrorCode::invalid_request) << "the record's own bytes decide it";
        // A malformed record must be rejected before anything is sent to the node for simulation.
        EXPECT_EQ(chain.rpc().calls("simulateTransaction").size(), 0u);
    }
}

}  // namespace
