/*
 * Turns 32-bit MIPS instruction words into Insn records and answers questions about them for a
 * code generator. decode comes first: the flow and load tests look at the Op it picks, and
 * register_expression builds C text over an array r from that Op and the decoded fields.
 * cycle_mask goes back to the raw word and does not look at the Op. Nothing is kept between calls,
 * but op_name and is_load depend on the order of the Op enumerators.
 */
#include "tools/codegen/mips.h"

#include <cstdio>

namespace kv::codegen {

// Fills every field whatever the format, so a field means something only for ops that use it. An
// encoding without a match yields Op::Invalid rather than an error. For example 0x27BDFFE8 has
// opcode 9, giving ADDIU with rs 29, rt 29 and simm -24.
Insn decode(uint32_t w, uint32_t pc) {
    Insn in;
    in.word = w;
    in.pc = pc;
    in.rs = (w >> 21) & 31;
    in.rt = (w >> 16) & 31;
    in.rd = (w >> 11) & 31;
    in.sa = (w >> 6) & 31;
    in.simm = int32_t(int16_t(w & 0xFFFF));
    in.uimm = w & 0xFFFF;
    const uint32_t opc = w >> 26;
    Op op = Op::Invalid;
    switch (opc) {
    case 0: {
        // Indexed by the low six bits, so each possible value has a slot and no range check is
        // needed. Function 33 is row 4, slot 1: ADDU.
        static const Op special[64] = {
            Op::SLL, Op::Invalid, Op::SRL, Op::SRA, Op::SLLV, Op::Invalid, Op::SRLV, Op::SRAV,
            Op::JR, Op::JALR, Op::Invalid, Op::Invalid, Op::SYSCALL, Op::BREAK, Op::Invalid, Op::SYNC,
            Op::MFHI, Op::MTHI, Op::MFLO, Op::MTLO, Op::Invalid, Op::Invalid, Op::Invalid, Op::Invalid,
            Op::MULT, Op::MULTU, Op::DIV, Op::DIVU, Op::Invalid, Op::Invalid, Op::Invalid, Op::Invalid,
            Op::ADD, Op::ADDU, Op::SUB, Op::SUBU, Op::AND, Op::OR, Op::XOR, Op::NOR,
            Op::Invalid, Op::Invalid, Op::SLT, Op::SLTU, Op::Invalid, Op::Invalid, Op::Invalid, Op::Invalid,
            Op::Invalid, Op::Invalid, Op::Invalid, Op::Invalid, Op::Invalid, Op::Invalid, Op::Invalid, Op::Invalid,
            Op::Invalid, Op::Invalid, Op::Invalid, Op::Invalid, Op::Invalid, Op::Invalid, Op::Invalid, Op::Invalid,
        };
        op = special[w & 63];
        break;
    }
    // Here rt selects the operation and names no register.
    case 1:
        switch (in.rt) {
        case 0: op = Op::BLTZ; break;
        case 1: op = Op::BGEZ; break;
        case 16: op = Op::BLTZAL; break;
        case 17: op = Op::BGEZAL; break;
        default: break;
        }
        break;
    case 2: op = Op::J; break;
    case 3: op = Op::JAL; break;
    case 4: op = Op::BEQ; break;
    case 5: op = Op::BNE; break;
    case 6: op = Op::BLEZ; break;
    case 7: op = Op::BGTZ; break;
    case 8: op = Op::ADDI; break;
    case 9: op = Op::ADDIU; break;
    case 10: op = Op::SLTI; break;
    case 11: op = Op::SLTIU; break;
    case 12: op = Op::ANDI; break;
    case 13: op = Op::ORI; break;
    case 14: op = Op::XORI; break;
    case 15: op = Op::LUI; break;
    case 16:
        if (in.rs == 0 || in.rs == 2) op = Op::MFC0;
        else if (in.rs == 4 || in.rs == 6) op = Op::MTC0;
        else if (in.rs == 16 && (w & 63) == 16) op = Op::RFE;
        break;
    case 18:
        // A set top bit in rs marks a coprocessor command; below that, rs selects the kind of
        // register move.
        if (in.rs >= 16) op = Op::COP2CMD;
        else if (in.rs == 0) op = Op::MFC2;
        else if (in.rs == 2) op = Op::CFC2;
        else if (in.rs == 4) op = Op::MTC2;
        else if (in.rs == 6) op = Op::CTC2;
        break;
    case 32: op = Op::LB; break;
    case 33: op = Op::LH; break;
    case 34: op = Op::LWL; break;
    case 35: op = Op::LW; break;
    case 36: op = Op::LBU; break;
    case 37: op = Op::LHU; break;
    case 38: op = Op::LWR; break;
    case 40: op = Op::SB; break;
    case 41: op = Op::SH; break;
    case 42: op = Op::SWL; break;
    case 43: op = Op::SW; break;
    case 46: op = Op::SWR; break;
    case 50: op = Op::LWC2; break;
    case 58: op = Op::SWC2; break;
    default: break;
    }
    in.op = op;
    return in;
}

const char* op_name(Op op) {
    static const char* const names[] = {
        "invalid", "sll", "srl", "sra", "sllv", "srlv", "srav", "jr", "jalr", "syscall", "break",
        "sync", "mfhi", "mthi", "mflo", "mtlo", "mult", "multu", "div", "divu", "add", "addu",
        "sub", "subu", "and", "or", "xor", "nor", "slt", "sltu", "bltz", "bgez", "bltzal",
        "bgezal", "j", "jal", "beq", "bne", "blez", "bgtz", "addi", "addiu", "slti", "sltiu",
        "andi", "ori", "xori", "lui", "mfc0", "mtc0", "rfe", "mfc2", "cfc2", "mtc2", "ctc2",
        "cop2", "lb", "lh", "lwl", "lw", "lbu", "lhu", "lwr", "sb", "sh", "swl", "sw", "swr",
        "lwc2", "swc2",
    };
    // Catches a missing or extra name, but not two names in the wrong order.
    static_assert(sizeof names / sizeof names[0] == size_t(Op::SWC2) + 1, "name table");
    return names[size_t(op)];
}

bool is_branch(Op op) {
    switch (op) {
    case Op::BEQ: case Op::BNE: case Op::BLEZ: case Op::BGTZ:
    case Op::BLTZ: case Op::BGEZ: case Op::BLTZAL: case Op::BGEZAL:
        return true;
    default:
        return false;
    }
}

bool is_jump(Op op) { return op == Op::J || op == Op::JAL || op == Op::JR || op == Op::JALR; }

bool is_link(Op op) { return op == Op::JAL || op == Op::JALR || op == Op::BLTZAL || op == Op::BGEZAL; }

// Calls are left out because execution normally comes back after them, and conditional branches
// because they can fall through.
bool ends_flow(Op op) { return op == Op::J || op == Op::JR; }

// Relies on LB through LWR being contiguous in Op; LWC2 lies outside the range and gives false.
bool is_load(Op op) { return op >= Op::LB && op <= Op::LWR; }


// Offsets count words from the delay slot at pc + 4. The unsigned cast lets negative ones wrap:
// simm -1 at 0x80010000 gives 0x80010000 again. Zero means there is no target in the word, as with
// JR and JALR.
uint32_t branch_target(const Insn& in) {
    if (is_branch(in.op)) return in.pc + 4 + (uint32_t(in.simm) << 2);
    // The top four bits come from the delay slot's address: 0x0C008000 at 0x80010000 jumps to
    // 0x80020000.
    if (in.op == Op::J || in.op == Op::JAL) return ((in.pc + 4) & 0xF0000000u) | ((in.word & 0x03FFFFFFu) << 2);
    return 0;
}

// Sets bit n for register n, mixing sources and destinations: addu r2, r4, r5 gives 0x34. Opcodes
// without a case, such as J and the coprocessor ones, give 0.
uint32_t cycle_mask(const Insn& in) {
    const uint32_t rs = 1u << in.rs, rt = 1u << in.rt, rd = 1u << in.rd, ra = 1u << 31;
    uint32_t m = 0;
    const uint32_t opc = in.word >> 26;
    if (opc == 0) {
        switch (in.word & 63) {
        case 0: case 2: case 3: m = rt | rd; break;
        case 4: case 6: case 7: m = rs | rt | rd; break;
        case 8: case 9: m = rs | rd; break;
        case 16: case 18: m = rd; break;
        case 17: case 19: m = rs; break;
        case 24: case 25: case 26: case 27: m = rs | rt; break;
        case 32: case 33: case 34: case 35: case 36: case 37: case 38: case 39: case 42: case 43:
            m = rs | rt | rd;
            break;
        default: break;
        }
    } else if (opc == 1) {
        m = rs;
        // The linking forms write r31 without naming it in the word.
        if (in.rt == 16 || in.rt == 17) m |= ra;
    } else if (opc == 3) {
        m = ra;
    } else if (opc == 4 || opc == 5 || (opc >= 8 && opc <= 14) || (opc >= 40 && opc <= 43) || opc == 46) {
        m = rs | rt;
    } else if (opc == 6 || opc == 7 || (opc >= 32 && opc <= 38)) {
        // For loads only the base register counts; the loaded rt is left out.
        m = rs;
    } else if (opc == 15) {
        m = rt;
    }
    // Register 0 is constant zero, so its bit is dropped; a nop therefore gives 0.
    return m & ~1u;
}

namespace {

std::string reg(unsigned n) { return "r[" + std::to_string(n) + "]"; }
std::string sreg(unsigned n) { return "(int32_t)r[" + std::to_string(n) + "]"; }
std::string imm(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08Xu", v);
    return b;
}

}  // namespace

// Gives the destination and C expression for ops that only compute on registers. Others, including
// ADD, ADDI and SUB, which can trap on overflow, return false and leave both outputs untouched. A
// destination of r0 is not filtered out, so the caller has to handle it. 0x27BDFFE8 yields 29 and
// "r[29] + 0xFFFFFFE8u".
bool register_expression(const Insn& in, unsigned* dest, std::string* expr) {
    const unsigned rs = in.rs, rt = in.rt, rd = in.rd;
    const std::string sa = std::to_string(in.sa);
    std::string e;
    unsigned d = rd;
    switch (in.op) {
    case Op::SLL: e = reg(rt) + " << " + sa; break;
    case Op::SRL: e = reg(rt) + " >> " + sa; break;
    // The signed cast makes the shift fill with the sign bit instead of zeros.
    case Op::SRA: e = "(uint32_t)(" + sreg(rt) + " >> " + sa + ")"; break;
    // MIPS uses only the low five bits of the count, and C leaves shifts of 32 or more undefined.
    case Op::SLLV: e = reg(rt) + " << (" + reg(rs) + " & 31u)"; break;
    case Op::SRLV: e = reg(rt) + " >> (" + reg(rs) + " & 31u)"; break;
    case Op::SRAV: e = "(uint32_t)(" + sreg(rt) + " >> (" + reg(rs) + " & 31u))"; break;
    case Op::ADDU: e = reg(rs) + " + " + reg(rt); break;
    case Op::SUBU: e = reg(rs) + " - " + reg(rt); break;
    case Op::AND: e = reg(rs) + " & " + reg(rt); break;
    case Op::OR: e = reg(rs) + " | " + reg(rt); break;
    case Op::XOR: e = reg(rs) + " ^ " + reg(rt); break;
    case Op::NOR: e = "~(" + reg(rs) + " | " + reg(rt) + ")"; break;
    case Op::SLT: e = rs == rt ? "0u" : "(uint32_t)(" + sreg(rs) + " < " + sreg(rt) + ")"; break;
    case Op::SLTU: e = rs == rt ? "0u" : "(uint32_t)(" + reg(rs) + " < " + reg(rt) + ")"; break;
    default:
        // Immediate forms write rt, not rd.
        d = rt;
        switch (in.op) {
        case Op::ADDIU: e = reg(rs) + " + " + imm(uint32_t(in.simm)); break;
        case Op::SLTI: e = "(uint32_t)(" + sreg(rs) + " < " + std::to_string(in.simm) + ")"; break;
        // The immediate is sign-extended first and then compared unsigned, so -1 becomes
        // 0xFFFFFFFF.
        case Op::SLTIU: e = "(uint32_t)(" + reg(rs) + " < " + imm(uint32_t(in.simm)) + ")"; break;
        case Op::ANDI: e = reg(rs) + " & " + imm(in.uimm); break;
        case Op::ORI: e = reg(rs) + " | " + imm(in.uimm); break;
        case Op::XORI: e = reg(rs) + " ^ " + imm(in.uimm); break;
        case Op::LUI: e = imm(in.uimm << 16); break;
        default: return false;
        }
    }
    *dest = d;
    *expr = e;
    return true;
}

}  // namespace kv::codegen
