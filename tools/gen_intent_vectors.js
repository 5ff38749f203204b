#!/usr/bin/env node
// Writes tests/data/quillon/intent_transactions.json: for fixed inputs, the request account data,
// the aggregator replies and lookup tables the C++ test serves from its fakes, and the
// instructions and wire sizes of the intent transactions the crafting client must build
// (request-swap, withdrawal, invalidation, sweep). Everything expected is built here
// independently with @solana/web3.js and @solana/spl-token: program-derived and associated token
// addresses, the token-account creations, instruction data written from the programs' layouts,
// the v0 compiler and the Ed25519 signer.
//
// Usage (from tools/, after `npm install`): node gen_intent_vectors.js [output file]

'use strict';

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const web3 = require('@solana/web3.js');
const spl = require('@solana/spl-token');
const bs58 = require('bs58');

const {PublicKey, Keypair, SystemProgram, ComputeBudgetProgram, TransactionInstruction, TransactionMessage,
       VersionedTransaction, AddressLookupTableAccount} = web3;

const outFile = process.argv[2] || path.join(__dirname, '..', 'tests', 'data', 'quillon', 'intent_transactions.json');

const sha = (...parts) => crypto.createHash('sha256').update(Buffer.concat(parts.map(p => Buffer.from(p)))).digest();
const label = text => sha(Buffer.from(text, 'ascii'));
const key = text => new PublicKey(label(text));

// The keeper and blockhash of the other crafting vectors (the fake RPC node answers this blockhash).
const keeper = Keypair.fromSeed(label('quillon test keeper'));
const BLOCKHASH = new PublicKey(label('quillon test blockhash')).toBase58();

const BANK = new PublicKey('BnkR7QwEz5UkPaSdFgHjKmNpXcVbYtWq23456789abc');
const IMPLEMENTATION = new PublicKey('Mp1eXrT8vWq3HsGdKcNbZy6AfUjP4oQx9Ee2RtYuBn5');
const USDC = new PublicKey('EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v');
const SYSVAR_INSTRUCTIONS = new PublicKey('Sysvar1nstructions1111111111111111111111111');
const TOKEN = spl.TOKEN_PROGRAM_ID;
const TOKEN_2022 = spl.TOKEN_2022_PROGRAM_ID;
const ATA_PROGRAM = spl.ASSOCIATED_TOKEN_PROGRAM_ID;
const WSOL = spl.NATIVE_MINT;
const SYSTEM = SystemProgram.programId;

// ---- encodings

const u32 = v => { const b = Buffer.alloc(4); b.writeUInt32LE(v); return b; };
const u64 = v => { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt.asUintN(64, BigInt(v))); return b; };
const u256 = v => { const b = Buffer.alloc(32); let x = BigInt(v); for (let i = 0; i < 32; ++i) { b[i] = Number(x & 0xffn); x >>= 8n; } return b; };
const discriminator = name => label('global:' + name).subarray(0, 8);

const bankPda = seeds => PublicKey.findProgramAddressSync(seeds, BANK)[0];
const implementationPda = seeds => PublicKey.findProgramAddressSync(seeds, IMPLEMENTATION)[0];
const ata = (owner, mint, program) => spl.getAssociatedTokenAddressSync(mint, owner, true, program, ATA_PROGRAM);
const createAta = (owner, mint, program) => spl.createAssociatedTokenAccountIdempotentInstruction(
    keeper.publicKey, ata(owner, mint, program), owner, mint, program, ATA_PROGRAM);

const VAULT = bankPda([Buffer.from('vault')]);
const MERKLE_ROOT_STATE = bankPda([Buffer.from('merkle_root_state')]);
const BANK_STATE = bankPda([Buffer.from('bank_state')]);
const BANK_EVENT_AUTHORITY = bankPda([Buffer.from('__event_authority')]);
const IMPLEMENTATION_EVENT_AUTHORITY = implementationPda([Buffer.from('__event_authority')]);
const TEMP_VAULT = implementationPda([Buffer.from('temp_vault')]);

const meta = (pubkey, isSigner, isWritable) => ({pubkey, isSigner, isWritable});
const s_w = k => meta(k, true, true);
const w = k => meta(k, false, true);
const r = k => meta(k, false, false);

const describe = ix => ({
    program_id: ix.programId.toBase58(),
    accounts: ix.keys.map(k => ({pubkey: k.pubkey.toBase58(), is_signer: k.isSigner, is_writable: k.isWritable})),
    data: Buffer.from(ix.data).toString('hex'),
});
const describeTable = t => ({key: t.key.toBase58(), addresses: t.state.addresses.map(a => a.toBase58())});
const table = (name, addresses) => new AddressLookupTableAccount({
    key: key(name),
    state: {deactivationSlot: BigInt('18446744073709551615'), lastExtendedSlot: 0, lastExtendedSlotStartIndex: 0,
            authority: undefined, addresses},
});

// The wire size of a v0 transaction with one signature, also above the packet limit (where
// web3.js refuses to serialize the transaction itself).
function wireSize(message) {
    const compact = n => (n < 0x80 ? 1 : n < 0x4000 ? 2 : 3);
    const list = n => compact(n) + n;
    let size = list(1) + 64 - 1;  // the signature count and one signature
    size += 1 + 3 + compact(message.staticAccountKeys.length) + 32 * message.staticAccountKeys.length + 32;
    size += compact(message.compiledInstructions.length);
    for (const ix of message.compiledInstructions) size += 1 + list(ix.accountKeyIndexes.length) + list(ix.data.length);
    size += compact(message.addressTableLookups.length);
    for (const l of message.addressTableLookups) size += 32 + list(l.writableIndexes.length) + list(l.readonlyIndexes.length);
    return size;
}

// The instructions of one transaction and its wire size. The wire bytes themselves are not kept:
// web3.js orders a message's keys by first use where our compiler sorts them, so only what the
// bytes mean is compared.
function pack(instructions, tables = []) {
    const message = new TransactionMessage({payerKey: keeper.publicKey, recentBlockhash: BLOCKHASH, instructions})
                        .compileToV0Message(tables);
    const size = wireSize(message);
    if (size <= 1232) {
        const tx = new VersionedTransaction(message);
        tx.sign([keeper]);
        if (tx.serialize().length !== size) throw new Error('size formula disagrees with web3.js');
    }
    return {instructions: instructions.map(describe), tables: tables.map(describeTable), size};
}

// ---- the Halvora instructions, from the programs' account lists and layouts

const requestSeed = account => sha(Buffer.from('request'), account.toBuffer());
const uniqueRequest = (account, validTill) => bankPda([Buffer.from('request'), account.toBuffer(), u64(validTill)]);

function requestInstruction(account, validTill, execute) {
    const buffer = bankPda([Buffer.from('merkle_proof_hashes_buffer'), requestSeed(account), keeper.publicKey.toBuffer()]);
    return new TransactionInstruction({
        programId: BANK,
        keys: [s_w(keeper.publicKey), r(IMPLEMENTATION), r(VAULT), w(uniqueRequest(account, validTill)),
               r(MERKLE_ROOT_STATE), w(buffer), r(BANK_STATE), r(SYSTEM), r(SYSVAR_INSTRUCTIONS), ...execute.keys],
        data: discriminator('request'),
    });
}

function fill({account, inputMint, inputProgram, outputMint, outputProgram, delegate, amount, secondAmount}) {
    const keys = [s_w(keeper.publicKey), w(VAULT), w(ata(VAULT, inputMint, inputProgram)), r(inputMint), r(inputProgram)];
    if (!delegate) keys.push(w(ata(keeper.publicKey, inputMint, inputProgram)));
    keys.push(w(ata(VAULT, outputMint, outputProgram)), r(outputMint), r(outputProgram), r(ATA_PROGRAM), r(SYSTEM),
              r(SYSVAR_INSTRUCTIONS), r(IMPLEMENTATION_EVENT_AUTHORITY), r(IMPLEMENTATION));
    const low = v => BigInt.asUintN(64, BigInt(v));
    const data = Buffer.concat([discriminator(delegate ? 'initiate_delegate_fill' : 'initiate_flash_fill'),
                                u64(low(amount)), u64(low(secondAmount)), account.toBuffer()]);
    return {instruction: new TransactionInstruction({programId: IMPLEMENTATION, keys, data: Buffer.alloc(0)}), data,
            destination: ata(VAULT, outputMint, outputProgram)};
}

function withdraw({account, mint, program, recipient, amount}) {
    const wrapped = mint.equals(WSOL);
    const temp = wrapped ? TEMP_VAULT : IMPLEMENTATION;
    const tempToken = wrapped ? ata(TEMP_VAULT, mint, program) : IMPLEMENTATION;
    const keys = [s_w(keeper.publicKey), w(VAULT), w(recipient), w(ata(recipient, mint, program)), w(temp), w(tempToken),
                  w(ata(VAULT, mint, program)), r(mint), r(program), r(ATA_PROGRAM), r(SYSTEM),
                  r(IMPLEMENTATION_EVENT_AUTHORITY), r(IMPLEMENTATION)];
    const data = Buffer.concat([discriminator('withdraw'), u256(amount), account.toBuffer()]);
    return {instruction: new TransactionInstruction({programId: IMPLEMENTATION, keys, data: Buffer.alloc(0)}), data};
}

function invalidate({account, validTill, signature}) {
    const seed = sha(Buffer.from('invalidate_request'), account.toBuffer());
    const proofBuffer = bankPda([Buffer.from('merkle_proof_buffer'), seed, keeper.publicKey.toBuffer()]);
    return new TransactionInstruction({
        programId: BANK,
        keys: [s_w(keeper.publicKey), w(uniqueRequest(account, validTill)), r(MERKLE_ROOT_STATE), w(proofBuffer),
               r(BANK_STATE), r(SYSTEM)],
        // The four optional proof fields are absent: one 0 byte each.
        data: Buffer.concat([discriminator('invalidate_request'), account.toBuffer(), u64(validTill), signature,
                             Buffer.from([0, 0, 0, 0])]),
    });
}

function sweep({user, depositAddress, index, mint, program}) {
    const userToken = mint.equals(WSOL) ? BANK : ata(depositAddress, mint, program);
    return new TransactionInstruction({
        programId: BANK,
        keys: [s_w(keeper.publicKey), r(user), w(depositAddress), w(userToken), w(VAULT), w(ata(VAULT, mint, program)),
               r(mint), r(program), r(ATA_PROGRAM), r(SYSTEM), r(SYSVAR_INSTRUCTIONS), r(BANK_EVENT_AUTHORITY), r(BANK)],
        data: Buffer.concat([discriminator('sweep'), u64(index)]),
    });
}

const price = microLamports => ComputeBudgetProgram.setComputeUnitPrice({microLamports});
const limit = units => ComputeBudgetProgram.setComputeUnitLimit({units});

// ---- request account data, in the bridge program's layouts

function textArea(text) {
    const area = Buffer.alloc(128);
    Buffer.from(text, 'utf8').copy(area);
    return area;
}

function swapRequestData({validTill, amount, mint, direction, secondAmount}) {
    const data = Buffer.alloc(592);
    data[0] = 1;
    data.writeBigInt64LE(BigInt(validTill), 176);
    u256(amount).copy(data, 320);
    textArea(mint.toBase58()).copy(data, 416);
    data[544] = direction;
    u256(secondAmount).copy(data, 552);
    return data;
}

function withdrawalRequestData({validTill, mint, recipient, amount}) {
    const data = Buffer.alloc(672);
    data[0] = 2;
    data.writeBigInt64LE(BigInt(validTill), 176);
    textArea(mint.toBase58()).copy(data, 320);
    textArea(recipient.toBase58()).copy(data, 448);
    u256(amount).copy(data, 640);
    return data;
}

// ---- the aggregator's swap-instructions reply, as JSON

const replyInstruction = ix => ({
    programId: ix.programId.toBase58(),
    accounts: ix.keys.map(k => ({pubkey: k.pubkey.toBase58(), isSigner: k.isSigner, isWritable: k.isWritable})),
    data: Buffer.from(ix.data).toString('base64'),
});

function swapReply({setup, swap, tables}) {
    return {
        tokenLedgerInstruction: null,
        computeBudgetInstructions: [replyInstruction(limit(400000)), replyInstruction(price(1000))],
        setupInstructions: setup.map(replyInstruction),
        swapInstruction: replyInstruction(swap),
        cleanupInstruction: replyInstruction(new TransactionInstruction({
            programId: TOKEN, keys: [w(key('intent aggregator cleanup account'))], data: Buffer.from([9])})),
        otherInstructions: [replyInstruction(SystemProgram.transfer({fromPubkey: keeper.publicKey,
                                                                     toPubkey: key('intent aggregator fee'), lamports: 1}))],
        addressLookupTableAddresses: tables.map(t => t.key.toBase58()),
        prioritizationFeeLamports: 0,
        computeUnitLimit: 400000,
    };
}

const QUOTE = {
    inputMint: USDC.toBase58(), inAmount: '1000', outputMint: key('intent token mint').toBase58(), outAmount: '990',
    otherAmountThreshold: '985', swapMode: 'ExactIn', slippageBps: 50, priceImpactPct: '0.01',
    routePlan: [], contextSlot: 1, timeTaken: 0.01,
};

// ---- the fixed inputs (the C++ test reads them from the output, not from its own copy)

const requestAccount = key('intent request account');
const TOKEN_MINT = key('intent token mint');  // a Token-2022 mint
const VALID_TILL = 1767225600;
// Bytes 8..32 set: the fills take the low 64 bits (1000 and 990), the withdrawal all 256.
const AMOUNT = (1n << 200n) + 1000n;
const SECOND_AMOUNT = (1n << 70n) + 990n;
const route = n => Array.from({length: n}, (_, i) => key(`intent route account ${i}`));

const configuredTable = table('intent configured table', [
    VAULT, USDC, TOKEN_MINT, MERKLE_ROOT_STATE, BANK_STATE, SYSVAR_INSTRUCTIONS, IMPLEMENTATION_EVENT_AUTHORITY,
    ata(VAULT, USDC, TOKEN), ata(VAULT, TOKEN_MINT, TOKEN_2022)]);
const aggregatorTable = table('intent aggregator table', route(6));

const mints = [
    {mint: TOKEN_MINT.toBase58(), program: TOKEN_2022.toBase58()},
    {mint: USDC.toBase58(), program: TOKEN.toBase58()},
    {mint: WSOL.toBase58(), program: TOKEN.toBase58()},
];
const programOf = mint => (mint.equals(TOKEN_MINT) ? TOKEN_2022 : TOKEN);

const swapCases = [];
const AGGREGATOR = key('intent aggregator program');

// A swap: its request account, the aggregator's reply and the transaction the client must build.
// `swapKeys` are the accounts of the aggregator's swap instruction after its user (the keeper, or
// the vault for a delegate fill) and the destination.
function swapCase({name, direction, transferFee, routeAccounts, swapData = Buffer.from('route'), replyTables}) {
    const sellsToken = direction === 0;
    const inputMint = sellsToken ? TOKEN_MINT : USDC;
    const outputMint = sellsToken ? USDC : TOKEN_MINT;
    const delegate = transferFee && sellsToken;
    const f = fill({account: requestAccount, inputMint, inputProgram: programOf(inputMint), outputMint,
                    outputProgram: programOf(outputMint), delegate, amount: AMOUNT, secondAmount: SECOND_AMOUNT});
    const setup = [
        createAta(keeper.publicKey, inputMint, programOf(inputMint)),
        new TransactionInstruction({programId: key('intent aggregator setup program'), keys: [w(keeper.publicKey)],
                                    data: Buffer.from('sync')}),
    ];
    const swapUser = delegate ? VAULT : keeper.publicKey;
    const swapAs = user => new TransactionInstruction({
        programId: AGGREGATOR,
        keys: [r(programOf(inputMint)), s_w(user), w(f.destination), ...routeAccounts.map(w)],
        data: swapData,
    });
    // What the aggregator replies, and what the client must put in the transaction: for a delegate
    // fill the aggregator swaps for the vault and the keeper signs in its place.
    const replied = swapAs(swapUser);
    const expectedSwap = swapAs(keeper.publicKey);
    const instructions = [...(delegate ? [] : setup), requestInstruction(requestAccount, VALID_TILL, f.instruction),
                          expectedSwap];
    const tables = [configuredTable, ...replyTables];
    return {
        name,
        direction,
        transfer_fee: transferFee,
        swap_request: swapRequestData({validTill: VALID_TILL, amount: AMOUNT, mint: TOKEN_MINT, direction,
                                       secondAmount: SECOND_AMOUNT}).toString('hex'),
        user_public_key: swapUser.toBase58(),
        destination_token_account: f.destination.toBase58(),
        fill_data: f.data.toString('hex'),
        reply: swapReply({setup, swap: replied, tables: replyTables}),
        transaction: pack(instructions, tables),
        // As it is simulated, behind the largest compute-unit limit; it lands in the same form
        // with the measured limit, so this is its landed size too.
        simulated: pack([limit(1400000), ...instructions], tables),
        // The size of the transaction as it lands: packed again with a compute-unit limit first.
        landed_size: pack([limit(1400000), ...instructions], tables).size,
    };
}

swapCases.push(swapCase({name: 'buy the token with USDC', direction: 1, transferFee: false, routeAccounts: route(6),
                         replyTables: [aggregatorTable]}));
// A non-zero direction buys the token whatever the fee flag says: flash fill, setup kept.
swapCases.push(swapCase({name: 'buy a transfer-fee token with USDC', direction: 1, transferFee: true,
                         routeAccounts: route(6), replyTables: [aggregatorTable]}));
swapCases.push(swapCase({name: 'sell the token for USDC', direction: 0, transferFee: false, routeAccounts: route(6),
                         replyTables: [aggregatorTable]}));
swapCases.push(swapCase({name: 'sell a transfer-fee token for USDC', direction: 0, transferFee: true,
                         routeAccounts: route(6), replyTables: [aggregatorTable]}));

// Forty route accounts that no table holds do not fit a packet; the same accounts in a table the
// aggregator names do.
const wideRoute = route(40);
swapCases.push(swapCase({name: 'route accounts in no table', direction: 1, transferFee: false, routeAccounts: wideRoute,
                         replyTables: [aggregatorTable]}));
swapCases.push(swapCase({name: 'route accounts in the aggregator table', direction: 1, transferFee: false,
                         routeAccounts: wideRoute, replyTables: [table('intent wide route table', wideRoute)]}));

// The swap data length that makes the transaction exactly `size` bytes, as crafted or (`landed`)
// as it lands.
function sizedSwap(name, size, landed = false) {
    for (let length = 0; length < 1232; ++length) {
        const c = swapCase({name, direction: 1, transferFee: false, routeAccounts: route(6),
                            swapData: Buffer.alloc(length, 7), replyTables: [aggregatorTable]});
        const measured = landed ? c.landed_size : c.transaction.size;
        if (measured === size) return c;
        if (measured > size) break;
    }
    throw new Error(`no swap data length gives ${size} bytes`);
}
swapCases.push(sizedSwap('exactly 1231 bytes', 1231));
swapCases.push(sizedSwap('exactly 1232 bytes', 1232));
swapCases.push(sizedSwap('lands at exactly 1231 bytes', 1231, true));
swapCases.push(sizedSwap('lands at exactly 1232 bytes', 1232, true));

// ---- withdrawals: a Token-2022 mint (the recipient's text NUL-padded), and wrapped SOL

const recipient = key('intent recipient');
const withdrawalCases = [TOKEN_MINT, WSOL].map(mint => {
    const program = programOf(mint);
    const wd = withdraw({account: requestAccount, mint, program, recipient, amount: AMOUNT});
    const instructions = [createAta(VAULT, mint, program), createAta(recipient, mint, program),
                          requestInstruction(requestAccount, VALID_TILL, wd.instruction)];
    return {
        name: mint.equals(WSOL) ? 'wrapped SOL' : 'Token-2022 mint',
        withdrawal_request: withdrawalRequestData({validTill: VALID_TILL, mint, recipient, amount: AMOUNT}).toString('hex'),
        withdraw_data: wd.data.toString('hex'),
        transaction: pack(instructions, [configuredTable]),
        simulated: pack([limit(1400000), ...instructions], [configuredTable]),
    };
});

// ---- invalidation

const INVALIDATION_SIGNATURE = label('intent invalidation signature');
const invalidation = {
    valid_till: VALID_TILL.toString(),
    signature: INVALIDATION_SIGNATURE.toString('hex'),
    transaction: pack([price(200000), invalidate({account: requestAccount, validTill: VALID_TILL,
                                                  signature: INVALIDATION_SIGNATURE})]),
};
invalidation.simulated = pack([limit(1400000), price(200000),
                               invalidate({account: requestAccount, validTill: VALID_TILL,
                                           signature: INVALIDATION_SIGNATURE})]);

// ---- sweeps: the mint named by this chain's metadata pair (last one wins), and wrapped SOL

function depositRecord({originMint, metadata}) {
    return {
        halvora_user: key('intent halvora user').toBase58(), halvora_mint: 'm', amount: '1',
        user_deposit_address: key('intent deposit address').toBase58(), user_deposit_addresses_idx: 3,
        tx_chain_id: 900, sweep_status: 'Pending', ext_chain_deposit_tx_id: 'd', ext_chain_sweep_tx_id: 's',
        created_at: 1, name: 'n', symbol: 'S', decimals: 6, additional_metadata: metadata,
        origin_chain_id: '1', origin_chain_mint: originMint,
    };
}

function sweepCase(name, record, mint, units) {
    const program = programOf(mint);
    const body = [createAta(VAULT, mint, program),
                  sweep({user: key('intent halvora user'), depositAddress: key('intent deposit address'),
                         index: record.user_deposit_addresses_idx, mint, program})];
    return {
        name,
        deposit: record,
        units,
        simulated: pack([price(200000), ...body]),
        transaction: pack([price(350000), limit(units + 20000), ...body]),
    };
}

const sweepCases = [
    sweepCase('mint of the last 900 pair',
              depositRecord({originMint: key('intent origin mint').toBase58(),
                             metadata: [['900', USDC.toBase58()], ['1', WSOL.toBase58()], ['900', TOKEN_MINT.toBase58()]]}),
              TOKEN_MINT, 50000),
    sweepCase('wrapped SOL origin mint', depositRecord({originMint: WSOL.toBase58(), metadata: [['1', USDC.toBase58()]]}),
              WSOL, 180000),
];

const out = {
    generator: 'tools/gen_intent_vectors.js',
    keeper_keypair_base58: bs58.encode(keeper.secretKey),
    keeper_pubkey: keeper.publicKey.toBase58(),
    blockhash: BLOCKHASH,
    request_account: requestAccount.toBase58(),
    vault: VAULT.toBase58(),
    configured_table: describeTable(configuredTable),
    mints,
    quote: QUOTE,
    swaps: swapCases,
    withdrawals: withdrawalCases,
    invalidation,
    sweeps: sweepCases,
};
fs.mkdirSync(path.dirname(outFile), {recursive: true});
fs.writeFileSync(outFile, JSON.stringify(out, null, 1) + '\n');
console.log('wrote', outFile);
for (const c of swapCases) console.log(`swap ${c.name}: ${c.transaction.size} bytes`);
