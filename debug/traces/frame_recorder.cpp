/*
 * Keeps a per-frame record of the emulated machine and drives a few debugging aids. Once per
 * frame, debug_server_record_frame copies the CPU, interrupt, display and pad state into a history
 * slot, optionally captures the picture and VRAM, and then appends a fingerprint of the running
 * hashes. All three stores are rings, so old frames are overwritten. The input functions count
 * down as they are called, and the address check feeds both a cycle timer and a one-shot break.
 * History storage must be allocated, and the CPU context set, before frames are recorded.
 */
#include "debug/traces/frame_recorder.h"

#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "debug/traces/debug_hooks.h"
#include "runtime/core/clock.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/sio/sio.h"

namespace {

constexpr size_t kPictureWords = size_t(kDisplayRingMaxW) * kDisplayRingMaxH;
constexpr size_t kVramWords = 1024u * 512u;

uint16_t* s_disp_ring_px = nullptr;
int s_disp_ring_enabled = -1;  // PSX_DISPLAY_RING, read once

// Takes the storage on first use as one block, 64 entries of 163840 picture words plus 524288 VRAM
// words, or 84 MiB in all. If the allocation fails the pointer stays null, so the next capture
// tries again.
bool display_ring_ready() {
    if (s_disp_ring_px) return true;
    s_disp_ring_px = static_cast<uint16_t*>(std::calloc(kDisplayRingSize * (kPictureWords + kVramWords), 2));
    if (!s_disp_ring_px) return false;
    for (uint32_t i = 0; i < kDisplayRingSize; ++i) {
        // Each entry owns a fixed slice, the picture first and the VRAM copy after it. The
        // pointers are set only here, so nothing else may clear them while the block exists.
        s_disp_ring[i].pixels = s_disp_ring_px + i * (kPictureWords + kVramWords);
        s_disp_ring[i].vram = s_disp_ring[i].pixels + kPictureWords;
    }
    return true;
}

void capture_display(uint64_t frame) {
    if (s_disp_ring_enabled < 0) s_disp_ring_enabled = kv::switch_on(kv::Switch::DisplayRing) ? 1 : 0;
    if (s_disp_ring_enabled != 1 || !display_ring_ready()) return;
    DisplayRingEntry& e = s_disp_ring[frame % kDisplayRingSize];
    e.frame = uint32_t(frame);
    // Marked invalid until the copy is complete, so a frame with the display off leaves an entry
    // that has its number but no picture.
    e.valid = 0;
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    if (info.disabled || info.width <= 0 || info.height <= 0) return;
    // The clamp keeps the copy within the entry's slice, because rows are packed at the clamped
    // width and not at the ring's maximum.
    const uint32_t w = uint32_t(info.width) < kDisplayRingMaxW ? uint32_t(info.width) : kDisplayRingMaxW;
    const uint32_t h = uint32_t(info.height) < kDisplayRingMaxH ? uint32_t(info.height) : kDisplayRingMaxH;
    e.width = uint16_t(w);
    e.height = uint16_t(h);
    e.depth24 = info.depth24 ? 1 : 0;
    // The masks wrap the display area round the 1024 by 512 VRAM: with display_x at 1000, column
    // 30 is read from (1030 and 1023), which is 6.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            e.pixels[y * w + x] = gpu_vram_peek((uint32_t(info.display_x) + x) & 1023u, (uint32_t(info.display_y) + y) & 511u);
    if (const uint16_t* vram = gpu_get_vram()) std::memcpy(e.vram, vram, kVramWords * 2);
    e.valid = 1;
}

}  // namespace

extern "C" {

FrameHistoryRecord* s_frame_history = nullptr;
uint64_t s_history_count = 0;
uint32_t s_snapshot_addrs[kSnapshotSlots];
uint32_t s_snapshot_active[kSnapshotSlots];
DisplayRingEntry s_disp_ring[kDisplayRingSize];
FrameFingerprint s_fp_ring[kFingerprintRingSize];
uint32_t s_fp_head = 0;
uint64_t s_fp_total = 0;
uint64_t g_fp_wr_hash = kFingerprintSeed, g_fp_pc_hash = kFingerprintSeed, g_fp_write_count = 0,
         g_fp_mmio_hash = kFingerprintSeed, g_fp_mmio_count = 0, g_fp_sp_hash = kFingerprintSeed, g_fp_sp_count = 0;

// A negative value means no override; zero and above is a button word to return.
int s_input_override = -1;
int s_input_frames = 0;
InputRouteStep s_input_route[kInputRouteMax];
uint32_t s_input_route_count = 0, s_input_route_index = 0, s_input_route_remaining = 0;
uint8_t s_input_route_active = 0;
int s_axis_override = 0;
uint8_t s_axis_st[4] = {0x80, 0x80, 0x80, 0x80};
int s_turbo_enabled = 0;

int s_cyc_watch_armed = 0;
// Matching uses the physical pair alone. An end of 0 selects single-address mode, and any other
// end times the stretch from anchor to end.
uint32_t s_cyc_watch_anchor_raw = 0, s_cyc_watch_end_raw = 0;
uint32_t s_cyc_watch_anchor_phys = 0, s_cyc_watch_end_phys = 0;
uint8_t s_cyc_watch_in_region = 0;
uint64_t s_cyc_watch_region_start = 0;
CycWatchHit s_cyc_watch_ring[kCycWatchRingSize];
uint32_t s_cyc_watch_hits = 0, s_cyc_watch_max_hits = 16;
// A masked address is at most 0x1FFFFFFF, so this start value cannot equal one and the first
// address checked is never dropped as a repeat.
uint32_t s_cyc_watch_last_phys = 0xFFFFFFFFu;
uint64_t s_cyc_watch_last_cycle = ~0ull;
int s_dirty_break_active = 0;
uint32_t s_dirty_break_lo = 0, s_dirty_break_hi = 0;
uint64_t s_dirty_break_hits = 0;
uint32_t s_dirty_break_target = 0, s_dirty_break_ra = 0, s_dirty_break_a0 = 0, s_dirty_break_a1 = 0,
         s_dirty_break_a2 = 0, s_dirty_break_a3 = 0, s_dirty_break_sp = 0, s_dirty_break_frame = 0;

// A repeated call keeps the storage but restarts the count, which hides the old records from
// frame_history_get until the count passes them again.
void frame_history_alloc(void) {
    if (!s_frame_history)
        s_frame_history = static_cast<FrameHistoryRecord*>(std::calloc(kFrameHistorySize, sizeof(FrameHistoryRecord)));
    s_history_count = 0;
}

const FrameHistoryRecord* frame_history_get(uint64_t frame) {
    if (!s_frame_history) return nullptr;
    const FrameHistoryRecord& r = s_frame_history[frame % kFrameHistorySize];
    // The slot's own number must match because slots are shared: frame 36005 overwrites slot 5, so
    // a later request for frame 5 gets null. The result points into the ring and its contents
    // change when the slot is reused.
    return r.frame == uint32_t(frame) && frame < s_history_count ? &r : nullptr;
}

uint64_t debug_server_record_frame(void) {
    // The presentation path counts the frames; recording one must not count it again.
    const uint64_t frame = s_frame_count;
    // In quiet mode the count moves on although no record, picture or fingerprint is written, so
    // the count alone does not prove that a frame was recorded.
    if (s_fmv_quiet) {
        s_history_count = frame + 1;
        return frame;
    }
    if (!s_frame_history || !s_cpu) return 0;
    const CPUState& c = *s_cpu;
    FrameHistoryRecord& r = s_frame_history[frame % kFrameHistorySize];
    // The slot may hold a frame from 36000 frames ago; clearing it keeps old snapshot bytes out of
    // slots that are inactive now.
    std::memset(&r, 0, sizeof r);
    r.frame = uint32_t(frame);
    r.verify = -1;
    std::memcpy(r.gpr, c.gpr, sizeof r.gpr);
    r.hi = c.hi;
    r.lo = c.lo;
    r.sr = c.cop0[12];
    r.cause = c.cop0[13];
    r.epc = c.cop0[14];
    r.istat = i_stat;
    r.imask = i_mask;
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    r.disp_x = uint16_t(info.display_x);
    r.disp_y = uint16_t(info.display_y);
    r.disp_w = uint16_t(info.width);
    r.disp_h = uint16_t(info.height);
    r.disp_off = info.disabled ? 1 : 0;
    r.pad = sio_get_pad_buttons();
    r.sio_stat = sio_peek_stat();
    r.sio_ctrl = sio_peek_ctrl();
    r.total_dispatches = frame;
    std::strcpy(r.last_func, "(no tracking)");
    for (uint32_t i = 0; i < kSnapshotSlots; ++i) {
        const uint32_t addr = s_snapshot_addrs[i];
        r.snap_addr[i] = addr;
        // Address 0 counts as an empty slot even when it is marked active. Each live slot copies
        // 128 bytes from guest memory.
        if (s_snapshot_active[i] && addr != 0)
            for (uint32_t k = 0; k < 128; ++k) r.snap[i][k] = psx_read_byte(addr + k);
    }
    capture_display(frame);
    s_history_count = frame + 1;
    // The fingerprint is numbered frame + 1, while the history record and picture made in the same
    // call carry frame. Allow for that offset when matching them.
    s_fp_ring[s_fp_head] = FrameFingerprint{uint32_t(frame + 1), g_fp_wr_hash,    g_fp_pc_hash, g_fp_write_count,
                                            g_fp_mmio_hash,      g_fp_mmio_count, g_fp_sp_hash, g_fp_sp_count,
                                            psx_get_cycle_count()};
    s_fp_head = (s_fp_head + 1) % kFingerprintRingSize;
    ++s_fp_total;
    return frame;
}

// Each call uses up one frame, so it must be called once per input frame. A running route wins
// over the plain override, whose own countdown stands still meanwhile.
int debug_server_get_input_override(void) {
    if (s_input_route_active && s_input_route_index < s_input_route_count) {
        const int result = s_input_route[s_input_route_index].buttons;
        // With steps of 2 and 1 frames and the remaining count preset to 2, calls one and two
        // return the first step, and call three returns the second and ends the route. A remaining
        // count of 0 holds the step without end.
        if (s_input_route_remaining != 0 && --s_input_route_remaining == 0) {
            if (++s_input_route_index < s_input_route_count)
                s_input_route_remaining = s_input_route[s_input_route_index].frames;
            else
                s_input_route_active = 0;
        }
        return result;
    }
    const int result = s_input_override;
    // A frame count of 0 holds the override until it is changed; a count of 2 serves two calls and
    // then restores -1.
    if (result >= 0 && s_input_frames > 0 && --s_input_frames == 0) s_input_override = -1;
    return result;
}

int debug_server_get_axis_override(uint8_t axes[4]) {
    if (!s_axis_override) return 0;
    // A null buffer is allowed and simply asks whether the override is on.
    if (axes) std::memcpy(axes, s_axis_st, 4);
    return 1;
}

int debug_server_turbo_enabled(void) { return s_turbo_enabled ? 1 : 0; }

int debug_server_dirty_break_maybe_pause(uint32_t address, const CPUState* ctx) {
    if (s_cyc_watch_armed) {
        // Dropping the top three bits makes the cached and uncached mirrors match, so 0x80010000
        // and 0xA0010000 both become 0x00010000.
        const uint32_t phys = address & 0x1FFFFFFFu;
        const uint64_t now = psx_get_cycle_count();
        // The same address at the same cycle is taken as one arrival, so a dispatch checked twice
        // does not count twice.
        if (phys != s_cyc_watch_last_phys || now != s_cyc_watch_last_cycle) {
            s_cyc_watch_last_phys = phys;
            s_cyc_watch_last_cycle = now;
            const uint32_t cap = s_cyc_watch_max_hits < kCycWatchRingSize ? s_cyc_watch_max_hits : kCycWatchRingSize;
            if (s_cyc_watch_end_phys != 0) {
                // While a region is open further anchor hits are ignored, so the time runs from
                // the first one. An anchor at cycle 1000 and an end at 1250 store 250.
                if (!s_cyc_watch_in_region) {
                    if (phys == s_cyc_watch_anchor_phys) {
                        s_cyc_watch_region_start = now;
                        s_cyc_watch_in_region = 1;
                    }
                } else if (phys == s_cyc_watch_end_phys) {
                    if (s_cyc_watch_hits < kCycWatchRingSize)
                        s_cyc_watch_ring[s_cyc_watch_hits] =
                            CycWatchHit{s_cyc_watch_hits, phys, now - s_cyc_watch_region_start};
                    ++s_cyc_watch_hits;
                    s_cyc_watch_in_region = 0;
                    if (s_cyc_watch_hits >= cap) s_cyc_watch_armed = 0;
                }
            } else if (phys == s_cyc_watch_anchor_phys) {
                if (s_cyc_watch_hits < cap) {
                    // In this mode the hit stores the absolute cycle count, not a duration.
                    s_cyc_watch_ring[s_cyc_watch_hits] = CycWatchHit{s_cyc_watch_hits, phys, now};
                    ++s_cyc_watch_hits;
                    if (s_cyc_watch_hits >= cap) s_cyc_watch_armed = 0;
                } else {
                    s_cyc_watch_armed = 0;
                }
            }
        }
    }
    // The range excludes its upper bound and is compared with the unmasked address, so the bounds
    // must use the same address form as the callers.
    if (s_dirty_break_active && address >= s_dirty_break_lo && address < s_dirty_break_hi) {
        // Disarming on the hit makes the break one-shot; the registers below keep the state of
        // that hit until another one replaces it.
        s_dirty_break_active = 0;
        ++s_dirty_break_hits;
        s_dirty_break_target = address;
        s_dirty_break_ra = ctx ? ctx->gpr[31] : 0;
        s_dirty_break_a0 = ctx ? ctx->gpr[4] : 0;
        s_dirty_break_a1 = ctx ? ctx->gpr[5] : 0;
        s_dirty_break_a2 = ctx ? ctx->gpr[6] : 0;
        s_dirty_break_a3 = ctx ? ctx->gpr[7] : 0;
        s_dirty_break_sp = ctx ? ctx->gpr[29] : 0;
        s_dirty_break_frame = uint32_t(s_frame_count);
        return 1;
    }
    return 0;
}

void frame_recorder_reset(void) {
    s_history_count = 0;
    if (s_frame_history) std::memset(s_frame_history, 0, kFrameHistorySize * sizeof(FrameHistoryRecord));
    std::memset(s_snapshot_addrs, 0, sizeof s_snapshot_addrs);
    std::memset(s_snapshot_active, 0, sizeof s_snapshot_active);
    // Fields are cleared one by one because pixels and vram must survive: display_ring_ready
    // returns early once the block exists and would not set them again.
    for (DisplayRingEntry& e : s_disp_ring) {
        e.frame = 0;
        e.width = e.height = 0;
        e.depth24 = e.valid = 0;
    }
    s_fp_head = 0;
    s_fp_total = 0;
    s_input_override = -1;
    s_input_frames = 0;
    s_input_route_count = s_input_route_index = s_input_route_remaining = 0;
    s_input_route_active = 0;
    s_axis_override = 0;
    std::memset(s_axis_st, 0x80, sizeof s_axis_st);
    s_turbo_enabled = 0;
    s_cyc_watch_armed = 0;
    s_cyc_watch_anchor_raw = s_cyc_watch_end_raw = 0;
    s_cyc_watch_anchor_phys = s_cyc_watch_end_phys = 0;
    s_cyc_watch_in_region = 0;
    s_cyc_watch_hits = 0;
    s_cyc_watch_max_hits = 16;
    s_cyc_watch_last_phys = 0xFFFFFFFFu;
    s_cyc_watch_last_cycle = ~0ull;
    s_dirty_break_active = 0;
    s_dirty_break_lo = s_dirty_break_hi = 0;
    s_dirty_break_hits = 0;
    // Makes the next capture read the switch again; picture storage already taken is kept.
    s_disp_ring_enabled = -1;
}

}  // extern "C"
