// Instruction cache model.
#include "runtime/core/icache.h"

#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "runtime/core/clock.h"
#include "runtime/core/hot.h"

extern "C" {

uint32_t g_psx_icache_tv[PSX_ICACHE_WORDS];
int32_t g_psx_icache_active = -1;
int32_t s_icache_shadow_state = 0;
static uint32_t s_icache_shadow_entry[PSX_ICACHE_WORDS];
static uint32_t s_icache_shadow_live[PSX_ICACHE_WORDS];
static int s_icache_enabled = -1;

int psx_icache_enabled(void) {
    if (s_icache_enabled < 0) {
        s_icache_enabled = kv::switch_on(kv::Switch::Icache) ? 1 : 0;
    }
    return s_icache_enabled;
}

void psx_icache_reset(void) {
    g_psx_icache_active = psx_icache_enabled();
    // 1 can never be a word-aligned fetch address: every entry invalid.
    for (uint32_t& t : g_psx_icache_tv) t = 1;
}

void psx_icache_reset_all(void) {
    s_icache_enabled = -1;
    psx_icache_reset();
    g_psx_icache_active = -1;
    s_icache_shadow_state = 0;
    std::memset(s_icache_shadow_entry, 0, sizeof s_icache_shadow_entry);
    std::memset(s_icache_shadow_live, 0, sizeof s_icache_shadow_live);
}

void psx_icache_fetch_miss(CPUState* cpu, uint32_t a) {
    if (g_ls_replay_active && s_icache_shadow_state != 2) return;
    if (g_psx_icache_active < 0) g_psx_icache_active = psx_icache_enabled();
    if (g_psx_icache_active == 0) return;
    const uint32_t idx = (a >> 2) & 0x3FFu;
    if (g_psx_icache_tv[idx] == a) return;

    // The stream stalls, so a load in flight has landed.
    cpu->load_scoreboard[cpu->load_inflight_reg & 0x1F] = 0;
    cpu->load_inflight_reg = 0;

    uint32_t cost = 4;
    if (a < 0xA0000000u) {
        const uint32_t base = a & 0xFFFFFFF0u;
        const uint32_t k = (a >> 2) & 3u;
        uint32_t* line = &g_psx_icache_tv[((a >> 4) & 0xFFu) * 4];
        for (uint32_t w = 0; w < 4; ++w) line[w] = base + 4 * w + 2;  // invalid
        for (uint32_t w = k; w < 4; ++w) line[w] = base + 4 * w;      // filled from the miss on
        cost = 3 + (4 - k);
    }
    kv::hot::advance_cycles(cost);
}

void psx_icache_fetch(CPUState* cpu, uint32_t addr) { psx_icache_fetch_miss(cpu, addr); }
void psx_icache_fetch_fn(CPUState* cpu, uint32_t addr) { psx_icache_fetch_miss(cpu, addr); }

int psx_icache_shadow_record_begin(void) {
    if (s_icache_shadow_state != 0) return 0;
    std::memcpy(s_icache_shadow_entry, g_psx_icache_tv, sizeof g_psx_icache_tv);
    s_icache_shadow_state = 1;
    return 1;
}

int psx_icache_shadow_replay_begin(void) {
    if (s_icache_shadow_state != 1) return 0;
    std::memcpy(s_icache_shadow_live, g_psx_icache_tv, sizeof g_psx_icache_tv);
    std::memcpy(g_psx_icache_tv, s_icache_shadow_entry, sizeof g_psx_icache_tv);
    s_icache_shadow_state = 2;
    return 1;
}

void psx_icache_shadow_replay_end(void) {
    if (s_icache_shadow_state != 2) return;
    std::memcpy(g_psx_icache_tv, s_icache_shadow_live, sizeof g_psx_icache_tv);
    s_icache_shadow_state = 0;
}

void psx_icache_shadow_abort(void) {
    if (s_icache_shadow_state == 2) std::memcpy(g_psx_icache_tv, s_icache_shadow_live, sizeof g_psx_icache_tv);
    s_icache_shadow_state = 0;
}

}  // extern "C"
