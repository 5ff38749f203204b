#!/usr/bin/env node
// Writes the Solana reference vectors the C++ tests read (tests/data/solana/*.json), computed
// with @solana/web3.js and @solana/spl-token. Everything is deterministic: inputs come from
// SHA-256 of fixed labels, so running it again gives the same files.
//
//   cd tools && npm install && node gen_solana_vectors.js [output dir]

'use strict';

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const web3 = require('@solana/web3.js');
const spl = require('@solana/spl-token');
const {ed25519} = require('@noble/curves/ed25519');
const bs58 = require('bs58');  // the encoder web3.js uses for keys and signatures

const {PublicKey, Keypair, SystemProgram, ComputeBudgetProgram, TransactionInstruction, MessageV0} = web3;

const outDir = process.argv[2] || path.join(__dirname, '..', 'tests', 'data', 'solana');

const sha = label => crypto.createHash('sha256').update(label).digest();
const hex = bytes => Buffer.from(bytes).toString('hex');
const keyFrom = label => new PublicKey(sha(label));

// The fee payer and only signer of every transaction vector.
const KEEPER_SEED = sha('quillon test keeper');
const keeper = Keypair.fromSeed(KEEPER_SEED);
const BLOCKHASH = new PublicKey(sha('quillon test blockhash')).toBase58();

function write(name, value) {
    fs.mkdirSync(outDir, {recursive: true});
    fs.writeFileSync(path.join(outDir, name), JSON.stringify(value, null, 1) + '\n');
    console.log('wrote', path.join(outDir, name));
}

// ---------------------------------------------------------------------------------------------
// base58

function base58Vectors() {
    const cases = [];
    const lengths = [0, 1, 2, 5, 31, 32, 33, 64];
    for (const length of lengths) {
        for (const zeros of [0, 1, 3]) {
            if (zeros > length) continue;
            const body = sha(`base58 ${length} ${zeros}`);
            const bytes = Buffer.alloc(length);
            Buffer.concat([body, sha(`more ${length}`)]).copy(bytes, zeros, 0, length - zeros);
            if (length > zeros && bytes[zeros] === 0) bytes[zeros] = 1;  // keep exactly `zeros` leading zeros
            cases.push({hex: hex(bytes), base58: bs58.encode(bytes)});
        }
    }
    // Cross-check the 32-byte cases with PublicKey's own text form.
    for (const c of cases) {
        if (c.hex.length === 64) {
            if (new PublicKey(Buffer.from(c.hex, 'hex')).toBase58() !== c.base58) throw new Error('base58 mismatch');
        }
    }
    cases.push({hex: '00'.repeat(32), base58: '11111111111111111111111111111111'});
    return cases;
}

// ---------------------------------------------------------------------------------------------
// program-derived addresses

function onCurveBumps(seeds, programId, count) {
    for (let bump = 255; bump > 255 - count; --bump) {
        const digest = crypto.createHash('sha256')
            .update(Buffer.concat([...seeds, Buffer.from([bump]), programId.toBuffer(), Buffer.from('ProgramDerivedAddress')]))
            .digest();
        if (!PublicKey.isOnCurve(digest)) return false;
    }
    return true;
}

function pdaVectors() {
    const token = spl.TOKEN_PROGRAM_ID;
    const programs = [token, spl.TOKEN_2022_PROGRAM_ID, keyFrom('some program')];
    const seedSets = [
        [],
        [Buffer.from('vault')],
        [Buffer.from('merkle_root_state')],
        [Buffer.from('')],
        [Buffer.from('request'), sha('request account'), Buffer.from([2, 1, 0, 0, 0, 0, 0, 0])],
        [Buffer.from('merkle_proof_buffer'), sha('seed'), keeper.publicKey.toBuffer()],
        [sha('a 32 byte seed')],
        Array.from({length: 15}, (_, i) => Buffer.from([i])),
    ];
    const find = [];
    for (const programId of programs) {
        for (const seeds of seedSets) {
            const [address, bump] = PublicKey.findProgramAddressSync(seeds, programId);
            find.push({seeds: seeds.map(hex), program: programId.toBase58(), address: address.toBase58(), bump});
        }
    }
    // Seeds whose first four bumps (255..252) all give curve points: the search must walk on.
    let deepCases = 0;
    for (let i = 0; deepCases < 3; ++i) {
        const seeds = [Buffer.from(`curve ${i}`)];
        if (!onCurveBumps(seeds, token, 4)) continue;
        const [address, bump] = PublicKey.findProgramAddressSync(seeds, token);
        if (bump > 251) throw new Error('search expected a bump below 252');
        find.push({seeds: seeds.map(hex), program: token.toBase58(), address: address.toBase58(), bump, note: 'bumps 255..252 on the curve'});
        ++deepCases;
    }
    // create_program_address with explicit bumps, on and off the curve.
    const create = [];
    for (const c of find.slice(0, 12)) {
        for (const bump of [255, 254, c.bump]) {
            const seeds = [...c.seeds.map(s => Buffer.from(s, 'hex')), Buffer.from([bump])];
            let address = null;
            try {
                address = PublicKey.createProgramAddressSync(seeds, new PublicKey(c.program)).toBase58();
            } catch (e) {
                if (!String(e.message).includes('Invalid seeds')) throw e;
            }
            create.push({seeds: seeds.map(hex), program: c.program, address});
        }
    }
    if (!create.some(c => c.address === null)) throw new Error('expected on-curve create cases');
    return {find, create};
}

// ---------------------------------------------------------------------------------------------
// associated token accounts and instructions

function accountsOf(ix) {
    return ix.keys.map(k => ({pubkey: k.pubkey.toBase58(), is_signer: k.isSigner, is_writable: k.isWritable}));
}

function instructionJson(ix) {
    return {program_id: ix.programId.toBase58(), accounts: accountsOf(ix), data: hex(ix.data)};
}

function ataVectors() {
    const wallets = [keeper.publicKey, keyFrom('wallet 1'), new PublicKey('AispKP3Ls5d2m6t411kMtP1xkPemdZPGPJUvemsBqmXA')];
    const mints = [spl.NATIVE_MINT, new PublicKey('EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v'), keyFrom('mint 1')];
    const addresses = [];
    for (const wallet of wallets) {
        for (const mint of mints) {
            for (const tokenProgram of [spl.TOKEN_PROGRAM_ID, spl.TOKEN_2022_PROGRAM_ID]) {
                // allowOwnerOffCurve: the third wallet is itself a program-derived address.
                const ata = spl.getAssociatedTokenAddressSync(mint, wallet, true, tokenProgram);
                addresses.push({wallet: wallet.toBase58(), mint: mint.toBase58(), token_program: tokenProgram.toBase58(), address: ata.toBase58()});
            }
        }
    }
    const create_idempotent = [];
    for (const tokenProgram of [spl.TOKEN_PROGRAM_ID, spl.TOKEN_2022_PROGRAM_ID]) {
        const wallet = wallets[1];
        const mint = mints[2];
        const ata = spl.getAssociatedTokenAddressSync(mint, wallet, true, tokenProgram);
        const ix = spl.createAssociatedTokenAccountIdempotentInstruction(keeper.publicKey, ata, wallet, mint, tokenProgram);
        create_idempotent.push({payer: keeper.publicKey.toBase58(), wallet: wallet.toBase58(), mint: mint.toBase58(),
                                token_program: tokenProgram.toBase58(), instruction: instructionJson(ix)});
    }
    return {addresses, create_idempotent};
}

function instructionVectors() {
    const limits = [0, 1, 200000, 1400000, 4294967295].map(units => ({units, instruction: instructionJson(ComputeBudgetProgram.setComputeUnitLimit({units}))}));
    const prices = [0n, 1n, 350000n, 500000n, 18446744073709551615n].map(microLamports => ({
        micro_lamports: microLamports.toString(),
        instruction: instructionJson(ComputeBudgetProgram.setComputeUnitPrice({microLamports})),
    }));
    const transfers = [0n, 1n, 1000000000n, 18446744073709551615n].map(lamports => ({
        from: keeper.publicKey.toBase58(),
        to: keyFrom('tip account').toBase58(),
        lamports: lamports.toString(),
        instruction: instructionJson(SystemProgram.transfer({fromPubkey: keeper.publicKey, toPubkey: keyFrom('tip account'), lamports})),
    }));
    return {set_compute_unit_limit: limits, set_compute_unit_price: prices, system_transfer: transfers};
}

// ---------------------------------------------------------------------------------------------
// v0 messages and transactions

// The account ordering our compiler follows (the same as the Rust SDK's): the payer first, then
// writable signers, readonly signers, writable non-signers, readonly non-signers, each group in
// ascending byte order of the keys; non-signer keys that no instruction invokes are loaded from
// the tables, table by table, writable ones then readonly ones, again in byte order.
// web3's MessageV0.compile applies the same grouping but keeps first-use order inside a group,
// so its bytes differ; the vectors carry both so the tests can compare meaning with web3's own
// compilation and bytes with this rule.
function compileByteOrdered(payer, instructions, tables, recentBlockhash) {
    const metas = new Map();
    const meta = key => {
        const k = key.toBase58();
        if (!metas.has(k)) metas.set(k, {key, isSigner: false, isWritable: false, isInvoked: false});
        return metas.get(k);
    };
    for (const ix of instructions) {
        meta(ix.programId).isInvoked = true;
        for (const a of ix.keys) {
            const m = meta(a.pubkey);
            m.isSigner ||= a.isSigner;
            m.isWritable ||= a.isWritable;
        }
    }
    const p = meta(payer);
    p.isSigner = true;
    p.isWritable = true;
    const byBytes = (a, b) => Buffer.compare(a.key.toBuffer(), b.key.toBuffer());
    let remaining = [...metas.values()].filter(m => !m.key.equals(payer)).sort(byBytes);

    const lookups = [];
    const loadedWritable = [];
    const loadedReadonly = [];
    for (const table of tables) {
        const drain = writable => {
            const indexes = [];
            const keys = [];
            remaining = remaining.filter(m => {
                if (m.isSigner || m.isInvoked || m.isWritable !== writable) return true;
                const index = table.state.addresses.findIndex(a => a.equals(m.key));
                if (index < 0) return true;
                indexes.push(index);
                keys.push(m.key);
                return false;
            });
            return [indexes, keys];
        };
        const [writableIndexes, w] = drain(true);
        const [readonlyIndexes, r] = drain(false);
        if (writableIndexes.length === 0 && readonlyIndexes.length === 0) continue;
        lookups.push({accountKey: table.key, writableIndexes, readonlyIndexes});
        loadedWritable.push(...w);
        loadedReadonly.push(...r);
    }
    const group = (signer, writable) => remaining.filter(m => m.isSigner === signer && m.isWritable === writable).map(m => m.key);
    const writableSigners = [payer, ...group(true, true)];
    const readonlySigners = group(true, false);
    const writableNonSigners = group(false, true);
    const readonlyNonSigners = group(false, false);
    const staticKeys = [...writableSigners, ...readonlySigners, ...writableNonSigners, ...readonlyNonSigners];
    const all = [...staticKeys, ...loadedWritable, ...loadedReadonly];
    const indexOf = key => all.findIndex(k => k.equals(key));
    return new MessageV0({
        header: {
            numRequiredSignatures: writableSigners.length + readonlySigners.length,
            numReadonlySignedAccounts: readonlySigners.length,
            numReadonlyUnsignedAccounts: readonlyNonSigners.length,
        },
        staticAccountKeys: staticKeys,
        recentBlockhash,
        compiledInstructions: instructions.map(ix => ({
            programIdIndex: indexOf(ix.programId),
            accountKeyIndexes: ix.keys.map(a => indexOf(a.pubkey)),
            data: ix.data,
        })),
        addressTableLookups: lookups,
    });
}

function lookupTable(label, addresses) {
    return new web3.AddressLookupTableAccount({
        key: keyFrom(label),
        state: {deactivationSlot: BigInt('18446744073709551615'), lastExtendedSlot: 1, lastExtendedSlotStartIndex: 0, authority: undefined, addresses},
    });
}

function customInstruction(label, accounts, data) {
    return new TransactionInstruction({programId: keyFrom(label), keys: accounts, data: Buffer.from(data)});
}

function transactionCases() {
    const k = i => keyFrom(`account ${i}`);
    const payer = keeper.publicKey;
    const bankProgram = keyFrom('program bank');
    const aggregator = keyFrom('program aggregator');
    // Table 1 holds accounts 0..19, table 2 accounts 15..39 (15..19 in both: the first table
    // wins) plus the bank program (invoked: must stay static).
    const table1 = lookupTable('table 1', Array.from({length: 20}, (_, i) => k(i)));
    const table2 = lookupTable('table 2', [...Array.from({length: 25}, (_, i) => k(i + 15)), bankProgram, payer]);
    const emptyTable = lookupTable('table unused', [keyFrom('nobody uses this')]);
    const meta = (pubkey, isSigner, isWritable) => ({pubkey, isSigner, isWritable});

    const swapAccounts = [];
    for (let i = 0; i < 30; ++i) swapAccounts.push(meta(k(i), false, i % 3 === 0));
    swapAccounts.push(meta(payer, true, true));
    swapAccounts.push(meta(k(50), false, true));  // in no table: static writable
    swapAccounts.push(meta(k(51), false, false));  // in no table: static readonly
    swapAccounts.push(meta(k(2), false, true));  // repeated with other flags: merged to writable

    const mint = keyFrom('mint 1');
    const tipAccount = keyFrom('tip account');
    return [
        {
            name: 'tip transfer, no tables',
            instructions: [SystemProgram.transfer({fromPubkey: payer, toPubkey: tipAccount, lamports: 123456n})],
            tables: [],
        },
        {
            name: 'compute budget only',
            instructions: [ComputeBudgetProgram.setComputeUnitLimit({units: 1400000})],
            tables: [table1],
        },
        {
            name: 'swap with two tables and 30 accounts',
            instructions: [
                ComputeBudgetProgram.setComputeUnitPrice({microLamports: 350000n}),
                ComputeBudgetProgram.setComputeUnitLimit({units: 200000}),
                spl.createAssociatedTokenAccountIdempotentInstruction(payer, spl.getAssociatedTokenAddressSync(mint, k(7), true, spl.TOKEN_2022_PROGRAM_ID), k(7), mint, spl.TOKEN_2022_PROGRAM_ID),
                customInstruction('program aggregator', swapAccounts, [1, 2, 3, 4, 5, 6, 7, 8, 9]),
                new TransactionInstruction({programId: bankProgram, keys: [meta(payer, true, true), meta(k(3), false, false), meta(aggregator, false, false), meta(k(45), false, false)], data: Buffer.alloc(40, 7)}),
                SystemProgram.transfer({fromPubkey: payer, toPubkey: k(16), lamports: 5000n}),
            ],
            tables: [table1, table2],
        },
        {
            name: 'unused table is left out',
            instructions: [
                customInstruction('program bank', [meta(payer, true, true), meta(k(1), false, true), meta(k(17), false, false), meta(k(60), false, false)], [0xaa]),
            ],
            tables: [emptyTable, table1],
        },
        {
            name: 'instruction without accounts or data, and the payer only in a table',
            instructions: [customInstruction('program bank', [], []), customInstruction('program aggregator', [meta(k(30), false, false)], [])],
            tables: [table2],
        },
    ];
}

function tableJson(table) {
    return {key: table.key.toBase58(), addresses: table.state.addresses.map(a => a.toBase58())};
}

function transactionVectors() {
    const out = [];
    for (const c of transactionCases()) {
        const message = compileByteOrdered(keeper.publicKey, c.instructions, c.tables, BLOCKHASH);
        const tx = new web3.VersionedTransaction(message);
        tx.sign([keeper]);
        const wire = tx.serialize();
        // The reference reads its own bytes back and the signature verifies.
        const back = web3.VersionedTransaction.deserialize(wire);
        if (!ed25519.verify(back.signatures[0], back.message.serialize(), keeper.publicKey.toBytes())) throw new Error('signature');
        const web3Message = MessageV0.compile({payerKey: keeper.publicKey, instructions: c.instructions, recentBlockhash: BLOCKHASH, addressLookupTableAccounts: c.tables});
        out.push({
            name: c.name,
            payer: keeper.publicKey.toBase58(),
            recent_blockhash: BLOCKHASH,
            instructions: c.instructions.map(instructionJson),
            tables: c.tables.map(tableJson),
            message: hex(message.serialize()),
            web3_compiled_message: hex(web3Message.serialize()),
            transaction: hex(wire),
            signature: bs58.encode(tx.signatures[0]),
        });
    }
    // A legacy transaction, as older tools still send: read by the deserializer only.
    const legacy = new web3.Transaction({feePayer: keeper.publicKey, recentBlockhash: BLOCKHASH});
    legacy.add(ComputeBudgetProgram.setComputeUnitPrice({microLamports: 1000n}));
    legacy.add(SystemProgram.transfer({fromPubkey: keeper.publicKey, toPubkey: keyFrom('account 3'), lamports: 42n}));
    legacy.sign(keeper);
    const legacyWire = legacy.serialize();
    const legacyMessage = legacy.compileMessage();
    return {
        keeper_seed: hex(KEEPER_SEED),
        keeper_keypair_base58: bs58.encode(keeper.secretKey),
        keeper_pubkey: keeper.publicKey.toBase58(),
        v0: out,
        legacy: {
            transaction: hex(legacyWire),
            message: hex(legacyMessage.serialize()),
            account_keys: legacyMessage.accountKeys.map(a => a.toBase58()),
            header: [legacyMessage.header.numRequiredSignatures, legacyMessage.header.numReadonlySignedAccounts, legacyMessage.header.numReadonlyUnsignedAccounts],
            program_ids: legacyMessage.instructions.map(ix => legacyMessage.accountKeys[ix.programIdIndex].toBase58()),
            signature: bs58.encode(legacy.signature),
        },
    };
}

// ---------------------------------------------------------------------------------------------
// account data: lookup tables and mints

function encodeLookupTable({deactivationSlot, lastExtendedSlot, startIndex, authority, addresses}) {
    const meta = Buffer.alloc(56);
    meta.writeUInt32LE(1, 0);  // ProgramState::LookupTable
    meta.writeBigUInt64LE(deactivationSlot, 4);
    meta.writeBigUInt64LE(lastExtendedSlot, 12);
    meta.writeUInt8(startIndex, 20);
    if (authority) {
        meta.writeUInt8(1, 21);
        authority.toBuffer().copy(meta, 22);
    }
    return Buffer.concat([meta, ...addresses.map(a => a.toBuffer())]);
}

function lookupTableVectors() {
    const cases = [
        {name: 'active with authority', deactivationSlot: 18446744073709551615n, lastExtendedSlot: 250000000n, startIndex: 3, authority: keeper.publicKey,
         addresses: Array.from({length: 5}, (_, i) => keyFrom(`account ${i}`))},
        {name: 'frozen, no authority, empty', deactivationSlot: 18446744073709551615n, lastExtendedSlot: 0n, startIndex: 0, authority: null, addresses: []},
        {name: 'deactivated, 256 addresses', deactivationSlot: 300000000n, lastExtendedSlot: 299999999n, startIndex: 255, authority: null,
         addresses: Array.from({length: 256}, (_, i) => keyFrom(`table entry ${i}`))},
    ];
    return cases.map(c => {
        const data = encodeLookupTable(c);
        // The reference decoder must read our layout back unchanged.
        const state = web3.AddressLookupTableAccount.deserialize(data);
        if (state.addresses.length !== c.addresses.length || !state.addresses.every((a, i) => a.equals(c.addresses[i]))) throw new Error('lookup table addresses');
        if (BigInt(state.deactivationSlot) !== c.deactivationSlot) throw new Error('deactivation slot');
        if ((state.authority ? state.authority.toBase58() : null) !== (c.authority ? c.authority.toBase58() : null)) throw new Error('authority');
        return {
            name: c.name,
            data: hex(data),
            deactivation_slot: c.deactivationSlot.toString(),
            last_extended_slot: c.lastExtendedSlot.toString(),
            last_extended_slot_start_index: c.startIndex,
            authority: c.authority ? c.authority.toBase58() : null,
            addresses: c.addresses.map(a => a.toBase58()),
        };
    });
}

function encodeMintBase({mintAuthority, supply, decimals, freezeAuthority}) {
    const data = Buffer.alloc(spl.MINT_SIZE);
    spl.MintLayout.encode({
        mintAuthorityOption: mintAuthority ? 1 : 0,
        mintAuthority: mintAuthority || PublicKey.default,
        supply,
        decimals,
        isInitialized: true,
        freezeAuthorityOption: freezeAuthority ? 1 : 0,
        freezeAuthority: freezeAuthority || PublicKey.default,
    }, data);
    return data;
}

function tlv(type, value) {
    const head = Buffer.alloc(4);
    head.writeUInt16LE(type, 0);
    head.writeUInt16LE(value.length, 2);
    return Buffer.concat([head, value]);
}

function withExtensions(base, entries) {
    // Mint extensions start after the 165-byte account size: padding, then the account type.
    const padding = Buffer.alloc(spl.ACCOUNT_SIZE - spl.MINT_SIZE);
    return Buffer.concat([base, padding, Buffer.from([spl.AccountType.Mint]), ...entries]);
}

function transferFeeConfig() {
    const value = Buffer.alloc(spl.TRANSFER_FEE_CONFIG_SIZE);
    spl.TransferFeeConfigLayout.encode({
        transferFeeConfigAuthority: keyFrom('fee authority'),
        withdrawWithheldAuthority: keyFrom('withheld authority'),
        withheldAmount: 777n,
        olderTransferFee: {epoch: 500n, maximumFee: 1000000n, transferFeeBasisPoints: 25},
        newerTransferFee: {epoch: 600n, maximumFee: 2000000n, transferFeeBasisPoints: 50},
    }, value);
    return value;
}

function mintVectors() {
    const base = encodeMintBase({mintAuthority: keeper.publicKey, supply: 1234567890123n, decimals: 6, freezeAuthority: null});
    const closeAuthority = tlv(spl.ExtensionType.MintCloseAuthority, keyFrom('close authority').toBuffer());
    const fee = tlv(spl.ExtensionType.TransferFeeConfig, transferFeeConfig());
    const cases = [
        {name: 'classic mint', program: spl.TOKEN_PROGRAM_ID, data: base},
        {name: 'token-2022 mint without extensions', program: spl.TOKEN_2022_PROGRAM_ID, data: base},
        {name: 'token-2022 mint with transfer fee after another extension', program: spl.TOKEN_2022_PROGRAM_ID, data: withExtensions(base, [closeAuthority, fee])},
        {name: 'token-2022 mint with transfer fee first', program: spl.TOKEN_2022_PROGRAM_ID, data: withExtensions(base, [fee, closeAuthority])},
        {name: 'token-2022 mint with another extension only', program: spl.TOKEN_2022_PROGRAM_ID, data: withExtensions(base, [closeAuthority])},
    ];
    const address = keyFrom('mint address');
    return cases.map(c => {
        const info = {data: c.data, owner: c.program, lamports: 1, executable: false};
        const mint = spl.unpackMint(address, info, c.program);
        const feeConfig = c.program.equals(spl.TOKEN_2022_PROGRAM_ID) ? spl.getTransferFeeConfig(mint) : null;
        return {
            name: c.name,
            program: c.program.toBase58(),
            data: hex(c.data),
            mint_authority: mint.mintAuthority ? mint.mintAuthority.toBase58() : null,
            supply: mint.supply.toString(),
            decimals: mint.decimals,
            is_initialized: mint.isInitialized,
            freeze_authority: mint.freezeAuthority ? mint.freezeAuthority.toBase58() : null,
            transfer_fee_config: feeConfig && {
                transfer_fee_config_authority: feeConfig.transferFeeConfigAuthority.toBase58(),
                withdraw_withheld_authority: feeConfig.withdrawWithheldAuthority.toBase58(),
                withheld_amount: feeConfig.withheldAmount.toString(),
                older_transfer_fee: [feeConfig.olderTransferFee.epoch.toString(), feeConfig.olderTransferFee.maximumFee.toString(), feeConfig.olderTransferFee.transferFeeBasisPoints],
                newer_transfer_fee: [feeConfig.newerTransferFee.epoch.toString(), feeConfig.newerTransferFee.maximumFee.toString(), feeConfig.newerTransferFee.transferFeeBasisPoints],
            },
        };
    });
}

// ---------------------------------------------------------------------------------------------

write('base58.json', base58Vectors());
write('pda.json', pdaVectors());
write('ata.json', ataVectors());
write('instructions.json', instructionVectors());
write('transactions.json', transactionVectors());
write('lookup_tables.json', lookupTableVectors());
write('mints.json', mintVectors());
