// Always-on recorders of the drive: the register and event trace, the command and sector
// histories, the per-sector timing ring with its probes, and the read bursts. They never
// steer the emulation, except cdrom_load_in_progress, which the host's loading speed-up reads.
#include <cstdio>
#include <cstring>

#include "runtime/core/debug_tap.h"
#include "platform/platform.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/interrupts.h"
#include "runtime/cdrom/cdrom_internal.h"
#include "runtime/disc/disc_handle.h"
#include "runtime/core/session_port.h"

namespace kv::cdrom {

// Keeps fixed-size histories of the drive's activity and hands them to debug tools through the C
// functions at the end. Except for bursts, a writer takes the next number from a running counter
// in g_cd_diag, stores it in the record and writes to that number modulo the ring size, so the
// oldest entry is overwritten. A timing record is filled in stages: timing_open creates it, then
// timing_mark and timing_present find it again by number and add to it. Bursts are extended in
// place while sectors keep arriving. Readers need the counter as well as the ring to tell which
// entries are valid and which is newest.
CdromDiag g_cd_diag;

namespace {

CdTraceRecord s_trace[CD_TRACE_SIZE];
CdCommandRecord s_commands[CD_COMMAND_HISTORY_SIZE];
CdSectorRecord s_sectors[CD_SECTOR_HISTORY_SIZE];
CdTimingRecord s_timing[CD_TIMING_SIZE];
CdReadBurst s_bursts[CD_BURST_SIZE];

// Finds a timing record by its number, or returns null if that number has not been issued or its
// slot has since been reused. With a total of T, only the last CD_TIMING_SIZE numbers below T can
// be found. The test against the total comes first because the unsigned subtraction after it would
// wrap for a larger seq.
CdTimingRecord* timing_at(uint64_t seq) {
    if (seq >= g_cd_diag.timing_total || g_cd_diag.timing_total - seq > CD_TIMING_SIZE) return nullptr;
    CdTimingRecord& r = s_timing[seq % CD_TIMING_SIZE];
    return r.seq == seq ? &r : nullptr;
}

// Host time, not emulated cycles; it is used only to stamp bursts, so a burst can be measured in
// real time as well as in frames.
uint64_t host_ms() { return platform_mono_ms(); }

}  // namespace

// Clears every counter and ring together, so no counter can claim records that have been wiped.
// Sequence numbers held from before the reset lose their meaning, since numbering restarts at 0.
void diag_reset() {
    // These two cached settings are saved across the memset. A nonzero value comes back unchanged,
    // while 0, which static storage holds before the first reset, becomes -1, the "not read yet"
    // mark.
    const int dma_trace = g_cd_diag.dma_trace, bisect = g_cd_diag.bisect;
    std::memset(&g_cd_diag, 0, sizeof g_cd_diag);
    g_cd_diag.dma_trace = dma_trace ? dma_trace : -1;
    g_cd_diag.bisect = bisect ? bisect : -1;
    std::memset(s_trace, 0, sizeof s_trace);
    std::memset(s_commands, 0, sizeof s_commands);
    std::memset(s_sectors, 0, sizeof s_sectors);
    std::memset(s_timing, 0, sizeof s_timing);
    std::memset(s_bursts, 0, sizeof s_bursts);
}

// Stores the caller's event together with a copy of the registers, FIFO counts, current ring slot
// and second-response state as they stand at the call. Whether the record shows the state before
// or after a change therefore depends on where the caller places the call.
void trace(uint8_t kind, int32_t arg, int32_t value, uint8_t extra) {
    const CdromMachine& c = g_cd;
    // The post-increment makes the first record number 0 and leaves the counter equal to the
    // number of records written, which is what the getter returns.
    const uint64_t seq = g_cd_diag.trace_seq++;
    CdTraceRecord& r = s_trace[seq % CD_TRACE_SIZE];
    const Slot& s = c.ring[c.ring_read & 7];
    r.seq = seq;
    r.arg = arg;
    r.value = value;
    r.func = g_debug_current_func_addr;
    r.store_pc = g_debug_last_store_pc;
    r.frame = uint32_t(s_frame_count);
    r.istat = i_stat;
    r.kind = kind;
    r.extra = extra;
    r.index_reg = c.index_reg;
    r.stat_reg = c.stat_reg;
    r.irq_enable = c.irq_enable;
    r.irq_flag = c.irq_flag;
    r.param_count = uint8_t(c.param_count);
    r.response_read = uint8_t(c.response_read);
    r.response_count = uint8_t(c.response_count);
    r.slot_unread = slot_unread(s) ? 1 : 0;
    r.request_reg = c.request_reg;
    r.mode_reg = c.mode_reg;
    r.pending_cmd = c.pending.cmd;
    r.pending_active = uint8_t(c.pending.active);
    r.reading = uint8_t(c.reading);
    r.read_cmd = c.read_cmd;
    r.slot_pos = s.pos;
    r.slot_len = s.length;
    // Cycles left until the second response, or 0 when none is active or it is already due. The
    // comparison must precede the subtraction because both times are unsigned.
    r.pending_cycles = c.pending.active && c.pending.due > now() ? int32_t(c.pending.due - now()) : 0;
    r.read_delay = c.read_delay;
}

namespace {

// Two lower-case hex digits a byte, joined by commas, "-" for none; cut once 49 characters long.
void hex_list(char* out, const uint8_t* bytes, uint32_t count) {
    // The first byte takes two characters and each further one three, so the 16 bytes the callers
    // allow come to 2 + 15 * 3 = 47 and fit uncut. A 17th would bring n to 50 and end the loop,
    // still well inside the 64-byte buffer.
    size_t n = 0;
    out[0] = '\0';
    for (uint32_t i = 0; i < count && n < 49; ++i)
        n += size_t(std::snprintf(out + n, 64 - n, i ? ",%02x" : "%02x", bytes[i]));
    if (n == 0) std::strcpy(out, "-");
}

}  // namespace

// Writes one line to stderr with the command, its parameters, the response and the drive position,
// so that the logs of two netplay peers can be compared. It returns at once unless the session
// asks for the log, and it changes no drive state.
void cd_bisect_cmd_log(const char* event, uint8_t cmd, const uint8_t* params, uint32_t count) {
    if (!psx_netplay_cd_bisect_active()) return;
    const CdromMachine& c = g_cd;
    if (count > 16) count = 16;
    // The response count is signed and the FIFO holds 16 bytes, so it is clamped at both ends
    // before it is used as a length.
    const uint32_t rn = c.response_count < 0 ? 0u : c.response_count > 16 ? 16u : uint32_t(c.response_count);
    char p[64], r[64];
    // A null params pointer is printed as "-" whatever the count, and hex_list then never reads
    // through it.
    hex_list(p, params, params ? count : 0);
    hex_list(r, c.response_fifo, rn);
    const uint64_t t = now();
    const int pend_in = c.pending.active && c.pending.due > t ? int(c.pending.due - t) : 0;
    int tracks = 0, td_lba = -1;
    // Command 0x13 asks for the number of tracks; without a disc handle the log shows 1.
    if (cmd == 0x13) tracks = g_iso ? iso_track_count(g_iso) : 1;
    if (cmd == 0x14 && count >= 1 && params) {
        const uint8_t which = params[0];
        // Command 0x14 asks where a track starts. Parameters 0 and 0xAA select the end of the
        // disc, hence the sector count; others are BCD track numbers, so 0x12 becomes 18 - 1 * 6 =
        // 12.
        td_lba = int(which == 0 || which == 0xAA ? iso_sector_count(g_iso) : iso_track_start_lba(g_iso, from_bcd(which)));
    }
    // The seek and read positions are plain binary numbers, not BCD, so they print as decimal and
    // go straight into msf_lba: 00:02:00 gives 2 * 75 - 150 = LBA 0.
    std::fprintf(stderr,
                 "kelvaroth: rb cd-cmd %s sim=%u cyc=%llu csv=%u cmd=%02x n=%d params=%s stat=%02x rn=%d resp=%s "
                 "irq_f=%02x mode=%02x reading=%d pend=%d/%d pend_cmd=%02x seek=%02d:%02d:%02d lba=%d "
                 "rMSF=%02d:%02d:%02d tracks=%d td_lba=%d resim=%d\n",
                 event, psx_netplay_port_sim_tick(), (unsigned long long)t, interrupts_get_cycles_since_vblank(), cmd,
                 int(count), p, c.stat_reg, int(rn), r, c.irq_flag, c.mode_reg, c.reading ? 1 : 0,
                 c.pending.active ? 1 : 0, pend_in, c.pending.active ? c.pending.cmd : 0, c.seek_min, c.seek_sec,
                 c.seek_sect, msf_lba(c.seek_min, c.seek_sec, c.seek_sect), int(c.read_min), int(c.read_sec),
                 int(c.read_sect), tracks, td_lba, psx_netplay_port_is_resimulating() ? 1 : 0);
    std::fflush(stderr);
}

// Logs a command with its parameters and the drive state at the call. The count is forced into 0
// to 16, the size of the parameter array, and a null params pointer leaves the bytes zero while
// the count is still recorded.
void record_command(uint8_t kind, uint8_t cmd, const uint8_t* params, int32_t count) {
    const CdromMachine& c = g_cd;
    const uint64_t seq = g_cd_diag.command_seq++;
    CdCommandRecord& r = s_commands[seq % CD_COMMAND_HISTORY_SIZE];
    // The slot may hold an older command, and only count parameter bytes are copied below; without
    // the clearing, leftovers of that command would show behind them.
    std::memset(&r, 0, sizeof r);
    r.seq = seq;
    r.cycle = now();
    r.frame = uint32_t(s_frame_count);
    r.func = g_debug_current_func_addr;
    r.store_pc = g_debug_last_store_pc;
    r.istat = i_stat;
    r.kind = kind;
    r.cmd = cmd;
    if (count < 0) count = 0;
    if (count > 16) count = 16;
    r.param_count = uint8_t(count);
    if (params && count) std::memcpy(r.params, params, size_t(count));
    r.stat_reg = c.stat_reg;
    r.request_reg = c.request_reg;
    r.irq_enable = c.irq_enable;
    r.irq_flag = c.irq_flag;
    r.mode_reg = c.mode_reg;
    r.seek[0] = c.seek_min;
    r.seek[1] = c.seek_sec;
    r.seek[2] = c.seek_sect;
    r.read[0] = uint8_t(c.read_min);
    r.read[1] = uint8_t(c.read_sec);
    r.read[2] = uint8_t(c.read_sect);
    r.read_cmd = c.read_cmd;
    r.reading = c.reading ? 1 : 0;
    r.pending_cmd = c.pending.cmd;
    r.pending_active = c.pending.active ? 1 : 0;
    r.queued_cmd = c.queued.cmd;
    r.queued = c.queued.queued ? 1 : 0;
}

// Logs one sector and what became of it. Callers must pass at least 4 readable bytes in sub and
// 128 in preview, because both are copied in full whatever length and have_raw say.
void record_sector(int32_t lba, int32_t length, bool have_raw, uint8_t raw_mode, const uint8_t* sub, bool stored,
                   bool played_xa, bool withheld_xa, const uint8_t* preview) {
    const uint64_t seq = g_cd_diag.sector_seq++;
    CdSectorRecord& r = s_sectors[seq % CD_SECTOR_HISTORY_SIZE];
    r.seq = seq;
    r.lba = lba;
    r.length = length;
    r.frame = uint32_t(s_frame_count);
    r.mode_reg = g_cd.mode_reg;
    r.have_raw = have_raw ? 1 : 0;
    r.raw_mode = raw_mode;
    std::memcpy(r.subheader, sub, 4);
    r.stored = stored ? 1 : 0;
    r.played_xa = played_xa ? 1 : 0;
    r.withheld_xa = withheld_xa ? 1 : 0;
    r.preview_len = 128;
    std::memcpy(r.preview, preview, 128);
}

// Starts the timing record of a sector, with no flags set yet. Its number stays in timing_open_seq
// so that later stages can be attached to the same record.
void timing_open(int32_t lba) {
    const uint64_t seq = g_cd_diag.timing_total++;
    CdTimingRecord& r = s_timing[seq % CD_TIMING_SIZE];
    std::memset(&r, 0, sizeof r);
    r.seq = seq;
    r.actual = now();
    // A timing_next_due of 0 means no due time is known; the sector then counts as scheduled for
    // this very cycle, so the statistics see it as exact rather than late.
    r.scheduled = g_cd_diag.timing_next_due ? g_cd_diag.timing_next_due : r.actual;
    r.frame = uint32_t(s_frame_count);
    r.lba = lba;
    g_cd_diag.timing_open_seq = seq;
}

// Adds flags to a record without clearing earlier ones; a record already overwritten is silently
// skipped. As the statistics read them, 0x01 is a data sector, 0x02 a DMA refill, 0x04 a pended
// interrupt, 0x08 a lost one, 0x10 an armed one and 0x20 a presented one. The cycle matters only
// with 0x10.
void timing_mark(uint64_t seq, uint8_t flags, uint64_t cycle) {
    CdTimingRecord* r = timing_at(seq);
    if (!r) return;
    r->flags |= flags;
    if (flags & 0x10) r->armed = cycle;
}

void timing_present() {
    CdTimingRecord* r = timing_at(g_cd_diag.timing_irq_seq);
    // Only the first presentation counts: once 0x20 is set, further calls leave the stored cycle
    // alone, so the exposure delay is not stretched by repeats.
    if (!r || (r->flags & 0x20)) return;
    r->flags |= 0x20;
    r->presented = now();
}

void probe(Probe p, int32_t cycles) {
    ++g_cd_diag.probe_count[p];
    // A negative duration still counts as an event but adds nothing; converted to unsigned
    // directly, it would add a huge number.
    g_cd_diag.probe_cycles[p] += uint64_t(cycles < 0 ? 0 : cycles);
}

// Adds a sector to the newest burst, or opens a new burst after a pause. cdrom_load_in_progress
// relies on the last_frame kept here, so this call affects more than debug output.
void burst_note_sector() {
    CdromDiag& d = g_cd_diag;
    const uint32_t frame = uint32_t(s_frame_count);
    CdReadBurst* b = d.burst_count ? &s_bursts[(d.burst_count - 1) % CD_BURST_SIZE] : nullptr;
    // More than 30 frames without a sector end a burst: after one at frame 100, a sector at frame
    // 130 still joins, and one at 131 starts a new burst. The sum is made in 64 bits so that it
    // cannot wrap near the top of the 32-bit frame number.
    if (!b || uint64_t(b->last_frame) + 30 < frame) {
        b = &s_bursts[d.burst_count % CD_BURST_SIZE];
        ++d.burst_count;
        std::memset(b, 0, sizeof *b);
        b->first_frame = frame;
        b->first_ms = host_ms();
    }
    b->last_frame = frame;
    b->last_ms = host_ms();
    ++b->sectors;
    const bool warm = warm_route_running();
    const CdromPolicy& p = g_cd_policy;
    // Rate and divisor are rewritten with every sector, so a burst shows the settings of its
    // latest one. The route's own rate is used only if active_index lies within the configured
    // routes.
    b->rate = warm && p.active_index >= 0 && p.active_index < p.routes_count ? p.routes[p.active_index].rate
                                                                            : g_cd.instant_max_per_frame;
    b->divisor = warm ? 0 : g_cd.disc_speed_divisor;
}

}  // namespace kv::cdrom

using namespace kv::cdrom;

extern "C" {

// Gives out the live ring, not a copy, and returns the number of records written since the last
// clear. The newest one is at (total - 1) modulo the ring size, and only the first total slots are
// filled until the ring has wrapped. The command and sector getters work the same way.
uint64_t cdrom_debug_get_trace(const CdTraceRecord** out) {
    if (out) *out = s_trace;
    return g_cd_diag.trace_seq;
}
uint64_t cdrom_debug_get_command_history(const CdCommandRecord** out) {
    if (out) *out = s_commands;
    return g_cd_diag.command_seq;
}
uint64_t cdrom_debug_get_sector_history(const CdSectorRecord** out) {
    if (out) *out = s_sectors;
    return g_cd_diag.sector_seq;
}
// Ring and counter are cleared together; with the counter left standing, a reader would take
// zeroed slots for real records. Numbering starts again at 0.
void cdrom_debug_clear_trace(void) {
    std::memset(s_trace, 0, sizeof s_trace);
    g_cd_diag.trace_seq = 0;
}
void cdrom_debug_clear_command_history(void) {
    std::memset(s_commands, 0, sizeof s_commands);
    g_cd_diag.command_seq = 0;
}
void cdrom_debug_clear_sector_history(void) {
    std::memset(s_sectors, 0, sizeof s_sectors);
    g_cd_diag.sector_seq = 0;
}

// Copies the drive state into a flat struct without changing anything in the drive. Remaining
// times are given as cycles from now and are 0 once the moment has passed.
void cdrom_debug_snapshot(CdromDebugSnapshot* out) {
    if (!out) return;
    std::memset(out, 0, sizeof *out);
    const CdromMachine& c = g_cd;
    const Slot& s = c.ring[c.ring_read & 7];
    out->cdrom_trace_seq = g_cd_diag.trace_seq;
    out->index_reg = c.index_reg;
    out->stat_reg = c.stat_reg;
    out->request_reg = c.request_reg;
    out->irq_enable = c.irq_enable;
    out->irq_flag = c.irq_flag;
    out->mode_reg = c.mode_reg;
    out->seek_minute = c.seek_min;
    out->seek_second = c.seek_sec;
    out->seek_sector = c.seek_sect;
    out->second_response_cmd = c.pending.cmd;
    out->queued_cmd = c.queued.cmd;
    out->queued_flag = uint8_t(c.queued.queued);
    out->queued_param_count = uint8_t(c.queued.count);
    out->disc_present_lid_closed = disc_ready() ? 1 : 0;
    out->param_count = c.param_count;
    out->response_read = c.response_read;
    out->response_count = c.response_count;
    out->slot_read_pos = s.pos;
    out->slot_unread = slot_unread(s) ? 1 : 0;
    out->slot_length = s.length;
    out->reading = c.reading;
    out->read_minute = c.read_min;
    out->read_second = c.read_sec;
    out->read_sector = c.read_sect;
    out->read_cmd = c.read_cmd;
    out->filter_file = c.filter_file;
    out->filter_channel = c.filter_channel;
    out->cd_muted = c.cd_muted;
    out->read_delay = c.read_delay;
    out->cycles_to_irq_presentation = c.irq_present_due > now() ? int32_t(c.irq_present_due - now()) : 0;
    out->second_response_active = c.pending.active;
    out->second_response_cycles = c.pending.active && c.pending.due > now() ? int32_t(c.pending.due - now()) : 0;
    out->second_response_extra = c.pending.extra;
    out->disc_speed_divisor = c.disc_speed_divisor;
    out->interrupt_status = i_stat;
    out->last_sector_lba = c.last_sector_lba;
    out->last_sector_size = c.last_sector_size;
    out->last_sector_frame = c.last_sector_frame;
    out->last_sector_mode = c.last_sector_mode;
    out->last_sector_have_raw = c.last_sector_have_raw;
    out->int1_pended = g_cd_diag.int1_pended;
    out->int1_lost = g_cd_diag.int1_lost;
    out->ring_starved = g_cd_diag.ring_starved;
    out->ring_dropped = g_cd_diag.ring_dropped;
    out->accel_consumer_waits = g_cd_diag.accel_consumer_waits;
    out->accel_consumer_wait_cycles = g_cd_diag.accel_consumer_wait_cycles;
    out->pending_dataready = c.pending_dataready;
}

// Copies part of the last sector and returns the number of bytes copied, 0 if there is no
// destination, no sector or the position is past its end. info is filled in before those checks,
// so a caller can pass a null destination to get the description alone.
uint32_t cdrom_debug_copy_last_sector(uint32_t position, uint32_t length, uint8_t* destination,
                                      CdLastSectorInfo* info) {
    const CdromMachine& c = g_cd;
    if (info) {
        std::memset(info, 0, sizeof *info);
        // The slot fields describe the ring slot being read, while the fields below describe the
        // last sector, which need not be the same one.
        const Slot& s = c.ring[c.ring_read & 7];
        info->slot_unread = slot_unread(s) ? 1 : 0;
        info->slot_pos = s.pos;
        info->slot_len = s.length;
        info->lba = c.last_sector_lba;
        info->size = c.last_sector_size;
        info->frame = c.last_sector_frame;
        info->mode = c.last_sector_mode;
        info->have_raw = c.last_sector_have_raw;
    }
    const uint32_t size = uint32_t(c.last_sector_size);
    if (!destination || size == 0 || position >= size) return 0;
    // The length is compared with what remains, not added to the position, so a huge length cannot
    // overflow. With 2048 bytes, position 2000 and length 100, 48 bytes are copied.
    const uint32_t n = length < size - position ? length : size - position;
    std::memcpy(destination, c.last_sector + position, n);
    return n;
}

uint64_t cdrom_get_dataready_fires(void) { return g_cd_diag.dataready_fires; }

// Starts a new measuring window without wiping the ring: it only notes where the window begins.
// timing_total keeps counting, so numbers already handed out still find their records.
void cdrom_timing_reset(void) {
    CdromDiag& d = g_cd_diag;
    d.timing_reset_seq = d.timing_total;
    d.timing_reset_cycle = now();
    d.timing_stream_starts = 0;
    std::memset(d.probe_count, 0, sizeof d.probe_count);
    std::memset(d.probe_cycles, 0, sizeof d.probe_cycles);
}

uint64_t cdrom_timing_total(void) { return g_cd_diag.timing_total; }

// Copies a record out and returns 1, or returns 0 and leaves out untouched if the number cannot be
// found. Later marks do not reach the copy, so a record fetched early may lack its armed or
// presented cycle.
int32_t cdrom_timing_record(uint64_t sequence, CdTimingRecord* out) {
    if (!out || sequence == ~0ull) return 0;
    const CdTimingRecord* r = timing_at(sequence);
    if (!r) return 0;
    *out = *r;
    return 1;
}

// Summarises the timing records since the last cdrom_timing_reset. The text is a run of JSON
// members without the enclosing braces, which the caller has to supply; if the buffer is too
// small, snprintf cuts it short but still terminates it.
void cdrom_timing_stats_json(char* buffer, int32_t size) {
    if (!buffer || size < 1) return;
    const CdromDiag& d = g_cd_diag;
    const uint64_t records = d.timing_total - d.timing_reset_seq;
    // Records of this window that the ring has already overwritten. The loop starts after them, so
    // the sector figures cover the surviving records only, while the probe totals cover the whole
    // window.
    const uint64_t dropped = records > CD_TIMING_SIZE ? records - CD_TIMING_SIZE : 0;
    const uint64_t first = d.timing_reset_seq + dropped;
    uint64_t data = 0, exact = 0, early = 0, late = 0, late_sum = 0, late_max = 0, bins[5] = {0, 0, 0, 0, 0};
    uint64_t armed = 0, arm_sum = 0, arm_max = 0, exposed = 0, exp_sum = 0, exp_max = 0, exp_over = 0;
    uint64_t pended = 0, lost = 0, refills = 0, earliest = ~0ull, latest = 0;
    for (uint64_t seq = first; seq < d.timing_total; ++seq) {
        const CdTimingRecord* r = timing_at(seq);
        if (!r || !(r->flags & 0x01)) continue;
        ++data;
        if (r->actual >= r->scheduled) {
            const uint64_t l = r->actual - r->scheduled;
            if (l == 0) {
                ++exact;
                ++bins[0];
            } else {
                ++late;
                late_sum += l;
                if (l > late_max) late_max = l;
                // Lateness falls into bins of 1 to 64, 65 to 1024, 1025 to 5000 and more cycles;
                // bin 0 holds the exact ones. A sector 1000 cycles late lands in bin 2.
                ++bins[l <= 64 ? 1 : l <= 1024 ? 2 : l <= 5000 ? 3 : 4];
            }
        } else {
            ++early;
        }
        if (r->flags & 0x10) {
            ++armed;
            // A stamp earlier than the sector's own cycle counts as no delay, which keeps the
            // unsigned difference from wrapping and spoiling sum and maximum. The presentation
            // delay below is treated alike.
            const uint64_t a = r->armed >= r->actual ? r->armed - r->actual : 0;
            arm_sum += a;
            if (a > arm_max) arm_max = a;
        }
        if (r->flags & 0x20) {
            ++exposed;
            const uint64_t e = r->presented >= r->actual ? r->presented - r->actual : 0;
            exp_sum += e;
            if (e > exp_max) exp_max = e;
            // 0x6E400 is 451584 cycles, the same value as kPeriodSingle: the interrupt reached the
            // guest more than one single-speed sector after the data.
            if (e > 0x6E400) ++exp_over;
        }
        if (r->flags & 0x04) ++pended;
        if (r->flags & 0x08) ++lost;
        if (r->flags & 0x02) ++refills;
        if (r->scheduled < earliest) earliest = r->scheduled;
        if (r->actual > latest) latest = r->actual;
    }
    // From the earliest schedule to the latest arrival. Without data records earliest still holds
    // its all-ones start value, so the span is reported as 0.
    const uint64_t span = data && latest >= earliest ? latest - earliest : 0;
    const uint64_t window = now() - d.timing_reset_cycle;
    uint64_t upper = 0;
    // A plain sum over all five probes; waits that overlapped in time are counted once for each
    // probe.
    for (uint64_t v : d.probe_cycles) upper += v;
    // The arguments must stay in the order of the format's fields. Each is cast because %llu
    // expects unsigned long long, which uint64_t need not be. Averages are whole-number divisions,
    // guarded to give 0 when nothing was counted.
    std::snprintf(
        buffer, size_t(size),
        "\"stream_starts\":%llu,\"records\":%llu,\"dropped\":%llu,\"data_sectors\":%llu,\"schedule_exact\":%llu,"
        "\"schedule_early\":%llu,\"schedule_late\":%llu,\"late_cycles_avg\":%llu,\"late_cycles_max\":%llu,"
        "\"late_bins\":[%llu,%llu,%llu,%llu,%llu],\"irq_armed\":%llu,\"arm_delay_avg\":%llu,\"arm_delay_max\":%llu,"
        "\"intc_exposed\":%llu,\"exposure_delay_avg\":%llu,\"exposure_delay_max\":%llu,"
        "\"exposure_over_1x_sector\":%llu,\"pended\":%llu,\"lost\":%llu,\"dma_refills\":%llu,"
        "\"data_span_cycles\":%llu,\"window_cycles\":%llu,\"read_start_count\":%llu,\"read_start_cycles\":%llu,"
        "\"pause_count\":%llu,\"pause_cycles\":%llu,\"seek_count\":%llu,\"seek_cycles\":%llu,\"motor_count\":%llu,"
        "\"motor_cycles\":%llu,\"stop_count\":%llu,\"stop_cycles\":%llu,\"latency_upper_cycles\":%llu",
        (unsigned long long)d.timing_stream_starts, (unsigned long long)records, (unsigned long long)dropped,
        (unsigned long long)data, (unsigned long long)exact, (unsigned long long)early, (unsigned long long)late,
        (unsigned long long)(late ? late_sum / late : 0), (unsigned long long)late_max, (unsigned long long)bins[0],
        (unsigned long long)bins[1], (unsigned long long)bins[2], (unsigned long long)bins[3],
        (unsigned long long)bins[4], (unsigned long long)armed, (unsigned long long)(armed ? arm_sum / armed : 0),
        (unsigned long long)arm_max, (unsigned long long)exposed,
        (unsigned long long)(exposed ? exp_sum / exposed : 0), (unsigned long long)exp_max,
        (unsigned long long)exp_over, (unsigned long long)pended, (unsigned long long)lost,
        (unsigned long long)refills, (unsigned long long)span, (unsigned long long)window,
        (unsigned long long)d.probe_count[kProbeRead], (unsigned long long)d.probe_cycles[kProbeRead],
        (unsigned long long)d.probe_count[kProbePause], (unsigned long long)d.probe_cycles[kProbePause],
        (unsigned long long)d.probe_count[kProbeSeek], (unsigned long long)d.probe_cycles[kProbeSeek],
        (unsigned long long)d.probe_count[kProbeMotor], (unsigned long long)d.probe_cycles[kProbeMotor],
        (unsigned long long)d.probe_count[kProbeStop], (unsigned long long)d.probe_cycles[kProbeStop],
        (unsigned long long)upper);
}

// Copies the bursts newest first and returns how many were written to out.
uint64_t cdrom_get_bursts(CdReadBurst* out, uint32_t max) {
    if (!out || max == 0) return 0;
    uint64_t n = g_cd_diag.burst_count;
    if (n > CD_BURST_SIZE) n = CD_BURST_SIZE;
    if (n > max) n = max;
    // n never exceeds burst_count, so the index cannot fall below zero: with a count of 5, out[0]
    // comes from burst 4 and out[1] from burst 3.
    for (uint64_t i = 0; i < n; ++i) out[i] = s_bursts[(g_cd_diag.burst_count - 1 - i) % CD_BURST_SIZE];
    return n;
}

// Counts all bursts since diag_reset, including those the ring no longer holds.
uint32_t cdrom_get_burst_total(void) { return g_cd_diag.burst_count; }

// Tells the host whether the game is loading. An active XA stream is tested first, because the
// drive may be reading then too, and streamed audio must not be taken for a load.
int cdrom_load_in_progress(void) {
    if (g_cd.xa_stream_active) return 0;
    if (g_cd.reading) return 1;
    if (!g_cd_diag.burst_count) return 0;
    const CdReadBurst& b = s_bursts[(g_cd_diag.burst_count - 1) % CD_BURST_SIZE];
    // Bridges short gaps between reads with the same 30 frames that burst_note_sector uses, so the
    // two must be changed together. After a last sector at frame 600 the answer stays 1 through
    // frame 630 and drops to 0 at 631.
    return uint64_t(b.last_frame) + 30 >= s_frame_count ? 1 : 0;
}

}  // extern "C"
