// The per-tick state digest that rollback peers exchange, and machine snapshots stored in and
// restored from the tick-keyed ring.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"
#include "savestate/snap_ring.h"

extern "C" {

struct CoreDigestParts {
    uint32_t cpu, clk, tim, ram, dirty, core;
};

// Port registers, pads, memory cards, transfer pacing, and the tail (pending interrupt latch,
// rumble).
struct SioDigestParts {
    uint32_t regs, pads, cards, pacing, tail;
};

// From a CPU state image and the live devices; a null CPU state gives all zeros.
void netplay_core_digest_parts(const CPUState* cpu, CoreDigestParts* out);
uint32_t netplay_core_digest(const CPUState* cpu);
// The devices' digests: GPU section and VRAM, CD-ROM, SPU (section and RAM), MDEC, SPU with
// MDEC, scratchpad, DMA, SIO (without its tail) and its parts, and the combinations.
uint32_t netplay_av_digest(void);
uint32_t netplay_cdrom_digest(void);
uint32_t netplay_spu_digest(void);
uint32_t netplay_spu_regs_digest(void);
uint32_t netplay_mdec_digest(void);
uint32_t netplay_aux_digest(void);
uint32_t netplay_spad_digest(void);
uint32_t netplay_dma_digest(void);
uint32_t netplay_sio_digest(void);
// Fills the parts (all 0 when the section's part ends do not add up); returns the section size.
uint32_t netplay_sio_digest_parts(SioDigestParts* out);
uint32_t netplay_baseline_ext_digest(void);
uint32_t netplay_master_digest(const CPUState* cpu);
// 1 when a snapshot of the machine (with `cpu`, whose pc is the resume address) was stored.
int netplay_snap_ring_save(RbeSnapRing* ring, uint32_t tick, const CPUState* cpu, uint32_t bios_checksum,
                           uint32_t entry);
// The loader's result (non-zero on success) when the tick is held, else 0.
int netplay_snap_ring_load(RbeSnapRing* ring, uint32_t tick, CPUState* cpu, uint32_t bios_checksum, uint32_t entry);
// After a load of tick and the clock and interrupt resyncs: puts back the timing state and the
// queued CD audio the straight run went on with, so that the replay matches it cycle for
// cycle. 0 (CD audio emptied) when nothing was kept for the tick.
int netplay_snap_ring_resume_state(const RbeSnapRing* ring, uint32_t tick, CPUState* cpu);
// Drops what was kept for the ring's entries (before the ring is destroyed).
void netplay_snap_ring_forget(const RbeSnapRing* ring);

}  // extern "C"
