/*
 * Keeps a bounded history of machine images while the game runs and restores the one picked in a
 * browser panel. Each frame is counted and may mark a capture as due; the poll, which has the CPU
 * state and a resume address, does the capture. The browser only moves a selection and records
 * which image to load, and the restore itself waits for the next poll. Images sit in a ring keyed
 * by frame number, next to lists of those numbers and their thumbnails that must stay in step with
 * it. Nothing is captured until configuration has allocated all three.
 */
#include "savestate/rewind.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/switches.h"
#include "runtime/core/session_port.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/mdec_services.h"
#include "runtime/core/clock.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/threads.h"
#include "runtime/gpu/gpu.h"
#include "savestate/boot_state.h"
#include "savestate/rewind_internal.h"
#include "savestate/savestate_services.h"
#include "savestate/slots.h"
#include "savestate/snap_ring.h"

namespace {

constexpr uint32_t kThumbPixels = 128 * 96;

// -1 in a preference means that no setter was called, and in `enabled` that resolve() has not run.
// The other values are defaults until then.
struct Settings {
    int enabled_pref = -1, interval_pref = -1, depth_pref = -1;
    int enabled = -1;
    uint32_t interval = 15, fmv_interval = 4, depth = 50;
};

// ticks[i] and picture i describe the same entry, oldest first, and only the first `count` are
// valid. The vectors keep their full size, so ticks.size() is the capacity. last_capture_frame is
// -1 before the first capture.
struct Ring {
    uint32_t bios = 0, entry = 0;
    RbeSnapRing* ring = nullptr;
    std::vector<uint32_t> ticks;
    std::vector<uint32_t> thumbs;  // depth pictures of 128 x 96
    uint32_t count = 0;
    bool configured = false;
    uint32_t frame = 0;
    int64_t last_capture_frame = -1;
    bool capture_due = false;
};

// slide runs from 0 (hidden) to 1 (fully shown), and anim_dir is 1 while opening, -1 while closing
// and 0 at rest. The *_was flags hold the previous key levels, so a press can be told from a held
// key.
struct Browser {
    bool open = false;
    int sel = 0;
    bool load_pending = false;
    uint32_t load_tick = 0;
    float slide = 0;
    int anim_dir = 0;
    uint64_t anim_t0 = 0;
    bool left_was = false, right_was = false, acc_was = false, can_was = false;
    int rep_dir = 0;
    uint64_t rep_next = 0;
};

Settings st;
Ring rg;
Browser br;
// Goes up whenever the entries or the selection may have changed, so a drawer can compare it with
// its last value and skip unchanged panels.
uint32_t s_panel_generation = 1;

void panel_changed() { ++s_panel_generation; }

// Picks the nearest step. The strict comparison gives a tie to the earlier one: 6 lies midway
// between 4 and 8 and becomes 4.
uint32_t snap_to(int v, const int* steps, int n) {
    int best = steps[0];
    for (int i = 1; i < n; ++i)
        if (std::abs(steps[i] - v) < std::abs(best - v)) best = steps[i];
    return uint32_t(best);
}

// An integer switch value; false when unset or empty.
bool env_int(kv::Switch s, int* out) {
    if (!kv::switch_is_set(s)) return false;
    // Limited to the int range rather than cut, so a huge value keeps its sign for the range
    // checks in resolve().
    const int64_t n = kv::switch_int(s);
    *out = n < INT32_MIN ? INT32_MIN : n > INT32_MAX ? INT32_MAX : int(n);
    return true;
}

// Runs once and then keeps its result. A switch that is set wins over the preference stored by a
// setter.
void resolve() {
    if (st.enabled >= 0) return;
    st.enabled = kv::switch_on_or(kv::Switch::Rewind, st.enabled_pref > 0);
    int interval = st.interval_pref > 0 ? st.interval_pref : 15;
    int v = 0;
    // 0 becomes 1, and negative values or those above 60 become 60. The result is then snapped: 10
    // ends as 8, and 100 goes through 60 to 15.
    if (env_int(kv::Switch::RewindInterval, &v)) interval = v == 0 ? 1 : (v < 0 || v > 60) ? 60 : v;
    st.interval = psx_rewind_snap_interval(interval);
    st.fmv_interval = 4;
    // Limited to 1..16 but not snapped, so 3 stays 3.
    if (env_int(kv::Switch::RewindFmvInterval, &v)) st.fmv_interval = v == 0 ? 1 : (v < 0 || v > 16) ? 16 : uint32_t(v);
    int depth = st.depth_pref > 0 ? st.depth_pref : 50;
    // This range is wider than the steps it is snapped to: 0 to 4 become 4 and then 50, 120
    // becomes 100, and a negative value becomes 200.
    if (env_int(kv::Switch::RewindDepth, &v)) depth = (v >= 0 && v <= 4) ? 4 : (v < 0 || v > 200) ? 200 : v;
    st.depth = psx_rewind_snap_depth(depth);
}

// Time 0 means "not started": the first present tick fills it in, so the slide begins with the
// first frame that shows it.
void start_slide(int dir) {
    br.anim_dir = dir;
    br.anim_t0 = 0;
}

void close_browser() {
    br.open = false;
    start_slide(-1);
}

bool movie_playing() { return gpu_display_is_depth24() || mdec_recently_active(8) || cdrom_xa_stream_active(); }

// The upper limit comes first. With no entries `last` is -1, and the second test then brings the
// index back to 0.
void select(int index) {
    const int last = int(rg.count) - 1;
    if (index > last) index = last;
    if (index < 0) index = 0;
    if (index != br.sel) {
        br.sel = index;
        panel_changed();
    }
}

// Gives the configured ring and its lists room for `depth` entries, keeping the newest ones.
// The ring, the tick list and the pictures always have the same capacity. False (nothing
// changed) when memory runs out.
bool resize_ring(uint32_t depth) {
    RbeSnapRing* ring = rbe_snap_ring_create(depth);
    if (!ring) return false;
    const uint32_t keep = rg.count < depth ? rg.count : depth;
    // Skips the oldest entries when shrinking: 100 entries into a depth of 50 start at index 50.
    const uint32_t first = rg.count - keep;
    std::vector<uint32_t> ticks, thumbs;
    try {
        ticks.assign(depth, 0);
        thumbs.assign(size_t(depth) * kThumbPixels, 0);
    } catch (const std::bad_alloc&) {
        rbe_snap_ring_destroy(ring);
        return false;
    }
    for (uint32_t i = 0; i < keep; ++i) {
        const uint32_t tick = rg.ticks[first + i];
        size_t size = 0;
        const uint8_t* blob = rbe_snap_ring_peek(rg.ring, tick, &size);
        // The peeked bytes go away with the old ring below, so the new ring is given its own
        // malloc'd copy, which is not freed here.
        uint8_t* copy = blob && size ? static_cast<uint8_t*>(std::malloc(size)) : nullptr;
        if (blob && size && !copy) {
            rbe_snap_ring_destroy(ring);
            return false;
        }
        if (copy) {
            std::memcpy(copy, blob, size);
            rbe_snap_ring_store(ring, tick, copy, size);
        }
        ticks[i] = tick;
        std::memcpy(thumbs.data() + size_t(i) * kThumbPixels, rg.thumbs.data() + size_t(first + i) * kThumbPixels,
                    kThumbPixels * 4);
    }
    // From here on nothing can fail. All allocations came earlier, which is what lets an early
    // return leave the old history in place.
    rbe_snap_ring_destroy(rg.ring);
    rg.ring = ring;
    rg.ticks.swap(ticks);
    rg.thumbs.swap(thumbs);
    rg.count = keep;
    if (br.sel >= int(keep)) br.sel = keep ? int(keep) - 1 : 0;
    panel_changed();
    return true;
}

// Stores one image with its tick and thumbnail. Each early return leaves capture_due set, so the
// next poll tries again, for example when the guest is at an address that can't be resumed.
void capture(CPUState* cpu, uint32_t hint) {
    const uint32_t tick = rg.frame;
    const uint32_t pc = savestate_choose_resume_pc(cpu, hint);
    if (pc == 0 || !psx_irq_resume_context_snapshot_safe_at(pc)) return;
    // The chosen resume address goes into a copy, so the running CPU state keeps its own pc.
    CPUState copy = *cpu;
    copy.pc = pc;
    uint8_t* image = nullptr;
    size_t size = 0;
    if (!rg.ring || !boot_state_save_buffer_raw(&copy, rg.bios, rg.entry, &image, &size)) return;
    if (!rbe_snap_ring_store(rg.ring, tick, image, size)) return;
    // Static because the picture takes 48 KiB, a lot for the stack. The function is therefore not
    // reentrant.
    static uint32_t picture[kThumbPixels];
    savestate_sample_display(picture, 0);
    uint32_t at = rg.count;
    // An entry that already has this tick is overwritten in place, which keeps ticks unique.
    for (uint32_t i = 0; i < rg.count; ++i)
        if (rg.ticks[i] == tick) at = i;
    if (at == rg.count) {
        // The lists are full: shift them down by one to drop the oldest, so that index order stays
        // age order.
        if (rg.count >= rg.ticks.size()) {
            std::memmove(rg.ticks.data(), rg.ticks.data() + 1, (rg.count - 1) * sizeof(uint32_t));
            std::memmove(rg.thumbs.data(), rg.thumbs.data() + kThumbPixels, (rg.count - 1) * kThumbPixels * 4);
            --rg.count;
        }
        at = rg.count++;
        rg.ticks[at] = tick;
        // The selection follows the newest entry. This can't disturb the user, since poll never
        // captures while the browser is open.
        br.sel = int(at);
    }
    std::memcpy(rg.thumbs.data() + size_t(at) * kThumbPixels, picture, sizeof picture);
    panel_changed();
    rg.last_capture_frame = rg.frame;
    rg.capture_due = false;
}

void load_chosen(CPUState* cpu) {
    // Cleared before anything can fail, so a load that is refused is not tried again on every
    // poll.
    br.load_pending = false;
    close_browser();
    if (!cpu) return;
    // The load ends by resuming through the scheduler, so it is refused before any state has
    // changed.
    if (!psx_hle_scheduler_enabled()) {
        std::fprintf(stderr, "kelvaroth: rewind load needs HLE scheduler\n");
        return;
    }
    const uint32_t tick = br.load_tick;
    size_t size = 0;
    const uint8_t* image = rbe_snap_ring_peek(rg.ring, tick, &size);
    // Passed to the loader as a test on the image's CPU state. If the load fails, the history is
    // left as it was.
    const auto resumable = [](const CPUState* c) { return savestate_resume_pc_ok(c->pc); };
    if (!image || !boot_state_load_buffer_checked(image, size, rg.bios, rg.entry, cpu, resumable)) return;
    // Entries after the loaded tick belong to a future that no longer happens, so they leave the
    // ring and then the lists. Loading 30 from 15, 30, 45, 60 keeps 15 and 30.
    rbe_snap_ring_drop_after(rg.ring, tick);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < rg.count; ++i) {
        if (rg.ticks[i] > tick) continue;
        if (kept != i) {
            rg.ticks[kept] = rg.ticks[i];
            std::memcpy(rg.thumbs.data() + size_t(kept) * kThumbPixels, rg.thumbs.data() + size_t(i) * kThumbPixels,
                        kThumbPixels * 4);
        }
        ++kept;
    }
    rg.count = kept;
    br.sel = kept ? int(kept) - 1 : 0;
    panel_changed();
    // Counting goes on from the loaded tick, so new ticks are above all kept ones. After loading
    // 30 at an interval of 15, the next capture falls due at 45.
    rg.frame = tick;
    rg.last_capture_frame = tick;
    rg.capture_due = false;
    // The clock and interrupt bookkeeping follow the restored state before the host hooks run. The
    // guest resumes last, at the pc from the image.
    psx_cycles_resync_after_restore(cpu);
    interrupts_resync_after_restore();
    // No drive boost: as after a slot load, the run goes on at the drive's own pace.
    psx_frontend_on_savestate_loaded();
    savestate_osd_push("Rewind loaded", 1200);
    psx_scheduler_resume_at(cpu->pc);
}

}  // namespace

extern "C" {

uint32_t psx_rewind_snap_interval(int frames) {
    static const int steps[] = {1, 4, 8, 12, 15};
    return snap_to(frames, steps, 5);
}

uint32_t psx_rewind_snap_depth(int entries) {
    static const int steps[] = {50, 100, 150, 200};
    return snap_to(entries, steps, 4);
}

// Before resolve() this only stores the preference. Later it takes effect at once unless the
// switch is set, but turning rewind on doesn't allocate a ring; psx_rewind_configure does that.
void psx_rewind_set_enabled(int on) {
    st.enabled_pref = on ? 1 : 0;
    if (!kv::switch_is_set(kv::Switch::Rewind) && st.enabled >= 0) st.enabled = on ? 1 : 0;
}

void psx_rewind_set_interval(int frames) {
    st.interval_pref = frames;
    if (st.enabled >= 0) st.interval = psx_rewind_snap_interval(frames);
}

void psx_rewind_set_depth(int entries) {
    st.depth_pref = entries;
    if (st.enabled < 0) return;
    const uint32_t depth = psx_rewind_snap_depth(entries);
    // A failed resize keeps the old depth, so st.depth goes on matching the ring's real capacity.
    if (rg.configured && depth != st.depth && !resize_ring(depth)) return;
    st.depth = depth;
}

int rewind_wanted(void) {
    resolve();
    return st.enabled;
}

// Releases the history and resets the browser at once, without a slide. Settings and the frame
// counter stay. It may be called when nothing is configured.
void psx_rewind_shutdown(void) {
    rbe_snap_ring_destroy(rg.ring);
    rg.ring = nullptr;
    rg.ticks.clear();
    rg.ticks.shrink_to_fit();
    rg.thumbs.clear();
    rg.thumbs.shrink_to_fit();
    rg.count = 0;
    rg.configured = false;
    rg.capture_due = false;
    br = Browser{};
    panel_changed();
}

void psx_rewind_configure(uint32_t bios_checksum, uint32_t entry) {
    if (!rewind_wanted()) return;
    // Must come before rg is reset, which would otherwise lose the pointer to the old ring.
    psx_rewind_shutdown();
    rg = Ring{};
    rg.bios = bios_checksum;
    rg.entry = entry;
    rg.ring = rbe_snap_ring_create(st.depth);
    bool ok = rg.ring != nullptr;
    if (ok) {
        try {
            rg.ticks.assign(st.depth, 0);
            rg.thumbs.assign(size_t(st.depth) * kThumbPixels, 0);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    if (!ok) {
        psx_rewind_shutdown();
        std::fprintf(stderr, "kelvaroth: rewind alloc failed — disabled\n");
        // Stored as a resolved "off", so later configure calls return at once until
        // psx_rewind_set_enabled turns it on again.
        st.enabled = 0;
        return;
    }
    rg.configured = true;
    // The span assumes 60 frames a second: 50 entries at interval 15 give 12.5 s.
    std::fprintf(stderr, "kelvaroth: rewind on (interval=%u fmv=%u depth=%u ~%.1fs) — F8 / View / L3\n", st.interval,
                 st.fmv_interval, st.depth, double(st.depth) * st.interval / 60.0);
}

int psx_rewind_enabled(void) { return rewind_wanted() && rg.configured && rg.ring; }

// Frames don't count while the browser is open or during netplay, so ticks measure played frames
// only.
void psx_rewind_note_frame(void) {
    if (!psx_rewind_enabled() || br.open || psx_netplay_active()) return;
    ++rg.frame;
    uint32_t interval = st.interval;
    // The movie interval can only shorten the normal one: 15 becomes 4, while 1 stays 1.
    if (movie_playing() && st.fmv_interval < interval) interval = st.fmv_interval;
    // The first counted frame is due at once. Later ones are measured from the last completed
    // capture, so a delayed capture moves the next one back too.
    if (rg.last_capture_frame < 0 || int64_t(rg.frame) - rg.last_capture_frame >= int64_t(interval))
        rg.capture_due = true;
}

void psx_rewind_poll(CPUState* cpu, uint32_t resume_pc) {
    // A pending load comes first, and this poll then does no capture.
    if (br.load_pending) {
        load_chosen(cpu);
        return;
    }
    if (!rg.capture_due || br.open || !cpu || !rg.ring || psx_netplay_active()) return;
    capture(cpu, resume_pc);
}

int psx_rewind_toggle(void) {
    if (!psx_rewind_enabled()) {
        savestate_osd_push("Rewind is off — set [video] rewind in settings.toml", 1800);
        return 0;
    }
    if (psx_netplay_active()) {
        savestate_osd_push("Rewind off during netplay", 1500);
        return 0;
    }
    if (br.open) {
        close_browser();
        return 1;
    }
    br.open = true;
    start_slide(1);
    // Treat all keys as already held, so that the key that opened the browser must be released
    // before it can act in it.
    br.left_was = br.right_was = br.acc_was = br.can_was = true;
    br.rep_dir = 0;
    br.sel = rg.count ? int(rg.count) - 1 : 0;
    panel_changed();
    savestate_osd_push(rg.count ? "Rewind" : "Rewind (no snaps yet)", 1200);
    return 1;
}

int psx_rewind_accept(void) {
    if (!br.open || rg.count == 0) return 0;
    // Stores the tick and not the index, since a depth change before the next poll can shift the
    // indexes.
    br.load_tick = rg.ticks[size_t(br.sel)];
    br.load_pending = true;
    close_browser();
    return 1;
}

int psx_rewind_cancel(void) {
    if (!br.open) return 0;
    close_browser();
    return 1;
}

void psx_rewind_move(int step) {
    if (!br.open || rg.count == 0) return;
    select(br.sel + step);
}

// Takes key levels, not events. Cancel wins over accept, and accept over movement.
void psx_rewind_nav_held(int left, int right, int accept, int cancel, uint64_t now_ms) {
    if (!br.open) return;
    const bool l = left, r = right, a = accept, c = cancel;
    const bool l_new = l && !br.left_was, r_new = r && !br.right_was, a_new = a && !br.acc_was,
               c_new = c && !br.can_was;
    br.left_was = l;
    br.right_was = r;
    br.acc_was = a;
    br.can_was = c;
    if (c_new) {
        psx_rewind_cancel();
    } else if (a_new) {
        psx_rewind_accept();
    } else if (l_new || r_new) {
        const int dir = l_new ? -1 : 1;
        psx_rewind_move(dir);
        br.rep_dir = dir;
        // A held direction repeats after 280 ms and then every 70 ms: pressed at 1000, it moves at
        // 1000, 1280, 1350 and so on, as far as the call times allow.
        br.rep_next = now_ms + 280;
    } else if (!l && !r) {
        br.rep_dir = 0;
    } else {
        const int held = l ? -1 : 1;
        // The signed difference keeps the test right when the clock value wraps. With both
        // directions held only left can repeat, and only if it was the last one pressed.
        if (held == br.rep_dir && int64_t(now_ms - br.rep_next) >= 0) {
            psx_rewind_move(held);
            br.rep_next = now_ms + 70;
        }
    }
}

void psx_rewind_present_tick(uint64_t now_ms) {
    if (br.anim_dir == 0) return;
    // A clock reading of 0 is stored as 1, because 0 means "not started".
    if (br.anim_t0 == 0) br.anim_t0 = now_ms ? now_ms : 1;
    double t = double(int64_t(now_ms - br.anim_t0)) / 180.0;
    if (t > 1) t = 1;
    if (t < 0) t = 0;
    // Quadratic ease-out over 180 ms: at 90 ms t is 0.5 and e is 0.75. Closing uses 1 - e, so it
    // also starts fast and ends slowly.
    const double e = 1 - (1 - t) * (1 - t);
    br.slide = float(br.anim_dir > 0 ? e : 1 - e);
    if (br.anim_dir > 0 && br.slide >= 0.999f) {
        br.slide = 1;
        br.anim_dir = 0;
    } else if (br.anim_dir < 0 && br.slide <= 0.001f) {
        br.slide = 0;
        br.anim_dir = 0;
    }
}

float psx_rewind_slide(void) { return br.slide; }
int psx_rewind_is_open(void) { return br.open; }
// Stays true after closing until the panel has slid out; otherwise the host could stop presenting
// halfway.
int psx_rewind_needs_present(void) { return br.anim_dir != 0 || br.slide > 0.01f || br.open; }

uint32_t psx_rewind_interval(void) { return st.interval; }
uint32_t psx_rewind_depth(void) { return st.depth; }
uint32_t psx_rewind_count(void) { return rg.count; }
int psx_rewind_selected(void) { return br.sel; }
uint32_t psx_rewind_tick_at(uint32_t index) { return index < rg.count ? rg.ticks[index] : 0; }
// Points into the thumbnail list. A resize, configure or shutdown invalidates it, and a capture or
// load may put another picture there.
const uint32_t* psx_rewind_thumb_at(uint32_t index) {
    return index < rg.count ? rg.thumbs.data() + size_t(index) * kThumbPixels : nullptr;
}
uint32_t psx_rewind_frame(void) { return rg.frame; }
uint32_t psx_rewind_panel_generation(void) { return s_panel_generation; }

// Settings become unresolved again, so the next query re-reads the switches.
void psx_rewind_reset_for_tests(void) {
    psx_rewind_shutdown();
    st = Settings{};
    rg = Ring{};
}

}  // extern "C"
