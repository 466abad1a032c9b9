// Precise geometry shadows: the GTE pushes the unrounded position of every projected vertex,
// the instruction hooks carry shadows along with the words the guest moves, and the GPU asks
// for the precise position of each vertex word it draws.
#include "runtime/gpu/pgxp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/gpu/gte_precision.h"

namespace {

// Carries sub-pixel positions alongside the integer words the guest moves about. Positions enter
// through pgxp_gte_push_sxy, follow their words through the load, store, ALU and cop2 hooks, and
// leave through pgxp_get_precise_vertex, which tries the RAM shadow, then the geometry grid, then
// settles for the integer position. Everything shares s_pgxp: a record counts only while its
// generation equals gen, and its integer copy is compared with the live word before a precise half
// is used. The hooks do nothing until pgxp_set_enabled has succeeded, nor while a suppression is
// open. The state is plain memory without locks, so calls must not overlap.
constexpr uint32_t kRamWords = 0x80000;  // 2 MiB of guest RAM
constexpr uint32_t kScratchWords = 256;  // 1 KiB of scratchpad
constexpr unsigned kHi = 32, kLo = 33;

// Zero-filled records carry generation 0 while gen starts at 1, so a fresh machine holds no
// current record and needs no setup pass.
struct PgxpMachine {
    PGXPValue* ram = nullptr;  // allocated on first enable, kept for the process
    PGXPValue scratch[kScratchWords] = {};
    PGXPValue gpr[34] = {};  // r0..r31, HI, LO
    PGXPValue gte[32] = {};
    // Must not rest at 0, the generation of cleared records and of shadows dropped one by one;
    // new_generation skips it on wrap-around.
    uint32_t gen = 1;
    bool enabled = false;
    // Nesting depth, not a flag: tracking resumes only when the outermost suppression ends.
    int suppress = 0;
    bool deferred_invalidate = false;
    bool cpu_mode = false;
    float tolerance = 0.5f;
};

PgxpMachine s_pgxp;
// Each lookup ends in exactly one of shadow_hits, correction_hits or fallbacks, so those three add
// up to lookups. The reject counters record why a candidate was dropped on the way.
PGXPStats s_stats;

inline bool current(const PGXPValue& v) { return v.generation == s_pgxp.gen; }

inline PGXPValue integer_only(uint32_t value) { return PGXPValue{0, 0, 0, 0, value, s_pgxp.gen}; }

// The shadow of a guest word, or null for addresses outside RAM and the scratchpad.
PGXPValue* word_shadow(uint32_t addr) {
    // Dropping the top three address bits makes the cached, uncached and user views of a word
    // share one shadow. The first 8 MiB then repeat the 2 MiB of RAM: 0x80200004 gives index 1,
    // the same as 0x00000004. The two low bits fall away in the index, so byte and halfword
    // addresses find their containing word.
    const uint32_t phys = addr & 0x1FFFFFFFu;
    if (phys < 0x800000u) return s_pgxp.ram ? &s_pgxp.ram[(addr >> 2) & (kRamWords - 1)] : nullptr;
    if ((phys & 0x1FFFFC00u) == 0x1F800000u) return &s_pgxp.scratch[(addr >> 2) & (kScratchWords - 1)];
    return nullptr;
}

// A shadow copied onward with the integer word v: a half whose integer differs loses its
// precise value (and the depth with it).
inline PGXPValue validated(PGXPValue s, uint32_t v) {
    // Example: a record for 0x00100020 copied with the word 0x00100021 loses x and z but keeps y,
    // since only the low half changed. Depth belongs to the whole vertex, so either mismatch
    // removes it.
    if ((s.value ^ v) & 0xFFFFu) s.flags &= uint16_t(~(PGXP_VALID_X | PGXP_VALID_Z));
    if ((s.value ^ v) & 0xFFFF0000u) s.flags &= uint16_t(~(PGXP_VALID_Y | PGXP_VALID_Z));
    s.value = v;
    return s;
}

// The source shadow when current (validated against v), else an integer-only record.
inline PGXPValue carried(const PGXPValue& src, uint32_t v) { return current(src) ? validated(src, v) : integer_only(v); }

inline int32_t high_half_16_16(uint32_t v) { return int32_t(v & 0xFFFF0000u); }
// Screen coordinates are signed, so the low half is sign-extended before it becomes the integer
// part: 0xFFF0 gives 0xFFF00000, which is -16.0. The shift is done unsigned to stay clear of
// shifting a negative number.
inline int32_t low_half_16_16(uint32_t v) { return int32_t(uint32_t(int16_t(v)) << 16); }

// Empties all shadows in constant time by making their generation old. While suppressed the
// request is only noted, so gen stays fixed for the whole region and several requests become one
// bump when it ends.
void new_generation() {
    if (s_pgxp.suppress > 0) {
        s_pgxp.deferred_invalidate = true;
        return;
    }
    // After 2^32 bumps the counter returns to values that old records may still carry. Everything
    // is wiped at that point, otherwise a long-dead record would look current again.
    if (++s_pgxp.gen == 0) {
        if (s_pgxp.ram) std::memset(s_pgxp.ram, 0, sizeof(PGXPValue) * kRamWords);
        std::memset(s_pgxp.scratch, 0, sizeof s_pgxp.scratch);
        std::memset(s_pgxp.gpr, 0, sizeof s_pgxp.gpr);
        std::memset(s_pgxp.gte, 0, sizeof s_pgxp.gte);
        s_pgxp.gen = 1;
    }
}

// Has to run after every change to enabled or suppress, because the hooks look only at the
// resulting flag.
inline void update_active() { g_pgxp_active = s_pgxp.enabled && s_pgxp.suppress == 0 ? 1 : 0; }

inline uint32_t f_op(uint32_t w) { return w >> 26; }
inline uint32_t f_rs(uint32_t w) { return (w >> 21) & 31; }
inline uint32_t f_rt(uint32_t w) { return (w >> 16) & 31; }
inline uint32_t f_rd(uint32_t w) { return (w >> 11) & 31; }
inline uint32_t f_fn(uint32_t w) { return w & 63; }

// A move keeps whatever halves still match the result. Register 0 is skipped here and in the other
// register writers, so its shadow never becomes current and reads as integer-only.
void move_into(unsigned dst, const PGXPValue& src, uint32_t result) {
    if (dst != 0) s_pgxp.gpr[dst] = carried(src, result);
}

// SLL/SRL/SRA (and the variable forms) by exactly 16 move one precise half to the other.
void shift16(unsigned dst, unsigned src_reg, bool left, uint32_t result) {
    const PGXPValue& src = s_pgxp.gpr[src_reg];
    if (!current(src)) {
        s_pgxp.gpr[dst] = integer_only(result);
        return;
    }
    PGXPValue r = integer_only(result);
    // The low half becomes zero, which is exact, so x is valid at 0 even if the source had no
    // precise x. For example, x = 5.25 shifted left by 16 turns into y = 5.25 with x = 0. Depth is
    // not carried over.
    if (left) {
        r.x = 0;
        r.y = src.x;
        r.flags = uint16_t(PGXP_VALID_X | ((src.flags & PGXP_VALID_X) ? PGXP_VALID_Y : 0));
    } else {
        // The vacated high half is pure zero or sign fill, so its integer value taken from the
        // result is already exact and y is always marked valid.
        r.x = src.y;
        r.y = high_half_16_16(result);
        r.flags = uint16_t(PGXP_VALID_Y | ((src.flags & PGXP_VALID_Y) ? PGXP_VALID_X : 0));
    }
    s_pgxp.gpr[dst] = r;
}

// One half of an operand for arithmetic: its precise value when valid, else its integer.
inline int32_t half_of(const PGXPValue& s, uint32_t v, bool high, bool* precise) {
    const uint16_t flag = high ? PGXP_VALID_Y : PGXP_VALID_X;
    // The recorded integer half must equal the operand the instruction really used. The flag
    // behind precise is only ever set, never cleared, so a caller can pass the same one for both
    // operands and learn whether either was precise.
    if (current(s) && (s.flags & flag) && !((s.value ^ v) & (high ? 0xFFFF0000u : 0xFFFFu))) {
        *precise = true;
        return high ? s.y : s.x;
    }
    return high ? high_half_16_16(v) : low_half_16_16(v);
}

// ADD/ADDU/SUB/SUBU without a carry out of the low half: both halves add up separately.
void add_sub(unsigned dst, unsigned rs, unsigned rt, uint32_t a, uint32_t b, bool sub, uint32_t result) {
    // A carry or borrow would change the high half by one and break the half-by-half sum. For
    // 0x00010005 + 0x00020003 the low halves give 8 and the high halves 3, independently;
    // 0x0001FFFF + 1 carries, so the result is kept as an integer only.
    const bool carry = sub ? (a & 0xFFFFu) < (b & 0xFFFFu) : (a & 0xFFFFu) + (b & 0xFFFFu) > 0xFFFFu;
    if (carry) {
        s_pgxp.gpr[dst] = integer_only(result);
        return;
    }
    PGXPValue r = integer_only(result);
    bool px = false, py = false;
    const int32_t ax = half_of(s_pgxp.gpr[rs], a, false, &px), bx = half_of(s_pgxp.gpr[rt], b, false, &px);
    const int32_t ay = half_of(s_pgxp.gpr[rs], a, true, &py), by = half_of(s_pgxp.gpr[rt], b, true, &py);
    // One precise operand is enough: the other contributes its integer half, as when a whole-pixel
    // offset is added to a projected vertex. The sums go through uint32_t so that overflow wraps
    // instead of being undefined.
    if (px) {
        r.x = int32_t(sub ? uint32_t(ax) - uint32_t(bx) : uint32_t(ax) + uint32_t(bx));
        r.flags |= PGXP_VALID_X;
    }
    if (py) {
        r.y = int32_t(sub ? uint32_t(ay) - uint32_t(by) : uint32_t(ay) + uint32_t(by));
        r.flags |= PGXP_VALID_Y;
    }
    s_pgxp.gpr[dst] = r;
}

// OR of two values without common bits: x from the operand with the low half, y from the one
// with the high half.
void or_pack(unsigned dst, unsigned rs, unsigned rt, uint32_t a, uint32_t b, uint32_t result) {
    if (a & b) {
        s_pgxp.gpr[dst] = integer_only(result);
        return;
    }
    PGXPValue r = integer_only(result);
    // Packing 0x00120000 with 0x00000034 takes y from the first operand and x from the second. If
    // both operands have bits in the same half, the chosen one no longer equals that half of the
    // result and the tests below leave it imprecise.
    const bool low_from_a = (a & 0xFFFFu) != 0, high_from_a = (a & 0xFFFF0000u) != 0;
    const PGXPValue& lo = s_pgxp.gpr[low_from_a ? rs : rt];
    const PGXPValue& hi = s_pgxp.gpr[high_from_a ? rs : rt];
    if (current(lo) && (lo.flags & PGXP_VALID_X) && !((lo.value ^ result) & 0xFFFFu)) {
        r.x = lo.x;
        r.flags |= PGXP_VALID_X;
    }
    if (current(hi) && (hi.flags & PGXP_VALID_Y) && !((hi.value ^ result) & 0xFFFF0000u)) {
        r.y = hi.y;
        r.flags |= PGXP_VALID_Y;
    }
    s_pgxp.gpr[dst] = r;
}

void special_alu(uint32_t w, uint32_t result, uint32_t a, uint32_t b) {
    const uint32_t fn = f_fn(w), rs = f_rs(w), rt = f_rt(w), rd = f_rd(w);
    const bool cpu = s_pgxp.cpu_mode;
    switch (fn) {
    // Handled ahead of the rd test, since these two name their target by the function code and
    // leave rd at 0.
    case 0x11:  // MTHI
    case 0x13:  // MTLO
    {
        const unsigned dst = fn == 0x11 ? kHi : kLo;
        s_pgxp.gpr[dst] = cpu ? carried(s_pgxp.gpr[rs], result) : integer_only(result);
        return;
    }
    default: break;
    }
    if (rd == 0) return;
    switch (fn) {
    case 0x10:  // MFHI
    case 0x12:  // MFLO
        s_pgxp.gpr[rd] = cpu ? carried(s_pgxp.gpr[fn == 0x10 ? kHi : kLo], result) : integer_only(result);
        return;
    case 0x20:
    case 0x21:
    case 0x25:
        // Adding or ORing with r0 is the usual register move, so it is followed even when CPU mode
        // is off. With both sources r0 the record comes out integer-only.
        if (rs == 0 || rt == 0) {
            move_into(rd, s_pgxp.gpr[rs == 0 ? rt : rs], result);
            return;
        }
        if (!cpu) break;
        if (fn == 0x25)
            or_pack(rd, rs, rt, a, b, result);
        else
            add_sub(rd, rs, rt, a, b, false, result);
        return;
    case 0x22:
    case 0x23:
        if (!cpu) break;
        add_sub(rd, rs, rt, a, b, true, result);
        return;
    case 0x00:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x06:
    case 0x07: {
        // The immediate shifts hold their amount in instruction bits 6 to 10, the variable ones
        // take the low five bits of b. Amounts other than 16 would mix the two coordinates and end
        // as integer-only.
        const uint32_t amount = fn < 4 ? (w >> 6) & 31 : b & 31;
        if (!cpu || amount != 16) break;
        shift16(rd, rt, fn == 0x00 || fn == 0x04, result);
        return;
    }
    default: break;
    }
    // Every case that breaks out arrives here. The target must be overwritten even when nothing
    // precise is known, or the register would keep the shadow of its previous content.
    s_pgxp.gpr[rd] = integer_only(result);
}

void immediate_alu(uint32_t w, uint32_t result, uint32_t a) {
    const uint32_t op = f_op(w), rs = f_rs(w), rt = f_rt(w);
    if (rt == 0) return;
    const uint32_t imm = w & 0xFFFFu;
    const bool cpu = s_pgxp.cpu_mode;
    const PGXPValue& src = s_pgxp.gpr[rs];
    switch (op) {
    case 0x08:
    case 0x09:  // ADDI, ADDIU
        if (imm == 0) {
            move_into(rt, src, result);
            return;
        }
        if (cpu && (a & 0xFFFFu) + imm <= 0xFFFFu && current(src)) {
            PGXPValue r = integer_only(result);
            if ((src.flags & PGXP_VALID_X) && !((src.value ^ a) & 0xFFFFu)) {
                // The immediate is in whole pixels, so it is sign-extended and placed in the
                // integer part: an immediate of 5 adds 0x50000 and leaves the fraction alone.
                r.x = int32_t(uint32_t(src.x) + (uint32_t(int32_t(int16_t(imm))) << 16));
                r.flags |= PGXP_VALID_X;
            }
            if ((src.flags & PGXP_VALID_Y) && !((src.value ^ a) & 0xFFFF0000u)) {
                r.y = src.y;
                r.flags |= PGXP_VALID_Y;
            }
            s_pgxp.gpr[rt] = r;
            return;
        }
        break;
    case 0x0D:  // ORI
        if (imm == 0) {
            move_into(rt, src, result);
            return;
        }
        // With an empty low half in a, ORI simply inserts the immediate there, so x is an exact
        // whole number. After a LUI this completes a constant vertex with both halves valid.
        if (cpu && (a & 0xFFFFu) == 0) {
            PGXPValue r = integer_only(result);
            r.x = low_half_16_16(imm);
            r.flags = PGXP_VALID_X;
            if (current(src) && (src.flags & PGXP_VALID_Y) && !((src.value ^ a) & 0xFFFF0000u)) {
                r.y = src.y;
                r.flags |= PGXP_VALID_Y;
            }
            s_pgxp.gpr[rt] = r;
            return;
        }
        break;
    case 0x0F: {  // LUI
        PGXPValue r = integer_only(result);
        r.y = high_half_16_16(result);
        // A constant is exact in both halves: y is the immediate and x stays 0.
        r.flags = PGXP_VALID_X | PGXP_VALID_Y;
        s_pgxp.gpr[rt] = r;
        return;
    }
    default: break;
    }
    s_pgxp.gpr[rt] = integer_only(result);
}

}  // namespace

extern "C" {

int g_pgxp_active = 0;

// Returns whether tracking is active, so enabling inside a suppression yields 0 although
// pgxp_enabled reports 1. The RAM shadow survives a later disable and is reused.
int pgxp_set_enabled(int on) {
    const bool want = on != 0;
    if (want && !s_pgxp.ram) {
        s_pgxp.ram = static_cast<PGXPValue*>(std::calloc(kRamWords, sizeof(PGXPValue)));
        if (!s_pgxp.ram) {
            std::fprintf(stderr, "kelvaroth: cannot allocate the precise-geometry RAM shadow (%zu bytes); "
                                 "precise geometry stays off\n",
                         size_t(kRamWords) * sizeof(PGXPValue));
            s_pgxp.enabled = false;
            update_active();
            return 0;
        }
    }
    // Words moved while tracking was off left no trace in the shadows, so a real change of state
    // drops them all. Repeating the current setting keeps them.
    if (want != s_pgxp.enabled) {
        s_pgxp.enabled = want;
        new_generation();
    }
    update_active();
    return g_pgxp_active;
}

int pgxp_enabled(void) { return s_pgxp.enabled ? 1 : 0; }
void pgxp_set_cpu_mode(int on) { s_pgxp.cpu_mode = on != 0; }
int pgxp_cpu_mode(void) { return s_pgxp.cpu_mode ? 1 : 0; }
void pgxp_set_tolerance(float tolerance) { s_pgxp.tolerance = tolerance; }
float pgxp_tolerance(void) { return s_pgxp.tolerance; }

void pgxp_get_stats(PGXPStats* out) {
    if (out) *out = s_stats;
}

void pgxp_invalidate_all(void) { new_generation(); }

void pgxp_suppress_begin(void) {
    ++s_pgxp.suppress;
    update_active();
}

void pgxp_suppress_end(void) {
    // An end without a matching begin is ignored, which keeps the depth from going negative.
    if (s_pgxp.suppress == 0) return;
    // The depth must reach 0 before new_generation is called, since it would otherwise just defer
    // the request again.
    if (--s_pgxp.suppress == 0 && s_pgxp.deferred_invalidate) {
        s_pgxp.deferred_invalidate = false;
        new_generation();
    }
    update_active();
}

// ---- instruction hooks ----

void psx_pgxp_load(CPUState*, uint32_t instr, uint32_t addr, uint32_t value) {
    if (!g_pgxp_active) return;
    const uint32_t rt = f_rt(instr);
    if (rt == 0) return;
    const PGXPValue* m = word_shadow(addr);
    switch (f_op(instr)) {
    case 0x23:  // LW
        if (m && current(*m)) {
            s_pgxp.gpr[rt] = validated(*m, value);
            return;
        }
        break;
    case 0x21:
    case 0x25: {  // LH, LHU
        // A halfword load fills the high half with zeros or sign bits, which is exact, so y is
        // valid from the start. The precise value of the addressed half, whichever it is, lands in
        // x, and only if memory's recorded half equals the loaded one.
        PGXPValue r = integer_only(value);
        r.y = high_half_16_16(value);
        r.flags = PGXP_VALID_Y;
        if (m && current(*m)) {
            const bool high = addr & 2;
            const uint16_t flag = high ? PGXP_VALID_Y : PGXP_VALID_X;
            const uint16_t half = uint16_t(high ? m->value >> 16 : m->value);
            if ((m->flags & flag) && half == uint16_t(value)) {
                r.x = high ? m->y : m->x;
                r.flags |= PGXP_VALID_X;
            }
        }
        s_pgxp.gpr[rt] = r;
        return;
    }
    default: break;
    }
    // Byte and unaligned loads end here, as do LW from words without a current shadow.
    s_pgxp.gpr[rt] = integer_only(value);
}

void psx_pgxp_store(CPUState*, uint32_t instr, uint32_t addr, uint32_t value) {
    if (!g_pgxp_active) return;
    PGXPValue* m = word_shadow(addr);
    if (!m) return;
    const uint32_t rt = f_rt(instr);
    const PGXPValue& r = s_pgxp.gpr[rt];
    switch (f_op(instr)) {
    case 0x2B:  // SW
        *m = rt != 0 && current(r) ? validated(r, value) : integer_only(value);
        return;
    case 0x29: {  // SH
        // A stale record is restarted with an integer of 0 and no valid flags, so its old half
        // cannot pass as precise. Two halfword stores, at offsets 0 and 2, then rebuild a full
        // vertex whose integer equals the stored word.
        if (!current(*m)) *m = integer_only(0);
        const bool high = addr & 2;
        const uint32_t half = value & 0xFFFFu;
        m->value = high ? (m->value & 0xFFFFu) | half << 16 : (m->value & 0xFFFF0000u) | half;
        m->flags &= uint16_t(~((high ? PGXP_VALID_Y : PGXP_VALID_X) | PGXP_VALID_Z));
        // The register's low half is what SH writes, so its x feeds either y or x of the word,
        // depending on address bit 1.
        if (rt != 0 && current(r) && (r.flags & PGXP_VALID_X) && (r.value & 0xFFFFu) == half) {
            if (high)
                m->y = r.x;
            else
                m->x = r.x;
            m->flags |= high ? PGXP_VALID_Y : PGXP_VALID_X;
        }
        return;
    }
    case 0x28:  // SB
        if (current(*m)) {
            // Bytes are little-endian: offsets 0 and 1 belong to x, 2 and 3 to y. Only the touched
            // half loses its precise value; the integer is patched so that the other half still
            // matches later.
            const uint32_t shift = (addr & 3) * 8;
            m->value = (m->value & ~(0xFFu << shift)) | (value & 0xFFu) << shift;
            m->flags &= uint16_t(~((shift < 16 ? PGXP_VALID_X : PGXP_VALID_Y) | PGXP_VALID_Z));
        }
        return;
    default:  // SWL, SWR
        // Generation 0 is never current, so this drops the one word without touching others.
        m->generation = 0;
        return;
    }
}

void psx_pgxp_cop2(CPUState*, uint32_t instr, uint32_t value, uint32_t addr) {
    if (!g_pgxp_active) return;
    const uint32_t rt = f_rt(instr);
    switch (f_op(instr)) {
    case 0x12: {
        const uint32_t rd = f_rd(instr);
        switch (f_rs(instr)) {
        case 0:  // MFC2
            if (rt != 0) s_pgxp.gpr[rt] = carried(s_pgxp.gte[rd], value);
            return;
        case 2:  // CFC2
            if (rt != 0) s_pgxp.gpr[rt] = integer_only(value);
            return;
        case 4:  // MTC2; SXY2 and SXYP mirror each other
            s_pgxp.gte[rd] = carried(s_pgxp.gpr[rt], value);
            // 29 - rd swaps 14 and 15, keeping both names of the newest vertex equal.
            if (rd == 14 || rd == 15) s_pgxp.gte[29 - rd] = s_pgxp.gte[rd];
            return;
        default: return;  // CTC2
        }
    }
    case 0x32: {  // LWC2
        const PGXPValue* m = word_shadow(addr);
        s_pgxp.gte[rt] = m ? carried(*m, value) : integer_only(value);
        if (rt == 14 || rt == 15) s_pgxp.gte[29 - rt] = s_pgxp.gte[rt];
        return;
    }
    case 0x3A: {  // SWC2
        PGXPValue* m = word_shadow(addr);
        if (m) *m = carried(s_pgxp.gte[rt], value);
        return;
    }
    default: return;
    }
}

void psx_pgxp_alu(CPUState*, uint32_t instr, uint32_t result, uint32_t a, uint32_t b) {
    if (!g_pgxp_active) return;
    if (f_op(instr) == 0)
        special_alu(instr, result, a, b);
    else
        immediate_alu(instr, result, a);
}

void psx_pgxp_muldiv(CPUState*, uint32_t, uint32_t hi, uint32_t lo) {
    if (!g_pgxp_active) return;
    // Multiplication and division results are not followed, and replacing both records stops an
    // earlier MTHI or MTLO position from outliving its value.
    s_pgxp.gpr[kHi] = integer_only(hi);
    s_pgxp.gpr[kLo] = integer_only(lo);
}

// ---- GTE side ----

void pgxp_gte_push_sxy(int32_t x, int32_t y, int32_t z, uint32_t sxy) {
    if (!g_pgxp_active) return;
    PGXPValue* g = s_pgxp.gte;
    // Shifts oldest first, as each slot is overwritten by its newer neighbour. Registers 12 to 14
    // hold the last three vertices and 15 mirrors the newest; flags 7 add the depth bit to the 3
    // for x and y when z is non-zero.
    g[12] = g[13];
    g[13] = g[14];
    g[14] = PGXPValue{x, y, int16_t(z), uint16_t(z != 0 ? 7 : 3), sxy, s_pgxp.gen};
    g[15] = g[14];
    ++s_stats.sxy_pushes;
}

void pgxp_gte_reg_written(uint32_t reg, uint32_t value) {
    if (!g_pgxp_active || reg >= 32) return;
    s_pgxp.gte[reg] = integer_only(value);
}

// Index 0 to 3 means GTE registers 12 to 15, so 2 and 3 are both the newest vertex after a push.
// The outputs stay untouched when 0 is returned.
int pgxp_get_gte_sxy(int i, int32_t* x, int32_t* y) {
    if (i < 0 || i > 3) return 0;
    const PGXPValue& v = s_pgxp.gte[12 + i];
    if (!current(v) || (v.flags & (PGXP_VALID_X | PGXP_VALID_Y)) != (PGXP_VALID_X | PGXP_VALID_Y)) return 0;
    if (x) *x = v.x;
    if (y) *y = v.y;
    return 1;
}

int pgxp_get_gte_sxy_checked(int i, uint32_t value, int check, int32_t* x, int32_t* y) {
    if (i < 0 || i > 3) return 0;
    if (check && s_pgxp.gte[12 + i].value != value) return 0;
    return pgxp_get_gte_sxy(i, x, y);
}

void pgxp_store_gte_reg(uint32_t addr, uint32_t reg) {
    if (!g_pgxp_active || reg >= 32) return;
    PGXPValue* m = word_shadow(addr);
    // Without a current register record the word's shadow stays as it was; readers compare its
    // integer with the live word before believing it.
    if (!m || !current(s_pgxp.gte[reg])) return;
    *m = s_pgxp.gte[reg];
    ++s_stats.gte_stores;
}

int pgxp_load_precise_word(uint32_t addr, uint32_t value, int32_t* x, int32_t* y, int32_t* z) {
    // Tests enabled rather than the active flag, so reads still work inside a suppression.
    if (!s_pgxp.enabled) return 0;
    const PGXPValue* m = word_shadow(addr);
    if (!m || !current(*m) || m->value != value) return 0;
    if ((m->flags & (PGXP_VALID_X | PGXP_VALID_Y)) != (PGXP_VALID_X | PGXP_VALID_Y)) return 0;
    const bool zv = m->flags & PGXP_VALID_Z;
    if (x) *x = m->x;
    if (y) *y = m->y;
    if (z) *z = zv ? m->z : 0;
    // A return of 0 may still come with x and y filled in: both halves were good but no usable
    // depth was recorded.
    return zv && m->z != 0;
}

// ---- GPU side ----

int pgxp_get_precise_vertex(uint32_t addr, uint32_t word, int32_t ix, int32_t iy, int32_t* x, int32_t* y,
                            int32_t* z) {
    ++s_stats.lookups;
    int source = 0;
    int32_t px = 0, py = 0, pz = 0;
    if (addr != 0xFFFFFFFFu && s_pgxp.enabled) {
        const PGXPValue* m = word_shadow(addr);
        if (m && current(*m) && (m->flags & (PGXP_VALID_X | PGXP_VALID_Y))) {
            if ((m->flags & (PGXP_VALID_X | PGXP_VALID_Y)) == (PGXP_VALID_X | PGXP_VALID_Y) && m->value == word) {
                px = m->x;
                py = m->y;
                pz = (m->flags & PGXP_VALID_Z) ? m->z : 0;
                source = 2;
            } else {
                // An incomplete or mismatching shadow is counted, yet the search continues with
                // the geometry grid.
                ++s_stats.shadow_rejects;
            }
        }
    }
    if (source == 0 && gte_geometry_correction_lookup(word, &px, &py)) source = 1;
    // The arithmetic shift rounds down, so -1.25 has the integer part -2. A candidate that
    // disagrees with the integer vertex is dropped, whichever source supplied it.
    if (source != 0 && ((px >> 16) != ix || (py >> 16) != iy)) {
        ++s_stats.integer_mismatches;
        source = 0;
    }
    if (source != 0 && s_pgxp.tolerance >= 0.0f) {
        // Integer parts already agree, so these are fractions from 0 up to just under 1. At the
        // default tolerance of 0.5, 10.25 passes and 10.75 sends the vertex back to its integer
        // position.
        const float fx = float(px - ix * 65536) / 65536.0f, fy = float(py - iy * 65536) / 65536.0f;
        if (fx > s_pgxp.tolerance || fy > s_pgxp.tolerance) {
            ++s_stats.tolerance_rejects;
            source = 0;
        }
    }
    if (source == 0) {
        ++s_stats.fallbacks;
        *x = ix * 65536;
        *y = iy * 65536;
        *z = 0;
        return 0;
    }
    ++(source == 2 ? s_stats.shadow_hits : s_stats.correction_hits);
    if (pz != 0) ++s_stats.depth_hits;
    *x = px;
    *y = py;
    *z = pz;
    return source;
}

// The casts erase the signatures, so the compiler cannot notice when an entry's order or
// parameters stop matching what the overlays expect.
void* const pgxp_hooks_table[5] = {
    reinterpret_cast<void*>(&psx_pgxp_load), reinterpret_cast<void*>(&psx_pgxp_store),
    reinterpret_cast<void*>(&psx_pgxp_alu), reinterpret_cast<void*>(&psx_pgxp_muldiv),
    reinterpret_cast<void*>(&psx_pgxp_cop2),
};

// ---- test hooks ----

void pgxp_test_seed_gte_sxy(int i, uint32_t value, int32_t x, int32_t y, int32_t z, int current_gen) {
    if (i < 0 || i > 3) return;
    s_pgxp.gte[12 + i] =
        PGXPValue{x, y, int16_t(z), uint16_t(z != 0 ? 7 : 3), value, current_gen ? s_pgxp.gen : 0u};
}

int pgxp_test_get_gte_sxy(int i, int32_t* x, int32_t* y, int32_t* z, uint32_t* value) {
    if (i < 0 || i > 3) return 0;
    const PGXPValue& v = s_pgxp.gte[12 + i];
    if (x) *x = v.x;
    if (y) *y = v.y;
    if (z) *z = v.z;
    if (value) *value = v.value;
    return current(v) ? 1 : 0;
}

uint32_t pgxp_test_generation(void) { return s_pgxp.gen; }
// Leaves the records alone; setting 0xFFFFFFFF makes the next bump take the wrap-around path.
void pgxp_test_set_generation(uint32_t generation) { s_pgxp.gen = generation; }
int pgxp_test_suppress_depth(void) { return s_pgxp.suppress; }
int pgxp_test_active(void) { return g_pgxp_active; }
const PGXPValue* pgxp_test_gpr(unsigned reg) { return reg < 34 ? &s_pgxp.gpr[reg] : nullptr; }
const PGXPValue* pgxp_test_word(uint32_t addr) { return word_shadow(addr); }

}  // extern "C"
