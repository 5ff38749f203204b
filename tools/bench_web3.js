#!/usr/bin/env node
// The operations of bench/solana_bench.cpp timed with @solana/web3.js, for comparison. The swap
// fixture is the C++ one, label for label (see the comment at the top of bench/solana_bench.cpp):
// both sides build, compile, sign and serialize the very same 490-byte transaction.
//
//   cd tools && node bench_web3.js             a readable table
//   cd tools && node bench_web3.js --json      one JSON object per line:
//                                              {"name":...,"ns_per_op":...,"iterations":...}
//   cd tools && node bench_web3.js --print-tx  the fixture's transaction, base64, and nothing else

'use strict';

const crypto = require('crypto');
const web3 = require('@solana/web3.js');
const spl = require('@solana/spl-token');

const mode = process.argv[2] || '';
if (!['', '--json', '--print-tx'].includes(mode)) {
    console.error('usage: node bench_web3.js [--json | --print-tx]');
    process.exit(2);
}

const sha = label => crypto.createHash('sha256').update(label).digest();
const keyOf = label => new web3.PublicKey(sha(label));

const ACCOUNTS = 27;
const TABLE_ACCOUNTS = 12;
const keeper = web3.Keypair.fromSeed(sha('bench keeper'));
const blockhash = new web3.PublicKey(sha('bench blockhash')).toBase58();
const aggregator = keyOf('aggregator');
const accounts = Array.from({length: ACCOUNTS}, (_, i) => keyOf(`account ${i}`))
    .sort((a, b) => Buffer.compare(a.toBuffer(), b.toBuffer()));
const table = (label, filler, first) => {
    const addresses = Array.from({length: 256}, (_, p) => keyOf(`${filler}${p}`));
    for (let i = 0; i < TABLE_ACCOUNTS; ++i) addresses[5 + 21 * i] = accounts[first + i];
    return new web3.AddressLookupTableAccount({
        key: keyOf(label),
        state: {deactivationSlot: BigInt('18446744073709551615'), lastExtendedSlot: 0, lastExtendedSlotStartIndex: 0, addresses},
    });
};
const tables = [table('table 1', 'filler a ', 0), table('table 2', 'filler b ', TABLE_ACCOUNTS)];
const swapData = Buffer.alloc(51, 7);
const writable = i => i % 3 === 0 || i >= 2 * TABLE_ACCOUNTS;

const buildInstructions = () => [
    web3.ComputeBudgetProgram.setComputeUnitLimit({units: 1400000}),
    web3.ComputeBudgetProgram.setComputeUnitPrice({microLamports: 350000}),
    new web3.TransactionInstruction({
        programId: aggregator,
        keys: [{pubkey: keeper.publicKey, isSigner: true, isWritable: true},
               ...accounts.map((pubkey, i) => ({pubkey, isSigner: false, isWritable: writable(i)}))],
        data: swapData,
    }),
];
const compile = instructions => web3.MessageV0.compile(
    {payerKey: keeper.publicKey, instructions, recentBlockhash: blockhash, addressLookupTableAccounts: tables});
const buildCompileSignSerialize = () => {
    const tx = new web3.VersionedTransaction(compile(buildInstructions()));
    tx.sign([keeper]);
    return tx.serialize();
};

if (mode === '--print-tx') {
    console.log(Buffer.from(buildCompileSignSerialize()).toString('base64'));
    process.exit(0);
}

// Runs `fn` after a warm-up until `seconds` have passed (at least `minIterations` times).
function time(name, fn, {seconds = 2, minIterations = 200} = {}) {
    const warmUpEnd = process.hrtime.bigint() + BigInt(Math.round(seconds * 1e9 / 4));
    while (process.hrtime.bigint() < warmUpEnd) fn();
    const start = process.hrtime.bigint();
    const end = start + BigInt(Math.round(seconds * 1e9));
    let iterations = 0;
    let now = start;
    while (iterations < minIterations || now < end) {
        for (let i = 0; i < 10; ++i) fn();
        iterations += 10;
        now = process.hrtime.bigint();
    }
    const nsPerOp = Number(now - start) / iterations;
    if (mode === '--json') {
        console.log(JSON.stringify({name, ns_per_op: nsPerOp, iterations}));
    } else {
        console.log(`${name.padEnd(34)} ${nsPerOp.toFixed(0).padStart(10)} ns/op  (${iterations} iterations)`);
    }
}

let sink = 0;  // keeps each result alive, so no work can be skipped
time('v0_build_compile_sign_serialize', () => { sink ^= buildCompileSignSerialize().length; });
const instructions = buildInstructions();
time('v0_compile', () => { sink ^= compile(instructions).staticAccountKeys.length; });
const unsigned = new web3.VersionedTransaction(compile(instructions));
time('v0_sign', () => { unsigned.sign([keeper]); sink ^= unsigned.signatures[0][0]; });
const program = keyOf('program bank');
const request = keyOf('request account');
const validTill = Buffer.from([2, 1, 0, 0, 0, 0, 0, 0]);
time('find_program_address', () => {
    sink ^= web3.PublicKey.findProgramAddressSync([Buffer.from('request'), request.toBuffer(), validTill], program)[1];
});
time('find_program_address_deep', () => {
    sink ^= web3.PublicKey.findProgramAddressSync([Buffer.from('curve 33')], spl.TOKEN_PROGRAM_ID)[1];
});
if (mode !== '--json') console.log(`(checksum ${sink})`);
