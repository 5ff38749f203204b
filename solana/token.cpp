/*
 * Derives the address of a wallet's token account for a mint and builds the instruction that
 * creates it. The instruction takes its address from the same derivation, so it names the account
 * a lookup would find.
 */
#include "solana/token.hpp"

#include "solana/pda.hpp"
#include "solana/programs.hpp"

namespace solana {

Pubkey get_associated_token_address_with_program_id(const Pubkey& wallet, const Pubkey& mint,
                                                    const Pubkey& token_program) {
    // Seed order is part of the address: swapping two seeds gives a different account.
    return derive_program_address({wallet.view(), token_program.view(), mint.view()}, kAssociatedTokenProgramId);
}

Instruction create_associated_token_account_idempotent(const Pubkey& payer, const Pubkey& wallet, const Pubkey& mint,
                                                       const Pubkey& token_program) {
    constexpr std::uint8_t kCreateIdempotent = 1;
    // The program reads these accounts by position, so their order must stay.
    return Instruction{
        kAssociatedTokenProgramId,
        {
            AccountMeta::writable(payer, true),
            AccountMeta::writable(get_associated_token_address_with_program_id(wallet, mint, token_program)),
            AccountMeta::readonly(wallet),
            AccountMeta::readonly(mint),
            AccountMeta::readonly(kSystemProgramId),
            AccountMeta::readonly(token_program),
        },
        {kCreateIdempotent},
    };
}

}  // namespace solana
