'use strict';
// Has the real Solana runtime (LiteSVM) load and execute a transaction our code built: its lookup
// tables in their real layout, its signers funded, a stand-in (succeeding, tools/sandbox/
// standin_program.js) at every program the runtime does not carry. The runtime refuses it before
// its instructions run (signatures, tables, account locks, fees) or in its compute-budget
// instructions: a fault of the transaction. A program refusing to run (a real token program given
// made-up accounts), or a made-up account left below rent exemption, is not.
//
//   const {problems, note} = runtimeVerdict(versionedTransaction, [{key, addresses}, ...]);

const web3 = require('@solana/web3.js');
const {LiteSvm, Account} = require('litesvm/dist/internal.js');
const {standinProgram} = require('./sandbox/standin_program.js');

const svm = new LiteSvm();
svm.setBlockhashCheck(false);
svm.setTransactionHistory(0n);
// Past the slot the tables were extended in: their addresses are usable only in a later slot.
svm.warpToSlot(1000n);

// A lookup table account as the chain holds it: a 56-byte header (state 1, never deactivated,
// extended in slot 0, no authority), then the addresses.
function tableData(addresses) {
    const data = Buffer.alloc(56 + 32 * addresses.length);
    data.writeUInt32LE(1, 0);
    data.writeBigUInt64LE(0xffffffffffffffffn, 4);
    addresses.forEach((a, i) => Buffer.from(new web3.PublicKey(a).toBytes()).copy(data, 56 + 32 * i));
    return data;
}

function programIds(message, tables) {
    if (message.version === 'legacy') return message.instructions.map(ix => message.accountKeys[ix.programIdIndex]);
    const lookups = tables.map(t => new web3.AddressLookupTableAccount({
        key: new web3.PublicKey(t.key),
        state: {deactivationSlot: BigInt('18446744073709551615'), lastExtendedSlot: 0, lastExtendedSlotStartIndex: 0,
                addresses: t.addresses.map(a => new web3.PublicKey(a))},
    }));
    const keys = message.getAccountKeys({addressLookupTableAccounts: lookups});
    return message.compiledInstructions.map(ix => keys.get(ix.programIdIndex));
}

function runtimeVerdict(tx, tables) {
    for (const t of tables) {
        const data = tableData(t.addresses);
        svm.setAccount(new web3.PublicKey(t.key).toBytes(),
                       new Account(svm.minimumBalanceForRentExemption(BigInt(data.length)), data,
                                   web3.AddressLookupTableProgram.programId.toBytes(), false, 0n));
    }
    const message = tx.message;
    for (const signer of message.staticAccountKeys.slice(0, message.header.numRequiredSignatures)) {
        svm.setAccount(signer.toBytes(), new Account(10_000_000_000n, new Uint8Array(0),
                                                     web3.SystemProgram.programId.toBytes(), false, 0n));
    }
    const programs = programIds(message, tables);
    for (const program of programs) {
        if (!svm.getAccount(program.toBytes())) svm.addProgram(program.toBytes(), standinProgram([], {}));
    }
    const outcome = svm.sendVersionedTransaction(tx.serialize());
    if (typeof outcome.err !== 'function') return {problems: [], note: 'the runtime ran it'};
    const err = outcome.err();
    const text = outcome.toString();
    if (err.constructor.name === 'TransactionErrorInsufficientFundsForRent') {
        return {problems: [], note: `the runtime ran it; account ${err.accountIndex} (made up) ends below rent exemption`};
    }
    if (err.index === undefined || typeof err.err !== 'function') return {problems: [`the runtime refuses it: ${text}`]};
    if (programs[err.index].equals(web3.ComputeBudgetProgram.programId)) {
        return {problems: [`the runtime refuses its compute-budget instruction ${err.index}: ${text}`]};
    }
    return {problems: [], note: `the runtime ran it; instruction ${err.index} refused its (made-up) accounts`};
}

module.exports = {runtimeVerdict};
