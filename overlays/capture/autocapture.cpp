// Autocapture: samples the interpreter's activity once per vertical blank, spaces snapshots,
// retries failed writes and refused requests after short delays, and backs off when a request
// would be futile (the same content while the loader registered nothing new).
#include "overlays/capture/autocapture.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "overlays/loader/overlay_loader.h"
#include "platform/platform.h"
#include "runtime/cdrom/cdrom_services.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/memory.h"

namespace kv::ovl {

namespace {

// Its callbacks are null, so callers test a pointer before calling through it. Installing null
// selects this object, which keeps s_provider non-null; the tick relies on that when it reads
// p->busy.
const CodeProvider kNoProvider{"none", nullptr, nullptr, nullptr, nullptr};
const CodeProvider* s_provider = &kNoProvider;

// Two jobs can be outstanding here: a snapshot to write (job) and a written snapshot to request
// (sig_pending). The tick finishes both before it samples again. While a writer runs, the snapshot
// belongs to that thread until s_write_state becomes 2.
struct Autocap {
    int enabled = 0;
    CaptureSnapshot* job = nullptr;
    std::thread writer;
    uint64_t sig_pending = 0, retry_frame = 0;
    uint32_t attempts = 0;
    uint64_t sig_at_req = 0;
    int reg_at_req = -1;
    uint32_t backoff = 1, futile = 0, triggers = 0;
    uint64_t last_check = 0, last_check_ms = 0, last_sample_ms = 0;
    uint64_t last_disp = 0, last_insns = 0, last_delta = 0, last_insns_delta = 0;
    uint64_t next_ok = 0, next_ok_ms = 0;
    int gate = 0;
};

// Never destroyed (its writer thread may outlive an early exit).
Autocap& s_ac = *new Autocap;
// 0 means no writer is running, 1 means one is running, 2 means it has finished and waits to be
// joined.
std::atomic<int> s_write_state{0};
uint64_t (*s_now_ms)(void) = nullptr;

uint64_t now_ms() { return s_now_ms ? s_now_ms() : platform_mono_ms(); }

void writer_main(CaptureSnapshot* job) {
    platform_thread_background("overlay-capture-write");
    // The result is stored before the state becomes 2, so a tick that reads 2 also sees the final
    // content_id.
    job->content_id = write_and_commit_snapshot(job->word_count, job->page_bitmap, job->dispatch_bitmap,
                                                job->exec_bitmap, job->ram, "autocap", job->sequence);
    s_write_state.store(2);
}

bool start_writer(CaptureSnapshot* job) {
    // Set before the thread exists: a fast writer could store 2 first, and a later store of 1
    // would hide that its job is finished.
    s_write_state.store(1);
    try {
        // Assigning over a joinable std::thread terminates the process, so the previous writer
        // must have been joined.
        s_ac.writer = std::thread(writer_main, job);
    } catch (...) {
        s_write_state.store(0);
        return false;
    }
    return true;
}

// The wait grows by 6 frames per failure and stops at 60: 6 after the first, 12 after the second,
// 60 from the tenth on.
void note_retry(uint64_t frame) {
    ++s_ac.job->retry_count;
    const uint64_t n = s_ac.job->retry_count;
    s_ac.job->not_before_frame = frame + (6 * n < 60 ? 6 * n : 60);
}

}  // namespace

const CodeProvider* code_provider_active(void) { return s_provider; }
void code_provider_install(const CodeProvider* provider) { s_provider = provider ? provider : &kNoProvider; }

void overlay_autocapture_set_enabled(int on) { s_ac.enabled = on ? 1 : 0; }

// Snapshots all of RAM and hands it to a writer. The job pointer is overwritten without a free, so
// call it only while no job is held. On failure nothing is kept and 0 is returned.
int autocap_write_start(void) {
    CaptureSnapshot* snap = capture_snapshot_create(0, 0x200000);
    if (!snap) return 0;
    snap->content_id = 0;
    s_ac.job = snap;
    if (!start_writer(snap)) {
        s_ac.job = nullptr;
        capture_snapshot_free(snap);
        return 0;
    }
    return 1;
}

// Leaves sig_pending set while the provider is busy or refuses, so a later tick tries again. It is
// cleared when the request is accepted or judged futile.
void autocap_provider_request_try(const CodeProvider* p, uint64_t frame) {
    if (!s_ac.sig_pending || frame < s_ac.retry_frame) return;
    if (p && p->busy && p->busy()) return;
    const int reg = overlay_loader_started() ? overlay_loader_registered_count() : 0;
    // The same content with the same number of registered overlays would give the provider nothing
    // new. The factor doubles from 1 up to 64, so the first futile attempt waits 2 * 300 = 600
    // frames or 2 * 5000 = 10000 ms.
    if (s_ac.sig_pending == s_ac.sig_at_req && reg == s_ac.reg_at_req) {
        ++s_ac.futile;
        if (s_ac.backoff <= 63) s_ac.backoff *= 2;
        s_ac.next_ok = frame + uint64_t(s_ac.backoff) * 300;
        s_ac.next_ok_ms = now_ms() + uint64_t(s_ac.backoff) * 5000;
        s_ac.sig_pending = 0;
        return;
    }
    if (!p || !p->request || !p->request()) {
        ++s_ac.attempts;
        const uint64_t d = 6ull * s_ac.attempts;
        s_ac.retry_frame = frame + (d < 60 ? d : 60);
        return;
    }
    s_ac.backoff = 1;
    // These two values are what the next content is compared with. They change only on an accepted
    // request, so a refused one is not mistaken for a futile one.
    s_ac.sig_at_req = s_ac.sig_pending;
    s_ac.reg_at_req = reg;
    ++s_ac.triggers;
    s_ac.sig_pending = 0;
}

void overlay_autocapture_tick(void) {
    const uint64_t frame = s_frame_count;
    const CodeProvider* p = code_provider_active();
    // The writer is joined before the state returns to 0. A successful write is requested in the
    // same tick and its snapshot freed; a failed one keeps the snapshot, so the retry writes the
    // same moment of guest time.
    if (s_write_state.load() == 2) {
        s_ac.gate = 1;
        if (s_ac.writer.joinable()) s_ac.writer.join();
        s_write_state.store(0);
        CaptureSnapshot* job = s_ac.job;
        if (job && job->content_id) {
            s_ac.job = nullptr;
            s_ac.sig_pending = job->content_id;
            s_ac.retry_frame = frame;
            s_ac.attempts = 0;
            autocap_provider_request_try(p, frame);
            capture_snapshot_free(job);
        } else if (job) {
            note_retry(frame);
        }
        return;
    }
    // A job is still held, so either its writer is running or it is waiting for its retry frame.
    if (s_ac.job) {
        s_ac.gate = 2;
        if (s_write_state.load() != 0 || frame < s_ac.job->not_before_frame) return;
        s_ac.job->content_id = 0;
        if (!start_writer(s_ac.job)) note_retry(frame);
        return;
    }
    if (s_ac.sig_pending) {
        s_ac.gate = 3;
        autocap_provider_request_try(p, frame);
        return;
    }
    if (!s_ac.enabled || !overlay_capture_active()) {
        s_ac.gate = 4;
        return;
    }
    if (s_write_state.load() != 0) {
        s_ac.gate = 5;
        return;
    }
    const uint64_t ms = now_ms();
    // Skips only while both limits are unmet, so either clock can trigger a sample: 30 frames
    // after 2100 ms is enough when the host runs slowly.
    if (frame - s_ac.last_check < 120 && ms - s_ac.last_check_ms < 2000) {
        s_ac.gate = 6;
        return;
    }
    s_ac.gate = 0;
    s_ac.last_check = frame;
    s_ac.last_check_ms = ms;
    s_ac.last_sample_ms = ms;
    // The baselines move on every sample, even if a later test stops the snapshot, so activity
    // seen during a load is not counted again.
    s_ac.last_delta = g_dirty_window_dispatches - s_ac.last_disp;
    s_ac.last_insns_delta = g_dirty_ram_insns_run - s_ac.last_insns;
    s_ac.last_disp = g_dirty_window_dispatches;
    s_ac.last_insns = g_dirty_ram_insns_run;
    // Either 128 dispatches or 100000 instructions since the last sample is enough to go on.
    if (s_ac.last_delta < 128 && s_ac.last_insns_delta < 100000) return;
    if (cdrom_load_in_progress()) return;
    if (p->busy && p->busy()) return;
    // The wait ends as soon as one of the two clocks reaches its limit. The new limits are set
    // before the write starts, so a failed start is spaced out as well.
    if (frame < s_ac.next_ok && ms < s_ac.next_ok_ms) return;
    s_ac.next_ok = frame + 300;
    s_ac.next_ok_ms = ms + 5000;
    // The snapshot holds its own copies, so the live bitmaps can be cleared while the writer runs.
    // If the start fails they stay set for the next attempt.
    if (autocap_write_start()) {
        // The next snapshot holds only code executed after this one.
        std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
        std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
        std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
    }
}

// With state 0 it returns at once and leaves a job waiting for retry to
// overlay_autocapture_take_pending.
void overlay_autocapture_shutdown(void) {
    if (s_write_state.load() == 0) return;
    if (s_ac.writer.joinable()) s_ac.writer.join();
    capture_snapshot_free(s_ac.job);
    s_ac.job = nullptr;
    s_write_state.store(0);
}

// May return a job that was already written; a nonzero content_id tells the caller so.
CaptureSnapshot* overlay_autocapture_take_pending(void) {
    if (s_ac.writer.joinable()) s_ac.writer.join();
    s_write_state.store(0);
    CaptureSnapshot* job = s_ac.job;
    s_ac.job = nullptr;
    return job;
}

void overlay_autocapture_get_status(int* enabled, int* triggers, uint64_t* last_delta) {
    if (enabled) *enabled = s_ac.enabled;
    if (triggers) *triggers = int(s_ac.triggers);
    if (last_delta) *last_delta = s_ac.last_delta;
}

uint64_t overlay_autocapture_last_insns_delta(void) { return s_ac.last_insns_delta; }

void overlay_autocapture_get_futility(uint32_t* backoff, uint32_t* futile) {
    if (backoff) *backoff = s_ac.backoff;
    if (futile) *futile = s_ac.futile;
}

// A tick that sampled but then stopped at the activity, loading, busy or spacing tests also
// reports "none", because gate is 0 by then.
const char* overlay_autocapture_gate_name(void) {
    static const char* const kNames[] = {"none", "write-join", "write-retry", "provider-pending",
                                         "disabled", "write-busy", "interval"};
    return s_ac.gate >= 1 && s_ac.gate <= 6 ? kNames[s_ac.gate] : "none";
}

uint64_t overlay_autocapture_ms_since_sample(void) {
    if (!s_ac.last_sample_ms) return 0;
    const uint64_t now = now_ms();
    return now >= s_ac.last_sample_ms ? now - s_ac.last_sample_ms : 0;
}

void overlay_autocapture_get_gates(int* game_started, int* write_state, int* write_pending, int* write_retries,
                                   int* provider_pending, int* provider_attempts) {
    if (game_started) *game_started = overlay_capture_active();
    if (write_state) *write_state = s_write_state.load();
    if (write_pending) *write_pending = s_ac.job != nullptr;
    if (write_retries) *write_retries = s_ac.job ? int(s_ac.job->retry_count) : 0;
    if (provider_pending) *provider_pending = s_ac.sig_pending != 0;
    if (provider_attempts) *provider_attempts = int(s_ac.attempts);
}

void overlay_autocapture_set_clock(uint64_t (*now)(void)) { s_now_ms = now; }

void overlay_autocapture_reset(void) {
    // The join has to come before the assignment below, which would terminate the process if the
    // writer were still joinable.
    if (s_ac.writer.joinable()) s_ac.writer.join();
    capture_snapshot_free(s_ac.job);
    s_ac.job = nullptr;
    s_ac = Autocap();
    s_write_state.store(0);
    s_now_ms = nullptr;
    s_provider = &kNoProvider;
}

}  // namespace kv::ovl
