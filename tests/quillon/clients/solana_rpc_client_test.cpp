/*
 * Each test sets what a fake node answers for an address, calls the client and then looks at the
 * getAccountInfo calls the node recorded. The number of those calls is the main evidence: one read
 * for several answers shows a cache, several reads for one answer show retries. Copies of a client
 * are expected to share its caches, so tests often ask through one copy and then another. The
 * epoch test moves its clock by hand, while the retry tests wait in real time and compare lower
 * bounds on the gaps.
 */
#include "quillon/clients/solana_rpc_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <malloc.h>

#include <chrono>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "platform/codec.hpp"
#include "platform/runtime.hpp"
#include "solana/programs.hpp"
#include "fakes/fake_network.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using quillon::clients::SolanaRpcClient;
using fakes::Act;
using fakes::ChainAccount;
using fakes::FakeNetwork;
using testing::ElementsAre;

// What the node answers for one address: the account, no account, or a JSON-RPC error.
struct NoAccount {};
struct RpcError {
    std::string message;
};
using AccountReply = std::variant<ChainAccount, NoAccount, RpcError>;

// Every later read of `address` gets `reply`.
void serve(FakeNetwork& net, const solana::Pubkey& address, const AccountReply& reply) {
    // Removing the account first leaves NoAccount with nothing more to do: absence is what remains
    // when neither branch below applies.
    net.remove_account(address);
    if (const auto* account = std::get_if<ChainAccount>(&reply)) net.set_account(address, *account);
    if (const auto* error = std::get_if<RpcError>(&reply)) {
        // The error is tied to the first parameter, the address, so it is meant for reads of this
        // account and not for every getAccountInfo call.
        net.rpc().set_standing("getAccountInfo", Act::rpc_error(-32002, error->message),
                               fakes::param_is(0, address.to_base58()));
    }
}

std::vector<fakes::Call> account_reads(FakeNetwork& net) { return net.rpc().calls("getAccountInfo"); }

// The bank's merkle-root-state address, from tests/data/onchain/addresses.json (web3.js).
const solana::Pubkey kMerkleRootState = *solana::Pubkey::from_base58("4FhV9i9GxhzPPoSfX2B95xx3ZJAkMME1vzgzYg4hCdJQ");

// The name is relative to the test data directory. If the file cannot be opened, the parser meets
// an empty input and throws, which fails the test there.
nlohmann::json read_vectors(const std::string& name) {
    std::ifstream in(std::string(QUILLON_TEST_DATA) + "/" + name);
    return nlohmann::json::parse(in);
}

platform::Bytes hex(const std::string& text) { return *platform::hex_decode(text); }

// Hashing a label gives a stable 32-byte address: the same label names the same account wherever
// it is used, and different labels do not collide in practice.
solana::Pubkey key(std::string_view label) {
    return solana::Pubkey{platform::sha256(platform::as_bytes(label))};
}

// Merkle-root-state data of `size` bytes whose entry 0 holds `epoch` and entry 1 another epoch.
platform::Bytes merkle_root_state(std::size_t size, std::uint64_t epoch) {
    // The filler is not zero, so a decoder reading at a wrong offset gets a conspicuous number
    // instead of a believable 0.
    platform::Bytes data(size, 0xab);
    auto put = [&](std::size_t at, std::uint64_t value) {
        // Bytes are written little-endian and stop at the end of the data, so short sizes stay in
        // bounds. With 77 at offset 8, byte 8 becomes 0x4d and bytes 9 to 15 become 0.
        for (std::size_t i = 0; i < 8 && at + i < size; ++i) data[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    put(8, epoch);
    // The neighbouring entry differs by one, so decoding the wrong entry would give 76 where 77 is
    // expected.
    put(48, epoch - 1);
    return data;
}

// The default setting is there because create() refuses an empty one. The lookup table tests pass
// their addresses in the call itself and do not depend on it.
quillon::clients::SolanaRpcClientOptions settings(const std::string& rpc_url, const std::string& tables = "T1") {
    return {rpc_url, quillon::LookupTableAddresses::parse(tables)};
}

class SolanaRpcClientTest : public testing::Test {
protected:
    // Each call builds a new client. A test about a shared cache therefore copies one client
    // instead of calling this twice.
    SolanaRpcClient client() { return *SolanaRpcClient::create(settings(net.rpc().url())); }

    FakeNetwork net;
};

// No node is started for this test: creating a client has to work from the settings alone, without
// a request.
TEST(SolanaRpcClientCreate, SplitsTheLookupTableSettingAtEveryComma) {
    struct Case {
        std::string setting;
        std::vector<std::string> pieces;
    };
    // Pieces are kept exactly as written, with blanks and empty ones included. The three commas of
    // "A,,B," give four pieces, the second and the last of them empty.
    const std::vector<Case> accepted = {
        {"A", {"A"}},
        {"A,,B", {"A", "", "B"}},
        {"A,,B,", {"A", "", "B", ""}},
        {" A , B", {" A ", " B"}},
    };
    for (const auto& c : accepted) {
        auto client = SolanaRpcClient::create(settings("http://127.0.0.1:1", c.setting));
        ASSERT_TRUE(client) << c.setting;
        EXPECT_EQ(client->configured_lookup_tables().pieces, c.pieces) << c.setting;
        EXPECT_EQ(client->rpc_url(), "http://127.0.0.1:1");
    }
    // Here every piece is empty, and that is what gets refused; a single piece with text, as in
    // "A,,B" above, is enough to be accepted.
    for (const std::string setting : {"", ",", ",,"}) {
        auto client = SolanaRpcClient::create(settings("http://127.0.0.1:1", setting));
        ASSERT_FALSE(client) << setting;
        EXPECT_EQ(client.error().message, "Solana address lookup table addresses are empty");
    }
}

// The epoch itself ends at byte 16, yet 327 bytes give no value and 328 do. Longer data is fine,
// and what follows is ignored.
TEST(MerkleRootStateDecoding, NeedsTheWholeDecodedPart) {
    EXPECT_EQ(quillon::clients::decode_merkle_root_state_epoch(merkle_root_state(328, 77)), 77u);
    EXPECT_EQ(quillon::clients::decode_merkle_root_state_epoch(merkle_root_state(400, 77)), 77u);
    EXPECT_EQ(quillon::clients::decode_merkle_root_state_epoch(merkle_root_state(327, 77)), std::nullopt);
    EXPECT_EQ(quillon::clients::decode_merkle_root_state_epoch({}), std::nullopt);
}

TEST_F(SolanaRpcClientTest, EpochIsReadConfirmedAndCachedFor86Milliseconds) {
    net.set_account(kMerkleRootState, ChainAccount{key("bank"), merkle_root_state(400, 12)});
    platform::MonotonicClock::time_point now{};  // moved by hand
    auto options = settings(net.rpc().url());
    // Only the monotonic reading is replaced, so the cache ages when the test moves now. The
    // lambda refers to that local, which is declared before the clients and so outlives them.
    options.time = platform::TimeSource(&platform::now_ms, [&now] { return now; }, &platform::sleep_for);
    auto epochs = *SolanaRpcClient::create(std::move(options));
    // The copy is made before the first read, so it can know the epoch later only through shared
    // state, not through a value copied along with the client.
    auto copy = epochs;  // shares the cache

    EXPECT_EQ(epochs.get_merkle_root_state_epoch(), 12u);
    EXPECT_EQ(copy.get_merkle_root_state_epoch(), 12u);
    ASSERT_EQ(account_reads(net).size(), 1u);
    const auto call = account_reads(net).front();
    EXPECT_EQ(call.params, nlohmann::json::parse(R"(["4FhV9i9GxhzPPoSfX2B95xx3ZJAkMME1vzgzYg4hCdJQ",
        {"encoding":"base64+zstd","commitment":"confirmed"}])"));

    // The chain moves on to epoch 13 while 12 is still cached, so each answer below tells whether
    // it came from the cache or from a read.
    net.set_account(kMerkleRootState, ChainAccount{key("bank"), merkle_root_state(328, 13)});
    now += 85ms;
    EXPECT_EQ(copy.get_merkle_root_state_epoch(), 12u);
    EXPECT_EQ(account_reads(net).size(), 1u);
    // This brings the age to exactly 86 ms, at which the entry no longer counts as fresh; at 85 ms
    // it still did.
    now += 1ms;
    EXPECT_EQ(epochs.get_merkle_root_state_epoch(), 13u);
    EXPECT_EQ(account_reads(net).size(), 2u);
    // The refresh made through one client is seen by the other without a third read.
    EXPECT_EQ(copy.get_merkle_root_state_epoch(), 13u);
    EXPECT_EQ(account_reads(net).size(), 2u);
}

TEST_F(SolanaRpcClientTest, EpochReadFailuresLogAndGiveZeroWithoutCaching) {
    struct Case {
        const char* name;
        AccountReply reply;
        std::string line;
    };
    // Data too short to decode, 5 or 200 bytes, is reported with the same line as an account that
    // does not exist. Only an error from the node has a line of its own.
    const std::vector<Case> cases = {
        {"missing account", NoAccount{}, "Merkle root state account has not value"},
        {"5 bytes", ChainAccount{key("bank"), platform::Bytes(5, 1)}, "Merkle root state account has not value"},
        {"200 bytes", ChainAccount{key("bank"), merkle_root_state(200, 9)}, "Merkle root state account has not value"},
        {"rpc error", RpcError{"node is behind"},
         "Failed to get merkle root state account from solana due to rpc error: "},
    };
    for (const auto& c : cases) {
        // Each row gets its own node, so its read count starts at zero and a standing error does
        // not reach the next row.
        FakeNetwork node;
        serve(node, kMerkleRootState, c.reply);
        auto epochs = *SolanaRpcClient::create(settings(node.rpc().url()));
        test_support::LogCapture log;

        EXPECT_EQ(epochs.get_merkle_root_state_epoch(), 0u) << c.name;
        EXPECT_EQ(epochs.get_merkle_root_state_epoch(), 0u) << c.name;
        // Nothing was cached: the second call read the chain again.
        EXPECT_EQ(account_reads(node).size(), 2u) << c.name;
        // One line is logged per failed call, so the two calls give two.
        EXPECT_EQ(log.count(c.line), 2u) << c.name;
        EXPECT_TRUE(log.contains(spdlog::level::err, c.line)) << c.name;
        // The node's own message has to follow the fixed prefix, or the log would not tell why the
        // read failed.
        if (std::holds_alternative<RpcError>(c.reply)) {
            EXPECT_TRUE(log.contains("node is behind"));
        }
    }
}

// The program is taken from the account's owner field, so the 82 zero bytes of data need not be a
// valid mint.
TEST_F(SolanaRpcClientTest, MintProgramIsTheOwnerReadFinalizedAndCachedAcrossCopies) {
    const auto mint = key("mint");
    net.set_account(mint, ChainAccount{solana::kToken2022ProgramId, platform::Bytes(82, 0)});
    auto reads = client();
    auto early_copy = reads;

    EXPECT_EQ(reads.get_solana_token_mint_program(mint), solana::kToken2022ProgramId);
    net.remove_account(mint);  // a later read would now fail
    EXPECT_EQ(reads.get_solana_token_mint_program(mint), solana::kToken2022ProgramId);
    EXPECT_EQ(early_copy.get_solana_token_mint_program(mint), solana::kToken2022ProgramId);

    const auto calls = account_reads(net);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.front().params,
              nlohmann::json::array({mint.to_base58(), {{"encoding", "base64+zstd"}, {"commitment", "finalized"}}}));
}

// Bytes the process's heap holds (small blocks and mapped large ones).
std::size_t heap_in_use() {
    // The figure covers the whole process, so unrelated allocations between two readings count
    // too. That is why the test below compares against a generous bound instead of an exact size.
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Any address a request names is read as a mint: the cache keeps each one's owner for two days,
// never its data, so mints of large accounts hold no more than small ones.
TEST_F(SolanaRpcClientTest, MintProgramCacheHoldsTheOwnerNotTheAccountData) {
    // Sixteen accounts of 512 KiB make 8 MiB. The bound below is a quarter of that, 2 MiB: room
    // for noise, but far less than keeping the data would take.
    constexpr std::size_t kMints = 16;
    constexpr std::size_t kDataSize = 512 * 1024;
    std::vector<solana::Pubkey> mints;
    for (std::size_t i = 0; i < kMints; ++i) {
        mints.push_back(key("large mint " + std::to_string(i)));
        net.set_account(mints.back(), ChainAccount{solana::kToken2022ProgramId, platform::Bytes(kDataSize, 0)});
    }
    // A first read opens the connection and warms the client's buffers before the measure.
    net.set_account(key("small mint"), ChainAccount{solana::kTokenProgramId, platform::Bytes(82, 0)});
    auto reads = client();
    ASSERT_EQ(reads.get_solana_token_mint_program(key("small mint")), solana::kTokenProgramId);

    // The accounts are already on the node at this point, so its own copies are part of both
    // readings and cancel out.
    const std::size_t before = heap_in_use();
    for (const auto& mint : mints) EXPECT_EQ(reads.get_solana_token_mint_program(mint), solana::kToken2022ProgramId);
    // The heap may also have shrunk by now. The sizes are unsigned, so the comparison below counts
    // a drop as zero growth instead of letting the subtraction wrap.
    const std::size_t after = heap_in_use();
    // Whole records would hold 8 MiB here.
    EXPECT_LT(after > before ? after - before : 0, kMints * kDataSize / 4);

    // Still cached: no further read.
    for (const auto& mint : mints) EXPECT_EQ(reads.get_solana_token_mint_program(mint), solana::kToken2022ProgramId);
    // Sixteen large mints and the small one make 17 reads; the second pass over the large mints
    // adds none.
    EXPECT_EQ(account_reads(net).size(), kMints + 1);
}

TEST_F(SolanaRpcClientTest, MintProgramRetriesElevenTimesHundredMillisecondsApart) {
    const auto mint = key("absent mint");
    // First a failed read, then no account.
    net.rpc().script("getAccountInfo", Act::rpc_error(-32002, "timed out"), fakes::param_is(0, mint.to_base58()));
    auto reads = client();
    test_support::LogCapture log;

    const auto started = std::chrono::steady_clock::now();
    auto owner = reads.get_solana_token_mint_program(mint);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error().message, "Failed to get solana token mint's program id after max retries");
    const auto calls = account_reads(net);
    ASSERT_EQ(calls.size(), 11u);
    // The pause is 100 ms, but arrivals are measured at the node. A request delivered a little
    // late shortens the gap to the next one, so 5 ms of slack is allowed.
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_GE(calls[i].request.arrived - calls[i - 1].request.arrived, 95ms) << i;
    }
    // The eleventh read is followed by a pause too before the call gives up.
    EXPECT_GE(elapsed, 1100ms);
    // A missing account is logged like a failed read: only the first of the eleven reads got an
    // error from the node, the other ten found nothing.
    EXPECT_EQ(log.count("Failed to get solana token mint's program id from rpc due to: "), 11u);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "timed out"));
}

TEST_F(SolanaRpcClientTest, MintProgramSucceedsAfterFailedReads) {
    const auto mint = key("slow mint");
    // The scripted answers are used before the standing account, so the first read fails, the
    // second finds no account and the third succeeds.
    net.rpc().script("getAccountInfo", {Act::rpc_error(-32002, "busy"), Act::value(nullptr)},
                     fakes::param_is(0, mint.to_base58()));
    net.set_account(mint, ChainAccount{solana::kTokenProgramId, platform::Bytes(82, 0)});
    EXPECT_EQ(client().get_solana_token_mint_program(mint), solana::kTokenProgramId);
    EXPECT_EQ(account_reads(net).size(), 3u);
}

TEST_F(SolanaRpcClientTest, LookupTablesAreReadOnceAndReturnedInInputOrder) {
    const auto vectors = read_vectors("solana/lookup_tables.json");
    const auto t1 = key("table one");
    const auto t2 = key("table two");
    const nlohmann::json& first = vectors.at(0);
    const nlohmann::json& second = vectors.at(1);
    net.set_account(t1, ChainAccount{solana::kAddressLookupTableProgramId, hex(first.at("data"))});
    net.set_account(t2, ChainAccount{solana::kAddressLookupTableProgramId, hex(second.at("data"))});
    auto reads = client();

    // The repeated address must give two equal entries from a single read: three results, but two
    // calls on the node.
    auto tables = reads.get_address_lookup_table_accounts({t1, t1, t2});
    ASSERT_TRUE(tables) << tables.error().message;
    ASSERT_EQ(tables->size(), 3u);
    std::vector<solana::Pubkey> expected_addresses;
    for (const auto& text : first.at("addresses")) expected_addresses.push_back(*solana::Pubkey::from_base58(text.get<std::string>()));
    EXPECT_EQ((*tables)[0], (solana::AddressLookupTableAccount{t1, expected_addresses}));
    EXPECT_EQ((*tables)[1], (*tables)[0]);
    EXPECT_EQ((*tables)[2].key, t2);
    EXPECT_TRUE((*tables)[2].addresses.empty());

    // Never read again, even through another copy.
    auto copy = reads;
    // The order is reversed and another copy is asked, so neither the position in the list nor the
    // instance may matter to the cache.
    ASSERT_TRUE(copy.get_address_lookup_table_accounts({t2, t1}));
    const auto calls = account_reads(net);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].params,
              nlohmann::json::array({t1.to_base58(), {{"encoding", "base64+zstd"}, {"commitment", "finalized"}}}));
    EXPECT_EQ(calls[1].params[0], t2.to_base58());

    // An empty list is a success with an empty result, and nothing is read for it.
    EXPECT_EQ(reads.get_address_lookup_table_accounts({})->size(), 0u);
    EXPECT_EQ(account_reads(net).size(), 2u);
}

TEST_F(SolanaRpcClientTest, LookupTableThatCannotBeDecodedFailsAfterTenReadsFiftyMillisecondsApart) {
    const auto good = key("good table");
    const auto bad = key("not a table");
    net.set_account(good, ChainAccount{solana::kAddressLookupTableProgramId,
                                       hex(read_vectors("solana/lookup_tables.json").at(0).at("data"))});
    net.set_account(bad, ChainAccount{solana::kTokenProgramId, platform::Bytes(10, 7)});
    auto reads = client();
    test_support::LogCapture log;

    const auto started = std::chrono::steady_clock::now();
    // The good table comes first so that it is read and cached before the bad one makes the whole
    // call fail.
    auto tables = reads.get_address_lookup_table_accounts({good, bad});
    const auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(tables);
    EXPECT_EQ(tables.error().message, "Failed to get address look up table: " + bad.to_base58());
    const auto calls = account_reads(net);
    ASSERT_EQ(calls.size(), 11u);  // the good table once, the bad one ten times
    // Call 0 is the good table and call 1 the first read of the bad one. The gaps between retries
    // therefore start at index 2.
    for (std::size_t i = 2; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].params[0], bad.to_base58());
        EXPECT_GE(calls[i].request.arrived - calls[i - 1].request.arrived, 45ms) << i;
    }
    // Ten reads have only nine gaps, 450 ms together. Reaching 500 ms takes a pause after the last
    // read as well.
    EXPECT_GE(elapsed, 500ms);
    // Unlike the mint program lookup, these retries log nothing; the failure reaches the caller
    // only through the returned error.
    EXPECT_TRUE(log.lines().empty());

    // The table read before the failure stayed in the cache.
    ASSERT_TRUE(reads.get_address_lookup_table_accounts({good}));
    EXPECT_EQ(account_reads(net).size(), 11u);
}

TEST_F(SolanaRpcClientTest, MissingLookupTableIsAFailedRead) {
    const auto absent = key("absent table");
    auto tables = client().get_address_lookup_table_accounts({absent});
    ASSERT_FALSE(tables);
    EXPECT_EQ(tables.error().message, "Failed to get address look up table: " + absent.to_base58());
    // An absent account gets the same ten reads and the same message as one that cannot be
    // decoded.
    EXPECT_EQ(account_reads(net).size(), 10u);
}

TEST_F(SolanaRpcClientTest, TransferFeeExtensionIsFoundOnlyOnToken2022Mints) {
    const auto mints = read_vectors("solana/mints.json");
    struct Case {
        std::string name;
        AccountReply reply;
        // No value here means the call is expected to fail, with a message that begins with the
        // failure text below.
        std::optional<bool> answer;
        std::string failure;
    };
    std::vector<Case> cases;
    for (const auto& mint : mints) {
        const auto program = *solana::Pubkey::from_base58(mint.at("program").get<std::string>());
        // The expected answer comes from the vector itself: a mint has the extension exactly when
        // its transfer_fee_config is not null.
        cases.push_back({mint.at("name"), ChainAccount{program, hex(mint.at("data"))},
                         !mint.at("transfer_fee_config").is_null(), ""});
    }
    // The classic program's mints are not decoded at all.
    cases.push_back({"classic owner, undecodable data", ChainAccount{solana::kTokenProgramId, platform::Bytes(3, 9)},
                     false, ""});
    // The same three bytes that pass under the classic program fail here, which shows that the
    // owner decides whether the data is decoded.
    cases.push_back({"token-2022 owner, undecodable data",
                     ChainAccount{solana::kToken2022ProgramId, platform::Bytes(3, 9)}, std::nullopt,
                     "Failed to unpack token mint account data"});
    cases.push_back({"missing", NoAccount{}, std::nullopt, "Rpc account info for token mint not found"});
    cases.push_back({"rpc error", RpcError{"node unhealthy"}, std::nullopt,
                     "Failed to get token mint account from solana due to: "});

    for (const auto& c : cases) {
        FakeNetwork node;
        const auto mint = key(c.name);
        serve(node, mint, c.reply);
        auto answer = SolanaRpcClient::create(settings(node.rpc().url()))->token_has_transfer_fee_extension(mint);
        if (c.answer) {
            ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
            EXPECT_EQ(*answer, *c.answer) << c.name;
        } else {
            ASSERT_FALSE(answer) << c.name;
            // Only the beginning is compared, because the rpc error row names just the fixed
            // prefix and leaves the detail after it open.
            EXPECT_THAT(answer.error().message, testing::StartsWith(c.failure)) << c.name;
        }
        // One read, confirmed, no retry, no cache.
        const auto calls = account_reads(node);
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls.front().params,
                  nlohmann::json::array({mint.to_base58(), {{"encoding", "base64+zstd"}, {"commitment", "confirmed"}}}));
    }
}

}  // namespace
