#pragma once

// The bank program's seeds and buffer addresses under the names the service's crafting and
// processing code use; they are defined with the program's interface in onchain.

#include "onchain/bank_addresses.hpp"

namespace quillon::helpers::solana_helpers {

using onchain::halvora_bank::derive_merkle_proof_buffer_pda;
using onchain::halvora_bank::derive_merkle_proof_pda_seed;
using onchain::halvora_bank::derive_request_pda_seed;
using onchain::halvora_bank::get_unique_request_pda_account;
using onchain::halvora_bank::MerkleProofSeed;

}  // namespace quillon::helpers::solana_helpers
