// R3000A instruction decoding for the code generator: the MIPS I integer set, COP0 moves and
// RFE, COP2 moves, loads, stores and commands.
#pragma once

#include <cstdint>
#include <string>

namespace kv::codegen {

enum class Op : uint8_t {
    Invalid,
    // SPECIAL
    SLL, SRL, SRA, SLLV, SRLV, SRAV, JR, JALR, SYSCALL, BREAK, SYNC, MFHI, MTHI, MFLO, MTLO,
    MULT, MULTU, DIV, DIVU, ADD, ADDU, SUB, SUBU, AND, OR, XOR, NOR, SLT, SLTU,
    // REGIMM
    BLTZ, BGEZ, BLTZAL, BGEZAL,
    // primary
    J, JAL, BEQ, BNE, BLEZ, BGTZ, ADDI, ADDIU, SLTI, SLTIU, ANDI, ORI, XORI, LUI,
    // coprocessors
    MFC0, MTC0, RFE, MFC2, CFC2, MTC2, CTC2, COP2CMD,
    // memory
    LB, LH, LWL, LW, LBU, LHU, LWR, SB, SH, SWL, SW, SWR, LWC2, SWC2,
};

struct Insn {
    uint32_t word = 0;
    uint32_t pc = 0;
    Op op = Op::Invalid;
    uint8_t rs = 0, rt = 0, rd = 0, sa = 0;
    int32_t simm = 0;    // sign-extended immediate
    uint32_t uimm = 0;   // zero-extended immediate
};

Insn decode(uint32_t word, uint32_t pc);
const char* op_name(Op op);

// Conditional pc-relative branches (including the linking REGIMM forms).
bool is_branch(Op op);
// J, JAL, JR, JALR.
bool is_jump(Op op);
inline bool is_control(Op op) { return is_branch(op) || is_jump(op); }
// Writes a return address: JAL, JALR, BLTZAL, BGEZAL.
bool is_link(Op op);
// Control leaves for good after the delay slot (no fall-through): J, JR, and JAL/JALR too in the
// continuation-passing form, since the function exits to the dispatcher.
bool ends_flow(Op op);
bool is_load(Op op);   // LB..LWR (not LWC2)

// Static target of a branch or J/JAL at insn.pc; 0 for register jumps.
uint32_t branch_target(const Insn& in);

// Bitmask of the general registers the instruction names, as the per-instruction cycle step
// uses it (bit n for register n); for loads, the base register only.
uint32_t cycle_mask(const Insn& in);

// For an instruction that acts on general registers alone (shifts, ALU, immediates, LUI): the
// register it writes and the expression it stores there, in text that is both C and C++
// (`r[n]` names register n). False for every other instruction.
bool register_expression(const Insn& in, unsigned* dest, std::string* expr);

}  // namespace kv::codegen
