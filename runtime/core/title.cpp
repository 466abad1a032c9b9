// The title's hooks: the store filters (stores its kernel and game make that would undo a
// state the machine depends on once the game runs) and the recognition of its backdrop
// routine for the widescreen layer.
#include "runtime/core/title.h"

#include "config/switches.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/memory.h"

namespace kv::title {
namespace {

int s_card_evcb_protect = -1;  // -1 until PSX_KELP_CARD_EVCB_PROTECT has been read

// The switch is read on the first call only and the answer kept, so a later change goes unseen
// until reset_switches runs.
bool card_evcb_protect_on() {
    if (s_card_evcb_protect < 0) s_card_evcb_protect = kv::switch_on(kv::Switch::KelpCardEvcbProtect) ? 1 : 0;
    return s_card_evcb_protect == 1;
}

bool is_low_word_filter_pc(uint32_t pc) {
    for (uint32_t f : kLowWordStorePcs)
        if (pc == f) return true;
    return false;
}

// A RAM word, wrapping at the end of RAM as the bus does.
uint32_t ram_word(uint32_t off) {
    const uint8_t* ram = memory_get_ram_ptr();
    uint32_t v = 0;
    // Each byte address is masked on its own, so a word may straddle the end; this wraps correctly
    // only while PSX_RAM_SIZE is a power of two.
    for (uint32_t i = 0; i < 4; ++i) v |= uint32_t(ram[(off + i) & (PSX_RAM_SIZE - 1)]) << (8 * i);
    return v;
}

// The store that would set an already-signalled memory-card event block back to waiting.
bool card_event_rearm_store(uint32_t off, uint32_t value) {
    if (value != 0x2000u || g_debug_last_store_pc != kCardEventRearmStorePc) return false;
    // off is the second of four consecutive words. The bounds keep off - 4 from going below zero
    // and the fourth word inside RAM: the highest aligned off, 0x1FFFF4, puts it at 0x1FFFFC.
    if (off < 4 || off > 0x1FFFF7u) return false;
    if (!card_evcb_protect_on() || !fntrace_is_game_started()) return false;
    // This reads the status still in RAM, so the filter has to run before the store lands.
    const uint32_t status = ram_word(off);
    const uint32_t before = ram_word(off - 4);
    const uint32_t spec = ram_word(off + 4);
    const uint32_t mode = ram_word(off + 8);
    const bool spec_ok = spec == 4 || spec == 0x100 || spec == 0x200 || spec == 0x2000 || spec == 0x8000;
    return status == 0x4000u && before == 0xF0000011u && mode == 0x2000u && spec_ok;
}

}  // namespace

// True means the store matches a filter. g_debug_last_store_pc must already hold the address of
// the store being judged.
bool drops_store(uint32_t off, uint32_t value) {
    if (off <= 15 && fntrace_is_game_started()) {
        if (g_debug_last_store_pc == kLowScratchStorePc) return true;
        if (off == 0 && is_low_word_filter_pc(g_debug_last_store_pc)) return true;
    }
    return value == 0x2000u && card_event_rearm_store(off, value);
}

void reset_switches() { s_card_evcb_protect = -1; }

// ---- the backdrop routine ----

namespace {

uint32_t f_op(uint32_t w) { return w >> 26; }
uint32_t f_rs(uint32_t w) { return (w >> 21) & 31; }
uint32_t f_rt(uint32_t w) { return (w >> 16) & 31; }
uint32_t f_rd(uint32_t w) { return (w >> 11) & 31; }
uint32_t f_sa(uint32_t w) { return (w >> 6) & 31; }
uint32_t f_fn(uint32_t w) { return w & 63; }
uint32_t f_uimm(uint32_t w) { return w & 0xFFFFu; }

// MIPS jumps and branches: opcodes 1 to 7, plus JR and JALR under opcode 0.
bool is_control(uint32_t w) {
    const uint32_t o = f_op(w);
    if (o >= 1 && o <= 7) return true;
    return o == 0 && (f_fn(w) == 8 || f_fn(w) == 9);
}

// index counts words from the start of the scanned array; param is the size of the edge offset
// without its sign, the same for both adds of a pair.
struct BackdropSite {
    uint32_t index;
    int8_t kind;
    int16_t param;
};

// Finds the divide-by-ten of the routine's halfword and the two adds of its quotient: the
// first add copies it, the second adds the edge offset; both become sites.
uint32_t find_backdrop_sites(const uint32_t* w, uint32_t n, BackdropSite* out) {
    uint32_t count = 0;
    auto add = [&](uint32_t index, int8_t kind, int16_t param) {
        for (uint32_t i = 0; i < count; ++i)
            if (out[i].index == index) return;
        // The limit of 32 is the room callers must provide in out; further sites are dropped.
        if (count < 32) out[count++] = BackdropSite{index, kind, param};
    };
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t m = w[i];
        // A MULT whose operands are two different registers, since one must hold the constant and
        // the other the halfword.
        if (f_op(m) != 0 || f_fn(m) != 0x18 || f_rs(m) == f_rt(m)) continue;
        bool found = false;
        // Either operand may hold the constant, so both orders are tried.
        for (int pair = 0; pair < 2 && !found; ++pair) {
            const uint32_t a = pair == 0 ? f_rs(m) : f_rt(m);
            const uint32_t b = pair == 0 ? f_rt(m) : f_rs(m);
            bool lui = false, ori = false, lh = false;
            for (uint32_t j = i >= 32 ? i - 32 : 0; j < i; ++j) {
                const uint32_t x = w[j];
                // LUI and ORI together build 0x66666667, the usual multiplier for signed division
                // by 10 and its multiples.
                if (f_op(x) == 15 && f_rt(x) == a && f_uimm(x) == 0x6666u) lui = true;
                if (f_op(x) == 13 && f_rs(x) == a && f_rt(x) == a && f_uimm(x) == 0x6667u) ori = true;
                if ((f_op(x) == 0x21 || f_op(x) == 0x25) && f_rt(x) == b && f_uimm(x) == kBackdropHalfOffset)
                    lh = true;
            }
            found = lui && ori && lh;
        }
        if (!found) continue;
        int quotient = -1, tracked = -1;
        uint32_t sra = 0;
        for (uint32_t k = i + 1; k < n && k <= i + 16; ++k) {
            const uint32_t x = w[k];
            if (is_control(x)) break;
            if (f_op(x) == 0 && f_fn(x) == 0x10) quotient = static_cast<int>(f_rd(x));
            // MFHI followed by an arithmetic shift of 5 yields the halfword over 80: 800 gives a
            // high word of 320, then 10.
            if (quotient >= 0 && f_op(x) == 0 && f_fn(x) == 3 && static_cast<int>(f_rt(x)) == quotient &&
                f_sa(x) == 5) {
                tracked = static_cast<int>(f_rd(x));
                sra = k;
                break;
            }
        }
        if (tracked < 0) continue;
        int first = -1, first_rd = -1, second = -1;
        int32_t imm = 0;
        for (uint32_t k = sra + 1; k < n && k <= sra + 8; ++k) {
            const uint32_t x = w[k];
            const int rs = static_cast<int>(f_rs(x)), rt = static_cast<int>(f_rt(x));
            if (f_op(x) == 0 && (f_fn(x) == 0x21 || f_fn(x) == 0x25)) {
                // An ADDU or OR with register zero is a plain copy; if several come before the
                // immediate add, the last one counts.
                if ((rs == tracked && rt == 0) || (rt == tracked && rs == 0)) {
                    first = static_cast<int>(k);
                    first_rd = static_cast<int>(f_rd(x));
                } else if (f_fn(x) == 0x21 && rs != 0 && rt != 0 && (rs == tracked || rt == tracked)) {
                    // Other sums and differences move the quotient on, so the search follows their
                    // destination register.
                    tracked = static_cast<int>(f_rd(x));
                }
            } else if (f_op(x) == 0 && f_fn(x) == 0x23 && (rs == tracked || rt == tracked)) {
                tracked = static_cast<int>(f_rd(x));
            } else if ((f_op(x) == 8 || f_op(x) == 9) && (rs == tracked || (first >= 0 && rs == first_rd))) {
                second = static_cast<int>(k);
                imm = static_cast<int16_t>(x & 0xFFFFu);
                break;
            }
        }
        // The copy must precede the immediate add, and a zero offset would leave no distance
        // between the edges.
        if (first < 0 || second < 0 || imm == 0) continue;
        const int16_t mag = static_cast<int16_t>(imm < 0 ? -imm : imm);
        // Kind 2 goes to the copy when the offset is negative, otherwise to the immediate add:
        // -320 gives kinds 2 and 1, both with param 320.
        add(static_cast<uint32_t>(first), imm <= 0 ? 2 : 1, mag);
        add(static_cast<uint32_t>(second), imm > 0 ? 2 : 1, mag);
    }
    return count;
}

}  // namespace

// Rescans all the words on each call; returns 0 with *param at 0 when the word at index self is no
// site.
int backdrop_site(const uint32_t* words, uint32_t count, uint32_t self, int16_t* param) {
    BackdropSite sites[32];
    const uint32_t n = find_backdrop_sites(words, count, sites);
    int kind = 0;
    *param = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (sites[i].index == self) {
            kind = sites[i].kind;
            *param = sites[i].param;
        }
    return kind;
}

// Takes the guest registers as they stand, so the result means something only while they hold the
// routine's values.
BackdropState backdrop_state(CPUState* cpu) {
    const uint32_t* g = cpu->gpr;
    BackdropState s{};
    const int32_t n = static_cast<int16_t>(g[kBackdropCountReg] & 0xFFFFu);
    s.count = static_cast<uint32_t>(n);
    // Reads the aligned word and shifts by 16 when the halfword is its upper half.
    s.camera = static_cast<uint16_t>(cpu->read_word(kCameraX & ~3u) >> ((kCameraX & 2) * 8));
    s.object = g[kBackdropObjectReg];
    s.object_state = cpu->read_byte(s.object + 3);
    s.table = g[kBackdropTableReg];
    // The count is signed, so 0xFFFF is -1 and gets no extent. For 3, the word at table + 12 is
    // taken as an offset from table, and 1024 is added.
    if (n >= 1 && n <= 256) {
        s.has_extent = true;
        s.table_end = s.table + cpu->read_word(s.table + 4u * static_cast<uint32_t>(n)) + 1024;
    }
    return s;
}

}  // namespace kv::title
