/*
 * Checks in the running game that a restored state replays the same way again. Each window
 * snapshots the machine, records the pads and state digests of a run of frames, then loads the
 * snapshot and replays those pads, first for optional warm-ups and then three counted times.
 * psx_selfcheck_finish_frame moves the phases held in st once per frame, while
 * psx_selfcheck_poll_impl takes the snapshot and psx_selfcheck_flush_load performs the pending
 * load. Replay 1 is compared with the recording, 2 with 1 and 3 with 2, and the last comparison
 * decides pass or fail.
 */
#include "netplay/rollback/selfcheck.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/switches.h"
#include "runtime/core/clock.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/idle_skip.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/memory.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/session_port.h"
#include "runtime/core/threads.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/spu_services.h"
#include "savestate/boot_state.h"
#include "savestate/savestate_services.h"
#include "savestate/slots.h"
#include "runtime/core/resume_timing.h"

namespace {

// Sizes the per-frame arrays below, so psx_selfcheck_init clamps the span setting to it.
constexpr uint32_t kMaxSpan = 120;
// Frames that a pending snapshot or load may wait before the window is dropped.
constexpr uint32_t kArmFrames = 10;

// The values are ordered: the query functions compare phases with >=, so a new phase must go in
// its place in the sequence.
enum : uint32_t { kOff = 0, kIdle = 1, kArming = 2, kRecording = 3, kLoadPending = 4, kReplaying = 5 };

// Raw registers kept beside the digests. A digest shows that two frames differ; these let the log
// say in which register and by how many cycles.
struct CpuMark {
    uint32_t gpr[32];
    uint64_t cycles;
    uint32_t csv;
    uint32_t pc;
};

struct State {
    uint32_t phase;
    bool gone;  // netplay turned it off for good
    // Settings.
    uint32_t interval, span, prime, rate, seed;
    bool fault, mash;
    // Window.
    uint32_t boundary, next_window, window_no, deadline;
    // Owned here and released by drop_blob; null outside a window.
    uint8_t* blob;
    size_t blob_len;
    PsxResumeTiming snap_timing;
    uint32_t snap_boundary, snap_csv;
    uint64_t snap_host_frame;
    int pass;  // replay number 1..3 (0 before the first)
    uint32_t prime_left;
    // warming marks uncounted replays. load_waits_present leaves the pending load to
    // psx_selfcheck_flush_load.
    bool warming, load_waits_present;
    uint32_t replay_idx;
    // Pads reported since the last boundary, copied into s_rec when a recorded frame ends.
    SelfcheckPadRow staged[8];
    // Replay 1's post-load record.
    SelfcheckFrame post1;
    CpuMark post1_cpu;
    uint64_t post1_host_frame;
    // Counters of the window.
    uint32_t drift, drift_first, cold, cold_first, warm, warm_first;
    char drift_parts[128];
    uint32_t passed, failed;
    // Mash generator.
    uint32_t rng, mash_hold, mash_edges;
    // Active low: a 0 bit is a pressed button, so 0xFFFF is none.
    uint16_t mash_word;
    uint32_t mash_frame;
    // Needed for the very first choice, since mash_frame and boundary both start at 0 and would
    // look like a repeat.
    bool mash_chosen;
    // Machine.
    CPUState* cpu;
    uint32_t bios, entry;
};

State st;
SelfcheckHostHooks hooks{};
// s_rec is the straight run. s_r1 is the reference for the next replay: replay 1 fills it and
// replay 2 overwrites it after comparing.
SelfcheckFrame s_rec[kMaxSpan], s_r1[kMaxSpan];
CpuMark s_r1_cpu[kMaxSpan];
// The CD audio queued at the snapshot: the straight run went on with it.
std::vector<int16_t> s_snap_cd;

constexpr uint16_t kMashBits[12] = {0x0010, 0x0040, 0x0080, 0x0020, 0x1000, 0x2000,
                                    0x4000, 0x8000, 0x0400, 0x0800, 0x0100, 0x0200};

// Unsigned decimal; unset or empty gives the default.
uint32_t read_u32(kv::Switch sw, uint32_t dflt) {
    const char* v = kv::switch_text(sw);
    if (!v || !v[0]) return dflt;
    // Text that isn't a number reads as 0, not as the default.
    return uint32_t(std::strtoul(v, nullptr, 10));
}

uint32_t clamp(uint32_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

uint64_t host_frame() { return hooks.host_frame ? hooks.host_frame() : 0; }
int ovl_registered() { return hooks.overlay_registered ? hooks.overlay_registered() : 0; }
int ovl_frozen() { return hooks.overlay_frozen ? hooks.overlay_frozen() : 0; }

void freeze(int on) {
    if (hooks.overlay_freeze) hooks.overlay_freeze(on);
}

void drop_blob() {
    std::free(st.blob);
    st.blob = nullptr;
    st.blob_len = 0;
}

// Gives up the window without counting a pass or a failure. The overlay freeze made at arming has
// to be undone here too, and the next window is timed from now.
void end_window_early(const char* why) {
    std::fprintf(stderr, "kelvaroth: selfcheck win#%u aborted (%s)\n", st.window_no, why);
    drop_blob();
    freeze(0);
    st.load_waits_present = false;
    st.warming = false;
    st.phase = kIdle;
    st.next_window = st.boundary + st.interval;
}

// Digests the state part by part. The pc is zeroed in a copy, so captures that differ in pc alone
// compare equal; the log prints it separately. The pads stay zero until the caller fills them.
void capture(SelfcheckFrame* f) {
    std::memset(f, 0, sizeof *f);
    if (!st.cpu) return;
    CPUState copy = *st.cpu;
    copy.pc = 0;
    netplay_core_digest_parts(&copy, &f->core);
    f->av = netplay_av_digest();
    f->aux = netplay_aux_digest();
    f->cd = netplay_cdrom_digest();
    f->spad = netplay_spad_digest();
    f->dma = netplay_dma_digest();
    netplay_sio_digest_parts(&f->sio);
}

void mark_cpu(CpuMark* m) {
    std::memcpy(m->gpr, st.cpu->gpr, sizeof m->gpr);
    m->cycles = psx_cycle_count;
    m->csv = interrupts_get_cycles_since_vblank();
    m->pc = st.cpu->pc;
}

// Counts differences over the 32 registers and lists the first 12. An entry takes at most 22
// characters, so 12 need 264 of the 288 bytes and used can't pass the end.
void gpr_diff(const uint32_t* ref, const char* label) {
    char list[12 * 24] = "";
    size_t used = 0;
    int n = 0, listed = 0;
    for (int r = 0; r < 32; ++r) {
        if (ref[r] == st.cpu->gpr[r]) continue;
        ++n;
        if (listed < 12) {
            used += size_t(std::snprintf(list + used, sizeof list - used, "%sr%d=%08x/%08x", listed ? " " : "", r, ref[r],
                                         st.cpu->gpr[r]));
            ++listed;
        }
    }
    std::fprintf(stderr, "kelvaroth: selfcheck %s gpr_diff n=%d %s%s\n", label, n, n ? list : "(none)",
                 listed == 12 ? " ..." : "");
}

// Decides whether the machine can be restarted at pc: word-aligned, off the exception vectors, in
// ROM or in RAM from physical 0x1000, and known to the dispatcher. 0x80010000 maps to 0x10000 and
// goes on to the dispatcher test; 0x80000500 maps to 0x500 and is refused.
bool pc_qualifies(uint32_t pc) {
    if (!pc || (pc & 3u)) return false;
    // The exception vectors.
    if (pc == 0xBFC00180u || (pc & ~0x80u) == 0x80000000u) return false;
    const bool rom = pc >= 0xBFC00000u && pc <= 0xBFCFFFFFu;
    const uint32_t phys = pc & 0x1FFFFFFFu;
    if (!rom && !(phys >= 0x1000u && phys <= 0x1FFFFFu)) return false;
    return psx_is_dispatchable(pc) != 0;
}

// Tries the resume points in order of preference and takes the first that qualifies. With none,
// the phase stays kArming until the deadline in psx_selfcheck_finish_frame ends the window.
void take_snapshot(CPUState* cpu, uint32_t at) {
    const uint32_t cand[5] = {at, psx_last_irq_check_pc(), psx_compiled_irq_resume_pc(), cpu->gpr[31], cpu->pc};
    uint32_t pc = 0;
    for (uint32_t c : cand)
        if (pc_qualifies(c)) {
            pc = c;
            break;
        }
    if (!pc) return;  // the next check tries again
    drop_blob();
    // The chosen pc goes into a copy, because the live machine runs on from where it is.
    CPUState copy = *cpu;
    copy.pc = pc;
    if (!boot_state_save_buffer_raw(&copy, st.bios, st.entry, &st.blob, &st.blob_len) || !st.blob) {
        st.blob = nullptr;
        end_window_early("snap save failed");
        return;
    }
    // boundary is the number of the frame in progress, which makes that frame index 0 of the
    // recording.
    st.snap_boundary = st.boundary;
    psx_resume_timing_capture(cpu, &st.snap_timing);
    // Two samples per queued unit. The copy returns how many units it delivered, and the second
    // resize trims the buffer to that.
    s_snap_cd.resize(size_t(spu_cd_audio_queued()) * 2);
    s_snap_cd.resize(size_t(spu_cd_audio_copy(s_snap_cd.data(), uint32_t(s_snap_cd.size() / 2))) * 2);
    // Kept beside the blob and set again by do_load after each load.
    st.snap_csv = interrupts_get_cycles_since_vblank();
    st.snap_host_frame = host_frame();
    st.phase = kRecording;
    std::fprintf(stderr, "kelvaroth: selfcheck win#%u snap boundary=%u pc=0x%08x bytes=%zu span=%u csv=%u host_f=%llu%s\n",
                 st.window_no, st.snap_boundary, pc, st.blob_len, st.span, st.snap_csv,
                 (unsigned long long)st.snap_host_frame, pc != at ? " (picked)" : "");
}

// Loads the snapshot and starts the next replay, a warm-up or a counted one. A missing cpu or
// blob, or a failed load, ends the window.
void do_load(const char* via) {
    if (!st.cpu) {
        end_window_early("load with null cpu");
        return;
    }
    if (!st.blob) {
        end_window_early("no snap blob");
        return;
    }
    const int coming = st.warming ? 0 : st.pass + 1;
    // Printed before the load, while these values still show how the last run ended.
    std::fprintf(stderr,
                 "kelvaroth: selfcheck win#%u load ambient pre pass=%d via=%s dirty_resume=%08x irq_resume=%08x "
                 "irq_chk_pc=%08x irq_chk_cyc=%llu tot_chk=%llu fast_m=%u code_gen=%u stores=%llu irqctx=%llu ls_sup=%d "
                 "ls_mode=%d idle_skip=%d ovl=%d txt_div=%u kb_clean=%llu kb_mism=%llu\n",
                 st.window_no, coming, via, g_dirty_safe_resume_pc, psx_compiled_irq_resume_pc(), psx_last_irq_check_pc(),
                 (unsigned long long)psx_last_irq_check_cycle(), (unsigned long long)psx_interrupt_total_checks(),
                 uint32_t(psx_interrupt_fast_maintenance()), g_dirty_ram_code_gen,
                 (unsigned long long)g_guest_store_count, (unsigned long long)g_irqctx_seq, g_ls_suppress_record, g_ls_mode,
                 psx_idle_skip_is_enabled(), ovl_registered(), g_text_diverged_pages,
                 (unsigned long long)kbless_verifies, (unsigned long long)kbless_invalidations);
    if (!boot_state_load_buffer(st.blob, st.blob_len, st.bios, st.entry, st.cpu)) {
        end_window_early("snap load failed");
        return;
    }
    // The resync calls come first and the snapshot's own timing after them, so that a resync can't
    // replace the saved values.
    psx_cycles_resync_after_restore(st.cpu);
    interrupts_resync_after_restore();
    interrupts_set_cycles_since_vblank(st.snap_csv);
    psx_resume_timing_apply(st.cpu, &st.snap_timing);
    if (hooks.set_host_frame) hooks.set_host_frame(st.snap_host_frame);
    if (hooks.overlay_clear_lazy_miss) hooks.overlay_clear_lazy_miss();
    // Without this the replay would go on with whatever audio the previous run left queued.
    spu_cd_audio_refill(s_snap_cd.data(), uint32_t(s_snap_cd.size() / 2));
    psx_frontend_on_rb_snap_loaded();
    gpu_vblank_release_present_flush_guard();
    gpu_vblank_clear_deferred_present();
    st.load_waits_present = false;
    st.replay_idx = 0;
    const uint32_t pc = st.cpu->pc;
    if (st.warming) {
        st.phase = kReplaying;
        std::fprintf(stderr, "kelvaroth: selfcheck win#%u ambient-prime begin pc=0x%08x span=%u via=%s\n", st.window_no, pc,
                     st.span, via);
    } else {
        // Counters start afresh at the first counted replay. Warm-ups leave pass at 0 and don't
        // touch them.
        if (st.pass == 0) st.drift = st.cold = st.warm = st.drift_first = st.cold_first = st.warm_first = 0;
        ++st.pass;
        st.phase = kReplaying;
        // A digest taken straight after the load tells a load that restores differently from a
        // replay that drifts later. Replay 1 stores its own as the reference for 2 and 3.
        SelfcheckFrame post;
        capture(&post);
        if (st.pass == 1) {
            st.post1 = post;
            mark_cpu(&st.post1_cpu);
            st.post1_host_frame = host_frame();
            std::fprintf(stderr,
                         "kelvaroth: selfcheck win#%u replay#1 begin pc=0x%08x span=%u post_load core=%08x ram=%08x "
                         "cpu=%08x clk=%08x cyc=%llu host_f=%llu ovl=%d freeze=%d\n",
                         st.window_no, pc, st.span, post.core.core, post.core.ram, post.core.cpu, post.core.clk,
                         (unsigned long long)psx_cycle_count, (unsigned long long)st.post1_host_frame, ovl_registered(),
                         ovl_frozen());
        } else {
            char parts[128];
            const int n = selfcheck_diff_parts(&st.post1, &post, parts, sizeof parts);
            std::fprintf(stderr,
                         "kelvaroth: selfcheck win#%u replay#%d begin pc=0x%08x span=%u post_load %s parts=%s "
                         "core=%08x/%08x ram=%08x/%08x cpu=%08x/%08x clk=%08x/%08x cyc=%llu/%llu host_f=%llu/%llu "
                         "ovl=%d freeze=%d\n",
                         st.window_no, st.pass, pc, st.span, n ? "MISMATCH" : "MATCH", n ? parts : "-", st.post1.core.core,
                         post.core.core, st.post1.core.ram, post.core.ram, st.post1.core.cpu, post.core.cpu,
                         st.post1.core.clk, post.core.clk, (unsigned long long)st.post1_cpu.cycles,
                         (unsigned long long)psx_cycle_count, (unsigned long long)st.post1_host_frame,
                         (unsigned long long)host_frame(), ovl_registered(), ovl_frozen());
            char label[48];
            if (n) {
                std::snprintf(label, sizeof label, "win#%u post_load", st.window_no);
                gpr_diff(st.post1_cpu.gpr, label);
            } else if (std::memcmp(st.post1_cpu.gpr, st.cpu->gpr, sizeof st.cpu->gpr) != 0) {
                // The digests agree here but the raw registers don't, so the difference would
                // otherwise go unlogged.
                std::snprintf(label, sizeof label, "win#%u post_load_gpr", st.window_no);
                gpr_diff(st.post1_cpu.gpr, label);
            }
            // Compared apart, because capture leaves the pc out of the digest.
            if (pc != st.post1_cpu.pc)
                std::fprintf(stderr, "kelvaroth: selfcheck win#%u post_load PC 0x%08x vs 0x%08x\n", st.window_no, pc,
                             st.post1_cpu.pc);
        }
    }
    // Must come last: the resume rewinds by longjmp, so code after it can't be counted on to run,
    // and the phase and index have to be set by now.
    psx_scheduler_resume_at(pc);
}

// Feeds one recorded frame's pads to the serial port. A pad with no recorded row keeps its present
// state.
void apply_rows(const SelfcheckFrame& f) {
    for (uint32_t p = 0; p < 8; ++p) {
        const SelfcheckPadRow& r = f.pads[p];
        if (!r.present) continue;
        if (sio_pad_on_multitap(p)) sio_set_pad_config_capable(p, 0);
        sio_set_pad_state_slot(p, r.buttons);
        sio_set_pad_sticks(p, r.sticks[0], r.sticks[1], r.sticks[2], r.sticks[3]);
        sio_request_pad_type(p, r.analog);
    }
}

// The verdict rests on warm alone, replay 3 against replay 2. Restore drift and cold mismatches
// are printed as information and can accompany a PASS. The overlay is released because the window
// is over.
void report() {
    char drift[192];
    if (st.drift)
        std::snprintf(drift, sizeof drift, "restore-drift %u/%u (first idx=%u parts=%s)", st.drift, st.span, st.drift_first,
                      st.drift_parts);
    else
        std::snprintf(drift, sizeof drift, "restore-drift 0/%u", st.span);
    char mash[32] = "";
    if (st.mash) std::snprintf(mash, sizeof mash, " mash_edges=%u", st.mash_edges);
    if (st.warm) {
        ++st.failed;
        std::fprintf(stderr,
                     "kelvaroth: selfcheck win#%u FAIL warm-resim(#2vs#3) mismatched=%u/%u first_idx=%u; cold(#1vs#2) "
                     "mismatched=%u/%u first_idx=%u; %s (pass=%u fail=%u)%s\n",
                     st.window_no, st.warm, st.span, st.warm_first, st.cold, st.span, st.cold_first, drift, st.passed,
                     st.failed, mash);
    } else {
        ++st.passed;
        std::fprintf(stderr,
                     "kelvaroth: selfcheck win#%u PASS warm-resim(#2vs#3) %u/%u; cold(#1vs#2) mismatched=%u/%u; %s "
                     "(pass=%u fail=%u)%s\n",
                     st.window_no, st.span, st.span, st.cold, st.span, drift, st.passed, st.failed, mash);
    }
    freeze(0);
}

// The first load and every reload between replays come through here, so each gets its own
// deadline.
void to_load_pending() {
    st.phase = kLoadPending;
    st.load_waits_present = true;
    st.deadline = st.boundary + kArmFrames;
}

// Handles the end of one replayed frame, then decides what follows once span frames are through.
// With prime 1 a window makes four loads: one warm-up and replays 1 to 3.
void replay_frame() {
    const uint32_t i = st.replay_idx;
    if (i < st.span) {
        // The pads go in before the digest, which covers the serial port's state too.
        apply_rows(s_rec[i]);
        SelfcheckFrame f;
        capture(&f);
        char parts[128];
        if (st.warming) {
            // warm-up: no comparison
        } else if (st.pass == 1) {
            std::memcpy(f.pads, s_rec[i].pads, sizeof f.pads);
            s_r1[i] = f;
            mark_cpu(&s_r1_cpu[i]);
            if (selfcheck_diff_parts(&s_rec[i], &f, parts, sizeof parts)) {
                // The index and parts of the first mismatch are kept, while later ones are just
                // counted.
                if (!st.drift++) {
                    st.drift_first = i;
                    std::snprintf(st.drift_parts, sizeof st.drift_parts, "%s", parts);
                }
            }
        } else if (st.pass == 2) {
            // Compare before storing: s_r1 still holds replay 1 here and is then replaced by
            // replay 2 for the warm comparison.
            if (selfcheck_diff_parts(&s_r1[i], &f, parts, sizeof parts)) {
                if (!st.cold++) {
                    st.cold_first = i;
                    std::fprintf(stderr, "kelvaroth: selfcheck win#%u COLD idx=%u parts=%s raw_pc=%08x/%08x\n",
                                 st.window_no, i, parts, s_r1_cpu[i].pc, st.cpu->pc);
                    char label[48];
                    std::snprintf(label, sizeof label, "win#%u cold idx=%u", st.window_no, i);
                    gpr_diff(s_r1_cpu[i].gpr, label);
                    interrupts_log_last_vblank_irqctx(label);
                }
            }
            std::memcpy(f.pads, s_rec[i].pads, sizeof f.pads);
            s_r1[i] = f;
            mark_cpu(&s_r1_cpu[i]);
        } else if (st.pass == 3) {
            if (selfcheck_diff_parts(&s_r1[i], &f, parts, sizeof parts)) {
                const bool first = st.warm++ == 0;
                if (first) st.warm_first = i;
                const SelfcheckFrame& a = s_r1[i];
                const CpuMark& m = s_r1_cpu[i];
                // The unsigned cycle difference is cast to signed, so a replay that is 5 cycles
                // short prints d_cyc=-5.
                std::fprintf(stderr,
                             "kelvaroth: selfcheck win#%u DIVERGE idx=%u parts=%s core=%08x/%08x ram=%08x/%08x "
                             "cpu=%08x/%08x clk=%08x/%08x av=%08x/%08x cd=%08x/%08x sioT=%08x/%08x cyc=%llu/%llu "
                             "d_cyc=%lld csv=%u/%u host_f=%llu raw_pc=%08x/%08x\n",
                             st.window_no, i, parts, a.core.core, f.core.core, a.core.ram, f.core.ram, a.core.cpu,
                             f.core.cpu, a.core.clk, f.core.clk, a.av, f.av, a.cd, f.cd, a.sio.pacing, f.sio.pacing,
                             (unsigned long long)m.cycles, (unsigned long long)psx_cycle_count,
                             (long long)(psx_cycle_count - m.cycles), m.csv, interrupts_get_cycles_since_vblank(),
                             (unsigned long long)host_frame(), m.pc, st.cpu->pc);
                if (first) {
                    char label[48];
                    std::snprintf(label, sizeof label, "win#%u idx=%u", st.window_no, i);
                    gpr_diff(m.gpr, label);
                    interrupts_log_last_vblank_irqctx(label);
                }
            }
        }
        ++st.replay_idx;
    }
    if (st.replay_idx < st.span) return;
    if (st.warming) {
        // A warm-up replay has ended. When none remain, pass 0 makes the next load start replay 1.
        if (st.prime_left) --st.prime_left;
        if (st.prime_left) {
            std::fprintf(stderr, "kelvaroth: selfcheck win#%u ambient-prime pass done (%u left)\n", st.window_no,
                         st.prime_left);
        } else {
            std::fprintf(stderr, "kelvaroth: selfcheck win#%u ambient-prime done \xE2\x80\x94 starting counted resims\n",
                         st.window_no);
            st.warming = false;
            st.pass = 0;
        }
        to_load_pending();
        return;
    }
    if (st.pass == 1 && st.fault) {
        // Flips one bit of the stored reference for the middle frame, index 16 for a span of 32,
        // so that replay 2 has a mismatch to report.
        const uint32_t idx = st.span / 2;
        s_r1[idx].core.ram ^= 1u;
        std::fprintf(stderr, "kelvaroth: selfcheck win#%u fault injected idx=%u\n", st.window_no, idx);
    }
    if (st.pass < 3) {
        to_load_pending();
        return;
    }
    report();
    drop_blob();
    st.phase = kIdle;
    // The interval runs from the end of a window, not from its start.
    st.next_window = st.boundary + st.interval;
}

// Deterministic, so the same seed yields the same draws. A state of 0 would yield 0 forever and is
// replaced.
uint32_t xorshift() {
    uint32_t x = st.rng;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (!x) x = 0xA5A5A5A5u;
    st.rng = x;
    return x;
}

}  // namespace

extern "C" {

// Returns how many of the 14 parts differ and lists their names: "ram,cd" goes with a result of 2.
// Counting goes on when the text is full, and pads aren't compared. The three tables share one
// order, so a new part must take the same place in each.
int selfcheck_diff_parts(const SelfcheckFrame* a, const SelfcheckFrame* b, char* out, size_t cap) {
    static const char* const kNames[14] = {"cpu", "clk",  "tim", "ram", "dirty", "av",   "aux",
                                           "cd",  "spad", "dma", "sioR", "sioP", "sioM", "sioT"};
    const uint32_t va[14] = {a->core.cpu, a->core.clk, a->core.tim, a->core.ram, a->core.dirty, a->av,        a->aux,
                             a->cd,       a->spad,     a->dma,      a->sio.regs, a->sio.pads,   a->sio.cards, a->sio.pacing};
    const uint32_t vb[14] = {b->core.cpu, b->core.clk, b->core.tim, b->core.ram, b->core.dirty, b->av,        b->aux,
                             b->cd,       b->spad,     b->dma,      b->sio.regs, b->sio.pads,   b->sio.cards, b->sio.pacing};
    size_t used = 0;
    int n = 0;
    if (out && cap) out[0] = 0;
    const size_t limit = cap < 128 ? cap : 128;
    for (int i = 0; i < 14; ++i) {
        if (va[i] == vb[i]) continue;
        if (out && used < limit) {
            const int w = std::snprintf(out + used, limit - used, "%s%s", n ? "," : "", kNames[i]);
            // snprintf reports the length it wanted, so used is held to the last byte of the
            // buffer and later calls write no more than the terminator.
            if (w > 0) used = std::min(limit - 1, used + size_t(w));
        }
        ++n;
    }
    return n;
}

void psx_selfcheck_set_host_hooks(const SelfcheckHostHooks* h) { hooks = h ? *h : SelfcheckHostHooks{}; }

void psx_selfcheck_reset(void) {
    // The blob goes first, since blanking st loses the pointer to it.
    drop_blob();
    st = State{};
}

// Leaves the phase at kOff unless the switch is on and the HLE scheduler is enabled. Settings
// outside their limits are pulled in: interval 120 to 1000000, span 4 to 120, prime up to 4.
void psx_selfcheck_init(CPUState* cpu, uint32_t bios_checksum, uint32_t entry) {
    psx_selfcheck_reset();
    const char* on = kv::switch_text(kv::Switch::RbSelfcheck);
    if (!on || !on[0] || on[0] == '0') return;
    if (!psx_hle_scheduler_enabled()) {
        std::fprintf(stderr, "kelvaroth: selfcheck disabled \xE2\x80\x94 requires the HLE scheduler (rewind longjmp)\n");
        return;
    }
    st.cpu = cpu;
    st.bios = bios_checksum;
    st.entry = entry;
    const uint32_t iv = read_u32(kv::Switch::RbSelfcheckInterval, 600);
    st.interval = iv < 121 ? 120 : iv > 1000000 ? 1000000 : iv;
    const uint32_t sp = read_u32(kv::Switch::RbSelfcheckSpan, 32);
    st.span = sp < 5 ? 4 : sp > kMaxSpan ? kMaxSpan : sp;
    st.fault = read_u32(kv::Switch::RbSelfcheckFault, 0) != 0;
    st.prime = std::min(read_u32(kv::Switch::RbSelfcheckPrime, 1), 4u);
    st.mash = read_u32(kv::Switch::RbSelfcheckMash, 0) != 0;
    st.rate = clamp(read_u32(kv::Switch::RbSelfcheckMashRate, 75), 1, 100);
    st.seed = read_u32(kv::Switch::RbSelfcheckMashSeed, 12648430);
    if (!st.seed) st.seed = 1;
    st.rng = st.seed;
    st.mash_word = 0xFFFF;
    st.phase = kIdle;
    // The first window opens no sooner than boundary 900, whatever the interval.
    st.next_window = 900;
    if (psx_idle_skip_is_enabled()) {
        g_idle_skip_enabled = 0;
        std::fprintf(stderr, "kelvaroth: selfcheck \xE2\x80\x94 idle_skip forced off\n");
    }
    std::fprintf(stderr, "kelvaroth: selfcheck enabled interval=%u span=%u fault=%d prime=%u mash=%d rate=%u seed=%u\n",
                 st.interval, st.span, st.fault ? 1 : 0, st.prime, st.mash ? 1 : 0, st.rate, st.seed);
}

int psx_selfcheck_enabled_impl(void) { return st.phase != kOff; }
int psx_selfcheck_resim_active(void) { return st.phase >= kRecording; }
// True from the pending load on, so live input is already kept out before the first replayed
// frame.
int psx_selfcheck_replay_input(void) { return st.phase == kLoadPending || st.phase == kReplaying; }
int psx_selfcheck_input_locked(void) { return st.phase >= kRecording; }
int psx_selfcheck_defer_present(void) { return st.phase >= kArming; }

// The last report for a pad within a frame wins. Reports outside arming and recording are ignored.
void psx_selfcheck_note_pad(uint32_t pad, uint16_t buttons, uint8_t s0, uint8_t s1, uint8_t s2, uint8_t s3, int analog) {
    if ((st.phase != kArming && st.phase != kRecording) || pad > 7) return;
    st.staged[pad] = SelfcheckPadRow{buttons, {s0, s1, s2, s3}, uint8_t(analog ? 1 : 0), 1};
}

// Replaces the buttons with generated presses and returns 1. The choice is made once per boundary,
// so several calls in one frame agree. It declines during loads and replays, whose pads come from
// the recording.
int psx_selfcheck_mash_override(uint16_t* buttons) {
    if (!buttons || !st.mash || st.phase < kIdle || st.phase > kRecording) return 0;
    if (!st.mash_chosen || st.mash_frame != st.boundary) {
        st.mash_chosen = true;
        st.mash_frame = st.boundary;
        const uint16_t before = st.mash_word;
        if (st.mash_hold) {
            --st.mash_hold;
        } else if (xorshift() % 100 < st.rate) {
            // One to three draws that may repeat. Drawing 0x0010 and 0x0040 gives 0x0050, stored
            // inverted as 0xFFAF.
            const uint32_t count = xorshift() % 3 + 1;
            uint16_t bits = 0;
            for (uint32_t k = 0; k < count; ++k) bits |= kMashBits[xorshift() % 12];
            if (xorshift() % 100 <= 7) bits |= 0x0008;
            st.mash_word = uint16_t(~bits);
            // The frame of the choice comes on top: a hold of 3 keeps the word for four frames
            // before a new choice.
            st.mash_hold = xorshift() % 3 + 1;
        } else {
            st.mash_word = 0xFFFF;
            st.mash_hold = xorshift() % 3;
        }
        if (st.mash_word != before) ++st.mash_edges;
    }
    *buttons = st.mash_word;
    return 1;
}

// Expects one call per frame. Active netplay ends the check for good: the blob and the overlay
// freeze are released and the phase goes to kOff.
void psx_selfcheck_finish_frame(int hold) {
    if (st.phase == kOff) return;
    if (psx_netplay_active()) {
        std::fprintf(stderr, "kelvaroth: selfcheck off (netplay active)\n");
        drop_blob();
        freeze(0);
        st.phase = kOff;
        st.gone = true;
        return;
    }
    if (st.phase == kReplaying) psx_scheduler_top_level_resume_clear();
    // before is the number of the frame that just ended; boundary now names the next one.
    const uint32_t before = st.boundary++;
    switch (st.phase) {
        case kIdle:
            // A window that is due but blocked isn't skipped: the test runs again at the next
            // boundary.
            if (!hold && st.boundary >= st.next_window && fntrace_is_game_started() && !gpu_display_is_depth24() &&
                !savestate_pending()) {
                ++st.window_no;
                std::memset(st.staged, 0, sizeof st.staged);
                // Held through the recording and all replays, until report or end_window_early
                // lets go.
                freeze(1);
                st.phase = kArming;
                st.deadline = st.boundary + kArmFrames;
            }
            break;
        case kArming:
            // Drops pads from frames before the snapshot, so the first recorded frame holds its
            // own.
            std::memset(st.staged, 0, sizeof st.staged);
            // Armed at boundary 900, the limit is 910 and the window ends at 911.
            if (st.boundary > st.deadline) end_window_early("no BB-edge save opportunity");
            break;
        case kRecording: {
            if (savestate_pending()) {
                end_window_early("user savestate during record");
                break;
            }
            // With a snapshot at boundary 900 and span 32, frames 900 to 931 get indices 0 to 31,
            // and the last of them starts the loads.
            const uint32_t i = before - st.snap_boundary;
            if (i < st.span) {
                std::memcpy(s_rec[i].pads, st.staged, sizeof st.staged);
                SelfcheckFrame f;
                capture(&f);
                std::memcpy(f.pads, st.staged, sizeof st.staged);
                s_rec[i] = f;
            }
            std::memset(st.staged, 0, sizeof st.staged);
            if (i + 1 >= st.span) {
                st.pass = 0;
                st.prime_left = st.prime;
                st.warming = st.prime != 0;
                to_load_pending();
            }
            break;
        }
        case kLoadPending:
            if (st.boundary > st.deadline) end_window_early("no BB-edge load opportunity");
            break;
        case kReplaying:
            if (savestate_pending()) {
                end_window_early("user savestate during replay");
                break;
            }
            replay_frame();
            break;
        default:
            break;
    }
}

// Brings the pc that take_snapshot prefers to resume from, which a frame boundary doesn't supply.
void psx_selfcheck_poll_impl(CPUState* cpu, uint32_t pc) {
    if (!cpu) return;
    if (st.phase == kArming) take_snapshot(cpu, pc);
    else if (st.phase == kLoadPending && !st.load_waits_present) do_load("poll");
}

// Until this is called the load stays pending and psx_selfcheck_poll_impl leaves it alone; past
// the deadline the window is dropped.
void psx_selfcheck_flush_load(void) {
    if (st.phase == kLoadPending && st.load_waits_present) do_load("present");
}

void psx_selfcheck_stats(SelfcheckStats* out) {
    if (!out) return;
    *out = SelfcheckStats{st.phase, st.window_no, st.passed, st.failed, st.mash_edges, st.interval,
                          st.span,  st.prime,     st.next_window, st.boundary};
}

}  // extern "C"
