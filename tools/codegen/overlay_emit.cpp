/*
 * Turns a block of captured MIPS code into the C source of one module and a text manifest of the
 * ranges it covers. emit_overlay_module() checks and normalises the addresses, cuts the block at
 * its sorted entries and runs one Fn over each piece. An Fn first scans its piece for labels,
 * delay slots and resume points, then walks it again and appends C text, with control() handling
 * branches and jumps and simple() the rest. control() also calls simple() to place the delay slot
 * inside the branch. The generated functions share the macros, the callback table and the pending
 * cycle count that the prologue defines.
 */
#include "tools/codegen/overlay_emit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "config/crc32.h"
#include "tools/codegen/mips.h"

// Overlay modules are continuation-passing like the translated units: a call, a jump out of
// the function or anything this emitter does not translate leaves with the continuation in
// `pc` and the dispatcher goes on from there (an address that is no resume point of a module
// reaches the interpreter through the bad-entry report). Every instruction counts one cycle,
// charged through slot 3 before anything that sees the clock; loads are charged by the
// runtime's timed loads. The module sees the CPU context through its own copy of the layout.

namespace kv::codegen {
namespace {

// Labels, gotos and function names are all built from this text, so they match only while it has
// one fixed form per address.
std::string hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}
std::string u32(uint32_t v) { return "0x" + hex8(v) + "u"; }
std::string R(unsigned n) { return "r[" + std::to_string(n) + "]"; }
// The signed view of a register, for comparisons and arithmetic where the sign matters; the
// register file itself is unsigned.
std::string S(unsigned n) { return "(int32_t)r[" + std::to_string(n) + "]"; }

// This text opens every module. The layout check gives an array a negative size, and so stops the
// compile, unless CPUState takes 632 bytes: 524 up to the coprocessor arrays, 4 of padding, 48 of
// pointers, 16 of ready cycles, 36 of load bytes and 4 of latency. That sum needs 8-byte pointers.
// overlay_init() must run before generated code uses cb. The flush clears pend before calling slot
// 3, so a nested flush finds nothing to charge twice.
const char* kPrologue =
    "/* Generated overlay module. */\n"
    "#include <stdint.h>\n"
    "#define EXPORT __attribute__((visibility(\"default\")))\n"
    "typedef struct CPUState {\n"
    "    uint32_t gpr[32]; uint32_t pc, hi, lo;\n"
    "    uint32_t cop0[32], cop2_data[32], cop2_ctrl[32];\n"
    "    uint32_t (*read_word)(uint32_t); void (*write_word)(uint32_t, uint32_t);\n"
    "    uint16_t (*read_half)(uint32_t); void (*write_half)(uint32_t, uint16_t);\n"
    "    uint8_t (*read_byte)(uint32_t); void (*write_byte)(uint32_t, uint8_t);\n"
    "    uint64_t muldiv_ready_cycle, gte_ready_cycle;\n"
    "    uint8_t load_scoreboard[33]; uint8_t load_inflight_reg, load_prev_dest, load_dest;\n"
    "    uint32_t load_latency;\n"
    "} CPUState;\n"
    "typedef char cpu_state_layout_check[sizeof(CPUState) == 632 ? 1 : -1];\n"
    "static void* const* cb;\n"
    "static uint32_t pend;\n"
    "EXPORT int overlay_abi(void) { return 22; }\n"
    "EXPORT void overlay_init(void* const* table) { cb = table; }\n"
    "EXPORT void overlay_flush_cycles(void) {\n"
    "    if (pend) { uint32_t n = pend; pend = 0; ((void (*)(uint32_t))cb[3])(n); }\n"
    "}\n"
    "#define FLUSH() overlay_flush_cycles()\n"
    "#define CI_AT(a) ((void (*)(CPUState*, uint32_t))cb[2])(cpu, (a))\n"
    "#define BAD_ENTRY(a) ((void (*)(CPUState*, uint32_t, uint32_t))cb[16])(cpu, 0u, (a))\n"
    "#define LW(a, t, m) ((uint32_t (*)(CPUState*, uint32_t, uint32_t, uint32_t))cb[17])(cpu, (a), (t), (m))\n"
    "#define LH(a, t, m) ((uint16_t (*)(CPUState*, uint32_t, uint32_t, uint32_t))cb[18])(cpu, (a), (t), (m))\n"
    "#define LB(a, t, m) ((uint8_t (*)(CPUState*, uint32_t, uint32_t, uint32_t))cb[19])(cpu, (a), (t), (m))\n"
    "#define MD_SET(l) ((uint64_t (*)(CPUState*, uint32_t))cb[22])(cpu, (l))\n"
    "#define MD_STALL() ((void (*)(CPUState*))cb[23])(cpu)\n"
    "#define MLAT_S(x) ((uint32_t (*)(int32_t))cb[24])(x)\n"
    "#define MLAT_U(x) ((uint32_t (*)(uint32_t))cb[25])(x)\n\n";

// Instructions refused here are left to the interpreter: simple() leaves at their address, and
// control() gives up a branch whose delay slot holds one.
bool supported(Op op) {
    switch (op) {
    case Op::Invalid: case Op::SYSCALL: case Op::BREAK: case Op::MFC0: case Op::MTC0: case Op::RFE:
    case Op::MFC2: case Op::CFC2: case Op::MTC2: case Op::CTC2: case Op::COP2CMD: case Op::LWL: case Op::LWR:
    case Op::SWL: case Op::SWR: case Op::LWC2: case Op::SWC2:
        return false;
    default:
        return true;
    }
}

// Emits one C function for the addresses from start up to but not including end. The object keeps
// a reference to the spec, which must outlive it, and its text only grows, so emit() is meant to
// be called once.
class Fn {
public:
    Fn(const OverlayModuleSpec& spec, uint32_t start, uint32_t end) : spec_(spec), start_(start), end_(end) {}

    // collect() has to run first, because a backward branch may need a label in text that is
    // written before the branch is reached.
    std::string emit() {
        collect();
        o_ += "EXPORT void func_" + hex8(start_) + "(CPUState* cpu) {\n    uint32_t* const r = cpu->gpr;\n";
        // A pc of zero, or the function's own start in any address alias, runs from the top. With
        // start 0x80010000, a pc of 0xA0010000 masks to 0x00010000 and matches. Other values are
        // looked up among the resume points.
        o_ += "    if (cpu->pc != 0 && (cpu->pc & 0x1FFFFFFFu) != " + u32(start_ & 0x1FFFFFFFu) + ") {\n";
        o_ += "        const uint32_t resume = cpu->pc;\n        cpu->pc = 0;\n        switch (resume & 0x1FFFFFFFu) {\n";
        for (uint32_t a : resume_) o_ += "        case " + u32(a & 0x1FFFFFFFu) + ": goto L_" + hex8(a) + ";\n";
        // pc is cleared on every path, so a nonzero value at the next entry is one that was set on
        // purpose.
        o_ += "        default: BAD_ENTRY(resume); return;\n        }\n    }\n    cpu->pc = 0;\n";
        for (uint32_t a = start_; a < end_; a += 4) {
            // The label test comes first on purpose: a delay slot that is also a target needs its
            // own copy here besides the one inside its branch.
            if (labels_.count(a)) o_ += "L_" + hex8(a) + ":;\n";
            else if (slots_.count(a)) continue;  // emitted with its branch
            const Insn in = insn(a);
            if (is_control(in.op)) control(in);
            else simple(in);
        }
        // A branch in the last two words can put a label at the end address itself, so it is
        // placed here. Falling off the end then leaves with pc at the next address, usually the
        // next entry's function.
        if (labels_.count(end_)) o_ += "L_" + hex8(end_) + ":;\n";
        exit_to(end_);
        o_ += "}\n\n";
        return o_;
    }

private:
    const OverlayModuleSpec& spec_;
    uint32_t start_, end_;
    std::string o_;
    std::set<uint32_t> labels_, slots_, resume_;

    bool inside(uint32_t a) const { return a >= start_ && a < end_; }
    // Addresses must use the same form as the spec's base. A word past the captured bytes reads as
    // zero, which is a nop; this happens when control() fetches the slot of a branch in the last
    // word.
    Insn insn(uint32_t a) const {
        const size_t off = a - spec_.base;
        uint32_t w = 0;
        if (off + 4 <= spec_.bytes.size()) std::memcpy(&w, spec_.bytes.data() + off, 4);
        return decode(w, a);
    }

    // Fills the three sets that emit() and control() read. The second loop is separate because it
    // needs every target to be known: a later branch can make an earlier delay slot a label.
    void collect() {
        for (uint32_t a = start_; a < end_; a += 4) {
            const Insn in = insn(a);
            if (!is_control(in.op)) continue;
            slots_.insert(a + 4);
            // The callee comes back through the dispatcher, so the return point must be a resume
            // case. A JAL at 0x80010008 links to 0x80010010, and that address gets both a label
            // and a case.
            if (is_link(in.op) && inside(a + 8)) {
                labels_.insert(a + 8);
                resume_.insert(a + 8);
            }
            // Zero means a register jump, whose target is not known here. Inner targets are resume
            // points too, because a JAL into its own function leaves through pc and comes back in
            // by that case.
            const uint32_t t = branch_target(in);
            if (t && inside(t)) {
                labels_.insert(t);
                resume_.insert(t);
            }
        }
        // A delay slot that is also a target is emitted on its own; the not-taken path of its
        // branch jumps over it.
        for (uint32_t a = start_; a < end_; a += 4)
            if (is_control(insn(a).op) && labels_.count(a + 4)) labels_.insert(a + 8);
    }

    void exit_to(uint32_t t) { o_ += "    cpu->pc = " + u32(t) + ";\n    return;\n"; }
    // The slot 2 call is made for the target whether control stays in the function or leaves it.
    void go(uint32_t t) {
        o_ += "        CI_AT(" + u32(t) + ");\n";
        if (inside(t) && labels_.count(t)) o_ += "        goto L_" + hex8(t) + ";\n";
        else o_ += "        cpu->pc = " + u32(t) + ";\n        return;\n";
    }
    // Writes to register 0 are dropped, which keeps r[0] unchanged. The expression is dropped with
    // them, so anything with a side effect must be emitted separately.
    void set(unsigned rd, const std::string& e) {
        if (rd) o_ += "    " + R(rd) + " = " + e + ";\n";
    }

    // Must not be given a branch or jump. An untranslated instruction leaves with pc on itself and
    // no cycle counted, so the interpreter can run and charge it.
    void simple(const Insn& in) {
        if (!supported(in.op)) {
            exit_to(in.pc);
            return;
        }
        const unsigned rs = in.rs, rt = in.rt, rd = in.rd;
        o_ += "    /* " + hex8(in.pc) + " " + op_name(in.op) + " */\n";
        // Paths that hand this instruction back to the interpreter must take the cycle off again,
        // or it would be counted twice. Loads add nothing here, so their early exit has nothing to
        // undo.
        if (!is_load(in.op)) o_ += "    pend += 1;\n";
        unsigned dest = 0;
        std::string expr;
        if (register_expression(in, &dest, &expr)) {
            set(dest, expr);
            return;
        }
        switch (in.op) {
        case Op::SYNC: break;
        // The flush comes first so that the stall is worked out against an up-to-date clock. Both
        // are emitted even when rd is 0 and the value is dropped.
        case Op::MFHI: o_ += "    FLUSH();\n    MD_STALL();\n"; set(rd, "cpu->hi"); break;
        case Op::MFLO: o_ += "    FLUSH();\n    MD_STALL();\n"; set(rd, "cpu->lo"); break;
        case Op::MTHI: o_ += "    cpu->hi = " + R(rs) + ";\n"; break;
        case Op::MTLO: o_ += "    cpu->lo = " + R(rs) + ";\n"; break;
        // Widening before multiplying keeps all 64 bits: -2 times 3 gives -6, so lo is 0xFFFFFFFA
        // and hi is 0xFFFFFFFF. The latency argument depends on rs alone.
        case Op::MULT:
            o_ += "    { const int64_t p = (int64_t)" + S(rs) + " * " + S(rt) + ";\n";
            o_ += "      FLUSH(); MD_SET(MLAT_S(" + S(rs) + "));\n";
            o_ += "      cpu->lo = (uint32_t)p; cpu->hi = (uint32_t)((uint64_t)p >> 32); }\n";
            break;
        case Op::MULTU:
            o_ += "    { const uint64_t p = (uint64_t)" + R(rs) + " * " + R(rt) + ";\n";
            o_ += "      FLUSH(); MD_SET(MLAT_U(" + R(rs) + "));\n";
            o_ += "      cpu->lo = (uint32_t)p; cpu->hi = (uint32_t)(p >> 32); }\n";
            break;
        // Division by zero and INT32_MIN / -1 are undefined in C, so both get explicit results
        // before the general case. For n = -7, a divisor of 0 gives hi = -7 and lo = 1, while a
        // divisor of 2 gives lo = -3 and hi = -1.
        case Op::DIV:
            o_ += "    { const int32_t n = " + S(rs) + ", d = " + S(rt) + ";\n";
            o_ += "      if (d == 0) { cpu->hi = (uint32_t)n; cpu->lo = n < 0 ? 1u : 0xFFFFFFFFu; }\n";
            o_ += "      else if (n == INT32_MIN && d == -1) { cpu->lo = 0x80000000u; cpu->hi = 0; }\n";
            o_ += "      else { cpu->lo = (uint32_t)(n / d); cpu->hi = (uint32_t)(n % d); }\n";
            o_ += "      FLUSH(); MD_SET(37); }\n";
            break;
        case Op::DIVU:
            o_ += "    { const uint32_t n = " + R(rs) + ", d = " + R(rt) + ";\n";
            o_ += "      if (d == 0) { cpu->hi = n; cpu->lo = 0xFFFFFFFFu; } else { cpu->lo = n / d; cpu->hi = n % d; }\n";
            o_ += "      FLUSH(); MD_SET(37); }\n";
            break;
        case Op::ADD: case Op::SUB: case Op::ADDI: {
            const bool sub = in.op == Op::SUB;
            const std::string b = in.op == Op::ADDI ? u32(uint32_t(in.simm)) : R(rt);
            o_ += "    { const uint32_t x = " + R(rs) + ", y = " + b + ", s = x " + (sub ? "-" : "+") + " y;\n";
            // An addition overflows when both operands share a sign that the sum lacks: 0x7FFFFFFF
            // + 1 gives 0x80000000 and sets the top bit of the test. A subtraction overflows when
            // the operand signs differ and the result's sign is not x's, as in 0x80000000 - 1.
            o_ += sub ? "      if (((x ^ y) & (x ^ s)) >> 31) {" : "      if ((~(x ^ y) & (x ^ s)) >> 31) {";
            // The overflow exception is the interpreter's to raise.
            o_ += " pend -= 1; cpu->pc = " + u32(in.pc) + "; return; }\n";
            if (unsigned t = in.op == Op::ADDI ? rt : rd) o_ += "      " + R(t) + " = s;\n";
            o_ += "    }\n";
            break;
        }
        case Op::LB: case Op::LBU: case Op::LH: case Op::LHU: case Op::LW: {
            const unsigned align = in.op == Op::LW ? 3 : (in.op == Op::LH || in.op == Op::LHU) ? 1 : 0;
            // A negative offset is added as its unsigned form and wraps: 0x80010010 + 0xFFFFFFFC
            // is 0x8001000C. The local ea also keeps the address when the load overwrites its own
            // base register.
            o_ += "    { const uint32_t ea = " + R(rs) + " + " + u32(uint32_t(in.simm)) + ";\n";
            if (align) o_ += "      if (ea & " + std::to_string(align) + "u) { cpu->pc = " + u32(in.pc) + "; return; }\n";
            const std::string args = "(ea, " + std::to_string(rt) + "u, " + u32(cycle_mask(in)) + ")";
            std::string v;
            // The casts choose the extension. A byte of 0x80 becomes 0xFFFFFF80 for LB and
            // 0x00000080 for LBU.
            switch (in.op) {
            case Op::LB: v = "(uint32_t)(int32_t)(int8_t)LB" + args; break;
            case Op::LBU: v = "(uint32_t)LB" + args; break;
            case Op::LH: v = "(uint32_t)(int32_t)(int16_t)LH" + args; break;
            case Op::LHU: v = "(uint32_t)LH" + args; break;
            default: v = "LW" + args; break;
            }
            // The clock must be current before the timed load runs. A load into register 0 still
            // makes the call and discards only the value.
            o_ += "      FLUSH();\n";
            o_ += rt ? "      " + R(rt) + " = " + v + ";\n" : "      (void)" + v + ";\n";
            o_ += "    }\n";
            break;
        }
        // Stores use the write functions in the CPU context, not the callback table, and narrow
        // the register to its low byte or half.
        case Op::SB: case Op::SH: case Op::SW: {
            const unsigned align = in.op == Op::SW ? 3 : in.op == Op::SH ? 1 : 0;
            o_ += "    { const uint32_t ea = " + R(rs) + " + " + u32(uint32_t(in.simm)) + ";\n";
            if (align) o_ += "      if (ea & " + std::to_string(align) + "u) { pend -= 1; cpu->pc = " + u32(in.pc) + "; return; }\n";
            if (in.op == Op::SB) o_ += "      cpu->write_byte(ea, (uint8_t)" + R(rt) + ");\n";
            else if (in.op == Op::SH) o_ += "      cpu->write_half(ea, (uint16_t)" + R(rt) + ");\n";
            else o_ += "      cpu->write_word(ea, " + R(rt) + ");\n";
            o_ += "    }\n";
            break;
        }
        default: exit_to(in.pc); break;
        }
    }

    // The condition or jump target is saved before the delay slot's text, because the slot may
    // change the registers it came from: a jr r31 whose slot reloads r31 must still go to the old
    // address.
    void control(const Insn& in) {
        const uint32_t a = in.pc;
        const Insn slot = insn(a + 4);
        // A delay slot outside the function, holding a transfer or an untranslated
        // instruction: the interpreter takes the pair.
        if (!inside(a + 4) || is_control(slot.op) || !supported(slot.op)) {
            exit_to(a);
            return;
        }
        o_ += "    /* " + hex8(a) + " " + op_name(in.op) + " */\n    {\n    pend += 1;\n";
        const std::string rs = R(in.rs), srs = S(in.rs);
        switch (in.op) {
        case Op::BEQ: o_ += "    const int taken = " + rs + " == " + R(in.rt) + ";\n"; break;
        case Op::BNE: o_ += "    const int taken = " + rs + " != " + R(in.rt) + ";\n"; break;
        case Op::BLEZ: o_ += "    const int taken = " + srs + " <= 0;\n"; break;
        case Op::BGTZ: o_ += "    const int taken = " + srs + " > 0;\n"; break;
        case Op::BLTZ: o_ += "    const int taken = " + srs + " < 0;\n"; break;
        case Op::BGEZ: o_ += "    const int taken = " + srs + " >= 0;\n"; break;
        // The condition is read before r31 is overwritten, which matters when rs is 31. The link
        // is written whether or not the branch is taken, and a + 8 is the address after the slot.
        case Op::BLTZAL: o_ += "    const int taken = " + srs + " < 0;\n    r[31] = " + u32(a + 8) + ";\n"; break;
        case Op::BGEZAL: o_ += "    const int taken = " + srs + " >= 0;\n    r[31] = " + u32(a + 8) + ";\n"; break;
        case Op::JAL: o_ += "    r[31] = " + u32(a + 8) + ";\n"; break;
        case Op::JR: o_ += "    const uint32_t target = " + rs + ";\n"; break;
        case Op::JALR:
            // The target is copied before the link is written, so using one register for both
            // still jumps to the old value.
            o_ += "    const uint32_t target = " + rs + ";\n";
            o_ += "    r[" + std::to_string(in.rd ? in.rd : 31) + "] = " + u32(a + 8) + ";\n";
            break;
        default: break;
        }
        simple(slot);
        const uint32_t t = branch_target(in);
        switch (in.op) {
        case Op::J: go(t); break;
        // Calls leave through the dispatcher even when the target lies in this function; only J
        // and the branches that do not link may become a goto.
        case Op::JAL: o_ += "        cpu->pc = " + u32(t) + ";\n        return;\n"; break;
        case Op::JR: case Op::JALR: o_ += "        cpu->pc = target;\n        return;\n"; break;
        default:
            o_ += "    if (taken) {\n";
            if (is_link(in.op)) o_ += "        cpu->pc = " + u32(t) + ";\n        return;\n";
            else go(t);
            o_ += "    }\n";
            // With a branch at 0x80010000 whose slot is also a label, the slot has already run
            // inside the branch. The jump to L_80010008 keeps the separate copy at 0x80010004 from
            // running it a second time.
            if (labels_.count(a + 4)) o_ += "    goto L_" + hex8(a + 8) + ";\n";
            break;
        }
        o_ += "    }\n";
    }
};

// The second field of the R line is a length in hexadecimal, not an end address: 0x80010000 to
// 0x80010020 gives 00000020.
std::string ranges_for(uint32_t entry, uint32_t end, uint32_t crc) {
    return "F " + hex8(entry) + " " + hex8(crc) + "\nR " + hex8(entry) + " " + hex8(end - entry) + "\n";
}

}  // namespace

// All checks come before out is touched, so a false return leaves it as it was. The err pointer
// may be null.
bool emit_overlay_module(const OverlayModuleSpec& spec, OverlayModule& out, std::string* err) {
    auto fail = [&](const std::string& m) {
        if (err) *err = m;
        return false;
    };
    const uint32_t size = uint32_t(spec.bytes.size());
    if (size < 4 || (size & 3u) || (spec.base & 3u)) return fail("the captured code must be whole words at a word address");
    // The end may touch the limit: 0x10 bytes at 0x801FFFF0 pass, 0x14 bytes do not.
    if ((spec.base & 0x1FFFFFFFu) + size > 0x200000u) return fail("the captured code must lie inside the 2 MiB of RAM");
    const uint32_t base = (spec.base & 0x1FFFFFFFu) | 0x80000000u;
    std::vector<uint32_t> entries;
    for (uint32_t e : spec.entries) entries.push_back((e & 0x1FFFFFFFu) | 0x80000000u);
    if (entries.empty()) entries.push_back(base);
    // Each entry ends the piece before it, so the order matters, and a duplicate would define the
    // same C function twice. Entries 0x80010020 and 0x80010000 in 0x40 bytes at 0x80010000 give
    // two functions of 0x20 bytes. Code ahead of the first entry gets none.
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    for (uint32_t e : entries)
        if (e < base || e >= base + size || (e & 3u)) return fail("entry " + hex8(e) + " lies outside the captured code");

    // Fn subtracts the base from normalised addresses, so it needs a copy whose base has the same
    // form.
    OverlayModuleSpec norm = spec;
    norm.base = base;
    out = OverlayModule{};
    // The region is the 4 KiB page of the physical address: a base of 0x80012340 gives 0x00012000.
    // The CRC covers the whole block.
    out.region = base & 0x1FFFF000u;
    out.crc = crc32_compute(spec.bytes.data(), size);
    out.file_stem = hex8(out.region) + "_" + hex8(out.crc);
    out.c_text = kPrologue;
    if (spec.has_pair) {
        char b[64];
        std::snprintf(b, sizeof b, "0x%016llXull", static_cast<unsigned long long>(spec.pair_id));
        out.c_text += std::string("EXPORT uint64_t overlay_pair_id(void) { return ") + b + "; }\n\n";
    }
    out.ranges_text = "# kelvaroth overlay provenance hosted-v1\n";
    if (spec.has_pair) {
        char b[32];
        std::snprintf(b, sizeof b, "P %llX\n", static_cast<unsigned long long>(spec.pair_id));
        out.ranges_text += b;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const uint32_t start = entries[i];
        const uint32_t end = i + 1 < entries.size() ? entries[i + 1] : base + size;
        out.c_text += Fn(norm, start, end).emit();
        // This CRC covers only the function's own bytes, so each range can be checked apart from
        // the rest.
        const uint32_t crc = crc32_compute(spec.bytes.data() + (start - base), end - start);
        out.ranges_text += ranges_for(start, end, crc);
    }
    return true;
}

}  // namespace kv::codegen

