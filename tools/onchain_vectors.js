#!/usr/bin/env node
// Writes tests/data/onchain/addresses.json: the bank and implementation programs'
// program-derived addresses, the seed digests behind them and associated token accounts,
// computed with @solana/web3.js, @solana/spl-token and Node's own SHA-256 so that the C++
// derivations are checked against an outside implementation.
//
// Usage (from tools/, after `npm install`): node onchain_vectors.js

const fs = require("fs");
const path = require("path");
const crypto = require("crypto");
const { PublicKey, Keypair } = require("@solana/web3.js");
const { getAssociatedTokenAddressSync, TOKEN_PROGRAM_ID, TOKEN_2022_PROGRAM_ID } = require("@solana/spl-token");

const BANK = new PublicKey("BnkR7QwEz5UkPaSdFgHjKmNpXcVbYtWq23456789abc");
const IMPLEMENTATION = new PublicKey("Mp1eXrT8vWq3HsGdKcNbZy6AfUjP4oQx9Ee2RtYuBn5");
const USDC = new PublicKey("EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v");
const WRAPPED_SOL = new PublicKey("So11111111111111111111111111111111111111112");

const sha256 = (...parts) => crypto.createHash("sha256").update(Buffer.concat(parts)).digest();
const u64le = (value) => {
  const out = Buffer.alloc(8);
  out.writeBigUInt64LE(BigInt(value));
  return out;
};
const text = (s) => Buffer.from(s, "ascii");
const keyFromByte = (b) => new PublicKey(Buffer.alloc(32, b));
const pda = (seeds, program) => {
  const [address, bump] = PublicKey.findProgramAddressSync(seeds, program);
  return { address: address.toBase58(), bump };
};

const keeper = Keypair.fromSeed(Uint8Array.from({ length: 32 }, (_, i) => i + 1)).publicKey;
const otherKeeper = Keypair.fromSeed(Uint8Array.from({ length: 32 }, (_, i) => 200 - i)).publicKey;
const requestAccounts = [keyFromByte(0x22), new PublicKey("4Nd1mBQtrMJVYVfKf2PJy9NZUZdTAsp7D4xWLs4gDB4T")];

// The first value (counting up from `start`) whose derivation skips at least `skipped` bumps
// because 255, 254, ... give curve points.
function firstWithSkippedBumps(start, skipped, derive) {
  for (let v = start; ; v++) {
    const found = derive(v);
    if (found.bump <= 255 - skipped) return v;
  }
}

const fixed = [
  { name: "vault", program: BANK, seed: "vault" },
  { name: "merkle_root_state", program: BANK, seed: "merkle_root_state" },
  { name: "bank_state", program: BANK, seed: "bank_state" },
  { name: "bank_event_authority", program: BANK, seed: "__event_authority" },
  { name: "implementation_event_authority", program: IMPLEMENTATION, seed: "__event_authority" },
  { name: "temp_vault", program: IMPLEMENTATION, seed: "temp_vault" },
].map(({ name, program, seed }) => ({ name, program: program.toBase58(), seed, ...pda([text(seed)], program) }));

const requestPda = (account, validTill) => pda([text("request"), account.toBuffer(), u64le(validTill)], BANK);
const skippedValidTill = firstWithSkippedBumps(1700000000, 3, (v) => requestPda(requestAccounts[0], v));
const validTills = ["0", "258", "1700000000", "9223372036854775808", "18446744073709551615", String(skippedValidTill)];
const requestPdas = requestAccounts.flatMap((account) =>
  validTills.map((validTill) => ({
    request_account: account.toBase58(),
    valid_till: validTill,
    ...requestPda(account, validTill),
  })),
);

const requestBuffers = requestAccounts.flatMap((account) =>
  [keeper, otherKeeper].map((signer) => {
    const seed = sha256(text("request"), account.toBuffer());
    return {
      request_account: account.toBase58(),
      keeper: signer.toBase58(),
      request_seed: seed.toString("hex"),
      ...pda([text("merkle_proof_hashes_buffer"), seed, signer.toBuffer()], BANK),
    };
  }),
);

const proofBuffer = (seed, signer) => pda([text("merkle_proof_buffer"), seed, signer.toBuffer()], BANK);
const epochSeed = (epoch) => sha256(text("update_merkle_root"), u64le(epoch));
const skippedEpoch = firstWithSkippedBumps(2, 3, (e) => proofBuffer(epochSeed(e), keeper));
const merkleProofBuffers = [
  ...["0", "1", "18446744073709551615", String(skippedEpoch)].map((epoch) => ({ epoch })),
  ...requestAccounts.map((account) => ({ request_key: account.toBase58() })),
].flatMap((source) =>
  [keeper, otherKeeper].map((signer) => {
    const seed =
      "epoch" in source
        ? epochSeed(source.epoch)
        : sha256(text("invalidate_request"), new PublicKey(source.request_key).toBuffer());
    return { ...source, signer: signer.toBase58(), seed: seed.toString("hex"), ...proofBuffer(seed, signer) };
  }),
);

const vault = new PublicKey(fixed[0].address);
const ata = (wallet, mint, tokenProgram) => ({
  wallet: wallet.toBase58(),
  mint: mint.toBase58(),
  token_program: tokenProgram.toBase58(),
  address: getAssociatedTokenAddressSync(mint, wallet, true, tokenProgram).toBase58(),
});
const associatedTokenAccounts = [
  ata(vault, USDC, TOKEN_PROGRAM_ID),
  ata(vault, USDC, TOKEN_2022_PROGRAM_ID),
  ata(vault, WRAPPED_SOL, TOKEN_PROGRAM_ID),
  ata(keeper, USDC, TOKEN_PROGRAM_ID),
  ata(keeper, requestAccounts[1], TOKEN_2022_PROGRAM_ID),
  ata(new PublicKey(fixed[5].address), WRAPPED_SOL, TOKEN_PROGRAM_ID),
];

const out = {
  generator: "tools/onchain_vectors.js",
  bank_program: BANK.toBase58(),
  implementation_program: IMPLEMENTATION.toBase58(),
  fixed_pdas: fixed,
  request_pdas: requestPdas,
  request_buffers: requestBuffers,
  merkle_proof_buffers: merkleProofBuffers,
  associated_token_accounts: associatedTokenAccounts,
};
const target = path.join(__dirname, "..", "tests", "data", "onchain", "addresses.json");
fs.mkdirSync(path.dirname(target), { recursive: true });
fs.writeFileSync(target, JSON.stringify(out, null, 2) + "\n");
console.log(`wrote ${target}`);
