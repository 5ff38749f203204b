#!/usr/bin/env node
// The operations of bench/solana_bench.cpp timed with @solana/web3.js, for comparison:
// compile + sign a v0 transaction against two 256-entry lookup tables (~30 accounts), and
// program-derived-address search.
//
//   cd tools && node bench_web3.js

'use strict';

const crypto = require('crypto');
const web3 = require('@solana/web3.js');
const spl = require('@solana/spl-token');

const sha = label => crypto.createHash('sha256').update(label).digest();
const keyOf = label => new web3.PublicKey(sha(label));

function time(name, iterations, fn) {
    for (let i = 0; i < Math.min(200, iterations); ++i) fn();  // warm-up
    const start = process.hrtime.bigint();
    for (let i = 0; i < iterations; ++i) fn();
    const ns = Number(process.hrtime.bigint() - start) / iterations;
    console.log(`${name.padEnd(28)} ${ns.toFixed(0).padStart(10)} ns/op  (${iterations} iterations)`);
}

const keeper = web3.Keypair.fromSeed(sha('bench keeper'));
const accounts = Array.from({length: 30}, (_, i) => keyOf(`account ${i}`));
const table = (label, fill) => new web3.AddressLookupTableAccount({
    key: keyOf(label),
    state: {deactivationSlot: BigInt('18446744073709551615'), lastExtendedSlot: 0, lastExtendedSlotStartIndex: 0, addresses: fill},
});
const tables = [
    table('table 1', Array.from({length: 256}, (_, i) => (i < 12 ? accounts[i] : keyOf(`filler a ${i}`)))),
    table('table 2', Array.from({length: 256}, (_, i) => (i < 14 ? accounts[i + 12] : keyOf(`filler b ${i}`)))),
];
const metas = [{pubkey: keeper.publicKey, isSigner: true, isWritable: true},
               ...accounts.map((pubkey, i) => ({pubkey, isSigner: false, isWritable: i % 3 === 0}))];
const instructions = [
    web3.ComputeBudgetProgram.setComputeUnitPrice({microLamports: 350000}),
    web3.ComputeBudgetProgram.setComputeUnitLimit({units: 1400000}),
    spl.createAssociatedTokenAccountIdempotentInstruction(keeper.publicKey,
        spl.getAssociatedTokenAddressSync(keyOf('mint'), accounts[0], true), accounts[0], keyOf('mint')),
    new web3.TransactionInstruction({programId: keyOf('aggregator'), keys: metas, data: Buffer.alloc(200, 7)}),
    web3.SystemProgram.transfer({fromPubkey: keeper.publicKey, toPubkey: accounts[5], lamports: 1000}),
];
const blockhash = new web3.PublicKey(sha('bench blockhash')).toBase58();

let size = 0;
time('compile + sign v0', 3000, () => {
    const message = web3.MessageV0.compile({payerKey: keeper.publicKey, instructions, recentBlockhash: blockhash, addressLookupTableAccounts: tables});
    const tx = new web3.VersionedTransaction(message);
    tx.sign([keeper]);
    size = tx.serialize().length;
});
console.log(`  wire size ${size} bytes`);
time('compile v0 only', 3000, () => {
    web3.MessageV0.compile({payerKey: keeper.publicKey, instructions, recentBlockhash: blockhash, addressLookupTableAccounts: tables});
});
const program = keyOf('program bank');
const request = keyOf('request account');
const validTill = Buffer.from([2, 1, 0, 0, 0, 0, 0, 0]);
time('find_program_address', 3000, () => web3.PublicKey.findProgramAddressSync([Buffer.from('request'), request.toBuffer(), validTill], program));
time('find_program_address deep', 2000, () => web3.PublicKey.findProgramAddressSync([Buffer.from('curve 33')], spl.TOKEN_PROGRAM_ID));
