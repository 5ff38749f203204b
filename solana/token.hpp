#pragma once

#include "solana/instruction.hpp"
#include "solana/pubkey.hpp"

namespace solana {

// The wallet's associated token account for `mint` under `token_program` (the SPL Token or the
// Token-2022 program: the two give different addresses for the same wallet and mint).
Pubkey get_associated_token_address_with_program_id(const Pubkey& wallet, const Pubkey& mint,
                                                    const Pubkey& token_program);

// Associated-token-account program CreateIdempotent: creates that account, paid by `payer`,
// and succeeds without change when it already exists.
Instruction create_associated_token_account_idempotent(const Pubkey& payer, const Pubkey& wallet, const Pubkey& mint,
                                                       const Pubkey& token_program);

}  // namespace solana
