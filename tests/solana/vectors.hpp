/*
 * Turns JSON test vectors into the Solana types that the tests compare against. A test loads a
 * file once with load_vectors and passes parts of the parsed tree to the converters; instruction
 * and table build on key and hex. Bad input throws, so a broken vector stops the test instead of
 * being compared as an empty value.
 */
#pragma once

// Loading of the reference vectors in tests/data/solana (made by tools/gen_solana_vectors.js).

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/codec.hpp"
#include "solana/instruction.hpp"
#include "solana/message.hpp"
#include "solana/pubkey.hpp"

namespace solana::test {

inline nlohmann::json load_vectors(const std::string& name) {
    std::ifstream in(std::string(QUILLON_SOLANA_TEST_DATA) + "/" + name);
    // Checked before parsing so that the error names the file; an unopened stream would otherwise
    // surface as a JSON syntax error.
    if (!in) throw std::runtime_error("missing test vectors " + name);
    return nlohmann::json::parse(in);
}

inline platform::Bytes hex(const nlohmann::json& text) {
    auto bytes = platform::hex_decode(text.get<std::string>());
    if (!bytes) throw std::runtime_error("bad hex in test vectors");
    return *bytes;
}

inline Pubkey key(const nlohmann::json& text) {
    auto k = Pubkey::from_base58(text.get<std::string>());
    if (!k) throw std::runtime_error("bad address in test vectors: " + text.get<std::string>());
    return *k;
}

inline Instruction instruction(const nlohmann::json& j) {
    Instruction ix{key(j["program_id"]), {}, hex(j["data"])};
    // Account order is kept as listed, since instructions refer to accounts by position.
    for (const auto& a : j["accounts"]) ix.accounts.push_back({key(a["pubkey"]), a["is_signer"], a["is_writable"]});
    return ix;
}

inline AddressLookupTableAccount table(const nlohmann::json& j) {
    AddressLookupTableAccount t{key(j["key"]), {}};
    for (const auto& a : j["addresses"]) t.addresses.push_back(key(a));
    return t;
}

}  // namespace solana::test
