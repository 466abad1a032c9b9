// The drive's section of a save state (4,935 little-endian bytes, no header), the boost that
// pulls far deadlines in after a load, and the warm routes: known Setloc sequences during
// which sectors arrive at a configured rate per video frame.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "runtime/cdrom/cdrom_internal.h"

namespace kv::cdrom {

// Shared by the load boost and the warm routes. It is no part of the save-state section, so
// loading one leaves routes, matching progress and counters as they are.
CdromPolicy g_cd_policy;

namespace {

// Number of calls to cdrom_savestate_boost_vblank() that still shorten deadlines after a load,
// about three seconds at 60 per second.
constexpr int32_t kBoostVblanks = 180;
// Longest wait, in cycles of now(), that cap_deadlines() leaves standing.
constexpr int32_t kBoostCap = 4096;

// With a null `out` only `pos` moves, so the size and the bytes come from the same calls and
// cannot disagree.
struct Emitter {
    uint8_t* out;
    uint32_t pos;
    void u8(uint8_t v) {
        if (out) out[pos] = v;
        ++pos;
    }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) u8(uint8_t(v >> (8 * i)));
    }
    void i32(int32_t v) { u32(uint32_t(v)); }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) u8(uint8_t(v >> (8 * i)));
    }
    // A null source writes n zero bytes, which keeps reserved fields at a fixed value.
    void bytes(const uint8_t* p, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) u8(p ? p[i] : 0);
    }
};

// Does no bounds checks of its own: cdrom_snapshot_read() compares the total length before the
// first read.
struct Reader {
    const uint8_t* p;
    uint32_t pos;
    uint8_t u8() { return p[pos++]; }
    uint32_t u32() {
        const uint32_t v = uint32_t(p[pos]) | uint32_t(p[pos + 1]) << 8 | uint32_t(p[pos + 2]) << 16 |
                           uint32_t(p[pos + 3]) << 24;
        pos += 4;
        return v;
    }
    int32_t i32() { return int32_t(u32()); }
    uint64_t u64() {
        // The low half is read in a statement of its own because the order of two u32() calls
        // inside one expression is not fixed by the language.
        const uint64_t lo = u32();
        return lo | uint64_t(u32()) << 32;
    }
    void bytes(uint8_t* d, uint32_t n) {
        std::memcpy(d, p + pos, n);
        pos += n;
    }
};

// Deadlines are saved as cycles left, since the absolute clock may differ at load time. With now()
// at 4200, a due time of 5000 gives 800. No deadline (0) and one already reached both give 0, and
// waits too long for 32 bits stop at 0x7FFFFFFF.
int32_t until(uint64_t due) {
    const uint64_t n = now();
    if (!due || due <= n) return 0;
    const uint64_t d = due - n;
    return d > 0x7FFFFFFFu ? 0x7FFFFFFF : int32_t(d);
}

// The one layout of the section: writes it, or only counts its bytes without a buffer.
void cdrom_snap_emit(Emitter& e) {
    const CdromMachine& c = g_cd;
    // Only the slot at the read position is saved; the other ring slots are lost across a save and
    // load.
    const Slot& s = c.ring[c.ring_read & 7];
    e.u8(c.index_reg);
    e.u8(c.stat_reg);
    e.u8(c.request_reg);
    e.u8(c.irq_enable);
    e.u8(c.irq_flag);
    e.i32(c.intc_request_latched);
    e.u32(c.irq_generation);
    e.u32(c.intc_latched_generation);
    e.i32(until(c.irq_present_due));
    e.bytes(c.param_fifo, 16);
    e.i32(c.param_count);
    e.bytes(c.response_fifo, 16);
    e.i32(c.response_read);
    e.i32(c.response_count);
    e.bytes(s.data, kSectorBytes);
    e.i32(s.pos);
    e.i32(slot_unread(s) ? 1 : 0);
    e.i32(s.length);
    e.bytes(c.last_sector, kSectorBytes);
    e.i32(c.last_sector_lba);
    e.i32(c.last_sector_size);
    // Twelve zero bytes and two zero words. The reader skips all but the last word, which it
    // stores as last_sector_frame.
    e.bytes(nullptr, 12);
    e.i32(0);
    e.i32(0);
    e.u8(c.last_sector_mode);
    e.u8(c.last_sector_have_raw);
    e.u8(c.last_sector_raw_mode);
    e.u8(c.last_xa_file);
    e.u8(c.last_xa_channel);
    e.u8(c.last_xa_submode);
    e.u8(c.last_xa_coding);
    e.u8(c.seek_min);
    e.u8(c.seek_sec);
    e.u8(c.seek_sect);
    e.i32(c.setloc_lba);
    e.i32(c.setloc_seek_far);
    e.i32(c.reading);
    e.i32(c.read_min);
    e.i32(c.read_sec);
    e.i32(c.read_sect);
    e.u8(c.mode_reg);
    e.u8(c.read_cmd);
    e.i32(c.read_delay);
    e.u8(c.filter_file);
    e.u8(c.filter_channel);
    e.u8(c.cd_muted);
    e.i32(c.cdda_playing);
    e.i32(c.cdda_track);
    e.i32(c.cdda_lba);
    e.i32(c.cdda_delay);
    e.i32(c.cdda_data_end_pending);
    e.i32(c.xa_data_end_pending);
    e.u64(c.cdda_sectors_played);
    e.i32(c.xa_hist_l[0]);
    e.i32(c.xa_hist_l[1]);
    e.i32(c.xa_hist_r[0]);
    e.i32(c.xa_hist_r[1]);
    e.u8(c.xa_stream_file);
    e.u8(c.xa_stream_channel);
    e.u8(c.xa_stream_coding);
    e.i32(c.xa_stream_active);
    e.i32(c.disc_speed_divisor);
    e.i32(c.game_divisor);
    e.i32(c.instant_max_per_frame);
    e.u8(c.pending.cmd);
    e.i32(c.pending.active);
    // The due time of an inactive command has no meaning, so it is written as 0.
    e.i32(c.pending.active ? until(c.pending.due) : 0);
    e.i32(c.pending.extra);
    e.u8(c.queued.cmd);
    e.bytes(c.queued.params, 16);
    e.i32(c.queued.count);
    e.i32(c.queued.queued);
    e.u8(c.pending_dataready);
    e.u8(c.pending_dataready_stat);
}

bool flag(int32_t v) { return v == 0 || v == 1; }
// Values the decoder's 16-bit saturation keeps every history word within.
bool sample16(int32_t v) { return v >= -32768 && v <= 32767; }
// Countdowns end at most one advance below 0; anything lower would overflow the next one.
bool countdown(int32_t v) { return v >= -0x40000000; }
// Far beyond any disc, and small enough that address arithmetic on it cannot overflow.
constexpr int32_t kMaxMinute = 0xFFFF;
// 4500 is 60 seconds of 75 sectors. 65535 x 4500 = 294,907,500, which fits an int32_t with room to
// spare.
constexpr int32_t kMaxLba = kMaxMinute * 4500;
// 16 itself is valid: it is a full 16-byte FIFO.
bool count16(int32_t v) { return v >= 0 && v <= 16; }

// Pulls the pending command, the data read and the interrupt presentation to at most kBoostCap
// cycles from now. Waits already shorter stay as they are, so repeated calls do no harm to them.
void cap_deadlines(bool log) {
    CdromMachine& c = g_cd;
    const uint64_t n = now();
    if (c.pending.active && c.pending.due > n + kBoostCap) {
        if (log)
            std::fprintf(stderr, "cdrom: savestate clamped pending cmd=0x%02X delay %d -> %d\n", c.pending.cmd,
                         until(c.pending.due), kBoostCap);
        c.pending.due = n + kBoostCap;
    }
    // An active XA stream keeps its sector timing and is left out. read_delay is a countdown, not
    // a point in time, so it is compared with the cap directly.
    if (c.reading && !c.xa_stream_active && c.read_delay > kBoostCap) {
        if (log) std::fprintf(stderr, "cdrom: savestate clamped read_delay %d -> %d\n", c.read_delay, kBoostCap);
        c.read_delay = kBoostCap;
        // The timing probe holds an absolute time and has to follow the shortened countdown.
        g_cd_diag.timing_next_due = n + kBoostCap;
    }
    // A due time of 0 means none and fails this comparison, so no interrupt is invented.
    if (c.irq_present_due > n + kBoostCap) c.irq_present_due = n + kBoostCap;
}

bool probe_log() { return kv::switch_on(kv::Switch::PostLoadProbe); }

// The section has no lid fields. Without this, the lid state from before the load would carry over
// into the restored drive.
void clear_lid() {
    g_cd.lid_close_due = 0;
    g_cd.lid_open = 0;
    g_cd.lid_shell_report = 0;
    g_cd.lid_irq_pending = 0;
}

// Rebuilds the probe's expected sector time from g_cd, so g_cd must already hold the restored
// state. A countdown at or below 0 keeps the old expectation, and a drive that is not reading has
// none.
void resync_timing_probe() {
    const CdromMachine& c = g_cd;
    g_cd_diag.timing_next_due = c.reading ? (c.read_delay > 0 ? now() + uint64_t(c.read_delay) : g_cd_diag.timing_next_due) : 0;
}

}  // namespace

// Drops the progress through a route but keeps the registered routes, the enabled switch and the
// counters.
void warm_route_reset_matching() {
    CdromPolicy& p = g_cd_policy;
    p.armed = 0;
    p.armed_lba = -1;
    p.active = 0;
    p.active_index = -1;
    p.next = 0;
    p.last_lba = -1;
}

bool warm_route_running() {
    const CdromPolicy& p = g_cd_policy;
    return p.active && p.configured && p.enabled;
}

// Cycles between sectors on the running route, or 0 when none runs. The frame is divided by the
// route's sectors per frame, and the result is held at 500 or more: a quotient of 300 gives 500.
int32_t warm_route_period() {
    const CdromPolicy& p = g_cd_policy;
    if (!warm_route_running()) return 0;
    const int32_t rate = (p.active_index >= 0 && p.active_index < p.routes_count) ? p.routes[p.active_index].rate : 32;
    const int32_t d = int32_t(kFrameCycles / uint32_t(rate > 0 ? rate : 32));
    return d < 501 ? 500 : d;
}

// Follows Setloc targets through the routes. With arm_lba 100 and entries 200, 300: target 100
// arms, 200 activates with next = 1, and 300 moves next to 2. A further 300 is a repeat and
// changes nothing, while 400 resets the matching and counts a mismatch.
void warm_route_on_setloc(int32_t t) {
    CdromPolicy& p = g_cd_policy;
    for (int32_t i = 0; i < p.routes_count; ++i) {
        // Tested before anything else, so an arming target restarts the matching even in the
        // middle of an active route.
        if (p.routes[i].arm_lba == t) {
            p.armed = 1;
            p.armed_lba = t;
            p.active = 0;
            p.active_index = -1;
            p.next = 0;
            p.last_lba = t;
            return;
        }
    }
    if (p.active && t != p.last_lba) {
        const bool in_range = p.active_index >= 0 && p.active_index < p.routes_count;
        // The range test comes first because it guards the indexing of `routes` behind it. A route
        // whose entries are used up accepts no new target.
        if (!in_range || p.next >= p.routes[p.active_index].count || t != p.routes[p.active_index].lbas[p.next]) {
            warm_route_reset_matching();
            ++p.mismatches;
        } else {
            p.last_lba = t;
            ++p.next;
        }
        return;
    }
    // Reached with an active route only when the target repeats the last one, which is no
    // mismatch.
    if (p.active) return;
    if (p.armed) {
        // Several routes may share an arming target; the first entry picks among them, and the
        // lowest index wins a tie.
        for (int32_t i = 0; i < p.routes_count; ++i) {
            if (p.routes[i].arm_lba == p.armed_lba && p.routes[i].lbas[0] == t) {
                p.active = 1;
                p.active_index = i;
                p.next = 1;
                p.last_lba = t;
                p.armed = 0;
                ++p.matches;
                return;
            }
        }
        // Only the Setloc right after arming can start a route. Any other target disarms, and the
        // arming target has to come again.
        p.armed = 0;
        p.armed_lba = -1;
        ++p.mismatches;
    }
}

}  // namespace kv::cdrom

using namespace kv::cdrom;

extern "C" {

uint32_t cdrom_snapshot_bytes(void) {
    Emitter e{nullptr, 0};
    cdrom_snap_emit(e);
    return e.pos;
}

// The buffer must have room for cdrom_snapshot_bytes() bytes. Null is ignored.
void cdrom_snapshot_write(uint8_t* buffer) {
    if (!buffer) return;
    Emitter e{buffer, 0};
    cdrom_snap_emit(e);
}

// Answers 1 after restoring and 0 with g_cd unchanged. The steps are decode, check, repair the
// ring, turn waits back into deadlines, commit, then rebuild what depends on the committed state.
int32_t cdrom_snapshot_read(const uint8_t* data, uint32_t length) {
    if (!data || length != cdrom_snapshot_bytes()) return 0;
    // Decoded into a copy first: a section that fails a check changes nothing.
    static CdromMachine n;
    // Starting from the live drive gives fields outside the section their present values; those
    // that must not survive a load are cleared further down. `n` is static, so two loads must not
    // overlap.
    n = g_cd;
    Reader r{data, 0};
    n.index_reg = r.u8();
    n.stat_reg = r.u8();
    n.request_reg = r.u8();
    n.irq_enable = r.u8();
    n.irq_flag = r.u8();
    n.intc_request_latched = r.i32();
    n.irq_generation = r.u32();
    n.intc_latched_generation = r.u32();
    const int32_t present_in = r.i32();
    r.bytes(n.param_fifo, 16);
    n.param_count = r.i32();
    r.bytes(n.response_fifo, 16);
    n.response_read = r.i32();
    n.response_count = r.i32();
    Slot slot;
    r.bytes(slot.data, kSectorBytes);
    slot.pos = r.i32();
    // The saved unread flag is read only to move past it.
    r.i32();
    slot.length = r.i32();
    r.bytes(n.last_sector, kSectorBytes);
    n.last_sector_lba = r.i32();
    n.last_sector_size = r.i32();
    // Skips the twelve reserved bytes and the first of the two zero words.
    r.pos += 12 + 4;
    n.last_sector_frame = r.u32();
    n.last_sector_mode = r.u8();
    n.last_sector_have_raw = r.u8();
    n.last_sector_raw_mode = r.u8();
    n.last_xa_file = r.u8();
    n.last_xa_channel = r.u8();
    n.last_xa_submode = r.u8();
    n.last_xa_coding = r.u8();
    n.seek_min = r.u8();
    n.seek_sec = r.u8();
    n.seek_sect = r.u8();
    n.setloc_lba = r.i32();
    n.setloc_seek_far = r.i32();
    n.reading = r.i32();
    n.read_min = r.i32();
    n.read_sec = r.i32();
    n.read_sect = r.i32();
    n.mode_reg = r.u8();
    n.read_cmd = r.u8();
    n.read_delay = r.i32();
    n.filter_file = r.u8();
    n.filter_channel = r.u8();
    n.cd_muted = r.u8();
    n.cdda_playing = r.i32();
    n.cdda_track = r.i32();
    n.cdda_lba = r.i32();
    n.cdda_delay = r.i32();
    n.cdda_data_end_pending = r.i32();
    n.xa_data_end_pending = r.i32();
    n.cdda_sectors_played = r.u64();
    n.xa_hist_l[0] = r.i32();
    n.xa_hist_l[1] = r.i32();
    n.xa_hist_r[0] = r.i32();
    n.xa_hist_r[1] = r.i32();
    n.xa_stream_file = r.u8();
    n.xa_stream_channel = r.u8();
    n.xa_stream_coding = r.u8();
    n.xa_stream_active = r.i32();
    n.disc_speed_divisor = r.i32();
    n.game_divisor = r.i32();
    n.instant_max_per_frame = r.i32();
    n.pending.cmd = r.u8();
    n.pending.active = r.i32();
    const int32_t pending_in = r.i32();
    n.pending.extra = r.i32();
    n.queued.cmd = r.u8();
    r.bytes(n.queued.params, 16);
    n.queued.count = r.i32();
    n.queued.queued = r.i32();
    n.pending_dataready = r.u8();
    n.pending_dataready_stat = r.u8();

    // Every index, count and flag must be one the controller can hold.
    const bool ok = n.index_reg <= 3 && n.irq_enable <= 0x1F && flag(n.intc_request_latched) &&
                    count16(n.param_count) && count16(n.response_count) && n.response_read >= 0 &&
                    n.response_read <= n.response_count && n.last_sector_size >= 0 &&
                    n.last_sector_size <= kSectorBytes && n.last_sector_lba >= -150 && n.setloc_lba >= -150 &&
                    flag(n.setloc_seek_far) && flag(n.reading) && n.read_min >= 0 && n.read_min <= kMaxMinute && n.read_sec >= 0 &&
                    n.read_sec < 60 && n.read_sect >= 0 && n.read_sect < 75 && n.cd_muted <= 1 &&
                    countdown(n.read_delay) && flag(n.cdda_playing) && n.cdda_track >= 0 && n.cdda_track <= 99 &&
                    n.cdda_lba >= -150 && n.cdda_lba <= kMaxLba && countdown(n.cdda_delay) &&
                    sample16(n.xa_hist_l[0]) && sample16(n.xa_hist_l[1]) && sample16(n.xa_hist_r[0]) &&
                    sample16(n.xa_hist_r[1]) &&
                    flag(n.cdda_data_end_pending) && flag(n.xa_data_end_pending) && flag(n.xa_stream_active) &&
                    n.disc_speed_divisor >= 0 && n.game_divisor >= 0 && n.instant_max_per_frame >= 1 &&
                    n.instant_max_per_frame <= 4096 && flag(n.pending.active) && count16(n.queued.count) &&
                    flag(n.queued.queued) && n.pending_dataready <= 1;
    if (!ok) return 0;

    // The ring comes back as one slot; a length or position that cannot be valid empties it.
    if (slot.length < 0 || slot.length > kSectorBytes) slot.length = 0, slot.pos = 0;
    // A position outside the data rewinds to the start and keeps the data: length 100 with
    // position 300 becomes position 0. A position equal to the length is valid, as everything has
    // been read.
    if (slot.pos < 0 || slot.pos > slot.length) slot.pos = 0;
    // The copy still holds the live drive's slots, so all of them are emptied before the saved one
    // goes in at index 0, where both ring indexes then point.
    for (Slot& s : n.ring) s.length = s.pos = 0;
    n.ring[0] = slot;
    n.ring_read = n.ring_write = 0;
    n.pending_dataready_slot = 0;
    n.pending_present_due = 0;
    n.setloc_pending = 0;
    n.accel_block_accum = 0;
    const uint64_t t = now();
    // Nothing left to wait means no deadline here, and that is stored as 0.
    n.irq_present_due = present_in < 1 ? 0 : t + uint64_t(present_in);
    // An active command with no wait left is due at t itself, not 0. With t at 10000, a saved wait
    // of 800 gives 10800.
    n.pending.due = n.pending.active ? t + uint64_t(pending_in > 0 ? pending_in : 0) : 0;
    g_cd = n;
    resync_timing_probe();
    // Must come before the stat_reg tests below, which set the lid fields again where the status
    // calls for it.
    clear_lid();
    if (!g_iso) return 1;
    // Both bits of 0x11 must be set for the lid to count as open, and it then closes after
    // kLidCloseCycles. kStatShellOpen without that pair restores just the shell report.
    if ((g_cd.stat_reg & 0x11) == 0x11) {
        g_cd.lid_open = 1;
        g_cd.lid_close_due = t + kLidCloseCycles;
        g_cd.lid_shell_report = 1;
    } else if (g_cd.stat_reg & kStatShellOpen) {
        g_cd.lid_shell_report = 1;
    }
    return 1;
}

void cdrom_apply_savestate_delay_caps(int32_t log) { cap_deadlines(log != 0); }

// Call it after the state is loaded: it shortens the loaded deadlines at once, and
// cdrom_savestate_boost_vblank() repeats that for the waits that arise later.
void cdrom_accelerate_after_savestate(void) {
    g_cd_policy.boost_vblanks = kBoostVblanks;
    const bool log = probe_log();
    cap_deadlines(log);
    if (log) std::fprintf(stderr, "cdrom: savestate boost armed for %d vblanks (delay cap %d)\n", kBoostVblanks, kBoostCap);
}

// Meant to run once per vblank. It caps before counting down, so the last counted vblank still
// gets its cap.
void cdrom_savestate_boost_vblank(void) {
    if (g_cd_policy.boost_vblanks <= 0) return;
    cap_deadlines(false);
    --g_cd_policy.boost_vblanks;
}

// 1 while the boost lasts and the drive has a command still to come due or a read under way that
// is not an XA stream.
int32_t cdrom_savestate_cd_wait_active(void) {
    if (g_cd_policy.boost_vblanks <= 0) return 0;
    if (g_cd.pending.active && g_cd.pending.due > now()) return 1;
    return g_cd.reading && !g_cd.xa_stream_active ? 1 : 0;
}

int32_t cdrom_savestate_boost_vblanks_remaining(void) { return g_cd_policy.boost_vblanks; }

// Changes no deadline in g_cd; it rebuilds the probe and sets the lid fields to 0 without
// consulting stat_reg.
void cdrom_resync_deadlines_after_restore(void) {
    resync_timing_probe();
    clear_lid();
}

void cdrom_register_warm_route(int32_t arm_lba, const int32_t* lbas, uint32_t count, int32_t rate) {
    CdromPolicy& p = g_cd_policy;
    // A refused route is dropped without notice. A count of at least 1 is what lets the matcher
    // read lbas[0] unchecked.
    if (p.routes_count >= 16 || count < 1 || count > 64 || arm_lba < 0 || !lbas) return;
    WarmRoute& w = p.routes[p.routes_count++];
    w.arm_lba = arm_lba;
    // The entries are copied, so the caller's array need not outlive the call.
    std::memcpy(w.lbas, lbas, count * sizeof(int32_t));
    w.count = int32_t(count);
    w.rate = rate < 1 ? 1 : rate > 4096 ? 4096 : rate;
    p.configured = 1;
    // Registering a route switches the routes on again even after they were disabled.
    p.enabled = 1;
    warm_route_reset_matching();
}

// Answers the resulting state. Disabling also drops the matching progress, so enabling later does
// not resume halfway through a route.
int32_t cdrom_warm_route_set_enabled(int32_t enabled) {
    g_cd_policy.enabled = enabled ? 1 : 0;
    if (!enabled) warm_route_reset_matching();
    return g_cd_policy.enabled;
}

// Writes JSON members without the enclosing braces, cut to `size` bytes with the terminator
// included.
void cdrom_warm_route_stats_json(char* buffer, int32_t size) {
    if (!buffer || size < 1) return;
    const CdromPolicy& p = g_cd_policy;
    int32_t arm = -1, entries = 0, rate = 0;
    // With no active route the details come from route 0, while active_route still reports -1.
    const int32_t idx = p.active && p.active_index >= 0 && p.active_index < p.routes_count ? p.active_index
                        : p.routes_count > 0                                                 ? 0
                                                                                             : -1;
    if (idx >= 0) {
        arm = p.routes[idx].arm_lba;
        entries = p.routes[idx].count;
        rate = p.routes[idx].rate;
    }
    std::snprintf(buffer, size_t(size),
                  "\"configured\":%d,\"enabled\":%d,\"armed\":%d,\"active\":%d,\"routes\":%d,\"active_route\":%d,"
                  "\"arm_lba\":%d,\"route_entries\":%d,\"next_entry\":%d,\"rate\":%d,\"matches\":%llu,"
                  "\"mismatches\":%llu,\"sectors\":%llu,\"consumer_waits\":%llu,\"consumer_wait_cycles\":%llu",
                  p.configured, p.enabled, p.armed, p.active, p.routes_count, p.active ? p.active_index : -1, arm,
                  entries, p.next, rate, (unsigned long long)p.matches, (unsigned long long)p.mismatches,
                  (unsigned long long)p.sectors, (unsigned long long)p.consumer_waits,
                  (unsigned long long)p.consumer_wait_cycles);
}

}  // extern "C"
