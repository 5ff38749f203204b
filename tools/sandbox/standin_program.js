'use strict';
// Stand-in on-chain programs for the runtime behind the fake network, made without a Solana
// toolchain: a minimal SBPFv0 ELF (ELF64, ET_DYN, machine 247) whose one .text section reads the
// first eight bytes of its instruction data as a discriminator and does what a table says for
// it: succeed, burn a number of compute units, or fail with a custom program error. Any other
// discriminator, and data shorter than eight bytes, succeeds. The programs change no account.
//
//   const elf = standinProgram([{discriminator: Buffer.from([...8 bytes]), burn: 5000},
//                               {discriminator: ..., fail: 6001}], {burn: 1000});

// ---- instructions (8 bytes each: opcode, dst | src << 4, offset i16, immediate i32) ----------
function insn(opcode, dst, src, offset, imm) {
    const out = Buffer.alloc(8);
    out[0] = opcode;
    out[1] = (dst & 0xf) | ((src & 0xf) << 4);
    out.writeInt16LE(offset, 2);
    out.writeInt32LE(imm | 0, 4);
    return out;
}
const op = {
    ldxb: (dst, src, off) => insn(0x71, dst, src, off, 0),
    ldxdw: (dst, src, off) => insn(0x79, dst, src, off, 0),
    addImm: (dst, imm) => insn(0x07, dst, 0, 0, imm),
    addReg: (dst, src) => insn(0x0f, dst, src, 0, 0),
    andImm: (dst, imm) => insn(0x57, dst, 0, 0, imm),
    movImm: (dst, imm) => insn(0xb7, dst, 0, 0, imm),
    // Two slots: the low and the high 32 bits of a 64-bit immediate.
    lddw: (dst, value) => {
        const v = BigInt.asUintN(64, BigInt(value));
        return Buffer.concat([insn(0x18, dst, 0, 0, Number(BigInt.asIntN(32, v & 0xffffffffn))),
                              insn(0x00, 0, 0, 0, Number(BigInt.asIntN(32, v >> 32n)))]);
    },
    ja: (off) => insn(0x05, 0, 0, off, 0),
    jeqImm: (dst, imm, off) => insn(0x15, dst, 0, off, imm),
    jneImm: (dst, imm, off) => insn(0x55, dst, 0, off, imm),
    jeqReg: (dst, src, off) => insn(0x1d, dst, src, off, 0),
    jltImm: (dst, imm, off) => insn(0xa5, dst, 0, off, imm),
    exit: () => insn(0x95, 0, 0, 0, 0),
};

// Serialized input (aligned loaders): u64 account count, per account either a duplicate marker
// (1 byte + 7 padding) or 0xff, flags, key, owner, lamports, data length, data, 10 KiB of room
// to grow, padding to 8, rent epoch; then u64 instruction-data length and the data.
const kAccountHeader = 88;      // marker .. data length
const kDataLengthAt = 80;
const kReallocRoom = 10240;

// Assembles a program from labelled pieces: an array of Buffers (one or two slots) and
// {jump: fn(offset) -> Buffer, to: label} entries, and {label} markers.
function assemble(pieces) {
    const labels = {};
    let slot = 0;
    for (const piece of pieces) {
        if (piece.label !== undefined) labels[piece.label] = slot;
        else slot += piece.jump ? 1 : piece.length / 8;
    }
    const out = [];
    slot = 0;
    for (const piece of pieces) {
        if (piece.label !== undefined) continue;
        if (piece.jump) {
            if (!(piece.to in labels)) throw new Error(`no label ${piece.to}`);
            out.push(piece.jump(labels[piece.to] - slot - 1));
            slot += 1;
        } else {
            out.push(piece);
            slot += piece.length / 8;
        }
    }
    return Buffer.concat(out);
}

// The units a burn of `units` takes in its loop of two instructions.
function burnPieces(units, label) {
    const rounds = Math.max(1, Math.floor(units / 2));
    return [op.lddw(6, rounds), {label}, op.addImm(6, -1), {jump: (o) => op.jneImm(6, 0, o), to: label}];
}

function actionPieces(action, index) {
    const pieces = [];
    if (action.burn) pieces.push(...burnPieces(action.burn, `burn${index}`));
    pieces.push(op.movImm(0, 0));
    if (action.fail) pieces.push(op.lddw(0, action.fail));
    pieces.push(op.exit());
    return pieces;
}

function text(actions, fallback) {
    const pieces = [
        // r1: input. Walk the accounts to the instruction data.
        op.ldxdw(2, 1, 0),
        op.addImm(1, 8),
        {label: 'accounts'},
        {jump: (o) => op.jeqImm(2, 0, o), to: 'data'},
        op.ldxb(3, 1, 0),
        {jump: (o) => op.jneImm(3, 0xff, o), to: 'duplicate'},
        op.ldxdw(4, 1, kDataLengthAt),
        op.addReg(1, 4),
        op.addImm(1, kAccountHeader + kReallocRoom + 7),
        op.andImm(1, -8),
        op.addImm(1, 8),
        {jump: (o) => op.ja(o), to: 'next'},
        {label: 'duplicate'},
        op.addImm(1, 8),
        {label: 'next'},
        op.addImm(2, -1),
        {jump: (o) => op.ja(o), to: 'accounts'},
        {label: 'data'},
        op.ldxdw(4, 1, 0),
        {jump: (o) => op.jltImm(4, 8, o), to: 'fallback'},
        op.ldxdw(5, 1, 8),
    ];
    actions.forEach((action, i) => {
        pieces.push(op.lddw(7, action.discriminator.readBigUInt64LE(0)));
        pieces.push({jump: (o) => op.jeqReg(5, 7, o), to: `action${i}`});
    });
    pieces.push({jump: (o) => op.ja(o), to: 'fallback'});
    actions.forEach((action, i) => {
        pieces.push({label: `action${i}`}, ...actionPieces(action, i));
    });
    pieces.push({label: 'fallback'}, ...actionPieces(fallback || {}, 'fallback'));
    return assemble(pieces);
}

// ---- the ELF around it -------------------------------------------------------------------------
function elf(code) {
    const names = Buffer.from('\0.text\0.shstrtab\0', 'latin1');
    const textAt = 64 + 56;                       // after the file header and one program header
    const namesAt = textAt + code.length;
    const sectionsAt = Math.ceil((namesAt + names.length) / 8) * 8;
    const size = sectionsAt + 3 * 64;
    const out = Buffer.alloc(size);
    // file header
    Buffer.from([0x7f, 0x45, 0x4c, 0x46, 2, 1, 1, 0]).copy(out, 0);
    out.writeUInt16LE(3, 16);                     // ET_DYN
    out.writeUInt16LE(247, 18);                   // EM_BPF: SBPFv0
    out.writeUInt32LE(1, 20);                     // EV_CURRENT
    out.writeBigUInt64LE(BigInt(textAt), 24);     // entry: the first instruction
    out.writeBigUInt64LE(64n, 32);                // program headers
    out.writeBigUInt64LE(BigInt(sectionsAt), 40); // section headers
    out.writeUInt32LE(0, 48);                     // flags
    out.writeUInt16LE(64, 52);
    out.writeUInt16LE(56, 54);
    out.writeUInt16LE(1, 56);
    out.writeUInt16LE(64, 58);
    out.writeUInt16LE(3, 60);
    out.writeUInt16LE(2, 62);                     // names: section 2
    // program header: the text, loaded read and execute where it lies in the file
    let p = 64;
    out.writeUInt32LE(1, p);                      // PT_LOAD
    out.writeUInt32LE(5, p + 4);                  // R | X
    out.writeBigUInt64LE(BigInt(textAt), p + 8);
    out.writeBigUInt64LE(BigInt(textAt), p + 16);
    out.writeBigUInt64LE(BigInt(textAt), p + 24);
    out.writeBigUInt64LE(BigInt(code.length), p + 32);
    out.writeBigUInt64LE(BigInt(code.length), p + 40);
    out.writeBigUInt64LE(8n, p + 48);
    code.copy(out, textAt);
    names.copy(out, namesAt);
    // section headers: null, .text, .shstrtab
    const section = (index, name, type, flags, addr, offset, length) => {
        const s = sectionsAt + index * 64;
        out.writeUInt32LE(name, s);
        out.writeUInt32LE(type, s + 4);
        out.writeBigUInt64LE(BigInt(flags), s + 8);
        out.writeBigUInt64LE(BigInt(addr), s + 16);
        out.writeBigUInt64LE(BigInt(offset), s + 24);
        out.writeBigUInt64LE(BigInt(length), s + 32);
        out.writeBigUInt64LE(index === 1 ? 8n : 1n, s + 48);
    };
    section(1, 1, 1, 6, textAt, textAt, code.length);            // PROGBITS, ALLOC | EXECINSTR
    section(2, 7, 3, 0, 0, namesAt, names.length);               // STRTAB
    return out;
}

function standinProgram(actions = [], fallback = {}) {
    return elf(text(actions, fallback));
}

module.exports = {standinProgram};
