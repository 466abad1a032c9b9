#include "netplay/rollback/rb_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "config/switches.h"
#include "netplay/rollback/rb_fork.h"
#include "netplay/rollback/rb_media.h"
#include "netplay/rollback/rbe_digest.h"
#include "netplay/rollback/rbe_sched.h"
#include "netplay/rollback/rnet_rb.h"
#include "netplay/rnet/rnet_proto.h"
#include "runtime/core/clock.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/scheduler.h"
#include "runtime/gpu/gpu_services.h"
#include "savestate/savestate_services.h"
#include "savestate/snap_ring.h"

namespace {

constexpr uint32_t kDenseCap = 24;
constexpr uint8_t kRbSyncMediaKf = 4;
constexpr uint32_t kRingDepth = 40;

struct Engine {
    PsxNetplayRbBinding b;
    bool bound;
    RbeSnapRing* ring;
    uint32_t phase;
    uint32_t epoch;
    uint32_t committed;
    uint32_t refused;
    uint32_t mismatch, load, target;
    int32_t corrected_seat;
    bool resume_pending;
    uint32_t resume_pc;
    uint32_t sticky_pc;
    uint32_t dense[kDenseCap];
    uint32_t dense_head, dense_n;
    uint64_t replay_ticks, replay_total;
    uint32_t episode_replayed;
    const char* failure;
    bool snap_ok_logged, snap_deferred_logged;
    uint32_t last_refused_mismatch;
    bool loaded_once;
    uint64_t replay_t0_ms;
    uint32_t recovered;
    uint32_t recover_pc;
    uint64_t recover_cycle;
    uint32_t refused_repeats;
    // Tick-0 digest gate.
    bool dig0_synced, dig0_local_valid, dig0_peer_valid, dig0_mismatch_logged, dig0_wait_logged, dig0_peer_past;
    uint32_t dig0_local, dig0_peer;
    uint64_t dig0_rexmit_ms;
    // The episode controller: phase, ticks and the sealed inputs of the running episode.
    RNetRb* rb;
    // Aborts and realignments.
    uint32_t realigns;
    uint32_t peer_abort_last_epoch;
    uint32_t cooldown_until;
    // Forks that come back after a realignment: the cap below which the next one loads.
    RbForkState fork;
    uint32_t last_realign_tick;
    // When the load began waiting for its media key frame.
    uint64_t kf_wait_t0;
};
Engine e;
int s_interval = -1, s_dense = -1;
int64_t s_fail_tick = -2;

RNetSession* session() { return e.bound && e.b.session ? *e.b.session : nullptr; }
CPUState* cpu() { return e.bound && e.b.cpu ? *e.b.cpu : nullptr; }
uint32_t bios() { return e.b.bios_checksum ? *e.b.bios_checksum : 0; }
uint32_t entry() { return e.b.entry_pc ? *e.b.entry_pc : 0; }

int read_range(kv::Switch sw, int dflt, int lo, int hi) {
    const char* v = kv::switch_text(sw);
    if (!v || !v[0]) return dflt;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end == v || *end || n < lo || n > hi) return dflt;
    return int(n);
}
int snap_interval() {
    if (s_interval < 0) s_interval = read_range(kv::Switch::NetSnapInterval, 16, 1, 32);
    return s_interval;
}
int dense_window() {
    if (s_dense < 0) s_dense = read_range(kv::Switch::NetSnapDense, 8, 0, 24);
    return s_dense;
}
// The tick whose snapshot is refused memory (a test of the failure path); -1 for none.
int64_t fail_tick() {
    if (s_fail_tick == -2) {
        const char* v = kv::switch_text(kv::Switch::TestRbSnapFail);
        s_fail_tick = v && v[0] ? int64_t(std::strtoul(v, nullptr, 10)) : -1;
    }
    return s_fail_tick;
}

void fail(const char* reason) {
    if (!e.failure) e.failure = reason;
}

// Keeps the newest ticks off the interval; older ones leave the ring.
void dense_push(uint32_t tick) {
    const uint32_t w = uint32_t(dense_window());
    if (w == 0) return;
    while (e.dense_n >= w) {
        const uint32_t oldest = e.dense[(e.dense_head + kDenseCap - e.dense_n) % kDenseCap];
        --e.dense_n;
        if (!(e.phase != RB_PHASE_LIVE && oldest == e.load)) rbe_snap_ring_drop_tick(e.ring, oldest);
    }
    e.dense[e.dense_head] = tick;
    e.dense_head = (e.dense_head + 1) % kDenseCap;
    ++e.dense_n;
}

void dense_forget_after(uint32_t tick) {
    uint32_t keep[kDenseCap], n = 0;
    for (uint32_t i = 0; i < e.dense_n; ++i) {
        const uint32_t t = e.dense[(e.dense_head + kDenseCap - e.dense_n + i) % kDenseCap];
        if (t <= tick) keep[n++] = t;
    }
    e.dense_head = e.dense_n = 0;
    for (uint32_t i = 0; i < n; ++i) {
        e.dense[e.dense_head] = keep[i];
        e.dense_head = (e.dense_head + 1) % kDenseCap;
        ++e.dense_n;
    }
}

// Whether the tick gets a snapshot: every replayed tick, the interval ticks, and the newest
// ticks of the dense window.
bool wants_snapshot(uint32_t tick) {
    if (e.phase != RB_PHASE_REPLAY) {
        // Around video media the cadence is denser (and every tick after it ends).
        const int media = rb_media_snap_decide(tick);
        if (media == RB_MEDIA_SNAP_SKIP) return false;
        if (media == RB_MEDIA_SNAP_TAKE) return true;
    }
    const uint32_t iv = uint32_t(snap_interval());
    if (iv > 1 && tick % iv != 0) {
        if (dense_window() == 0) return e.phase == RB_PHASE_REPLAY;
        dense_push(tick);
    }
    return true;
}

void take_snapshot(uint32_t tick, uint32_t hint) {
    CPUState* c = cpu();
    if (!c || !e.ring) return;
    const uint32_t pc = pick_snap_resume_pc(c, hint, tick == 0);
    if (!pc) {
        if (!e.snap_deferred_logged) {
            e.snap_deferred_logged = true;
            std::fprintf(stderr,
                         "kelvaroth: rb snap save DEFERRED tick=%u — no dispatchable PC (hint=0x%08x cpu=0x%08x irq=0x%08x "
                         "check=0x%08x)\n",
                         tick, hint, c->pc, psx_compiled_irq_resume_pc(), psx_last_irq_check_pc());
        }
        return;
    }
    CPUState copy = *c;
    copy.pc = pc;
    const bool refused = fail_tick() >= 0 && uint32_t(fail_tick()) <= tick;
    if (refused || !netplay_snap_ring_save(e.ring, tick, &copy, bios(), entry())) {
        std::fprintf(stderr, "kelvaroth: rb snap save FAILED tick=%u (no memory for the snapshot) — ending the match\n",
                     tick);
        fail("netplay_rb_snapshot_failed");
        return;
    }
    e.snap_deferred_logged = false;
    if (rb_resume_pc_ok(pc)) e.sticky_pc = pc;
    if (tick && rb_fmv_media_active()) {
        size_t size = 0;
        if (const uint8_t* blob = rbe_snap_ring_peek(e.ring, tick, &size))
            rb_media_crc_note(tick, uint32_t(size), rnet_checksum(blob, size));
    }
    if (!e.snap_ok_logged) {
        e.snap_ok_logged = true;
        std::fprintf(stderr, "kelvaroth: rb snap save ok tick=%u pc=0x%08x interval=%d (count=%u)\n", tick, pc,
                     snap_interval(), rbe_snap_ring_count(e.ring));
    }
}

// The newest held snapshot strictly below the mismatch; false when none.
bool choose_load_tick(uint32_t mismatch, uint32_t* out) {
    if (!e.ring || mismatch == 0) return false;
    bool found = false;
    uint32_t best = 0;
    const uint32_t oldest = rbe_snap_ring_oldest_tick(e.ring), newest = rbe_snap_ring_newest_tick(e.ring);
    if (!rbe_snap_ring_count(e.ring) || oldest >= mismatch) return false;
    for (uint32_t t = std::min(newest, mismatch - 1);; --t) {
        if (rbe_snap_ring_has(e.ring, t)) {
            best = t;
            found = true;
            break;
        }
        if (t == oldest) break;
    }
    if (found) *out = best;
    return found;
}

uint32_t local_slot() { return e.b.local_slot ? uint32_t(*e.b.local_slot) : 0; }
uint32_t epoch_id() { return (e.epoch + 1) * 8 + (local_slot() & 7); }

int host_save(void*, uint32_t tick) {
    CPUState* c = cpu();
    return c && e.ring ? netplay_snap_ring_save(e.ring, tick, c, bios(), entry()) : 0;
}
int host_load(void*, uint32_t) { return 1; }  // loads are carried out by the engine at a safe point
int host_advance(void*) { return 1; }
uint32_t host_digest(void*) { return netplay_core_digest(cpu()); }
bool host_confirmed(void*, uint32_t tick) { return e.b.hash_confirm && rbe_hc_confirm_through(e.b.hash_confirm, tick); }
bool host_input(void*, uint32_t seat, uint32_t tick, RbeInputFrame* out) {
    return e.b.input_history && rbe_ih_get(e.b.input_history, int(seat), tick, out);
}

RNetRb* make_controller() {
    const int32_t seats = e.b.seat_count ? *e.b.seat_count : 2;
    const int32_t delay = e.b.input_delay ? *e.b.input_delay : 0;
    const RNetRbConfig cfg{local_slot(), uint32_t(delay > 0 ? delay : 0), 0,
                           uint32_t(seats < 2 ? 2 : seats > 8 ? 8 : seats), 24, 0, 24};
    RNetRbHost host{};
    host.save_state = host_save;
    host.load_state = host_load;
    host.advance_sim = host_advance;
    host.state_digest = host_digest;
    host.hash_confirm_through = host_confirmed;
    host.get_input_row = host_input;
    return rnet_rb_create(&cfg, &host);
}

// The controller follows the engine's episode: sealed inputs at the start, then baseline,
// replay, verify, tip hold and back to live.
void controller_begin(uint32_t mismatch, uint32_t load, uint32_t target, int seat) {
    if (!e.rb) return;
    const RNetRbEpisodeParams p{epoch_id(), mismatch, load, target, seat, 1, 0, 0, 0};
    rnet_rb_begin_episode(e.rb, &p);
    if (target > load) rnet_rb_seal_inputs(e.rb, load + 1, target);
    rnet_rb_set_phase(e.rb, RNET_RB_BASELINE);
}

void controller_close(bool aborted) {
    if (RNetSession* s = e.bound && e.b.session ? *e.b.session : nullptr) rb_media_kf_cancel(s);
    rb_media_episode_end();
    if (!e.rb) return;
    if (aborted) {
        rnet_rb_set_phase(e.rb, RNET_RB_ABORT);
    } else {
        rnet_rb_set_phase(e.rb, RNET_RB_VERIFY);
        rnet_rb_enter_tip_hold(e.rb);
    }
    rnet_rb_session_reset(e.rb);
}

void arm_cooldown(uint32_t ticks, const char* why) {
    RNetSession* s = session();
    const uint32_t live = s ? rnet_session_sim_tick(s) : 0;
    e.cooldown_until = std::max(e.cooldown_until, live + ticks);
    std::fprintf(stderr, "kelvaroth: rb rewind cooldown until sim=%u (%s)\n", e.cooldown_until, why ? why : "?");
}

void clear_cooldown(const char* why) {
    if (!e.cooldown_until) return;
    e.cooldown_until = 0;
    std::fprintf(stderr, "kelvaroth: rb rewind cooldown cleared (%s)\n", why ? why : "?");
}

// What the video-media rules read and arm here.
int media_has_session() { return session() ? 1 : 0; }
uint32_t media_sim() {
    RNetSession* s = session();
    return s ? rnet_session_sim_tick(s) : 0;
}
uint32_t media_hc_resolved() {
    const RbeHashConfirm* hc = e.b.hash_confirm;
    return hc && hc->primed ? rbe_hc_resolved_through(hc) : 0;
}
int media_hc_pending() { return e.b.hash_confirm && rbe_hc_peek_mismatch(e.b.hash_confirm, nullptr, nullptr, nullptr); }
void media_hc_prime(uint32_t tick) {
    if (e.b.hash_confirm) rbe_hc_prime_after(e.b.hash_confirm, tick);
}
int32_t media_remote_lead() {
    RNetSessionStats st{};
    if (RNetSession* s = session()) rnet_session_get_stats(s, &st);
    return st.remote_lead;
}
void media_clear_cooldown(const char*) { e.cooldown_until = 0; }  // the media rules print the line
RbeSnapRing* media_ring() { return e.ring; }
uint32_t media_bios() { return bios(); }
uint32_t media_entry() { return entry(); }
uint32_t media_load() { return e.phase != RB_PHASE_LIVE ? e.load : 0; }
void media_abort(const char* why) {
    if (e.phase == RB_PHASE_LIVE) return;
    std::fprintf(stderr, "kelvaroth: rb episode ABORT epoch=%u load=%u (%s)\n", e.epoch, e.load, why ? why : "?");
    e.phase = RB_PHASE_LIVE;
    controller_close(true);
}

void bind_media() {
    RbMediaBinding mb{};
    mb.has_session = media_has_session;
    mb.sim = media_sim;
    mb.hc_resolved_through = media_hc_resolved;
    mb.hc_mismatch_pending = media_hc_pending;
    mb.hc_prime_after = media_hc_prime;
    mb.remote_lead = media_remote_lead;
    mb.arm_cooldown = arm_cooldown;
    mb.clear_cooldown = media_clear_cooldown;
    mb.ring = media_ring;
    mb.bios_checksum = media_bios;
    mb.entry_pc = media_entry;
    mb.episode_load = media_load;
    mb.abort_episode = media_abort;
    rb_media_bind(&mb);
    rb_media_reset();
}

// A snapshot load outside any episode: both peers continue from the same state at `tick`.
// With a media key frame the snapshot may come from the peer instead.
bool schedule_live_realign(uint32_t tick, const char* reason, bool media_kf = false) {
    RNetSession* s = session();
    if (!s || !e.ring) return false;
    if (!media_kf && !rbe_snap_ring_has(e.ring, tick)) {
        std::fprintf(stderr, "kelvaroth: rb realign SKIPPED tick=%u \xE2\x80\x94 snap missing (%s)\n", tick, reason);
        return false;
    }
    const uint32_t sim = rnet_session_sim_tick(s);
    if (e.rb && rnet_rb_is_active(e.rb)) controller_close(true);
    const uint32_t before = rbe_snap_ring_count(e.ring);
    rbe_snap_ring_drop_after(e.ring, tick);
    dense_forget_after(tick);
    if (e.b.hash_confirm) rbe_hc_prime_after(e.b.hash_confirm, tick);
    if (e.b.on_realign) e.b.on_realign(tick);
    std::fprintf(stderr, "kelvaroth: rb realign evidence clamp tick=%u (snaps_dropped=%u)\n", tick,
                 before - rbe_snap_ring_count(e.ring));
    ++e.epoch;
    ++e.realigns;
    e.mismatch = tick + 1;
    e.load = tick;
    e.corrected_seat = -1;
    e.target = std::max(tick, sim > 0 ? sim - 1 : 0);
    e.phase = RB_PHASE_BASELINE;
    controller_begin(e.mismatch, e.load, e.target, -1);
    if (media_kf) {
        rb_media_kf_open();
        e.kf_wait_t0 = rbe_mono_ms();
    }
    std::fprintf(stderr, "kelvaroth: rb realign queued tick=%u \xE2\x80\x94> sim=%u pin=0 media_kf=%d (%s)\n", tick,
                 tick + 1, media_kf ? 1 : 0, reason);
    return true;
}

void send_abort(uint32_t cls, uint32_t realign_tick, uint8_t flags = 0) {
    RNetSession* s = session();
    if (!s) return;
    const uint32_t sim = rnet_session_sim_tick(s);
    // Datagrams get lost: the abort goes three times (the peer ignores repeats of one epoch).
    for (int i = 0; i < 3; ++i)
        rnet_session_send_rb_sync(s, epoch_id(), cls, realign_tick, sim, uint8_t(local_slot()), 2, flags);
}

void send_dig0_paced() {
    RNetSession* s = session();
    if (!s || !e.dig0_local_valid) return;
    const uint64_t now = rbe_mono_ms();
    if (e.dig0_rexmit_ms && now - e.dig0_rexmit_ms < 100) return;
    e.dig0_rexmit_ms = now ? now : 1;
    rnet_session_send_rb_frame_commit(s, 0, e.dig0_local);
}

void resend_dig0() {
    if (!e.dig0_synced) send_dig0_paced();
}

// A key-frame load waits for its key frame; after 10 s it takes this peer's own snapshot.
bool media_kf_wait() {
    if (!psx_netplay_rb_media_kf_busy()) return false;
    if (rbe_mono_ms() - e.kf_wait_t0 < 10000) return true;
    std::fprintf(stderr, "kelvaroth: rb MEDIA-KF wait timeout load=%u \xE2\x80\x94 own snapshot\n", e.load);
    if (RNetSession* s = session()) rb_media_kf_cancel(s);
    psx_netplay_rb_media_kf_on_ready(nullptr, 0);
    return false;
}

bool apply_pending_load() {
    RNetSession* s = session();
    CPUState* c = cpu();
    if (!s || !c || media_kf_wait()) return false;
    const uint32_t sim = rnet_session_sim_tick(s);
    if (!netplay_snap_ring_load(e.ring, e.load, c, bios(), entry()) || !rb_resume_pc_ok(c->pc)) {
        std::fprintf(stderr, "kelvaroth: rb load FAILED tick=%u (snapshot missing or refused) — ending the match\n", e.load);
        fail("netplay_rb_load_failed");
        e.phase = RB_PHASE_LIVE;
        controller_close(true);
        return false;
    }
    psx_cycles_resync_after_restore(c);
    interrupts_resync_after_restore();
    netplay_snap_ring_resume_state(e.ring, e.load, c);
    psx_frontend_on_rb_snap_loaded();
    rbe_snap_ring_drop_after(e.ring, e.load);
    dense_forget_after(e.load);
    e.target = std::max(e.target, sim > 0 ? sim - 1 : 0);
    e.resume_pending = true;
    e.resume_pc = c->pc;
    e.loaded_once = true;
    e.phase = RB_PHASE_REPLAY;
    if (e.rb) {
        if (e.target > rnet_rb_get_target_tick(e.rb)) rnet_rb_extend_target(e.rb, e.target);
        rnet_rb_set_phase(e.rb, RNET_RB_REPLAY);
    }
    e.episode_replayed = 0;
    e.replay_t0_ms = rbe_mono_ms();
    rnet_session_set_sim_tick(s, e.load + 1);
    std::fprintf(stderr, "kelvaroth: rb replay %u..%u (load=%u mismatch=%u slot=%d pc=0x%08x)\n", e.load + 1, e.target,
                 e.load, e.mismatch, e.corrected_seat, e.resume_pc);
    return true;
}

}  // namespace

extern "C" {

int rb_resume_pc_ok(uint32_t pc) {
    if (pc & 3u) return 0;
    if (pc == 0xBFC00180u || (pc & ~0x83u) == 0x80000000u) return 0;
    const bool rom = pc >= 0xBFC00000u && pc <= 0xBFCFFFFFu;
    const uint32_t r = pc & 0x1FFFF000u;
    if (!rom && !(r >= 0x1000u && r < 0x200000u) && !((pc & 0x1FFFFFFFu) >= 0x200u && (pc & 0x1FFFFFFFu) < 0x1000u)) return 0;
    return psx_is_dispatchable(pc) ? 1 : 0;
}

uint32_t pick_snap_resume_pc(const CPUState*, uint32_t hint, int boot) {
    // Only the address at which this very check continues the guest: an older one (the last
    // check's, the return register) would resume with registers that belong elsewhere.
    uint32_t pc = psx_irq_resume_context_snapshot_site() ? psx_irq_resume_context_snapshot_pc() : 0;
    if (!pc) pc = psx_compiled_irq_resume_pc();
    if (!pc) pc = hint;
    if (!rb_resume_pc_ok(pc) || !psx_irq_resume_context_snapshot_safe_at(pc)) return 0;
    if (boot && !(pc >= 0xBFC00000u && pc <= 0xBFCFFFFFu) && !(pc >= 0x80000000u && pc < 0x80010000u)) return 0;
    return pc;
}

uint32_t psx_netplay_rb_sticky_bb_pc_impl(void) { return e.sticky_pc; }

int psx_netplay_rb_recover_null_pc_impl(CPUState* c, uint32_t* out) {
    // After a load the guest runs without the host frames of the calls it was in: a return
    // from one of them reaches the top level and continues at its return address.
    if (!c || !out || !e.loaded_once) return 0;
    const uint32_t cand[4] = {c->gpr[31], e.sticky_pc, psx_last_irq_check_pc(), psx_compiled_irq_resume_pc()};
    for (uint32_t pc : cand) {
        if (!rb_resume_pc_ok(pc)) continue;
        // Returning straight back to where the last recovery went: the guest has ended.
        if (pc == e.recover_pc && psx_cycle_count - e.recover_cycle < 64) return 0;
        e.recover_pc = pc;
        e.recover_cycle = psx_cycle_count;
        ++e.recovered;
        if (e.recovered <= 3 || e.recovered % 256 == 0)
            std::fprintf(stderr, "kelvaroth: rb recover null-pc → 0x%08x (ra=0x%08x sticky=0x%08x n=%u)\n", pc, c->gpr[31],
                         e.sticky_pc, e.recovered);
        *out = pc;
        return 1;
    }
    std::fprintf(stderr, "kelvaroth: rb recover null-pc FAILED ra=0x%08x sticky=0x%08x\n", c->gpr[31], e.sticky_pc);
    return 0;
}

void psx_netplay_rb_bind(const PsxNetplayRbBinding* b) {
    if (!b) {
        e.b = PsxNetplayRbBinding{};
        e.bound = false;
        return;
    }
    e.b = *b;
    e.bound = true;
}

int psx_netplay_rb_start(void) {
    const PsxNetplayRbBinding b = e.b;
    const bool bound = e.bound;
    psx_netplay_rb_shutdown();
    e.b = b;
    e.bound = bound;
    if (!bound || !session()) return 0;
    e.ring = rbe_snap_ring_create(kRingDepth);
    if (!e.ring) {
        std::fprintf(stderr, "kelvaroth: rb snapshot ring could not be created — rollback cannot start\n");
        return 0;
    }
    e.rb = make_controller();
    if (!e.rb) {
        std::fprintf(stderr, "kelvaroth: rb episode controller could not be created \xE2\x80\x94 rollback cannot start\n");
        rbe_snap_ring_destroy(e.ring);
        e.ring = nullptr;
        return 0;
    }
    e.corrected_seat = -1;
    e.last_refused_mismatch = 0xFFFFFFFFu;
    bind_media();
    std::fprintf(stderr, "kelvaroth: rb engine started (ring=%u interval=%d dense=%d)\n", rbe_snap_ring_depth(e.ring),
                 snap_interval(), dense_window());
    return 1;
}

void psx_netplay_rb_shutdown(void) {
    netplay_snap_ring_forget(e.ring);
    rbe_snap_ring_destroy(e.ring);
    rnet_rb_destroy(e.rb);
    rb_media_reset();
    const PsxNetplayRbBinding b = e.b;
    const bool bound = e.bound;
    e = Engine{};
    e.b = b;
    e.bound = bound;
}

void psx_netplay_rb_finish_tick(uint32_t tick, uint32_t hint) {
    if (!e.ring) return;
    if (wants_snapshot(tick)) take_snapshot(tick, hint);
    if (e.phase != RB_PHASE_REPLAY) return;
    ++e.replay_ticks;
    ++e.replay_total;
    ++e.episode_replayed;
    if (tick >= e.target) {
        ++e.committed;
        e.phase = RB_PHASE_LIVE;
        controller_close(false);
        rbe_sched_note_episode_boundary();
        const uint64_t ms = rbe_mono_ms() - e.replay_t0_ms;
        std::fprintf(stderr,
                     "kelvaroth: rb episode commit epoch=%u load=%u target=%u replayed=%u in %llu ms (committed=%u)\n",
                     e.epoch, e.load, e.target, e.episode_replayed, (unsigned long long)ms, e.committed);
    }
}

int psx_netplay_rb_begin_rewind(uint32_t mismatch, int seat) {
    RNetSession* s = session();
    if (!s || !e.ring) return 0;
    const uint32_t sim = rnet_session_sim_tick(s);
    if (e.phase == RB_PHASE_BASELINE) {
        // The load is not applied yet: an earlier mismatch moves it back.
        if (mismatch >= e.mismatch) return 1;
    } else if (e.phase == RB_PHASE_REPLAY && mismatch > sim) {
        return 1;  // not replayed yet: the replay reads the corrected row when it gets there
    }
    if (rb_media_begin_refused(mismatch)) {
        ++e.refused;
        return 0;
    }
    uint32_t load = 0;
    if (!choose_load_tick(mismatch, &load)) {
        ++e.refused;
        if (mismatch == e.last_refused_mismatch) {
            ++e.refused_repeats;
        } else {
            if (e.refused_repeats)
                std::fprintf(stderr, "kelvaroth: rb begin REFUSED (+%u similar for mismatch=%u)\n", e.refused_repeats,
                             e.last_refused_mismatch);
            e.refused_repeats = 0;
            e.last_refused_mismatch = mismatch;
            std::fprintf(stderr,
                         "kelvaroth: rb begin REFUSED mismatch=%u slot=%d — no confirmed snap (ring count=%u oldest=%u "
                         "newest=%u)\n",
                         mismatch, seat, rbe_snap_ring_count(e.ring), rbe_snap_ring_oldest_tick(e.ring),
                         rbe_snap_ring_newest_tick(e.ring));
        }
        // Nothing older can ever come back: the state would stay wrong for good.
        if (!rbe_snap_ring_count(e.ring) || rbe_snap_ring_oldest_tick(e.ring) >= mismatch) {
            if (rbe_snap_ring_count(e.ring) || sim > uint32_t(snap_interval()) + 1) fail("netplay_rb_no_snapshot");
        }
        return 0;
    }
    if (rb_media_begin_load_refused(mismatch, load, rbe_snap_ring_has(e.ring, load))) {
        ++e.refused;
        return 0;
    }
    const uint32_t old_target = e.phase != RB_PHASE_LIVE ? e.target : 0;
    uint32_t target = std::max(old_target, sim > 0 ? sim - 1 : 0);
    if (!rb_media_begin_heal(mismatch, load, &target)) {
        ++e.refused;
        return 0;
    }
    ++e.epoch;
    e.mismatch = mismatch;
    e.load = load;
    e.corrected_seat = seat;
    // The replay still runs to the tip: this peer plays on from the episode's end.
    e.target = std::max(target, old_target);
    e.phase = RB_PHASE_BASELINE;
    controller_begin(mismatch, load, e.target, seat);
    const int media_kf = rb_media_begin_mark(mismatch, load);
    // The episode's own snapshot of the load tick is its key frame.
    if (media_kf) psx_netplay_rb_media_kf_on_ready(nullptr, 0);
    rbe_sched_note_episode_boundary();
    const uint32_t slot = e.b.local_slot ? uint32_t(*e.b.local_slot) : 0;
    std::fprintf(stderr,
                 "kelvaroth: rb begin epoch=%u mismatch=%u load=%u target=%u slot=%d media_kf=%d heal=%d (snaps=%u %u..%u "
                 "local_slot=%u)\n",
                 (e.epoch + 1) * 8 + (slot & 7), mismatch, load, e.target, seat, media_kf, rb_post_fmv_heal_kf(),
                 rbe_snap_ring_count(e.ring), rbe_snap_ring_oldest_tick(e.ring), rbe_snap_ring_newest_tick(e.ring), slot);
    return 1;
}

int psx_netplay_rb_abort_realign(uint32_t fork, const char* reason) {
    RNetSession* s = session();
    if (!s || !e.ring) return 0;
    if (!reason) reason = "realign";
    const RbForkDecision d = rb_fork_decide(&e.fork, fork, e.last_realign_tick);
    if (d.storm) {
        std::fprintf(stderr,
                     "kelvaroth: rb DESYNC \xE2\x80\x94 unrecoverable fork at tick=%u (%u consecutive baseline mismatches: %s) "
                     "\xE2\x80\x94 keep-live, cooldown %u ticks\n",
                     fork, e.fork.streak, reason, d.cooldown);
        send_abort(d.cls, 0);
        arm_cooldown(d.cooldown, "DESYNC fork storm");
        return 0;
    }
    if (d.cap_lowered)
        std::fprintf(stderr, "kelvaroth: rb fork cap \xE2\x80\x94 next load must be < %u (resim diverge there)\n", e.fork.cap);
    // The newest snapshot below the fork (and the cap) that both peers have proven equal,
    // preferring the interval ticks (every peer keeps those).
    const uint32_t iv = uint32_t(snap_interval());
    const uint32_t oldest = rbe_snap_ring_oldest_tick(e.ring), newest = rbe_snap_ring_newest_tick(e.ring);
    const uint32_t ceiling = rb_fork_load_ceiling(&e.fork, fork);
    bool found = false;
    uint32_t tick = 0;
    // Tick 0 is never a realign tick: the abort message reads 0 as "none", so the peer could
    // not follow it.
    const uint32_t floor = std::max(oldest, 1u);
    if (rbe_snap_ring_count(e.ring) && fork > floor && ceiling >= floor) {
        for (int pass = 0; pass < 2 && !found; ++pass)
            for (uint32_t t = std::min(newest, ceiling);; --t) {
                const bool interval = iv < 2 || t % iv == 0;
                if (rbe_snap_ring_has(e.ring, t) && (pass == 1 || interval) && host_confirmed(nullptr, t)) {
                    tick = t;
                    found = true;
                    break;
                }
                if (t <= floor) break;
            }
    }
    if (!found) {
        // Keep playing rather than load a state nobody has proven.
        std::fprintf(stderr, "kelvaroth: rb realign SKIPPED \xE2\x80\x94 no proven snap below fork %u (%s); keep-live\n", fork,
                     reason);
        send_abort(3, 0);
        arm_cooldown(90, reason);
        return 0;
    }
    if (e.fork.cap && ceiling < fork - 1)
        std::fprintf(stderr, "kelvaroth: rb realign tip below fork cap %u \xE2\x86\x92 %u\n", e.fork.cap, tick);
    // Around video media both peers load this peer's snapshot (a media key frame); a heal asked
    // for the same fork over and over is left to the platform key-frame rules instead.
    uint32_t heal_target = tick;
    if (!rb_media_begin_heal(fork, tick, &heal_target)) return 0;
    const bool media_kf = rb_want_heal_kf(fork, tick) || rb_post_fmv_heal_kf();
    std::fprintf(stderr, "kelvaroth: rb ABORT \xE2\x80\x94 %s (fork=%u realign=%u class=%u)\n", reason, fork, tick, d.cls);
    send_abort(d.cls, tick, media_kf ? kRbSyncMediaKf : 0);
    if (!schedule_live_realign(tick, reason, media_kf)) return 0;
    e.last_realign_tick = tick;
    if (d.cooldown)
        arm_cooldown(d.cooldown, reason);
    else
        clear_cooldown(reason);
    return 1;
}

void psx_netplay_rb_media_kf_pump(void) {
    RNetSession* s = session();
    if (s && e.phase != RB_PHASE_LIVE) rb_media_kf_host_drive(s, int(local_slot()));
}

void psx_netplay_rb_note_agreed(uint32_t through) {
    const uint32_t fork = e.fork.streak_tick, cap = e.fork.cap;
    if (rb_fork_agreed(&e.fork, through) && cap)
        std::fprintf(stderr, "kelvaroth: rb fork cap cleared (agreed through=%u past fork %u)\n", through, fork);
}

int psx_netplay_rb_on_peer_abort(uint32_t epoch, uint32_t cls, uint32_t realign_tick, uint8_t flags) {
    if (epoch == e.peer_abort_last_epoch || !e.ring) return 0;
    e.peer_abort_last_epoch = epoch;
    char reason[64];
    std::snprintf(reason, sizeof reason, "peer abort epoch=%u class=%u", epoch, cls);
    bool queued = false;
    const bool media_kf = (flags & kRbSyncMediaKf) && realign_tick;
    if (media_kf && !rb_media_kf_enabled())
        std::fprintf(stderr, "kelvaroth: rb peer abort MEDIA-KF disabled here \xE2\x80\x94 following with own snapshot\n");
    if (media_kf && rb_media_kf_enabled()) {
        // The peer's snapshot of that very tick is loaded, whatever this ring holds.
        std::fprintf(stderr, "kelvaroth: rb peer abort realign follow %u (media key frame)\n", realign_tick);
        queued = schedule_live_realign(realign_tick, reason, true);
    } else if (realign_tick && rbe_snap_ring_count(e.ring)) {
        const uint32_t oldest = rbe_snap_ring_oldest_tick(e.ring);
        for (uint32_t t = std::min(realign_tick, rbe_snap_ring_newest_tick(e.ring));; --t) {
            if (rbe_snap_ring_has(e.ring, t)) {
                std::fprintf(stderr, "kelvaroth: rb peer abort realign follow %u (snap=%u)\n", realign_tick, t);
                queued = schedule_live_realign(t, reason);
                break;
            }
            if (t <= oldest) break;
        }
        if (!queued) std::fprintf(stderr, "kelvaroth: rb peer abort realign declined %u \xE2\x80\x94 no snap at or below it\n", realign_tick);
    }
    if (cls == 0 && queued) clear_cooldown(reason);
    else if (cls == 2) arm_cooldown(48, reason);
    else if (cls == 3) arm_cooldown(90, reason);
    else if (queued) arm_cooldown(24, reason);
    return queued ? 1 : 0;
}

int psx_netplay_rb_rewind_suppressed(void) {
    RNetSession* s = session();
    return s && e.cooldown_until && rnet_session_sim_tick(s) < e.cooldown_until;
}

uint32_t psx_netplay_rb_realigns(void) { return e.realigns; }
uint32_t psx_netplay_rb_controller_phase(void) { return rnet_rb_get_phase(e.rb); }
uint32_t psx_netplay_rb_epoch_id(void) { return rnet_rb_get_epoch_id(e.rb); }

int psx_netplay_rb_can_load_below(uint32_t mismatch) {
    uint32_t load = 0;
    return choose_load_tick(mismatch, &load) ? 1 : 0;
}

uint32_t psx_netplay_rb_commit_limit(uint32_t limit) {
    // Ticks from the mismatch on hold digests of inputs that are about to be replayed.
    if (e.phase == RB_PHASE_BASELINE) return e.mismatch ? std::min(limit, e.mismatch - 1) : 0;
    return limit;
}

int psx_netplay_rb_try_admit(void) {
    RNetSession* s = session();
    if (!s || e.phase == RB_PHASE_LIVE || e.resume_pending) return 0;
    if (e.phase == RB_PHASE_BASELINE && !apply_pending_load()) return 0;
    if (e.phase != RB_PHASE_REPLAY) return 0;
    const uint32_t sim = rnet_session_sim_tick(s);
    if (sim > e.target) {
        e.phase = RB_PHASE_LIVE;
        controller_close(false);
        return 0;
    }
    if (e.b.publish_hist) e.b.publish_hist(sim);
    return 1;
}

int psx_netplay_rb_arm_rerun(void) {
    if (!e.resume_pending) return 0;
    e.resume_pending = false;
    gpu_vblank_clear_deferred_present();
    psx_scheduler_resume_at(e.resume_pc);  // no loop runs: the next run starts there
    return 1;
}

void psx_netplay_rb_flush_resume_impl(void) {
    if (!e.resume_pending) return;
    e.resume_pending = false;
    gpu_vblank_clear_deferred_present();
    psx_scheduler_resume_at(e.resume_pc);
    std::fprintf(stderr, "kelvaroth: rb flush_resume RETURNED (resume failed)\n");
    fail("netplay_rb_resume_failed");
}

int psx_netplay_rb_boot_dig0_gate(void) {
    if (e.dig0_synced || !e.bound || !e.ring) return 0;
    if (!e.dig0_local_valid && e.b.hash_confirm && rbe_hc_local_digest(e.b.hash_confirm, 0, &e.dig0_local))
        e.dig0_local_valid = true;
    if (!e.dig0_local_valid) {
        if (!e.dig0_wait_logged) {
            e.dig0_wait_logged = true;
            std::fprintf(stderr, "kelvaroth: rb boot dig0 wait — local dig0 not published\n");
        }
        return 1;
    }
    if (!e.dig0_peer_valid && e.b.hash_confirm && rbe_hc_peer_digest(e.b.hash_confirm, 0, &e.dig0_peer))
        e.dig0_peer_valid = true;
    if (!e.dig0_peer_valid) {
        resend_dig0();
        return 1;
    }
    if (e.dig0_local != e.dig0_peer) {
        resend_dig0();
        if (!e.dig0_mismatch_logged) {
            e.dig0_mismatch_logged = true;
            std::fprintf(stderr, "kelvaroth: rb boot dig0 MISMATCH local=%08x peer=%08x (hold)\n", e.dig0_local,
                         e.dig0_peer);
        }
        return 1;
    }
    e.dig0_rexmit_ms = 0;
    resend_dig0();
    e.dig0_synced = true;
    std::fprintf(stderr, "kelvaroth: rb boot dig0 synced core=%08x\n", e.dig0_local);
    return 0;
}

void psx_netplay_rb_boot_dig0_note_local(uint32_t core) {
    e.dig0_local = core;
    e.dig0_local_valid = true;
}

void psx_netplay_rb_boot_dig0_note_peer(uint32_t core) {
    e.dig0_peer = core;
    e.dig0_peer_valid = true;
    // A peer that still sends its tick-0 digest has not heard ours (it was lost): answer, or it
    // waits at its boot gate for ever.
    if (e.dig0_synced && !e.dig0_peer_past) send_dig0_paced();
}

void psx_netplay_rb_boot_dig0_note_peer_past(void) { e.dig0_peer_past = true; }

int psx_netplay_rb_active(void) { return e.phase != RB_PHASE_LIVE; }
int psx_netplay_rb_is_resimulating(void) { return e.phase == RB_PHASE_BASELINE || e.phase == RB_PHASE_REPLAY; }
int psx_netplay_rb_load_pending(void) { return e.resume_pending || e.phase == RB_PHASE_BASELINE; }
uint32_t psx_netplay_rb_phase(void) { return e.phase; }
uint32_t psx_netplay_rb_snap_count(void) { return rbe_snap_ring_count(e.ring); }
uint32_t psx_netplay_rb_episode_target(void) { return e.phase != RB_PHASE_LIVE ? e.target : 0; }
uint64_t psx_netplay_rb_take_replay_ticks(void) {
    const uint64_t n = e.replay_ticks;
    e.replay_ticks = 0;
    return n;
}
uint64_t psx_netplay_rb_replay_ticks_total(void) { return e.replay_total; }
uint32_t psx_netplay_rb_episodes_committed(void) { return e.committed; }
uint32_t psx_netplay_rb_episodes_refused(void) { return e.refused; }

const char* psx_netplay_rb_take_failure(void) {
    const char* f = e.failure;
    e.failure = nullptr;
    return f;
}

}  // extern "C"
