#!/usr/bin/env node
'use strict';
// The Solana runtime behind the fake network: one LiteSVM instance (the Agave runtime: signature
// checks, lookup tables, account locks, compute budget, fees, rent) driven over standard input
// and output, one JSON object per line each way, one reply per request, in order.
//
// Requests ({"op": ...}):
//   program  {id, actions: [{discriminator: hex of 8 bytes, burn?, fail?}], fallback?}
//            installs a stand-in program (standin_program.js) at `id`
//   account  {address, lamports (decimal text), owner, data (base64), executable}
//   balance  {address}                      -> {lamports: decimal text or null}
//   execute  {transactions: [{wire: base64, accounts: [base58, ...]}], commit, keepFailed, sigverify}
//            runs the transactions in order on the current state and stops at the first that
//            fails. Without `commit`, or when one failed and not `keepFailed`, every account the
//            transactions name is put back as it was: a bundle lands all or nothing, a simulation
//            changes nothing. With `keepFailed` a failed transaction keeps what the runtime
//            charged for it (its fee), as a sent transaction that failed on the chain does.
//            -> {results: [{ok, units, logs, err, message}]}
// A request that cannot be served gets {error: text}.
//
// The blockhash check is off: the fake network keeps its own window of valid blockhashes.
// Transaction history is off: the fake network answers a resend of a landed transaction itself.

const fs = require('fs');
const path = require('path');
const readline = require('readline');
const {LiteSvm, Account} = require('litesvm/dist/internal.js');
const bs58 = require('bs58');
const {standinProgram} = require('./standin_program.js');

// The error enums are declarations only (erased from the JavaScript): their names come from the
// package's own declarations.
function enumNames(name) {
    const declarations = fs.readFileSync(path.join(path.dirname(require.resolve('litesvm/dist/internal.js')),
                                                   'internal.d.ts'), 'utf8');
    const body = new RegExp(`export declare const enum ${name} \\{([^}]*)\\}`).exec(declarations);
    if (!body) throw new Error(`litesvm declares no ${name}`);
    const names = {};
    for (const [, key, value] of body[1].matchAll(/(\w+)\s*=\s*(\d+)/g)) names[Number(value)] = key;
    return names;
}
const transactionErrors = enumNames('TransactionErrorFieldless');
const instructionErrors = enumNames('InstructionErrorFieldless');

// An error as a node's JSON-RPC renders it, and the text a bundle simulation gives for it.
function instructionError(err) {
    if (typeof err === 'number') return instructionErrors[err];
    if (err.code !== undefined) return {Custom: err.code};
    return {BorshIoError: err.msg};
}
function describe(err) {
    if (typeof err === 'number') return {json: transactionErrors[err], message: transactionErrors[err]};
    if (err.err !== undefined && err.index !== undefined) {
        const inner = err.err();
        const json = {InstructionError: [err.index, instructionError(inner)]};
        let what;
        if (typeof inner === 'number') {
            // "ComputationalBudgetExceeded" -> "Computational budget exceeded"
            const name = instructionErrors[inner];
            what = name.replace(/([a-z])([A-Z])/g, '$1 $2').toLowerCase().replace(/^./, c => c.toUpperCase());
        } else if (inner.code !== undefined) {
            what = `custom program error: 0x${inner.code.toString(16)}`;
        } else {
            what = `Failed to serialize or deserialize account data: ${inner.msg}`;
        }
        return {json, message: `Error processing Instruction ${err.index}: ${what}`};
    }
    if (err.accountIndex !== undefined) {
        const name = err.constructor.name.replace(/^TransactionError/, '');
        return {json: {[name]: {account_index: err.accountIndex}}, message: name};
    }
    return {json: {DuplicateInstruction: err.index}, message: 'DuplicateInstruction'};
}

const svm = new LiteSvm();
svm.setBlockhashCheck(false);
svm.setTransactionHistory(0n);
// Past the slot the fake network's lookup tables were last extended in: their addresses are
// usable only in a later slot.
svm.warpToSlot(400000000n);

const key = text => bs58.decode(text);

function saved(addresses) {
    return addresses.map(address => ({address, account: svm.getAccount(key(address))}));
}
function restore(snapshot) {
    for (const {address, account} of snapshot) {
        svm.setAccount(key(address), account || new Account(0n, new Uint8Array(0), new Uint8Array(32), false, 0n));
    }
}

function execute({transactions, commit, keepFailed, sigverify}) {
    const before = saved([...new Set(transactions.flatMap(t => t.accounts))]);
    svm.setSigverify(sigverify !== false);
    const results = [];
    for (const transaction of transactions) {
        const outcome = svm.sendVersionedTransaction(Buffer.from(transaction.wire, 'base64'));
        const failed = typeof outcome.err === 'function';
        const meta = failed ? outcome.meta() : outcome;
        const result = {ok: !failed, units: Number(meta.computeUnitsConsumed()), logs: meta.logs()};
        if (failed) Object.assign(result, (({json, message}) => ({err: json, message}))(describe(outcome.err())));
        results.push(result);
        if (failed) break;
    }
    svm.setSigverify(true);
    if (!commit || (results.some(r => !r.ok) && !keepFailed)) restore(before);
    return {results};
}

const handlers = {
    program: ({id, actions = [], fallback = {}}) => {
        const table = actions.map(a => ({...a, discriminator: Buffer.from(a.discriminator, 'hex')}));
        svm.addProgram(key(id), standinProgram(table, fallback));
        return {};
    },
    account: ({address, lamports, owner, data, executable}) => {
        svm.setAccount(key(address), new Account(BigInt(lamports), Buffer.from(data, 'base64'), key(owner),
                                                 Boolean(executable), 0n));
        return {};
    },
    balance: ({address}) => {
        const lamports = svm.getBalance(key(address));
        return {lamports: lamports === null ? null : lamports.toString()};
    },
    execute,
};

const lines = readline.createInterface({input: process.stdin, terminal: false});
lines.on('line', line => {
    let reply;
    try {
        const request = JSON.parse(line);
        const handler = handlers[request.op];
        reply = handler ? handler(request) : {error: `unknown op ${request.op}`};
    } catch (e) {
        reply = {error: String(e && e.message || e)};
    }
    process.stdout.write(JSON.stringify(reply) + '\n');
});
