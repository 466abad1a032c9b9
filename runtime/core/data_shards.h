// Data shards: one call of a listed guest routine memoised by its memory footprint. The
// first call records what it reads and writes; a later call with the same arguments and an
// unchanged read footprint is replaced by the recorded writes, registers and cycles.
// Shard files ("PDS1") keep the memo across runs. Main thread only (ds_init excepted).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

extern int g_ds_recording;  // 1 while a capture records

// Footprint offsets: RAM offsets, then the scratchpad at 0x200000.
constexpr uint32_t PSX_DS_SCRATCH_BASE = 0x200000;
constexpr uint32_t PSX_DS_FOOTPRINT_SIZE = 0x200400;
constexpr uint32_t PSX_DS_MAGIC = 0x31534450;  // "PDS1"
constexpr uint32_t PSX_DS_HEADER_SIZE = 124;
constexpr uint32_t PSX_DS_BUDGET = 0x400000;   // touched bytes before a capture is given up
constexpr uint32_t PSX_DS_CREDIT_CHUNK = 2048; // cycles per commit when a shard is applied

void ds_init(const char* root, const char* tag);
void ds_set_enabled(int on);
int psx_datashard_enter(CPUState* cpu, uint32_t key);
void psx_datashard_ret(CPUState* cpu);
void ds_note_read(uint32_t addr, uint32_t len);
void ds_note_write(uint32_t addr, uint32_t len);
void ds_note_dma_write(void);
void ds_note_thread_switch(void);
void ds_note_mmio(void);
int ds_stats_json(char* buf, size_t size);

// The shard folder ("" when shards live in memory only).
const char* ds_cache_dir(void);
// Forgets every shard, the capture, the loaded keys, the folder and the statistics (tests).
void ds_reset(void);

}  // extern "C"
