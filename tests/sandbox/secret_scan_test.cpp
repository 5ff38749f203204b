#include "tools/sandbox/secret_scan.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/codec.hpp"
#include "solana/keypair.hpp"

namespace {

namespace fs = std::filesystem;

struct Keeper {
    platform::Bytes seed;
    platform::Bytes keypair;  // seed, then public key
    std::string public_key;
};

Keeper make_keeper() {
    Keeper k;
    for (int i = 0; i < 32; ++i) k.seed.push_back(static_cast<std::uint8_t>(200 - 3 * i));
    auto keypair = solana::Keypair::from_seed(k.seed);
    EXPECT_TRUE(keypair.has_value());
    k.keypair = k.seed;
    k.keypair.insert(k.keypair.end(), keypair->pubkey().bytes.begin(), keypair->pubkey().bytes.end());
    k.public_key = keypair->pubkey().to_base58();
    return k;
}

std::string base64_with_neighbours(platform::ByteView secret, std::size_t before) {
    platform::Bytes blob(before, 0x5a);
    blob.insert(blob.end(), secret.begin(), secret.end());
    blob.insert(blob.end(), {1, 2, 3, 4, 5});
    return platform::base64_encode(blob);
}

std::string url_safe(std::string text) {
    for (auto& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
}

// "[1, 2, 3]", as a writer that puts a blank after each comma prints bytes.
std::string spaced_array(platform::ByteView bytes) {
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) text += (i ? ", " : "") + std::to_string(bytes[i]);
    return text + "]";
}

std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Each spelling a leak could take, inside ordinary output, is found and named.
TEST(SecretScan, FindsTheKeeperInEverySpelling) {
    const Keeper k = make_keeper();
    const platform::ByteView keypair(k.keypair);
    const platform::ByteView seed(k.seed);
    struct Case {
        std::string leaked;
        std::string label;
    };
    const std::vector<Case> cases = {
        {platform::base58_encode(keypair), "keeper keypair: base58"},
        {platform::base58_encode(seed), "keeper seed: base58"},
        {platform::hex_encode(keypair), "keeper keypair: hex"},
        {upper(platform::hex_encode(seed)), "keeper seed: hex (upper case)"},
        {platform::base64_encode(keypair), "keeper keypair: base64 (alignment 0)"},
        {base64_with_neighbours(keypair, 1), "keeper keypair: base64 (alignment 1)"},
        {base64_with_neighbours(seed, 2), "keeper seed: base64 (alignment 2)"},
        {url_safe(base64_with_neighbours(seed, 4)), "keeper seed: base64url (alignment 1)"},
        {nlohmann::json(k.keypair).dump(), "keeper keypair: JSON byte array"},
        {nlohmann::json(k.seed).dump(), "keeper seed: JSON byte array"},
        {spaced_array(k.seed),
         "keeper seed: JSON byte array (spaced)"},
    };
    const auto needles = sandbox::keypair_needles(k.keypair);
    for (const auto& c : cases) {
        const std::string output = "2026-12-17 INFO signed by " + k.public_key + " data=" + c.leaked + " end\n";
        const auto found = sandbox::find_secrets(output, needles);
        EXPECT_NE(std::find(found.begin(), found.end(), c.label), found.end()) << c.label;
    }
}

// The keeper's address is in every transaction on purpose; alone it is no leak.
TEST(SecretScan, ThePublicKeyAloneIsNoLeak) {
    const Keeper k = make_keeper();
    const std::string output = "keeper " + k.public_key + " hex " +
                               platform::hex_encode(platform::ByteView(k.keypair).subspan(32)) + " b64 " +
                               platform::base64_encode(platform::ByteView(k.keypair).subspan(32)) + "\n";
    EXPECT_TRUE(sandbox::find_secrets(output, sandbox::keypair_needles(k.keypair)).empty());
}

TEST(SecretScan, FindsTextSecretsAsThemselvesAndPercentEncoded) {
    const std::string password = "p@ss:w/rd+secret";
    const auto needles = sandbox::text_needles("broker password", password);
    struct Case {
        std::string output;
        std::vector<std::string> labels;
    };
    const std::vector<Case> cases = {
        {"connecting with " + password, {"broker password"}},
        {"amqp://quillon:p%40ss%3Aw%2Frd%2Bsecret@127.0.0.1:5672/%2f", {"broker password (percent-encoded)"}},
        {"url=amqp://quillon:p%40ss%3aw%2frd%2bsecret@host", {"broker password (percent-encoded, lower case)"}},
        {"amqp://quillon:<redacted>@127.0.0.1:5672/%2f", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(sandbox::find_secrets(c.output, needles), c.labels) << c.output;
}

TEST(SecretScan, ReadsThePasswordOfAUrl) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"amqp://quillon:Secret123@127.0.0.1:5672/%2f", "Secret123"},
        {"amqp://quillon:p%40ss%3Aword@host/%2f", "p@ss:word"},
        {"amqp://quillon@host/%2f", ""},
        {"amqp://host:5672/a@b", ""},
        {"not a url", ""},
    };
    for (const auto& [url, password] : cases) EXPECT_EQ(sandbox::url_password(url), password) << url;
}

// The command as the scripts call it: files in, status out; a scan that looked at nothing or
// could not read a secret never passes for a clean one.
class ScanCommand : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("secret-scan-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "out" / "nested");
        const Keeper k = make_keeper();
        write(dir_ / "keeper", platform::base58_encode(k.keypair));
        write(dir_ / "url", "amqp://quillon:BrokerPass99@127.0.0.1:5672/%2f\n");
        write(dir_ / "key", "aggregator-key-123\n");
        write(dir_ / "out" / "clean.log", "nothing to see " + k.public_key + "\n");
        hex_ = platform::hex_encode(k.seed);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

    int scan(std::vector<std::string> args) {
        std::vector<std::string> all = {"quillon_sandbox", "scan", "--keeper", (dir_ / "keeper").string(), "--url-file",
                                        (dir_ / "url").string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        testing::internal::CaptureStdout();
        const int status = sandbox::scan_command(static_cast<int>(argv.size()), argv.data());
        stdout_ = testing::internal::GetCapturedStdout();
        return status;
    }

    fs::path dir_;
    std::string hex_;
    std::string stdout_;
};

TEST_F(ScanCommand, CleanOutputPassesAndLeaksAreNamedByFile) {
    EXPECT_EQ(scan({"--secret", "aggregator key=" + (dir_ / "key").string(), dir_.string()}), 0);
    // The secret files inside the scanned directory are not counted as leaks.
    EXPECT_NE(stdout_.find("secrets: files=1 "), std::string::npos) << stdout_;
    EXPECT_NE(stdout_.find("found=0"), std::string::npos);

    write(dir_ / "out" / "nested" / "events.jsonl", "{\"error\":\"key " + hex_ + "\"}\n");
    write(dir_ / "out" / "quillon.log", "GET /quote?key=aggregator-key-123 BrokerPass99\n");
    EXPECT_EQ(scan({"--secret", "aggregator key=" + (dir_ / "key").string(), (dir_ / "out").string()}), 1);
    EXPECT_NE(stdout_.find("secret found: keeper seed: hex in " + (dir_ / "out" / "nested" / "events.jsonl").string()),
              std::string::npos) << stdout_;
    EXPECT_NE(stdout_.find("secret found: aggregator key in " + (dir_ / "out" / "quillon.log").string()), std::string::npos);
    EXPECT_NE(stdout_.find("secret found: broker password in"), std::string::npos);
    EXPECT_NE(stdout_.find("found=3"), std::string::npos);
    EXPECT_EQ(stdout_.find("aggregator-key-123"), std::string::npos) << "the report must not repeat a secret";
    EXPECT_EQ(stdout_.find("BrokerPass99"), std::string::npos);
}

TEST_F(ScanCommand, RefusesAScanThatWouldProveNothing) {
    EXPECT_EQ(scan({(dir_ / "missing").string()}), 2);
    EXPECT_EQ(scan({}), 2);
    write(dir_ / "short", "abc\n");
    EXPECT_EQ(scan({"--secret", "key=" + (dir_ / "short").string(), dir_.string()}), 2);
    EXPECT_EQ(scan({"--secret", "key=" + (dir_ / "absent").string(), dir_.string()}), 2);
    fs::create_directories(dir_ / "empty");
    EXPECT_EQ(scan({(dir_ / "empty").string()}), 2);
}

}  // namespace
