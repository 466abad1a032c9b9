#include "tools/codegen/emit.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "config/crc32.h"
#include "config/sha256.h"

// Choices this generator makes where the translated-code contract leaves room; the
// interpreter keeps the same ones so that both engines charge and compute alike:
// - LWC2 is charged its own instruction cycle (one cycle step with an empty register mask)
//   before the GTE wait and the timed read, as every instruction other than LB..LWR is.
// - Translated code makes no widescreen calls, and of the precise-geometry calls only the SWC2
//   one (gte_precision_store_word), so that a GTE result stored straight into a packet keeps
//   its precision; the other hooks belong to the interpreter and the GTE alone.
// - After MTC0 to SR or CAUSE, when SR & CAUSE & 0x300 is non-zero and SR.IEc is set (a
//   software interrupt became deliverable), the batch is flushed and the interrupts are
//   checked at the next instruction; when the check leaves a continuation other than that
//   address the function exits to it, otherwise it goes on in place.
// - Every guest entry is its own host function (no alias bodies): a function runs from its
//   entry to the next entry, and running off its end is a fall-through call.
// - JALR with rd = 0 links r31, as the interpreter does.
// - The cycle batch is committed before every multiply/divide and GTE wait or issue
//   (psx_muldiv_set, psx_muldiv_stall, psx_gte_stall, psx_gte_read, gte_execute): those compare
//   ready cycles with the committed clock, and the interpreter charges every cycle at once, so
//   both engines then wait the same number of cycles.
// - Load delay slots: in the first 64 KiB of a segment and in the ROM (where the interpreter
//   models them too) the instruction after a load still sees the register's old value when it
//   names that register; elsewhere loads are visible at once, as the assembler fills those
//   slots and the cycle scoreboard carries the latency.

namespace kv::codegen {
namespace {

std::string hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

std::string u32(uint32_t v) { return "0x" + hex8(v) + "u"; }

struct Naming {
    bool bios = false;
    const BiosLayout* layout = nullptr;
    std::set<uint32_t> restore_escapes;
    std::string fn_name(uint32_t entry) const {
        return bios ? bios_function_name(*layout, bios_canonical_key(entry, *layout)) : game_function_name(entry);
    }
};

class FnEmitter {
public:
    FnEmitter(const Program& prog, const Function& fn, const Naming& naming, bool hooked)
        : prog_(prog), fn_(fn), naming_(naming), hooked_(hooked) {}

    std::string emit() {
        collect();
        const std::string name = naming_.fn_name(fn_.start);
        o_ += "extern \"C\" void " + name + "(CPUState* cpu) {\n";
        o_ += "    uint32_t* const r = cpu->gpr;\n    (void)r;\n";
        o_ += "    uint32_t cyc_done = 0;\n    (void)cyc_done;\n";
        o_ += "    ++g_psx_cyc_bb_defer;\n";
        if (naming_.bios) o_ += "    g_psx_last_fn_entry = " + u32(fn_.start) + ";\n";
        if (fn_.resume_points.empty()) {
            o_ += "    cpu->pc = 0;\n";
        } else {
            o_ += "    if (cpu->pc != 0) {\n        const uint32_t resume = cpu->pc;\n        cpu->pc = 0;\n";
            o_ += "        switch (resume) {\n";
            for (uint32_t rp : fn_.resume_points)
                o_ += "        case " + u32(resume_label(rp)) + ": goto L_" + hex8(rp) + ";\n";
            o_ += "        default: break;\n        }\n    }\n";
        }
        if (!naming_.bios) {
            o_ += "    g_psx_last_fn_entry = " + u32(fn_.start) + ";\n";
            if (hooked_) o_ += "    psx_mod_function_entry(cpu, " + u32(fn_.start) + ");\n    unit_gate_shut();\n";
        }
        bool reach = true;  // control can run into the current address from the one before
        for (uint32_t a = fn_.start; a < fn_.end; a += 4) {
            const bool label = labels_.count(a) != 0;
            if (!label && (delay_slots_.count(a) || !reach)) {
                if (!delay_slots_.count(a)) reach = false;
                continue;
            }
            if (label) {
                settle();
                o_ += "L_" + hex8(a) + ":\n";
            }
            if (!prog_.code.count(a)) {
                settle();
                o_ += "    cpu->pc = " + u32(a) + ";\n    goto exit_;\n";
                reach = false;
                continue;
            }
            const bool head = label || a == fn_.start || heads_.count(a);
            if (head) block_head(a);
            else if ((a & 15) == 0) fetch(a);
            const Insn in = prog_.insn_at(a);
            if (is_control(in.op)) {
                reach = control(in);
                if (labels_.count(a + 4) && reach) o_ += "    goto L_" + hex8(a + 8) + ";\n";
            } else if (delayed_load(in)) {
                // The next instruction still sees the register's old value.
                const std::string reg = R(in.rt);
                o_ += "    {\n    const uint32_t ld_old = " + reg + ";\n";
                simple(in, false);
                o_ += "    const uint32_t ld_new = " + reg + ";\n    " + reg + " = ld_old;\n";
                a += 4;
                const Insn next = prog_.insn_at(a);
                if ((a & 15) == 0) fetch(a);
                const std::string commit = "    " + reg + " = ld_new;\n";
                if (is_control(next.op)) {
                    reach = control(next, commit);
                    if (labels_.count(a + 4) && reach) o_ += "    goto L_" + hex8(a + 8) + ";\n";
                } else {
                    simple(next, false);
                    o_ += commit;
                    reach = true;
                }
                o_ += "    }\n";
            } else {
                simple(in, false);
                reach = true;
            }
        }
        settle();
        if (reach || labels_.count(fn_.end)) {
            if (labels_.count(fn_.end)) o_ += "L_" + hex8(fn_.end) + ":\n";
            fall_through();
        }
        o_ += "exit_:\n    if (g_psx_cyc_bb_defer > 0 && --g_psx_cyc_bb_defer == 0) unit_flush();\n}\n\n";
        return runs_ + o_;
    }

private:
    const Program& prog_;
    const Function& fn_;
    const Naming& naming_;
    bool hooked_;
    std::string o_;
    std::set<uint32_t> labels_, heads_, delay_slots_;
    // Cycle steps of the current straight run that are not charged yet (register masks), the
    // table that holds them, and whether an instruction-cache miss inside the run may have
    // charged a first part (cyc_done then counts the steps charged).
    std::vector<uint32_t> pending_;
    unsigned last_load_rt_ = 0;  // register of a load just emitted, nothing else since
    unsigned run_load_rt_ = 0;   // the current run starts right after a load into it
    std::string run_table_;
    bool run_split_ = false;
    unsigned run_count_ = 0;
    std::string runs_;  // the run tables of this function, written before it

    uint32_t resume_label(uint32_t rp) const { return naming_.bios ? fn_.region->rom_kseg1(rp) : rp; }
    bool local(uint32_t t) const { return t >= fn_.start && t < fn_.end; }

    void collect() {
        for (uint32_t rp : fn_.resume_points) labels_.insert(rp);
        for (uint32_t a = fn_.start; a < fn_.end; a += 4) {
            if (!prog_.code.count(a)) continue;
            const Insn in = prog_.insn_at(a);
            if (!is_control(in.op)) continue;
            delay_slots_.insert(a + 4);
            heads_.insert(a + 8);
            const uint32_t t = prog_.normalize(branch_target(in));
            if (t && !is_link(in.op) && local(t)) labels_.insert(t);
        }
        // A delay slot that is also a branch target is emitted on its own as well; the
        // not-taken path of its branch then jumps over it.
        for (uint32_t a = fn_.start; a < fn_.end; a += 4) {
            if (!prog_.code.count(a)) continue;
            const Insn in = prog_.insn_at(a);
            const bool runs_on = !ends_flow(in.op) && in.op != Op::JAL && in.op != Op::JALR;
            if (is_control(in.op) && labels_.count(a + 4) && runs_on) labels_.insert(a + 8);
        }
    }

    uint32_t block_length(uint32_t head) const {
        uint32_t n = 0;
        for (uint32_t a = head; a < fn_.end; a += 4) {
            if (a != head && (labels_.count(a) || heads_.count(a))) break;
            if (!prog_.code.count(a)) break;
            ++n;
            if (is_control(prog_.insn_at(a).op)) {
                ++n;
                break;
            }
        }
        return n ? n : 1;
    }

    void block_head(uint32_t a) {
        settle();
        if (!naming_.bios)
            o_ += "    if (g_psx_precise_slice) {\n        if (psx_slice_block_impl(cpu, " + u32(a) + ", " +
                  std::to_string(block_length(a)) + "u, 0)) goto exit_;\n        unit_gate_shut();\n    }\n";
        o_ += "    unit_fetch(cpu, " + u32(a) + ");\n";
    }

    // The instruction-cache probe at a 16-byte boundary. Inside a run only a miss needs the
    // cycles of the steps before it: they are charged then, and the run's end charges the rest.
    void fetch(uint32_t a) {
        if (pending_.empty()) {
            o_ += "    unit_fetch(cpu, " + u32(a) + ");\n";
            return;
        }
        const std::string k = std::to_string(pending_.size()) + "u";
        o_ += "    if (PSX_HOT_UNLIKELY(unit_fetch_misses(" + u32(a) + "))) {\n";
        o_ += "        psx_cyc_steps(cpu, " + run_table_ + " + cyc_done, " + k + " - cyc_done);\n";
        o_ += "        cyc_done = " + k + ";\n        psx_icache_fetch(cpu, " + u32(a) + ");\n    }\n";
        run_split_ = true;
    }

    // Charges the steps of the current run, before anything that can see the clock or the
    // scoreboard: with no load in flight all at once, else one by one as always.
    void settle() {
        last_load_rt_ = 0;
        if (pending_.empty()) return;
        const size_t n = pending_.size();
        runs_ += "static const uint32_t " + run_table_ + "[] = {";
        uint32_t named = 0;
        for (size_t i = 0; i < n; ++i) {
            runs_ += (i ? ", " : "") + u32(pending_[i]);
            named |= pending_[i];
        }
        runs_ += "};\n";
        named &= ~1u;
        const std::string N = std::to_string(n) + "u";
        auto clears = [&](uint32_t m) {
            for (unsigned r = 1; r < 32; ++r)
                if ((m >> r) & 1u) o_ += "        cpu->load_scoreboard[" + std::to_string(r) + "] = 0;\n";
        };
        const unsigned rt = run_load_rt_;
        if (rt != 0) {
            // Right after a load: its latency is drawn until an instruction names its register.
            uint32_t later = 0, avail = uint32_t(n - 1);
            bool named_later = false;
            for (size_t i = 1; i < n; ++i) {
                later |= pending_[i];
                if (!named_later && ((pending_[i] >> rt) & 1u)) {
                    named_later = true;
                    avail = uint32_t(i);
                }
            }
            o_ += std::string("    if (PSX_HOT_LIKELY(") + (run_split_ ? "cyc_done == 0 && " : "") +
                  "kv::hot::run_after_load(cpu, " + N + ", " + std::to_string(rt) + "u, " +
                  std::to_string(avail) + "u, " + (named_later ? "true" : "false") + "))) {\n";
            clears(((pending_[0] & ~(1u << rt)) | later) & ~1u);
            o_ += "    } else ";
        } else {
            o_ += "    ";
        }
        o_ += std::string("if (PSX_HOT_LIKELY(") + (run_split_ ? "cyc_done == 0 && " : "") + "kv::hot::run_plain(cpu, " + N + "))) {\n";
        clears(named);
        o_ += "    } else {\n";
        if (run_split_)
            o_ += "        psx_cyc_steps(cpu, " + run_table_ + " + cyc_done, " + N + " - cyc_done);\n    }\n    cyc_done = 0;\n";
        else
            o_ += "        psx_cyc_steps(cpu, " + run_table_ + ", " + N + ");\n    }\n";
        pending_.clear();
        run_split_ = false;
    }

    // Instructions whose effect is on registers alone: nothing outside sees them, so their
    // steps may be charged later in the run.
    static bool register_only(Op op) {
        switch (op) {
        case Op::SLL: case Op::SRL: case Op::SRA: case Op::SLLV: case Op::SRLV: case Op::SRAV:
        case Op::SYNC: case Op::MTHI: case Op::MTLO: case Op::ADDU: case Op::SUBU: case Op::AND:
        case Op::OR: case Op::XOR: case Op::NOR: case Op::SLT: case Op::SLTU: case Op::ADDIU:
        case Op::SLTI: case Op::SLTIU: case Op::ANDI: case Op::ORI: case Op::XORI: case Op::LUI:
            return true;
        default:
            return false;
        }
    }

    static std::string R(unsigned n) { return "r[" + std::to_string(n) + "]"; }
    static std::string S(unsigned n) { return "int32_t(r[" + std::to_string(n) + "])"; }

    void set(unsigned rd, const std::string& expr) {
        if (rd != 0) o_ += "    " + R(rd) + " = " + expr + ";\n";
    }

    void step(const Insn& in) {
        if (pending_.empty()) {
            run_table_ = "k_run_" + hex8(fn_.start) + "_" + std::to_string(run_count_++);
            run_load_rt_ = last_load_rt_;
        }
        last_load_rt_ = 0;
        pending_.push_back(cycle_mask(in));
    }

    void trap_exit() { o_ += "        cpu->pc = 0;\n        goto exit_;\n"; }

    void addr(const Insn& in) { o_ += "    {\n    const uint32_t ea = r[" + std::to_string(in.rs) + "] + " + u32(uint32_t(in.simm)) + ";\n"; }

    void align_check(const Insn& in, unsigned mask) {
        o_ += "    if (ea & " + std::to_string(mask) + "u) {\n        psx_unaligned_access(cpu, ea, " + u32(in.pc) + ");\n";
        trap_exit();
        o_ += "    }\n";
    }

    void overflow_add(const Insn& in, const std::string& b, unsigned rd, bool sub) {
        o_ += "    {\n    const uint32_t x = r[" + std::to_string(in.rs) + "], y = " + b + ", s = x " + (sub ? "-" : "+") + " y;\n";
        if (sub) o_ += "    if (((x ^ y) & (x ^ s)) >> 31) {\n";
        else o_ += "    if ((~(x ^ y) & (x ^ s)) >> 31) {\n";
        o_ += "        cpu->pc = " + u32(in.pc) + ";\n        psx_arith_overflow(cpu);\n";
        trap_exit();
        o_ += "    }\n";
        set(rd, "s");
        o_ += "    }\n";
    }

    // One instruction that does not transfer control.
    void simple(const Insn& in, bool in_delay) {
        const unsigned rs = in.rs, rt = in.rt, rd = in.rd;
        const uint32_t pc = in.pc;
        if (!is_load(in.op)) step(in);
        if (!register_only(in.op)) settle();
        o_ += "    // " + hex8(pc) + ": " + op_name(in.op) + "\n";
        unsigned dest = 0;
        std::string expr;
        if (register_expression(in, &dest, &expr)) {
            set(dest, expr);
            return;
        }
        switch (in.op) {
        case Op::SYSCALL:
            if (naming_.bios) {
                o_ += "    cpu->pc = " + u32(pc) + ";\n";
                o_ += "    if (psx_syscall(cpu, " + u32((in.word >> 6) & 0xFFFFF) + ")) goto exit_;\n";
            } else {
                o_ += "    psx_syscall(cpu, 0);\n";
            }
            o_ += "    unit_gate_shut();\n";
            break;
        case Op::BREAK:
            o_ += "    {\n        psx_break(cpu, " + u32((in.word >> 6) & 0xFFFFF) + ", " + u32(pc) + ");\n";
            trap_exit();
            o_ += "    }\n";
            break;
        case Op::SYNC: break;
        case Op::MFHI: o_ += "    unit_flush();\n    psx_muldiv_stall(cpu);\n"; set(rd, "cpu->hi"); break;
        case Op::MFLO: o_ += "    unit_flush();\n    psx_muldiv_stall(cpu);\n"; set(rd, "cpu->lo"); break;
        case Op::MTHI: o_ += "    cpu->hi = " + R(rs) + ";\n"; break;
        case Op::MTLO: o_ += "    cpu->lo = " + R(rs) + ";\n"; break;
        case Op::MULT:
            o_ += "    {\n    const int64_t p = int64_t(" + S(rs) + ") * " + S(rt) + ";\n";
            o_ += "    unit_flush();\n    psx_muldiv_set(cpu, psx_mult_latency_s(" + S(rs) + "));\n";
            o_ += "    cpu->lo = uint32_t(p);\n    cpu->hi = uint32_t(uint64_t(p) >> 32);\n    }\n";
            break;
        case Op::MULTU:
            o_ += "    {\n    const uint64_t p = uint64_t(" + R(rs) + ") * " + R(rt) + ";\n";
            o_ += "    unit_flush();\n    psx_muldiv_set(cpu, psx_mult_latency_u(" + R(rs) + "));\n";
            o_ += "    cpu->lo = uint32_t(p);\n    cpu->hi = uint32_t(p >> 32);\n    }\n";
            break;
        case Op::DIV:
            o_ += "    {\n    const int32_t n = " + S(rs) + ", d = " + S(rt) + ";\n";
            o_ += "    if (d == 0) { cpu->hi = uint32_t(n); cpu->lo = n < 0 ? 1u : 0xFFFFFFFFu; }\n";
            o_ += "    else if (n == INT32_MIN && d == -1) { cpu->lo = 0x80000000u; cpu->hi = 0; }\n";
            o_ += "    else { cpu->lo = uint32_t(n / d); cpu->hi = uint32_t(n % d); }\n";
            o_ += "    unit_flush();\n    psx_muldiv_set(cpu, 37);\n    }\n";
            break;
        case Op::DIVU:
            o_ += "    {\n    const uint32_t n = " + R(rs) + ", d = " + R(rt) + ";\n";
            o_ += "    if (d == 0) { cpu->hi = n; cpu->lo = 0xFFFFFFFFu; }\n";
            o_ += "    else { cpu->lo = n / d; cpu->hi = n % d; }\n";
            o_ += "    unit_flush();\n    psx_muldiv_set(cpu, 37);\n    }\n";
            break;
        case Op::ADD: overflow_add(in, R(rt), rd, false); break;
        case Op::SUB: overflow_add(in, R(rt), rd, true); break;
        case Op::ADDI: overflow_add(in, u32(uint32_t(in.simm)), rt, false); break;
        case Op::MFC0:
            set(rt, "cpu->cop0[" + std::to_string(rd) + "]");
            o_ += "    cpu->load_dest = " + std::to_string(rt) + ";\n    cpu->load_latency = 0;\n";
            break;
        case Op::MTC0:
            if (rd == 13)
                o_ += "    cpu->cop0[13] = (cpu->cop0[13] & ~0x300u) | (" + R(rt) + " & 0x300u);\n";
            else
                o_ += "    cpu->cop0[" + std::to_string(rd) + "] = " + R(rt) + ";\n";
            if (rd == 12 || rd == 13) o_ += "    unit_gate_shut();\n";
            if ((rd == 12 || rd == 13) && !in_delay) {
                o_ += "    if ((cpu->cop0[12] & cpu->cop0[13] & 0x300u) && (cpu->cop0[12] & 1u)) {\n";
                o_ += "        unit_flush();\n        cpu->pc = 0;\n";
                o_ += "        psx_check_interrupts_at(cpu, " + u32(pc + 4) + ");\n";
                o_ += "        if (cpu->pc != 0 && cpu->pc != " + u32(pc + 4) + ") goto exit_;\n";
                o_ += "        cpu->pc = 0;\n    }\n";
            }
            break;
        case Op::RFE:
            o_ += "    cpu->cop0[12] = (cpu->cop0[12] & ~0xFu) | ((cpu->cop0[12] >> 2) & 0xFu);\n";
            o_ += "    psx_rfe_mark_escape();\n    unit_gate_shut();\n";
            break;
        case Op::MFC2:
            o_ += "    unit_flush();\n    psx_gte_read(cpu, " + std::to_string(rt) + "u);\n";
            o_ += "    {\n    const uint32_t v = gte_read_data(cpu, " + std::to_string(rd) + "u);\n";
            set(rt, "v");
            o_ += "    }\n";
            break;
        case Op::CFC2:
            o_ += "    unit_flush();\n    psx_gte_read(cpu, " + std::to_string(rt) + "u);\n";
            o_ += "    {\n    const uint32_t v = gte_read_ctrl(cpu, " + std::to_string(rd) + "u);\n";
            set(rt, "v");
            o_ += "    }\n";
            break;
        case Op::MTC2:
            o_ += "    unit_flush();\n    psx_gte_stall(cpu);\n    gte_write_data(cpu, " + std::to_string(rd) + "u, " + R(rt) + ");\n";
            break;
        case Op::CTC2:
            o_ += "    unit_flush();\n    psx_gte_stall(cpu);\n    gte_write_ctrl(cpu, " + std::to_string(rd) + "u, " + R(rt) + ");\n";
            break;
        case Op::COP2CMD: o_ += "    unit_flush();\n    gte_execute(cpu, " + u32(in.word & 0x1FFFFFFu) + ");\n"; break;
        case Op::LB: case Op::LBU: case Op::LH: case Op::LHU: case Op::LW: case Op::LWL: case Op::LWR:
            load(in);
            break;
        case Op::SB: case Op::SH: case Op::SW: case Op::SWL: case Op::SWR: {
            addr(in);
            if (in.op == Op::SH) align_check(in, 1);
            if (in.op == Op::SW) align_check(in, 3);
            // Plain RAM stores land in the unit; the rest set the store's pc and take the bus.
            switch (in.op) {
            case Op::SB: o_ += "    unit_store_byte(cpu, ea, uint8_t(" + R(rt) + "), " + u32(pc) + ");\n"; break;
            case Op::SH: o_ += "    unit_store_half(cpu, ea, uint16_t(" + R(rt) + "), " + u32(pc) + ");\n"; break;
            case Op::SW: o_ += "    unit_store_word(cpu, ea, " + R(rt) + ", " + u32(pc) + ");\n"; break;
            case Op::SWL: o_ += "    g_debug_last_store_pc = " + u32(pc) + ";\n    psx_swl(cpu, ea, " + R(rt) + ");\n"; break;
            default: o_ += "    g_debug_last_store_pc = " + u32(pc) + ";\n    psx_swr(cpu, ea, " + R(rt) + ");\n"; break;
            }
            o_ += "    }\n";
            break;
        }
        case Op::LWC2:
            addr(in);
            o_ += "    unit_flush();\n    psx_gte_stall(cpu);\n";
            o_ += "    gte_write_data(cpu, " + std::to_string(rt) + "u, psx_cyc_lwc2_read(cpu, ea));\n    }\n";
            break;
        case Op::SWC2:
            addr(in);
            o_ += "    unit_flush();\n    psx_gte_stall(cpu);\n";
            o_ += "    {\n    const uint32_t v = gte_read_data(cpu, " + std::to_string(rt) + "u);\n";
            o_ += "    g_debug_last_store_pc = " + u32(pc) + ";\n    cpu->write_word(ea, v);\n";
            o_ += "    gte_precision_store_word(ea, " + std::to_string(rt) + "u);\n    }\n    }\n";
            break;
        default:
            // Not reached: the sweep never takes an undecodable word as code.
            o_ += "    cpu->pc = " + u32(pc) + ";\n    goto exit_;\n";
            break;
        }
    }

    void load(const Insn& in) {
        const unsigned rt = in.rt;
        const std::string args = ", ea, " + std::to_string(rt) + "u, " + u32(cycle_mask(in)) + ")";
        settle();
        addr(in);
        std::string v;
        switch (in.op) {
        case Op::LB: v = "uint32_t(int32_t(int8_t(unit_load_byte(cpu" + args + ")))"; break;
        case Op::LBU: v = "uint32_t(unit_load_byte(cpu" + args + ")"; break;
        case Op::LH:
            align_check(in, 1);
            v = "uint32_t(int32_t(int16_t(unit_load_half(cpu" + args + ")))";
            break;
        case Op::LHU:
            align_check(in, 1);
            v = "uint32_t(uint16_t(unit_load_half(cpu" + args + "))";
            break;
        case Op::LW:
            align_check(in, 3);
            v = "unit_load_word(cpu" + args;
            break;
        case Op::LWL: v = "psx_lwl(cpu, ea, " + R(rt) + ", " + std::to_string(rt) + "u, " + u32(cycle_mask(in)) + ")"; break;
        default: v = "psx_lwr(cpu, ea, " + R(rt) + ", " + std::to_string(rt) + "u, " + u32(cycle_mask(in)) + ")"; break;
        }
        if (rt != 0) o_ += "    " + R(rt) + " = " + v + ";\n";
        else o_ += "    (void)" + v + ";\n";
        o_ += "    }\n";
        const bool timed = in.op == Op::LB || in.op == Op::LBU || in.op == Op::LH || in.op == Op::LHU || in.op == Op::LW;
        last_load_rt_ = timed ? rt : 0;
    }

    // `from` is the branch's address: a local jump back to it or before closes a loop,
    // whose check also notes the pass for the exact loop skip.
    void check_and_go(uint32_t t, bool local_ok, uint32_t from) {
        const uint32_t n = prog_.normalize(t);
        const bool go = local_ok && n && local(n) && labels_.count(n);
        o_ += std::string("        ") + (go && n <= from ? "unit_check_loop" : "unit_check") + "(cpu, " + u32(t) + ");\n";
        if (go)
            o_ += "        goto L_" + hex8(n) + ";\n";
        else
            o_ += "        cpu->pc = " + u32(t) + ";\n        goto exit_;\n";
    }

    // A branch or jump with its delay slot; returns whether the not-taken path runs on.
    // General registers an instruction reads or writes.
    static uint32_t regs_named(const Insn& in) {
        uint32_t m = cycle_mask(in);
        switch (in.op) {
        case Op::LB: case Op::LH: case Op::LWL: case Op::LW: case Op::LBU: case Op::LHU: case Op::LWR:
            m |= 1u << in.rt;
            break;
        case Op::MFC0: case Op::MTC0: case Op::MFC2: case Op::CFC2: case Op::MTC2: case Op::CTC2:
            m |= 1u << in.rt;
            break;
        case Op::LWC2: case Op::SWC2: m |= 1u << in.rs; break;
        case Op::JALR: m |= 1u << (in.rd ? in.rd : 31); break;
        default: break;
        }
        return m & ~1u;
    }

    // A load in the first 64 KiB of a segment or in the ROM whose register the very next
    // instruction names: that instruction runs with the old value, as on the hardware and in
    // the interpreter. Not modelled when the next instruction is also reached by a jump, is a
    // delay slot, or loads the same register.
    bool delayed_load(const Insn& in) const {
        if (!is_load(in.op) || in.rt == 0) return false;
        if ((in.pc & 0x1FFF0000u) != 0 && (in.pc & 0x1FF80000u) != 0x1FC00000u) return false;
        const uint32_t n = in.pc + 4;
        if (n >= fn_.end || labels_.count(n) || heads_.count(n) || delay_slots_.count(in.pc) || !prog_.code.count(n))
            return false;
        const Insn next = prog_.insn_at(n);
        if (is_load(next.op) && next.rt == in.rt) return false;
        return (regs_named(next) >> in.rt) & 1u;
    }

    bool control(const Insn& in, const std::string& before_slot = std::string()) {
        const uint32_t pc = in.pc;
        const uint32_t t = branch_target(in);
        step(in);
        o_ += "    // " + hex8(pc) + ": " + op_name(in.op) + "\n    {\n";
        const std::string rs = R(in.rs), srs = S(in.rs);
        switch (in.op) {
        case Op::BEQ:
            o_ += in.rs == in.rt ? "    const bool taken = true;\n" : "    const bool taken = " + rs + " == " + R(in.rt) + ";\n";
            break;
        case Op::BNE:
            o_ += in.rs == in.rt ? "    const bool taken = false;\n" : "    const bool taken = " + rs + " != " + R(in.rt) + ";\n";
            break;
        case Op::BLEZ: o_ += "    const bool taken = " + srs + " <= 0;\n"; break;
        case Op::BGTZ: o_ += "    const bool taken = " + srs + " > 0;\n"; break;
        case Op::BLTZ: o_ += "    const bool taken = " + srs + " < 0;\n"; break;
        case Op::BGEZ: o_ += "    const bool taken = " + srs + " >= 0;\n"; break;
        case Op::BLTZAL: o_ += "    const bool taken = " + srs + " < 0;\n    r[31] = " + u32(pc + 8) + ";\n"; break;
        case Op::BGEZAL: o_ += "    const bool taken = " + srs + " >= 0;\n    r[31] = " + u32(pc + 8) + ";\n"; break;
        case Op::J: break;
        case Op::JAL: o_ += "    r[31] = " + u32(pc + 8) + ";\n"; break;
        case Op::JR: o_ += "    const uint32_t target = " + rs + ";\n"; break;
        case Op::JALR:
            o_ += "    const uint32_t target = " + rs + ";\n";
            o_ += "    r[" + std::to_string(in.rd ? in.rd : 31) + "] = " + u32(pc + 8) + ";\n";
            break;
        default: break;
        }
        o_ += before_slot;
        // Delay slot.
        const uint32_t ds = pc + 4;
        if (prog_.code.count(ds)) {
            const Insn d = prog_.insn_at(ds);
            if (is_control(d.op)) {
                o_ += "    // " + hex8(ds) + ": " + op_name(d.op) + " in a delay slot is not executed\n";
            } else {
                if ((ds & 15) == 0) fetch(ds);
                simple(d, true);
            }
        }
        settle();
        bool runs_on = true;
        switch (in.op) {
        case Op::J:
            check_and_go(t, true, pc);
            runs_on = false;
            break;
        case Op::JAL:
            check_and_go(t, false, pc);
            runs_on = false;
            break;
        case Op::JR: case Op::JALR:
            o_ += "        unit_check(cpu, target);\n";
            o_ += "        cpu->pc = target;\n";
            if (naming_.restore_escapes.count(pc)) o_ += "        psx_restore_state_escape();\n";
            o_ += "        goto exit_;\n";
            runs_on = false;
            break;
        default:
            o_ += "    if (taken) {\n";
            check_and_go(t, !is_link(in.op), pc);
            o_ += "    }\n";
            o_ += "    unit_check(cpu, " + u32(pc + 8) + ");\n";
            if (pc + 8 > fn_.end) {
                // The delay slot is the next function's entry: go on after it, not at it.
                o_ += "    cpu->pc = " + u32(pc + 8) + ";\n    goto exit_;\n";
                runs_on = false;
            }
            break;
        }
        o_ += "    }\n";
        return runs_on;
    }

    void fall_through() {
        settle();
        const uint32_t next = fn_.end;
        const Function* nf = prog_.function_at(next);
        if (!naming_.bios && nf && nf->start == next) {
            o_ += "    if (psx_game_text_native_ok(" + u32(next) + ")) {\n";
            o_ += "        cpu->pc = 0;\n        " + naming_.fn_name(next) + "(cpu);\n";
            o_ += "    } else {\n        cpu->pc = " + u32(next) + ";\n    }\n    goto exit_;\n";
        } else {
            o_ += "    cpu->pc = " + u32(next) + ";\n    goto exit_;\n";
        }
    }
};

const char* kIncludes =
    "#include <cstdint>\n"
    "#include \"runtime/core/cpu_state.h\"\n"
    "#include \"runtime/core/hot.h\"\n"
    "#include \"runtime/core/hot_store.h\"\n"
    "#include \"runtime/core/icache.h\"\n"
    "#include \"runtime/core/mem_timing.h\"\n"
    "#include \"runtime/core/stalls.h\"\n"
    "#include \"runtime/core/exceptions.h\"\n"
    "#include \"runtime/core/scheduler.h\"\n"
    "#include \"runtime/core/threads.h\"\n"
    "#include \"runtime/core/dispatch.h\"\n"
    "#include \"runtime/gpu/gpu_services.h\"\n"
    "#include \"runtime/core/session_port.h\"\n"
    "\n"
    "extern \"C\" {\n"
    "void psx_rfe_mark_escape(void);\n"
    "void psx_restore_state_escape(void);\n"
    "int psx_slice_block_impl(CPUState* cpu, uint32_t block_pc, uint32_t insn_count, int force);\n"
    "}\n";

std::string decls_header(const Program& prog, const Naming& naming) {
    std::string s = "// Generated: declarations shared by the translation units of one image.\n#pragma once\n\n";
    s += kIncludes;
    s += "\nextern \"C\" {\n";
    for (const Function& f : prog.functions) s += "void " + naming.fn_name(f.start) + "(CPUState* cpu);\n";
    s += "}\n";
    return s;
}

// This unit's own copies of the per-instruction helpers. Out of line (the default) they are
// called once per instruction inside the unit, which keeps large units quick to compile;
// inline they are expanded at every instruction.
std::string unit_helpers(bool inline_helpers) {
    const std::string attr = inline_helpers ? "static inline __attribute__((always_inline, unused))"
                                            : "static __attribute__((noinline, unused))";
    std::string s;
    // The instruction cache's tag test, made here so that a hit costs no call; a miss (or a
    // cache not yet switched on or off) goes to the cache model, which decides as always.
    s += "static inline __attribute__((always_inline, unused)) void unit_fetch(CPUState* cpu, uint32_t addr) {\n"
         "    const int32_t on = g_psx_icache_active;\n"
         "    if (on == 0 || (on > 0 && g_psx_icache_tv[(addr >> 2) & 0x3FFu] == addr)) return;\n"
         "    psx_icache_fetch(cpu, addr);\n}\n";
    s += "static inline __attribute__((always_inline, unused)) bool unit_fetch_misses(uint32_t addr) {\n"
         "    const int32_t on = g_psx_icache_active;\n"
         "    return !(on == 0 || (on > 0 && g_psx_icache_tv[(addr >> 2) & 0x3FFu] == addr));\n}\n";
    // The interrupt check at a control transfer: nothing while the gate says the check would
    // find nothing to do, else the full check (which commits the open batch first).
    s += "static inline __attribute__((always_inline, unused)) void unit_check(CPUState* cpu, uint32_t at) {\n"
         "    if (kv::hot::irq_gate_pass()) return;\n"
         "    psx_check_interrupts_gated(cpu, at);\n}\n";
    s += "static inline __attribute__((always_inline, unused)) void unit_check_loop(CPUState* cpu, uint32_t at) {\n"
         "    if (PSX_HOT_UNLIKELY(kv::hot::loop_pass_quiet(at))) {\n"
         "        psx_check_interrupts_loop(cpu, at);\n"
         "        return;\n"
         "    }\n"
         "    unit_check(cpu, at);\n}\n";
    // After anything that may change what a check would decide (status or cause register,
    // a system call, code run elsewhere).
    s += "static inline __attribute__((always_inline, unused)) void unit_gate_shut(void) { g_psx_irq_gate_until = 0; }\n";
    s += attr + " void unit_step(CPUState* cpu, uint32_t mask) { psx_cyc_step(cpu, mask); }\n";
    s += attr + " void unit_flush(void) { psx_cyc_batch_flush(); }\n";
    s += attr + " uint32_t unit_load_word(CPUState* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {\n"
         "    return psx_cyc_load_word(cpu, addr, rt, mask);\n}\n";
    s += attr + " uint32_t unit_load_half(CPUState* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {\n"
         "    return psx_cyc_load_half(cpu, addr, rt, mask);\n}\n";
    s += attr + " uint8_t unit_load_byte(CPUState* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {\n"
         "    return kv::hot::load_byte_short(cpu, addr, rt, mask);\n}\n";
    s += attr + " void unit_store_word(CPUState* cpu, uint32_t ea, uint32_t v, uint32_t pc) {\n"
         "    kv::hot::store_word(cpu, ea, v, pc);\n}\n";
    s += attr + " void unit_store_half(CPUState* cpu, uint32_t ea, uint16_t v, uint32_t pc) {\n"
         "    kv::hot::store_half(cpu, ea, v, pc);\n}\n";
    s += attr + " void unit_store_byte(CPUState* cpu, uint32_t ea, uint8_t v, uint32_t pc) {\n"
         "    kv::hot::store_byte(cpu, ea, v, pc);\n}\n\n";
    return s;
}

// Splits the functions over `units` files of about the same instruction count.
std::vector<OutputFile> function_units(const Program& prog, const Naming& naming, const std::string& stem,
                                       unsigned units, const std::set<uint32_t>& hooks, bool inline_helpers) {
    units = std::max(1u, units);
    // Weigh functions by their instructions (data inside a function's range costs nothing).
    auto weight = [&](const Function& f) {
        uint64_t n = 0;
        for (auto it = prog.code.lower_bound(f.start); it != prog.code.end() && *it < f.end; ++it) ++n;
        return n;
    };
    uint64_t total = 0;
    for (const Function& f : prog.functions) total += weight(f);
    std::vector<OutputFile> out(units);
    uint64_t done = 0;
    for (unsigned u = 0; u < units; ++u) {
        char b[32];
        std::snprintf(b, sizeof b, "_%02u.cpp", u);
        out[u].name = stem + b;
        out[u].text = "// Generated translation unit.\n#include \"" + stem + "_decls.h\"\n\n" + unit_helpers(inline_helpers);
    }
    for (const Function& f : prog.functions) {
        const unsigned u = total ? unsigned(std::min<uint64_t>(units - 1, done * units / total)) : 0;
        done += weight(f);
        FnEmitter e(prog, f, naming, hooks.count(f.start) != 0);
        out[u].text += e.emit();
    }
    return out;
}

std::string sha256_hex(const std::vector<uint8_t>& bytes) {
    uint8_t d[32];
    psx_sha256_compute(bytes.data(), bytes.size(), d);
    std::string s;
    char b[4];
    for (uint8_t v : d) {
        std::snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

std::string quote(const std::string& s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\';
        o += c;
    }
    return o + "\"";
}

}  // namespace

uint32_t bios_canonical_key(uint32_t pc, const BiosLayout& L) {
    const uint32_t e = pc & 0x1FFFFFFFu;
    uint32_t k = e >= 0x800000u ? e : (pc & 0x1FFFFFu);
    if (k - L.kernel_src_start() < L.kernel_len()) k = k - L.kernel_src_start() + L.kernel_ram_start;
    if (k - L.shell_ram_base < L.shell_len) k = k - L.shell_ram_base + L.shell_rom_addr;
    return k;
}

std::string game_function_name(uint32_t entry) { return "func_" + hex8(entry); }

std::string bios_function_name(const BiosLayout& layout, uint32_t key) {
    return layout.prefix + "_func_" + hex8(key);
}

std::vector<GameRow> game_rows(const Program& prog) {
    std::vector<GameRow> rows;
    for (size_t i = 0; i < prog.functions.size(); ++i) {
        const Function& f = prog.functions[i];
        const std::string fn = game_function_name(f.start);
        rows.push_back({f.start, 0, uint32_t(i), fn});
        for (uint32_t rp : f.resume_points) rows.push_back({rp, rp, uint32_t(i), fn});
    }
    std::sort(rows.begin(), rows.end(), [](const GameRow& a, const GameRow& b) {
        return (a.pc & 0x1FFFFFFFu) < (b.pc & 0x1FFFFFFFu);
    });
    return rows;
}

std::vector<OutputFile> emit_game(const Program& prog, const GameOptions& opt) {
    Naming naming;
    std::set<uint32_t> hooks(opt.hooks.begin(), opt.hooks.end());
    std::vector<OutputFile> out;
    out.push_back({opt.stem + "_decls.h", decls_header(prog, naming)});
    for (OutputFile& f : function_units(prog, naming, opt.stem, opt.units, hooks, opt.inline_helpers))
        out.push_back(std::move(f));

    std::string t = "// Generated: the game's dispatch and code-range tables.\n#include \"" + opt.stem + "_decls.h\"\n\n";
    const std::vector<GameRow> rows = game_rows(prog);
    t += "extern \"C\" {\n\nextern const PsxGameDispatchRow k_psx_game_dispatch[];\n";
    t += "extern const uint32_t k_psx_game_dispatch_count;\n";
    t += "extern const PsxGameCodeRange k_psx_game_code_ranges[];\n";
    t += "extern const uint32_t k_psx_game_code_range_count;\n\n";
    t += "const PsxGameDispatchRow k_psx_game_dispatch[] = {\n";
    for (const GameRow& r : rows)
        t += "    {" + u32(r.pc) + ", " + u32(r.resume_pc) + ", " + std::to_string(r.range_index) + "u, 1u, " + r.fn + "},\n";
    if (rows.empty()) t += "    {0u, 0u, 0u, 0u, nullptr},\n";
    t += "};\nconst uint32_t k_psx_game_dispatch_count = " + std::to_string(rows.size()) + "u;\n\n";
    t += "const PsxGameCodeRange k_psx_game_code_ranges[] = {\n";
    for (const Function& f : prog.functions) t += "    {" + u32(f.start) + ", " + u32(f.end - f.start) + "},\n";
    if (prog.functions.empty()) t += "    {0u, 0u},\n";
    t += "};\nconst uint32_t k_psx_game_code_range_count = " + std::to_string(prog.functions.size()) + "u;\n\n}\n\n";
    t += "// Every guest call of this translation returns through the dispatcher, which searches\n";
    t += "// these tables from start-up on.\n";
    t += "__attribute__((constructor)) static void psx_register_game_ctor(void) {\n";
    t += "    g_psx_cps_mode = 1;\n";
    t += "    psx_game_tables_register(k_psx_game_dispatch, k_psx_game_dispatch_count, k_psx_game_code_ranges,\n";
    t += "                             k_psx_game_code_range_count);\n}\n";
    out.push_back({opt.stem + "_tables.cpp", t});
    return out;
}

std::vector<BiosRow> bios_rows(const Program& prog, const BiosLayout& L, std::vector<std::string>* warnings) {
    std::map<uint32_t, BiosRow> rows;
    auto add = [&](BiosRow row) {
        if (!rows.emplace(row.key, row).second && warnings)
            warnings->push_back("duplicate dispatch key " + hex8(row.key) + " dropped");
    };
    for (const Function& f : prog.functions) {
        const uint32_t key = bios_canonical_key(f.start, L);
        const std::string fn = bios_function_name(L, key);
        add({key, fn, BiosRow::Entry, 0, ""});
        for (uint32_t rp : f.resume_points) {
            const uint32_t label = f.region->rom_kseg1(rp);
            add({bios_canonical_key(rp, L), fn + "_cont_" + hex8(label), BiosRow::Continuation, label, fn});
        }
    }
    for (uint32_t t : prog.external_targets) {
        const uint32_t key = bios_canonical_key(t, L);
        const uint32_t phys = t & 0x1FFFFFFFu;
        // Low RAM below the kernel holds the call vectors, which the dispatcher runs itself.
        if (key < L.kernel_ram_start || (phys >= 0x200000u && (phys & 0x1FF80000u) != 0x1FC00000u)) continue;
        if (rows.count(key)) continue;
        uint32_t passed = t;
        if (key - L.kernel_ram_start < L.kernel_len()) passed = 0xA0000000u | (key - L.kernel_ram_start + L.kernel_src_start());
        else if ((key & 0x1FF80000u) == 0x1FC00000u) passed = 0xA0000000u | key;
        add({key, L.prefix + "_unknown_" + hex8(key), BiosRow::OutOfImage, passed, ""});
    }
    std::vector<BiosRow> v;
    for (auto& kv : rows) v.push_back(kv.second);
    return v;
}

std::vector<OutputFile> emit_bios(const Program& prog, const BiosLayout& L, const std::vector<uint8_t>& rom,
                                  std::vector<std::string>* warnings_out) {
    Naming naming;
    naming.bios = true;
    naming.layout = &L;
    naming.restore_escapes.insert(L.restore_escapes.begin(), L.restore_escapes.end());
    const std::string stem = L.prefix;
    std::vector<OutputFile> out;
    out.push_back({stem + "_decls.h", decls_header(prog, naming)});
    for (OutputFile& f : function_units(prog, naming, stem, L.units, {}, L.inline_helpers)) out.push_back(std::move(f));

    std::vector<std::string> warnings;
    const std::vector<BiosRow> rows = bios_rows(prog, L, &warnings);
    if (warnings_out) warnings_out->insert(warnings_out->end(), warnings.begin(), warnings.end());
    std::string t = "// Generated: the BIOS dispatcher unit.\n#include \"" + stem + "_decls.h\"\n\n";
    t += "extern \"C\" {\n\n";
    for (const BiosRow& r : rows) {
        if (r.kind == BiosRow::Continuation)
            t += "void " + r.fn + "(CPUState* cpu) {\n    cpu->pc = " + u32(r.resume_label) + ";\n    " + r.target_fn + "(cpu);\n}\n";
        else if (r.kind == BiosRow::OutOfImage)
            t += "void " + r.fn + "(CPUState* cpu) {\n    psx_unknown_dispatch(cpu, " + u32(r.resume_label) + ", " + u32(r.key) + ");\n}\n";
    }
    t += "\n}  // extern \"C\"\n\nstatic const PsxBiosDispatchRow dispatch_table[] = {\n";
    for (const BiosRow& r : rows) t += "    {" + u32(r.key) + ", 0u, " + r.fn + "},\n";
    t += "};\n\n";
    t += "static constexpr PsxBiosDispatchConsts dispatch_consts = {\n";
    t += "    " + u32(L.shell_ram_base) + ", " + u32(L.shell_len) + ", " + u32(L.shell_rom_addr) + ",\n";
    t += "    " + u32(L.kernel_src_start()) + ", " + u32(L.kernel_len()) + ", " + u32(L.kernel_ram_start) + ", " +
         u32(L.kernel_ram_end) + "};\n\n";
    t += "#include \"runtime/core/bios_dispatch_impl.h\"\nPSX_BIOS_DISPATCH_WRAPPERS(" + L.prefix + ")\n\n";

    // Kernel-body rows: every kernel-RAM key with the extent of the function that holds it.
    std::vector<std::string> body_rows;
    for (const BiosRow& r : rows) {
        if (r.key - L.kernel_ram_start >= L.kernel_len()) continue;
        if (r.kind == BiosRow::OutOfImage) {
            // No guest code stands behind an out-of-image stub: an empty extent.
            body_rows.push_back("    {" + u32(r.key) + ", " + u32(r.key) + ", " + u32(r.key) + "},\n");
            continue;
        }
        const Function* f = prog.function_at(prog.normalize(0x80000000u | r.key));
        if (!f) continue;
        body_rows.push_back("    {" + u32(r.key) + ", " + u32(f->start & 0x1FFFFFu) + ", " + u32(f->end & 0x1FFFFFu) + "},\n");
    }
    uint32_t word_sum = 0;
    for (size_t i = 0; i + 4 <= rom.size(); i += 4)
        word_sum += uint32_t(rom[i]) | uint32_t(rom[i + 1]) << 8 | uint32_t(rom[i + 2]) << 16 | uint32_t(rom[i + 3]) << 24;
    const std::string P = L.prefix;
    t += "extern \"C\" {\n\n";
    t += "extern const PsxKernelBodyRow " + P + "_psx_bios_kernel_bodies[];\n";
    t += "const PsxKernelBodyRow " + P + "_psx_bios_kernel_bodies[] = {\n";
    for (const std::string& b : body_rows) t += b;
    if (body_rows.empty()) t += "    {0u, 0u, 0u},\n";
    t += "};\n\n";
    t += "extern const PsxBiosImage " + P + "_psx_bios_image;\n";
    t += "const PsxBiosImage " + P + "_psx_bios_image = {\n";
    t += "    " + u32(L.kernel_ram_start) + ", " + u32(L.kernel_ram_end) + ", " + u32(L.kernel_rom_offset) + ", " +
         u32(L.shell_ram_base) + ", " + u32(L.event_return_pc) + ",\n";
    t += "    " + u32(uint32_t(rom.size())) + ", " + u32(crc32_compute(rom.data(), rom.size())) + ", " + u32(word_sum) + ",\n";
    t += "    " + quote(sha256_hex(rom)) + ", " + quote(L.label) + ", " + std::string(L.builtin ? "1u" : "0u") + "};\n\n";
    t += "extern const PsxBiosBackend " + P + "_psx_bios_backend;\n";
    t += "const PsxBiosBackend " + P + "_psx_bios_backend = {\n";
    t += "    &" + P + "_psx_bios_image, " + P + "_psx_dispatch, " + P + "_psx_dispatch_call,\n";
    t += "    " + P + "_psx_bios_kernel_bodies, " + std::to_string(body_rows.size()) + "u};\n\n}  // extern \"C\"\n\n";
    t += "// Every guest call of this translation returns through the dispatcher; the BIOS registry\n";
    t += "// lists the image from start-up on.\n";
    t += "__attribute__((constructor)) static void psx_register_bios_ctor(void) {\n";
    t += "    g_psx_cps_mode = 1;\n";
    t += "    psx_bios_register(&" + P + "_psx_bios_backend);\n}\n";
    out.push_back({stem + "_tables.cpp", t});
    return out;
}

}  // namespace kv::codegen
