/*
 * Reduces the live machine to CRCs that can be compared between peers, and saves and restores
 * whole machine states by tick. Each device digest writes that device's snapshot section into a
 * scratch buffer and hashes it; the combined digests then hash the resulting CRCs in a fixed
 * order. A saved state has two halves: the blob in the ring, and side data in a static map under
 * the same ring and tick. Restoring therefore takes two calls, netplay_snap_ring_load and then
 * netplay_snap_ring_resume_state. The buffers, map and counters are shared statics without
 * locking, so calls must not overlap.
 */
#include "netplay/rollback/rbe_digest.h"

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/crc32.h"
#include "runtime/core/clock.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/icache.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/resume_timing.h"
#include "runtime/core/dma.h"
#include "runtime/core/timers.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/mdec_services.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/spu.h"
#include "runtime/spu/spu_services.h"
#include "config/switches.h"
#include "savestate/boot_state.h"

namespace {

// What a snapshot leaves out but the run it was taken from went on with: the timing state and
// the CD audio queued for the sound processor. Kept per ring entry, dropped with it.
struct SnapSide {
    PsxResumeTiming timing;
    std::vector<int16_t> cd;
};
// Keyed by ring address as well as tick, so several rings can share the map. The address is only
// compared here, which is why a ring's entries must be forgotten before another ring can take over
// its address.
std::map<std::pair<const RbeSnapRing*, uint32_t>, SnapSide> s_side;

void side_prune(const RbeSnapRing* ring) {
    // Asks the ring about each of its side entries instead of tracking evictions; erase returns
    // the next valid iterator, so the walk survives removals.
    for (auto it = s_side.begin(); it != s_side.end();)
        it = it->first.first == ring && !rbe_snap_ring_has(ring, it->first.second) ? s_side.erase(it) : std::next(it);
}

uint32_t crc_of(const uint32_t* values, int n) { return crc32_compute(values, uint64_t(n) * 4); }

// Context passed through the ring's untyped user pointer; the save hook reads save_cpu and the
// load hook fills load_cpu.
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

// Running totals since the process started, over all rings; the averages are these sums divided by
// n.
struct SnapTele {
    uint32_t n;
    double ms, bytes;
    uint64_t dirty, incr;
};
SnapTele s_tele;

// Grow-only scratch buffers, one per section kind, kept for the life of the process. A buffer
// that cannot grow gives null, and the digest over it is 0.
struct Scratch {
    uint8_t* p;
    size_t n;
};
Scratch s_cd_buf, s_gpu_buf, s_sio_buf, s_sio_parts_buf, s_shared_buf;

// The result of realloc goes to q first, so a failure leaves the old buffer and its size valid.
// Growing may move the buffer, and s_shared_buf serves several sections, so a caller must finish
// hashing before the next grow of the same buffer.
uint8_t* grow(Scratch& buf, size_t n) {
    if (buf.n < n) {
        void* q = std::realloc(buf.p, n);
        if (!q) return nullptr;
        buf.p = static_cast<uint8_t*>(q);
        buf.n = n;
    }
    return buf.p;
}

// Chains the values in list order, so reordering a caller's list changes the digest and peers
// would no longer match.
uint32_t crc_values(std::initializer_list<uint32_t> v) {
    uint32_t c = 0xFFFFFFFFu;
    for (uint32_t x : v) c = crc32_update(c, &x, 4);
    return ~c;
}

// 1 when the SPU RAM stays out of the SPU digest (decided once).
bool spu_regs_only() {
    // -1 means not yet decided. Only the exact text "1" turns the mode on. It changes what
    // netplay_spu_digest covers, so peers compare equal only if they use the same setting.
    static int on = -1;
    if (on < 0) {
        const char* v = kv::switch_text(kv::Switch::RbSpuDigRegsOnly);
        on = v && v[0] == '1' && v[1] == 0 ? 1 : 0;
        if (on) std::fprintf(stderr, "kelvaroth: rb SPU digest REGS-ONLY (PSX_RB_SPU_DIG_REGS_ONLY=1 \xE2\x80\x94 skip SPU RAM in spu/aux)\n");
    }
    return on == 1;
}

uint32_t spu_section_crc() {
    uint8_t* b = grow(s_shared_buf, SPU_SNAPSHOT_BYTES);
    if (!b) return 0;
    spu_snapshot_write(b);
    return crc32_compute(b, SPU_SNAPSHOT_BYTES);
}

uint32_t mdec_section_crc() {
    const uint32_t n = mdec_snapshot_bytes();
    if (!n) return 0;
    uint8_t* b = grow(s_shared_buf, n);
    if (!b) return 0;
    mdec_snapshot_write(b);
    return crc32_compute(b, n);
}

}  // namespace

extern "C" {

uint32_t netplay_av_digest(void) {
    uint8_t* b = grow(s_gpu_buf, GPU_SNAPSHOT_BYTES);
    if (!b) return 0;
    gpu_snapshot_write(b);
    uint32_t c = crc32_update(0xFFFFFFFFu, b, GPU_SNAPSHOT_BYTES);
    // VRAM is 1024 by 512 pixels of 2 bytes, 1 MiB in all. Without a VRAM pointer the digest
    // covers the GPU section alone.
    if (const uint16_t* vram = gpu_get_vram_ptr()) c = crc32_update(c, vram, 1024u * 512u * 2u);
    return ~c;
}

uint32_t netplay_cdrom_digest(void) {
    uint8_t* b = grow(s_cd_buf, CDROM_SNAPSHOT_BYTES);
    if (!b) return 0;
    cdrom_snapshot_write(b);
    return crc32_compute(b, CDROM_SNAPSHOT_BYTES);
}

uint32_t netplay_spu_regs_digest(void) { return spu_section_crc(); }

uint32_t netplay_spu_digest(void) {
    const bool regs_only = spu_regs_only();
    const uint32_t s = spu_section_crc();
    // The section's CRC is fed in as four bytes ahead of the RAM. Even in registers-only mode the
    // result is thus a CRC of a CRC and not the value netplay_spu_regs_digest returns.
    uint32_t c = crc32_update(0xFFFFFFFFu, &s, 4);
    const uint8_t* ram = spu_get_ram_ptr();
    if (ram && !regs_only) c = crc32_update(c, ram, spu_get_ram_bytes());
    return ~c;
}

uint32_t netplay_mdec_digest(void) { return mdec_section_crc(); }

uint32_t netplay_aux_digest(void) {
    const uint32_t spu = netplay_spu_digest();
    return crc_values({spu, mdec_section_crc()});
}

uint32_t netplay_spad_digest(void) {
    const uint8_t* sp = memory_get_scratchpad_ptr();
    return sp ? crc32_compute(sp, 1024) : 0;
}

uint32_t netplay_dma_digest(void) {
    uint8_t* b = grow(s_shared_buf, DMA_SNAPSHOT_BYTES);
    if (!b) return 0;
    dma_snapshot_write(b);
    return crc32_compute(b, DMA_SNAPSHOT_BYTES);
}

uint32_t netplay_sio_digest(void) {
    const uint32_t n = sio_snapshot_bytes();
    if (!n) return 0;
    uint8_t* b = grow(s_sio_buf, n);
    if (!b) return 0;
    sio_snapshot_write(b);
    uint32_t ends[5] = {};
    sio_snapshot_section_ends(ends);
    // The tail (interrupt latch, rumble) is host feedback, not game state.
    if (ends[4] == n && ends[3] <= n) return crc32_compute(b, ends[3]);
    // The part ends do not fit the section size, so the tail cannot be located and the whole
    // section is hashed, tail included.
    b = grow(s_shared_buf, n);
    if (!b) return 0;
    sio_snapshot_write(b);
    return crc32_compute(b, n);
}

uint32_t netplay_sio_digest_parts(SioDigestParts* out) {
    const uint32_t n = sio_snapshot_bytes();
    // A null out makes this a plain size query.
    if (!out) return n;
    *out = SioDigestParts{};
    if (!n) return 0;
    uint8_t* b = grow(s_sio_parts_buf, n);
    if (!b) return n;
    sio_snapshot_write(b);
    uint32_t e[5] = {};
    sio_snapshot_section_ends(e);
    // The ends must rise and finish at n, or the unsigned lengths below would wrap and read
    // outside the buffer. With ends 40, 100, 300, 320 and 340 and n 340, the pads are the 60 bytes
    // from offset 40 and the tail is the last 20.
    if (e[4] != n || e[0] > e[1] || e[1] > e[2] || e[2] > e[3] || e[3] > n) return n;
    out->regs = crc32_compute(b, e[0]);
    out->pads = crc32_compute(b + e[0], e[1] - e[0]);
    out->cards = crc32_compute(b + e[1], e[2] - e[1]);
    out->pacing = crc32_compute(b + e[2], e[3] - e[2]);
    out->tail = crc32_compute(b + e[3], n - e[3]);
    return n;
}

uint32_t netplay_baseline_ext_digest(void) {
    const uint32_t aux = netplay_aux_digest(), cd = netplay_cdrom_digest(), spad = netplay_spad_digest(),
                   dma = netplay_dma_digest(), sio = netplay_sio_digest();
    return crc_values({aux, cd, spad, dma, sio});
}

uint32_t netplay_master_digest(const CPUState* cpu) {
    if (!cpu) return 0;
    const uint32_t core = netplay_core_digest(cpu);
    return crc_values({core, netplay_cdrom_digest()});
}

void netplay_core_digest_parts(const CPUState* cpu, CoreDigestParts* out) {
    if (!out) return;
    *out = CoreDigestParts{};
    if (!cpu) return;
    uint32_t c = 0xFFFFFFFFu;
    c = crc32_update(c, cpu->gpr, sizeof cpu->gpr);
    c = crc32_update(c, &cpu->pc, 4);
    c = crc32_update(c, &cpu->hi, 4);
    c = crc32_update(c, &cpu->lo, 4);
    // Coprocessor 0 registers 12, 13 and 14 are Status, Cause and EPC on this MIPS core; the
    // others are not hashed.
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

    // Copied into fixed-width locals, so the 8 and 4 bytes hashed below are the full values.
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
    // Each array is hashed by itself, which keeps padding bytes out of the digest.
    c = crc32_update(c, counters, sizeof counters);
    c = crc32_update(c, modes, sizeof modes);
    c = crc32_update(c, targets, sizeof targets);
    c = crc32_update(c, toggles, sizeof toggles);
    c = crc32_update(c, rem, sizeof rem);
    out->tim = ~c;

    const uint8_t* ram = memory_get_ram_ptr();
    out->ram = ram ? crc32_compute(ram, PSX_RAM_SIZE) : 0;

    const uint32_t words = dirty_ram_get_bitmap_word_count();
    // With no bitmap words the dirty part stays 0 from the reset above, and that 0 still enters
    // the core digest.
    if (words) {
        c = 0xFFFFFFFFu;
        for (uint32_t i = 0; i < words; ++i) {
            const uint32_t w = dirty_ram_get_bitmap_word(i);
            c = crc32_update(c, &w, 4);
        }
        out->dirty = ~c;
    }
    // The core digest hashes the five part CRCs, not the raw state again, so when two peers' cores
    // differ, comparing the parts shows which area diverged.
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
    const auto t0 = std::chrono::steady_clock::now();
    uint8_t* blob = nullptr;
    size_t size = 0;
    // Success needs a non-empty blob as well as a non-zero result. The free covers a buffer left
    // behind by a failed save and does nothing for null.
    if (!boot_state_save_buffer_raw(cpu, bios_checksum, entry, &blob, &size) || !blob || !size) {
        std::free(blob);
        return 0;
    }
    // Times the serialisation only; storing in the ring and capturing the side data come later and
    // are not counted.
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // What snapshots cost, told every 64th one.
    s_tele.n += 1;
    s_tele.ms += ms;
    s_tele.bytes += double(size);
    const uint32_t dirty = boot_state_last_vram_dirty_rows();
    const int incr = boot_state_last_vram_incremental();
    s_tele.dirty += dirty;
    s_tele.incr += incr ? 1 : 0;
    if (s_tele.n % 64 == 0) {
        const double n = double(s_tele.n);
        std::fprintf(stderr,
                     "kelvaroth: rb snap tele n=%u last=%.2fms avg=%.2fms bytes=%zu avg_bytes=%.0f dirty_rows=%u incr=%d "
                     "(avg_dirty=%.1f incr%%=%.0f)\n",
                     s_tele.n, ms, s_tele.ms / n, size, s_tele.bytes / n, dirty, incr, double(s_tele.dirty) / n,
                     100.0 * double(s_tele.incr) / n);
        std::fflush(stderr);
    }
    if (!rbe_snap_ring_store(ring, tick, blob, size)) return 0;
    // Made only after the ring has accepted the blob, so a failed store adds no side data. Saving
    // the same tick again reuses and overwrites the entry.
    SnapSide& side = s_side[{ring, tick}];
    psx_resume_timing_capture(cpu, &side.timing);
    // Two samples for each queued unit. The vector is sized for the queue and then cut to what was
    // really copied: 100 queued gives 200 samples, and if 90 are copied, 180 remain.
    side.cd.resize(size_t(spu_cd_audio_queued()) * 2);
    side.cd.resize(size_t(spu_cd_audio_copy(side.cd.data(), uint32_t(side.cd.size() / 2))) * 2);
    // Storing may have pushed older ticks out of the ring, so their side data goes now; otherwise
    // the map would grow with every save.
    side_prune(ring);
    return 1;
}

int netplay_snap_ring_load(RbeSnapRing* ring, uint32_t tick, CPUState* cpu, uint32_t bios_checksum, uint32_t entry) {
    if (!ring || !cpu) return 0;
    // Restores the blob only; the timing state and CD audio stay as they are until
    // netplay_snap_ring_resume_state is called for the same tick.
    SnapUser u{nullptr, cpu, bios_checksum, entry};
    const RbeSnapHooks hooks{&u, save_hook, load_hook};
    return rbe_snap_ring_load(ring, tick, &hooks);
}

int netplay_snap_ring_resume_state(const RbeSnapRing* ring, uint32_t tick, CPUState* cpu) {
    const auto it = s_side.find({ring, tick});
    // The audio is refilled only if an entry exists and its timing state is accepted; either
    // failure takes the same way out.
    if (it == s_side.end() || !psx_resume_timing_apply(cpu, &it->second.timing)) {
        spu_cd_audio_reset();  // queued audio would belong to the run being undone
        return 0;
    }
    // Halved again because the call counts pairs of samples, as in the save. The entry stays in
    // the map, so the same tick can be resumed more than once.
    spu_cd_audio_refill(it->second.cd.data(), uint32_t(it->second.cd.size() / 2));
    return 1;
}

void netplay_snap_ring_forget(const RbeSnapRing* ring) {
    for (auto it = s_side.begin(); it != s_side.end();) it = it->first.first == ring ? s_side.erase(it) : std::next(it);
}

}  // extern "C"
