#!/usr/bin/env node
// Reads transactions built by the C++ code with @solana/web3.js, resolves their lookup tables,
// verifies every signature and prints what each instruction does; then the real Solana runtime
// executes each one (runtime_check.js). Exits non-zero when a transaction does not decode, a
// signature does not verify, (when the input names the intended instructions) the decoded
// instructions differ from them, or the runtime refuses the transaction itself.
//
//   node check_solana_tx.js <file.json>          file: [{name, transaction (base64), tables, instructions?}]
//   node check_solana_tx.js <base64> [tables.json]
//
// The C++ message and intent-crafting tests write such files when QUILLON_SOLANA_CHECK_DIR is set
// (ctest runs both through tests/web3_check.sh):
//   QUILLON_SOLANA_CHECK_DIR=/tmp/x build/tests/solana/solana_message_test && node check_solana_tx.js /tmp/x/transactions_from_cpp.json

'use strict';

const fs = require('fs');
const web3 = require('@solana/web3.js');
const {ed25519} = require('@noble/curves/ed25519');
const bs58 = require('bs58');
const {runtimeVerdict} = require('./runtime_check.js');

function loadInput(argv) {
    if (argv.length < 1) throw new Error('usage: check_solana_tx.js <file.json> | <base64> [tables.json]');
    if (fs.existsSync(argv[0])) return JSON.parse(fs.readFileSync(argv[0], 'utf8'));
    const tables = argv[1] ? JSON.parse(fs.readFileSync(argv[1], 'utf8')) : [];
    return [{name: 'argument', transaction: argv[0], tables}];
}

function toTable(t) {
    return new web3.AddressLookupTableAccount({
        key: new web3.PublicKey(t.key),
        state: {deactivationSlot: BigInt('18446744073709551615'), lastExtendedSlot: 0, lastExtendedSlotStartIndex: 0,
                addresses: t.addresses.map(a => new web3.PublicKey(a))},
    });
}

function decode(entry) {
    const wire = Buffer.from(entry.transaction, 'base64');
    const tx = web3.VersionedTransaction.deserialize(wire);
    const message = tx.message;
    const messageBytes = message.serialize();
    const problems = [];
    if (!Buffer.from(tx.serialize()).equals(wire)) problems.push('re-serialized bytes differ from the input');
    const required = message.header.numRequiredSignatures;
    if (tx.signatures.length !== required) problems.push(`${tx.signatures.length} signatures for ${required} signers`);
    const signers = message.staticAccountKeys.slice(0, required);
    signers.forEach((signer, i) => {
        if (!ed25519.verify(tx.signatures[i], messageBytes, signer.toBytes())) problems.push(`signature ${i} does not verify for ${signer.toBase58()}`);
    });

    const tables = (entry.tables || []).map(toTable);
    const keys = message.version === 'legacy'
        ? {get: i => message.accountKeys[i]}
        : message.getAccountKeys({addressLookupTableAccounts: tables});
    const instructions = message.compiledInstructions.map(ix => ({
        program_id: keys.get(ix.programIdIndex).toBase58(),
        accounts: ix.accountKeyIndexes.map(i => ({
            pubkey: keys.get(i).toBase58(),
            is_signer: message.isAccountSigner(i),
            is_writable: message.isAccountWritable(i),
        })),
        data: Buffer.from(ix.data).toString('hex'),
    }));
    return {tx, wire, problems, instructions};
}

function compare(expected, got, problems) {
    if (expected.length !== got.length) {
        problems.push(`${got.length} instructions, expected ${expected.length}`);
        return;
    }
    expected.forEach((want, i) => {
        const have = got[i];
        if (want.program_id !== have.program_id) problems.push(`instruction ${i}: program ${have.program_id}, expected ${want.program_id}`);
        if (want.data !== have.data) problems.push(`instruction ${i}: data differs`);
        if (want.accounts.length !== have.accounts.length) {
            problems.push(`instruction ${i}: ${have.accounts.length} accounts, expected ${want.accounts.length}`);
            return;
        }
        want.accounts.forEach((a, j) => {
            const b = have.accounts[j];
            if (a.pubkey !== b.pubkey) problems.push(`instruction ${i} account ${j}: ${b.pubkey}, expected ${a.pubkey}`);
            // A key used by several instructions gets the union of their access rights.
            if (a.is_signer && !b.is_signer) problems.push(`instruction ${i} account ${j}: lost signer`);
            if (a.is_writable && !b.is_writable) problems.push(`instruction ${i} account ${j}: lost writable`);
        });
    });
}

function main() {
    const entries = loadInput(process.argv.slice(2));
    if (entries.length === 0) {
        // An empty export means the test that writes it checked nothing: not a pass.
        console.log('no transactions to check');
        process.exit(1);
    }
    let failed = 0;
    for (const entry of entries) {
        let result;
        try {
            result = decode(entry);
        } catch (e) {
            console.log(`FAIL ${entry.name}: does not decode: ${e.message}`);
            ++failed;
            continue;
        }
        const {tx, wire, problems, instructions} = result;
        if (entry.instructions) compare(entry.instructions, instructions, problems);
        const runtime = runtimeVerdict(tx, entry.tables || []);
        problems.push(...runtime.problems);
        const m = tx.message;
        console.log(`${problems.length ? 'FAIL' : 'OK  '} ${entry.name}: ${m.version === 'legacy' ? 'legacy' : 'v' + m.version}, ${wire.length} bytes, ` +
                    `signature ${bs58.encode(tx.signatures[0])}, header [${m.header.numRequiredSignatures}, ${m.header.numReadonlySignedAccounts}, ${m.header.numReadonlyUnsignedAccounts}], ` +
                    `${m.staticAccountKeys.length} static keys, ${(m.addressTableLookups || []).length} table lookups`);
        instructions.forEach((ix, i) => {
            console.log(`  #${i} program ${ix.program_id} data ${ix.data || '(none)'}`);
            for (const a of ix.accounts) console.log(`      ${a.is_signer ? 's' : '-'}${a.is_writable ? 'w' : '-'} ${a.pubkey}`);
        });
        if (runtime.note) console.log(`  ${runtime.note}`);
        for (const p of problems) console.log(`  problem: ${p}`);
        if (problems.length) ++failed;
    }
    console.log(`${entries.length - failed} of ${entries.length} transactions verified`);
    process.exit(failed ? 1 : 0);
}

main();
