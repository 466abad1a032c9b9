// The seven-channel DMA controller (registers 0x1F801080 to 0x1F8010FF) and its transfers.
// One instance, main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/ot_walker.h"

extern "C" {

// What is moving data right now (the bus reads these to attribute stores to DMA).
extern int32_t g_dma_exec_depth;     // nesting count of transfers executing now
extern int32_t g_dma_cur_ch;         // -1 when none
extern uint32_t g_dma_cur_madr;
extern uint32_t g_dma_cur_bcr;
extern uint32_t g_dma_initiator_pc;  // store pc that started the current transfer

// The one ordering-table walker (channel 2, linked-list mode) and its operation table.
extern GpuLinkedList gpu_linked_list;
extern const GpuLinkedListOps gpu_ll_ops;
extern uint64_t gpu_ot_polls_this_walk;

void dma_init(void);
uint32_t dma_read(uint32_t addr);
void dma_write_masked(uint32_t addr, uint32_t value, uint32_t lane_mask);
void dma_write(uint32_t addr, uint32_t value);

// Service loop: progress asynchronous transfers and delayed completions.
void dma_advance(uint32_t cycles);
uint32_t dma_cycles_to_internal_event(void);
uint32_t dma_cycles_to_irq(uint32_t mask);
uint32_t dma_cycles_to_deliverable_irq(uint32_t mask);

uint32_t dma_get_dicr(void);  // as the guest reads it (bit 31 computed)
uint32_t dma_get_dpcr(void);
int dma_cdrom_transfer_active(void);

// Save-state section.
constexpr size_t DMA_SNAPSHOT_BYTES = 253;
size_t dma_snapshot_bytes(void);
void dma_snapshot_write(uint8_t* out);
// 1 after loading; 0 with nothing changed for a null buffer, another length or
// inconsistent fields.
int dma_snapshot_read(const uint8_t* buf, size_t len);

// ---- diagnostics ----

enum : uint32_t { DMA_TRACE_START = 0x53, DMA_TRACE_COMPLETE = 0x43, DMA_TRACE_DICR_WRITE = 0x57 };
constexpr uint32_t DMA_TRACE_SIZE = 16384;

struct DmaTraceRecord {
    uint64_t seq;
    uint32_t frame;
    uint32_t kind;
    int32_t channel;  // -1 for a DICR write
    uint32_t words;
    uint32_t reg_addr;
    uint32_t value;
    uint32_t lane_mask;
    uint32_t madr;
    uint32_t bcr;
    uint32_t chcr;
    uint32_t dpcr;
    uint32_t dicr_before;
    uint32_t dicr_after;
    uint32_t istat_before;
    uint32_t istat_after;
    uint32_t func;
    uint32_t pc;
};

constexpr uint32_t CDROM_DMA_HISTORY_SIZE = 8192;

struct CdromDmaHistoryRecord {
    uint64_t seq;
    uint32_t frame_start;
    uint32_t frame_end;
    uint32_t start_addr;
    uint32_t end_addr;
    uint32_t requested_words;
    uint32_t moved_words;
    uint32_t bcr;
    uint32_t chcr;
    uint32_t dpcr;
    uint32_t dicr_start;
    uint32_t dicr_end;
    uint32_t istat_start;
    uint32_t istat_end;
    uint32_t func;
    uint32_t pc;
    int32_t lba;
    uint32_t sector_size;
    int32_t sector_read_pos_start;
    int32_t sector_read_pos_end;
    uint8_t mode;
    uint8_t sector_available_start;
    uint8_t sector_available_end;
    uint8_t completed;  // 1 completed, 0 cancelled
    uint32_t first_count;
    uint32_t last_count;
    uint32_t first_words[16];
    uint32_t last_words[16];
};
static_assert(sizeof(CdromDmaHistoryRecord) == 224, "history record is 224 bytes");

struct DmaDebugChannel {
    uint32_t madr;
    uint32_t bcr;
    uint32_t chcr;
    uint32_t busy;        // asynchronous transfer or delayed completion pending
    uint32_t words_left;
    uint32_t cycles;
};

struct DmaDebugState {
    uint32_t dpcr;
    uint32_t dicr;
    DmaDebugChannel ch[7];
};

struct GpuOtCancelRecord {
    uint32_t last_store_pc;
    uint32_t chcr;
    uint32_t nodes;
    uint32_t steps;
    uint32_t cycles;  // capped at 0xFFFFFFFF
    uint32_t polls;
};

struct GpuOtStats {
    uint64_t walks_started;
    uint64_t starts_ignored;
    uint64_t walks_completed;
    uint64_t walks_cancelled;
    uint32_t last_nodes;
    uint32_t last_steps;
    uint32_t max_nodes;
    uint32_t max_steps;
    uint64_t last_cycles;
    uint64_t max_cycles;
    uint32_t active;
    uint64_t chcr_reads;
    uint64_t chcr_reads_during_walk;
    uint32_t initiator_pc;
    uint32_t cancel_next;
    GpuOtCancelRecord cancels[8];
};

void dma_debug_get_state(DmaDebugState* out);
uint64_t dma_debug_get_trace(const DmaTraceRecord** ring);
void dma_debug_clear_trace(void);
uint64_t dma_debug_get_cdrom_history(const CdromDmaHistoryRecord** ring);
void dma_debug_clear_cdrom_history(void);
void dma_debug_get_gpu_ot_stats(GpuOtStats* out);

constexpr uint32_t CD_DMA_LOG_SIZE = 65536;
uint32_t cd_dma_log_get_total(void);
void cd_dma_log_get_entry(uint32_t index, int32_t* lba, uint32_t* addr, uint32_t* bytes);

}  // extern "C"
