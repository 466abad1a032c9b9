// Memory access timing and load delay.
#include "runtime/core/mem_timing.h"

#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/clock.h"
#include "runtime/core/dma.h"
#include "runtime/core/hot.h"
#include "runtime/core/memory.h"


extern "C" {

int g_psx_load_delay = -1;
int g_psx_mmio_wait = -1;
int g_psx_poll_proof = -1;
uint8_t* g_psx_ram_fast = nullptr;

// The first call reads the switch and later calls use the cached answer, so a changed setting
// shows only after mem_timing_reset.
int psx_load_delay_enabled(void) {
    if (g_psx_load_delay < 0) g_psx_load_delay = (kv::switch_on(kv::Switch::LoadDelay) ? 1 : 0);
    return g_psx_load_delay;
}

int psx_mmio_wait_enabled(void) {
    if (g_psx_mmio_wait < 0) g_psx_mmio_wait = (kv::switch_on(kv::Switch::MmioWait) ? 1 : 0);
    return g_psx_mmio_wait;
}

int psx_poll_proof_count(void) {
    if (g_psx_poll_proof < 0) {
        int64_t n = kv::switch_int(kv::Switch::PollProof);
        // A negative count must not reach the cache, where it would mean "not read yet" and cause
        // a new read on each call. The upper clamp keeps the cast to int from turning negative.
        if (n < 0) n = 0;
        if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;
        g_psx_poll_proof = static_cast<int>(n);
    }
    return g_psx_poll_proof;
}

void mem_timing_reset(void) {
    g_psx_load_delay = -1;
    g_psx_mmio_wait = -1;
    g_psx_poll_proof = -1;
}

// The pointer is null until this has run; psx_cyc_load_byte indexes it directly on its fast path.
uint8_t* psx_ram_fast_bind(void) {
    g_psx_ram_fast = memory_get_ram_ptr();
    return g_psx_ram_fast;
}

}  // extern "C"

namespace {

// Wait states of the I/O page, per word from 0x1F801000 to 0x1F802FFF; two codes stand for
// the widths that depend on the access size.
constexpr uint8_t kWaitSpu = 0xFF;    // 36 for words, else 16
constexpr uint8_t kWaitDrive = 0xFE;  // 6 per byte
constexpr uint32_t kIoWords = 0x2000u / 4;

// The real waits returned here are 0 or 1, so they can't collide with the two codes.
constexpr uint8_t io_wait_rule(uint32_t p) {
    if ((p & 0x1F803C00u) == 0x1F801C00u) return kWaitSpu;
    if ((p & 0x1F803FF0u) == 0x1F801800u) return kWaitDrive;
    if (p < 0x1F801024u) return 1;
    if (p >= 0x1F801040u && p <= 0x1F80105Fu) return 1;
    if (p >= 0x1F801070u && p <= 0x1F801077u) return 1;
    if (p >= 0x1F801080u && p <= 0x1F8010FFu) return 1;
    if (p >= 0x1F801100u && p <= 0x1F80113Fu) return 1;
    if (p >= 0x1F801810u && p <= 0x1F801817u) return 1;
    if (p >= 0x1F801820u && p <= 0x1F801827u) return 1;
    return 0;
}

// Filled at compile time. Address 0x1F801074 has offset 0x74, so it uses entry 29, which holds 1.
struct IoWaitTable {
    uint8_t w[kIoWords];
    constexpr IoWaitTable() : w{} {
        for (uint32_t i = 0; i < kIoWords; ++i) w[i] = io_wait_rule(0x1F801000u + 4 * i);
    }
};

// Every rule's bounds fall on word boundaries, so one entry per word is exact.
constexpr IoWaitTable kIoWait{};

}  // namespace

extern "C" {

int psx_mem_wait_states(uint32_t p, uint32_t size) {
    if ((p & 0x1FFFFC00u) == 0x1F800000u) return -1;
    if (p < 0x800000u) return 3;
    // Addresses below the page wrap to huge values, so the one comparison rejects both sides:
    // 0x1F800FFC gives 0xFFFFFFFC.
    const uint32_t io = p - 0x1F801000u;
    if (io >= 0x2000u) return 0;  // BIOS, expansion and everything else outside the I/O page
    // The switch governs I/O waits only; RAM and scratchpad were answered above.
    if (!psx_mmio_wait_enabled()) return 0;
    const uint8_t w = kIoWait.w[io >> 2];
    if (w == kWaitSpu) return size == 4 ? 36 : 16;
    if (w == kWaitDrive) return static_cast<int>(6 * size);
    return w;
}

void psx_cyc_readmem(CPUState* cpu, uint32_t phys, uint32_t size, uint32_t base, uint32_t dest) {
    // A memory read ends the overlap of the previous load.
    cpu->load_scoreboard[cpu->load_inflight_reg & 0x1F] = 0;
    cpu->load_inflight_reg = 0;
    const uint8_t d = static_cast<uint8_t>(kv::hot::sb_index(dest));
    int wait = psx_mem_wait_states(phys, size);
    if (wait < 0) {
        cpu->load_latency = 0;
        cpu->load_dest = d;
        return;
    }
    // A RAM load has wait 3, so base 2 stores a latency of 5. The 2 cycles added when bit 5 of
    // load_prev_dest is set are charged to the clock but left out of that latency: 5 or 7 cycles
    // pass.
    const uint32_t cost = static_cast<uint32_t>(wait) + base;
    cpu->load_latency = cost;
    kv::hot::advance_cycles(cost + ((cpu->load_prev_dest & 0x20) ? 2 : 0));
    cpu->load_dest = d;
    if (phys < 0x800000u) {
        // These extra cycles also stay out of load_latency, and a replay is not charged for them.
        int n = psx_poll_proof_count();
        if (n > 0 && !g_ls_replay_active) kv::hot::advance_cycles(static_cast<uint32_t>(n));
    }
}

void psx_cyc_load_timing(CPUState* cpu, uint32_t addr, uint32_t size, uint32_t rt, uint32_t mask) {
    if (!psx_load_delay_enabled()) return;
    kv::hot::own_cycle(cpu);
    kv::hot::clear_named(cpu, mask & ~1u);
    uint32_t cur = kv::hot::sb_index(cpu->load_dest);
    // A new load into the register still pending sends the old latency to slot 0. With cur 8 and
    // rt 9, slot 8 gets the latency and becomes load_prev_dest; if load_inflight_reg was 0 it
    // becomes 8, and psx_cyc_readmem then clears slot 8 again.
    uint32_t prev = (rt == cur) ? 0 : cur;
    cpu->load_scoreboard[prev] = static_cast<uint8_t>(cpu->load_latency);
    cpu->load_prev_dest = static_cast<uint8_t>(prev);
    cpu->load_inflight_reg = static_cast<uint8_t>(cpu->load_inflight_reg | (prev & 31));
    // 32 stands for no pending register while the cycles advance; psx_cyc_readmem records rt on
    // both of its paths.
    cpu->load_dest = 32;
    psx_cyc_readmem(cpu, addr & 0x1FFFFFFFu, size, 2, rt);
}

// The cycles are charged before the value is fetched. With the load-delay switch off the read
// still happens, untimed.
uint32_t psx_cyc_load_word_slow(CPUState* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
    psx_cyc_load_timing(cpu, addr, 4, rt, mask);
    return psx_read_word(addr);
}

uint16_t psx_cyc_load_half_slow(CPUState* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
    psx_cyc_load_timing(cpu, addr, 2, rt, mask);
    return psx_read_half(addr);
}

void psx_cyc_load_word_timing_only(CPUState* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
    psx_cyc_load_timing(cpu, addr, 4, rt, mask);
}

// Whether a load must go through the bus instead of reading RAM directly.
static bool needs_bus(uint32_t addr) {
    // Reading RAM directly would slip past recording, replay, the shard notes and the read watch,
    // so any of these forces the bus, as do a running DMA and addresses outside the RAM mirrors.
    return g_ls_replay_active || g_ls_mode != 0 || (addr & 0x1F800000u) != 0 || addr >= 0xC0000000u ||
           g_ds_recording || g_ram_read_watch_active || g_dma_exec_depth > 0;
}

uint8_t psx_cyc_load_byte(CPUState* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
    // Inside a translated function, as word loads: the timing goes into the open batch.
    if (kv::hot::ram_load_plain(addr)) {
        const kv::hot::RamLoadCycles c = kv::hot::ram_load_scoreboard(cpu, rt, mask);
        g_psx_cyc_batch += c.own + c.cost;
        return g_psx_ram_fast[addr & 0x1FFFFFu];
    }
    return psx_cyc_load_byte_slow(cpu, addr, rt, mask);
}

uint8_t psx_cyc_load_byte_slow(CPUState* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
    psx_cyc_load_timing(cpu, addr, 1, rt, mask);
    if (needs_bus(addr)) return psx_read_byte(addr);
    return kv::hot::ram()[addr & 0x1FFFFFu];
}

// Calls psx_cyc_readmem directly, so it is charged even with the load-delay switch off. Base 1
// makes a RAM read cost 4 before extras, and destination 32 leaves no general register waiting.
uint32_t psx_cyc_lwc2_read(CPUState* cpu, uint32_t addr) {
    psx_cyc_readmem(cpu, addr & 0x1FFFFFFFu, 4, 1, 32);
    const uint32_t off = addr & 0x1FFFFFu;
    // A word starting past 0x1FFFFC would run off the end of RAM; the bus path wraps it instead.
    if (needs_bus(addr) || off > 0x1FFFFCu) return psx_read_word(addr);
    uint32_t v;
    std::memcpy(&v, kv::hot::ram() + off, 4);
    return v;
}

}  // extern "C"
