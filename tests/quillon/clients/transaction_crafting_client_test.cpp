/*
 * Checks how the crafting client turns instruction lists into signed transactions, how it splits
 * proofs into buffer instructions, and how it obtains and pays tip accounts. Expected values come
 * from a JSON file of reference vectors; the inputs here are hashes of fixed labels, so both sides
 * describe the same transactions. The fixture runs a fake node and a fake tip server: a test
 * queues replies, calls the client, then decodes what it returned and what the node received.
 * Replies must be scripted before the call that consumes them, and call counts are part of the
 * expectations, since they show which packings and simulations took place.
 */
#include "quillon/clients/transaction_crafting_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <limits>
#include <cstdlib>
#include <map>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "onchain/halvora_bank.hpp"
#include "platform/codec.hpp"
#include "solana/programs.hpp"
#include "tests/quillon/clients/reference_chain.hpp"
#include "fakes/fake_network.hpp"
#include "fakes/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/transaction_export.hpp"

namespace solana {
// Readable failures: program, accounts with their flags, data.
void PrintTo(const Instruction& ix, std::ostream* out) {
    *out << ix.program_id.to_base58() << " [";
    // Flags are printed only when set, so two accounts that differ just in a signer or writable
    // bit can be told apart in a failed comparison.
    for (const auto& meta : ix.accounts) {
        *out << meta.pubkey.to_base58() << (meta.is_signer ? " s" : "") << (meta.is_writable ? " w" : "") << ", ";
    }
    *out << "] " << platform::hex_encode(ix.data);
}
}  // namespace solana

namespace {

using namespace std::chrono_literals;
using quillon::clients::RepackResult;
using quillon::clients::TransactionCraftingClient;
using quillon::helpers::solana_helpers::MerkleProofSeed;
using quillon_test::fail_blockhash;
using quillon_test::reference_blockhash;
using quillon_test::reference_chain;
using fakes::Act;
using fakes::FakeNetwork;
using fakes::FakeHttpServer;
using fakes::FakeReply;
using testing::HasSubstr;
using testing::StartsWith;

// Used both to script the fake server and to check the request target, so a client asking any
// other path gets none of the scripted replies.
constexpr std::string_view kTipPath = "/api/v1/getTipAccounts";

// ---- reference vectors (tools/gen_crafting_vectors.js, built with @solana/web3.js)

const nlohmann::json& vectors() {
    // The static local parses the file on the first call and keeps it for the life of the process.
    // That is what lets reference() return references into it without copying.
    static const nlohmann::json parsed = [] {
        std::ifstream in(std::string(QUILLON_TEST_DATA) + "/quillon/crafting_transactions.json");
        return nlohmann::json::parse(in);
    }();
    return parsed;
}

// Finds the case by a linear search and throws for an unknown name, so a misspelled case stops the
// test with that name in the message instead of comparing against something empty.
const nlohmann::json& reference(std::string_view name) {
    for (const auto& c : vectors().at("cases")) {
        if (c.at("name") == name) return c;
    }
    throw std::runtime_error("no reference case " + std::string(name));
}

// Expects valid base58 for a whole key: the decoded value is dereferenced without a check, so the
// vectors file has to hold well-formed addresses.
solana::Pubkey pubkey(const nlohmann::json& text) { return *solana::Pubkey::from_base58(text.get<std::string>()); }

// Rebuilds the instructions in file order, with the accounts of each in file order too. Order
// matters because the comparisons are made on whole vectors, and programs read their accounts by
// position.
std::vector<solana::Instruction> reference_instructions(const nlohmann::json& transaction) {
    std::vector<solana::Instruction> out;
    for (const auto& ix : transaction.at("instructions")) {
        // The data is stored as hex in the vectors; accounts start empty and are filled by the
        // loop below.
        solana::Instruction instruction{pubkey(ix.at("program_id")), {}, *platform::hex_decode(ix.at("data").get<std::string>())};
        for (const auto& meta : ix.at("accounts")) {
            instruction.accounts.push_back({pubkey(meta.at("pubkey")), meta.at("is_signer"), meta.at("is_writable")});
        }
        out.push_back(std::move(instruction));
    }
    return out;
}

// The same labels the generator derives its inputs from.
std::array<std::uint8_t, 32> label(std::string_view text) { return platform::sha256(platform::as_bytes(text)); }
// Uses the 32 hash bytes directly as an address. The same text gives the same key in each run, and
// no private key exists here for it, so such a key can stand in an account list but cannot sign.
solana::Pubkey key(std::string_view text) { return solana::Pubkey{label(text)}; }

// This key and the numbers below are encoded into instructions that are compared with the
// reference vectors. Changing one here without regenerating the vectors makes those comparisons
// fail.
const solana::Pubkey kRequestAccount = key("crafting request account");
constexpr std::uint64_t kEpoch = 7;
constexpr std::uint64_t kValidTill = 1767225600;
constexpr std::uint32_t kLeafIndex = 3;
constexpr std::uint64_t kNewEpoch = 8;

// Hash i depends only on i, so a shorter proof is a prefix of a longer one: proof(3) equals the
// first three hashes of proof(25). Each hash is distinct, which exposes a chunk that starts at the
// wrong index.
std::vector<onchain::Hash32> proof(std::size_t count) {
    std::vector<onchain::Hash32> hashes;
    for (std::size_t i = 0; i < count; ++i) hashes.push_back(label("crafting proof hash " + std::to_string(i)));
    return hashes;
}

// Forty bytes in steps of 7 modulo 256: index 36 gives 252 and index 37 gives 259, which wraps to
// 3. Neighbouring bytes differ, so shifted or truncated data does not compare equal.
platform::Bytes request_data() {
    platform::Bytes data;
    for (int i = 0; i < 40; ++i) data.push_back(static_cast<std::uint8_t>((i * 7) % 256));
    return data;
}

// Fills 64 bytes from two different 32-byte hashes, so a build that swapped or repeated the halves
// would not match the reference.
onchain::BlsPublicKey bls_public_key() {
    onchain::BlsPublicKey key{};
    const auto first = label("crafting bls public key 1");
    const auto second = label("crafting bls public key 2");
    std::copy(first.begin(), first.end(), key.begin());
    std::copy(second.begin(), second.end(), key.begin() + 32);
    return key;
}

const onchain::BlsSignature kBlsSignature = label("crafting bls signature");

// ---- decoding what we built

struct Decoded {
    // The transaction as read back from its wire bytes, not the object the client returned.
    solana::VersionedTransaction transaction;
    // The message's instructions with account indexes and table lookups turned back into full keys
    // and flags, ready to compare with the reference.
    std::vector<solana::Instruction> instructions;
};

// Serializes and parses the transaction before looking at it, so each check made through this
// helper also covers the wire format. Pass the lookup tables the message was built with; the
// default of none suits messages that list all their accounts themselves.
Decoded decode(const solana::VersionedTransaction& built,
               const std::vector<solana::AddressLookupTableAccount>& tables = {}) {
    auto transaction = solana::VersionedTransaction::deserialize(built.serialize());
    EXPECT_TRUE(transaction) << transaction.error().message;
    EXPECT_TRUE(transaction->verify_signatures());
    // One signature means the keeper is the sole signer; an instruction that marked another
    // account as signer would raise the count.
    EXPECT_EQ(transaction->signatures.size(), 1u);
    // A message that loads accounts from a table holds only indexes into it, so the table contents
    // are needed here to recover the addresses.
    auto instructions = solana::decompile_message(transaction->message, tables);
    EXPECT_TRUE(instructions) << instructions.error().message;
    return {std::move(*transaction), std::move(*instructions)};
}

std::string wire_base64(const solana::VersionedTransaction& transaction) {
    return platform::base64_encode(transaction.serialize());
}

// Takes JSON because the wire text is read straight from the recorded parameters of a node call.
// Both decoding steps are dereferenced unchecked, so the text must be a complete transaction.
solana::VersionedTransaction from_base64(const nlohmann::json& wire) {
    return *solana::VersionedTransaction::deserialize(*platform::base64_decode(wire.get<std::string>()));
}

// Every transaction checked against the reference, for `node tools/gen_crafting_vectors.js --check
// <file>`, which decodes each with web3.js, verifies its signature and compares it with the
// reference once more.
test_support::TransactionExport reference_export("crafting_transactions_from_cpp.json");

void export_for_reference_check(std::string_view name, std::size_t index, const solana::VersionedTransaction& transaction,
                                const std::vector<solana::AddressLookupTableAccount>& tables) {
    // The wire form goes out exactly as built, so the external check verifies the same signature
    // and bytes as the expectations here.
    nlohmann::json entry{{"case", name}, {"index", index}, {"wire", wire_base64(transaction)}};
    for (const auto& table : tables) {
        nlohmann::json addresses = nlohmann::json::array();
        for (const auto& address : table.addresses) addresses.push_back(address.to_base58());
        // The first push_back turns the missing entry into an array. A transaction without tables
        // therefore has no "tables" key at all, rather than an empty list.
        entry["tables"].push_back({{"key", table.key.to_base58()}, {"addresses", addresses}});
    }
    reference_export.add(std::move(entry));
}

// Checks one built transaction against reference transaction `index` of case `name`: signed by
// the keeper, paying with the keeper, carrying the fake's blockhash and, once its table lookups
// are resolved, exactly the reference's instructions with their accounts and flags.
void expect_matches(const solana::VersionedTransaction& built, std::string_view name, std::size_t index = 0,
                    const std::vector<solana::AddressLookupTableAccount>& tables = {}) {
    // Names the case and index in each failure below, which matters because many tests share this
    // helper and some call it several times.
    SCOPED_TRACE(std::string(name) + " #" + std::to_string(index));
    const auto decoded = decode(built, tables);
    EXPECT_EQ(decoded.instructions, reference_instructions(reference(name).at("transactions").at(index)));
    EXPECT_EQ(decoded.transaction.message.recent_blockhash, reference_blockhash());
    // On Solana the first account key of a message is the fee payer, so this checks who pays, not
    // just that the keeper appears somewhere.
    EXPECT_EQ(decoded.transaction.message.account_keys.front().to_base58(), vectors().at("keeper_pubkey"));
    // Reached even when an expectation above has failed, since EXPECT does not return; a
    // mismatching transaction is thus exported as well and can be examined outside the test.
    export_for_reference_check(name, index, built, tables);
}

solana::AddressLookupTableAccount reference_table(std::string_view name) {
    const auto& table = reference(name).at("table");
    solana::AddressLookupTableAccount out{pubkey(table.at("key")), {}};
    // Address order has to be kept, because a message refers to table entries by their index.
    for (const auto& address : table.at("addresses")) out.addresses.push_back(pubkey(address));
    return out;
}

// ---- fixtures

std::string tip_reply(const nlohmann::json& result) {
    // The JSON library writes object keys in alphabetical order, so this text begins with "id"
    // although it is listed last here. The log expectations for a reply built by this function
    // depend on that order.
    return nlohmann::json{{"jsonrpc", "2.0"}, {"result", result}, {"id", 1}}.dump();
}

// The pause between tip-account requests for clients built here. One pause follows even a
// successful reply, so a long value would be paid by each test that creates a client.
constexpr std::chrono::milliseconds kFast{5};

quillon::clients::SolanaRpcClientOptions rpc_options(const std::string& rpc_url) {
    return {rpc_url, quillon::LookupTableAddresses::parse("T1")};
}

// Built from the keypair in the vectors, because the fee payer and the keeper's account entries
// have to equal those of the reference transactions.
solana::KeeperSigner keeper_signer() {
    return solana::KeeperSigner::from_base58(vectors().at("keeper_keypair_base58").get<std::string>());
}

// The setting is a comma-separated list that is split here, so tests can pass several URLs or
// empty pieces. Without a floor the client gets a null pointer and reports a tip of 0.
quillon::clients::TransactionCraftingClientOptions crafting_options(
    const std::string& jito_rpcs, std::shared_ptr<quillon::clients::JitoTipFloor> floor = nullptr) {
    return {keeper_signer(), quillon::split_setting_list(jito_rpcs), std::move(floor), kFast};
}

class CraftingTest : public testing::Test {
protected:
    void SetUp() override {
        // Creating a client asks for tip accounts until some arrive, so this default reply must be
        // in place before client() runs. It answers any number of requests with the single account
        // of the reference tip.
        jito.set_default("POST", std::string(kTipPath), FakeReply::json(tip_reply(nlohmann::json::array({reference("tip").at("tip_account")}))));
    }

    // Goes through the real create path, which talks to the tip server but not to the node: the
    // node's call list is still empty when a test begins. The client shares tip_floor with the
    // fixture, so a value stored there later is seen by it.
    TransactionCraftingClient client() {
        auto rpc_client = quillon::clients::SolanaRpcClient::create(rpc_options(net.rpc().url()));
        auto crafting = TransactionCraftingClient::create(crafting_options(jito.url(), tip_floor), *rpc_client, nullptr);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a client.
        EXPECT_TRUE(crafting) << crafting.error().message;
        return *crafting;
    }

    // A client of the given keeper and tip accounts, without a tip-account fetch.
    TransactionCraftingClient assembled(solana::KeeperSigner keeper, std::vector<std::string> tip_accounts) {
        // Calls the constructor directly, which takes the tip accounts as given. This allows lists
        // that create would keep asking about, such as an empty one, and keypairs that do not
        // decode.
        return TransactionCraftingClient(std::move(keeper),
                                         *quillon::clients::SolanaRpcClient::create(rpc_options(net.rpc().url())), nullptr,
                                         std::move(tip_accounts), tip_floor);
    }

    // A new object for each test, so scripted replies and recorded calls do not carry over from
    // one test to the next.
    FakeNetwork net{reference_chain()};
    FakeHttpServer jito;
    // Starts at 0 lamports, the state before any floor has been stored.
    std::shared_ptr<quillon::clients::JitoTipFloor> tip_floor = std::make_shared<quillon::clients::JitoTipFloor>(0);
};

// ==== compute-budget arithmetic and renderings

TEST(RepackedUnitLimit, AddsTheMarginAndSaturatesInsteadOfWrapping) {
    // Kept in 64 bits on purpose: max32 + 1 + 5 has to be a value above the 32-bit range, which
    // 32-bit arithmetic would reduce to 5 before the call.
    constexpr std::uint64_t max32 = std::numeric_limits<std::uint32_t>::max();
    // Pairs of consumed units and expected limit, which is units + 20000 capped at the 32-bit
    // maximum. 180000 gives 200000; max32 - 20001 gives max32 - 1, the last rows before the cap is
    // reached; max32 - 20000 lands on the cap exactly; larger values stay there. The 64-bit
    // maximum shows that the addition itself must not wrap either.
    const std::vector<std::pair<std::uint64_t, std::uint32_t>> cases = {
        {0, 20000},
        {180000, 200000},
        {max32 - 20001, max32 - 1},
        {max32 - 20000, max32},
        {max32 - 19999, max32},  // would wrap to 0 in 32 bits
        {max32, max32},
        {max32 + 1 + 5, max32},  // would truncate to 5 + 20000
        {std::numeric_limits<std::uint64_t>::max(), max32},
    };
    for (const auto& [units, limit] : cases) EXPECT_EQ(quillon::clients::repacked_unit_limit(units), limit) << units;
}

TEST(RenderLogLines, WritesSomeWithQuotedLinesOrNone) {
    // Absent logs and an empty list of logs are different results and are written differently.
    EXPECT_EQ(quillon::clients::render_log_lines(std::nullopt), "None");
    EXPECT_EQ(quillon::clients::render_log_lines(std::vector<std::string>{}), "Some([])");
    // The second line holds a backslash followed by an n, the third a real newline. Rendered, the
    // backslash is doubled and the newline becomes a backslash and an n, so the two stay
    // distinguishable and the result fits on one log line.
    EXPECT_EQ(quillon::clients::render_log_lines(std::vector<std::string>{"Program log: a", "say \"hi\"\\n", "x\ny"}),
              R"(Some(["Program log: a", "say \"hi\"\\n", "x\ny"]))");
}

// ==== packing

TEST_F(CraftingTest, SimulateAndRepackPutsPriceAndLimitInFrontOfTheCallersInstructions) {
    const auto table = reference_table("repack after 180000 units");
    // Price, limit, then the caller's instructions.
    const auto callers = reference_instructions(reference("repack after 180000 units").at("transactions")[0]);
    // Drops the two compute-budget instructions, leaving what a caller would pass in. The client
    // has to put its own budget back in front for the result to match the reference.
    const std::vector<solana::Instruction> instructions(callers.begin() + 2, callers.end());
    // 180000 consumed units lead to a limit of 200000 in the repacked transaction, by the margin
    // of 20000.
    net.rpc().script("simulateTransaction", Act::value(fakes::simulation_value(180000)));
    auto crafting = client();

    // The first argument is the budget for the simulated transaction alone; the instructions and
    // the table are used for both packings.
    auto repacked = crafting.simulate_and_repack({solana::set_compute_unit_price(500000)}, instructions, {table});

    ASSERT_TRUE(repacked) << repacked.error().message;
    EXPECT_EQ(repacked->custom_error_code, std::nullopt);
    expect_matches(repacked->transaction, "repack after 180000 units", 0, {table});
    // The lookup table served the recipient: the message loads it instead of listing it.
    ASSERT_EQ(repacked->transaction.message.address_table_lookups.size(), 1u);

    // One blockhash for the transaction that is simulated and a fresh one for the repacked
    // transaction.
    ASSERT_EQ(net.rpc().calls("getLatestBlockhash").size(), 2u);
    EXPECT_EQ(net.rpc().calls("getLatestBlockhash")[0].params, nlohmann::json::parse(R"([{"commitment":"finalized"}])"));
    const auto simulations = net.rpc().calls("simulateTransaction");
    ASSERT_EQ(simulations.size(), 1u);
    // What was simulated carries the caller's simulation budget, not the repack's.
    expect_matches(from_base64(simulations[0].params[0]), "simulated with the caller budget", 0, {table});
    const auto& config = simulations[0].params[1];
    // Solana nodes refuse signature verification together with blockhash replacement, so this has
    // to be false while the next option is true. Replacement keeps the simulation from failing on
    // the age of the blockhash.
    EXPECT_EQ(config.at("sigVerify"), false);
    EXPECT_EQ(config.at("replaceRecentBlockhash"), true);
    EXPECT_EQ(config.at("commitment"), "processed");
    EXPECT_EQ(config.at("encoding"), "base64");
    EXPECT_EQ(config.at("innerInstructions"), false);
    // An optional setting may be left out or sent as null; either form means the same to the node,
    // so both are accepted.
    EXPECT_TRUE(!config.contains("accounts") || config.at("accounts").is_null());
    EXPECT_TRUE(!config.contains("minContextSlot") || config.at("minContextSlot").is_null());
}

// Runs one simulation per row and checks three things together: what the caller gets back, what is
// logged, and that no further packing follows. The key distinction is that a custom program error
// is a successful result carrying a code, while the other outcomes are errors.
TEST_F(CraftingTest, SimulationOutcomesGiveTheirResultsAndTexts) {
    const auto table = reference_table("simulated with the caller budget");
    const auto all = reference_instructions(reference("repack after 180000 units").at("transactions")[0]);
    const std::vector<solana::Instruction> instructions(all.begin() + 2, all.end());

    // In the expected texts, {signature} and {wire} stand for the simulated transaction's first
    // signature and its base64 wire form, as the node received them.
    struct Case {
        // Shown in failures, and also used below to select the extra check of one row.
        std::string name;
        std::optional<nlohmann::json> value;  // none: the simulateTransaction call itself fails
        // The message the node's error reply carries; when set, it must also appear somewhere in
        // the text the caller gets.
        std::string rpc_failure;
        // When set, the call is expected to succeed with this code, and the error fields of the
        // row are not used.
        std::optional<std::uint32_t> code;
        std::string error;  // expected text, or its start when `error_prefix`
        bool error_prefix = false;
        std::string logged;  // the ERROR line, when one is expected
    };
    // A failure text that mentions InstructionError is wrapped with the transaction's signature
    // and wire form; other failure texts are passed on bare. The wrapping goes by the text, not by
    // where the failure came from: the row whose node error merely mentions InstructionError is
    // wrapped too, while "node is unhealthy" is not.
    const std::vector<Case> cases = {
        {"custom program error",
         fakes::simulation_value(1234, nlohmann::json::parse(R"({"InstructionError":[1,{"Custom":6004}]})"),
                                        std::vector<std::string>{"Program log: fail"}),
         "", 6004u, "", false,
         R"([simulate_transaction] Transaction resulted in an error: InstructionError(1, Custom(6004)), logs: Some(["Program log: fail"]))"},
        {"instruction error without custom code",
         fakes::simulation_value(1234, nlohmann::json::parse(R"({"InstructionError":[0,"InvalidAccountData"]})"),
                                        std::vector<std::string>{}),
         "", std::nullopt,
         "Simulation failed, TX {signature} fail due to: [simulate_transaction] Transaction resulted in an "
         "error: InstructionError(0, InvalidAccountData) base64: \"{wire}\"",
         false,
         "[simulate_transaction] Transaction resulted in an error: InstructionError(0, InvalidAccountData), logs: Some([])"},
        {"transaction error without fields",
         fakes::simulation_value(1234, "AccountNotFound", std::nullopt), "", std::nullopt,
         "[simulate_transaction] Transaction resulted in an error: AccountNotFound", false,
         "[simulate_transaction] Transaction resulted in an error: AccountNotFound, logs: None"},
        {"failed call", std::nullopt, "node is unhealthy", std::nullopt,
         "Failed to simulate solana transaction due to: ", true, ""},
        {"failed call mentioning an instruction error", std::nullopt, "simulation says InstructionError", std::nullopt,
         "Simulation failed, TX {signature} fail due to: Failed to simulate solana transaction due to: ",
         true, ""},
        {"reply without unitsConsumed", nlohmann::json{{"err", nullptr}, {"logs", nlohmann::json::array()}},
         "", std::nullopt, "", true, ""},
    };
    for (const auto& c : cases) {
        // A node of its own for each row, so that the counts checked below start from zero and a
        // reply left unused cannot reach the next row.
        FakeNetwork node{reference_chain()};
        if (c.value) {
            node.rpc().script("simulateTransaction", Act::value(*c.value));
        } else {
            node.rpc().script("simulateTransaction", Act::rpc_error(-32002, c.rpc_failure));
        }
        auto crafting = *TransactionCraftingClient::create(crafting_options(jito.url()),
                                                           *quillon::clients::SolanaRpcClient::create(rpc_options(node.rpc().url())),
                                                           nullptr);
        // Started after the client exists, so lines logged during its creation do not enter the
        // exact line count below.
        test_support::LogCapture log;

        auto result = crafting.simulate_and_repack({solana::set_compute_unit_price(500000)}, instructions, {table});

        // Must hold before the first call is indexed on the next line.
        ASSERT_EQ(node.rpc().calls("simulateTransaction").size(), 1u) << c.name;
        const nlohmann::json simulated_wire = node.rpc().calls("simulateTransaction")[0].params[0];
        const auto simulated = from_base64(simulated_wire);
        // Whatever the node answers, the transaction sent to it is the same, so this check applies
        // to each row.
        expect_matches(simulated, "simulated with the caller budget", 0, {table});
        // Fills the slots of an expected text from the transaction the node received, since
        // signature and wire form are known only after the call.
        auto expand = [&](std::string text) {
            for (const auto& [slot, value] :
                 {std::pair<std::string, std::string>{"{signature}", simulated.signatures.front().to_base58()},
                  {"{wire}", simulated_wire.get<std::string>()}}) {
                // Replaces the first occurrence only, which is enough because no expected text
                // uses a slot twice. A text without slots passes through unchanged.
                if (auto at = text.find(slot); at != std::string::npos) text.replace(at, slot.size(), value);
            }
            return text;
        };
        if (c.code) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().message;
            EXPECT_EQ(result->custom_error_code, c.code) << c.name;
            // The transaction handed back is the simulated one itself, with the caller's budget
            // and no computed limit: a failed run gives no consumption to derive a limit from.
            EXPECT_EQ(result->transaction, simulated) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            if (c.error_prefix) {
                EXPECT_THAT(result.error().message, StartsWith(expand(c.error))) << c.name;
            } else {
                EXPECT_EQ(result.error().message, expand(c.error)) << c.name;
            }
            if (!c.rpc_failure.empty()) {
                EXPECT_THAT(result.error().message, HasSubstr(c.rpc_failure)) << c.name;
            }
            if (c.name == "failed call mentioning an instruction error") {
                // The row's text covers only the start of the message, with the node's own words
                // in the middle. This covers the end, where the wire form is appended.
                EXPECT_THAT(result.error().message, testing::EndsWith(expand(" base64: \"{wire}\"")));
            }
        }
        // No second packing after a simulation that did not give units.
        EXPECT_EQ(node.rpc().calls("getLatestBlockhash").size(), 1u) << c.name;
        EXPECT_EQ(node.rpc().calls("simulateTransaction").size(), 1u) << c.name;
        if (c.logged.empty()) {
            EXPECT_EQ(log.count("[simulate_transaction]"), 0u) << c.name;
        } else {
            const auto lines = log.entries();
            // Counts all captured lines, not just matching ones, so an additional line of any kind
            // fails the row.
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0].level, spdlog::level::err) << c.name;
            EXPECT_EQ(lines[0].text, c.logged) << c.name;
        }
    }
}

TEST_F(CraftingTest, PackTransactionWithComputeBudgetPutsOnlyTheLimitFirst) {
    auto crafting = client();
    const auto keeper = crafting.keeper_keypair()->pubkey();

    // An empty instruction list is accepted and gives a transaction that holds the limit alone.
    auto alone = crafting.pack_transaction_with_compute_budget({}, 123456, {});
    ASSERT_TRUE(alone) << alone.error().message;
    EXPECT_EQ(decode(*alone).instructions, std::vector<solana::Instruction>{solana::set_compute_unit_limit(123456)});
    EXPECT_TRUE(alone->message.address_table_lookups.empty());

    const auto transfer = solana::system_transfer(keeper, key("someone"), 1);
    auto packed = crafting.pack_transaction_with_compute_budget({transfer}, 7, {});
    ASSERT_TRUE(packed);
    // No price instruction is added: the list is the limit followed by the caller's instruction,
    // unlike the repacking path, which puts a price first.
    EXPECT_EQ(decode(*packed).instructions, (std::vector<solana::Instruction>{solana::set_compute_unit_limit(7), transfer}));
    // One blockhash for each of the two packings. The limit comes from the caller, so nothing is
    // simulated.
    EXPECT_EQ(net.rpc().calls("getLatestBlockhash").size(), 2u);
    EXPECT_EQ(net.rpc().calls("simulateTransaction").size(), 0u);
}

TEST_F(CraftingTest, PackingFailuresPassTheirOwnTexts) {
    auto crafting = client();
    // A single failure is enough, as pack_instructions asks for one blockhash.
    fail_blockhash(net, 1, "Node is behind by 42 slots");
    auto packed = crafting.pack_instructions({solana::set_compute_unit_limit(1)}, {});
    ASSERT_FALSE(packed);
    EXPECT_THAT(packed.error().message, HasSubstr("Node is behind by 42 slots"));

    // A keypair text that does not decode fails the operation and names no part of itself.
    auto broken = assembled(solana::KeeperSigner::from_base58("3yZe7d"), {});
    auto refused = broken.pack_instructions({solana::set_compute_unit_limit(1)}, {});
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, StartsWith("Failed to decode keeper keypair"));
    EXPECT_THAT(refused.error().message, testing::Not(HasSubstr("3yZe7d")));
    const std::string real = vectors().at("keeper_keypair_base58");
    // Swaps the last character for "A", or for "B" when it already is "A", so the text always
    // differs from the real keypair. Its length and alphabet stay valid, which makes this a nearly
    // correct secret rather than obvious rubbish.
    broken = assembled(solana::KeeperSigner::from_base58(real.substr(0, real.size() - 1) + (real.back() == 'A' ? "B" : "A")), {});
    refused = broken.pack_instructions({solana::set_compute_unit_limit(1)}, {});
    ASSERT_FALSE(refused);
    // Twelve leading characters are enough to recognise the secret, so a message quoting even the
    // start of it fails here.
    EXPECT_THAT(refused.error().message, testing::Not(HasSubstr(real.substr(0, 12))));
}

// ==== buffer instructions

TEST_F(CraftingTest, RequestBufferInstructionsCarry24HashesEachAndTheDataOnlyFirst) {
    // CreateOrAppendRequestBuffer data: 8 discriminator, 32 seed, 4 count, 4 data length, 32 request,
    // 8 valid-till, 8 epoch, 4 leaf, 64 key, 32 signature, then at 196 the first-hash index, at 200
    // the chunk's hash count, its hashes, the 0 and the request data list.
    auto crafting = client();
    // Derived from the request account alone, so all chunks of one request carry the same seed and
    // address the same buffer.
    const auto seed = quillon::helpers::solana_helpers::derive_request_pda_seed(kRequestAccount);
    const auto data = request_data();
    // Proof length and the expected hashes per chunk, on both sides of each multiple of 24: 24
    // still fits one chunk, 25 becomes 24 and 1, 49 becomes 24, 24 and 1. An empty proof gives no
    // chunk, and then the request data is not carried either.
    const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> cases = {
        {0, {}}, {1, {1}}, {24, {24}}, {25, {24, 1}}, {49, {24, 24, 1}}};
    for (const auto& [count, chunk_sizes] : cases) {
        const auto hashes = proof(count);
        auto instructions = quillon::clients::craft_create_or_append_request_buffer_ix(
            crafting.keeper_keypair()->pubkey(), kRequestAccount, seed, static_cast<std::uint32_t>(count), kEpoch, kValidTill, kLeafIndex, bls_public_key(),
            kBlsSignature, hashes, data);
        ASSERT_TRUE(instructions);
        ASSERT_EQ(instructions->size(), chunk_sizes.size()) << count;
        for (std::size_t k = 0; k < chunk_sizes.size(); ++k) {
            const auto& bytes = (*instructions)[k].data;
            // The data travels with the first chunk only; later chunks end with an empty list.
            const std::size_t data_size = k == 0 ? data.size() : 0;
            // The fixed part is 204 bytes up to the hashes, then 4 for the 0 and 4 for the length
            // of the data list. For a 25-hash proof with 40 data bytes, chunk 0 is 212 + 768 + 40
            // = 1020 bytes and chunk 1 is 212 + 32 = 244.
            ASSERT_EQ(bytes.size(), 212 + 32 * chunk_sizes[k] + data_size) << count << " chunk " << k;
            // Reads four bytes as a little-endian number, the byte order of the program's integer
            // fields.
            auto u32_at = [&](std::size_t at) { return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24; };
            // Both totals describe the whole buffer and not the chunk, so they are repeated
            // unchanged in each instruction, including those that carry no data.
            EXPECT_EQ(u32_at(40), count);
            EXPECT_EQ(u32_at(44), data.size());
            // Tells the program where this chunk's hashes belong: 0, 24, 48. Without it a later
            // chunk could not be placed after the earlier ones.
            EXPECT_EQ(u32_at(196), 24 * k);
            EXPECT_EQ(u32_at(200), chunk_sizes[k]);
            // Compares one byte, the first of the chunk's first hash, as a quick sign that slicing
            // began at the right hash. The complete bytes are compared in the test against the
            // reference instructions.
            EXPECT_EQ(platform::ByteView(bytes).subspan(204, 32).front(), hashes[24 * k].front());
            // The offset skips the hashes and the 4-byte 0 that follows them. In chunks after the
            // first the length found here is 0, while the total at offset 44 still gives the full
            // size.
            EXPECT_EQ(u32_at(204 + 32 * chunk_sizes[k] + 4), data_size);
        }
    }
}

TEST_F(CraftingTest, MerkleProofBufferInstructionsCarry28HashesEach) {
    auto crafting = client();
    // Here the seed comes from an epoch; the same derivation also accepts a request key, which
    // another test uses.
    const auto seed = quillon::helpers::solana_helpers::derive_merkle_proof_pda_seed({MerkleProofSeed::Epoch{kNewEpoch}});
    // The chunk size is 28 instead of 24, so 28 hashes still make one chunk, 29 make 28 and 1, and
    // 57 make 28, 28 and 1.
    const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> cases = {
        {0, {}}, {28, {28}}, {29, {28, 1}}, {57, {28, 28, 1}}};
    for (const auto& [count, chunk_sizes] : cases) {
        auto instructions = quillon::clients::craft_create_merkle_proof_buffer_ix(
            crafting.keeper_keypair()->pubkey(), seed, static_cast<std::uint32_t>(count), kNewEpoch, kLeafIndex,
            bls_public_key(), proof(count));
        ASSERT_TRUE(instructions);
        ASSERT_EQ(instructions->size(), chunk_sizes.size()) << count;
        for (std::size_t k = 0; k < chunk_sizes.size(); ++k) {
            const auto& bytes = (*instructions)[k].data;
            // 128 bytes come before the hashes and nothing follows them, as these instructions
            // carry no request data. A full chunk is 128 + 896 = 1024 bytes.
            ASSERT_EQ(bytes.size(), 128 + 32 * chunk_sizes[k]);
            auto u32_at = [&](std::size_t at) { return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24; };
            // The total sits at the same offset as in the request buffer, but the first-hash index
            // and the chunk's count move to 120 and 124, directly before the hashes.
            EXPECT_EQ(u32_at(40), count);
            EXPECT_EQ(u32_at(120), 28 * k);
            EXPECT_EQ(u32_at(124), chunk_sizes[k]);
        }
    }
}

// ==== buffer transactions

// The buffer instruction of reference transaction `index` of case `name` (its last instruction,
// behind the compute budget).
solana::Instruction reference_buffer_instruction(std::string_view name, std::size_t index) {
    // Compares well with the output of the crafting functions, which return bare buffer
    // instructions without any compute budget.
    return reference_instructions(reference(name).at("transactions").at(index)).back();
}

TEST_F(CraftingTest, RequestBufferChunksMatchTheReferenceInstructions) {
    // A 25-hash proof makes chunks no packet can carry; their instructions are still laid out as
    // the bank program reads them.
    auto crafting = client();
    // The count argument is the length of the whole proof and has to agree with the hashes passed,
    // since it is written into both chunks.
    auto instructions = quillon::clients::craft_create_or_append_request_buffer_ix(
        crafting.keeper_keypair()->pubkey(), kRequestAccount, quillon::helpers::solana_helpers::derive_request_pda_seed(kRequestAccount), 25, kEpoch,
        kValidTill, kLeafIndex, bls_public_key(), kBlsSignature, proof(25), request_data());
    ASSERT_TRUE(instructions) << instructions.error().message;
    // Must hold before the loop indexes two instructions.
    ASSERT_EQ(instructions->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ((*instructions)[i], reference_buffer_instruction("request buffer of 25 hashes", i)) << i;
    }
}

TEST_F(CraftingTest, RequestBufferTransactionsFollowTheirOwnSimulations) {
    // The two replies are consumed in order: the first crafting below gets the units, the second
    // gets the node error.
    net.rpc().script("simulateTransaction", Act::value(fakes::simulation_value(50000)));
    net.rpc().script("simulateTransaction", Act::rpc_error(-32002, "simulation node overloaded"));
    auto crafting = client();
    test_support::LogCapture log;
    // Builds the expected instruction directly, so the transactions are compared with the same
    // instruction the crafting function is meant to wrap. value() throws if it is missing, which
    // ends the test.
    const auto instruction = [&] {
        auto made = quillon::clients::craft_create_or_append_request_buffer_ix(
            crafting.keeper_keypair()->pubkey(), kRequestAccount, quillon::helpers::solana_helpers::derive_request_pda_seed(kRequestAccount), 3, kEpoch,
            kValidTill, kLeafIndex, bls_public_key(), kBlsSignature, proof(3), request_data());
        EXPECT_TRUE(made && made->size() == 1u);
        return made.value().at(0);
    }();
    // Both craftings use identical arguments, so any difference between their results comes from
    // the simulation reply.
    const auto craft = [&] {
        return crafting.craft_create_or_append_request_buffer_tx(proof(3), request_data(), kRequestAccount, kEpoch,
                                                                 kValidTill, bls_public_key(), kBlsSignature, kLeafIndex);
    };

    // Price 350000, then `limit`, then the chunk; its size is the one measured before any call.
    const auto expect_packed = [&](const auto& transactions, std::uint32_t limit) {
        SCOPED_TRACE(limit);
        ASSERT_TRUE(transactions) << transactions.error().message;
        ASSERT_EQ(transactions->size(), 1u);
        EXPECT_EQ((*transactions)[0].custom_error_code, std::nullopt);
        const auto decoded = decode((*transactions)[0].transaction);
        EXPECT_EQ(decoded.instructions, (std::vector<solana::Instruction>{solana::set_compute_unit_price(350000),
                                                                          solana::set_compute_unit_limit(limit),
                                                                          instruction}));
        EXPECT_EQ(decoded.transaction.message.recent_blockhash, reference_blockhash());
        // The limit is a fixed-width number inside its instruction, so 70000 and 200000 give the
        // same size. That is why the size can be determined before the limit is known.
        EXPECT_EQ((*transactions)[0].transaction.wire_size(),
                  quillon::clients::buffer_transaction_size(crafting.keeper_keypair()->pubkey(), instruction));
    };
    // The first crafting is simulated: limit consumed + 20000; the second falls back to 200000.
    expect_packed(craft(), 70000);
    // A failed simulation is no error for the caller: the chunk is packed with a default limit,
    // and only the warning checked below reports it.
    expect_packed(craft(), 200000);
    EXPECT_EQ(log.count("Simulation failed for create or append buffer instruction, using default CU: "), 1u);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "simulation node overloaded"));
    // First: pack, simulate, repack. Second: pack, simulate (failed), fallback pack.
    EXPECT_EQ(net.rpc().calls("getLatestBlockhash").size(), 4u);
    EXPECT_EQ(net.rpc().calls("simulateTransaction").size(), 2u);
    const auto simulation = decode(*solana::VersionedTransaction::deserialize(
        *platform::base64_decode(net.rpc().calls("simulateTransaction")[0].params[0].get<std::string>())));
    // The simulated transaction has another price than the final one and no limit instruction,
    // leaving just the price and the chunk.
    EXPECT_EQ(simulation.instructions.front(), solana::set_compute_unit_price(500000));
    EXPECT_EQ(simulation.instructions.size(), 2u);
}

TEST_F(CraftingTest, MerkleProofBufferTransactionsForAnEpochAndForARequestKey) {
    // For an epoch: the buffer of the epoch's seed, in chunks of 28 (instructions only: a full
    // chunk is over the packet).
    auto crafting = client();
    const auto epoch_seed = quillon::helpers::solana_helpers::derive_merkle_proof_pda_seed({MerkleProofSeed::Epoch{kNewEpoch}});
    // 57 hashes in chunks of 28 leave a single hash for the third instruction.
    auto for_epoch = quillon::clients::craft_create_merkle_proof_buffer_ix(crafting.keeper_keypair()->pubkey(), epoch_seed, 57, kNewEpoch, kLeafIndex,
                                                                  bls_public_key(), proof(57));
    ASSERT_TRUE(for_epoch) << for_epoch.error().message;
    ASSERT_EQ(for_epoch->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*for_epoch)[i], reference_buffer_instruction("merkle-proof buffer of 57 hashes for an epoch", i)) << i;
    }

    // A custom program error hands back the simulated transaction with its code.
    net.rpc().script("simulateTransaction", Act::value(fakes::simulation_value(
            1234, nlohmann::json::parse(R"({"InstructionError":[1,{"Custom":6020}]})"), std::nullopt)));
    // One proof hash gives one transaction, and the seed now comes from the request account
    // instead of an epoch. The epoch is still passed separately, because it is a field of the
    // instruction.
    auto for_key = crafting.craft_create_merkle_proof_buffer_tx(
        proof(1), MerkleProofSeed{MerkleProofSeed::RequestKey{kRequestAccount}}, kEpoch, kLeafIndex, bls_public_key());
    ASSERT_TRUE(for_key) << for_key.error().message;
    ASSERT_EQ(for_key->size(), 1u);
    // The code is reported inside the element of a successful result, so callers have to look at
    // it before treating the transaction as one that passed simulation. No fallback packing is
    // made for a custom error.
    EXPECT_EQ((*for_key)[0].custom_error_code, 6020u);
    expect_matches((*for_key)[0].transaction, "merkle-proof buffer of one hash for a request key, custom error");
}

// A buffer transaction over the 1232-byte packet can never land: it is refused before any call,
// with its size and the limit. Request buffer chunk 0 is 503 + 32 * hashes + data bytes (data of
// 128 bytes and more), a merkle-proof buffer chunk 419 + 32 * hashes: the rows stand on either
// side of each boundary, the request data's at exactly 1232 bytes.
TEST_F(CraftingTest, BufferTransactionsOverThePacketAreRefusedBeforeAnyCall) {
    // Selects which of the two crafting functions a row calls; their fixed sizes and refusal texts
    // differ.
    enum class Buffer { request, merkle_proof };
    struct Case {
        const char* what;
        Buffer buffer;
        std::size_t hashes;
        std::size_t data_size;
        // Compared for crafted rows only. In refused rows the same number is part of the refusal
        // text, which is compared in full.
        std::size_t size;                    // of the first chunk's transaction
        std::optional<std::string> refusal;  // none: crafted
    };
    // Worked from the two formulas: 419 + 32 * 25 = 1219 fits and one more hash makes 1251. A
    // proof of 57 is judged by its full first chunk, 419 + 32 * 28 = 1315. With data, 503 + 32 *
    // 21 + 56 = 1231 fits, and 503 + 32 + 697 = 1232 shows that the limit itself is still allowed.
    const std::vector<Case> cases = {
        {"merkle proof of 25 hashes", Buffer::merkle_proof, 25, 0, 1219, std::nullopt},
        {"merkle proof of 26 hashes", Buffer::merkle_proof, 26, 0, 1251,
         "Merkle proof buffer transaction 1 of 1 is 1251 bytes, over the 1232-byte packet limit"},
        {"merkle proof of 57 hashes, full chunks", Buffer::merkle_proof, 57, 0, 1315,
         "Merkle proof buffer transaction 1 of 3 is 1315 bytes, over the 1232-byte packet limit"},
        {"swap fill data under a 21-hash proof", Buffer::request, 21, 56, 1231, std::nullopt},
        {"swap fill data under a 22-hash proof", Buffer::request, 22, 56, 1263,
         "Request buffer transaction 1 of 1 is 1263 bytes, over the 1232-byte packet limit"},
        {"withdrawal data under a 20-hash proof", Buffer::request, 20, 72, 1215, std::nullopt},
        {"withdrawal data under a 21-hash proof", Buffer::request, 21, 72, 1247,
         "Request buffer transaction 1 of 1 is 1247 bytes, over the 1232-byte packet limit"},
        {"697 bytes of data under one hash: a whole packet", Buffer::request, 1, 697, 1232, std::nullopt},
        {"698 bytes of data under one hash", Buffer::request, 1, 698, 1233,
         "Request buffer transaction 1 of 1 is 1233 bytes, over the 1232-byte packet limit"},
        // A proof of two chunks never fits: chunk 0's 24 hashes alone are over a packet.
        {"a 25-hash proof in two chunks", Buffer::request, 25, 40, 1311,
         "Request buffer transaction 1 of 2 is 1311 bytes, over the 1232-byte packet limit"},
    };
    auto crafting = client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier rows that were crafted have already called the node through the shared fixture,
        // so a refusal is checked against the count at this point rather than against zero.
        const std::size_t calls_before = net.rpc().calls().size();
        const auto crafted = c.buffer == Buffer::request
                                 ? crafting.craft_create_or_append_request_buffer_tx(
                                       proof(c.hashes), platform::Bytes(c.data_size, 0xab), kRequestAccount, kEpoch,
                                       kValidTill, bls_public_key(), kBlsSignature, kLeafIndex)
                                 : crafting.craft_create_merkle_proof_buffer_tx(
                                       proof(c.hashes), MerkleProofSeed{MerkleProofSeed::Epoch{kNewEpoch}}, kNewEpoch,
                                       kLeafIndex, bls_public_key());
        if (c.refusal) {
            ASSERT_FALSE(crafted);
            EXPECT_EQ(crafted.error().message, *c.refusal);
            EXPECT_EQ(crafted.error().code, platform::ErrorCode::too_large);
            // Equal counts prove that the size check comes before the first blockhash request.
            EXPECT_EQ(net.rpc().calls().size(), calls_before) << "a refused buffer asks the node for nothing";
            continue;
        }
        ASSERT_TRUE(crafted) << crafted.error().message;
        ASSERT_EQ(crafted->size(), 1u);
        // Holds whether the limit came from a simulation or from the fallback, because both encode
        // to the same number of bytes.
        EXPECT_EQ(crafted->front().transaction.wire_size(), c.size);
    }
}

TEST_F(CraftingTest, EmptyProofGivesNoBufferTransactions) {
    auto crafting = client();
    auto request = crafting.craft_create_or_append_request_buffer_tx({}, request_data(), kRequestAccount, kEpoch,
                                                                      kValidTill, bls_public_key(), kBlsSignature, kLeafIndex);
    auto merkle = crafting.craft_create_merkle_proof_buffer_tx({}, MerkleProofSeed{MerkleProofSeed::Epoch{1}}, 1, 0,
                                                               bls_public_key());
    ASSERT_TRUE(request);
    ASSERT_TRUE(merkle);
    // No hashes means no chunks, which is a success with an empty list and not an error. Callers
    // therefore have to expect a result without a first element.
    EXPECT_TRUE(request->empty());
    EXPECT_TRUE(merkle->empty());
    EXPECT_EQ(net.rpc().calls().size(), 0u);
}

TEST_F(CraftingTest, FailedFallbackPackingFailsTheWholeBufferOperation) {
    auto crafting = client();
    test_support::LogCapture log;

    // The packing for the simulation and the fallback packing both fail on the blockhash.
    fail_blockhash(net, 2, "blockhash endpoint down");
    auto request = crafting.craft_create_or_append_request_buffer_tx(
        proof(3), request_data(), kRequestAccount, kEpoch, kValidTill, bls_public_key(), kBlsSignature, kLeafIndex);
    ASSERT_FALSE(request);
    EXPECT_THAT(request.error().message, StartsWith("Failed to pack create or append buffer instruction due to: "));
    EXPECT_THAT(request.error().message, HasSubstr("blockhash endpoint down"));
    // The warning is written although the node was never asked to simulate: failing to pack the
    // transaction for the simulation counts as a failed simulation and leads to the same fallback.
    EXPECT_EQ(log.count("Simulation failed for create or append buffer instruction, using default CU: "), 1u);

    // The merkle-proof buffer fails with its own text, and keeps the blockhash failure's code.
    fail_blockhash(net, 2, "blockhash endpoint down");
    // A proof of 25 is the longest that passes the size check, at 1219 bytes. A longer one would
    // be refused earlier and would not reach the packing that is to fail here.
    auto failed_merkle = crafting.craft_create_merkle_proof_buffer_tx(
        proof(25), MerkleProofSeed{MerkleProofSeed::Epoch{1}}, 1, 0, bls_public_key());
    ASSERT_FALSE(failed_merkle);
    EXPECT_THAT(failed_merkle.error().message,
                StartsWith("Failed to pack create or append merkle proof buffer instruction due to: "));
    // Both failures come from the blockhash request, so adding a text in front must leave the
    // error code as it was.
    EXPECT_EQ(failed_merkle.error().code, request.error().code);
    EXPECT_EQ(log.count("Simulation failed for create or append merkle proof buffer instruction, using default CU: "), 1u);
    EXPECT_EQ(net.rpc().calls("simulateTransaction").size(), 0u);  // no blockhash, nothing to simulate
}

TEST_F(CraftingTest, MerkleRootUpdateIsSimulatedOrFallsBackToItsFixedBudget) {
    auto crafting = client();
    const auto root = label("crafting merkle root");
    // The instruction list returned beside the transaction: the price and the update, without a
    // limit. It is the same for all three successful outcomes below, so the expectation is built
    // once.
    const auto handed_back = [&] {
        auto update = reference_instructions(reference("merkle-root update repacked").at("transactions")[0]).back();
        return std::vector<solana::Instruction>{solana::set_compute_unit_price(200000), update};
    }();

    // No simulation is scripted for this call, so the node's standard reply provides the units for
    // the repacked limit.
    auto repacked = crafting.craft_update_merkle_root_transaction(kNewEpoch, root, kBlsSignature);
    ASSERT_TRUE(repacked) << repacked.error().message;
    expect_matches(repacked->transaction, "merkle-root update repacked");
    EXPECT_EQ(repacked->instructions, handed_back);
    EXPECT_EQ(repacked->custom_error_code, std::nullopt);
    const auto simulated = decode(*solana::VersionedTransaction::deserialize(
        *platform::base64_decode(net.rpc().calls("simulateTransaction")[0].params[0].get<std::string>())));
    EXPECT_EQ(simulated.instructions[0], solana::set_compute_unit_price(200000));
    // This simulation names an explicit limit of 1400000, unlike those of the buffer transactions,
    // which send only a price.
    EXPECT_EQ(simulated.instructions[1], solana::set_compute_unit_limit(1400000));

    test_support::LogCapture log;
    // Scripted after the first crafting so that it is the next one that receives the failure.
    net.rpc().script("simulateTransaction", Act::rpc_error(-32002, "cannot simulate now"));
    auto fallback = crafting.craft_update_merkle_root_transaction(kNewEpoch, root, kBlsSignature);
    ASSERT_TRUE(fallback) << fallback.error().message;
    expect_matches(fallback->transaction, "merkle-root update on its fixed budget");
    EXPECT_EQ(fallback->instructions, handed_back);
    EXPECT_EQ(fallback->custom_error_code, std::nullopt);
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "Simulation failed for update merkle root transaction, using default CU: "));

    net.rpc().script("simulateTransaction", Act::value(fakes::simulation_value(
            1234, nlohmann::json::parse(R"({"InstructionError":[1,{"Custom":6005}]})"), std::nullopt)));
    // A custom error skips the fallback: the code is returned with the same instruction list as in
    // the other outcomes.
    auto custom = crafting.craft_update_merkle_root_transaction(kNewEpoch, root, kBlsSignature);
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->custom_error_code, 6005u);
    EXPECT_EQ(custom->instructions, handed_back);

    // A failed fallback packing is returned unchanged.
    fail_blockhash(net, 2, "no blockhash for you");
    auto failed = crafting.craft_update_merkle_root_transaction(kNewEpoch, root, kBlsSignature);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message, HasSubstr("no blockhash for you"));
}

// ==== Jito tip accounts

TEST(TipAccountsReply, KeepsTheTextsOfAResultArray) {
    struct Case {
        std::string body;
        std::vector<std::string> accounts;
    };
    // Elements that are not strings are dropped, and nested ones are not searched: the second row
    // keeps "a" and "d" but not the "c" inside an inner array. Valid JSON without a usable result
    // array, such as an error reply or a bare array, gives an empty list and not a failure.
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","result":["a","b"],"id":1})", {"a", "b"}},
        {R"({"result":["a",1,null,{"x":"y"},["c"],"d"]})", {"a", "d"}},
        {R"({"result":[]})", {}},
        {R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"busy"},"id":1})", {}},
        {R"({"result":"a"})", {}},
        {R"(["a","b"])", {}},
    };
    for (const auto& c : cases) {
        auto accounts = quillon::clients::read_tip_accounts_reply(c.body);
        ASSERT_TRUE(accounts) << c.body;
        EXPECT_EQ(*accounts, c.accounts) << c.body;
    }
    // Only text that is not JSON is an error. The request loop relies on this difference to log
    // "is not JSON" or "holds no tip account", though it asks again in both cases.
    EXPECT_FALSE(quillon::clients::read_tip_accounts_reply("<html><body>502 Bad Gateway</body></html>"));
    EXPECT_FALSE(quillon::clients::read_tip_accounts_reply(""));
}

// Real base58 addresses, because choosing a tip account decodes the text and fails for anything
// else.
std::vector<std::string> eight_accounts() {
    std::vector<std::string> accounts;
    for (int i = 0; i < 8; ++i) accounts.push_back(key("tip account " + std::to_string(i)).to_base58());
    return accounts;
}

TEST(JitoTipAccounts, OneRequestThenOnePauseWhenTheFirstReplyHoldsAccounts) {
    FakeHttpServer jito;
    jito.script("POST", std::string(kTipPath), FakeReply::json(tip_reply(eight_accounts())));

    const auto started = std::chrono::steady_clock::now();
    auto accounts = TransactionCraftingClient::get_all_jito_tip_accounts(jito.url());  // the real one-second pause
    const auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(accounts);
    EXPECT_EQ(*accounts, eight_accounts());
    // The pause comes after the request even when the first reply already holds accounts, so the
    // call takes at least its full length.
    EXPECT_GE(elapsed, 1000ms);
    const auto requests = jito.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, kTipPath);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // Compared as text, so the order of the fields is fixed as well. It is not alphabetical, which
    // a body written by the JSON library's default object type would be.
    EXPECT_EQ(requests[0].body, R"({"jsonrpc":"2.0","id":1,"method":"getTipAccounts","params":[]})");
}

TEST(JitoTipAccounts, AsksAgainAfterEachPauseUntilAccountsArrive) {
    FakeHttpServer jito;
    // Three replies without an account, then one that has an account despite its status 500. The
    // status does not decide anything: the loop ends as soon as the body yields a text, and the
    // number 7 beside it is dropped.
    jito.script("POST", std::string(kTipPath),
                {FakeReply::json(tip_reply(nlohmann::json::array())),                  // empty list
                 FakeReply::json(R"({"jsonrpc":"2.0","id":1})"),                       // no result
                 FakeReply::text(502, "<html><body>502 Bad Gateway</body></html>"),    // a proxy's page
                 FakeReply::json(tip_reply(nlohmann::json::array({"only", 7})), 500)});                       // any status will do
    test_support::LogCapture log;

    auto accounts = TransactionCraftingClient::get_all_jito_tip_accounts(jito.url(), 100ms);

    ASSERT_TRUE(accounts) << accounts.error().message;
    EXPECT_EQ(*accounts, std::vector<std::string>{"only"});
    const auto requests = jito.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The limit is 5 ms below the requested 100 ms pause to leave room for timing differences
    // between sending and arrival.
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_GE(requests[i].arrived - requests[i - 1].arrived, 95ms);
    // Every try that found no account is one line with the reply's status and an excerpt of it;
    // the one that did is not logged.
    const std::string failed = "Failed to get jito tip account! No 'result' field found or 'result' is not a string: ";
    // In the order of the replies. The first has its keys sorted because the JSON library wrote
    // it; the second is a literal and keeps its own order. The third ends where the parser's own
    // message begins, so the lines are compared by their start.
    const std::vector<std::string> expected = {
        failed + R"(reply with status 200 OK holds no tip account: {"id":1,"jsonrpc":"2.0","result":[]})",
        failed + R"(reply with status 200 OK holds no tip account: {"jsonrpc":"2.0","id":1})",
        failed + "reply with status 502 Bad Gateway is not JSON: ",
    };
    const auto lines = log.entries();
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].level, spdlog::level::err);
        EXPECT_THAT(lines[i].text, StartsWith(expected[i]));
    }
}

// A reply of megabytes without any account is quoted in part only, once per try.
TEST(JitoTipAccounts, ALongReplyWithoutAccountsIsLoggedAsAnExcerpt) {
    FakeHttpServer jito;
    const std::string page = R"({"error":"not found","page":")" + std::string(1'000'000, 'x') + R"("})";
    jito.script("POST", std::string(kTipPath),
                {FakeReply::json(page, 404), FakeReply::json(tip_reply(eight_accounts()))});
    test_support::LogCapture log;
    ASSERT_TRUE(TransactionCraftingClient::get_all_jito_tip_accounts(jito.url(), 10ms));
    const auto lines = log.entries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0].text, HasSubstr("reply with status 404 Not Found holds no tip account: {\"error\":\"not found\""));
    // The excerpt states the size of the whole body, so the log shows how much was left out.
    EXPECT_THAT(lines[0].text, HasSubstr("... [" + std::to_string(page.size()) + " bytes]"));
    // The 300 characters allow for the fixed text around the quote. The bound stays far below the
    // million characters of the page.
    EXPECT_LT(lines[0].text.size(), platform::kMaxQuoted + 300);
}

TEST(JitoTipAccounts, StopsWaitingWhenAskedTo) {
    FakeHttpServer jito;
    // A default reply is repeated without end, so only the stop request can finish the loop.
    jito.set_default("POST", std::string(kTipPath), FakeReply::json(tip_reply(nlohmann::json::array())));
    std::stop_source stop;
    // Declared after the server and the stop source it refers to, so it is joined before they are
    // destroyed. The wait is limited to 30 seconds and the stop follows in any case, which keeps
    // the test from hanging if too few requests arrive.
    std::jthread stopper([&] {
        jito.wait_for_requests(3, 30s);
        stop.request_stop();
    });
    auto accounts = TransactionCraftingClient::get_all_jito_tip_accounts(jito.url(), 10ms, stop.get_token());
    // Being stopped is reported as a failure here. The client's create handles it differently and
    // goes on with an empty list, as a later test shows.
    EXPECT_FALSE(accounts);
    // At least three, because another request may be sent before the stop is noticed.
    EXPECT_GE(jito.request_count(), 3u);
}

TEST(CraftingClientCreate, RefusesAJitoSettingWithoutAnyUrl) {
    // A setting made up only of separators counts as empty. A list with an empty first piece and a
    // URL behind it is not refused, which has its own test below.
    for (const std::string setting : {"", ",", ",,"}) {
        auto rpc = *quillon::clients::SolanaRpcClient::create(rpc_options("http://127.0.0.1:1"));
        auto crafting = TransactionCraftingClient::create(crafting_options(setting), rpc, nullptr);
        ASSERT_FALSE(crafting) << setting;
        EXPECT_EQ(crafting.error().message, "Jito RPC URLs are empty");
    }
}

TEST(CraftingClientCreate, AsksOnlyTheFirstJitoUrl) {
    FakeHttpServer first;
    FakeHttpServer second;
    first.script("POST", std::string(kTipPath),
                 {FakeReply::text(503, "<html>Service Unavailable</html>"), FakeReply::json(tip_reply(eight_accounts()))});
    // Would answer at once with an account, so any use of the second URL would show in both the
    // account list and the request count.
    second.set_default("POST", std::string(kTipPath), FakeReply::json(tip_reply(nlohmann::json::array({"wrong"}))));
    const auto rpc = *quillon::clients::SolanaRpcClient::create(rpc_options("http://127.0.0.1:1"));

    auto crafting = TransactionCraftingClient::create(crafting_options(first.url() + "," + second.url()), rpc, nullptr);

    ASSERT_TRUE(crafting);
    // A page that is not JSON no longer leaves the service without tip accounts.
    EXPECT_EQ(crafting->jito_tip_accounts(), eight_accounts());
    // The retry after the unusable page goes to the first URL again; a failed reply does not move
    // the client on to the next one.
    EXPECT_EQ(first.request_count(), 2u);
    EXPECT_EQ(second.request_count(), 0u);
    ASSERT_TRUE(crafting->keeper_keypair());
    EXPECT_EQ(crafting->keeper_keypair()->pubkey().to_base58(), vectors().at("keeper_pubkey"));
    // These options carry no floor object, and the client then reads 0.
    EXPECT_EQ(crafting->jito_tip_floor(), 0u);
}

TEST(CraftingClientCreate, EmptyFirstPieceIsAskedAndNeverAnswers) {
    FakeHttpServer second;
    second.set_default("POST", std::string(kTipPath), FakeReply::json(tip_reply(nlohmann::json::array({"wrong"}))));
    const auto rpc = *quillon::clients::SolanaRpcClient::create(rpc_options("http://127.0.0.1:1"));
    test_support::LogCapture log;
    std::stop_source stop;
    // Watches the log instead of a request count, because requests to an empty URL reach no
    // server. After 30 seconds it stops regardless, so create returns even if the expected lines
    // never appear.
    std::jthread stopper([&] {
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (log.count("Failed to get jito tip account!") < 3 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(10ms);
        }
        stop.request_stop();
    });

    auto crafting = TransactionCraftingClient::create(crafting_options("," + second.url()), rpc, nullptr, stop.get_token());

    // Creation succeeds although the wait was cut short. The client then has no tip accounts, and
    // a tip transaction would be refused later instead.
    ASSERT_TRUE(crafting);
    EXPECT_TRUE(crafting->jito_tip_accounts().empty());
    EXPECT_GE(log.count("Failed to get jito tip account!"), 3u);
    EXPECT_EQ(second.request_count(), 0u);
}

// ==== Jito tip transfer

TEST_F(CraftingTest, TipTransfersTheSharedFloorToTheTipAccount) {
    auto crafting = client();
    ASSERT_EQ(crafting.jito_tip_accounts(), std::vector<std::string>{reference("tip").at("tip_account")});
    const auto tip_account = pubkey(reference("tip").at("tip_account"));
    const auto keeper = crafting.keeper_keypair()->pubkey();

    // Before the first floor update the tip is 0 lamports.
    auto zero = crafting.craft_jito_tip_transaction();
    ASSERT_TRUE(zero) << zero.error().message;
    // A transfer of 0 lamports is still built and is the only instruction: a tip transaction gets
    // no compute budget.
    EXPECT_EQ(decode(*zero).instructions, std::vector<solana::Instruction>{solana::system_transfer(keeper, tip_account, 0)});
    EXPECT_TRUE(zero->message.address_table_lookups.empty());

    // The floor the tip-floor loop writes into the shared cell is read by every copy.
    const auto copy = crafting;
    tip_floor->store(12345);
    // Reads through the copy made before the store, which works only because copies share the cell
    // instead of holding the number.
    EXPECT_EQ(copy.jito_tip_floor(), 12345u);
    auto tip = crafting.craft_jito_tip_transaction();
    ASSERT_TRUE(tip);
    // The reference transaction transfers the amount stored above, so that number has to match the
    // vectors.
    expect_matches(*tip, "tip");
    EXPECT_EQ(net.rpc().calls("simulateTransaction").size(), 0u);
}

TEST_F(CraftingTest, TipAccountChoiceIsUniformAndChecked) {
    auto crafting = client();
    // Skips the tip server and supplies eight accounts directly, as the fixture's server offers
    // only one and would leave nothing to choose.
    crafting = assembled(keeper_signer(), eight_accounts());
    std::map<std::string, int> chosen;
    for (int i = 0; i < 8000; ++i) {
        auto account = crafting.get_jito_tip_account();
        // The outer check is for an address that fails to decode, the inner one for an empty
        // account list.
        ASSERT_TRUE(account && *account);
        ++chosen[(*account)->to_base58()];
    }
    ASSERT_EQ(chosen.size(), 8u);
    // Each is expected 1000 times; 800..1200 is more than six standard deviations wide.
    for (const auto& [account, count] : chosen) {
        // The standard deviation is the square root of 8000 * 1/8 * 7/8, about 29.6, so a count
        // 200 away from 1000 is about 6.8 deviations off. A uniform choice practically never fails
        // here, while a clearly biased one does.
        EXPECT_GT(count, 800) << account;
        EXPECT_LT(count, 1200) << account;
    }

    crafting = assembled(keeper_signer(), {});
    auto none = crafting.get_jito_tip_account();
    ASSERT_TRUE(none);
    // Having no accounts is not an error for the choice itself. It becomes one when a tip
    // transaction is requested, with the text checked below.
    EXPECT_EQ(*none, std::nullopt);
    auto refused = crafting.craft_jito_tip_transaction();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "No jito tip account found");

    crafting = assembled(keeper_signer(), {"not-an-address"});
    // The text is accepted at construction and decoded only when chosen, so a malformed account
    // surfaces here as an error and not as a missing account.
    EXPECT_FALSE(crafting.get_jito_tip_account());
    EXPECT_FALSE(crafting.craft_jito_tip_transaction());
    // Both refusals happen before packing: the recipient is settled first, so a tip that cannot be
    // built costs no call to the node.
    EXPECT_EQ(net.rpc().calls("getLatestBlockhash").size(), 0u);
}

}  // namespace
