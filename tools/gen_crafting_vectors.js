#!/usr/bin/env node
// Reference for the transactions the crafting client builds from fixed inputs (packing with a
// lookup table, the compute-budget repack, request and merkle-proof buffer chunks, the
// merkle-root update, the tip): the instructions each transaction must carry, derived here
// independently of the C++ code (instruction data written from the programs' layouts,
// program-derived addresses and compute-budget instructions from @solana/web3.js).
//
//   node gen_crafting_vectors.js [output file]
//       writes tests/data/quillon/crafting_transactions.json
//   node gen_crafting_vectors.js --check <dump file>
//       reads the transactions the C++ test built (it writes them to
//       $QUILLON_SOLANA_CHECK_DIR/crafting_transactions_from_cpp.json; ctest runs the two through
//       tests/web3_check.sh), decodes each with web3.js, verifies its Ed25519 signature, resolves its
//       lookup tables and compares its instructions, payer and blockhash with the reference.
//
// Run from tools/ after `npm install`.

'use strict';

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const web3 = require('@solana/web3.js');
const bs58 = require('bs58');  // the encoder web3.js uses for keys and signatures

const {PublicKey, Keypair, SystemProgram, ComputeBudgetProgram, TransactionInstruction, TransactionMessage,
       VersionedTransaction, AddressLookupTableAccount} = web3;

const outFile = process.argv[2] || path.join(__dirname, '..', 'tests', 'data', 'quillon', 'crafting_transactions.json');

const sha = (...parts) => crypto.createHash('sha256').update(Buffer.concat(parts.map(p => Buffer.from(p)))).digest();
const label = text => sha(Buffer.from(text, 'ascii'));
const key = text => new PublicKey(label(text));

const BANK = new PublicKey('BnkR7QwEz5UkPaSdFgHjKmNpXcVbYtWq23456789abc');
const keeper = Keypair.fromSeed(label('quillon test keeper'));
const BLOCKHASH = new PublicKey(label('quillon test blockhash')).toBase58();

// ---- instruction data of the bank program, written from its layout

const u32 = v => { const b = Buffer.alloc(4); b.writeUInt32LE(v); return b; };
const u64 = v => { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(v)); return b; };
const discriminator = name => label('global:' + name).subarray(0, 8);
const hashList = hashes => Buffer.concat([u32(hashes.length), ...hashes]);
const byteList = bytes => Buffer.concat([u32(bytes.length), bytes]);

function requestBufferData(f) {
    return Buffer.concat([
        discriminator('create_or_append_request_buffer'), f.requestSeed, u32(f.total), u32(f.requestData.length),
        f.requestAccount.toBuffer(), u64(f.validTill), u64(f.epoch), u32(f.leafIndex), f.publicKey, f.signature,
        u32(f.first), hashList(f.hashes), u32(0), byteList(f.data),
    ]);
}

function merkleProofBufferData(f) {
    return Buffer.concat([
        discriminator('create_or_append_merkle_proof_buffer'), f.seed, u32(f.total), u64(f.epoch), u32(f.leafIndex),
        f.publicKey, u32(f.first), hashList(f.hashes),
    ]);
}

function updateMerkleRootData(f) {
    // The three optional proof fields are absent: one 0 byte each.
    return Buffer.concat([discriminator('update_merkle_root_state'), u64(f.epoch), f.root, f.signature,
                          Buffer.from([0, 0, 0])]);
}

const pda = seeds => PublicKey.findProgramAddressSync(seeds, BANK)[0];

function bufferInstruction(buffer, data) {
    return new TransactionInstruction({
        programId: BANK,
        keys: [
            {pubkey: keeper.publicKey, isSigner: true, isWritable: true},
            {pubkey: buffer, isSigner: false, isWritable: true},
            {pubkey: SystemProgram.programId, isSigner: false, isWritable: false},
        ],
        data,
    });
}

const price = microLamports => ComputeBudgetProgram.setComputeUnitPrice({microLamports});
const limit = units => ComputeBudgetProgram.setComputeUnitLimit({units});

const describe = ix => ({
    program_id: ix.programId.toBase58(),
    accounts: ix.keys.map(k => ({pubkey: k.pubkey.toBase58(), is_signer: k.isSigner, is_writable: k.isWritable})),
    data: Buffer.from(ix.data).toString('hex'),
});

// One expected transaction: its instructions in order, each account with the access the message
// grants it (a key's flags are merged over all instructions, and the payer signs and is
// writable), which is what any decoder reads back. Byte equality is not asked of the reference:
// web3.js orders the account keys by first use, the service's compiler by their bytes, and both
// orders are valid.
function grantedAccess(instructions) {
    const access = new Map([[keeper.publicKey.toBase58(), {isSigner: true, isWritable: true}]]);
    for (const ix of instructions) {
        for (const k of ix.keys) {
            const a = access.get(k.pubkey.toBase58()) || {isSigner: false, isWritable: false};
            access.set(k.pubkey.toBase58(), {isSigner: a.isSigner || k.isSigner, isWritable: a.isWritable || k.isWritable});
        }
    }
    return access;
}

function pack(instructions) {
    const access = grantedAccess(instructions);
    const granted = instructions.map(ix => new TransactionInstruction({
        programId: ix.programId,
        keys: ix.keys.map(k => ({pubkey: k.pubkey, ...access.get(k.pubkey.toBase58())})),
        data: ix.data,
    }));
    return {instructions: granted.map(describe)};
}

// ---- the fixed inputs (the C++ test derives the same values from the same labels)

const requestAccount = key('crafting request account');
const proof = n => Array.from({length: n}, (_, i) => label(`crafting proof hash ${i}`));
const requestData = Buffer.from(Array.from({length: 40}, (_, i) => (i * 7) % 256));
const publicKey = Buffer.concat([label('crafting bls public key 1'), label('crafting bls public key 2')]);
const signature = label('crafting bls signature');
const EPOCH = 7;
const VALID_TILL = 1767225600;
const LEAF_INDEX = 3;
const NEW_EPOCH = 8;
const ROOT = label('crafting merkle root');

const cases = [];

// Packing against a lookup table and the repack after a simulation of 180000 units: the caller's
// own compute-budget instruction stays behind the two new ones.
{
    const recipient = key('crafting recipient');
    const table = new AddressLookupTableAccount({
        key: key('crafting table'),
        state: {deactivationSlot: BigInt('18446744073709551615'), lastExtendedSlot: 0, lastExtendedSlotStartIndex: 0,
                authority: undefined, addresses: [key('crafting unrelated'), recipient]},
    });
    const callers = [
        SystemProgram.transfer({fromPubkey: keeper.publicKey, toPubkey: recipient, lamports: 5000}),
        new TransactionInstruction({programId: key('crafting program'),
                                    keys: [{pubkey: recipient, isSigner: false, isWritable: false}],
                                    data: Buffer.from('abc')}),
        limit(999),
    ];
    cases.push({
        name: 'repack after 180000 units',
        table: {key: table.key.toBase58(), addresses: table.state.addresses.map(a => a.toBase58())},
        transactions: [pack([price(350000), limit(200000), ...callers])],
    });
    cases.push({
        name: 'simulated with the caller budget',
        table: {key: table.key.toBase58(), addresses: table.state.addresses.map(a => a.toBase58())},
        transactions: [pack([price(500000), ...callers])],
    });
}

// Request buffer of 25 hashes: chunk 0 repacked after 50000 units, chunk 1 on the fallback budget.
{
    const requestSeed = sha(Buffer.from('request'), requestAccount.toBuffer());
    const buffer = pda([Buffer.from('merkle_proof_hashes_buffer'), requestSeed, keeper.publicKey.toBuffer()]);
    const hashes = proof(25);
    const chunk = (first, size, data) => bufferInstruction(buffer, requestBufferData({
        requestSeed, total: 25, requestData, requestAccount, validTill: VALID_TILL, epoch: EPOCH, leafIndex: LEAF_INDEX,
        publicKey, signature, first, hashes: hashes.slice(first, first + size), data}));
    cases.push({
        name: 'request buffer of 25 hashes',
        buffer: buffer.toBase58(),
        // Over the 1232-byte packet: the client refuses to build them, and the test compares
        // their instructions alone.
        instructions_only: true,
        transactions: [
            pack([price(350000), limit(70000), chunk(0, 24, requestData)]),
            pack([price(350000), limit(200000), chunk(24, 24, Buffer.alloc(0))]),
        ],
    });
}

// Merkle-proof buffers: 57 hashes for an epoch (three chunks, each after 180000 units), and one
// hash for a request key whose simulation ends in custom error 6020.
{
    const epochSeed = sha(Buffer.from('update_merkle_root'), u64(NEW_EPOCH));
    const epochBuffer = pda([Buffer.from('merkle_proof_buffer'), epochSeed, keeper.publicKey.toBuffer()]);
    const hashes = proof(57);
    const chunk = first => bufferInstruction(epochBuffer, merkleProofBufferData({
        seed: epochSeed, total: 57, epoch: NEW_EPOCH, leafIndex: LEAF_INDEX, publicKey, first,
        hashes: hashes.slice(first, first + 28)}));
    cases.push({
        name: 'merkle-proof buffer of 57 hashes for an epoch',
        buffer: epochBuffer.toBase58(),
        instructions_only: true,
        transactions: [0, 28, 56].map(first => pack([price(350000), limit(200000), chunk(first)])),
    });

    const keySeed = sha(Buffer.from('invalidate_request'), requestAccount.toBuffer());
    const keyBuffer = pda([Buffer.from('merkle_proof_buffer'), keySeed, keeper.publicKey.toBuffer()]);
    const only = bufferInstruction(keyBuffer, merkleProofBufferData({
        seed: keySeed, total: 1, epoch: EPOCH, leafIndex: LEAF_INDEX, publicKey, first: 0, hashes: proof(1)}));
    cases.push({
        name: 'merkle-proof buffer of one hash for a request key, custom error',
        buffer: keyBuffer.toBase58(),
        transactions: [pack([price(500000), only])],
    });
}

// Merkle-root update: repacked after 180000 units, and on its fixed budget.
{
    const epochSeed = sha(Buffer.from('update_merkle_root'), u64(NEW_EPOCH));
    const update = new TransactionInstruction({
        programId: BANK,
        keys: [
            {pubkey: keeper.publicKey, isSigner: true, isWritable: true},
            {pubkey: pda([Buffer.from('merkle_root_state')]), isSigner: false, isWritable: true},
            {pubkey: pda([Buffer.from('merkle_proof_buffer'), epochSeed, keeper.publicKey.toBuffer()]),
             isSigner: false, isWritable: true},
            {pubkey: SystemProgram.programId, isSigner: false, isWritable: false},
        ],
        data: updateMerkleRootData({epoch: NEW_EPOCH, root: ROOT, signature}),
    });
    cases.push({name: 'merkle-root update repacked', transactions: [pack([price(350000), limit(200000), update])]});
    cases.push({name: 'merkle-root update on its fixed budget',
                transactions: [pack([price(200000), limit(1400000), update])]});
}

// Tip of 12345 lamports to the only tip account.
{
    const tipAccount = key('crafting tip account');
    cases.push({
        name: 'tip',
        tip_account: tipAccount.toBase58(),
        transactions: [pack([SystemProgram.transfer({fromPubkey: keeper.publicKey, toPubkey: tipAccount, lamports: 12345})])],
    });
}

// ---- check mode

function check(dumpFile, reference) {
    const {ed25519} = require('@noble/curves/ed25519');
    const dump = JSON.parse(fs.readFileSync(dumpFile, 'utf8'));
    const byName = new Map(reference.cases.map(c => [c.name, c]));
    const seen = new Set();
    let failures = 0;
    const fail = (entry, text) => {
        console.error(`${entry.case} #${entry.index}: ${text}`);
        ++failures;
    };
    for (const entry of dump) {
        const expected = byName.get(entry.case);
        if (!expected || !expected.transactions[entry.index]) {
            fail(entry, 'no such reference transaction');
            continue;
        }
        seen.add(`${entry.case}#${entry.index}`);
        const wire = Buffer.from(entry.wire, 'base64');
        const tx = VersionedTransaction.deserialize(wire);
        if (tx.version !== 0) fail(entry, `version ${tx.version}`);
        if (tx.signatures.length !== 1) fail(entry, `${tx.signatures.length} signatures`);
        // The signed bytes are the message as sent: everything after the signatures.
        const messageBytes = wire.subarray(1 + 64 * tx.signatures.length);
        if (!ed25519.verify(tx.signatures[0], messageBytes, keeper.publicKey.toBytes())) fail(entry, 'bad signature');
        const tables = (entry.tables || []).map(t => new AddressLookupTableAccount({
            key: new PublicKey(t.key),
            state: {deactivationSlot: BigInt('18446744073709551615'), lastExtendedSlot: 0, lastExtendedSlotStartIndex: 0,
                    authority: undefined, addresses: t.addresses.map(a => new PublicKey(a))},
        }));
        const message = TransactionMessage.decompile(tx.message, {addressLookupTableAccounts: tables});
        if (!message.payerKey.equals(keeper.publicKey)) fail(entry, 'payer is not the keeper');
        if (message.recentBlockhash !== BLOCKHASH) fail(entry, 'wrong blockhash');
        const got = JSON.stringify(message.instructions.map(describe));
        const want = JSON.stringify(expected.transactions[entry.index].instructions);
        if (got !== want) fail(entry, `instructions differ:\n  got  ${got}\n  want ${want}`);
    }
    for (const c of reference.cases.filter(c => !c.instructions_only)) {
        c.transactions.forEach((_, i) => {
            if (!seen.has(`${c.name}#${i}`)) {
                console.error(`${c.name} #${i}: not built by the test`);
                ++failures;
            }
        });
    }
    console.log(`${dump.length} transactions checked, ${failures} failures`);
    process.exit(failures === 0 ? 0 : 1);
}

const out = {
    generator: 'tools/gen_crafting_vectors.js',
    keeper_keypair_base58: bs58.encode(keeper.secretKey),
    keeper_pubkey: keeper.publicKey.toBase58(),
    blockhash: BLOCKHASH,
    cases,
};
if (process.argv[2] === '--check') {
    check(process.argv[3], out);
} else {
    fs.mkdirSync(path.dirname(outFile), {recursive: true});
    fs.writeFileSync(outFile, JSON.stringify(out, null, 1) + '\n');
    console.log('wrote', outFile);
}
