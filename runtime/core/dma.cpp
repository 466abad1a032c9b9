/*
 * Models the seven DMA channels of the console: register access, the transfers themselves and
 * their completion interrupts. A CHCR write with the busy bit set goes through try_execute. Port,
 * ordering-table and cleared-table transfers move their data at once; MDEC, CD-ROM and linked-list
 * transfers leave a record that dma_advance works off as guest cycles pass. Most endings meet in
 * complete_transfer, which clears busy, sets the DICR flag and may raise interrupt 3. GPU block
 * and SPU transfers move data at once but complete later through the delayed records. The horizon
 * queries read the same records, and the snapshot functions save and restore them.
 */
#include "runtime/core/dma.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "runtime/core/debug_tap.h"
#include "runtime/core/overlay_port.h"
#include "runtime/core/device_ports.h"
#include "runtime/core/clock.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/ports.h"
#include "runtime/gpu/gpu_services.h"

namespace {

constexpr uint32_t kRegBase = 0x1F801080;
constexpr uint32_t kDpcrAddr = 0x1F8010F0;
constexpr uint32_t kDicrAddr = 0x1F8010F4;

constexpr uint32_t kRamMask = 0x1FFFFC;  // every transfer address stays a word of the 2 MiB RAM
constexpr uint32_t kRamBytes = 0x200000;
// CD-ROM transfers that start at or above this RAM offset are neither handed to the overlay
// capture nor entered in the CD transfer log.
constexpr uint32_t kCaptureLimit = 0x1C0000;

constexpr uint32_t kFromRam = 1u << 0;
constexpr uint32_t kStepBack = 1u << 1;
constexpr uint32_t kBusy = 1u << 24;
constexpr uint32_t kTrigger = 1u << 28;

// Bit 31 is in neither this mask nor the flag mask, because dicr_read computes it. The stored
// register therefore keeps it zero, and dma_snapshot_read refuses a section that has it set.
constexpr uint32_t kDicrWritable = 0x00FF807F;  // bits 0-6 and 15-23
constexpr uint32_t kDicrForce = 1u << 15;
constexpr uint32_t kDicrMaster = 1u << 23;
constexpr uint32_t kDicrFlags = 0x7F000000;

// 0x80000 words are 0x200000 bytes, the whole of RAM; try_execute halts on a longer request-mode
// transfer.
constexpr uint32_t kMaxWords = 0x80000;
constexpr uint32_t kMdecOutCost = 14;
constexpr uint32_t kSpuCyclesPerWord = 48;

// Device event kinds.
constexpr uint16_t kEvStart = 5, kEvComplete = 6, kEvMoved = 8, kEvWords = 9, kEvDone = 10;

struct Channel {
    uint32_t madr;
    uint32_t bcr;
    uint32_t chcr;
};

// A transfer still under way on channel 0 or 1. The budget holds guest cycles earned but not yet
// spent on words, and remaining must not exceed total, which the end notice to the port still
// needs after the last word.
struct MdecAsync {
    uint8_t active;
    uint8_t debug_open;
    uint32_t total;
    uint32_t remaining;
    uint32_t budget;
    uint32_t reserved;
};

// The start address is kept apart from MADR because MADR moves on with the transfer, while the
// capture and the log need the place where it began.
struct CdromAsync {
    uint8_t active;
    uint8_t reserved;
    uint32_t total;
    uint32_t remaining;
    uint32_t budget;
    uint32_t start_addr;
};

// A transfer whose words have already moved but whose busy bit, flag and interrupt are still to
// come, cycles_left guest cycles from now.
struct DelayedComplete {
    uint8_t pending;
    uint32_t words;
    uint32_t cycles_left;
};

struct CdDmaLogRecord {
    int32_t lba;
    uint32_t addr;
    uint32_t bytes;
};

// Everything the guest can observe: the channels, the two control registers, the transfers
// still under way and the completions still due. Reset by dma_init, saved in the section.
struct Dma {
    Channel channels[7];
    uint32_t dpcr;
    uint32_t dicr;
    MdecAsync mdec_async[2];
    CdromAsync cdrom_async;
    DelayedComplete delayed_complete[7];
};

Dma s_dma;

// Channels whose delayed completion is still due, one bit each: with no transfer under way
// and none due, a catch-up step or an event query costs one test.
uint32_t s_delayed_mask;

// The pending flag and the mask bit must change together, here and in arm_delayed. A pending
// record without its bit could let dma_quiet report nothing to do, and dma_advance would then skip
// the completion.
void clear_delayed(int n) {
    s_dma.delayed_complete[n] = DelayedComplete{};
    s_delayed_mask &= ~(1u << n);
}

inline bool dma_quiet() {
    return s_delayed_mask == 0 && (s_dma.mdec_async[0].active | s_dma.mdec_async[1].active | s_dma.cdrom_async.active |
                                   gpu_linked_list.active) == 0;
}

uint32_t s_dma_ch_initiator_pc[7];
DmaTraceRecord dma_trace[DMA_TRACE_SIZE];
uint64_t dma_trace_seq;

CdromDmaHistoryRecord cdrom_dma_history[CDROM_DMA_HISTORY_SIZE];
uint64_t cdrom_dma_history_seq;
// Points into the history ring while a record is open and is null otherwise;
// cdrom_dma_history_active must agree with it, since the history functions test that flag before
// following the pointer.
CdromDmaHistoryRecord* cdrom_dma_active_entry;
int cdrom_dma_history_active;
uint32_t cdrom_dma_last_ring[16];  // last words of the open record, ring order
uint32_t cdrom_dma_moved;

CdDmaLogRecord cd_dma_log[CD_DMA_LOG_SIZE];
uint16_t cd_dma_log_head;
uint32_t cd_dma_log_total;

GpuOtStats gpu_ot_stats;
uint64_t s_walk_start_cycle;

// The enable bit is the top bit of each channel's DPCR nibble: channel 2 looks at bit 4 * 2 + 3 =
// 11.
inline bool channel_enabled(int n) { return (s_dma.dpcr >> (4 * n + 3)) & 1; }

// Bit 31 is derived on each read: set by the force bit alone, or by the master enable together
// with at least one channel flag. Callers compare it before and after a change to find the rising
// edge that raises the interrupt.
inline uint32_t dicr_read() {
    uint32_t v = s_dma.dicr;
    bool master = (v & kDicrForce) || ((v & kDicrMaster) && (v & kDicrFlags));
    return master ? v | 0x80000000u : v;
}

// Budgets stick at the maximum instead of wrapping, so a very long wait cannot turn a large credit
// into a small one.
inline uint32_t sat_add(uint32_t a, uint32_t b) {
    uint32_t s = a + b;
    return s < a ? 0xFFFFFFFFu : s;
}

inline int32_t step_of(uint32_t chcr) { return (chcr & kStepBack) ? -4 : 4; }
// The mask wraps at both ends of RAM: stepping back from 0 gives 0x1FFFFC, and stepping forward
// from 0x1FFFFC gives 0. The negative step relies on unsigned wrap-around, which is well defined.
inline uint32_t next_addr(uint32_t addr, int32_t step) { return (addr + uint32_t(step)) & kRamMask; }

inline uint32_t ram_read(uint32_t off) {
    const uint8_t* p = memory_get_ram_ptr() + (off & kRamMask);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Stores go through the bus so that code tracking and traces see them.
inline void ram_write(uint32_t off, uint32_t value) { psx_write_word(off & kRamMask, value); }

// Call this after the change it describes: the two earlier values come from the caller, while the
// later DICR and I_STAT values are read here. A channel of -1 marks a DICR write, which has no
// channel registers to copy.
void trace_record(uint32_t kind, int32_t ch, uint32_t words, uint32_t reg_addr, uint32_t value,
                  uint32_t lane_mask, uint32_t dicr_before, uint32_t istat_before) {
    DmaTraceRecord& r = dma_trace[dma_trace_seq % DMA_TRACE_SIZE];
    // The slot is chosen from the number before it is incremented, so a record with number s sits
    // at s modulo the ring size.
    r.seq = dma_trace_seq++;
    r.frame = uint32_t(s_frame_count);
    r.kind = kind;
    r.channel = ch;
    r.words = words;
    r.reg_addr = reg_addr;
    r.value = value;
    r.lane_mask = lane_mask;
    if (ch >= 0) {
        r.madr = s_dma.channels[ch].madr;
        r.bcr = s_dma.channels[ch].bcr;
        r.chcr = s_dma.channels[ch].chcr;
    } else {
        r.madr = r.bcr = r.chcr = 0;
    }
    r.dpcr = s_dma.dpcr;
    r.dicr_before = dicr_before;
    r.dicr_after = dicr_read();
    r.istat_before = istat_before;
    r.istat_after = i_stat;
    r.func = g_debug_current_func_addr;
    r.pc = g_debug_last_store_pc;
}

// Ends a transfer for the guest. The flag is set only when both the channel's enable bit and the
// master enable are on. The interrupt is raised only when bit 31 goes from 0 to 1: if another
// channel's flag is still unacknowledged, or the force bit is set, this completion adds its flag
// without a new interrupt.
void complete_transfer(int n) {
    uint32_t before = dicr_read();
    uint32_t istat_before = i_stat;
    Channel& ch = s_dma.channels[n];
    ch.chcr &= ~(kBusy | kTrigger);
    if ((s_dma.dicr >> (16 + n) & 1) && (s_dma.dicr & kDicrMaster)) {
        s_dma.dicr |= 1u << (24 + n);
        if (!(before >> 31) && (dicr_read() >> 31)) psx_irq_raise(3, (s_dma.dicr >> 24) & 0x7F);
    }
    trace_record(DMA_TRACE_COMPLETE, n, 0, kRegBase + 16 * uint32_t(n) + 8, ch.chcr, 0, before, istat_before);
    event_ring_record_aux(kEvComplete, uint8_t(n), ch.chcr);
    event_ring_record_aux(kEvDone, uint8_t(n + 1), ch.chcr);
}

void arm_delayed(int n, uint32_t words, uint32_t cycles) {
    s_dma.delayed_complete[n].pending = 1;
    s_delayed_mask |= 1u << n;
    s_dma.delayed_complete[n].words = words;
    s_dma.delayed_complete[n].cycles_left = cycles;
}

// ---- CD-ROM transfer history ----

// The drive's sector position and availability; the sector itself is noted at the start.
void fill_cd_state(bool at_start, int32_t* read_pos, uint8_t* available) {
    CdromDebugSnapshot cd;
    std::memset(&cd, 0, sizeof cd);
    g_cdrom_port.debug_snapshot(&cd);
    *read_pos = cd.slot_read_pos;
    *available = cd.slot_unread ? 1 : 0;
    // The sector fields are written through the active entry, so history_begin has to set that
    // pointer before it calls here with at_start true.
    if (!at_start) return;
    CdromDmaHistoryRecord& r = *cdrom_dma_active_entry;
    r.lba = cd.last_sector_lba;
    r.sector_size = uint32_t(cd.slot_length);
    r.mode = cd.mode_reg;
}

// Reads the start address and word total from the transfer record, so open_cdrom must fill that
// record first. The ring slot is cleared because it may hold an older transfer.
void history_begin() {
    CdromDmaHistoryRecord& r = cdrom_dma_history[cdrom_dma_history_seq % CDROM_DMA_HISTORY_SIZE];
    std::memset(&r, 0, sizeof r);
    r.seq = cdrom_dma_history_seq++;
    r.frame_start = uint32_t(s_frame_count);
    r.start_addr = s_dma.cdrom_async.start_addr;
    r.requested_words = s_dma.cdrom_async.total;
    r.bcr = s_dma.channels[3].bcr;
    r.chcr = s_dma.channels[3].chcr;
    r.dpcr = s_dma.dpcr;
    r.dicr_start = dicr_read();
    r.istat_start = i_stat;
    r.func = g_debug_current_func_addr;
    r.pc = g_debug_last_store_pc;
    cdrom_dma_active_entry = &r;
    cdrom_dma_history_active = 1;
    cdrom_dma_moved = 0;
    fill_cd_state(true, &r.sector_read_pos_start, &r.sector_available_start);
}

void history_note_word(uint32_t word) {
    if (!cdrom_dma_history_active) return;
    CdromDmaHistoryRecord& r = *cdrom_dma_active_entry;
    if (r.first_count < 16) r.first_words[r.first_count++] = word;
    // The ring is not cleared between records. Resetting the moved count in history_begin is
    // enough, because history_close copies at most that many words.
    cdrom_dma_last_ring[cdrom_dma_moved % 16] = word;
    ++cdrom_dma_moved;
}

// Does nothing when no record is open. MADR must already hold its final value, and the callers
// close before complete_transfer, so the DICR and I_STAT values stored here are those from before
// the completion interrupt.
void history_close(bool completed) {
    if (!cdrom_dma_history_active) return;
    CdromDmaHistoryRecord& r = *cdrom_dma_active_entry;
    r.frame_end = uint32_t(s_frame_count);
    r.end_addr = s_dma.channels[3].madr;
    r.moved_words = cdrom_dma_moved;
    r.dicr_end = dicr_read();
    r.istat_end = i_stat;
    fill_cd_state(false, &r.sector_read_pos_end, &r.sector_available_end);
    r.completed = completed ? 1 : 0;
    uint32_t n = cdrom_dma_moved < 16 ? cdrom_dma_moved : 16;
    // Unrolls the ring into oldest-first order. After 20 words n is 16, so the copy starts at slot
    // (20 - 16) % 16 = 4 and ends at slot 19 % 16 = 3.
    for (uint32_t i = 0; i < n; ++i) r.last_words[i] = cdrom_dma_last_ring[(cdrom_dma_moved - n + i) % 16];
    r.last_count = n;
    cdrom_dma_history_active = 0;
    cdrom_dma_active_entry = nullptr;
}

// ---- ordering-table walk ----

uint32_t gpu_ll_resolve_address(void*, uint32_t addr) { return psx_mod_gpu_dma_resolve_address(addr); }
uint32_t gpu_ll_read_word(void*, uint32_t addr) { return psx_read_word(addr); }
void gpu_ll_observe_header(void*, uint32_t node, uint32_t header) {
    gpu_ws_validate_linked_list_header(node, header);
}
// Returning 1 accepts each node; the validation call gets the node but its outcome does not
// influence the walk here.
int gpu_ll_begin_node(void*, uint32_t node, uint32_t count) {
    gpu_ws_validate_linked_list_node(node, count);
    gpu_set_gp0_linked_list_node(node, count);
    return 1;
}
// The source address goes first so that the GPU side knows where the word came from when the write
// arrives.
void gpu_ll_emit_word(void*, uint32_t addr, uint32_t word) {
    gpu_set_gp0_source(addr);
    gpu_write_gp0(word);
}

// Shared by finished and cancelled walks. It reads the live walker, so it has to run before the
// walker is cancelled or reused.
void note_walk_figures() {
    const GpuLinkedList& w = gpu_linked_list;
    uint64_t cycles = psx_cycle_count - s_walk_start_cycle;
    gpu_ot_stats.last_nodes = w.nodes_visited;
    gpu_ot_stats.last_steps = w.steps;
    gpu_ot_stats.last_cycles = cycles;
    if (w.nodes_visited > gpu_ot_stats.max_nodes) gpu_ot_stats.max_nodes = w.nodes_visited;
    if (w.steps > gpu_ot_stats.max_steps) gpu_ot_stats.max_steps = w.steps;
    if (cycles > gpu_ot_stats.max_cycles) gpu_ot_stats.max_cycles = cycles;
}

// A walk that reached its end leaves the end marker in MADR; one cut short leaves the address of
// the node it stopped at. MADR is set before complete_transfer so that the completion trace shows
// the final value.
void gpu_ll_complete(void*, int cut_short) {
    ++gpu_ot_stats.walks_completed;
    note_walk_figures();
    s_dma.channels[2].madr = cut_short ? gpu_linked_list.node_addr : GPU_LL_END_MARKER;
    gpu_ws_end_linked_list();
    complete_transfer(2);
}

// ---- starting transfers ----

uint32_t word_count(int n) {
    const Channel& ch = s_dma.channels[n];
    uint32_t block = ch.bcr & 0xFFFF;
    if (block == 0) block = (n == 3) ? g_cdrom_port.dma_sector_word_count() : 0x10000;
    if (((ch.chcr >> 9) & 3) == 1) {
        uint32_t count = ch.bcr >> 16;
        return block * (count ? count : 1);
    }
    return block;
}

void start_walk() {
    Channel& ch = s_dma.channels[2];
    // A second start during a walk is only counted. Restarting here would drop the nodes not yet
    // sent and leave the first walk without a completion.
    if (gpu_linked_list.active) {
        ++gpu_ot_stats.starts_ignored;
        return;
    }
    uint32_t addr = psx_mod_gpu_dma_resolve_address(ch.madr);
    gpu_ws_begin_linked_list();
    // The prepass gets the resolved head address before the walker starts, so it sees the list
    // before any node has been sent. dma_snapshot_read repeats the same begin and prepass order.
    gpu_ws_prepass_linked_list(addr);
    dma_gpu_ll_start(&gpu_linked_list, addr, GPU_LL_DEFAULT_NODE_LIMIT);
    event_ring_record_aux(kEvMoved, 2, ch.chcr);
    ++gpu_ot_stats.walks_started;
    gpu_ot_polls_this_walk = 0;
    s_walk_start_cycle = psx_cycle_count;
}

// Moves all words immediately and arms the completion one cycle per word later, so the guest still
// sees the channel busy for a time that matches the length. Sixty-four words complete after 64
// cycles.
void run_gpu_block(uint32_t words) {
    Channel& ch = s_dma.channels[2];
    bool request = ((ch.chcr >> 9) & 3) == 1;
    // Tests the raw BCR halves, because word_count has already replaced zeros by other values. A
    // request-mode transfer with either half zero completes without moving a word.
    if (request && ((ch.bcr & 0xFFFF) == 0 || (ch.bcr >> 16) == 0)) {
        complete_transfer(2);
        return;
    }
    int32_t step = step_of(ch.chcr);
    uint32_t addr = ch.madr & kRamMask;
    if (ch.chcr & kFromRam) {
        for (uint32_t i = 0; i < words; ++i) {
            gpu_set_gp0_source(addr);
            gpu_write_gp0(ram_read(addr));
            addr = next_addr(addr, step);
        }
    } else {
        // Reading back from the GPU is done in request mode only; in another mode the channel
        // completes at once and RAM stays as it was.
        if (!request) {
            complete_transfer(2);
            return;
        }
        for (uint32_t i = 0; i < words; ++i) {
            ram_write(addr, gpu_read_gpuread());
            addr = next_addr(addr, step);
        }
    }
    ch.madr = addr;
    arm_delayed(2, words, words);
    event_ring_record_aux(kEvMoved, 2, ch.chcr);
}

void run_spu(uint32_t words) {
    Channel& ch = s_dma.channels[4];
    int32_t step = step_of(ch.chcr);
    uint32_t start = ch.madr & kRamMask;
    uint32_t addr = start;
    bool from_ram = ch.chcr & kFromRam;
    // The port's slots, loaded once for the whole block.
    const auto dma_write = g_spu_port.dma_write;
    const auto dma_read = g_spu_port.dma_read;
    for (uint32_t i = 0; i < words; ++i) {
        if (from_ram)
            dma_write(ram_read(addr));
        else
            ram_write(addr, dma_read());
        addr = next_addr(addr, step);
    }
    g_spu_port.trace_event(from_ram ? 8 : 11, words, start);
    ch.madr = addr;
    // The product is formed in 64 bits and clamped before it is narrowed. A block of 64 words
    // completes after 64 * 48 = 3072 cycles, although its data has moved already.
    uint64_t cycles = uint64_t(words) * kSpuCyclesPerWord;
    arm_delayed(4, words, cycles > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(cycles));
    event_ring_record_aux(kEvMoved, 4, ch.chcr);
}

// No device is attached in this model: words from RAM are read and dropped, words to RAM are
// zeros. MADR still advances, and the channel completes within the CHCR write.
void run_pio(uint32_t words) {
    Channel& ch = s_dma.channels[5];
    int32_t step = step_of(ch.chcr);
    uint32_t addr = ch.madr & kRamMask;
    for (uint32_t i = 0; i < words; ++i) {
        if (ch.chcr & kFromRam)
            (void)ram_read(addr);
        else
            ram_write(addr, 0);
        addr = next_addr(addr, step);
    }
    ch.madr = addr;
    complete_transfer(5);
}

// Builds an empty ordering table downwards, whatever step CHCR asks for: each word points to the
// one below, and the last holds the end marker. With MADR 0x100C and a count of 4, 0x100C gets
// 0x1008, 0x1008 gets 0x1004, 0x1004 gets 0x1000 and 0x1000 gets the marker. A count of 1 writes
// just the marker. MADR keeps its value.
void run_otc() {
    Channel& ch = s_dma.channels[6];
    uint32_t n = ch.bcr & 0xFFFF;
    if (n == 0) n = 0x10000;
    uint32_t addr = ch.madr & kRamMask;
    for (uint32_t i = 0; i + 1 < n; ++i) {
        uint32_t below = next_addr(addr, -4);
        ram_write(addr, below & 0xFFFFFC);
        addr = below;
    }
    ram_write(addr, GPU_LL_END_MARKER);
    complete_transfer(6);
}

void open_cdrom(uint32_t words) {
    Channel& ch = s_dma.channels[3];
    // The drive cannot be written by DMA, so this direction just drops the busy and trigger bits,
    // with no flag, interrupt or history record.
    if (ch.chcr & kFromRam) {
        ch.chcr &= ~(kBusy | kTrigger);
        return;
    }
    if (s_dma.cdrom_async.active) return;
    s_dma.cdrom_async.active = 1;
    s_dma.cdrom_async.total = s_dma.cdrom_async.remaining = words;
    s_dma.cdrom_async.budget = 0;
    s_dma.cdrom_async.start_addr = ch.madr & kRamMask;
    history_begin();
    // With no words there is nothing for dma_advance to move, so the record is opened, closed and
    // completed here.
    if (words == 0) {
        history_close(true);
        std::memset(&s_dma.cdrom_async, 0, sizeof s_dma.cdrom_async);
        complete_transfer(3);
    }
}

// Only opens the record and tells the decoder where the block lies. The words move in
// advance_mdec_channel, at the pace of guest time and of the decoder. A start while a record is
// open changes nothing.
void open_mdec(int n, uint32_t words) {
    MdecAsync& rec = s_dma.mdec_async[n];
    if (rec.active) return;
    rec.active = 1;
    rec.total = rec.remaining = words;
    rec.budget = 0;
    uint32_t addr = s_dma.channels[n].madr & kRamMask;
    if (n == 0)
        g_mdec_port.dma_in_start(addr);
    else
        g_mdec_port.dma_out_start(addr);
    rec.debug_open = 1;
}

// Publishes the running channel and the guest store that started it, for the duration of the
// start. Each call needs a matching leave_current, or the depth counter stays raised.
void note_current(int n) {
    const Channel& ch = s_dma.channels[n];
    s_dma_ch_initiator_pc[n] = g_debug_last_store_pc;
    g_dma_initiator_pc = g_debug_last_store_pc;
    ++g_dma_exec_depth;
    g_dma_cur_ch = n;
    g_dma_cur_madr = ch.madr;
    g_dma_cur_bcr = ch.bcr;
}

void leave_current() {
    --g_dma_exec_depth;
    g_dma_cur_ch = -1;
}

// Called when a CHCR write sets busy. The trigger bit is dropped as the transfer starts, while
// busy stays until complete_transfer so that the guest can poll it.
void try_execute(int n) {
    Channel& ch = s_dma.channels[n];
    if (!(ch.chcr & kBusy) || !channel_enabled(n)) return;
    ch.chcr &= ~kTrigger;
    uint32_t words = word_count(n);
    trace_record(DMA_TRACE_START, n, words, kRegBase + 16 * uint32_t(n) + 8, ch.chcr, 0, dicr_read(), i_stat);
    event_ring_record_aux(kEvStart, uint8_t(n), ch.chcr);
    event_ring_record_aux(kEvWords, uint8_t(n + 1), words);
    uint32_t mode = (ch.chcr >> 9) & 3;
    // The linked list leaves before the length check because its length comes from the node
    // headers; the word count derived from BCR has no meaning for it beyond the trace.
    if (n == 2 && mode == 2) {
        note_current(n);
        start_walk();
        leave_current();
        return;
    }
    // The limit lets a transfer cover all of RAM once. BCR 0x00080000 in mode 1 gives 0x10000 * 8
    // = 0x80000 words and passes; a block count of 9 halts with a message.
    if (((n == 3 && (ch.bcr & 0xFFFF) == 0) || mode == 1) && words > kMaxWords) {
        char msg[160];
        std::snprintf(msg, sizeof msg,
                      "DMA ch%d insane transfer length 0x%X words (MADR=0x%08X BCR=0x%08X CHCR=0x%08X)", n,
                      words, ch.madr, ch.bcr, ch.chcr);
        psx_fatal_halt(msg);
    }
    note_current(n);
    switch (n) {
        case 0:
        case 1: open_mdec(n, words); break;
        case 2: run_gpu_block(words); break;
        case 3: open_cdrom(words); break;
        case 4: run_spu(words); break;
        case 5: run_pio(words); break;
        default: run_otc(); break;
    }
    leave_current();
}

void record_cancelled_walk() {
    ++gpu_ot_stats.walks_cancelled;
    // Must come before the record is filled, since the cycle figure below is taken from
    // last_cycles, which this call updates.
    note_walk_figures();
    GpuOtCancelRecord& c = gpu_ot_stats.cancels[gpu_ot_stats.cancel_next % 8];
    c.last_store_pc = g_debug_last_store_pc;
    c.chcr = s_dma.channels[2].chcr;
    c.nodes = gpu_linked_list.nodes_visited;
    c.steps = gpu_linked_list.steps;
    c.cycles = gpu_ot_stats.last_cycles > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(gpu_ot_stats.last_cycles);
    c.polls = uint32_t(gpu_ot_polls_this_walk);
    ++gpu_ot_stats.cancel_next;
}

// The guest cleared the busy bit. Whatever is under way is dropped without complete_transfer, so
// no flag is set and no interrupt comes. Words already moved stay in RAM or in the device; for a
// GPU block or SPU transfer only the late completion is cancelled.
void cancel_async_transfer(int n) {
    if (n == 0 || n == 1) std::memset(&s_dma.mdec_async[n], 0, sizeof s_dma.mdec_async[n]);
    if (n == 3 && s_dma.cdrom_async.active) {
        history_close(false);
        std::memset(&s_dma.cdrom_async, 0, sizeof s_dma.cdrom_async);
    }
    if (n == 2 && gpu_linked_list.active) {
        record_cancelled_walk();
        gpu_ws_end_linked_list();
        dma_gpu_ll_cancel(&gpu_linked_list);
    }
    clear_delayed(n);
}

// ---- progress over guest time ----

void finish_async_mdec_transfer(int n) {
    MdecAsync& rec = s_dma.mdec_async[n];
    if (n == 0)
        g_mdec_port.dma_in_end(s_dma.channels[n].madr, rec.total);
    else
        g_mdec_port.dma_out_end(s_dma.channels[n].madr, rec.total);
    std::memset(&rec, 0, sizeof rec);
    clear_delayed(n);
    complete_transfer(n);
}

inline bool mdec_wrong_direction(int n) {
    bool from_ram = s_dma.channels[n].chcr & kFromRam;
    return n == 0 ? !from_ram : from_ram;
}

// Moves as many words as the saved cycles pay for and the decoder accepts. Input costs 1 cycle a
// word and output 14: a budget of 5 plus 40 new cycles pays for 45 / 14 = 3 output words and
// leaves 3 cycles for the next call.
void advance_mdec_channel(int n, uint32_t cycles) {
    MdecAsync& rec = s_dma.mdec_async[n];
    Channel& ch = s_dma.channels[n];
    if (!rec.active || !(ch.chcr & kBusy) || !channel_enabled(n)) return;
    if (mdec_wrong_direction(n)) {
        // Close the record too, so that the channel can be started again.
        finish_async_mdec_transfer(n);
        return;
    }
    // Cycles that pass while the decoder is not ready on entry earn no budget, so a long stall is
    // not followed by a burst.
    if (!(n == 0 ? g_mdec_port.dma_write_ready() : g_mdec_port.dma_read_ready())) return;
    rec.budget = sat_add(rec.budget, cycles);
    uint32_t cost = n == 0 ? 1 : kMdecOutCost;
    uint32_t allowed = rec.budget / cost;
    if (!allowed) return;
    int32_t step = step_of(ch.chcr);
    uint32_t addr = ch.madr & kRamMask;
    uint32_t moved = 0;
    // The port's slots, loaded once for the whole block.
    const auto write_ready = g_mdec_port.dma_write_ready;
    const auto read_ready = g_mdec_port.dma_read_ready;
    const auto write_word = g_mdec_port.dma_write_word;
    const auto read_word = g_mdec_port.dma_read_word;
    // Forward input hands whole runs to the decoder straight from RAM instead of word by word.
    // From 0x1FFFF8 a run is at most (0x200000 - 0x1FFFF8) / 4 = 2 words; the address then wraps
    // to 0 and the loop goes on.
    if (n == 0 && step > 0) {
        const uint8_t* ram = memory_get_ram_ptr();
        while (moved < allowed && rec.remaining && write_ready()) {
            uint32_t run = (kRamBytes - addr) / 4;  // a run ends at the end of RAM
            if (run > rec.remaining) run = rec.remaining;
            if (run > allowed - moved) run = allowed - moved;
            uint32_t took = g_mdec_port.dma_write_words(reinterpret_cast<const uint32_t*>(ram + addr), run);
            // Keeps the counters sound whatever the port returns: a larger count would take
            // remaining below zero and wrap it.
            if (took > run) took = run;
            moved += took;
            rec.remaining -= took;
            addr = (addr + 4 * took) & kRamMask;
            if (took < run) break;
        }
    } else if (n == 0) {
        while (moved < allowed && rec.remaining && write_ready()) {
            write_word(ram_read(addr));
            addr = next_addr(addr, step);
            ++moved;
            --rec.remaining;
        }
    } else {
        while (moved < allowed && rec.remaining && read_ready()) {
            ram_write(addr, read_word());
            addr = next_addr(addr, step);
            ++moved;
            --rec.remaining;
        }
    }
    // Cannot go below zero, because moved never exceeds the budget divided by the cost. Budget
    // that the decoder left unused carries over.
    rec.budget -= moved * cost;
    ch.madr = addr;
    if (!rec.remaining) finish_async_mdec_transfer(n);
}

// Moves one word per cycle while the drive has data. Stores go through the bus and are marked
// executable one by one, so code loaded from disc is noticed as it arrives.
void advance_cdrom(uint32_t cycles) {
    Channel& ch = s_dma.channels[3];
    if (!s_dma.cdrom_async.active || !(ch.chcr & kBusy) || (ch.chcr & kFromRam) || !channel_enabled(3) ||
        !g_cdrom_port.dma_ready())
        return;
    s_dma.cdrom_async.budget = sat_add(s_dma.cdrom_async.budget, cycles);
    uint32_t start = s_dma.cdrom_async.start_addr;
    // Computed in 64 bits so that a large total cannot wrap, then clipped so that the captured
    // range ends at the end of RAM.
    uint64_t span = uint64_t(s_dma.cdrom_async.total) * 4;
    uint32_t bytes = span < kRamBytes - start ? uint32_t(span) : kRamBytes - start;
    // An untouched remaining count means no word has been stored yet, the last moment at which the
    // old contents of the range can still be captured.
    if (s_dma.cdrom_async.remaining == s_dma.cdrom_async.total && start < kCaptureLimit) overlay_capture_before_dma(start, bytes);
    int32_t step = step_of(ch.chcr);
    uint32_t addr = ch.madr & kRamMask;
    // The port's slots, loaded once for the whole block.
    const auto dma_ready = g_cdrom_port.dma_ready;
    const auto dma_read = g_cdrom_port.dma_read;
    while (s_dma.cdrom_async.remaining && s_dma.cdrom_async.budget && dma_ready()) {
        uint32_t word = dma_read();
        ram_write(addr, word);
        dirty_ram_mark_executable_range(addr, 4);
        history_note_word(word);
        addr = next_addr(addr, step);
        --s_dma.cdrom_async.remaining;
        --s_dma.cdrom_async.budget;
    }
    ch.madr = addr;
    if (s_dma.cdrom_async.remaining) return;
    // The range from start upwards describes only a forward transfer; a backward one filled the
    // words below start, so it is neither logged nor captured. A negative sector position skips
    // the log entry but not the capture.
    if (step > 0 && s_dma.cdrom_async.total && start < kCaptureLimit) {
        int32_t lba = g_cdrom_port.setloc_lba();
        if (lba >= 0) {
            cd_dma_log[cd_dma_log_head] = CdDmaLogRecord{lba, start, bytes};
            cd_dma_log_head = uint16_t(cd_dma_log_head + 1);
            ++cd_dma_log_total;
        }
        overlay_capture_on_dma(start, bytes, memory_get_ram_ptr() + start);
    }
    history_close(true);
    std::memset(&s_dma.cdrom_async, 0, sizeof s_dma.cdrom_async);
    complete_transfer(3);
}

inline bool walk_running() {
    return gpu_linked_list.active && (s_dma.channels[2].chcr & kBusy) && channel_enabled(2);
}

inline void take_min(uint32_t& best, uint32_t v) {
    if (v < best) best = v;
}

// Terms of the interrupt queries, per channel.
uint32_t irq_horizon(bool deliverable_only) {
    if (dma_quiet()) return 0xFFFFFFFFu;
    uint32_t best = 0xFFFFFFFFu;
    auto counts = [&](int n) {
        return !deliverable_only || (((s_dma.dicr >> (16 + n)) & 1) && (s_dma.dicr & kDicrMaster));
    };
    for (int n = 0; n < 2; ++n) {
        const MdecAsync& rec = s_dma.mdec_async[n];
        if (!rec.active || !counts(n)) continue;
        // A running record turned the wrong way is closed at the next advance; one with
        // nothing left is closed as soon as the decoder is ready.
        if (mdec_wrong_direction(n) && (s_dma.channels[n].chcr & kBusy) && channel_enabled(n))
            take_min(best, 1);
        else
            take_min(best, rec.remaining > rec.budget ? rec.remaining - rec.budget : 0);
    }
    if (s_dma.cdrom_async.active && counts(3))
        take_min(best, s_dma.cdrom_async.remaining > s_dma.cdrom_async.budget ? s_dma.cdrom_async.remaining - s_dma.cdrom_async.budget : 0);
    if (gpu_linked_list.active && counts(2)) take_min(best, dma_gpu_ll_cycles_to_event(&gpu_linked_list));
    for (int n = 0; n < 7; ++n)
        if (s_dma.delayed_complete[n].pending && counts(n)) take_min(best, s_dma.delayed_complete[n].cycles_left);
    return best;
}

// ---- save-state section ----

struct Writer {
    uint8_t* p;
    void u8(uint8_t v) { *p++ = v; }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) *p++ = uint8_t(v >> (8 * i));
    }
};

struct Reader {
    const uint8_t* p;
    uint8_t u8() { return *p++; }
    uint32_t u32() {
        uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        p += 4;
        return v;
    }
};

}  // namespace

extern "C" {

int32_t g_dma_exec_depth;
int32_t g_dma_cur_ch = -1;
uint32_t g_dma_cur_madr;
uint32_t g_dma_cur_bcr;
uint32_t g_dma_initiator_pc;

GpuLinkedList gpu_linked_list;
uint64_t gpu_ot_polls_this_walk;

const GpuLinkedListOps gpu_ll_ops = {
    gpu_ll_resolve_address, gpu_ll_read_word, gpu_ll_observe_header,
    gpu_ll_begin_node,      gpu_ll_emit_word, gpu_ll_complete,
};

void dma_init(void) {
    std::memset(&s_dma, 0, sizeof s_dma);
    s_delayed_mask = 0;
    // Each nibble from 1 to 7 has its top bit clear, so all channels start disabled and the guest
    // must enable one in DPCR before a start takes effect.
    s_dma.dpcr = 0x07654321;
    std::memset(&gpu_linked_list, 0, sizeof gpu_linked_list);
    g_dma_exec_depth = 0;
    g_dma_cur_ch = -1;
    g_dma_cur_madr = g_dma_cur_bcr = g_dma_initiator_pc = 0;
    std::memset(s_dma_ch_initiator_pc, 0, sizeof s_dma_ch_initiator_pc);
    dma_debug_clear_trace();
    dma_debug_clear_cdrom_history();
    std::memset(cd_dma_log, 0, sizeof cd_dma_log);
    cd_dma_log_head = 0;
    cd_dma_log_total = 0;
    std::memset(&gpu_ot_stats, 0, sizeof gpu_ot_stats);
    gpu_ot_polls_this_walk = 0;
    s_walk_start_cycle = 0;
}

// Unaligned addresses, and addresses outside the channel and control registers, read as 0. Reading
// channel 2's CHCR also counts polls, which show how often the guest looked at the register during
// a walk.
uint32_t dma_read(uint32_t addr) {
    if (addr & 3) return 0;
    if (addr == kDpcrAddr) return s_dma.dpcr;
    if (addr == kDicrAddr) return dicr_read();
    if (addr < kRegBase || addr >= kDpcrAddr) return 0;
    int n = int((addr - kRegBase) >> 4);
    switch (addr & 0xC) {
        case 0: return s_dma.channels[n].madr;
        case 4: return s_dma.channels[n].bcr;
        case 8:
            if (n == 2) {
                ++gpu_ot_stats.chcr_reads;
                if (gpu_linked_list.active) {
                    ++gpu_ot_stats.chcr_reads_during_walk;
                    ++gpu_ot_polls_this_walk;
                }
            }
            return s_dma.channels[n].chcr;
        default: return 0;
    }
}

// The lane mask selects the bits a narrower store really touches; the others keep their value.
// MADR is stored as written and is reduced to a RAM word address when a transfer uses it.
void dma_write_masked(uint32_t addr, uint32_t value, uint32_t lane_mask) {
    if (addr & 3) return;
    if (addr == kDpcrAddr) {
        s_dma.dpcr = (s_dma.dpcr & ~lane_mask) | (value & lane_mask);
        return;
    }
    if (addr == kDicrAddr) {
        uint32_t before = dicr_read();
        uint32_t istat_before = i_stat;
        // Enable bits are replaced, while flag bits are cleared by writing 1 to them. Writing
        // 0x04840000 acknowledges channel 2 (bit 26) and keeps its enable (bit 18) and the master
        // enable (bit 23) set. A store to the top byte alone acknowledges without changing an
        // enable.
        uint32_t rw = kDicrWritable & lane_mask;
        s_dma.dicr = (s_dma.dicr & ~rw) | (value & rw);
        s_dma.dicr &= ~(value & lane_mask & kDicrFlags);
        // A DICR write can itself raise the interrupt, for example by turning on the master enable
        // while a flag is still set, or by setting the force bit.
        if (!(before >> 31) && (dicr_read() >> 31)) psx_irq_raise(3, (s_dma.dicr >> 24) & 0x7F);
        trace_record(DMA_TRACE_DICR_WRITE, -1, 0, addr, value, lane_mask, before, istat_before);
        return;
    }
    if (addr < kRegBase || addr >= kDpcrAddr) return;
    int n = int((addr - kRegBase) >> 4);
    Channel& ch = s_dma.channels[n];
    switch (addr & 0xC) {
        case 0: ch.madr = (ch.madr & ~lane_mask) | (value & lane_mask); break;
        case 4: ch.bcr = (ch.bcr & ~lane_mask) | (value & lane_mask); break;
        case 8:
            ch.chcr = (ch.chcr & ~lane_mask) | (value & lane_mask);
            // Starting and cancelling depend on whether the store covers bit 24. A narrow store to
            // the lower bytes changes direction or mode without restarting or stopping the
            // channel.
            if (lane_mask & kBusy) {
                if (value & kBusy)
                    try_execute(n);
                else
                    cancel_async_transfer(n);
            }
            break;
        default: break;
    }
}

void dma_write(uint32_t addr, uint32_t value) { dma_write_masked(addr, value, 0xFFFFFFFFu); }

// Moves every running transfer on by the same number of guest cycles. A completion due within the
// step fires now: with 10 cycles left, a step of 10 completes it and a step of 4 leaves 6.
void dma_advance(uint32_t cycles) {
    if (!cycles || dma_quiet()) return;
    advance_mdec_channel(0, cycles);
    advance_mdec_channel(1, cycles);
    if (walk_running()) dma_gpu_ll_advance(&gpu_linked_list, cycles, &gpu_ll_ops, nullptr);
    advance_cdrom(cycles);
    for (int n = 0; n < 7; ++n) {
        DelayedComplete& d = s_dma.delayed_complete[n];
        if (!d.pending) continue;
        if (d.cycles_left > cycles) {
            d.cycles_left -= cycles;
        } else {
            clear_delayed(n);
            complete_transfer(n);
        }
    }
}

// Tells the caller how long it may run before dma_advance has something to do. Unlike the
// interrupt queries it asks the devices whether they are ready and skips MDEC records whose
// channel is stopped. MDEC output with a budget of 5 reports 14 - 5 = 9, the time to afford its
// next word.
uint32_t dma_cycles_to_internal_event(void) {
    if (dma_quiet()) return 0xFFFFFFFFu;
    uint32_t best = 0xFFFFFFFFu;
    for (int n = 0; n < 2; ++n) {
        const MdecAsync& rec = s_dma.mdec_async[n];
        if (!rec.active || !(s_dma.channels[n].chcr & kBusy) || !channel_enabled(n)) continue;
        if (mdec_wrong_direction(n))
            take_min(best, 1);
        else if (n == 0 && g_mdec_port.dma_write_ready())
            take_min(best, 1);
        else if (n == 1 && g_mdec_port.dma_read_ready())
            take_min(best, rec.budget >= kMdecOutCost ? 1 : kMdecOutCost - rec.budget);
    }
    if (s_dma.cdrom_async.active && (s_dma.channels[3].chcr & kBusy) && channel_enabled(3)) {
        if ((s_dma.channels[3].chcr & kFromRam) || g_cdrom_port.dma_ready()) take_min(best, 1);
    }
    if (walk_running()) take_min(best, dma_gpu_ll_cycles_to_event(&gpu_linked_list));
    for (int n = 0; n < 7; ++n)
        if (s_dma.delayed_complete[n].pending) take_min(best, s_dma.delayed_complete[n].cycles_left);
    return best;
}

// Bit 3 is the DMA line, the number that complete_transfer passes to psx_irq_raise; a mask without
// it can never be woken by a transfer.
uint32_t dma_cycles_to_irq(uint32_t mask) {
    if (!(mask & (1u << 3))) return 0xFFFFFFFFu;
    return irq_horizon(false);
}

uint32_t dma_cycles_to_deliverable_irq(uint32_t mask) {
    if (!(mask & (1u << 3))) return 0xFFFFFFFFu;
    return irq_horizon(true);
}

uint32_t dma_get_dicr(void) { return dicr_read(); }
uint32_t dma_get_dpcr(void) { return s_dma.dpcr; }

int dma_cdrom_transfer_active(void) {
    const Channel& ch = s_dma.channels[3];
    return s_dma.cdrom_async.active && (ch.chcr & kBusy) && channel_enabled(3) && !(ch.chcr & kFromRam);
}

size_t dma_snapshot_bytes(void) { return DMA_SNAPSHOT_BYTES; }

// The order of these writes is the section's format, so dma_snapshot_read must follow it field by
// field. They add up to 84 + 8 + 36 + 18 + 44 + 63 = 253 bytes, which the caller's buffer must
// hold. Traces, history and statistics are not saved.
void dma_snapshot_write(uint8_t* out) {
    if (!out) return;
    Writer w{out};
    for (const Channel& ch : s_dma.channels) {
        w.u32(ch.madr);
        w.u32(ch.bcr);
        w.u32(ch.chcr);
    }
    w.u32(s_dma.dpcr);
    w.u32(s_dma.dicr);
    for (const MdecAsync& m : s_dma.mdec_async) {
        w.u8(m.active);
        w.u8(m.debug_open);
        w.u32(m.total);
        w.u32(m.remaining);
        w.u32(m.budget);
        w.u32(m.reserved);
    }
    w.u8(s_dma.cdrom_async.active);
    w.u8(s_dma.cdrom_async.reserved);
    w.u32(s_dma.cdrom_async.total);
    w.u32(s_dma.cdrom_async.remaining);
    w.u32(s_dma.cdrom_async.budget);
    w.u32(s_dma.cdrom_async.start_addr);
    const GpuLinkedList& g = gpu_linked_list;
    w.u8(g.active);
    w.u8(g.state);
    w.u8(g.node_accepted);
    w.u8(g.cut_short);
    for (uint32_t v : {g.start_addr, g.node_addr, g.next_addr, g.node_words, g.words_emitted, g.pending_cycles,
                       g.nodes_visited, g.node_limit, g.steps, uint32_t(g.ot_slot)})
        w.u32(v);
    for (const DelayedComplete& d : s_dma.delayed_complete) {
        w.u8(d.pending);
        w.u32(d.words);
        w.u32(d.cycles_left);
    }
}

// Parses into locals and checks them all first, so a refused section returns 0 with the running
// machine unchanged.
int dma_snapshot_read(const uint8_t* buf, size_t len) {
    if (!buf || len != DMA_SNAPSHOT_BYTES) return 0;
    Channel ch[7];
    MdecAsync md[2];
    CdromAsync cd;
    GpuLinkedList g;
    DelayedComplete dl[7];
    Reader r{buf};
    for (Channel& c : ch) {
        c.madr = r.u32();
        c.bcr = r.u32();
        c.chcr = r.u32();
    }
    uint32_t new_dpcr = r.u32();
    uint32_t new_dicr = r.u32();
    for (MdecAsync& m : md) {
        m.active = r.u8();
        m.debug_open = r.u8();
        m.total = r.u32();
        m.remaining = r.u32();
        m.budget = r.u32();
        m.reserved = r.u32();
    }
    cd.active = r.u8();
    cd.reserved = r.u8();
    cd.total = r.u32();
    cd.remaining = r.u32();
    cd.budget = r.u32();
    cd.start_addr = r.u32();
    std::memset(&g, 0, sizeof g);
    g.active = r.u8();
    g.state = r.u8();
    g.node_accepted = r.u8();
    g.cut_short = r.u8();
    g.start_addr = r.u32();
    g.node_addr = r.u32();
    g.next_addr = r.u32();
    g.node_words = r.u32();
    g.words_emitted = r.u32();
    g.pending_cycles = r.u32();
    g.nodes_visited = r.u32();
    g.node_limit = r.u32();
    g.steps = r.u32();
    g.ot_slot = int32_t(r.u32());
    for (DelayedComplete& d : dl) {
        d.pending = r.u8();
        d.words = r.u32();
        d.cycles_left = r.u32();
    }

    // Every check before anything is taken over.
    if (new_dicr & ~(kDicrWritable | kDicrFlags)) return 0;
    for (const MdecAsync& m : md)
        if (m.active > 1 || m.debug_open > 1 || m.remaining > m.total) return 0;
    // advance_cdrom subtracts the start address from the RAM size, so an address beyond RAM would
    // wrap that difference and give the capture a bad range.
    if (cd.active > 1 || cd.remaining > cd.total || (cd.start_addr & ~kRamMask)) return 0;
    if (g.active > 1 || g.state > GPU_LL_EMIT_WORD || g.node_accepted > 1 || g.cut_short > 1) return 0;
    // Keeps node_words minus words_emitted from wrapping, a difference that dma_debug_get_state
    // reports.
    if (g.words_emitted > g.node_words || g.node_words > 0xFF) return 0;
    // Past its header a node always has a word left to send; the walker never holds less.
    if (g.state >= GPU_LL_BEGIN_NODE && g.words_emitted >= g.node_words) return 0;
    // The walk never visits more nodes than its limit, and counts at most one slot per node
    // from -1: a slot counter outside that range would overflow as the walk goes on.
    if (g.node_limit > GPU_LL_DEFAULT_NODE_LIMIT || g.nodes_visited > g.node_limit) return 0;
    if (g.ot_slot < -1 || int64_t(g.ot_slot) > int64_t(g.nodes_visited)) return 0;
    for (const DelayedComplete& d : dl)
        if (d.pending > 1) return 0;

    // Closes the bookkeeping of the walk being replaced while the old walker state is still in
    // place; a restored walk opens its own below.
    if (gpu_linked_list.active) gpu_ws_end_linked_list();
    std::memcpy(s_dma.channels, ch, sizeof s_dma.channels);
    s_dma.dpcr = new_dpcr;
    s_dma.dicr = new_dicr;
    std::memcpy(s_dma.mdec_async, md, sizeof s_dma.mdec_async);
    s_dma.cdrom_async = cd;
    gpu_linked_list = g;
    std::memcpy(s_dma.delayed_complete, dl, sizeof s_dma.delayed_complete);
    // The mask is not part of the section and has to be rebuilt from the pending flags, or
    // dma_quiet could overlook a restored completion.
    s_delayed_mask = 0;
    for (int n = 0; n < 7; ++n)
        if (dl[n].pending) s_delayed_mask |= 1u << n;
    // The open history record belonged to the replaced machine.
    cdrom_dma_history_active = 0;
    cdrom_dma_active_entry = nullptr;
    // A restored walk needs its GPU-side bookkeeping again: begin, prepass from the list's head,
    // then the rank it had reached. Its duration is counted from the moment of loading, because
    // the start cycle is not saved.
    if (g.active) {
        gpu_ws_begin_linked_list();
        gpu_ws_prepass_linked_list(g.start_addr);
        gpu_ws_restore_linked_list_rank(g.ot_slot);
        s_walk_start_cycle = psx_cycle_count;
        gpu_ot_polls_this_walk = 0;
    }
    return 1;
}

// The cycles field depends on the channel's state: time left for a delayed completion, saved
// budget for MDEC and CD-ROM, pending cycles for a walk. For a walk, words_left covers the current
// node only.
void dma_debug_get_state(DmaDebugState* out) {
    if (!out) return;
    out->dpcr = s_dma.dpcr;
    out->dicr = dicr_read();
    for (int n = 0; n < 7; ++n) {
        DmaDebugChannel& d = out->ch[n];
        d.madr = s_dma.channels[n].madr;
        d.bcr = s_dma.channels[n].bcr;
        d.chcr = s_dma.channels[n].chcr;
        d.busy = s_dma.delayed_complete[n].pending;
        d.words_left = 0;
        d.cycles = s_dma.delayed_complete[n].pending ? s_dma.delayed_complete[n].cycles_left : 0;
        if (n < 2 && s_dma.mdec_async[n].active) {
            d.busy = 1;
            d.words_left = s_dma.mdec_async[n].remaining;
            d.cycles = s_dma.mdec_async[n].budget;
        } else if (n == 3 && s_dma.cdrom_async.active) {
            d.busy = 1;
            d.words_left = s_dma.cdrom_async.remaining;
            d.cycles = s_dma.cdrom_async.budget;
        } else if (n == 2 && gpu_linked_list.active) {
            d.busy = 1;
            d.words_left = gpu_linked_list.node_words - gpu_linked_list.words_emitted;
            d.cycles = gpu_linked_list.pending_cycles;
        }
    }
}

uint64_t dma_debug_get_trace(const DmaTraceRecord** ring) {
    if (ring) *ring = dma_trace;
    return dma_trace_seq;
}

void dma_debug_clear_trace(void) {
    std::memset(dma_trace, 0, sizeof dma_trace);
    dma_trace_seq = 0;
}

uint64_t dma_debug_get_cdrom_history(const CdromDmaHistoryRecord** ring) {
    if (ring) *ring = cdrom_dma_history;
    return cdrom_dma_history_seq;
}

void dma_debug_clear_cdrom_history(void) {
    std::memset(cdrom_dma_history, 0, sizeof cdrom_dma_history);
    cdrom_dma_history_seq = 0;
    cdrom_dma_active_entry = nullptr;
    cdrom_dma_history_active = 0;
    cdrom_dma_moved = 0;
}

void dma_debug_get_gpu_ot_stats(GpuOtStats* out) {
    if (!out) return;
    *out = gpu_ot_stats;
    out->active = gpu_linked_list.active;
    out->initiator_pc = s_dma_ch_initiator_pc[2];
}

uint32_t cd_dma_log_get_total(void) { return cd_dma_log_total; }

// The index counts logged transfers since dma_init, not ring slots. Once CD_DMA_LOG_SIZE + 3 have
// been logged, index 2 is gone and index 3 is the oldest still kept. For an index not kept only
// the sector is set, to -1, so callers must test it before using the address or length.
void cd_dma_log_get_entry(uint32_t index, int32_t* lba, uint32_t* addr, uint32_t* bytes) {
    bool kept = index < cd_dma_log_total && cd_dma_log_total - index <= CD_DMA_LOG_SIZE;
    if (!kept) {
        if (lba) *lba = -1;
        return;
    }
    const CdDmaLogRecord& r = cd_dma_log[index % CD_DMA_LOG_SIZE];
    if (lba) *lba = r.lba;
    if (addr) *addr = r.addr;
    if (bytes) *bytes = r.bytes;
}

}  // extern "C"
