#include "netplay/rollback/rbe_digest.h"

#include <cstdlib>
#include <cstring>

#include "config/crc32.h"
#include "runtime/core/clock.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/icache.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/timers.h"
#include "runtime/gpu/gpu_services.h"
#include "savestate/boot_state.h"

namespace {

uint32_t crc_of(const uint32_t* values, int n) { return crc32_compute(values, uint64_t(n) * 4); }

struct SnapUser {
    const CPUState* save_cpu;
    CPUState* load_cpu;
    uint32_t bios, entry;
};

int save_hook(void* user, uint32_t, uint8_t** out, size_t* size) {
    const SnapUser* u = static_cast<const SnapUser*>(user);
    return boot_state_save_buffer_raw(u->save_cpu, u->bios, u->entry, out, size);
}

int load_hook(void* user, uint32_t, const uint8_t* blob, size_t size) {
    const SnapUser* u = static_cast<const SnapUser*>(user);
    return boot_state_load_buffer(blob, size, u->bios, u->entry, u->load_cpu);
}

}  // namespace

extern "C" {

void netplay_core_digest_parts(const CPUState* cpu, CoreDigestParts* out) {
    if (!out) return;
    *out = CoreDigestParts{};
    if (!cpu) return;
    uint32_t c = 0xFFFFFFFFu;
    c = crc32_update(c, cpu->gpr, sizeof cpu->gpr);
    c = crc32_update(c, &cpu->pc, 4);
    c = crc32_update(c, &cpu->hi, 4);
    c = crc32_update(c, &cpu->lo, 4);
    c = crc32_update(c, &cpu->cop0[12], 4);
    c = crc32_update(c, &cpu->cop0[13], 4);
    c = crc32_update(c, &cpu->cop0[14], 4);
    // The GTE registers as the guest reads them: the core keeps some derived ones lazily, and a
    // loaded state holds them worked out.
    CPUState view = *cpu;
    uint32_t gte[64];
    for (uint32_t i = 0; i < 32; ++i) {
        gte[i] = gte_read_data(&view, i);
        gte[32 + i] = gte_read_ctrl(&view, i);
    }
    c = crc32_update(c, gte, sizeof gte);
    out->cpu = ~c;

    const uint64_t cycles = psx_cycle_count;
    const uint32_t since = interrupts_get_cycles_since_vblank();
    c = 0xFFFFFFFFu;
    c = crc32_update(c, &cycles, 8);
    c = crc32_update(c, &i_stat, 4);
    c = crc32_update(c, &i_mask, 4);
    c = crc32_update(c, &since, 4);
    c = crc32_update(c, g_psx_icache_tv, sizeof g_psx_icache_tv);
    out->clk = ~c;

    uint16_t counters[3], targets[3];
    uint32_t modes[3], toggles[3], rem[3];
    timers_get_snapshot(counters, modes, targets, toggles, rem);
    c = 0xFFFFFFFFu;
    c = crc32_update(c, counters, sizeof counters);
    c = crc32_update(c, modes, sizeof modes);
    c = crc32_update(c, targets, sizeof targets);
    c = crc32_update(c, toggles, sizeof toggles);
    c = crc32_update(c, rem, sizeof rem);
    out->tim = ~c;

    const uint8_t* ram = memory_get_ram_ptr();
    out->ram = ram ? crc32_compute(ram, PSX_RAM_SIZE) : 0;

    const uint32_t words = dirty_ram_get_bitmap_word_count();
    if (words) {
        c = 0xFFFFFFFFu;
        for (uint32_t i = 0; i < words; ++i) {
            const uint32_t w = dirty_ram_get_bitmap_word(i);
            c = crc32_update(c, &w, 4);
        }
        out->dirty = ~c;
    }
    const uint32_t parts[5] = {out->cpu, out->clk, out->tim, out->ram, out->dirty};
    out->core = crc_of(parts, 5);
}

uint32_t netplay_core_digest(const CPUState* cpu) {
    CoreDigestParts p;
    netplay_core_digest_parts(cpu, &p);
    return p.core;
}

int netplay_snap_ring_save(RbeSnapRing* ring, uint32_t tick, const CPUState* cpu, uint32_t bios_checksum,
                           uint32_t entry) {
    if (!ring || !cpu) return 0;
    SnapUser u{cpu, nullptr, bios_checksum, entry};
    const RbeSnapHooks hooks{&u, save_hook, load_hook};
    return rbe_snap_ring_save(ring, tick, &hooks);
}

int netplay_snap_ring_load(RbeSnapRing* ring, uint32_t tick, CPUState* cpu, uint32_t bios_checksum, uint32_t entry) {
    if (!ring || !cpu) return 0;
    SnapUser u{nullptr, cpu, bios_checksum, entry};
    const RbeSnapHooks hooks{&u, save_hook, load_hook};
    return rbe_snap_ring_load(ring, tick, &hooks);
}

}  // extern "C"
