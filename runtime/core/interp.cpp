// MIPS R3000A interpreter. hot.h comes first so that this unit gets its own inline copies of
// the timed loads and cycle helpers, as a translated unit does.
#include "runtime/core/hot.h"
#include "runtime/core/hot_store.h"

#include "runtime/core/interp.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "runtime/core/debug_tap.h"
#include "runtime/core/overlay_port.h"
#include "runtime/core/clock.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/icache.h"
#include "runtime/core/interp_boundary.h"
#include "runtime/core/mem_timing.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/stalls.h"
#include "runtime/core/threads.h"
#include "runtime/core/title.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/gpu/pgxp.h"

extern "C" {

uint8_t g_unsupported_seen = 0;
uint32_t g_unsupported_pc = 0;
uint32_t g_unsupported_insn = 0;
const char* g_unsupported_reason = nullptr;

uint8_t s_ld_pend_armed = 0;
uint8_t s_ld_pend_age = 0;
uint32_t s_ld_pend_rt = 0;
uint32_t s_ld_pend_val = 0;

}  // extern "C"

namespace {

// ---- instruction fields ----
inline uint32_t f_op(uint32_t w) { return w >> 26; }
inline uint32_t f_rs(uint32_t w) { return (w >> 21) & 31; }
inline uint32_t f_rt(uint32_t w) { return (w >> 16) & 31; }
inline uint32_t f_rd(uint32_t w) { return (w >> 11) & 31; }
inline uint32_t f_sa(uint32_t w) { return (w >> 6) & 31; }
inline uint32_t f_fn(uint32_t w) { return w & 63; }
inline uint32_t f_simm(uint32_t w) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w & 0xFFFFu))); }
inline uint32_t f_uimm(uint32_t w) { return w & 0xFFFFu; }

// ---- register roles of the cycle step: bit 0 rs, bit 1 rt, bit 2 rd, bit 3 r31 ----
struct RoleTables {
    uint8_t primary[64];
    uint8_t special[64];
};

constexpr RoleTables make_roles() {
    RoleTables t{};
    t.primary[1] = 1;
    t.primary[3] = 8;
    for (int o : {4, 5, 8, 9, 10, 11, 12, 13, 14, 40, 41, 42, 43, 46}) t.primary[o] = 3;
    for (int o : {6, 7, 32, 33, 34, 35, 36, 37, 38}) t.primary[o] = 1;
    t.primary[15] = 2;
    for (int f : {0, 2, 3}) t.special[f] = 6;
    for (int f : {4, 6, 7, 32, 33, 34, 35, 36, 37, 38, 39, 42, 43}) t.special[f] = 7;
    for (int f : {8, 9}) t.special[f] = 5;
    for (int f : {16, 18}) t.special[f] = 4;
    for (int f : {17, 19}) t.special[f] = 1;
    for (int f : {24, 25, 26, 27}) t.special[f] = 3;
    return t;
}
constexpr RoleTables kRoles = make_roles();

inline uint32_t role_mask(uint32_t w) {
    const uint32_t o = f_op(w);
    uint32_t roles = o == 0 ? kRoles.special[f_fn(w)] : kRoles.primary[o];
    if (o == 1 && (f_rt(w) & 0x1Eu) == 16) roles |= 8;
    uint32_t m = 0;
    if (roles & 1) m |= 1u << f_rs(w);
    if (roles & 2) m |= 1u << f_rt(w);
    if (roles & 4) m |= 1u << f_rd(w);
    if (roles & 8) m |= 1u << 31;
    return m;
}

inline bool is_timed_load(uint32_t o) { return o >= 0x20 && o <= 0x26; }

// The instruction's own cycle is committed at once, not batched: the devices advance
// instruction by instruction.
inline void charge_one_now() {
    if (PSX_HOT_LIKELY(!g_event_step_conservative))
        kv::hot::commit_raw(1);
    else
        kv::hot::advance_cycles(1);
}

inline uint8_t* ram_base() { return kv::hot::ram(); }

// Multiply/divide and GTE waits compare ready cycles with the committed clock: cycles still in
// the batch (timed loads) are committed first, where translated code commits them.
inline void unit_flush() { kv::hot::batch_flush(); }

// Set by an exception entered while the current instruction ran (delay slots included).
bool s_exception_raised = false;

int address_error(CPUState* cpu, uint32_t pc, uint32_t addr, uint32_t code) {
    uint32_t* c0 = cpu->cop0;
    c0[PSX_COP0_BADVADDR] = addr;
    c0[PSX_COP0_CAUSE] = (c0[PSX_COP0_CAUSE] & 0x7FFFFF83u) | (code << 2);
    const uint32_t sr = c0[PSX_COP0_SR];
    c0[PSX_COP0_SR] = (sr & ~0x3Fu) | ((sr & 0xFu) << 2);
    c0[PSX_COP0_EPC] = pc;
    cpu->pc = (sr & (1u << 22)) ? 0xBFC00180u : 0x80000080u;
    s_exception_raised = true;
    return 1;
}

int unsupported(uint32_t pc, uint32_t w, const char* reason) {
    g_unsupported_seen = 1;
    g_unsupported_pc = pc;
    g_unsupported_insn = w;
    g_unsupported_reason = reason;
    ++g_dirty_ram_aborts;
    return 1;
}

inline void pend_commit(CPUState* cpu) {
    s_ld_pend_armed = 0;
    s_ld_pend_age = 0;
    if (s_ld_pend_rt != 0) cpu->gpr[s_ld_pend_rt & 31] = s_ld_pend_val;
    cpu->gpr[0] = 0;
}

bool is_control(uint32_t w) {
    const uint32_t o = f_op(w);
    if (o >= 1 && o <= 7) return true;
    return o == 0 && (f_fn(w) == 8 || f_fn(w) == 9);
}

// exec_delay_slot, inline where the branches use it.
PSX_HOT_INLINE void run_delay_slot(CPUState* cpu, uint32_t pc) {
    uint32_t w;
    std::memcpy(&w, ram_base() + (pc & 0x1FFFFCu), 4);
    if (PSX_HOT_UNLIKELY(is_control(w))) {
        unsupported(pc, w, "control-transfer in delay slot");
        return;
    }
    uint32_t next;
    exec_one_fetched(cpu, pc, w, &next);
    ++g_dirty_ram_insns_run;
}

// Delay slot of a branch or jump at branch_pc. An exception raised in the slot stands: the
// guest must see it with EPC at the branch and CAUSE.BD set, rather than lose it.
bool delay_slot(CPUState* cpu, uint32_t branch_pc) {
    const bool outer = s_exception_raised;
    s_exception_raised = false;
    run_delay_slot(cpu, branch_pc + 4);
    // Every control transfer commits the batch after its delay slot, as translated code
    // does before its interrupt check.
    kv::hot::batch_flush();
    const bool raised = s_exception_raised;
    s_exception_raised = outer || raised;
    if (raised) {
        cpu->cop0[PSX_COP0_EPC] = branch_pc;
        cpu->cop0[PSX_COP0_CAUSE] |= 0x80000000u;
    }
    return raised;
}

// ---- widescreen site caches ----

struct WsSiteEntry {
    uint32_t pc;
    uint32_t gen;
    uint32_t word;
    uint8_t valid;
    int8_t kind;  // backdrop kind, or the cull verdict
    int16_t param;
};
constexpr uint32_t kWsCacheSize = 8192;
// One cache per recognizer, and the code window a recognizer reads.
struct WsSites {
    WsSiteEntry backdrop[kWsCacheSize];
    WsSiteEntry bltz[kWsCacheSize];
    WsSiteEntry cull[kWsCacheSize];
    uint32_t scratch[258];
};
WsSites s_ws;

inline uint32_t ram_word_at(uint32_t off) {
    uint32_t v;
    std::memcpy(&v, ram_base() + (off & 0x1FFFFCu), 4);
    return v;
}

// Copies the code window [start, last] (inclusive, clipped to RAM) into the scratch buffer.
uint32_t copy_window(uint32_t start, uint32_t last) {
    if (last > PSX_RAM_SIZE - 4) last = PSX_RAM_SIZE - 4;
    uint32_t n = 0;
    for (uint32_t a = start; a <= last && n < 258; a += 4) s_ws.scratch[n++] = ram_word_at(a);
    return n;
}

WsSiteEntry* ws_lookup(WsSiteEntry* cache, uint32_t pc, uint32_t* phys_out, bool* hit) {
    const uint32_t phys = pc & 0x1FFFFFFCu;
    *phys_out = phys;
    WsSiteEntry* e = &cache[(pc & 0x7FFCu) / 4];
    const uint32_t word = phys < 0x800000u ? ram_word_at(phys) : 0;
    *hit = e->valid && e->pc == pc && e->gen == g_dirty_ram_code_gen && e->word == word;
    if (!*hit) {
        e->pc = pc;
        e->gen = g_dirty_ram_code_gen;
        e->word = word;
        e->valid = 1;
        e->kind = 0;
        e->param = 0;
    }
    return e;
}

// Backdrop kind (0 none) and parameter of the instruction at pc.
int ws_backdrop_site_kind(uint32_t pc, int16_t* param) {
    uint32_t phys;
    bool hit;
    WsSiteEntry* e = ws_lookup(s_ws.backdrop, pc, &phys, &hit);
    if (!hit && phys < PSX_RAM_SIZE) {
        const uint32_t start = phys >= 512 ? phys - 512 : 0;
        const uint32_t last = (phys < 0x1FFDFCu ? phys : 0x1FFDFCu) + 516;
        const uint32_t n = copy_window(start, last);
        int16_t param = 0;
        e->kind = static_cast<int8_t>(kv::title::backdrop_site(s_ws.scratch, n, (phys - start) / 4, &param));
        e->param = param;
    }
    *param = e->param;
    return e->kind;
}

int cull_verdict(WsSiteEntry* cache, uint32_t pc, bool bltz) {
    uint32_t phys;
    bool hit;
    WsSiteEntry* e = ws_lookup(cache, pc, &phys, &hit);
    if (!hit && phys < PSX_RAM_SIZE) {
        const uint32_t start = phys >= 512 ? phys - 512 : 0;
        const uint32_t last = (phys < 0x1FFE00u ? phys : 0x1FFE00u) + 512;
        const uint32_t n = copy_window(start, last);
        int v = psx_ws_func_has_screen_cull(s_ws.scratch, n) ? 1 : 0;
        if (v && bltz) v = psx_ws_cull_bltz_at(s_ws.scratch, n, (phys - start) / 4) ? 1 : 0;
        e->kind = static_cast<int8_t>(v);
    }
    return e->kind;
}

void backdrop_action(CPUState* cpu, uint32_t pc, uint32_t w, int kind, int param) {
    uint32_t* g = cpu->gpr;
    const uint32_t o = f_op(w);
    const bool imm_form = o == 8 || o == 9;
    const uint32_t base = imm_form ? g[f_rs(w)] + f_simm(w) : (f_rt(w) != 0 ? g[f_rt(w)] : g[f_rs(w)]);
    g_ws_bd_from_interp = 1;
    const uint32_t result =
        static_cast<uint32_t>(psx_ws_backdrop_value(static_cast<int>(base), kind == 2 ? 1 : 0, param));
    g[imm_form ? f_rt(w) : f_rd(w)] = result;
    g[0] = 0;
    const kv::title::BackdropState s = kv::title::backdrop_state(cpu);
    psx_ws_backdrop_ring_note(pc, static_cast<uint32_t>(kind), static_cast<uint32_t>(param), base, result, s.count,
                              s.camera, s.object_state, s.table, s.object);
    if (s.has_extent) {
        g_ws_backdrop_lo = s.table;
        g_ws_backdrop_hi = s.table_end;
    }
}

// ---- calls ----

// JAL / JALR after the link and the delay slot.
int do_call(CPUState* cpu, uint32_t pc, uint32_t target, uint32_t link, bool jalr, uint32_t rd, uint32_t* next) {
    const uint32_t sp = cpu->gpr[29];
    const int slot = jalr ? callret_begin(cpu, pc, target) : -1;
    if (g_ls_replay_active || g_precise_mode) {
        cpu->pc = target;
        if (jalr) callret_end(slot, cpu, 1);
        return 1;
    }
    cpu->pc = 0;
    bool overlay = false;
    int ran = interp_enter_compiled(cpu, target);
    if (!ran) {
        cpu->pc = 0;
        ran = overlay_loader_call_native(cpu, target);
        overlay = ran != 0;
    }
    if (ran) {
        const uint32_t base = overlay ? 5 : 0;
        if (g_psx_call_bail) {
            if (jalr) callret_end(slot, cpu, 2 + base);
            return 1;
        }
        if (cpu->pc != 0) {
            if (jalr) callret_end(slot, cpu, 3 + base);
            return 1;
        }
        if (!(jalr && rd >= 1 && rd <= 30) && psx_call_contract(cpu, link, sp)) {
            if (jalr) callret_end(slot, cpu, 4 + base);
            return 1;
        }
        const int r = dirty_ram_finish_call_return(cpu, link, next);
        if (jalr) callret_end(slot, cpu, static_cast<uint32_t>(r) * 256 + 5 + base);
        return r;
    }
    const uint32_t phys = target & 0x1FFFFFFCu;
    if (phys >= 0x10000u && phys < 0x800000u && dirty_ram_is_dirty(phys & 0x1FFFFFu) &&
        (jalr || dirty_ram_word_looks_decodable(fetch_word(phys)))) {
        cpu->pc = target;
        if (jalr) callret_end(slot, cpu, 14);
        return 1;
    }
    const int r = dispatch_nonlocal_call(cpu, target, link, next);
    if (jalr) {
        const uint32_t code = static_cast<uint32_t>(g_nl_exit_code);
        callret_end(slot, cpu, code + ((code == 13 && r == 1) ? 256 : 0));
    }
    return r;
}

// ---- the instruction body ----

__attribute__((noinline)) int execute(CPUState* cpu, uint32_t pc, uint32_t w, uint32_t* next) {
    uint32_t* g = cpu->gpr;
    const uint32_t o = f_op(w);
    const uint32_t rs = f_rs(w), rt = f_rt(w), rd = f_rd(w);
    switch (o) {
    case 0: {
        const uint32_t fn = f_fn(w);
        uint32_t v;
        switch (fn) {
        case 0: v = g[rt] << f_sa(w); break;
        case 2: v = g[rt] >> f_sa(w); break;
        case 3: v = static_cast<uint32_t>(static_cast<int32_t>(g[rt]) >> f_sa(w)); break;
        case 4: v = g[rt] << (g[rs] & 31); break;
        case 6: v = g[rt] >> (g[rs] & 31); break;
        case 7: v = static_cast<uint32_t>(static_cast<int32_t>(g[rt]) >> (g[rs] & 31)); break;
        case 8: {  // JR
            const uint32_t target = g[rs];
            if (target & 3u) return address_error(cpu, pc, target, 4);
            if (delay_slot(cpu, pc)) return 1;
            cpu->pc = target;
            return 1;
        }
        case 9: {  // JALR
            const uint32_t target = g[rs];
            if (target & 3u) return address_error(cpu, pc, target, 4);
            const uint32_t link_reg = rd != 0 ? rd : 31;
            g[link_reg] = pc + 8;
            if (delay_slot(cpu, pc)) return 1;
            return do_call(cpu, pc, target, pc + 8, true, rd, next);
        }
        case 12:  // SYSCALL
            cpu->pc = pc;
            psx_syscall(cpu, (w >> 6) & 0xFFFFFu);
            return cpu->pc != 0 ? 1 : 0;
        case 13: psx_break(cpu, (w >> 6) & 0xFFFFFu, pc);
        case 15: return 0;  // SYNC
        case 16:
            unit_flush();
            psx_muldiv_stall(cpu);
            g[rd] = cpu->hi;
            psx_pgxp_alu(cpu, w, cpu->hi, cpu->hi, 0);
            return 0;
        case 18:
            unit_flush();
            psx_muldiv_stall(cpu);
            g[rd] = cpu->lo;
            psx_pgxp_alu(cpu, w, cpu->lo, cpu->lo, 0);
            return 0;
        case 17:
            cpu->hi = g[rs];
            psx_pgxp_alu(cpu, w, cpu->hi, cpu->hi, 0);
            return 0;
        case 19:
            cpu->lo = g[rs];
            psx_pgxp_alu(cpu, w, cpu->lo, cpu->lo, 0);
            return 0;
        case 24: {
            const int64_t p = int64_t(static_cast<int32_t>(g[rs])) * static_cast<int32_t>(g[rt]);
            unit_flush();
            psx_muldiv_set(cpu, psx_mult_latency_s(static_cast<int32_t>(g[rs])));
            cpu->lo = static_cast<uint32_t>(p);
            cpu->hi = static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32);
            psx_pgxp_muldiv(cpu, w, cpu->hi, cpu->lo);
            return 0;
        }
        case 25: {
            const uint64_t p = uint64_t(g[rs]) * g[rt];
            unit_flush();
            psx_muldiv_set(cpu, psx_mult_latency_u(g[rs]));
            cpu->lo = static_cast<uint32_t>(p);
            cpu->hi = static_cast<uint32_t>(p >> 32);
            psx_pgxp_muldiv(cpu, w, cpu->hi, cpu->lo);
            return 0;
        }
        case 26: {
            const int32_t n = static_cast<int32_t>(g[rs]), d = static_cast<int32_t>(g[rt]);
            if (d == 0) {
                cpu->hi = static_cast<uint32_t>(n);
                cpu->lo = n < 0 ? 1u : 0xFFFFFFFFu;
            } else if (n == INT32_MIN && d == -1) {
                cpu->lo = 0x80000000u;
                cpu->hi = 0;
            } else {
                cpu->lo = static_cast<uint32_t>(n / d);
                cpu->hi = static_cast<uint32_t>(n % d);
            }
            unit_flush();
            psx_muldiv_set(cpu, PSX_DIV_LATENCY);
            psx_pgxp_muldiv(cpu, w, cpu->hi, cpu->lo);
            return 0;
        }
        case 27: {
            const uint32_t n = g[rs], d = g[rt];
            if (d == 0) {
                cpu->hi = n;
                cpu->lo = 0xFFFFFFFFu;
            } else {
                cpu->lo = n / d;
                cpu->hi = n % d;
            }
            unit_flush();
            psx_muldiv_set(cpu, PSX_DIV_LATENCY);
            psx_pgxp_muldiv(cpu, w, cpu->hi, cpu->lo);
            return 0;
        }
        case 32:
        case 33: {
            const uint32_t a = g[rs], b = g[rt];  // the operands, before rd may overwrite one
            v = a + b;
            g[rd] = v;
            psx_pgxp_alu(cpu, w, v, a, b);
            return 0;
        }
        case 34:
        case 35: {
            const uint32_t a = g[rs], b = g[rt];
            v = a - b;
            if (rs == 0 && psx_ws_is_cull_negsub_site(pc)) v = 0u - b - psx_ws_x_margin();
            g[rd] = v;
            psx_pgxp_alu(cpu, w, v, a, b);
            return 0;
        }
        case 36: g[rd] = g[rs] & g[rt]; return 0;
        case 37: {
            const uint32_t a = g[rs], b = g[rt];
            v = a | b;
            g[rd] = v;
            psx_pgxp_alu(cpu, w, v, a, b);
            return 0;
        }
        case 38: g[rd] = g[rs] ^ g[rt]; return 0;
        case 39: g[rd] = ~(g[rs] | g[rt]); return 0;
        case 42: {
            const uint32_t plain = static_cast<int32_t>(g[rs]) < static_cast<int32_t>(g[rt]) ? 1u : 0u;
            uint32_t out = plain;
            if (!psx_ws_aspect_cone_site(cpu, pc, w, plain, &out) && !psx_ws_cull_keep_site(pc, w, plain, &out))
                out = plain;
            g[rd] = out;
            return 0;
        }
        case 43: {
            const uint32_t plain = g[rs] < g[rt] ? 1u : 0u;
            uint32_t out = plain;
            if (!psx_ws_cull_keep_site(pc, w, plain, &out)) out = plain;
            g[rd] = out;
            return 0;
        }
        default: return unsupported(pc, w, "SPECIAL funct");
        }
        {
            const uint32_t a = g[rt], b = g[rs];  // shifts: the value, then the variable amount
            g[rd] = v;
            psx_pgxp_alu(cpu, w, v, a, b);
        }
        return 0;
    }
    case 1: {  // REGIMM
        if (rt != 0 && rt != 1 && rt != 16 && rt != 17) return unsupported(pc, w, "REGIMM rt");
        const int32_t s = static_cast<int32_t>(g[rs]);
        bool taken = (rt & 1) ? s >= 0 : s < 0;
        if (rt == 0 && psx_ws_auto_cull_on() && ws_cull_bltz_site(pc)) taken = psx_ws_cull_bltz(g[rs]) != 0;
        if (rt & 16) g[31] = pc + 8;
        if (delay_slot(cpu, pc)) return 1;
        cpu->pc = taken ? pc + 4 + (f_simm(w) << 2) : pc + 8;
        return 1;
    }
    case 2:
    case 3: {
        const uint32_t target = ((pc + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2);
        if (o == 3) g[31] = pc + 8;
        if (delay_slot(cpu, pc)) return 1;
        if (o == 2) {
            cpu->pc = target;
            return 1;
        }
        return do_call(cpu, pc, target, pc + 8, false, 31, next);
    }
    case 4:
    case 5:
    case 6:
    case 7: {
        bool taken;
        const int32_t s = static_cast<int32_t>(g[rs]);
        switch (o) {
        case 4: taken = g[rs] == g[rt]; break;
        case 5: taken = g[rs] != g[rt]; break;
        case 6: taken = s <= 0; break;
        default: taken = s > 0; break;
        }
        if (delay_slot(cpu, pc)) return 1;
        cpu->pc = taken ? pc + 4 + (f_simm(w) << 2) : pc + 8;
        return 1;
    }
    case 8:
    case 9: {
        int32_t angle;
        uint32_t v;
        if (psx_ws_angle_site(pc, w, &angle)) {
            v = static_cast<uint32_t>(angle);
        } else {
            v = g[rs] + f_simm(w);
            if (psx_ws_is_cull_bias_site(pc)) v += psx_ws_activation_margin();
        }
        const uint32_t a = g[rs];
        g[rt] = v;
        psx_pgxp_alu(cpu, w, v, a, f_simm(w));
        return 0;
    }
    case 10: {
        const uint32_t imm = f_simm(w);
        const uint32_t val = g[rs];
        const uint32_t plain = static_cast<int32_t>(val) < static_cast<int32_t>(imm) ? 1u : 0u;
        uint32_t out = plain;
        if (psx_ws_aspect_cone_site(cpu, pc, w, plain, &out) || psx_ws_cull_keep_site(pc, w, plain, &out)) {
        } else if (psx_ws_is_cull_depth_site(pc)) {
            out = static_cast<int32_t>(val) < static_cast<int32_t>(psx_ws_depth_bound(imm)) ? 1u : 0u;
        } else if (psx_ws_is_cull_slti_lower_site(pc)) {
            out = psx_ws_cull_slti_lower(val, imm) ? 1u : 0u;
        } else if (psx_ws_is_cull_slti_site(pc)) {
            out = psx_ws_cull_slti(val, imm) ? 1u : 0u;
        } else if (psx_ws_auto_cull_on() && psx_ws_is_cull_w_imm(static_cast<uint16_t>(w)) && ws_cull_site(pc)) {
            out = psx_ws_cull_slti(val, imm) ? 1u : 0u;
        } else {
            out = plain;
        }
        g[rt] = out;
        return 0;
    }
    case 11: {
        const uint32_t imm = f_simm(w);
        const uint32_t val = g[rs];
        const uint32_t plain = val < imm ? 1u : 0u;
        uint32_t out = plain;
        if (psx_ws_cull_keep_site(pc, w, plain, &out)) {
        } else if (psx_ws_is_cull_depth_site(pc)) {
            out = val < psx_ws_depth_bound(imm) ? 1u : 0u;
        } else if (psx_ws_is_cull_vxrange_site(pc)) {
            out = psx_ws_cull_vxrange(val, imm) ? 1u : 0u;
        } else if (psx_ws_is_cull_range_site(pc)) {
            out = val < imm + 2u * psx_ws_activation_margin() ? 1u : 0u;
        } else if (psx_ws_auto_cull_on() && psx_ws_is_cull_w_imm(static_cast<uint16_t>(w)) && ws_cull_site(pc)) {
            out = psx_ws_cull_sltiu(val, imm) ? 1u : 0u;
        } else {
            out = plain;
        }
        g[rt] = out;
        return 0;
    }
    case 12: g[rt] = g[rs] & f_uimm(w); return 0;
    case 13: {
        const uint32_t a = g[rs];
        const uint32_t v = a | f_uimm(w);
        g[rt] = v;
        psx_pgxp_alu(cpu, w, v, a, f_uimm(w));
        return 0;
    }
    case 14: g[rt] = g[rs] ^ f_uimm(w); return 0;
    case 15: {
        uint32_t v = f_uimm(w) << 16;
        if (psx_ws_is_signed_x_bound_site(pc, w)) v = psx_ws_player_x_bound(v);
        g[rt] = v;
        psx_pgxp_alu(cpu, w, v, 0, 0);
        return 0;
    }
    case 16: {  // COP0
        uint32_t* c0 = cpu->cop0;
        if (rs == 0 || rs == 2) {
            g[rt] = c0[rd];
            cpu->load_dest = static_cast<uint8_t>(rt);
            cpu->load_latency = 0;
            return 0;
        }
        if (rs == 4 || rs == 6) {
            if (rd == PSX_COP0_CAUSE)
                c0[rd] = (c0[rd] & ~0x300u) | (g[rt] & 0x300u);
            else
                c0[rd] = g[rt];
            if ((rd == PSX_COP0_SR || rd == PSX_COP0_CAUSE) &&
                (c0[PSX_COP0_SR] & c0[PSX_COP0_CAUSE] & 0x300u) != 0 && (c0[PSX_COP0_SR] & 1u) != 0) {
                cpu->pc = pc + 4;
                g_dirty_safe_resume_pc = pc + 4;
                psx_check_interrupts(cpu);
                g_dirty_safe_resume_pc = 0;
                return cpu->pc != pc + 4 ? 1 : 0;
            }
            return 0;
        }
        if (rs == 16 && f_fn(w) == 16) {
            const uint32_t sr = c0[PSX_COP0_SR];
            c0[PSX_COP0_SR] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
            psx_rfe_mark_escape();
            return 0;
        }
        return unsupported(pc, w, "COP0 op");
    }
    case 18: {  // COP2
        if (rs >= 16) {
            unit_flush();
            gte_execute(cpu, w & 0x1FFFFFFu);
            return 0;
        }
        switch (rs) {
        case 0:
        case 2: {
            unit_flush();
            psx_gte_read(cpu, rt);
            const uint32_t v = rs == 0 ? gte_read_data(cpu, rd) : gte_read_ctrl(cpu, rd);
            g[rt] = v;
            psx_pgxp_cop2(cpu, w, v, 0);
            return 0;
        }
        case 4:
        case 6:
            unit_flush();
            psx_gte_stall(cpu);
            if (rs == 4)
                gte_write_data(cpu, rd, g[rt]);
            else
                gte_write_ctrl(cpu, rd, g[rt]);
            psx_pgxp_cop2(cpu, w, g[rt], 0);
            return 0;
        default: return unsupported(pc, w, "COP2 op");
        }
    }
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23:
    case 0x24:
    case 0x25:
    case 0x26: {
        const uint32_t ea = g[rs] + f_simm(w);
        const uint32_t mask = (1u << rs) & ~1u;
        uint32_t v;
        switch (o) {
        case 0x20: v = static_cast<uint32_t>(static_cast<int8_t>(psx_cyc_load_byte(cpu, ea, rt, mask))); break;
        case 0x24: v = psx_cyc_load_byte(cpu, ea, rt, mask); break;
        case 0x21:
        case 0x25: {
            if (ea & 1u) return address_error(cpu, pc, ea, 4);
            const uint32_t h = psx_cyc_load_half(cpu, ea, rt, mask);
            v = o == 0x21 ? static_cast<uint32_t>(static_cast<int16_t>(h)) : (h & 0xFFFFu);
            break;
        }
        case 0x23:
            if (ea & 3u) return address_error(cpu, pc, ea, 4);
            v = psx_cyc_load_word(cpu, ea, rt, mask);
            if (psx_ws_is_cull_plane_nx_site(pc))
                v = psx_ws_plane_nx(v);
            else if (psx_ws_is_cull_xclip_load_site(pc))
                v = psx_ws_xclip_bound(v);
            break;
        case 0x22: {
            const uint32_t m = psx_cyc_load_word(cpu, ea & ~3u, rt, mask);
            const uint32_t old = g[rt];
            switch (ea & 3u) {
            case 0: v = (m << 24) | (old & 0x00FFFFFFu); break;
            case 1: v = (m << 16) | (old & 0x0000FFFFu); break;
            case 2: v = (m << 8) | (old & 0x000000FFu); break;
            default: v = m; break;
            }
            break;
        }
        default: {
            const uint32_t m = psx_cyc_load_word(cpu, ea & ~3u, rt, mask);
            const uint32_t old = g[rt];
            switch (ea & 3u) {
            case 0: v = m; break;
            case 1: v = (m >> 8) | (old & 0xFF000000u); break;
            case 2: v = (m >> 16) | (old & 0xFFFF0000u); break;
            default: v = (m >> 24) | (old & 0xFFFFFF00u); break;
            }
            break;
        }
        }
        g[rt] = v;
        psx_pgxp_load(cpu, w, ea, v);
        return 0;
    }
    case 0x28:
    case 0x29:
    case 0x2A:
    case 0x2B:
    case 0x2E: {
        const uint32_t ea = g[rs] + f_simm(w);
        uint32_t v = g[rt];
        switch (o) {
        case 0x28:
            g_debug_last_store_pc = pc;
            cpu->write_byte(ea, static_cast<uint8_t>(v));
            break;
        case 0x29:
            if (ea & 1u) return address_error(cpu, pc, ea, 5);
            if (psx_ws_is_backdrop_site(pc))
                v = static_cast<uint32_t>(psx_ws_backdrop_x(static_cast<int16_t>(v & 0xFFFFu)));
            g_debug_last_store_pc = pc;
            cpu->write_half(ea, static_cast<uint16_t>(v));
            break;
        case 0x2B:
            if (ea & 3u) return address_error(cpu, pc, ea, 5);
            g_debug_last_store_pc = pc;
            cpu->write_word(ea, v);
            break;
        case 0x2A: {
            g_debug_last_store_pc = pc;
            const uint32_t a = ea & ~3u;
            const uint32_t m = cpu->read_word(a);
            uint32_t r;
            switch (ea & 3u) {
            case 0: r = (m & 0xFFFFFF00u) | (v >> 24); break;
            case 1: r = (m & 0xFFFF0000u) | (v >> 16); break;
            case 2: r = (m & 0xFF000000u) | (v >> 8); break;
            default: r = v; break;
            }
            cpu->write_word(a, r);
            break;
        }
        default: {
            g_debug_last_store_pc = pc;
            const uint32_t a = ea & ~3u;
            const uint32_t m = cpu->read_word(a);
            uint32_t r;
            switch (ea & 3u) {
            case 0: r = v; break;
            case 1: r = (m & 0x000000FFu) | (v << 8); break;
            case 2: r = (m & 0x0000FFFFu) | (v << 16); break;
            default: r = (m & 0x00FFFFFFu) | (v << 24); break;
            }
            cpu->write_word(a, r);
            break;
        }
        }
        psx_pgxp_store(cpu, w, ea, v);
        return 0;
    }
    case 0x32: {  // LWC2: a misaligned address is an address error, never a read past RAM
        const uint32_t ea = g[rs] + f_simm(w);
        if (ea & 3u) return address_error(cpu, pc, ea, 4);
        unit_flush();
        psx_gte_stall(cpu);
        const uint32_t v = psx_cyc_lwc2_read(cpu, ea);
        gte_write_data(cpu, rt, v);
        psx_pgxp_cop2(cpu, w, v, ea);
        return 0;
    }
    case 0x3A: {  // SWC2
        const uint32_t ea = g[rs] + f_simm(w);
        if (ea & 3u) return address_error(cpu, pc, ea, 5);
        unit_flush();
        psx_gte_stall(cpu);
        const uint32_t v = gte_read_data(cpu, rt);
        g_debug_last_store_pc = pc;
        cpu->write_word(ea, v);
        gte_precision_store_word(ea, rt);
        psx_pgxp_cop2(cpu, w, v, ea);
        return 0;
    }
    default: return unsupported(pc, w, "primary opcode");
    }
}


// ---- decoded instructions ----

// What the step needs of one instruction word at one address, decoded once. Keyed by both,
// so code written at run time is simply a miss. Instructions a widescreen hook may act on,
// and everything uncommon, take the full path (`execute`); the rest have a handler without
// the hook queries.
enum Kind : uint8_t {
    kFull = 0,
    kSll, kSrl, kSra, kSllv, kSrlv, kSrav,
    kAddu, kSubu, kAnd, kOr, kXor, kNor, kSlt, kSltu,
    kAddiu, kSlti, kSltiu, kAndi, kOri, kXori, kLui,
    kBeq, kBne, kBlez, kBgtz, kRegimm, kJ, kJr,
    kLb, kLh, kLw, kLbu, kLhu,
    kSb, kSh, kSw,
    kMfhi, kMflo,
};

enum : uint8_t { kTimedLoad = 1, kDelayedLoad = 2 };

struct Decoded {
    uint32_t pc;
    uint32_t word;
    uint8_t kind;
    uint8_t flags;
    uint8_t rt;
    uint8_t clear[3];  // scoreboard slots the step clears; 0 pads (slot 0 is never cleared)
    uint16_t pad;
};
static_assert(sizeof(Decoded) == 16, "one decoded entry is 16 bytes");

constexpr uint32_t kDecodedSize = 8192;
Decoded s_decoded[kDecodedSize];
uint32_t s_decoded_hook_gen = 0;

// An all-zero entry is the decoding of the word 0 at address 0 (a shift into r0, run by the
// full path), so a cleared table holds nothing wrong.
void decoded_flush() {
    std::memset(s_decoded, 0, sizeof s_decoded);
    s_decoded_hook_gen = g_ws_hook_gen;
}

uint8_t classify(uint32_t w) {
    static constexpr uint8_t kSpecial[64] = {
        kSll, kFull, kSrl, kSra, kSllv, kFull, kSrlv, kSrav,     // 0-7
        kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull,  // 8-15
        kMfhi, kFull, kMflo, kFull, kFull, kFull, kFull, kFull,  // 16-23
        kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull,  // 24-31
        kAddu, kAddu, kSubu, kSubu, kAnd, kOr, kXor, kNor,       // 32-39
        kFull, kFull, kSlt, kSltu, kFull, kFull, kFull, kFull,   // 40-47
    };
    static constexpr uint8_t kPrimary[64] = {
        kFull, kRegimm, kJ, kFull, kBeq, kBne, kBlez, kBgtz,      // 0-7
        kAddiu, kAddiu, kSlti, kSltiu, kAndi, kOri, kXori, kLui,  // 8-15
        kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull,   // 16-23
        kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull,   // 24-31
        kLb, kLh, kFull, kLw, kLbu, kLhu, kFull, kFull,           // 32-39
        kSb, kSh, kFull, kSw, kFull, kFull, kFull, kFull,         // 40-47
    };
    const uint32_t o = f_op(w);
    if (o == 0) return kSpecial[f_fn(w)];
    if (o == 1) {
        const uint32_t rt = f_rt(w);
        return (rt == 0 || rt == 1 || rt == 16 || rt == 17) ? kRegimm : kFull;
    }
    return kPrimary[o];
}

void decode(Decoded& d, uint32_t pc, uint32_t w) {
    d.pc = pc;
    d.word = w;
    d.rt = static_cast<uint8_t>(f_rt(w));
    uint32_t mask = role_mask(w) & ~1u;
    for (uint8_t& c : d.clear) {
        c = mask != 0 ? static_cast<uint8_t>(__builtin_ctz(mask)) : 0;
        mask &= mask - 1;
    }
    const uint32_t o = f_op(w);
    d.flags = 0;
    if (is_timed_load(o)) {
        d.flags |= kTimedLoad;
        if (d.rt != 0 && ((pc & 0x1FFF0000u) == 0 || (pc & 0x1FF80000u) == 0x1FC00000u)) d.flags |= kDelayedLoad;
    }
    uint8_t kind = classify(w);
    if (kind != kFull && psx_ws_hooked_at(pc, w)) kind = kFull;
    d.kind = kind;
}

inline const Decoded& decoded(uint32_t pc, uint32_t w) {
    if (PSX_HOT_UNLIKELY(s_decoded_hook_gen != g_ws_hook_gen)) decoded_flush();
    Decoded& d = s_decoded[(pc >> 2) & (kDecodedSize - 1)];
    if (PSX_HOT_UNLIKELY(d.pc != pc || d.word != w)) decode(d, pc, w);
    return d;
}

// The cycle step of every instruction but a timed load, as psx_cyc_step of translated code
// (the load credit, the named registers' slots, the load destination moving on), except that
// the instruction's own cycle is committed at once. kPlainCount: the caller knows that no
// replay, conservative stepping or device deadline is at hand, so the charge is a plain count.
template <bool kPlainCount = false>
PSX_HOT_INLINE void cycle_step_decoded(CPUState* cpu, const Decoded& dc) {
    const uint32_t inflight = cpu->load_inflight_reg;
    const uint32_t d = kv::hot::sb_index(cpu->load_dest);
    const uint8_t latency = static_cast<uint8_t>(cpu->load_latency);
    uint8_t* sb = cpu->load_scoreboard;
    uint8_t& credit = sb[inflight & 0x1F];
    if (credit != 0) {
        --credit;
    } else if (kPlainCount) {
        psx_cycle_count += 1;
    } else if (!g_ls_replay_active) {
        charge_one_now();
    }
    // The named slots are mostly clear already: read them, and store only when one is not.
    const uint8_t c0 = dc.clear[0], c1 = dc.clear[1], c2 = dc.clear[2];
    if (PSX_HOT_UNLIKELY((sb[c0] | sb[c1] | sb[c2]) != 0)) {
        if (c0 != 0) sb[c0] = 0;
        if (c1 != 0) sb[c1] = 0;
        if (c2 != 0) sb[c2] = 0;
    }
    sb[d] = latency;
    cpu->load_prev_dest = static_cast<uint8_t>(d);
    cpu->load_inflight_reg = static_cast<uint8_t>(inflight | (d & 0x1F));
    cpu->load_dest = 32;
}

// psx_cyc_load_word and psx_cyc_load_half as this unit runs them: the same rule, with the
// charges of the common case inline (outside a translated function each would be a call).
template <typename T>
PSX_HOT_INLINE T timed_load(CPUState* cpu, uint32_t addr, uint32_t dest, uint32_t mask) {
    if (PSX_HOT_UNLIKELY(!kv::hot::load_fast_ok(addr))) {
        if constexpr (sizeof(T) == 4)
            return psx_cyc_load_word_slow(cpu, addr, dest, mask);
        else
            return psx_cyc_load_half_slow(cpu, addr, dest, mask);
    }
    if (PSX_HOT_LIKELY(kv::hot::load_delay_on())) {
        const kv::hot::RamLoadCycles c = kv::hot::ram_load_scoreboard(cpu, dest, mask);
        const uint32_t b = g_psx_cyc_batch;
        if (PSX_HOT_LIKELY(kv::hot::batch_open_plain() && b <= 0xFFFFFFFFu - 8)) {
            g_psx_cyc_batch = b + c.own + c.cost;
        } else {
            if (c.own) kv::hot::charge(1);
            kv::hot::charge(c.cost);
        }
        int pp = g_psx_poll_proof;
        if (PSX_HOT_UNLIKELY(pp != 0)) {
            if (pp < 0) pp = psx_poll_proof_count();
            if (pp > 0 && !g_ls_replay_active) kv::hot::charge(static_cast<uint32_t>(pp));
        }
    }
    T v;
    std::memcpy(&v, kv::hot::ram() + (addr & (0x1FFFFFu & ~static_cast<uint32_t>(sizeof(T) - 1))), sizeof(T));
    return v;
}

// Precise-geometry notes cost a call only while precise geometry is on.
PSX_HOT_INLINE void pgxp_alu(CPUState* cpu, uint32_t w, uint32_t v, uint32_t a, uint32_t b) {
    if (PSX_HOT_UNLIKELY(g_pgxp_active)) psx_pgxp_alu(cpu, w, v, a, b);
}

// The instructions of a decoded kind other than kFull, as `execute` runs them where no
// widescreen hook applies.
PSX_HOT_INLINE int execute_decoded(CPUState* cpu, uint32_t pc, uint32_t w, uint32_t kind) {
    uint32_t* g = cpu->gpr;
    const uint32_t rs = f_rs(w), rt = f_rt(w), rd = f_rd(w);
    uint32_t v;
    switch (kind) {
    case kSll: v = g[rt] << f_sa(w); goto shift;
    case kSrl: v = g[rt] >> f_sa(w); goto shift;
    case kSra: v = static_cast<uint32_t>(static_cast<int32_t>(g[rt]) >> f_sa(w)); goto shift;
    case kSllv: v = g[rt] << (g[rs] & 31); goto shift;
    case kSrlv: v = g[rt] >> (g[rs] & 31); goto shift;
    case kSrav: v = static_cast<uint32_t>(static_cast<int32_t>(g[rt]) >> (g[rs] & 31)); goto shift;
    shift: {
        const uint32_t a = g[rt], b = g[rs];
        g[rd] = v;
        pgxp_alu(cpu, w, v, a, b);
        return 0;
    }
    case kAddu: {
        const uint32_t a = g[rs], b = g[rt];
        v = a + b;
        g[rd] = v;
        pgxp_alu(cpu, w, v, a, b);
        return 0;
    }
    case kSubu: {
        const uint32_t a = g[rs], b = g[rt];
        v = a - b;
        g[rd] = v;
        pgxp_alu(cpu, w, v, a, b);
        return 0;
    }
    case kAnd: g[rd] = g[rs] & g[rt]; return 0;
    case kOr: {
        const uint32_t a = g[rs], b = g[rt];
        v = a | b;
        g[rd] = v;
        pgxp_alu(cpu, w, v, a, b);
        return 0;
    }
    case kXor: g[rd] = g[rs] ^ g[rt]; return 0;
    case kNor: g[rd] = ~(g[rs] | g[rt]); return 0;
    case kSlt: g[rd] = static_cast<int32_t>(g[rs]) < static_cast<int32_t>(g[rt]) ? 1u : 0u; return 0;
    case kSltu: g[rd] = g[rs] < g[rt] ? 1u : 0u; return 0;
    case kAddiu: {
        const uint32_t a = g[rs];
        v = a + f_simm(w);
        g[rt] = v;
        pgxp_alu(cpu, w, v, a, f_simm(w));
        return 0;
    }
    case kSlti: g[rt] = static_cast<int32_t>(g[rs]) < static_cast<int32_t>(f_simm(w)) ? 1u : 0u; return 0;
    case kSltiu: g[rt] = g[rs] < f_simm(w) ? 1u : 0u; return 0;
    case kAndi: g[rt] = g[rs] & f_uimm(w); return 0;
    case kOri: {
        const uint32_t a = g[rs];
        v = a | f_uimm(w);
        g[rt] = v;
        pgxp_alu(cpu, w, v, a, f_uimm(w));
        return 0;
    }
    case kXori: g[rt] = g[rs] ^ f_uimm(w); return 0;
    case kLui:
        v = f_uimm(w) << 16;
        g[rt] = v;
        pgxp_alu(cpu, w, v, 0, 0);
        return 0;
    case kBeq:
    case kBne:
    case kBlez:
    case kBgtz:
    case kRegimm: {
        const int32_t s = static_cast<int32_t>(g[rs]);
        bool taken;
        switch (kind) {
        case kBeq: taken = g[rs] == g[rt]; break;
        case kBne: taken = g[rs] != g[rt]; break;
        case kBlez: taken = s <= 0; break;
        case kBgtz: taken = s > 0; break;
        default:
            taken = (rt & 1) ? s >= 0 : s < 0;
            if (rt & 16) g[31] = pc + 8;
            break;
        }
        if (delay_slot(cpu, pc)) return 1;
        cpu->pc = taken ? pc + 4 + (f_simm(w) << 2) : pc + 8;
        return 1;
    }
    case kJ: {
        const uint32_t target = ((pc + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2);
        if (delay_slot(cpu, pc)) return 1;
        cpu->pc = target;
        return 1;
    }
    case kJr: {
        const uint32_t target = g[rs];
        if (target & 3u) return address_error(cpu, pc, target, 4);
        if (delay_slot(cpu, pc)) return 1;
        cpu->pc = target;
        return 1;
    }
    case kLb:
    case kLbu:
    case kLh:
    case kLhu:
    case kLw: {
        const uint32_t ea = g[rs] + f_simm(w);
        const uint32_t mask = (1u << rs) & ~1u;
        switch (kind) {
        case kLb: v = static_cast<uint32_t>(static_cast<int8_t>(psx_cyc_load_byte(cpu, ea, rt, mask))); break;
        case kLbu: v = psx_cyc_load_byte(cpu, ea, rt, mask); break;
        case kLw:
            if (ea & 3u) return address_error(cpu, pc, ea, 4);
            v = timed_load<uint32_t>(cpu, ea, rt, mask);
            break;
        default: {
            if (ea & 1u) return address_error(cpu, pc, ea, 4);
            const uint32_t h = timed_load<uint16_t>(cpu, ea, rt, mask);
            v = kind == kLh ? static_cast<uint32_t>(static_cast<int16_t>(h)) : (h & 0xFFFFu);
            break;
        }
        }
        g[rt] = v;
        if (PSX_HOT_UNLIKELY(g_pgxp_active)) psx_pgxp_load(cpu, w, ea, v);
        return 0;
    }
    case kSb:
    case kSh:
    case kSw: {
        const uint32_t ea = g[rs] + f_simm(w);
        v = g[rt];
        if (kind == kSw) {
            if (ea & 3u) return address_error(cpu, pc, ea, 5);
            g_debug_last_store_pc = pc;
            cpu->write_word(ea, v);
        } else if (kind == kSh) {
            if (ea & 1u) return address_error(cpu, pc, ea, 5);
            g_debug_last_store_pc = pc;
            cpu->write_half(ea, static_cast<uint16_t>(v));
        } else {
            g_debug_last_store_pc = pc;
            cpu->write_byte(ea, static_cast<uint8_t>(v));
        }
        if (PSX_HOT_UNLIKELY(g_pgxp_active)) psx_pgxp_store(cpu, w, ea, v);
        return 0;
    }
    case kMfhi:
    case kMflo: {
        unit_flush();
        psx_muldiv_stall(cpu);
        v = kind == kMfhi ? cpu->hi : cpu->lo;
        g[rd] = v;
        pgxp_alu(cpu, w, v, v, 0);
        return 0;
    }
    default: return 0;
    }
}


// The instruction's widescreen backdrop action, else its full decode and execution.
__attribute__((noinline)) int run_full(CPUState* cpu, uint32_t pc, uint32_t w, uint32_t* next) {
    const uint32_t o = f_op(w);
    if ((o == 8 || o == 9 || (o == 0 && (f_fn(w) == 0x21 || f_fn(w) == 0x25))) && psx_ws_backdrop_preload()) {
        int16_t param = 0;
        const int kind = ws_backdrop_site_kind(pc, &param);
        if (kind != 0) {
            backdrop_action(cpu, pc, w, kind, param);
            return -1;  // nothing else of the step runs
        }
    }
    return execute(cpu, pc, w, next);
}

// Step prologue, part 1: the pending load of the instruction before commits now, or at the
// next one.
__attribute__((noinline)) void pend_age(CPUState* cpu, uint32_t w) {
    const uint32_t o = f_op(w);
    if (s_ld_pend_age == 1 || ((o == 0x22 || o == 0x26) && f_rt(w) == s_ld_pend_rt))
        pend_commit(cpu);
    else
        s_ld_pend_age = 1;
}

// One step of a decoded instruction. kDelayed: a load whose value only shows one instruction
// later (code in the first 64 KiB of a segment or in ROM).
template <bool kDelayed>
PSX_HOT_INLINE int step(CPUState* cpu, uint32_t pc, uint32_t w, uint32_t* next, const Decoded& dc) {
    uint32_t* g = cpu->gpr;
    const uint32_t rt = dc.rt;
    const uint8_t flags = dc.flags;
    const uint8_t kind = dc.kind;
    const uint32_t old_rt = kDelayed ? g[rt] : 0;

    const uint32_t phys = pc & 0x1FFFFFFFu;
    if (phys < PSX_RAM_SIZE && (pc & 3u) == 0) {
        const uint32_t bit = 1u << ((pc >> 2) & 31);
        uint32_t& word = g_dirty_ram_exec_pc_bitmap[phys >> 7];
        if (PSX_HOT_UNLIKELY((word & bit) == 0)) {
            word |= bit;
            const uint32_t page = phys >> 12;
            g_dirty_ram_exec_page_bitmap[page >> 5] |= 1u << (page & 31);
        }
    }

    *next = pc + 4;

    if (!g_ls_replay_active) {
        const int32_t ic = g_psx_icache_active;
        if (PSX_HOT_UNLIKELY(ic < 0))
            psx_icache_fetch(cpu, pc);
        else if (ic > 0 && g_psx_icache_tv[(pc >> 2) & 1023] != pc)
            psx_icache_fetch_miss(cpu, pc);
    }

    if (!(flags & kTimedLoad)) cycle_step_decoded(cpu, dc);

    int r;
    if (PSX_HOT_LIKELY(kind != kFull)) {
        r = execute_decoded(cpu, pc, w, kind);
    } else {
        r = run_full(cpu, pc, w, next);
        if (r < 0) return 0;
    }
    g[0] = 0;

    if (kDelayed && g[rt] != old_rt) {
        if (s_ld_pend_armed && s_ld_pend_rt != rt) pend_commit(cpu);
        s_ld_pend_val = g[rt];
        g[rt] = old_rt;
        s_ld_pend_rt = rt;
        s_ld_pend_armed = 1;
        s_ld_pend_age = 0;
        g[0] = 0;
    }
    return r;
}

__attribute__((noinline)) int step_delayed_load(CPUState* cpu, uint32_t pc, uint32_t w, uint32_t* next,
                                                const Decoded& dc) {
    return step<true>(cpu, pc, w, next, dc);
}

__attribute__((noinline)) int step_any(CPUState* cpu, uint32_t pc, uint32_t w, uint32_t* next) {
    const Decoded& dc = decoded(pc, w);
    if (PSX_HOT_UNLIKELY(s_ld_pend_armed)) pend_age(cpu, w);
    if (PSX_HOT_UNLIKELY(dc.flags & kDelayedLoad)) return step_delayed_load(cpu, pc, w, next, dc);
    return step<false>(cpu, pc, w, next, dc);
}

// The commonest step of all, with no call: an ALU instruction already decoded, its word
// already marked executed, no pending load, no instruction-cache miss, replay, conservative
// stepping or precise geometry, and no device deadline at this cycle. It does exactly what
// step_any would. Split in three: what holds for a whole run of such steps (none of them can
// change it), how many steps the device deadline leaves, and the step itself.
PSX_HOT_INLINE bool plain_steps_allowed() {
    return (s_ld_pend_armed | g_ls_replay_active | g_event_step_conservative | g_pgxp_active |
            (g_psx_icache_active < 0)) == 0 &&
           s_decoded_hook_gen == g_ws_hook_gen;
}

// Steps whose one-cycle charge stays short of the next device service (each charges at most one).
PSX_HOT_INLINE uint64_t plain_steps_before_deadline() {
    if (psx_in_device_service) return ~uint64_t(0);
    const uint64_t deadline = psx_next_service_cycle, now = psx_cycle_count;
    return (deadline == 0 || now + 1 >= deadline) ? 0 : deadline - now - 1;
}

// The cycle step of a plain step that follows two others: the load state is at rest (no
// destination, the spare slot holding the latency), so only the in-flight credit and the
// named slots move.
PSX_HOT_INLINE void cycle_step_at_rest(CPUState* cpu, const Decoded& dc) {
    uint8_t* sb = cpu->load_scoreboard;
    uint8_t& credit = sb[cpu->load_inflight_reg & 0x1F];
    if (credit != 0)
        --credit;
    else
        psx_cycle_count += 1;
    const uint8_t c0 = dc.clear[0], c1 = dc.clear[1], c2 = dc.clear[2];
    if (PSX_HOT_UNLIKELY((sb[c0] | sb[c1] | sb[c2]) != 0)) {
        if (c0 != 0) sb[c0] = 0;
        if (c1 != 0) sb[c1] = 0;
        if (c2 != 0) sb[c2] = 0;
    }
}

// One plain step; false (nothing done) when the instruction is not one.
template <bool kAtRest = false>
PSX_HOT_INLINE bool plain_step(CPUState* cpu, uint32_t pc, uint32_t w) {
    const Decoded& dc = s_decoded[(pc >> 2) & (kDecodedSize - 1)];
    const uint32_t kind = dc.kind;
    if (dc.pc != pc || dc.word != w || kind - kSll > kLui - kSll) return false;
    const uint32_t phys = pc & 0x1FFFFFFFu;
    if (phys >= PSX_RAM_SIZE || (g_dirty_ram_exec_pc_bitmap[phys >> 7] & (1u << ((pc >> 2) & 31))) == 0) return false;
    if (g_psx_icache_active > 0 && g_psx_icache_tv[(pc >> 2) & 1023] != pc) return false;
    if (kAtRest)
        cycle_step_at_rest(cpu, dc);
    else
        cycle_step_decoded<true>(cpu, dc);
    // The instruction, with precise geometry off.
    uint32_t* g = cpu->gpr;
    const uint32_t rs = f_rs(w), rt = f_rt(w), rd = f_rd(w);
    const uint32_t a = g[rs], b = g[rt];
    uint32_t v, dest = rd;
    switch (kind) {
    case kSll: v = b << f_sa(w); break;
    case kSrl: v = b >> f_sa(w); break;
    case kSra: v = static_cast<uint32_t>(static_cast<int32_t>(b) >> f_sa(w)); break;
    case kSllv: v = b << (a & 31); break;
    case kSrlv: v = b >> (a & 31); break;
    case kSrav: v = static_cast<uint32_t>(static_cast<int32_t>(b) >> (a & 31)); break;
    case kAddu: v = a + b; break;
    case kSubu: v = a - b; break;
    case kAnd: v = a & b; break;
    case kOr: v = a | b; break;
    case kXor: v = a ^ b; break;
    case kNor: v = ~(a | b); break;
    case kSlt: v = static_cast<int32_t>(a) < static_cast<int32_t>(b) ? 1u : 0u; break;
    case kSltu: v = a < b ? 1u : 0u; break;
    case kAddiu: v = a + f_simm(w); dest = rt; break;
    case kSlti: v = static_cast<int32_t>(a) < static_cast<int32_t>(f_simm(w)) ? 1u : 0u; dest = rt; break;
    case kSltiu: v = a < f_simm(w) ? 1u : 0u; dest = rt; break;
    case kAndi: v = a & f_uimm(w); dest = rt; break;
    case kOri: v = a | f_uimm(w); dest = rt; break;
    case kXori: v = a ^ f_uimm(w); dest = rt; break;
    default: v = f_uimm(w) << 16; dest = rt; break;  // kLui
    }
    g[dest] = v;
    g[0] = 0;
    return true;
}

// Whether charging n cycles (charge's rule outside a translated function) only grows the open
// batch, never committing it: b and limit follow the batch as charge would move them.
PSX_HOT_INLINE bool charge_stays_batched(uint32_t n, uint32_t& b, uint32_t& limit) {
    if (n == 0 || psx_in_device_service) return true;
    const uint32_t s = b + n;
    if (s < b) return false;
    if (g_psx_cyc_bb_defer > 0) {
        b = s;
        return true;
    }
    if (b == 0) {
        const uint64_t now = psx_cycle_count, next = psx_next_service_cycle;
        limit = next > now ? static_cast<uint32_t>(std::min<uint64_t>(next - now, 64)) : 1;
    }
    if (s >= limit) return false;
    b = s;
    return true;
}

// A RAM load of a word or halfword, or a RAM store, as one step of a run: exactly what step_any
// does for it, taken only where that cannot reach the bus or run the devices (the load's
// cycles stay in the open batch, the store lands directly). False with nothing done otherwise.
template <bool kAtRest>
PSX_HOT_INLINE bool memory_step(CPUState* cpu, uint32_t pc, uint32_t w) {
    const Decoded& dc = s_decoded[(pc >> 2) & (kDecodedSize - 1)];
    const uint32_t kind = dc.kind;
    if (dc.pc != pc || dc.word != w || (dc.flags & kDelayedLoad)) return false;
    const bool load = kind == kLw || kind == kLh || kind == kLhu;
    if (!load && kind != kSw && kind != kSh && kind != kSb) return false;
    const uint32_t phys = pc & 0x1FFFFFFFu;
    if (phys >= PSX_RAM_SIZE || (g_dirty_ram_exec_pc_bitmap[phys >> 7] & (1u << ((pc >> 2) & 31))) == 0) return false;
    if (g_psx_icache_active > 0 && g_psx_icache_tv[(pc >> 2) & 1023] != pc) return false;
    uint32_t* g = cpu->gpr;
    const uint32_t rs = f_rs(w), rt = f_rt(w);
    const uint32_t ea = g[rs] + f_simm(w);
    const uint32_t align = kind == kLw || kind == kSw ? 3u : kind == kSb ? 0u : 1u;
    if (ea & align) return false;
    if (load) {
        if (!kv::hot::load_fast_ok(ea) || g_psx_load_delay <= 0 || g_psx_poll_proof != 0) return false;
        // The cycles ram_load_scoreboard will leave, worked out before anything moves.
        const uint32_t cur = kv::hot::sb_index(cpu->load_dest);
        const uint32_t p = cur == rt ? 0 : cur;
        const uint32_t own = cpu->load_scoreboard[cpu->load_inflight_reg & 0x1F] != 0 ? 0 : 1;
        const uint32_t cost = (p & 0x20) ? 7u : 5u;
        uint32_t b = g_psx_cyc_batch, limit = g_psx_cyc_batch_limit;
        if (!(kv::hot::batch_open_plain() && b <= 0xFFFFFFFFu - 8) &&
            !(charge_stays_batched(own, b, limit) && charge_stays_batched(cost, b, limit)))
            return false;
        const uint32_t mask = (1u << rs) & ~1u;
        uint32_t v;
        if (kind == kLw) {
            v = timed_load<uint32_t>(cpu, ea, rt, mask);
        } else {
            const uint32_t h = timed_load<uint16_t>(cpu, ea, rt, mask);
            v = kind == kLh ? static_cast<uint32_t>(static_cast<int16_t>(h)) : h;
        }
        g[rt] = v;
        g[0] = 0;
        return true;
    }
    const uint32_t v = g[rt];
    const bool direct = kind == kSw   ? kv::hot::store_lands_direct<4>(cpu, ea, v)
                        : kind == kSh ? kv::hot::store_lands_direct<2>(cpu, ea, v & 0xFFFFu)
                                      : kv::hot::store_lands_direct<1>(cpu, ea, v & 0xFFu);
    if (!direct) return false;
    if (kAtRest)
        cycle_step_at_rest(cpu, dc);
    else
        cycle_step_decoded<true>(cpu, dc);
    g_debug_last_store_pc = pc;
    ++g_guest_store_count;
    uint8_t* ram = g_psx_ram_fast + (ea & 0x1FFFFFu);
    if (kind == kSw)
        std::memcpy(ram, &v, 4);
    else if (kind == kSh)
        std::memcpy(ram, &v, 2);  // little-endian: the low half
    else
        *ram = static_cast<uint8_t>(v);
    g[0] = 0;
    return true;
}

// A run of register-only steps and RAM loads and stores; after a load the load state takes two
// general steps to come to rest again.
uint32_t memory_run(CPUState* cpu, uint32_t pc, uint32_t max) {
    if (!plain_steps_allowed()) return 0;
    const uint64_t budget = std::min<uint64_t>(max, plain_steps_before_deadline());
    uint32_t n = 0, settle = 2;
    for (; n < budget; ++n, pc += 4) {
        const uint32_t w = ram_word_at(pc & 0x1FFFFFFFu);
        if (settle == 0) {
            if (plain_step<true>(cpu, pc, w)) continue;
            if (!memory_step<true>(cpu, pc, w)) break;
        } else {
            if (plain_step(cpu, pc, w)) {
                --settle;
                continue;
            }
            if (!memory_step<false>(cpu, pc, w)) break;
            --settle;
        }
        if (f_op(w) < 0x28) settle = 2;  // a load
    }
    return n;
}

PSX_HOT_INLINE bool step_alu_plain(CPUState* cpu, uint32_t pc, uint32_t w, uint32_t* next) {
    if (!plain_steps_allowed() || plain_steps_before_deadline() == 0 || !plain_step(cpu, pc, w)) return false;
    *next = pc + 4;
    return true;
}

}  // namespace

extern "C" {

uint32_t fetch_word(uint32_t phys) { return ram_word_at(phys); }

void exec_delay_slot(CPUState* cpu, uint32_t pc) { run_delay_slot(cpu, pc); }

int exec_one_fetched(CPUState* cpu, uint32_t pc, uint32_t w, uint32_t* next) {
    if (PSX_HOT_LIKELY(step_alu_plain(cpu, pc, w, next))) return 0;
    return step_any(cpu, pc, w, next);
}

uint32_t exec_plain_run(CPUState* cpu, uint32_t pc, uint32_t max) {
    if (!plain_steps_allowed()) return 0;
    const uint64_t budget = std::min<uint64_t>(max, plain_steps_before_deadline());
    uint32_t n = 0;
    for (; n < budget && n < 2; ++n, pc += 4)
        if (!plain_step(cpu, pc, ram_word_at(pc & 0x1FFFFFFFu))) return n;
    for (; n < budget; ++n, pc += 4)
        if (!plain_step<true>(cpu, pc, ram_word_at(pc & 0x1FFFFFFFu))) break;
    return n;
}

int exec_run_fetched(CPUState* cpu, uint32_t pc, uint32_t max, uint32_t* ran, uint32_t* next) {
    const uint32_t n = memory_run(cpu, pc, max);
    *ran = n;
    pc += 4 * n;
    // The run has already tried the short step for this one.
    return step_any(cpu, pc, ram_word_at(pc & 0x1FFFFFFFu), next);
}

int ws_cull_bltz_site(uint32_t pc) { return cull_verdict(s_ws.bltz, pc, true); }
int ws_cull_site(uint32_t pc) { return cull_verdict(s_ws.cull, pc, false); }

int parity_host_frame(void) { return static_cast<int>(static_cast<uint32_t>(s_frame_count)); }
uint64_t parity_host_cycle(void) { return psx_get_cycle_count(); }

void interp_reset(void) {
    g_unsupported_seen = 0;
    g_unsupported_pc = g_unsupported_insn = 0;
    g_unsupported_reason = nullptr;
    s_ld_pend_armed = s_ld_pend_age = 0;
    s_ld_pend_rt = s_ld_pend_val = 0;
    decoded_flush();
    std::memset(&s_ws, 0, sizeof s_ws);
}

void interp_init(void) {}
int interp_step(CPUState*) { return 0; }
int interp_run(CPUState*, uint32_t) { return 0; }
int interp_hit_breakpoint(uint32_t) { return 0; }
uint32_t interp_break_add(uint32_t) { return 0xFFFFFFFFu; }
int interp_break_remove(uint32_t) { return 0; }
void interp_break_clear_all(void) {}
void interp_trace_enable(int) {}
uint32_t interp_trace_count(void) { return 0; }
int interp_trace_get(uint32_t, uint32_t*, uint32_t*) { return 0; }

}  // extern "C"
