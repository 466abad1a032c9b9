// Multiply/divide and GTE timing, unaligned loads and stores.
#include "runtime/core/stalls.h"

#include "runtime/core/clock.h"
#include "runtime/core/hot.h"

extern "C" {

// Keeps multiply/divide and GTE busy time as absolute cycle numbers in the CPU state. The set
// functions store the cycle at which a result is ready, and the stall functions compare it with
// psx_cycle_count and advance the clock over what remains. The four unaligned helpers go through
// the aligned word that holds the address and merge it with a register or with memory.
const uint8_t PSX_MULT_TAB24[24] = {14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14,
                                    10, 10, 10, 10, 10, 10, 10, 10, 10, 7,  7,  7};

const uint8_t PSX_GTE_LAT_M1[64] = {
    // 0x00-0x0F
    0, 14, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 5, 0, 0, 0,
    // 0x10-0x1F
    7, 7, 7, 18, 12, 0, 43, 0, 0, 0, 0, 16, 10, 0, 13, 0,
    // 0x20-0x2F
    29, 0, 0, 0, 0, 0, 0, 0, 4, 7, 16, 0, 0, 4, 4, 0,
    // 0x30-0x3F
    22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 38};

// The OR with 0x400 caps the leading-zero count at 21, so clz never sees 0.
uint32_t psx_mult_latency_s(int32_t rs) {
    // The XOR turns a negative operand into its complement, so small magnitudes of either sign are
    // fast: -1 folds to 0, the OR gives a count of 21 and 7 cycles, while 0x800 gives a count of
    // 20 and 10 cycles.
    uint32_t folded = static_cast<uint32_t>(rs ^ (rs >> 31)) | 0x400u;
    return PSX_MULT_TAB24[__builtin_clz(folded)];
}

uint32_t psx_mult_latency_u(uint32_t rs) { return PSX_MULT_TAB24[__builtin_clz(rs | 0x400u)]; }

uint64_t psx_muldiv_set(CPUState* cpu, uint32_t latency) {
    cpu->muldiv_ready_cycle = psx_cycle_count + latency;
    return cpu->muldiv_ready_cycle;
}

void psx_muldiv_stall(CPUState* cpu) {
    const uint64_t ready = cpu->muldiv_ready_cycle;
    const uint64_t now = psx_cycle_count;
    if (ready <= now) return;
    if (ready == now + 1) {
        cpu->muldiv_ready_cycle = now;  // a one-cycle remainder is absorbed
        return;
    }
    const uint32_t d = static_cast<uint32_t>(ready - now);
    // The wait also uses up the credit of the load in flight, stopping at 0 so the byte cannot
    // wrap: a credit of 5 becomes 2 after 3 cycles and 0 after 9.
    uint8_t& credit = cpu->load_scoreboard[cpu->load_inflight_reg & 0x1F];
    credit = d >= credit ? 0 : static_cast<uint8_t>(credit - d);
    kv::hot::advance_cycles(d);
}

uint32_t psx_gte_cmd_latency(uint32_t command) { return PSX_GTE_LAT_M1[command & 0x3Fu]; }

void psx_gte_stall(CPUState* cpu) {
    const uint64_t now = psx_cycle_count;
    if (cpu->gte_ready_cycle > now) kv::hot::advance_cycles(static_cast<uint32_t>(cpu->gte_ready_cycle - now));
}

void psx_gte_set(CPUState* cpu, uint32_t latency) {
    // Waiting first queues this command behind a busy one, so the clock must be read again
    // afterwards: at cycle 100 with ready 110 and latency 7, the new ready cycle is 117.
    psx_gte_stall(cpu);
    cpu->gte_ready_cycle = psx_cycle_count + latency;
}

void psx_gte_read(CPUState* cpu, uint32_t dest) {
    const uint64_t now = psx_cycle_count;
    if (cpu->gte_ready_cycle > now) {
        const uint32_t d = static_cast<uint32_t>(cpu->gte_ready_cycle - now);
        cpu->load_latency = d;
        kv::hot::advance_cycles(d);
    } else {
        cpu->load_latency = 0;
    }
    cpu->load_dest = static_cast<uint8_t>(kv::hot::sb_index(dest));
}

// With w = 0x44332211 and old = 0xAABBCCDD, offset 1 gives 0x2211CCDD.
uint32_t psx_lwl(CPUState* cpu, uint32_t addr, uint32_t old, uint32_t dest, uint32_t mask) {
    const uint32_t w = kv::hot::load_word(cpu, addr & ~3u, dest, mask);
    switch (addr & 3u) {
        case 0: return (w << 24) | (old & 0x00FFFFFFu);
        case 1: return (w << 16) | (old & 0x0000FFFFu);
        case 2: return (w << 8) | (old & 0x000000FFu);
        default: return w;
    }
}

// With the same values as in psx_lwl, offset 1 gives 0xAA443322.
uint32_t psx_lwr(CPUState* cpu, uint32_t addr, uint32_t old, uint32_t dest, uint32_t mask) {
    const uint32_t w = kv::hot::load_word(cpu, addr & ~3u, dest, mask);
    switch (addr & 3u) {
        case 0: return w;
        case 1: return (w >> 8) | (old & 0xFF000000u);
        case 2: return (w >> 16) | (old & 0xFFFF0000u);
        default: return (w >> 24) | (old & 0xFFFFFF00u);
    }
}

void psx_swl(CPUState* cpu, uint32_t addr, uint32_t v) {
    const uint32_t a = addr & ~3u;
    // Bytes outside the store must survive, hence the read before the write.
    const uint32_t m = cpu->read_word(a);
    uint32_t r;
    switch (addr & 3u) {
        case 0: r = (m & 0xFFFFFF00u) | (v >> 24); break;
        case 1: r = (m & 0xFFFF0000u) | (v >> 16); break;
        case 2: r = (m & 0xFF000000u) | (v >> 8); break;
        default: r = v; break;
    }
    cpu->write_word(a, r);
}

void psx_swr(CPUState* cpu, uint32_t addr, uint32_t v) {
    const uint32_t a = addr & ~3u;
    const uint32_t m = cpu->read_word(a);
    uint32_t r;
    switch (addr & 3u) {
        case 0: r = v; break;
        case 1: r = (m & 0x000000FFu) | (v << 8); break;
        case 2: r = (m & 0x0000FFFFu) | (v << 16); break;
        default: r = (m & 0x00FFFFFFu) | (v << 24); break;
    }
    cpu->write_word(a, r);
}

}  // extern "C"
