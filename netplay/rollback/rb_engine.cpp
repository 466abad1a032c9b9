#include "netplay/rollback/rb_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/crc32.h"
#include "config/switches.h"
#include "netplay/rollback/rb_abort.h"
#include "netplay/rollback/rb_chain.h"
#include "netplay/rollback/rb_fork.h"
#include "netplay/rollback/rb_media.h"
#include "netplay/rollback/rb_proto.h"
#include "netplay/rollback/rb_snap.h"
#include "netplay/rollback/rb_wire.h"
#include "netplay/rollback/rbe_digest.h"
#include "netplay/rollback/rbe_sched.h"
#include "netplay/rollback/rnet_rb.h"
#include "netplay/rnet/rnet_proto.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/cdrom_services.h"
#include "runtime/cdrom/mdec_services.h"
#include "runtime/core/clock.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/title.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "savestate/boot_state.h"
#include "savestate/savestate_services.h"
#include "savestate/snap_ring.h"

namespace {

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
    RbDenseFifo dense;
    uint64_t replay_ticks, replay_total;
    uint32_t episode_replayed;
    const char* failure;
    bool snap_ok_logged, snap_deferred_logged;
    RbRefusalLog refusals;
    bool loaded_once;
    uint64_t replay_t0_ms;
    uint32_t recovered;
    uint32_t recover_pc;
    uint64_t recover_cycle;
    // Tick-0 digest gate.
    bool dig0_synced, dig0_local_valid, dig0_peer_valid, dig0_mismatch_logged, dig0_wait_logged, dig0_peer_past;
    uint32_t dig0_local, dig0_peer;
    uint64_t dig0_rexmit_ms;
    // The episode controller: phase, ticks and the sealed inputs of the running episode.
    RNetRb* rb;
    // Aborts and realignments.
    uint32_t realigns;
    uint32_t peer_abort_last_epoch;
    RbPeerAbort peer_abort_last;  // the whole of that abort
    uint32_t tie_won_epoch;  // the peer's crossing BEGIN our seat beat (it yields and aborts it)
    uint32_t cooldown_until;
    // Forks that come back after a realignment: the cap below which the next one loads.
    RbForkState fork;
    RbResimState resim;
    bool realign_replay;  // the running replay is a realignment's (the peer realigns as well)
    uint32_t log_floor_refuse, log_cap_refuse, log_bisect;
    uint32_t last_realign_tick;
    uint32_t mismatch_streak;  // mismatch-kind aborts in a row (class 1, then 2)
    // The highest load the peer refused as being behind its confirmed frontier, and the load the
    // light reopen after such a refusal must use (0: none).
    uint32_t nack_floor;
    uint32_t force_load;
    bool light_episode;
    // Ownership chains: proven spans committed hop by hop while confirmed input runs ahead.
    RbChainState chain;
    uint32_t chain_frontier;  // handed to the episode start of a hop (0 otherwise)
    bool hold_decided;        // the held tip's matched POSTs were acted on
    uint32_t chain_hops_total;
    // Test hook: BEGINs from the peer refused so far (by epoch).
    uint32_t test_refused, test_refused_epoch;
    // When the load began waiting for its media key frame.
    uint64_t kf_wait_t0;
    bool snap_applied;  // the running episode's snapshot is loaded
    uint32_t live_tip;  // the newest tick ever finished: a replay runs up to it
    // The episode shared with the peer (BEGIN, seal rows, baselines, POST).
    struct Coord {
        bool on;          // replay waits for the peer's baseline and the ready handshake
        bool follower;
        bool ready;       // baselines matched and the handshake is done
        bool post_wanted; // the peer replays this epoch too
        bool matched, mismatch_wait;
        uint32_t epoch, target;  // the epoch id and the agreed tick the POST digests cover
        uint8_t flags;
        uint64_t seal_wait_ms, handshake_ms, begin_rexmit_ms, seal_rexmit_ms, burst_ms;
        bool begin_rexmit_logged, seal_rexmit_logged, wait_bl_logged, wait_rows_logged, bl_rexmit_logged;
        bool bl_sent, ready_sent, peer_bl_ok, peer_bl_ready;
        bool light_skip;  // the replay started before the peer's baseline came (proven load)
        uint32_t bl_core, bl_av, bl_ext, peer_core, peer_av, peer_ext;
    } c;
    struct Post {
        bool valid, sent, done, matched, peer_ok, wait_logged, stale_logged;
        uint32_t epoch, tick, core, av, peer_core, peer_av;
        uint64_t t0, rexmit_ms;
    } post;
    uint32_t last_commit_epoch;
    uint32_t last_run_epoch;  // the newest shared episode this peer opened or joined
    RbEpochsOver over;        // shared episodes that ended here (late BEGINs of them are dropped)
    uint32_t rtt_ms;
    uint32_t peer_resolved;  // the newest tick the peer's digest confirmation has reached
    uint32_t peer_hc_heard;  // the peer's last heartbeat (it drops after the peer reloads)
    uint64_t resolved_hb_ms;
    // A mismatch that could not open an episode yet (one was running): retried when idle.
    bool pend;
    uint32_t pend_mismatch;
    int32_t pend_seat;
    uint32_t pend_logged;
    // Messages that arrive before their episode exists.
    struct { bool valid, logged; RbBeginMsg m; } stash_begin;
    struct SealStash {
        bool valid;
        uint32_t epoch, base, target, first;
        uint8_t seat;
        RbeInputFrame rows[24];
        uint32_t count;
    } stash_rows[8];
    bool stash_rows_logged;
    struct { bool valid, logged; uint32_t epoch, load, core, ready, av, ext; } stash_bl;
    // The refusal of a peer's BEGIN, answered by NACKs.
    struct { bool pending; uint32_t epoch, mismatch, load, slot, sends; } nack;
    RbRepeatLog refuse_log, win_log;
    uint32_t coord_episodes, followed, solo_fallbacks, post_matches, post_diverges;
    // The held tip after a shared replay.
    uint32_t hold_through, hold_until, hold_coalesce_n;
    uint64_t hold_t0_ms, hold_quiet_ms;
    uint32_t hold_defer_logged;  // the tip whose deferral line was printed
    // A correction the held episode could not take keeps coming: no quiet commit meanwhile.
    bool hold_block_quiet;
    // A correction that came while the tip was held: re-replayed when the hold commits.
    struct { bool pending; uint32_t from, mismatch; int32_t seat; } rr;
    // The agreed watermark: the newest tick whose snapshot both peers are known to share, and
    // the span below it that a committed episode proved. A bootstrap guess is not proven.
    bool agreed_valid, agreed_proven;
    uint32_t agreed_through, agreed_span_lo;
    uint32_t local_advertised;
    uint64_t advertised_ms;  // when it was last sent
    uint32_t wm_key_hc, wm_key_newest;  // the watermark upkeep runs when these move
    // For a while after a held tip is committed, the watermark stays and loads are clamped.
    uint64_t holdoff_t0_ms;
    // A load above the peer's resolved tick waits for it (at most 500 ms).
    uint64_t peer_gate_t0_ms;
    bool peer_gate_expired;
    // The pinned baseline: the verified state of the last POST tick, outside the ring, so that
    // the agreed watermark stays loadable after the ring has moved on.
    bool pin_valid, pin_verified;
    uint32_t pin_tick;
    std::vector<uint8_t> pin;
    uint32_t log_raise, log_clamp, log_peer_clamp, log_media_raise, log_holdoff_sim, light_skips;
    uint32_t log_cooldown_sim, log_peer_gate_sim;  // the sim tick of the last begin COOLDOWN / peer-gate DEFER line
    // The peer's newest commit (epoch 0: none yet).
    uint32_t peer_commit_epoch, peer_commit_tick;
    // The POST tick before the running episode's span was extended (0: not extended).
    uint32_t tx_from;
    // A held tip commits no further than this (0: no limit): the peer committed lower.
    uint32_t hold_clamp;
    bool seal_export_logged;
    // A re-replay of the running episode: its snapshot of this tick is loaded instead of the load.
    bool reload_pending, rereplays_open, rereplay_commit;
    uint32_t reload_tick;
    uint32_t rereplays, extensions, follow_extensions;
    // The last follower line of each kind that a BEGIN's copies would repeat: (epoch, tick).
    uint32_t follow_fmv_log[2], follow_skip_log[2];
    uint32_t test_follow_lockstep[2];  // tip-extend BEGINs taken as inside the media lockstep (not held, held)
    uint32_t test_extend_rereplay;  // span extensions sent as re-replays so far ...
    uint8_t tx_test_flags;          // ... and the flag the current one's BEGINs carry
    uint32_t own_blocked_logged;
    uint64_t tx_rexmit_ms;
    // The replayed tick that waits for a seat's sealed row, and since when.
    uint32_t arm_wait_tick;
    uint64_t arm_wait_t0;
    // When the replay last moved on (it began, resumed, or armed or finished a tick).
    uint64_t replay_progress_ms;
    uint32_t tx_fmv_logged, tx_defer_logged;  // sim + 1 / mismatch + 1 of the last such line
    bool dig0_peer_wait_logged;
    // The per-tick audit's cache: the core digest of the machine after tick `audit_sim`.
    bool audit_valid;
    uint32_t audit_sim, audit_core, audit_pc;
};
Engine e;
void coord_reset();
int s_interval = -1, s_dense = -1;
int64_t s_fail_tick = -2;
int64_t s_corrupt_tick = -2;  // a test fault: the replay tip's snapshot from this tick on (-1: none)

RNetSession* session() { return e.bound && e.b.session ? *e.b.session : nullptr; }
CPUState* cpu() { return e.bound && e.b.cpu ? *e.b.cpu : nullptr; }
uint32_t bios() { return e.b.bios_checksum ? *e.b.bios_checksum : 0; }
uint32_t entry() { return e.b.entry_pc ? *e.b.entry_pc : 0; }

int snap_interval() {
    if (s_interval < 0) s_interval = int(rb_snap_setting(kv::switch_text(kv::Switch::NetSnapInterval), 16, 1, 32));
    return s_interval;
}
int dense_window() {
    if (s_dense < 0) s_dense = int(rb_snap_setting(kv::switch_text(kv::Switch::NetSnapDense), 8, 0, RB_DENSE_CAP));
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

// A test fault: the first snapshot loaded from the tick on, of a tick just replayed, comes out
// of the ring with one RAM byte altered (as if its copy had gone bad).
void maybe_corrupt_load(uint32_t tick) {
    if (s_corrupt_tick == -2) {
        const char* v = kv::switch_text(kv::Switch::TestRbSnapCorrupt);
        s_corrupt_tick = v && v[0] ? int64_t(std::strtoul(v, nullptr, 10)) : -1;
    }
    uint8_t* ram = memory_get_ram_ptr();
    if (s_corrupt_tick < 0 || tick < uint64_t(s_corrupt_tick) || !e.audit_valid || e.audit_sim != tick || !ram) return;
    s_corrupt_tick = -1;
    ram[0x1F0004] ^= 0xFF;
    std::fprintf(stderr, "kelvaroth: rb test snapshot altered tick=%u addr=0x001f0004\n", tick);
}

void fail(const char* reason) {
    if (!e.failure) e.failure = reason;
}

bool pin_holds(uint32_t tick);

// The ring keeps what the engine still needs: the pinned tick, the episode's load, the agreed
// span, and the interval ticks a held tip put through the window (the peer loads those).
int dense_keeps(void*, uint32_t t) {
    const uint32_t iv = uint32_t(snap_interval());
    return (e.pin_valid && t == e.pin_tick) || (e.phase != RB_PHASE_LIVE && t == e.load) ||
           (e.agreed_valid && t >= e.agreed_span_lo && t <= e.agreed_through) || iv < 2 || t % iv == 0;
}
void dense_drops(void*, uint32_t t) { rbe_snap_ring_drop_tick(e.ring, t); }

// Keeps the newest ticks off the interval; older ones leave the ring. A held tip keeps
// everything above the re-replay it owes (or above the agreed watermark).
void dense_push(uint32_t tick) {
    RbDenseEnv env{nullptr, dense_keeps, dense_drops, 0};
    if (e.rr.pending && e.rr.from) env.protect = e.rr.from;
    else if (e.phase == RB_PHASE_TIPHOLD && e.agreed_valid) env.protect = e.agreed_through;
    rb_dense_push(&e.dense, tick, uint32_t(dense_window()), &env);
}

void dense_forget_after(uint32_t tick) { rb_dense_forget_after(&e.dense, tick); }

// Whether the tick gets a snapshot: every replayed tick, the interval ticks, the newest ticks
// of the dense window, and every tick of a held tip.
bool wants_snapshot(uint32_t tick) {
    if (pin_holds(tick)) return false;  // the pin holds it already
    const bool replaying = e.phase == RB_PHASE_REPLAY;
    const bool hold = e.phase == RB_PHASE_TIPHOLD && dense_window() > 0;
    if (!replaying) {
        // Around video media the cadence is denser (and every tick after it ends); a held tip
        // keeps every tick anyway.
        const int media = rb_media_snap_decide(tick);
        if (!hold && media == RB_MEDIA_SNAP_SKIP) return false;
        if (!hold && media == RB_MEDIA_SNAP_TAKE) return true;
    }
    const int c = rb_snap_cadence(tick, uint32_t(snap_interval()), uint32_t(dense_window()), replaying, hold);
    if (c == RB_SNAP_TAKE_DENSE) dense_push(tick);
    return c != RB_SNAP_SKIP;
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
    if (rb_resume_pc_ok(pc)) e.sticky_pc = rb_canonical_resume_pc(pc);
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

bool choose_load_tick(uint32_t mismatch, uint32_t* out);
bool choose_load_tick_inner(uint32_t mismatch, uint32_t* out);
bool peer_resolved_gate_blocks(uint32_t load);

// An episode's load: below the fork cap (the baselines differed there) and above the peer's NACK
// floor (it refused that load). 1: chosen; 0: refused (nothing held below the mismatch and the
// cap, or the choice lies at the floor or the cap).
int choose_begin_load(uint32_t mismatch, bool shared, uint32_t* load) {
    const uint32_t limit = rb_fork_choice_limit(&e.fork, mismatch);
    const bool found = shared ? choose_load_tick_inner(limit, load) : choose_load_tick(limit, load);
    const uint32_t cap = e.fork.cap;
    switch (rb_fork_load_verdict(&e.fork, e.nack_floor, found, *load)) {
    case RB_FORK_LOAD_NONE:
        return 0;
    case RB_FORK_LOAD_AT_FLOOR:
        if (e.log_floor_refuse != *load) {
            e.log_floor_refuse = *load;
            if (cap)
                std::fprintf(stderr,
                             "kelvaroth: rb choose_load refuse load=%u \xE2\x89\xA4 peer NACK floor %u (fork cap %u \xE2\x80\x94 no "
                             "mutually-loadable snap)\n",
                             *load, e.nack_floor, cap);
            else
                std::fprintf(stderr, "kelvaroth: rb choose_load refuse load=%u \xE2\x89\xA4 peer NACK floor %u\n", *load,
                             e.nack_floor);
        }
        return 0;
    case RB_FORK_LOAD_AT_CAP:
        if (e.log_cap_refuse != cap) {
            e.log_cap_refuse = cap;
            std::fprintf(stderr,
                         "kelvaroth: rb choose_load refuse load=%u \xE2\x89\xA5 fork cap %u (no provably-safe snap below the "
                         "mismatched baseline)\n",
                         *load, cap);
        }
        return 0;
    case RB_FORK_LOAD_OK:
        break;
    }
    if (cap && e.log_bisect != *load) {
        e.log_bisect = *load;
        std::fprintf(stderr, "kelvaroth: rb choose_load bisect load=%u (< fork cap %u)\n", *load, cap);
    }
    return 1;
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

// ---- The agreed watermark, the load-tick choice and the pinned baseline

bool pin_holds(uint32_t tick) { return e.pin_valid && e.pin_tick == tick && !e.pin.empty(); }
int ring_has_tick(const void*, uint32_t t) { return e.ring && rbe_snap_ring_has(e.ring, t) ? 1 : 0; }
bool has_snap(uint32_t tick) { return (e.ring && rbe_snap_ring_has(e.ring, tick)) || pin_holds(tick); }
bool interval_tick(uint32_t t) {
    const uint32_t iv = uint32_t(snap_interval());
    return iv < 2 || t % iv == 0;
}
bool hc_confirms(uint32_t t) { return e.b.hash_confirm && rbe_hc_confirm_through(e.b.hash_confirm, t); }
uint32_t hc_resolved() { return e.b.hash_confirm ? rbe_hc_resolved_through(e.b.hash_confirm) : 0; }

bool holdoff_active() {
    if (!e.holdoff_t0_ms) return false;
    const uint64_t now = rbe_mono_ms();
    return now < e.holdoff_t0_ms || now - e.holdoff_t0_ms < 300;
}

void pin_release() {
    e.pin_valid = e.pin_verified = false;
    e.pin_tick = 0;
    e.pin.clear();
    e.pin.shrink_to_fit();
}

// The ring's snapshot of the tick becomes the pin (a copy the ring cannot evict).
bool pin_baseline_from_ring(uint32_t tick) {
    size_t size = 0;
    const uint8_t* blob = e.ring ? rbe_snap_ring_peek(e.ring, tick, &size) : nullptr;
    if (!blob || !size) return false;
    e.pin.assign(blob, blob + size);
    e.pin_valid = true;
    e.pin_verified = false;
    e.pin_tick = tick;
    std::fprintf(stderr, "kelvaroth: rb baseline pinned tick=%u bytes=%zu\n", tick, size);
    return true;
}

// Puts the pin back into the ring when the ring no longer holds its tick (before a load).
bool pin_restore_to_ring(uint32_t tick) {
    if (!e.ring || rbe_snap_ring_has(e.ring, tick)) return true;
    if (!pin_holds(tick)) return false;
    auto* copy = static_cast<uint8_t*>(std::malloc(e.pin.size()));
    if (!copy) return false;
    std::memcpy(copy, e.pin.data(), e.pin.size());
    if (!rbe_snap_ring_store(e.ring, tick, copy, e.pin.size())) return false;
    std::fprintf(stderr, "kelvaroth: rb load from pinned baseline tick=%u bytes=%zu (ring had moved on)\n", tick,
                 e.pin.size());
    return true;
}

// Tells the controller (the light-tip rule) and the peer that both peers share the tick. A
// committed span lies above our digest confirmation for a while: without the word the peer's
// next load there would wait on its resolved gate.
// Advertising a tick past both our last word and the peer's confirmation gives the peer's
// gate a fresh wait for it.
void reopen_peer_gate_for(uint32_t t) {
    if (t <= e.local_advertised || t <= e.peer_resolved) return;
    e.peer_gate_expired = false;
    e.peer_gate_t0_ms = 0;
}

void advertise_agreed_resolved(uint32_t t) {
    if (t == 0 || !e.rb) return;
    rnet_rb_set_peer_convergence(e.rb, t);
    if (RNetSession* s = session()) {
        for (int i = 0; i < 3; ++i) rnet_session_send_rb_resolved(s, t);
        e.advertised_ms = std::max<uint64_t>(rbe_mono_ms(), 1);
    }
    reopen_peer_gate_for(t);
    e.local_advertised = t;
}

void set_agreed(uint32_t through, uint32_t span_lo, bool proven) {
    e.agreed_valid = true;
    e.agreed_proven = proven;
    e.agreed_through = through;
    e.agreed_span_lo = span_lo;
}

void raise_agreed_to_newest_interval_snap(const char* label, uint32_t hc) {
    if (!e.ring || !rbe_snap_ring_count(e.ring)) return;
    const uint32_t oldest = rbe_snap_ring_oldest_tick(e.ring);
    for (uint32_t t = rbe_snap_ring_newest_tick(e.ring);; --t) {
        if (rbe_snap_ring_has(e.ring, t) && interval_tick(t)) {
            if (e.agreed_valid && e.agreed_through >= t) return;
            std::fprintf(stderr, "kelvaroth: rb agreed %s %u\xE2\x86\x92%u (hc=%u oldest=%u)\n", label,
                         e.agreed_valid ? e.agreed_through : 0, t, hc, oldest);
            set_agreed(t, t, false);
            return;
        }
        if (t <= oldest) return;
    }
}

// The watermark's snapshot left the ring: move it to the newest confirmed interval snapshot.
void heal_agreed_watermark_if_aged_out() {
    if (!e.ring || !e.b.hash_confirm || !rbe_snap_ring_count(e.ring)) return;
    const uint32_t hc = hc_resolved(), oldest = rbe_snap_ring_oldest_tick(e.ring),
                   newest = rbe_snap_ring_newest_tick(e.ring);
    const bool hc_ok = e.b.hash_confirm->primed && hc_confirms(hc);
    if (e.agreed_valid) {
        if (pin_holds(e.agreed_through)) return;
        if (e.agreed_through >= oldest)
            for (uint32_t t = std::min(e.agreed_through, newest);; --t) {
                if (rbe_snap_ring_has(e.ring, t)) return;
                if (t <= oldest) break;
            }
        if (hc_ok && hc > e.agreed_through) {
            for (uint32_t t = std::min(hc, newest);; --t) {
                if (rbe_snap_ring_has(e.ring, t) && interval_tick(t) && hc_confirms(t)) {
                    std::fprintf(stderr, "kelvaroth: rb agreed HEAL %u\xE2\x86\x92%u (aged out of ring; hc=%u oldest=%u)\n",
                                 e.agreed_through, t, hc, oldest);
                    set_agreed(t, t, true);
                    advertise_agreed_resolved(t);
                    return;
                }
                if (t <= oldest) break;
            }
        }
        if (e.agreed_through < oldest) raise_agreed_to_newest_interval_snap("HEAL-FORCE", hc);
        return;
    }
    if (hc_ok && hc >= oldest) return;
    raise_agreed_to_newest_interval_snap("BOOTSTRAP", hc);
}

// While idle, the watermark follows digest confirmation up the interval snapshots.
void advance_agreed_watermark_from_hc() {
    if (!e.agreed_valid || !e.ring || !e.b.hash_confirm || e.phase != RB_PHASE_LIVE || e.resume_pending) return;
    if (holdoff_active() || !rbe_snap_ring_count(e.ring)) return;
    const uint32_t hc = hc_resolved();
    if (!e.b.hash_confirm->primed || hc <= e.agreed_through || !hc_confirms(hc)) return;
    const uint32_t oldest = rbe_snap_ring_oldest_tick(e.ring);
    for (uint32_t t = std::min(hc, rbe_snap_ring_newest_tick(e.ring)); t > e.agreed_through; --t) {
        if (rbe_snap_ring_has(e.ring, t) && interval_tick(t) && hc_confirms(t)) {
            std::fprintf(stderr, "kelvaroth: rb agreed ADVANCE %u\xE2\x86\x92%u (hc=%u live confirm)\n", e.agreed_through, t,
                         hc);
            set_agreed(t, t, true);
            advertise_agreed_resolved(t);
            return;
        }
        if (t <= oldest) return;
    }
}

// Runs the heal and the advance when digest confirmation or the ring moved.
void agreed_upkeep(bool force) {
    if (!e.ring) return;
    const uint32_t hc = hc_resolved(), newest = rbe_snap_ring_newest_tick(e.ring);
    if (!force && hc == e.wm_key_hc && newest == e.wm_key_newest) return;
    e.wm_key_hc = hc;
    e.wm_key_newest = newest;
    heal_agreed_watermark_if_aged_out();
    advance_agreed_watermark_from_hc();
}

// A load the peer holds too: an interval snapshot (both keep those) or the verified pin (both
// pinned the same POST tick). Other ticks may have left the peer's dense window.
int view_has(const void*, uint32_t t) {
    return (e.ring && rbe_snap_ring_has(e.ring, t) && interval_tick(t)) || (pin_holds(t) && e.pin_verified) ? 1 : 0;
}
int view_confirms(const void*, uint32_t t) { return hc_confirms(t) ? 1 : 0; }
int view_media_listed(const void*, uint32_t t) { return rb_media_crc_lookup(t, nullptr, nullptr); }

RbLoadView load_view(uint32_t mismatch) {
    RbLoadView v{};
    v.has_snap = view_has;
    v.hc_confirms = view_confirms;
    v.media_listed = view_media_listed;
    v.ring_count = e.ring ? rbe_snap_ring_count(e.ring) : 0;
    v.oldest = v.ring_count ? rbe_snap_ring_oldest_tick(e.ring) : 0;
    v.newest = v.ring_count ? rbe_snap_ring_newest_tick(e.ring) : 0;
    if (e.pin_valid && v.ring_count) {
        v.oldest = std::min(v.oldest, e.pin_tick);
        v.newest = std::max(v.newest, e.pin_tick);
    }
    v.iv = uint32_t(snap_interval());
    v.dense = uint32_t(dense_window());
    v.agreed_valid = e.agreed_valid;
    v.agreed_through = e.agreed_through;
    v.agreed_span_lo = e.agreed_span_lo;
    v.hc_resolved = hc_resolved();
    v.hc_resolved_confirmed = e.b.hash_confirm && e.b.hash_confirm->primed && hc_confirms(v.hc_resolved);
    v.peer_resolved = e.peer_resolved;
    v.holdoff = holdoff_active();
    v.ctl_resolved = e.rb ? rnet_rb_resolved_through(e.rb) : 0;
    v.peer_gate_expired = e.peer_gate_expired;
    v.media_kf = mismatch && rb_want_heal_kf(mismatch, mismatch - 1);
    RbMediaView mv{};
    rb_media_view(&mv);
    v.fiv = rb_fmv_snap_interval();
    v.fmv_dense_through = rb_fmv_dense_through();
    v.fmv_media_end = mv.media_end;
    v.fmv_media_lo = mv.media_lo;
    v.media_crc_peer_match_through = rb_media_crc_peer_match_through();
    return v;
}

// The load tick of a shared episode: the newest snapshot below the mismatch that both peers
// are known to share (agreed span, digest confirmation, the peer's resolved tick).
bool choose_load_tick_inner(uint32_t mismatch, uint32_t* out) {
    agreed_upkeep(true);
    const RbLoadView v = load_view(mismatch);
    RbLoadTrace tr{};
    const bool ok = rb_choose_load(&v, mismatch, &tr, out);
    if (tr.raise_to && tr.raise_to != e.log_raise) {
        e.log_raise = tr.raise_to;
        std::fprintf(stderr, "kelvaroth: rb choose_load raise %u\xE2\x86\x92%u (agreed=%u hc_iv=%u hc_dense=%u peer_resolved=%u)\n",
                     tr.raise_from, tr.raise_to, e.agreed_valid ? e.agreed_through : 0, tr.interval_proof, tr.dense_proof,
                     e.peer_resolved);
    }
    if (tr.clamp_commit_to && tr.clamp_commit_to != e.log_clamp) {
        e.log_clamp = tr.clamp_commit_to;
        std::fprintf(stderr, "kelvaroth: rb choose_load clamp %u\xE2\x86\x92%u (commit frontier; tip-hold agreed holdoff)\n",
                     tr.clamp_commit_from, tr.clamp_commit_to);
    }
    if (tr.clamp_peer_from && tr.clamp_peer_to != e.log_peer_clamp) {
        e.log_peer_clamp = tr.clamp_peer_to;
        std::fprintf(stderr, "kelvaroth: rb choose_load clamp %u\xE2\x86\x92%u (peer RESOLVED; hc_iv=%u)\n", tr.clamp_peer_from,
                     tr.clamp_peer_to, tr.interval_proof);
    }
    if (tr.media_raise_to && tr.media_raise_to != e.log_media_raise) {
        e.log_media_raise = tr.media_raise_to;
        std::fprintf(stderr, "kelvaroth: rb choose_load MEDIA-KF raise walk %u\xE2\x86\x92%u (mismatch=%u agreed=%u hc_iv=%u)\n",
                     tr.media_raise_from, tr.media_raise_to, mismatch, e.agreed_valid ? e.agreed_through : 0,
                     tr.interval_proof);
    }
    if (tr.peer_gate_blocked) peer_resolved_gate_blocks(tr.clamp_peer_from ? tr.clamp_peer_from : e.peer_resolved + 1);
    return ok;
}

// A load above the peer's resolved tick waits until the peer reaches it, 500 ms at most; a newer
// tick from the peer arms the wait again.
bool peer_resolved_gate_blocks(uint32_t load) {
    uint64_t waited = 0;
    const RbPeerGateResult r =
        rb_peer_gate_step(&e.peer_gate_t0_ms, &e.peer_gate_expired, e.peer_resolved, load, rbe_mono_ms(), &waited);
    if (r == RB_GATE_FORCED)
        std::fprintf(stderr,
                     "kelvaroth: rb peer RESOLVED stall force \xE2\x80\x94 waited %u ms want=%u peer=%u (open begin; NACK "
                     "recoverable)\n",
                     uint32_t(waited), load, e.peer_resolved);
    return r == RB_GATE_WAIT;
}

// The peer's digest confirmation reached the tick (its resolved heartbeat).
void apply_peer_resolved(uint32_t tick) {
    e.peer_hc_heard = tick;
    if (!tick || !e.rb || tick <= e.peer_resolved) return;
    e.peer_resolved = tick;
    e.peer_gate_expired = false;
    e.peer_gate_t0_ms = 0;
}

// The newest tick this peer's digest confirmation both resolved and confirmed (0: none).
uint32_t hc_provable_through() {
    const uint32_t hc = hc_resolved();
    return hc && hc_confirms(hc) ? hc : 0;
}

// The load tick is shared for certain: the replay may start without the baselines' round trip.
bool load_proven(uint32_t tick) {
    const RbLoadView v = load_view(0);
    return rb_load_proven(&v, e.agreed_proven, tick);
}

// A replay from the load whose first input rows have left the history would play guesses
// for them (and write those over newer rows): no episode or realignment loads there. `why`
// names the rows gone, with the history's window when `window`.
using AgedWhy = char[112];
bool rows_aged(uint32_t load, AgedWhy& why, bool window = false) {
    uint32_t first = 0, last = 0, newest = 0;
    if (!rb_replay_rows_aged(e.b.input_history, load, &first, &last, &newest)) return false;
    if (window)
        std::snprintf(why, sizeof why, "input rows %u..%u aged out of the history (newest=%u, window=%u)", first, last,
                      newest, uint32_t(RBE_WINDOW));
    else
        std::snprintf(why, sizeof why, "input rows %u..%u aged out of the history (newest=%u)", first, last, newest);
    return true;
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
    e.reload_pending = e.rereplays_open = e.rereplay_commit = false;
    if (!e.rb) return;
    const RNetRbEpisodeParams p{epoch_id(), mismatch, load, target, seat, 1, 0, 0, 0};
    rnet_rb_begin_episode(e.rb, &p);
    if (target > load) rnet_rb_seal_inputs(e.rb, load + 1, target);
    rnet_rb_set_phase(e.rb, RNET_RB_BASELINE);
}

void controller_close(bool aborted) {
    e.reload_pending = e.rereplays_open = e.rereplay_commit = false;
    if (RNetSession* s = e.bound && e.b.session ? *e.b.session : nullptr) rb_media_kf_cancel(s);
    rb_media_episode_end();
    e.light_episode = false;
    if (!e.rb) return;
    if (aborted) {
        rnet_rb_set_phase(e.rb, RNET_RB_ABORT);
    } else {
        rnet_rb_set_phase(e.rb, RNET_RB_VERIFY);
        rnet_rb_enter_tip_hold(e.rb);
    }
    rnet_rb_session_reset(e.rb);
}

// `live`: the simulation tick the abort began at (a realignment it queued has moved it back).
void arm_cooldown_from(uint32_t live, uint32_t ticks, const char* why) {
    e.cooldown_until = std::max(e.cooldown_until, live + ticks);
    std::fprintf(stderr, "kelvaroth: rb rewind cooldown until sim=%u (%s)\n", e.cooldown_until, why ? why : "?");
}

void arm_cooldown(uint32_t ticks, const char* why) {
    RNetSession* s = session();
    arm_cooldown_from(s ? rnet_session_sim_tick(s) : 0, ticks, why);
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
uint32_t live_core_digest();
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
void abort_episode(uint32_t cls, uint32_t realign_tick, const char* reason, uint8_t flags = 0);
uint32_t ring_newest(void*);
void commit_hold(const char* why);
// The peer is told: it would otherwise wait for our POST in the shared episode.
void media_abort(const char* why) {
    if (e.phase == RB_PHASE_LIVE) return;
    abort_episode(1, 0, why ? why : "?");
}
int media_tip_held(uint32_t* through) {
    if (e.phase != RB_PHASE_TIPHOLD) return 0;
    if (through) *through = e.hold_through;
    return 1;
}
int media_hc_first_mismatch(uint32_t* tick) {
    return e.b.hash_confirm && rbe_hc_peek_mismatch(e.b.hash_confirm, tick, nullptr, nullptr) ? 1 : 0;
}
void media_fork_recovery_clear() {
    if (e.b.fork_recovery_clear) e.b.fork_recovery_clear();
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
    mb.hc_first_mismatch = media_hc_first_mismatch;
    mb.fork_recovery_clear = media_fork_recovery_clear;
    mb.begin_rewind = psx_netplay_rb_begin_rewind;
    mb.tip_held = media_tip_held;
    mb.commit_tip_hold = commit_hold;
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
    AgedWhy aged;
    if (rows_aged(tick, aged)) {
        std::fprintf(stderr, "kelvaroth: rb realign SKIPPED tick=%u \xE2\x80\x94 %s (%s)\n", tick, aged, reason);
        return false;
    }
    const uint32_t sim = rnet_session_sim_tick(s);
    if (e.rb && rnet_rb_is_active(e.rb)) controller_close(true);
    e.reload_pending = e.rereplays_open = e.rereplay_commit = false;
    rb_chain_end(&e.chain, nullptr, 0, 0, false);
    const uint32_t before = rbe_snap_ring_count(e.ring);
    rbe_snap_ring_drop_after(e.ring, tick);
    dense_forget_after(tick);
    if (e.b.hash_confirm) rbe_hc_prime_after(e.b.hash_confirm, tick);
    // Nothing above the realign tick is shared any more.
    if (e.agreed_valid && e.agreed_through > tick) set_agreed(tick, std::min(e.agreed_span_lo, tick), e.agreed_proven);
    if (e.pin_valid && e.pin_tick >= tick) pin_release();
    // A POST still open belongs to an episode that is over: left open, it would time out seconds
    // later and abort whatever runs then, realigning below a fault that is mended by now.
    if (e.post.valid) e.post.done = true;
    e.peer_resolved = std::min(e.peer_resolved, tick);
    e.local_advertised = std::min(e.local_advertised, tick);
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
    e.snap_applied = false;
    coord_reset();
    controller_begin(e.mismatch, e.load, e.target, -1);
    e.realign_replay = true;
    if (media_kf) {
        rb_media_kf_open();
        e.kf_wait_t0 = rbe_mono_ms();
    }
    // The realigned peers restart far apart: invention may close the gap for a while.
    rbe_sched_arm_absurd_invent_catchup();
    std::fprintf(stderr, "kelvaroth: rb realign queued tick=%u \xE2\x80\x94> sim=%u pin=0 media_kf=%d (%s)\n", tick,
                 tick + 1, media_kf ? 1 : 0, reason);
    return true;
}

// Datagrams get lost: an abort goes three times (the peer ignores repeats of one epoch).
void send_abort_of(uint32_t epoch, uint32_t cls, uint32_t realign_tick, uint8_t flags) {
    RNetSession* s = session();
    if (!s) return;
    const uint32_t sim = rnet_session_sim_tick(s);
    for (int i = 0; i < 3; ++i)
        rnet_session_send_rb_sync(s, epoch, cls, realign_tick, sim, uint8_t(local_slot()), RB_SYNC_ABORT, flags);
}

void send_abort(uint32_t cls, uint32_t realign_tick, uint8_t flags = 0) {
    // Inside a shared episode the abort names it (a follower's own counter would not), so the
    // initiator ends that episode rather than taking it for an idle abort.
    send_abort_of(e.phase != RB_PHASE_LIVE && e.c.epoch ? e.c.epoch : epoch_id(), cls, realign_tick, flags);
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

// The key frame outlives the ring's copy of its tick: it goes back in before the load.
void media_kf_restore_to_ring(uint32_t tick) {
    size_t size = 0;
    const uint8_t* kf = rb_media_kf_pin(tick, &size);
    if (!e.ring || !kf || !size || rbe_snap_ring_has(e.ring, tick)) return;
    auto* copy = static_cast<uint8_t*>(std::malloc(size));
    if (!copy) return;
    std::memcpy(copy, kf, size);
    if (rbe_snap_ring_store(e.ring, tick, copy, size))
        std::fprintf(stderr, "kelvaroth: rb load from media key frame tick=%u bytes=%zu (ring had moved on)\n", tick, size);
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

void coord_reset() {
    rb_epoch_over_note(&e.over, e.c.epoch);
    e.c = Engine::Coord{};
}

// A snapshot of a tick this peer has just replayed must hold the state that tick finished with;
// one that does not would carry the fault into every replay from it. Both digests take the pc
// the finish saw: the snapshot resumes at its own safe address, which is no difference of state.
// During a re-replay the snapshot is dropped: SNAP_FALLBACK asks for a load of the episode's
// tick instead, SNAP_ABORTED says that one is gone too. Otherwise the load stands.
enum SnapCheck { SNAP_STANDS, SNAP_FALLBACK, SNAP_ABORTED };
bool tip_extend_keep_live(uint32_t tick);
void arm_rereplay_after_load(uint32_t tick);
SnapCheck snap_fresh(uint32_t at, bool from_pin) {
    const bool audited = e.audit_valid && e.audit_sim == at;
    const uint32_t fin_core = e.audit_core, fin_pc = e.audit_pc;
    e.audit_valid = false;
    const CPUState* c = cpu();
    if (!audited || !c) return SNAP_STANDS;
    CPUState copy = *c;
    copy.pc = fin_pc;
    const uint32_t snap_core = netplay_core_digest(&copy);
    if (snap_core == fin_core) return SNAP_STANDS;
    std::fprintf(stderr,
                 "kelvaroth: rb SNAP-STALE tick=%u snap_core=%08x fin_core=%08x pc=0x%08x snap_pc=0x%08x src=%s \xE2\x80\x94 "
                 "loaded snap differs from just-simulated state",
                 at, snap_core, fin_core, c->pc, fin_pc, from_pin ? "pin" : "ring");
    if (!e.reload_pending) {
        std::fprintf(stderr, "\n");
        return SNAP_STANDS;
    }
    rbe_snap_ring_drop_tick(e.ring, at);
    if (e.load && e.load < at && has_snap(e.load)) {
        std::fprintf(stderr, " \xE2\x80\x94 drop poison; fallback load=%u\n", e.load);
        return SNAP_FALLBACK;
    }
    std::fprintf(stderr, " \xE2\x80\x94 drop poison; no fallback (abort)\n");
    e.reload_pending = false;
    abort_episode(1, 0, "tip-extend SNAP-STALE: no safe fallback");
    return SNAP_ABORTED;
}

// Loads the episode's snapshot; the replay starts once the peer agrees (or at once alone).
bool load_snapshot() {
    RNetSession* s = session();
    CPUState* c = cpu();
    if (!s || !c || media_kf_wait()) return false;
    // A re-replay whose tick the machine still stands at needs no load.
    if (e.reload_pending && !e.realign_replay && tip_extend_keep_live(e.reload_tick)) return false;
    const uint32_t at = e.reload_pending ? e.reload_tick : e.load;
    const bool from_pin = e.ring && !rbe_snap_ring_has(e.ring, at) && pin_holds(at);
    pin_restore_to_ring(at);
    media_kf_restore_to_ring(at);
    if (!rbe_snap_ring_has(e.ring, at)) {
        // Nothing was loaded: the machine plays on as it is.
        std::fprintf(stderr, "kelvaroth: rb snap load FAILED tick=%u (pin=%d has=%d count=%u newest=%u)\n", at,
                     pin_holds(at) ? 1 : 0, 0, rbe_snap_ring_count(e.ring), ring_newest(nullptr));
        if (e.realign_replay) {
            e.phase = RB_PHASE_LIVE;
            coord_reset();
            controller_close(true);
        } else {
            abort_episode(1, 0, "snap load failed");
        }
        return false;
    }
    // A snapshot of our own that no longer loads, or loads at no safe address, would fail the
    // same way at every retry (and a loaded machine cannot play on under the live tick).
    if (!netplay_snap_ring_load(e.ring, at, c, bios(), entry()) || !rb_resume_pc_ok(c->pc)) {
        std::fprintf(stderr, "kelvaroth: rb load FAILED tick=%u (snapshot missing or refused) — ending the match\n", at);
        fail("netplay_rb_load_failed");
        e.phase = RB_PHASE_LIVE;
        coord_reset();
        controller_close(true);
        return false;
    }
    psx_cycles_resync_after_restore(c);
    interrupts_resync_after_restore();
    cdrom_resync_deadlines_after_restore();
    netplay_snap_ring_resume_state(e.ring, at, c);
    if (e.b.clear_lazy_miss) e.b.clear_lazy_miss();
    psx_frontend_on_rb_snap_loaded();
    if (e.b.on_episode_load) e.b.on_episode_load(at, e.c.epoch || e.realign_replay ? 1 : 0);
    maybe_corrupt_load(at);
    switch (snap_fresh(at, from_pin)) {
    case SNAP_STANDS:
        break;
    case SNAP_FALLBACK:
        // The re-replay starts again from the episode's own snapshot.
        e.reload_tick = e.load;
        e.snap_applied = false;
        e.resume_pending = false;
        return load_snapshot();
    case SNAP_ABORTED:
        // The live state is gone: play on from the loaded tick, whose digests the peer checks.
        e.resume_pending = true;
        e.resume_pc = c->pc;
        rnet_session_set_sim_tick(s, at + 1);
        return false;
    }
    // A replay alone runs to the local tip; a shared one ends at the span both peers sealed.
    if (!e.c.epoch) e.target = std::max(e.target, e.live_tip);
    e.resume_pending = true;
    e.resume_pc = c->pc;
    e.loaded_once = true;
    e.snap_applied = true;
    rnet_session_set_sim_tick(s, at + 1);
    const bool rereplay = e.reload_pending;
    if (rereplay)
        std::fprintf(stderr, "kelvaroth: rb tip-extend snap applied tick=%u pc=0x%08x (episode pin kept load=%u)\n", at, c->pc,
                     e.load);
    else if (e.realign_replay)
        std::fprintf(stderr, "kelvaroth: rb realign applied tick=%u pc=0x%08x core=%08x cd=%08x\n", at, c->pc,
                     live_core_digest(), netplay_cdrom_digest());
    else {
        std::fprintf(stderr, "kelvaroth: rb snap applied tick=%u pc=0x%08x (resume deferred)\n", at, c->pc);
        // Only a key frame both peers load may start an episode inside video media; a chain hop
        // continues from its verified pin.
        const bool skip_snap = from_pin && e.pin_verified && e.chain.hops > 0;
        if (rb_media_episode_load_applied(at) && !skip_snap && (!e.c.epoch || local_slot() == 0)) {
            char reason[64];
            std::snprintf(reason, sizeof reason, "episode load into FMV media (load=%u)", at);
            psx_netplay_rb_abort_realign(at, reason);
            return false;
        }
    }
    // Both peers run on from the same key frame: what either proved above it is void.
    if (rb_media_kf_episode() && at == e.load) {
        if (e.b.hash_confirm) rbe_hc_prime_after(e.b.hash_confirm, e.load);
        if (e.b.on_key_frame) e.b.on_key_frame(e.load);
    }
    // A re-replay needs no handshake: the episode's replay goes on from here.
    if (rereplay) arm_rereplay_after_load(at);
    return true;
}

void make_post();
void ownership_step(uint32_t tick);
void enter_tip_hold(uint32_t tip);
void finalize_tip_hold(const char* why);
void poll_tip_hold();
void enter_verify_at_tip(uint32_t tip);
int tip_extend(uint32_t mismatch, int seat);
void log_resim_tick_audit(uint32_t sim, const char* name);

void start_replay() {
    rbe_snap_ring_drop_after(e.ring, e.load);
    dense_forget_after(e.load);
    e.phase = RB_PHASE_REPLAY;
    if (e.rb) {
        if (!e.c.epoch && e.target > rnet_rb_get_target_tick(e.rb)) rnet_rb_extend_target(e.rb, e.target);
        rnet_rb_set_phase(e.rb, RNET_RB_REPLAY);
    }
    e.episode_replayed = 0;
    e.replay_t0_ms = rbe_mono_ms();
    e.replay_progress_ms = std::max<uint64_t>(e.replay_t0_ms, 1);
    // A deferred mismatch above the load is replayed with its corrected row.
    if (e.pend && e.pend_mismatch > e.load) e.pend = false;
    // How long the episode's start waited (load, baselines, handshake): the episode's own stall.
    const uint64_t waited = e.c.epoch && e.replay_t0_ms >= e.c.seal_wait_ms ? e.replay_t0_ms - e.c.seal_wait_ms : 0;
    std::fprintf(stderr, "kelvaroth: rb replay %u..%u (load=%u mismatch=%u slot=%d pc=0x%08x%s) waited=%llu ms\n", e.load + 1,
                 e.target, e.load, e.mismatch, e.corrected_seat, e.resume_pc,
                 e.c.epoch ? (e.c.follower ? " follower" : " initiator") : "", (unsigned long long)waited);
    if (e.c.epoch && e.c.post_wanted && e.c.target <= e.load) {
        std::fprintf(stderr, "kelvaroth: rb replay empty span load=target=%u (resume_pending=%d peer_ready=%d follower=%d)\n",
                     e.load, e.resume_pending ? 1 : 0, e.c.peer_bl_ready ? 1 : 0, e.c.follower ? 1 : 0);
        enter_verify_at_tip(e.load);
    }
}

// ---- The episode shared with the peer

uint32_t seats() {
    const int32_t n = e.b.seat_count ? *e.b.seat_count : 2;
    return uint32_t(n < 1 ? 1 : n > 8 ? 8 : n);
}

// One replayed tick's digest and sealed rows. A tick's arm reads the state its previous tick
// finished with (cached); a finish digests the machine and caches it for the next arm.
void log_resim_tick_audit(uint32_t sim, const char* name) {
    const char* n = name ? name : "?";
    uint32_t core = 0;
    if (n[0] == 'a' && e.audit_valid && sim && e.audit_sim == sim - 1) {
        core = e.audit_core;
    } else {
        CPUState copy{};
        const CPUState* c = cpu() ? &copy : nullptr;
        if (c) {
            copy = *cpu();
            if (!rb_resume_pc_ok(copy.pc) && rb_resume_pc_ok(e.sticky_pc)) copy.pc = e.sticky_pc;
            core = netplay_core_digest(&copy);
        }
        if (n[0] != 'a') {
            e.audit_valid = true;
            e.audit_sim = sim;
            e.audit_core = core;
            e.audit_pc = c ? c->pc : 0;
        }
    }
    char line[256];
    int at = std::snprintf(line, sizeof line, "kelvaroth: rb audit %s sim=%u dig=%08x core=%08x av=00000000 cd=00000000 cyc=%llu", n,
                           sim, core, core, (unsigned long long)psx_cycle_count);
    for (uint32_t seat = 0; seat < seats() && at > 0 && size_t(at) < sizeof line; ++seat) {
        RbeInputFrame f{};
        if (e.rb && rnet_rb_get_sealed_frame(e.rb, seat, sim, &f))
            at += std::snprintf(line + at, sizeof line - size_t(at), " s%u=%04x%s", seat, f.buttons, f.analog ? "A" : "");
        else
            at += std::snprintf(line + at, sizeof line - size_t(at), " s%u=----", seat);
    }
    std::fprintf(stderr, "%s\n", line);
}

// A seat's input of `tick` as the session holds it, taken into the history as confirmed. A guess
// that admission played is left for the wire reconciliation, which compares it first.
bool host_promote_from_session(int slot, uint32_t tick, RbeInputFrame* out) {
    RNetSession* s = session();
    if (slot < 0 || !s || !e.b.input_history) return false;
    RNetInput in{};
    const uint32_t w = rbe_sched_wire_for_sim(tick);
    const int ok = uint32_t(slot) == local_slot() ? rnet_session_peek_input(s, slot, w, &in)
                                                  : rnet_session_peek_remote_input(s, slot, w, &in);
    RbeInputFrame f{}, held{};
    if (!ok || !rb_input_row(&in, tick, &f)) return false;
    if (rbe_ih_get(e.b.input_history, slot, tick, &held) && held.predicted) return false;
    if (!rbe_ih_promote(e.b.input_history, slot, &f)) return false;
    if (out) *out = f;
    return true;
}

int seat_confirmed(const void*, uint32_t seat, uint32_t tick) {
    if (host_promote_from_session(int(seat), tick, nullptr)) return 1;
    RbeInputFrame f{};
    return e.b.input_history && rbe_ih_get(e.b.input_history, int(seat), tick, &f) && f.present && !f.predicted;
}

void send_seal_chunk(void* user, uint32_t first, const RbeInputFrame* rows, uint32_t n) {
    const uint32_t base = *static_cast<const uint32_t*>(user);
    rnet_session_send_rb_seal_rows(session(), e.c.epoch, base, e.c.target, uint8_t(local_slot()), first, rows, int(n));
}

void export_seals() {
    RNetSession* s = session();
    if (!s || !e.rb || !rnet_rb_inputs_sealed(e.rb)) return;
    uint32_t base = rnet_rb_get_seal_base_tick(e.rb), valid = 0;
    const uint32_t sent = rb_seal_export_chunks(e.rb, local_slot(), send_seal_chunk, &base, &valid);
    if (sent && !e.seal_export_logged) {
        e.seal_export_logged = true;
        std::fprintf(stderr, "kelvaroth: rb seal export slot=%d rows=%u valid=%u span=%u\n", int(local_slot()), sent, valid,
                     rnet_rb_get_seal_span(e.rb));
    }
}

// The peer's rows are real inputs: the history takes them, so the replay reads them and the
// wire's copy later compares equal.
void apply_peer_rows(uint32_t epoch, uint32_t base, uint32_t target, uint8_t seat, uint32_t first,
                     const RbeInputFrame* rows, uint32_t n) {
    if (!rnet_rb_apply_peer_seal_rows(e.rb, epoch, base, target, seat, first, rows, n)) return;
    if (seat == local_slot() || !e.b.input_history) return;
    for (uint32_t i = 0; i < n; ++i) {
        if (!rows[i].present || rows[i].predicted) continue;
        RbeInputFrame f = rows[i];
        f.tick = base + first + i;
        rbe_ih_promote(e.b.input_history, seat, &f);
    }
}

void apply_stashed_rows() {
    for (auto& r : e.stash_rows) {
        if (!r.valid) continue;
        r.valid = false;
        if (r.epoch != e.c.epoch) continue;
        std::fprintf(stderr, "kelvaroth: rb seal_rows unstash epoch=%u slot=%u row_begin=%u n=%u\n", r.epoch, r.seat,
                     r.first, r.count);
        apply_peer_rows(r.epoch, r.base, r.target, r.seat, r.first, r.rows, r.count);
    }
    e.stash_rows_logged = false;
}

void stash_rows(uint32_t epoch, uint32_t base, uint32_t target, uint8_t seat, uint32_t first, const RbeInputFrame* rows,
                int n) {
    Engine::SealStash* slot = &e.stash_rows[7];
    for (auto& r : e.stash_rows)
        if (!r.valid) {
            slot = &r;
            break;
        }
    slot->valid = true;
    slot->epoch = epoch;
    slot->base = base;
    slot->target = target;
    slot->seat = seat;
    slot->first = first;
    slot->count = uint32_t(std::clamp(n, 0, 24));
    std::memcpy(slot->rows, rows, slot->count * sizeof(RbeInputFrame));
    if (!e.stash_rows_logged) {
        e.stash_rows_logged = true;
        std::fprintf(stderr, "kelvaroth: rb seal_rows stashed epoch=%u slot=%u row_begin=%u n=%u (episode not active yet)\n",
                     epoch, seat, first, slot->count);
    }
}

void send_begin() {
    RNetSession* s = session();
    if (!s) return;
    // Every copy names a key-frame episode: a follower that joined from a resend without it
    // would load its own (diverged) snapshot.
    const uint8_t flags = uint8_t((e.c.flags & (RB_SYNC_F_LIGHT | RB_SYNC_F_REREPLAY | RB_SYNC_F_MEDIA_KF)) | e.tx_test_flags);
    rnet_session_send_rb_sync(s, e.c.epoch, e.mismatch, e.load, e.c.target,
                              uint8_t(e.corrected_seat < 0 ? 0 : e.corrected_seat), RB_SYNC_BEGIN, flags);
}

void send_burst(bool ready, int copies, bool rexmit) {
    RNetSession* s = session();
    if (!s || !e.c.bl_sent) return;
    const uint64_t now = rbe_mono_ms();
    const bool first_ready = ready && !e.c.ready_sent;
    if (!first_ready && e.c.burst_ms && now - e.c.burst_ms < 40) return;
    e.c.burst_ms = now ? now : 1;
    if (first_ready)
        std::fprintf(stderr, "kelvaroth: rb baseline ready-ACK sent load=%u (burst=%d)\n", e.load, copies);
    for (int i = 0; i < copies; ++i)
        rnet_session_send_rb_baseline(s, e.c.epoch, e.load, e.c.bl_core, ready ? 1 : 0, e.c.bl_av, e.c.bl_ext);
    if (ready) e.c.ready_sent = true;
    if (rexmit && !e.c.bl_rexmit_logged) {
        e.c.bl_rexmit_logged = true;
        std::fprintf(stderr, "kelvaroth: rb baseline rexmit load=%u dig=%08x ready=%d\n", e.load, e.c.bl_core, ready ? 1 : 0);
    }
}

uint32_t live_core_digest() {
    CPUState copy = *cpu();
    copy.pc = 0;  // the digest must not depend on where the guest resumes
    return netplay_core_digest(&copy);
}

// The parts behind a divergence line: which device of the machine as it stands differs.
void digest_parts_now(const CPUState* c, CoreDigestParts* p, SioDigestParts* sp) {
    CPUState copy = *c;
    copy.pc = 0;
    netplay_core_digest_parts(&copy, p);
    netplay_sio_digest_parts(sp);
}

// Our baseline: the digests of the loaded state, sent once the snapshot is applied.
void send_baseline() {
    if (e.c.bl_sent || !e.snap_applied || !cpu()) return;
    e.c.bl_core = live_core_digest();
    e.c.bl_av = netplay_av_digest();
    e.c.bl_ext = netplay_baseline_ext_digest();
    e.c.bl_sent = true;
    e.c.handshake_ms = std::max<uint64_t>(rbe_mono_ms(), 1);
    e.c.burst_ms = 0;
    const bool light = (e.c.flags & RB_SYNC_F_LIGHT) != 0;
    send_burst(false, light ? 1 : 8, false);
    // The parts tell which device differs when the peer's baseline does not match.
    CoreDigestParts p{};
    SioDigestParts sp{};
    digest_parts_now(cpu(), &p, &sp);
    std::fprintf(stderr,
                 "kelvaroth: rb baseline sent load=%u core=%08x av=%08x ext=%08x cd=%08x (burst=%d light=%u) parts cpu=%08x "
                 "clk=%08x tim=%08x ram=%08x dirty=%08x spu=%08x mdec=%08x aux=%08x spad=%08x dma=%08x sio=%08x "
                 "sioP=%08x/%08x/%08x/%08x/%08x\n",
                 e.load, e.c.bl_core, e.c.bl_av, e.c.bl_ext, netplay_cdrom_digest(), light ? 1 : 8, light ? 1u : 0u, p.cpu,
                 p.clk, p.tim, p.ram, p.dirty, netplay_spu_digest(), netplay_mdec_digest(), netplay_aux_digest(),
                 netplay_spad_digest(), netplay_dma_digest(), netplay_sio_digest(), sp.regs, sp.pads, sp.cards, sp.pacing,
                 sp.tail);
}

// The episode goes on without the peer: this peer replays from its loaded snapshot alone.
void coord_alone(const char* why) {
    if (!e.c.on) return;
    e.c.on = false;
    ++e.solo_fallbacks;
    std::fprintf(stderr, "kelvaroth: rb episode epoch=%u alone \xE2\x80\x94 %s (replay without the peer)\n", e.c.epoch, why);
}

// Opens a shared episode in the controller and seals this peer's inputs of the span.
void coord_open(uint32_t epoch, uint32_t target, uint8_t flags, bool follower) {
    e.realign_replay = false;
    coord_reset();
    e.c.on = true;
    e.c.follower = follower;
    e.c.post_wanted = true;
    e.c.epoch = epoch;
    e.c.target = target;
    e.c.seal_wait_ms = std::max<uint64_t>(rbe_mono_ms(), 1);
    e.last_run_epoch = epoch;
    e.seal_export_logged = false;
    e.reload_pending = e.rereplays_open = e.rereplay_commit = false;
    e.tx_from = 0;
    e.tx_test_flags = 0;
    e.hold_clamp = 0;
    e.snap_applied = false;
    e.phase = RB_PHASE_BASELINE;
    if (e.rb) {
        const RNetRbEpisodeParams p{epoch, e.mismatch, e.load, target, e.corrected_seat, uint8_t(follower ? 0 : 1),
                                    uint8_t(follower ? 1 : 0), uint8_t(flags & RB_SYNC_F_LIGHT), 0};
        rnet_rb_begin_episode(e.rb, &p);
        if (target > e.load) rnet_rb_seal_inputs(e.rb, e.load + 1, target);
        // Our light tip needs a load both peers provably share: the baselines cannot differ.
        const bool light = follower ? (flags & RB_SYNC_F_LIGHT) != 0 : rnet_rb_recommend_light_tip(e.rb) && load_proven(e.load);
        e.c.flags = uint8_t(light ? RB_SYNC_F_LIGHT : 0);
    }
    e.nack.pending = false;
    psx_netplay_timesync_on_episode_boundary();
    std::fprintf(stderr, "kelvaroth: rb episode load_tick=%u (snap pending)\n", e.load);
}

void post_match();
void post_diverge(const char* what, uint32_t local, uint32_t peer);

void baseline_mismatch(const char* what, uint32_t local, uint32_t peer) {
    char reason[160];
    int n = std::snprintf(reason, sizeof reason, "baseline %s mismatch local=%08x peer=%08x", what, local, peer);
    // Which device part differs is what tells the cause apart.
    if (std::strcmp(what, "ext") == 0 && n > 0 && size_t(n) < sizeof reason)
        std::snprintf(reason + n, sizeof reason - size_t(n), " (aux=%08x cd=%08x spad=%08x dma=%08x sio=%08x)",
                      netplay_aux_digest(), netplay_cdrom_digest(), netplay_spad_digest(), netplay_dma_digest(),
                      netplay_sio_digest());
    std::fprintf(stderr, "kelvaroth: rb ABORT \xE2\x80\x94 %s (epoch=%u load=%u)\n", reason, e.c.epoch, e.load);
    e.c.mismatch_wait = true;
    e.c.post_wanted = false;
    // One side leads the realignment; the other follows its abort.
    if (local_slot() == 0 && psx_netplay_rb_abort_realign(e.load, reason)) return;
    if (local_slot() == 0) coord_alone("baseline mismatch, nothing to realign to");
}

// The handshake never completed: the peer may have given the episode up, so both go back to a
// snapshot they share (the load itself when it is proven) rather than this peer replaying alone.
void ready_timeout_realign(const char* why) {
    const uint32_t epoch = e.c.epoch;
    if (!psx_netplay_rb_abort_realign(e.load + 1, why) && e.phase != RB_PHASE_LIVE && e.c.epoch == epoch)
        coord_alone(why);
}

// Baselines and the ready handshake; 1 once the replay may start.
void coord_step() {
    if (!e.c.on || e.c.ready || e.phase != RB_PHASE_BASELINE) return;
    const uint64_t now = rbe_mono_ms();
    RNetSession* s = session();
    if (!s) return;
    // Datagrams get lost: the initiator repeats its BEGIN, both repeat their seals, every 40 ms.
    if (!e.c.ready) {
        if (!e.c.follower && !e.c.peer_bl_ok && (!e.c.begin_rexmit_ms || now - e.c.begin_rexmit_ms >= 40)) {
            if (e.c.begin_rexmit_ms && !e.c.begin_rexmit_logged) {
                e.c.begin_rexmit_logged = true;
                std::fprintf(stderr, "kelvaroth: rb BEGIN rexmit epoch=%u load=%u target=%u\n", e.c.epoch, e.load,
                             e.c.target);
            }
            e.c.begin_rexmit_ms = std::max<uint64_t>(now, 1);
            send_begin();
        }
        if (e.c.target <= e.load) {
            // Nothing sealed: nothing to resend.
        } else if (e.c.seal_rexmit_ms && now - e.c.seal_rexmit_ms >= 40) {
            if (!e.c.seal_rexmit_logged) {
                e.c.seal_rexmit_logged = true;
                std::fprintf(stderr, "kelvaroth: rb seal rexmit base=%u span=%u\n", rnet_rb_get_seal_base_tick(e.rb),
                             rnet_rb_get_seal_span(e.rb));
            }
            export_seals();
            e.c.seal_rexmit_ms = std::max<uint64_t>(now, 1);
        } else if (!e.c.seal_rexmit_ms) {
            e.c.seal_rexmit_ms = std::max<uint64_t>(now, 1);
        }
    }
    if (!e.c.peer_bl_ok && (e.c.flags & RB_SYNC_F_LIGHT) && e.snap_applied && e.c.bl_sent &&
        (rnet_rb_all_peer_seal_rows_complete(e.rb) || psx_netplay_rb_confirmed_frontier(e.load + 1) >= e.c.target)) {
        // The load is proven shared and every row of the span is known: the peer's baseline is
        // compared when it comes, the replay does not wait for it.
        send_burst(true, 8, false);
        e.c.ready = e.c.light_skip = true;
        ++e.light_skips;
        std::fprintf(stderr, "kelvaroth: rb light-tip pinned baseline load=%u target=%u core=%08x \xE2\x80\x94 replay without the baseline round trip\n",
                     e.load, e.c.target, e.c.bl_core);
        return;
    }
    if (!e.c.peer_bl_ok) {
        if (now >= e.c.seal_wait_ms && now - e.c.seal_wait_ms >= 4000) {
            coord_alone("seal timeout (peer missing snap / NACK lost)");
            return;
        }
        if (!e.snap_applied) return;
        if (!e.c.wait_bl_logged) {
            e.c.wait_bl_logged = true;
            std::fprintf(stderr, "kelvaroth: rb waiting peer baseline (local core=%08x)\n", e.c.bl_core);
        }
        send_burst(false, 8, true);
        return;
    }
    if (!e.snap_applied || !e.c.bl_sent) return;
    const uint32_t budget = rb_ready_budget_ms(e.rtt_ms);
    const uint64_t waited = now >= e.c.handshake_ms ? now - e.c.handshake_ms : 0;
    if (e.c.mismatch_wait) {
        if (waited >= budget) coord_alone("baseline mismatch, no abort from the peer");
        return;
    }
    // An apply-only span (a key frame's heal) has no rows to wait for.
    if (e.c.target > e.load && !rnet_rb_all_peer_seal_rows_complete(e.rb)) {
        if (waited >= 500 && !e.c.wait_rows_logged) {
            e.c.wait_rows_logged = true;
            char seats_line[64] = "";
            size_t n = 0;
            for (uint32_t seat = 0; seat < seats() && n < 52; ++seat) {
                if (seat == local_slot()) continue;
                const int w = std::snprintf(seats_line + n, sizeof seats_line - n, " slot%d=%u", int(seat),
                                            rnet_rb_peer_seal_rows_complete(e.rb, seat) ? 1u : 0u);
                if (w < 0 || size_t(w) >= sizeof seats_line - n) break;
                n += size_t(w);
            }
            std::fprintf(stderr, "kelvaroth: rb waiting peer seal rows base=%u span=%u%s\n", rnet_rb_get_seal_base_tick(e.rb),
                         rnet_rb_get_seal_span(e.rb), seats_line);
        }
        if (waited >= budget) coord_alone("seal rows incomplete");
        return;
    }
    if (!e.c.matched) {
        if (e.c.bl_core != e.c.peer_core) return baseline_mismatch("core", e.c.bl_core, e.c.peer_core);
        if (e.c.bl_av != e.c.peer_av) return baseline_mismatch("av", e.c.bl_av, e.c.peer_av);
        if (e.c.bl_ext != e.c.peer_ext) return baseline_mismatch("ext", e.c.bl_ext, e.c.peer_ext);
        e.c.matched = true;
        rnet_rb_set_phase(e.rb, RNET_RB_BASELINE);
    }
    if (e.c.flags & RB_SYNC_F_LIGHT) {
        send_burst(true, 8, false);
        std::fprintf(stderr,
                     "kelvaroth: rb light-tip skip wait load=%u target=%u (still emitted ready/GO for asymmetric peer)\n",
                     e.load, e.c.target);
        e.c.ready = true;
        return;
    }
    if (e.c.follower) {
        send_burst(true, 8, e.c.ready_sent);
        if (e.c.peer_bl_ready) {
            e.c.ready = true;
        } else if (waited >= budget) {
            std::fprintf(stderr, "kelvaroth: rb ready timeout \xE2\x80\x94 abort (no initiator GO) waited=%llums budget=%u\n",
                         (unsigned long long)waited, budget);
            ready_timeout_realign("ready timeout (initiator never sent GO)");
        }
        return;
    }
    if (e.c.peer_bl_ready) {
        send_burst(true, 8, false);
        e.c.ready = true;
        return;
    }
    send_burst(false, 8, true);
    if (waited >= budget) {
        std::fprintf(stderr, "kelvaroth: rb ready timeout \xE2\x80\x94 abort (no peer ready-ACK) waited=%llums budget=%u\n",
                     (unsigned long long)waited, budget);
        ready_timeout_realign("ready timeout (peer never ACK'd baseline)");
    }
}

void accept_peer_baseline(uint32_t load, uint32_t core, uint32_t ready, uint32_t av, uint32_t ext) {
    if (load != e.load) return;
    const bool changed = !e.c.peer_bl_ok || core != e.c.peer_core || av != e.c.peer_av || ext != e.c.peer_ext ||
                         (ready && !e.c.peer_bl_ready);
    e.c.peer_bl_ok = true;
    e.c.peer_core = core;
    e.c.peer_av = av;
    e.c.peer_ext = ext;
    if (ready && !e.c.peer_bl_ready) {
        e.c.peer_bl_ready = true;
        std::fprintf(stderr, "kelvaroth: rb peer baseline ready-ACK received load=%u\n", load);
    }
    if (changed)
        std::fprintf(stderr,
                     "kelvaroth: rb peer baseline epoch=%u load=%u core=%08x av=%08x ext=%08x ready=%u (local_applied=%d "
                     "phase=%u)\n",
                     e.c.epoch, load, core, av, ext, ready, e.snap_applied ? 1 : 0, e.phase);
    coord_step();
}

// A light episode's replay did not wait for the peer's baseline: it is compared now.
void late_peer_baseline(uint32_t load, uint32_t core, uint32_t av, uint32_t ext) {
    if (load != e.load) return;
    e.c.peer_bl_ok = true;
    e.c.peer_core = core;
    e.c.peer_av = av;
    e.c.peer_ext = ext;
    if (core != e.c.bl_core) return baseline_mismatch("core", e.c.bl_core, core);
    if (av != e.c.bl_av) return baseline_mismatch("av", e.c.bl_av, av);
    if (ext != e.c.bl_ext) return baseline_mismatch("ext", e.c.bl_ext, ext);
    e.c.matched = true;
    std::fprintf(stderr, "kelvaroth: rb peer baseline epoch=%u load=%u core=%08x matched after the light start\n", e.c.epoch,
                 load, core);
}

void apply_stashed_baseline() {
    if (!e.stash_bl.valid || e.stash_bl.epoch != e.c.epoch) return;
    e.stash_bl.valid = false;
    e.stash_bl.logged = false;
    std::fprintf(stderr, "kelvaroth: rb baseline unstash epoch=%u dig=%08x ready=%u\n", e.stash_bl.epoch, e.stash_bl.core,
                 e.stash_bl.ready);
    accept_peer_baseline(e.stash_bl.load, e.stash_bl.core, e.stash_bl.ready, e.stash_bl.av, e.stash_bl.ext);
}

// The tick a refusal names for the initiator to fall back to: one this peer still holds, the
// agreed watermark first (both peers share it), else the digest-confirmed tick; 0 for none.
uint32_t follow_nack_frontier() {
    const uint32_t oldest = e.ring && rbe_snap_ring_count(e.ring) ? rbe_snap_ring_oldest_tick(e.ring) : 0;
    const uint32_t hc = hc_resolved();
    return rb_nack_frontier(e.agreed_valid, e.agreed_through, oldest, hc, hc_confirms(hc));
}

void send_follow_nack(bool log) {
    RNetSession* s = session();
    if (!s) return;
    const uint32_t frontier = follow_nack_frontier();
    rnet_session_send_rb_sync(s, e.nack.epoch, e.nack.mismatch, e.nack.load, frontier, uint8_t(e.nack.slot), RB_SYNC_NACK, 0);
    ++e.nack.sends;
    if (e.nack.sends >= RB_NACK_SENDS) e.nack.pending = false;
    if (log)
        std::fprintf(stderr, "kelvaroth: rb follow NACK epoch=%u load=%u frontier=%u\n", e.nack.epoch, e.nack.load, frontier);
}

// `line`: the whole refusal after "REFUSED " when it is not "epoch=E load=L — reason".
void follow_refuse(const RbBeginMsg& m, const char* reason, const char* line = nullptr) {
    uint32_t summary = 0;
    const uint32_t prev_epoch = e.refuse_log.a, prev_load = e.refuse_log.b;
    const bool fresh = rb_repeat_note(&e.refuse_log, m.epoch, m.load, &summary) != 0;
    if (fresh) {
        if (summary)
            std::fprintf(stderr, "kelvaroth: rb follow REFUSED (+%u similar epoch=%u load=%u)\n", summary, prev_epoch,
                         prev_load);
        if (line) std::fprintf(stderr, "kelvaroth: rb follow REFUSED %s\n", line);
        else std::fprintf(stderr, "kelvaroth: rb follow REFUSED epoch=%u load=%u \xE2\x80\x94 %s\n", m.epoch, m.load, reason);
    } else if (e.refuse_log.repeats % 32 == 0) {
        std::fprintf(stderr, "kelvaroth: rb follow REFUSED (+%u similar epoch=%u load=%u) \xE2\x80\x94 %s\n",
                     e.refuse_log.repeats, m.epoch, m.load, reason);
    }
    if (e.nack.pending && e.nack.epoch == m.epoch && e.nack.load == m.load) return;
    e.nack = {true, m.epoch, m.mismatch, m.load, m.slot, 0};
    send_follow_nack(fresh);
}

// Test hooks that act on the first N of something: whether this one is among them (N is the
// switch's number, 0 when unset), counted in `used`.
bool test_first_n(kv::Switch sw, uint32_t& used) {
    const char* v = kv::switch_text(sw);
    const uint32_t n = v && v[0] ? uint32_t(std::strtoul(v, nullptr, 10)) : 0;
    if (used >= n) return false;
    ++used;
    return true;
}

// Test hook: the first N BEGINs (by epoch) are refused as if their snapshot were missing.
bool test_refuse_begin(uint32_t epoch) {
    if (e.test_refused && epoch == e.test_refused_epoch) return true;
    if (!test_first_n(kv::Switch::TestRbFollowRefuse, e.test_refused)) return false;
    e.test_refused_epoch = epoch;
    return true;
}

// The peer has answered our episode (its baseline or its POST came).
bool peer_answered() { return e.c.peer_bl_ok || (e.post.peer_ok && e.post.epoch == e.c.epoch); }

// A light start does not wait for the peer: our BEGIN goes again every 40 ms until it answers.
void light_begin_rexmit() {
    if (!e.c.light_skip || e.c.follower || !e.c.epoch || peer_answered() || !e.c.post_wanted) return;
    if (e.phase != RB_PHASE_REPLAY && e.phase != RB_PHASE_VERIFY && e.phase != RB_PHASE_TIPHOLD) return;
    const uint64_t now = rbe_mono_ms();
    if (e.c.begin_rexmit_ms && now - e.c.begin_rexmit_ms < 40) return;
    e.c.begin_rexmit_ms = std::max<uint64_t>(now, 1);
    send_begin();
}

// Our sealed rows go again every 40 ms until the peer's POST shows it replayed the span: a
// light start leaves the handshake early, and a lost chunk (or a grown span) would otherwise
// keep the peer waiting for its rows.
void resend_seals_until_post() {
    if (!e.c.on || !e.c.epoch || !e.c.post_wanted || !e.rb || !rnet_rb_inputs_sealed(e.rb)) return;
    if (e.phase == RB_PHASE_LIVE || (e.phase == RB_PHASE_BASELINE && !e.c.ready)) return;  // the handshake resends them
    if (e.post.peer_ok && e.post.epoch == e.c.epoch) return;
    const uint64_t now = rbe_mono_ms();
    if (e.c.seal_rexmit_ms && now >= e.c.seal_rexmit_ms && now - e.c.seal_rexmit_ms < 40) return;
    if (e.c.seal_rexmit_ms && !e.c.seal_rexmit_logged) {
        e.c.seal_rexmit_logged = true;
        std::fprintf(stderr, "kelvaroth: rb seal rexmit base=%u span=%u\n", rnet_rb_get_seal_base_tick(e.rb),
                     rnet_rb_get_seal_span(e.rb));
    }
    e.c.seal_rexmit_ms = std::max<uint64_t>(now, 1);
    export_seals();
}

void follow_extend(const RbBeginMsg& m);

// Whether a follower line keyed (epoch, tick) is new: the copies of one BEGIN say it once.
bool follow_log_once(uint32_t* last, uint32_t epoch, uint32_t tick) {
    if (last[0] == epoch && last[1] == tick + 1) return false;
    last[0] = epoch;
    last[1] = tick + 1;
    return true;
}

// The peer drops late copies of the episode we give up to its lower seat: otherwise it could
// join it and wait for a GO that never comes.
void send_yield_abort(uint32_t epoch) {
    if (!session()) return;
    std::fprintf(stderr, "kelvaroth: rb episode ABORT epoch=%u load=%u (tie-break yield (dual initiation))\n", epoch, e.load);
    send_abort_of(epoch, 0, 0, 0);
}

// A peer's BEGIN that must wait until our own episode is over; said once.
void stash_peer_begin(const RbBeginMsg& m) {
    if (rb_epoch_is_over(&e.over, m.epoch)) return;
    // A late copy of an older episode of the same seat never displaces its newer one.
    if (e.stash_begin.valid && (e.stash_begin.m.epoch & 7) == (m.epoch & 7) && e.stash_begin.m.epoch > m.epoch) return;
    if (!e.stash_begin.valid || e.stash_begin.m.epoch != m.epoch) {
        if (!e.stash_begin.logged)
            std::fprintf(stderr,
                         "kelvaroth: rb BEGIN stashed epoch=%u load=%u target=%u (local episode still active \xE2\x80\x94 "
                         "apply when idle)\n",
                         m.epoch, m.load, m.target);
        e.stash_begin.logged = true;
    }
    e.stash_begin.valid = true;
    e.stash_begin.m = m;
}

void begin_follower(const RbBeginMsg& m) {
    RNetSession* s = session();
    if (!s || !e.rb || !e.ring) return;
    // The initiator raised the target of the episode we follow.
    if (e.phase != RB_PHASE_LIVE && e.c.epoch && e.c.follower && m.epoch == e.c.epoch && m.load == e.load &&
        (m.target > e.c.target || (m.target == e.c.target && (m.flags & RB_SYNC_F_REREPLAY)))) {
        follow_extend(m);
        return;
    }
    // A late copy of an episode that is over here is never followed (nor does it end ours).
    if (rb_epoch_is_over(&e.over, m.epoch) && !(e.phase != RB_PHASE_LIVE && m.epoch == e.c.epoch) &&
        !(e.phase == RB_PHASE_LIVE && m.epoch == e.last_commit_epoch))
        return;
    // A BEGIN that crossed ours (the peer has not answered ours yet) loses to our lower seat
    // even when a light start has already taken ours to its held tip: the peer yields to ours.
    const RbHeldBeginAction held =
        rb_held_begin_decide(e.phase == RB_PHASE_TIPHOLD || e.phase == RB_PHASE_VERIFY, e.phase == RB_PHASE_TIPHOLD,
                             e.c.epoch && !e.c.follower, e.c.epoch, m.epoch, peer_answered(), e.peer_commit_epoch == e.c.epoch);
    if (held == RB_HELD_WIN) {
        uint32_t summary = 0;
        if (rb_repeat_note(&e.win_log, e.c.epoch, m.epoch, &summary))
            std::fprintf(stderr, "kelvaroth: rb tie-break WIN our epoch=%u over peer epoch=%u (slot %u beats %u) \xE2\x80\x94 drop\n",
                         e.c.epoch, m.epoch, e.c.epoch & 7, m.epoch & 7);
        return;
    }
    if (held == RB_HELD_WAIT) {
        stash_peer_begin(m);
        return;
    }
    if (held == RB_HELD_YIELD) {
        std::fprintf(stderr, "kelvaroth: rb tie-break YIELD our epoch=%u to peer epoch=%u (slot %u beats %u; post-snap)\n",
                     e.c.epoch, m.epoch, m.epoch & 7, e.c.epoch & 7);
        send_yield_abort(e.c.epoch);
        // Our unanswered span loses to the peer's: it is held only to be closed, unverified.
        if (e.phase == RB_PHASE_VERIFY) {
            e.post.done = true;
            enter_tip_hold(e.c.target);
        }
    }
    if (e.phase == RB_PHASE_TIPHOLD && (held == RB_HELD_YIELD || held == RB_HELD_COMMIT)) {
        std::fprintf(stderr, "kelvaroth: rb tip-hold yield FOLLOW new epoch=%u (was epoch=%u) \xE2\x80\x94 tip-hold commit\n",
                     m.epoch, e.c.epoch);
        finalize_tip_hold("peer episode");
    }
    // The BEGIN of an episode we verified and committed: the peer has not seen our POST yet.
    // Our POST again settles it; a NACK would make it give the episode up.
    if (m.epoch == e.last_commit_epoch && e.post.matched && e.post.epoch == m.epoch) {
        const uint64_t now = rbe_mono_ms();
        if (now - e.post.rexmit_ms >= 40) {
            e.post.rexmit_ms = std::max<uint64_t>(now, 1);
            rnet_session_send_rb_post(s, e.post.epoch, e.post.tick, e.post.core, e.post.av, 1);
        }
        return;
    }
    const bool active = e.phase != RB_PHASE_LIVE;
    RbFollowView v{};
    v.active = active;
    v.initiator = active && e.c.epoch && !e.c.follower;
    v.epoch = active ? (e.c.epoch ? e.c.epoch : rnet_rb_get_epoch_id(e.rb)) : 0;
    v.load = e.load;
    v.target = e.c.target;
    v.phase = e.phase == RB_PHASE_BASELINE ? (e.c.bl_sent ? 2 : 1) : e.phase;
    v.snap_applied = e.snap_applied;
    v.last_commit_epoch = e.last_commit_epoch;
    v.last_run_epoch = e.last_run_epoch;
    // The peer sends a BEGIN only while its episode runs: one its abort named (the episode it
    // ended, or outside one its last own episode or an id not opened yet) is a late copy.
    v.peer_aborted_epoch = e.peer_abort_last_epoch;
    v.over = &e.over;
    v.ring_has_load = has_snap(m.load);
    // A key-frame episode loads the initiator's snapshot: ours is not needed.
    const bool kf_skip_snap = !v.ring_has_load && rb_media_follow_snap_optional(m.mismatch, m.load, m.flags);
    if (kf_skip_snap) v.ring_has_load = true;
    RbFollowDecision d = rb_follow_decide(&v, &m);
    // A missing snapshot refuses a yield as much as a join.
    if ((d.action == RB_FOLLOW_JOIN || d.action == RB_FOLLOW_YIELD) && test_refuse_begin(m.epoch))
        d = {RB_FOLLOW_REFUSE, "test refusal", 0};
    if (d.action == RB_FOLLOW_JOIN || d.action == RB_FOLLOW_YIELD) {
        char line[192];
        if (rb_media_follow_refused(m.epoch, m.mismatch, m.load, m.flags, line, sizeof line)) {
            follow_refuse(m, "media", line);
            return;
        }
        AgedWhy aged;
        if (rows_aged(m.load, aged)) {
            follow_refuse(m, aged);
            return;
        }
        if (kf_skip_snap) std::fprintf(stderr, "kelvaroth: rb follow skip-snap load=%u (ownership chain tip)\n", m.load);
    }
    switch (d.action) {
    case RB_FOLLOW_IGNORE:
        return;
    case RB_FOLLOW_WIN: {
        e.tie_won_epoch = m.epoch;
        uint32_t summary = 0;
        if (rb_repeat_note(&e.win_log, v.epoch, m.epoch, &summary)) {
            if (summary) std::fprintf(stderr, "kelvaroth: rb tie-break WIN (suppressed %u repeats)\n", summary);
            std::fprintf(stderr, "kelvaroth: rb tie-break WIN our epoch=%u over peer epoch=%u (slot %u beats %u) \xE2\x80\x94 drop\n",
                         v.epoch, m.epoch, v.epoch & 7, m.epoch & 7);
        }
        return;
    }
    case RB_FOLLOW_STASH:
        stash_peer_begin(m);
        return;
    case RB_FOLLOW_REFUSE: {
        char reason[96];
        if (d.arg) std::snprintf(reason, sizeof reason, d.reason, d.arg);
        else if (std::strcmp(d.reason, "snap missing") == 0)
            std::snprintf(reason, sizeof reason, "snap missing (ring count=%u newest=%u)", rbe_snap_ring_count(e.ring),
                          rbe_snap_ring_newest_tick(e.ring));
        else std::snprintf(reason, sizeof reason, "%s", d.reason);
        follow_refuse(m, reason);
        return;
    }
    case RB_FOLLOW_YIELD:
        std::fprintf(stderr, "kelvaroth: rb tie-break YIELD our epoch=%u to peer epoch=%u (slot %u beats %u%s)\n", v.epoch,
                     m.epoch, m.epoch & 7, v.epoch & 7, e.snap_applied ? "; post-snap" : "");
        // Our mismatch comes back after the peer's episode unless its replay covers it.
        if (!e.pend || e.mismatch < e.pend_mismatch) {
            e.pend = true;
            e.pend_mismatch = e.mismatch;
            e.pend_seat = e.corrected_seat;
        }
        send_yield_abort(v.epoch);
        rnet_rb_session_reset(e.rb);
        clear_cooldown("tie-break yield");
        break;
    case RB_FOLLOW_JOIN:
        break;
    }
    e.epoch = std::max(e.epoch, m.epoch / 8);
    e.mismatch = m.mismatch;
    e.load = m.load;
    e.corrected_seat = m.slot;
    e.target = m.target;
    if (RNetSession* ks = session()) rb_media_kf_cancel(ks);
    rb_media_episode_end();
    coord_open(m.epoch, m.target, m.flags, true);
    const int media_kf = rb_media_follow_mark(m.mismatch, m.load, m.target, m.flags);
    if (media_kf) e.kf_wait_t0 = rbe_mono_ms();
    if (e.stash_begin.valid && e.stash_begin.m.epoch == m.epoch) e.stash_begin = {};
    ++e.followed;
    export_seals();
    std::fprintf(stderr, "kelvaroth: rb follow epoch=%u mismatch=%u load=%u target=%u media_kf=%d (snaps=%u local_slot=%u)\n",
                 m.epoch, m.mismatch, m.load, m.target, media_kf, rbe_snap_ring_count(e.ring), local_slot());
    apply_stashed_rows();
    apply_stashed_baseline();
}

// Ends our shared episode and tells the peer (class, realign tick); nothing is loaded here.
void abort_episode(uint32_t cls, uint32_t realign_tick, const char* reason, uint8_t flags) {
    rb_chain_end(&e.chain, nullptr, 0, 0, false);
    std::fprintf(stderr, "kelvaroth: rb episode ABORT \xE2\x80\x94 %s\n", reason ? reason : "?");
    send_abort(cls, realign_tick, flags);
    psx_netplay_timesync_on_episode_boundary();
    e.phase = RB_PHASE_LIVE;
    e.snap_applied = false;
    coord_reset();
    controller_close(true);
}

uint32_t ring_newest_at_or_below(void*, uint32_t at) {
    if (!e.ring || !rbe_snap_ring_count(e.ring)) return 0;
    const uint32_t oldest = std::max(rbe_snap_ring_oldest_tick(e.ring), 1u);
    for (uint32_t t = std::min(at, rbe_snap_ring_newest_tick(e.ring)); t >= oldest; --t)
        if (rbe_snap_ring_has(e.ring, t)) return t;
    return 0;
}
uint32_t ring_oldest_at_or_above(void*, uint32_t at) {
    if (!e.ring || !rbe_snap_ring_count(e.ring)) return 0;
    const uint32_t newest = rbe_snap_ring_newest_tick(e.ring);
    for (uint32_t t = std::max({at, rbe_snap_ring_oldest_tick(e.ring), 1u}); t <= newest; ++t)
        if (rbe_snap_ring_has(e.ring, t)) return t;
    return 0;
}
uint32_t ring_newest(void*) { return e.ring && rbe_snap_ring_count(e.ring) ? rbe_snap_ring_newest_tick(e.ring) : 0; }

// Whether the other seat's input for the tick came over the wire (a tick plays its own wire tick).
int remote_has_input(void*, uint32_t tick) {
    RNetSession* s = session();
    if (!s) return 1;
    RNetInput in{};
    const int seat = local_slot() == 0 ? 1 : 0;
    return rnet_session_peek_remote_input(s, seat, rbe_sched_wire_for_sim(tick), &in) && in.valid;
}

// The peer refused a load at `load`: what we took as shared from there on is not; the watermark
// and the pin fall back to `to` (0: nothing held below).
void nack_soften(uint32_t load, uint32_t to) {
    if (e.agreed_valid && e.agreed_through >= load) {
        if (to) set_agreed(to, std::min(e.agreed_span_lo, to), false);
        else e.agreed_valid = false;
    }
    if (e.pin_valid && e.pin_tick >= load) pin_release();
    e.c.matched = false;
}

// The peer refused our heal's BEGIN, ours not loaded yet: the abort told it to realign on the
// load (on our key frame when the heal had one), and we realign there too, while the ring still
// holds it.
void heal_realign_after_nack(uint32_t fork, uint32_t load, bool media_kf, uint32_t cooldown, const char* reason) {
    std::fprintf(stderr, "kelvaroth: rb NACK heal realign fork=%u load=%u media_kf=%d (refused heal; no keep-live)\n", fork,
                 load, media_kf ? 1 : 0);
    psx_netplay_rb_request_post_fmv_heal_kf();
    uint32_t target = load;
    // A heal-loop storm hands the fork to the platform key-frame stream, with its cooldown.
    if (!rb_media_begin_heal(fork, load, &target)) return;
    if (!schedule_live_realign(load, reason, media_kf)) return;
    e.last_realign_tick = load;
    arm_cooldown(cooldown, reason);
}

// The peer refused our BEGIN and named its confirmed frontier.
void handle_peer_nack(uint32_t epoch, uint32_t load, uint32_t frontier) {
    // Only a refusal of the BEGIN we are waiting on counts (late copies follow a finished one). A
    // light episode replays before the peer answers: its refusal comes during the replay.
    if (!e.c.epoch || epoch != e.c.epoch || e.c.follower || !e.c.on) return;
    const bool light_replay =
        e.c.light_skip && e.c.post_wanted &&
        (e.phase == RB_PHASE_REPLAY || e.phase == RB_PHASE_VERIFY || e.phase == RB_PHASE_TIPHOLD);
    if (e.phase != RB_PHASE_BASELINE && !light_replay) return;
    e.c.post_wanted = false;
    // Nothing comes to verify against.
    if (e.post.valid && e.post.epoch == epoch) e.post.done = true;
    RNetSession* s = session();
    const uint32_t live = s ? rnet_session_sim_tick(s) : 0;
    std::fprintf(stderr, "kelvaroth: rb peer NACK epoch=%u load=%u frontier=%u\n", epoch, load, frontier);
    const RbNackView v{load, frontier, e.nack_floor, live, e.snap_applied, rb_post_fmv_heal_kf() != 0};
    const RbRingView ring{nullptr, ring_newest_at_or_below, ring_oldest_at_or_above, ring_newest};
    const RbNackDecision d = rb_nack_decide(&v, &ring, nullptr, remote_has_input);
    const int32_t seat = seats() >= 2 ? int32_t(local_slot() == 0 ? 1 : 0) : int32_t(local_slot());
    char reason[96];
    if (d.action == RB_NACK_PEER_AHEAD) {
        if (d.floor_raised) {
            e.nack_floor = load;
            std::fprintf(stderr, "kelvaroth: rb peer NACK floor=%u (peer frontier=%u ahead \xE2\x80\x94 zombie/evicted)\n",
                         load, frontier);
        }
        e.peer_resolved = std::max(e.peer_resolved, frontier);
        std::snprintf(reason, sizeof reason, "peer follow NACK load=%u (peer tip=%u ahead)", load, frontier);
        if (e.snap_applied && !d.realign) {
            // Our state is already rewound and nothing shared is held: finish the replay alone.
            std::fprintf(stderr, "kelvaroth: rb NACK keep-live peer-ahead load=%u frontier=%u live=%u (no rewind)\n", load,
                         frontier, live);
            coord_alone(reason);
            return;
        }
        const bool applied = e.snap_applied;
        if (d.heal_realign) {
            // One abort only: a copy of a second one, overtaken by a copy of the first, would be
            // taken for a new abort and realign the peer twice.
            const uint32_t fork = e.mismatch;
            const bool kf = (e.c.flags & RB_SYNC_F_MEDIA_KF) && rb_media_kf_enabled();
            abort_episode(d.cls, d.realign, reason, kf ? kRbSyncMediaKf : 0);
            heal_realign_after_nack(fork, d.realign, kf, d.cooldown, reason);
            return;
        }
        abort_episode(d.cls, 0, reason);
        if (applied) {
            std::fprintf(stderr, "kelvaroth: rb NACK peer-ahead realign load=%u \xE2\x86\x92 %u (frontier=%u)\n", load,
                         d.realign, frontier);
            schedule_live_realign(d.realign, reason);
        } else {
            std::fprintf(stderr, "kelvaroth: rb NACK keep-live peer-ahead load=%u frontier=%u live=%u (no rewind)\n", load,
                         frontier, live);
        }
        clear_cooldown("peer-ahead NACK");
        if (e.b.fork_recovery_clear) e.b.fork_recovery_clear();
        if (e.phase != RB_PHASE_LIVE) return;  // the realignment replays from the frontier already
        e.force_load = frontier;
        e.light_episode = true;
        std::fprintf(stderr, "kelvaroth: rb peer-ahead light reopen mismatch=%u load=%u depth\xE2\x89\xA4%u\n",
                     d.reopen_mismatch, frontier, RB_PEER_AHEAD_DEPTH);
        if (!psx_netplay_rb_begin_rewind(d.reopen_mismatch, seat)) {
            e.force_load = 0;
            e.light_episode = false;
            std::fprintf(stderr, "kelvaroth: rb peer-ahead light reopen deferred (begin refused)\n");
        }
        return;
    }
    std::snprintf(reason, sizeof reason, "peer follow NACK load=%u", load);
    switch (d.action) {
    case RB_NACK_KEEP_LIVE_DEEP:
        // The peer confirmed only up to its frontier: what we took as agreed above it is not.
        if (frontier) {
            e.peer_resolved = e.peer_resolved ? std::min(e.peer_resolved, frontier) : frontier;
            rnet_rb_demote_resolved_through(e.rb, frontier);
        }
        nack_soften(load, d.soft);
        abort_episode(d.cls, 0, reason);
        std::fprintf(stderr,
                     "kelvaroth: rb NACK keep-live deep frontier=%u soft_agreed=%u live=%u load=%u (no demote Live; sticky "
                     "peer gate)\n",
                     frontier, d.soft, live, load);
        clear_cooldown(reason);
        break;
    case RB_NACK_REALIGN: {
        if (d.hole_end)
            std::fprintf(stderr, "kelvaroth: rb NACK hole-guard realign_to=%u (demote=%u hole_end=%u)\n", d.realign, d.demote,
                         d.hole_end);
        const bool applied = e.snap_applied;
        nack_soften(load, d.demote);
        rnet_rb_demote_resolved_through(e.rb, d.demote);
        if (e.b.hash_confirm) rbe_hc_prime_after(e.b.hash_confirm, d.demote);
        abort_episode(0, d.realign, reason);
        std::fprintf(stderr, "kelvaroth: rb NACK realign (%s) demote=%u realign=%u live_was=%u load=%u\n",
                     applied ? "snap was applied" : "live past refused load", d.demote, d.realign, live, load);
        schedule_live_realign(d.realign, reason);
        clear_cooldown(reason);
        break;
    }
    case RB_NACK_KEEP_LIVE_DEMOTE:
        nack_soften(load, d.demote);
        rnet_rb_demote_resolved_through(e.rb, d.demote);
        if (e.b.hash_confirm) rbe_hc_prime_after(e.b.hash_confirm, d.demote);
        abort_episode(0, d.demote, reason);
        std::fprintf(stderr, "kelvaroth: rb NACK keep-live demote=%u realign_wire=%u live=%u (snap never applied \xE2\x80\x94 no "
                     "local rewind)\n", d.demote, d.demote, live);
        clear_cooldown(reason);
        break;
    default:
        if (e.snap_applied) {
            // Nothing held to realign to and our state is rewound already: finish the replay alone.
            coord_alone(reason);
            return;
        }
        abort_episode(d.cls, 0, reason);
        std::fprintf(stderr, "kelvaroth: rb NACK keep-live demote=%u realign_wire=0 live=%u (snap never applied \xE2\x80\x94 no "
                     "local rewind)\n", d.demote, live);
        arm_cooldown(d.cooldown, reason);
        break;
    }
}

// Our POST of the running episode has gone to the peer.
bool post_sent() { return e.post.valid && e.post.sent && e.post.epoch == e.c.epoch; }

int32_t other_seat() { return seats() >= 2 ? int32_t(local_slot() == 0 ? 1 : 0) : int32_t(local_slot()); }

// Loads a snapshot of the running episode again so that it replays from before `prefer` (a
// replayed tick turned out wrong): the snapshot just before it, else the newest older one of
// the episode, else its load. A POST at or below the snapshot stays: that span is not replayed.
int rr_has_snap(const void*, uint32_t t) { return has_snap(t) ? 1 : 0; }
uint32_t rr_newest(const void*, uint32_t t) { return ring_newest_at_or_below(nullptr, t); }

void forget_post();

// A re-replay from `tick` goes on from the machine as it stands at the tick (the live one, or
// the snapshot just loaded).
void arm_rereplay_after_load(uint32_t tick) {
    RNetSession* s = session();
    if (!s || !e.rb) return;
    e.audit_valid = false;
    // The digests above the tick are of the timeline the re-replay rewrites; below it they stay:
    // the peer's may still have to prove ticks our confirmation has not reached.
    if (e.b.hash_confirm) rbe_hc_rewind_to(e.b.hash_confirm, tick);
    e.reload_pending = false;
    e.reload_tick = tick;
    e.rereplays_open = true;
    e.snap_applied = true;
    rbe_snap_ring_drop_after(e.ring, tick);
    dense_forget_after(tick);
    e.phase = RB_PHASE_REPLAY;
    rnet_rb_set_phase(e.rb, RNET_RB_REPLAY);
    e.replay_progress_ms = std::max<uint64_t>(rbe_mono_ms(), 1);
    rnet_session_set_sim_tick(s, tick + 1);
    const uint32_t end = e.c.epoch && e.c.post_wanted ? e.c.target : e.target;
    std::fprintf(stderr, "kelvaroth: rb tip-extend rereplay %u..%u (load=%u epoch=%u pc=0x%08x)\n", tick + 1, end, tick, e.c.epoch,
                 e.resume_pending ? e.resume_pc : e.audit_pc);
    // Nothing is left to replay: the span is verified where it stands (a loaded machine, whose
    // resume waits for an admitted tick, is verified before it resumes: the POST ignores the pc).
    if (tick >= end) enter_verify_at_tip(tick);
}

// The replay's audit of `tick` is the machine as it stands (all but its resume address): a
// re-replay from there needs no snapshot, and a ring snapshot of the tick could be stale.
bool tip_extend_keep_live(uint32_t tick) {
    RNetSession* s = session();
    CPUState* c = cpu();
    if (!s || !e.rb || !c) return false;
    CPUState copy = *c;
    copy.pc = e.audit_pc;
    const uint32_t live = netplay_core_digest(&copy);
    if (!rb_keep_live_ok(e.audit_valid, e.audit_sim, e.audit_core, live, tick, rnet_session_sim_tick(s), false)) return false;
    if (!rbe_snap_ring_has(e.ring, tick)) take_snapshot(tick, c->pc);
    e.resume_pending = false;
    forget_post();
    std::fprintf(stderr, "kelvaroth: rb tip-extend KEEP-LIVE tick=%u core=%08x target=%u (skip stale ring reload)\n", tick, live,
                 e.c.target);
    arm_rereplay_after_load(tick);
    return true;
}

void schedule_episode_rereplay(uint32_t prefer) {
    // A span already POSTed is not replayed again: its pinned state is the floor.
    const bool posted = post_sent() && e.post.tick >= e.load;
    const uint32_t floor = posted && has_snap(e.post.tick) ? e.post.tick : e.load;
    const RbRereplayView v{nullptr, rr_has_snap, rr_newest, floor, e.pin_valid, e.pin_tick};
    bool has_prefer = false;
    const uint32_t at = rb_rereplay_load(&v, prefer, &has_prefer);
    if (e.post.epoch == e.c.epoch && at < e.post.tick) e.post = Engine::Post{};
    e.rereplays_open = true;
    ++e.rereplays;
    e.rr = {};
    // The POSTs of a held tip covered a shorter span: the replay ends with new ones.
    if (e.phase == RB_PHASE_TIPHOLD) {
        forget_post();
        if (e.rb) rnet_rb_set_phase(e.rb, RNET_RB_REPLAY);
    }
    if (!e.resume_pending && tip_extend_keep_live(at)) return;
    e.reload_pending = true;
    e.reload_tick = at;
    e.snap_applied = false;
    e.phase = RB_PHASE_BASELINE;
    std::fprintf(stderr, "kelvaroth: rb tip-extend rereplay load=%u prefer=%u target=%u has_prefer=%d\n", at, prefer, e.target,
                 has_prefer ? 1 : 0);
}

// The shared span grows to `to`: the other seat's rows past the old target are sealed again.
bool grow_span(uint32_t to) {
    const uint32_t o = e.c.target;
    if (!rnet_rb_extend_target(e.rb, to)) return false;
    rnet_rb_resign_slot_range(e.rb, uint32_t(other_seat()), o + 1, to);
    e.c.target = to;
    e.target = std::max(e.target, to);
    return true;
}

// Test hook: the first N span extensions we send name a re-replay (as a held initiator's do), so
// that the follower replays again from the episode's mismatch.
bool test_extend_rereplay() { return test_first_n(kv::Switch::TestRbExtendRereplay, e.test_extend_rereplay); }

// Raises the running episode's shared span to `limit` (inputs confirmed meanwhile): the new rows
// are sealed and the peer is told with a BEGIN of the same epoch.
bool tip_extend_raise(uint32_t limit) {
    const uint32_t o = e.c.target;
    if (!grow_span(limit)) return false;
    if (!e.tx_from) e.tx_from = o;
    // A POST the peer sent for the old tip compares with nothing now.
    if (e.post.epoch == e.c.epoch && !e.post.sent) e.post = Engine::Post{};
    ++e.extensions;
    e.tx_test_flags = test_extend_rereplay() ? RB_SYNC_F_REREPLAY : 0;
    send_begin();
    e.tx_rexmit_ms = std::max<uint64_t>(rbe_mono_ms(), 1);
    export_seals();
    std::fprintf(stderr, "kelvaroth: rb tip-extend epoch=%u %u\xE2\x86\x92%u mismatch=%u slot=%d (light=%u rereplay=%d)\n",
                 e.c.epoch, o, limit, e.mismatch, e.corrected_seat, (e.c.flags & RB_SYNC_F_LIGHT) ? 1u : 0u,
                 e.tx_test_flags ? 1 : 0);
    return true;
}

// While our shared episode waits for its baselines or replays, and before its POST: inputs
// confirmed past the target join the span, so the verified (and committed) span reaches as far
// as the wire allows. `tick` is the last tick replayed (the load before the replay).
void ownership_step(uint32_t tick) {
    if (e.phase != RB_PHASE_REPLAY && e.phase != RB_PHASE_BASELINE) return;
    if (!e.rb || !e.c.on || !e.c.epoch || e.c.follower || !e.c.post_wanted) return;
    if (e.reload_pending || tick >= e.c.target || post_sent()) return;
    if (rb_in_fmv_lockstep_window()) return;
    const uint32_t f = psx_netplay_rb_confirmed_frontier(tick + 1);
    // Past the local tip too: every input of those ticks is known, the replay catches up.
    const uint32_t limit = rb_extend_limit(e.c.target, f, rnet_rb_get_seal_base_tick(e.rb), 0xFFFFFFFFu);
    if (!limit) return;
    if (!rnet_rb_can_extend_target(e.rb, limit)) {
        if (e.own_blocked_logged != e.c.target) {
            e.own_blocked_logged = e.c.target;
            std::fprintf(stderr,
                         "kelvaroth: rb ownership extend blocked sim=%u target=%u want=%u frontier=%u (chunk Verify will chain)\n",
                         tick + 1, e.c.target, limit, f);
        }
        return;
    }
    std::fprintf(stderr, "kelvaroth: rb ownership extend sim=%u target %u\xE2\x86\x92%u frontier=%u\n", tick + 1, e.c.target,
                 limit, f);
    // Before the replay the span simply grows; during it the raise is an extension like any other.
    if (e.phase == RB_PHASE_REPLAY) tip_extend(limit, e.corrected_seat >= 0 ? e.corrected_seat : other_seat());
    else tip_extend_raise(limit);
}

bool flush_tip_hold_deferred_rereplay();
void commit_hold(const char* why);

// The initiator grew the span of the tip we hold, or re-replays it: the re-replay past our tip
// waits, like the initiator's, for the hold's commit decision, or runs now when the initiator's
// own deferred re-replay (same target) comes first. Our POST of the old tip stays for the
// commit decision; the verified span below it is not replayed again.
void follow_extend_held(const RbBeginMsg& m) {
    const uint32_t o = e.c.target;
    const uint32_t runway = rnet_rb_get_tip_runway(e.rb);
    const RbHeldFollowView v{e.hold_through, o, rnet_rb_can_extend_target(e.rb, m.target) != 0, e.rr.pending, e.rr.from,
                             e.rr.mismatch};
    RbHeldFollowPlan p = rb_held_follow_plan(&v, &m);
    if (p.action == RB_HELD_FOLLOW_DEFER && !grow_span(m.target)) p.action = RB_HELD_FOLLOW_SPAN_CAP;
    if (p.action == RB_HELD_FOLLOW_NONE) return;
    if (p.action == RB_HELD_FOLLOW_SKIP) {
        if (follow_log_once(e.follow_skip_log, m.epoch, m.mismatch))
            std::fprintf(stderr,
                         "kelvaroth: rb tip-extend FOLLOW flush-rereplay SKIP epoch=%u prefer_plus=%u tip=%u (already "
                         "repairing)\n",
                         m.epoch, m.mismatch ? m.mismatch : o + 1, o);
        return;
    }
    if (p.action == RB_HELD_FOLLOW_SPAN_CAP) {
        std::fprintf(stderr, "kelvaroth: rb tip-extend FOLLOW SPAN CAP epoch=%u %u\xE2\x86\x92%u \xE2\x80\x94 tip-hold commit\n",
                     m.epoch, o, m.target);
        commit_hold("span cap");
        return;
    }
    if (p.action == RB_HELD_FOLLOW_DEFER) {
        ++e.follow_extensions;
        export_seals();
        std::fprintf(stderr, "kelvaroth: rb tip-extend FOLLOW epoch=%u %u\xE2\x86\x92%u slot=%d rereplay=%d\n", m.epoch, o,
                     m.target, int(m.slot), 1);
    }
    if (!e.rr.pending || p.mismatch != e.rr.mismatch) e.rr.seat = int32_t(m.slot);
    e.rr.pending = true;
    e.rr.from = p.from;
    e.rr.mismatch = p.mismatch;
    if (!e.tx_from) e.tx_from = e.rr.from;
    e.hold_until = std::max(e.hold_until, m.target + runway);
    ++e.hold_coalesce_n;
    e.hold_block_quiet = false;
    if (p.action == RB_HELD_FOLLOW_DEFER) {
        std::fprintf(stderr, "kelvaroth: rb tip-extend FOLLOW rereplay DEFER epoch=%u from=%u tip=%u slot=%d\n", m.epoch,
                     e.rr.from, e.c.target, int(m.slot));
        return;
    }
    std::fprintf(stderr, "kelvaroth: rb tip-extend FOLLOW flush-rereplay epoch=%u prefer_plus=%u tip=%u slot=%d\n", m.epoch,
                 m.mismatch ? m.mismatch : o + 1, o, int(m.slot));
    flush_tip_hold_deferred_rereplay();
}

// Test hook: the first N tip-extend BEGINs a follower gets while it holds its tip, and the first
// N while it does not, are taken as arriving inside the media lockstep window.
bool test_follow_lockstep() {
    return test_first_n(kv::Switch::TestRbFollowLockstep, e.test_follow_lockstep[e.phase == RB_PHASE_TIPHOLD ? 1 : 0]);
}

// Inside the media lockstep nothing is replayed: a held tip is committed as it stands, any
// other span keeps its target (the initiator resends the BEGIN until we follow it).
bool follow_lockstep_refused(const RbBeginMsg& m) {
    if (!rb_in_fmv_lockstep_window() && !test_follow_lockstep()) return false;
    const uint32_t o = e.c.target;
    if (e.phase == RB_PHASE_TIPHOLD) {
        std::fprintf(stderr,
                     "kelvaroth: rb tip-extend FOLLOW REFUSED epoch=%u %u\xE2\x86\x92%u \xE2\x80\x94 FMV lockstep (tip-hold "
                     "commit)\n",
                     m.epoch, o, m.target);
        finalize_tip_hold("FMV lockstep");
        return true;
    }
    if (follow_log_once(e.follow_fmv_log, m.epoch, m.target))
        std::fprintf(stderr,
                     "kelvaroth: rb tip-extend FOLLOW REFUSED epoch=%u %u\xE2\x86\x92%u \xE2\x80\x94 FMV lockstep (keep "
                     "target)\n",
                     m.epoch, o, m.target);
    return true;
}

int follow_snap_in(const void*, uint32_t lo, uint32_t hi) {
    if (hi < lo) return 0;
    if (has_snap(hi) || has_snap(lo)) return 1;
    const uint32_t t = ring_newest_at_or_below(nullptr, hi);
    if (t >= lo && t && rbe_snap_ring_has(e.ring, t)) return 1;
    return e.pin_valid && e.pin_tick >= lo && e.pin_tick <= hi ? 1 : 0;
}

// The follower's side of an extension: the span grows; a POST already made for the old tip is
// made again at the new one. The initiator's re-replay BEGIN is replayed again here from its
// mismatch where this pass holds what that needs; a follower still in the handshake replays
// the grown span in its first pass (its ring above the load still holds the live guesses).
// A same-target re-replay BEGIN repairs the initiator's guess of our own rows: ours stand.
void follow_extend(const RbBeginMsg& m) {
    const uint32_t o = e.c.target;
    if (follow_lockstep_refused(m)) return;
    if (e.phase == RB_PHASE_TIPHOLD) {
        follow_extend_held(m);
        return;
    }
    RNetSession* s = session();
    const uint32_t sim = s ? rnet_session_sim_tick(s) : 0;
    // A re-replay whose load is pending belongs to the replay phase.
    const bool replaying = e.phase == RB_PHASE_REPLAY || (e.phase == RB_PHASE_BASELINE && e.reload_pending);
    const bool verifying = e.phase == RB_PHASE_VERIFY;
    const uint32_t w = replaying ? RB_PHASE_REPLAY : e.phase;
    if (m.target <= o) {
        if (replaying && e.rereplays_open && rnet_rb_get_target_tick(e.rb) == m.target &&
            follow_log_once(e.follow_skip_log, m.epoch, m.mismatch))
            std::fprintf(stderr,
                         "kelvaroth: rb tip-extend FOLLOW rereplay SKIP epoch=%u prefer_plus=%u tip=%u (already repairing)\n",
                         m.epoch, m.mismatch ? m.mismatch : o + 1, o);
        return;
    }
    if (!rnet_rb_can_extend_target(e.rb, m.target)) {
        std::fprintf(stderr, "kelvaroth: rb tip-extend FOLLOW SPAN CAP epoch=%u %u\xE2\x86\x92%u\n", m.epoch, o, m.target);
        return;
    }
    const bool posted = post_sent();
    const uint32_t post_tick = e.post.tick;
    if (e.post.epoch == e.c.epoch) e.post = Engine::Post{};
    grow_span(m.target);
    ++e.follow_extensions;
    export_seals();
    const bool at_tip = !e.reload_pending && !e.resume_pending && sim == o + 1;
    uint32_t prefer = 0;
    if ((m.flags & RB_SYNC_F_REREPLAY) && (replaying || verifying)) {
        RbFollowRereplayView v{};
        v.tip = o;
        v.load = e.load;
        v.seal_base = rnet_rb_get_seal_base_tick(e.rb);
        v.posted = posted;
        v.post_tick = post_tick;
        v.played = verifying ? o : e.phase == RB_PHASE_REPLAY ? (sim ? sim - 1 : 0) : e.reload_tick;
        v.has_snap_in = follow_snap_in;
        prefer = rb_follow_rereplay_from(&v, m.mismatch).prefer;
    } else if (verifying && !at_tip && posted) {
        // The machine no longer stands at the old tip: the grown span is replayed after it.
        prefer = o + 1;
    }
    std::fprintf(stderr, "kelvaroth: rb tip-extend FOLLOW epoch=%u %u\xE2\x86\x92%u slot=%d rereplay=%d\n", m.epoch, o,
                 m.target, int(m.slot), prefer ? 1 : 0);
    if (prefer) {
        e.tx_from = prefer - 1;
        schedule_episode_rereplay(prefer);
        std::fprintf(stderr, "kelvaroth: rb tip-extend FOLLOW rereplay epoch=%u %u\xE2\x86\x92%u prefer_plus=%u (phase=%d)\n",
                     m.epoch, o, m.target, prefer, int(w));
        e.hold_until = std::max(e.hold_until, m.target + rnet_rb_get_tip_runway(e.rb));
        e.hold_quiet_ms = 0;
        e.hold_block_quiet = false;
        return;
    }
    if (verifying && at_tip) {
        // The machine stands at the old tip: the replay goes on from there, nothing is reloaded.
        e.tx_from = o;
        e.phase = RB_PHASE_REPLAY;
        if (e.rb) rnet_rb_set_phase(e.rb, RNET_RB_REPLAY);
        std::fprintf(stderr, "kelvaroth: rb tip-extend FOLLOW Verify\xE2\x86\x92Replay epoch=%u %u\xE2\x86\x92%u first=%u (no snap)\n",
                     m.epoch, o, m.target, o + 1);
    }
}

void make_post() {
    if (!e.c.epoch || !e.c.post_wanted || !cpu()) return;
    RNetSession* s = session();
    const bool had_peer = e.post.epoch == e.c.epoch && e.post.peer_ok && e.post.tick == e.c.target;
    const uint32_t pc = e.post.peer_core, pa = e.post.peer_av;
    e.post = Engine::Post{};
    e.post.valid = e.post.sent = true;
    e.post.epoch = e.c.epoch;
    e.post.tick = e.c.target;
    e.post.core = live_core_digest();
    e.post.av = netplay_av_digest();
    e.post.t0 = e.post.rexmit_ms = std::max<uint64_t>(rbe_mono_ms(), 1);
    if (had_peer) {
        e.post.peer_ok = true;
        e.post.peer_core = pc;
        e.post.peer_av = pa;
    }
    if (e.rb) rnet_rb_set_phase(e.rb, RNET_RB_VERIFY);
    // The state the POSTs compare is pinned: once verified it is the next episodes' baseline
    // even after the ring has dropped it.
    pin_baseline_from_ring(e.post.tick);
    for (int i = 0; i < 3 && s; ++i) rnet_session_send_rb_post(s, e.post.epoch, e.post.tick, e.post.core, e.post.av, 1);
    std::fprintf(stderr, "kelvaroth: rb post sent epoch=%u tip=%u core=%08x av=%08x\n", e.post.epoch, e.post.tick,
                 e.post.core, e.post.av);
    if (had_peer) {
        if (pc != e.post.core) post_diverge("core", e.post.core, pc);
        else if (pa != e.post.av) post_diverge("av", e.post.av, pa);
        else post_match();
    }
}

void post_match() {
    e.post.done = e.post.matched = true;
    e.last_commit_epoch = e.post.epoch;
    ++e.post_matches;
    if (pin_holds(e.post.tick)) e.pin_verified = true;
    if (e.rb) rnet_rb_set_peer_convergence(e.rb, e.post.tick);
    std::fprintf(stderr, "kelvaroth: rb post match epoch=%u tip=%u core=%08x av=%08x \xE2\x80\x94 episode verified\n",
                 e.post.epoch, e.post.tick, e.post.core, e.post.av);
}

// What the two peers replayed differently: the sealed inputs of the span beside the history,
// and the per-tick core digests of both sides with the first that differs.
void post_diverge_diag(const char* why) {
    const uint32_t load = e.load, tip = e.post.tick;
    const bool sealed = e.rb && rnet_rb_inputs_sealed(e.rb);
    std::fprintf(stderr, "kelvaroth: rb POST-DIVERGE diag epoch=%u load=%u tip=%u seal_base=%u span=%u sealed=%d why=%s\n",
                 e.post.epoch, load, tip, sealed ? rnet_rb_get_seal_base_tick(e.rb) : 0,
                 sealed ? rnet_rb_get_seal_span(e.rb) : 0, sealed ? 1 : 0, why);
    // A span longer than the seal window has nothing more to show.
    const uint32_t last = tip >= load ? std::min(tip, load + 64) : load;
    if (sealed && tip >= load) {
        std::fprintf(stderr, "kelvaroth: rb POST-DIVERGE seals (btn; P=predicted):\n");
        const uint32_t n = std::min(seats(), 8u);
        for (uint32_t t = load; t <= last; ++t) {
            char line[256];
            int at = std::snprintf(line, sizeof line, "  t=%u", t);
            for (uint32_t seat = 0; seat < n && at > 0 && size_t(at) < sizeof line; ++seat) {
                RbeInputFrame f{}, h{};
                const bool fs = rnet_rb_get_sealed_frame(e.rb, seat, t, &f) && f.present;
                const bool hs = e.b.input_history && rbe_ih_get(e.b.input_history, int(seat), t, &h) && h.present;
                char sv[16], hv[16];
                if (fs) std::snprintf(sv, sizeof sv, "%04x%s", f.buttons, f.predicted ? "P" : "");
                else std::snprintf(sv, sizeof sv, "----");
                if (hs) std::snprintf(hv, sizeof hv, "%04x%s", h.buttons, h.predicted ? "P" : "");
                else std::snprintf(hv, sizeof hv, "----");
                const bool differ = fs && hs && (f.buttons != h.buttons || f.stick_x != h.stick_x || f.stick_y != h.stick_y);
                at += std::snprintf(line + at, sizeof line - size_t(at), " s%u=%s/h=%s%s", seat, sv, hv, differ ? "!" : "");
            }
            std::fprintf(stderr, "%s\n", line);
        }
    } else {
        std::fprintf(stderr, "kelvaroth: rb POST-DIVERGE seals: (none \xE2\x80\x94 inputs not sealed or empty span)\n");
    }
    const RbeHashConfirm* hc = e.b.hash_confirm;
    if (!hc || tip < load) return;
    std::fprintf(stderr, "kelvaroth: rb POST-DIVERGE fc (local/peer core):\n");
    uint32_t nl = 0, np = 0, both = 0, ok = 0, first = 0, fl = 0, fp = 0;
    bool found = false;
    for (uint32_t t = load; t <= last; ++t) {
        uint32_t l = 0, p = 0;
        const bool hl = rbe_hc_local_digest(hc, t, &l) != 0, hp = rbe_hc_peer_digest(hc, t, &p) != 0;
        nl += hl;
        np += hp;
        char ls[12], ps[12];
        std::snprintf(ls, sizeof ls, hl ? "%08x" : "?", l);
        std::snprintf(ps, sizeof ps, hp ? "%08x" : "?", p);
        const char* verdict = "";
        if (hl && hp) {
            ++both;
            if (l == p) {
                ++ok;
                verdict = " ok";
            } else {
                verdict = " MISMATCH";
                if (!found) {
                    found = true;
                    first = t;
                    fl = l;
                    fp = p;
                }
            }
        }
        std::fprintf(stderr, "  t=%u L=%s P=%s%s\n", t, ls, ps, verdict);
    }
    std::fprintf(stderr, "kelvaroth: rb POST-DIVERGE fc coverage local=%u peer=%u both=%u ok=%u span=%u\n", nl, np, both, ok,
                 last - load + 1);
    if (found)
        std::fprintf(stderr,
                     "kelvaroth: rb POST-DIVERGE fc FIRST_MISMATCH t=%u local=%08x peer=%08x (POST tip=%u \xE2\x80\x94 fork was %u "
                     "ticks earlier)\n",
                     first, fl, fp, tip, tip - first);
    else if (np && both)
        std::fprintf(stderr,
                     "kelvaroth: rb POST-DIVERGE fc FIRST_MISMATCH: none in ring (%u overlapping FC ok \xE2\x80\x94 tip cores "
                     "matched; wire dig_m is core-only)\n",
                     ok);
    else if (np)
        std::fprintf(stderr, "kelvaroth: rb POST-DIVERGE fc FIRST_MISMATCH: none \xE2\x80\x94 no overlapping local+peer FC ticks in ring\n");
    else
        std::fprintf(stderr,
                     "kelvaroth: rb POST-DIVERGE fc FIRST_MISMATCH: none \xE2\x80\x94 peer FC hole (0 peer digests in load..tip; "
                     "relay loss?)\n");
}

void post_diverge(const char* what, uint32_t local, uint32_t peer) {
    e.post.done = true;
    ++e.post_diverges;
    if (pin_holds(e.post.tick)) pin_release();
    char reason[96];
    std::snprintf(reason, sizeof reason, "post %s diverge local=%08x peer=%08x", what, local, peer);
    std::fprintf(stderr, "kelvaroth: rb ABORT \xE2\x80\x94 %s (epoch=%u tip=%u)\n", reason, e.post.epoch, e.post.tick);
    post_diverge_diag(reason);
    if (e.rb) rnet_rb_on_post_diverge(e.rb);
    // One side leads the realignment; the other follows its abort.
    if (local_slot() == 0) psx_netplay_rb_abort_realign(e.post.tick, reason);
}

void on_peer_post(uint32_t epoch, uint32_t tip, uint32_t core, uint32_t av) {
    RNetSession* s = session();
    const uint64_t now = rbe_mono_ms();
    // The peer verified the span before our extension: it missed the BEGIN that raised it.
    if (e.tx_from && epoch == e.c.epoch && !e.c.follower && tip < e.c.target && e.phase != RB_PHASE_LIVE &&
        now - e.tx_rexmit_ms >= 40) {
        e.tx_rexmit_ms = std::max<uint64_t>(now, 1);
        send_begin();
        export_seals();
    }
    if (e.post.valid && epoch == e.post.epoch) {
        if (tip != e.post.tick) {
            if (!e.post.stale_logged) {
                e.post.stale_logged = true;
                std::fprintf(stderr, "kelvaroth: rb post ignore stale tip=%u (episode tip=%u dig_m=%08x)\n", tip,
                             e.post.tick, core);
            }
            return;
        }
        if (e.post.done) {
            // The peer still waits for ours: answer once per 40 ms.
            if (s && now - e.post.rexmit_ms >= 40) {
                e.post.rexmit_ms = std::max<uint64_t>(now, 1);
                rnet_session_send_rb_post(s, e.post.epoch, e.post.tick, e.post.core, e.post.av, 1);
            }
            return;
        }
        e.post.peer_ok = true;
        e.post.peer_core = core;
        e.post.peer_av = av;
        if (now >= e.post.t0) e.rtt_ms = rb_rtt_update(e.rtt_ms, now - e.post.t0);
        if (core != e.post.core) post_diverge("core", e.post.core, core);
        else if (av != e.post.av) post_diverge("av", e.post.av, av);
        else post_match();
        return;
    }
    // Ours is not computed yet: kept for the comparison.
    if (epoch == e.c.epoch && e.c.post_wanted && tip == e.c.target) {
        e.post = Engine::Post{};
        e.post.epoch = epoch;
        e.post.tick = tip;
        e.post.peer_ok = true;
        e.post.peer_core = core;
        e.post.peer_av = av;
    }
}

bool maybe_abandon_tip_extend();
void verify_step();

void post_step() {
    RNetSession* s = session();
    if (!s || !e.post.valid || !e.post.sent || e.post.done) return;
    const uint64_t now = rbe_mono_ms();
    if (now < e.post.t0) return;
    if (!e.post.wait_logged && now - e.post.t0 >= 40) {
        e.post.wait_logged = true;
        std::fprintf(stderr, "kelvaroth: rb verify wait peer POST core=%08x\n", e.post.core);
    }
    if (now - e.post.rexmit_ms >= 40) {
        e.post.rexmit_ms = std::max<uint64_t>(now, 1);
        rnet_session_send_rb_post(s, e.post.epoch, e.post.tick, e.post.core, e.post.av, 1);
        // A peer that missed the BEGIN that grew the span (it holds the old tip) learns it here.
        if (e.tx_from && !e.c.follower && e.post.epoch == e.c.epoch) send_begin();
    }
    if (now - e.post.t0 >= 4000) {
        if (maybe_abandon_tip_extend()) return;
        // Nothing proves the replayed state is the peer's: both go back to a shared snapshot.
        e.post.done = true;
        std::fprintf(stderr, "kelvaroth: rb verify timeout (peer POST missing) epoch=%u tip=%u\n", e.post.epoch,
                     e.post.tick);
        if (!psx_netplay_rb_abort_realign(e.post.tick, "verify timeout (peer POST missing)") && e.phase != RB_PHASE_LIVE &&
            e.c.epoch == e.post.epoch)
            coord_alone("verify timeout, nothing to realign to");
    }
}

// The replay stands at the shared tip: our POST goes out and nothing past the tip is admitted
// until the peer's POST has been compared.
void enter_verify_at_tip(uint32_t tip) {
    if (!post_sent() || e.post.tick != tip) make_post();
    if (e.phase == RB_PHASE_LIVE) return;
    if (!post_sent()) {
        // Nothing to verify against (no machine to digest): the span ends here.
        e.phase = RB_PHASE_LIVE;
        controller_close(false);
        return;
    }
    e.phase = RB_PHASE_VERIFY;
    verify_step();
}

// The POSTs were compared: a verified tip is held (the hold decides on chains and the commit);
// a diverged one is held too until the realignment takes over, and commits nothing.
void verify_step() {
    if (e.phase != RB_PHASE_VERIFY || !e.post.done) return;
    if (!e.post.matched && !e.c.post_wanted) {
        // The peer refused the episode: nothing is verified or held.
        e.phase = RB_PHASE_LIVE;
        controller_close(false);
        return;
    }
    enter_tip_hold(e.post.tick);
}

void enter_tip_hold(uint32_t tip) {
    e.phase = RB_PHASE_TIPHOLD;
    e.rereplays_open = false;
    if (e.rb) rnet_rb_enter_tip_hold(e.rb);
    // The replay is over: the pacing's cushion rebuild counts from here, not from the commit.
    psx_netplay_timesync_on_episode_boundary();
    RNetSession* s = session();
    const uint32_t runway = e.rb ? rnet_rb_get_tip_runway(e.rb) : 24;
    e.hold_through = tip;
    e.hold_decided = false;
    e.hold_until = std::max(tip, s ? rnet_session_sim_tick(s) : tip) + runway;
    e.hold_t0_ms = std::max<uint64_t>(rbe_mono_ms(), 1);
    e.hold_quiet_ms = 0;
    e.hold_block_quiet = false;
    e.hold_coalesce_n = 0;
    e.rr = {};
    // A verified tip is shared by both peers: say so at once, and give a peer that lost our POST
    // copies of it among the words (it would otherwise wait for its own resends to be answered).
    const bool verified = e.post.matched && e.post.sent && e.post.epoch == e.c.epoch && e.post.tick == tip;
    if (verified && s) {
        rnet_session_send_rb_resolved(s, tip);
        for (int i = 0; i < 8; ++i) {
            rnet_session_send_rb_post(s, e.post.epoch, e.post.tick, e.post.core, e.post.av, 1);
            if (i < 7) rnet_session_send_rb_resolved(s, tip);
        }
        reopen_peer_gate_for(tip);
        e.local_advertised = std::max(e.local_advertised, tip);
        e.advertised_ms = std::max<uint64_t>(rbe_mono_ms(), 1);
    }
    if (verified) {
        if (pin_holds(tip))
            std::fprintf(stderr, "kelvaroth: rb tip-hold keep verify pin tip=%u bytes=%zu\n", tip, e.pin.size());
        else
            std::fprintf(stderr, "kelvaroth: rb tip-hold pin FAILED tip=%u \xE2\x80\x94 flush may SNAP-STALE\n", tip);
    }
    std::fprintf(stderr, "kelvaroth: rb tip-hold through=%u until=%u invent_slack=%u\n", tip, e.hold_until,
                 e.rb ? rnet_rb_get_tip_seal_slack(e.rb) : 0);
}

void finalize_tip_hold(const char* why) {
    if (e.phase != RB_PHASE_TIPHOLD) return;
    const uint64_t held = rbe_mono_ms() - e.hold_t0_ms;
    e.phase = RB_PHASE_LIVE;
    rb_epoch_over_note(&e.over, e.c.epoch);
    controller_close(false);
    psx_netplay_timesync_on_episode_boundary();
    // The verified span becomes the agreed watermark (from the load up to the POST tick), but
    // never past a correction still waiting.
    uint32_t through = e.post.tick;
    if (e.rr.pending && e.rr.mismatch && e.rr.mismatch - 1 < through) {
        std::fprintf(stderr, "kelvaroth: rb tip-hold commit clamp %u\xE2\x86\x92%u (deferred extension dropped)\n", through,
                     e.rr.mismatch - 1);
        through = e.rr.mismatch - 1;
    }
    if (e.hold_clamp && e.hold_clamp < through) {
        std::fprintf(stderr, "kelvaroth: rb tip-hold commit clamp %u\xE2\x86\x92%u (peer committed lower)\n", through,
                     e.hold_clamp);
        through = e.hold_clamp;
    }
    const bool verified = e.post.matched && e.post.epoch == e.c.epoch;
    if (verified && through >= e.load && (!e.agreed_valid || through >= e.agreed_through)) {
        set_agreed(through, e.load, true);
        advertise_agreed_resolved(through);
        std::fprintf(stderr, "kelvaroth: rb agreed COMMIT through=%u span_lo=%u pin=%d\n", through, e.load,
                     pin_holds(through) && e.pin_verified ? 1 : 0);
        // A proven span: what earlier episodes failed at no longer bounds the next load.
        e.fork = RbForkState{};
        e.resim = RbResimState{};
        e.nack_floor = 0;
    }
    // The peer takes the commit as the watermark both share (copies: datagrams get lost). An
    // unverified hold commits nothing the peer could rely on.
    if (verified && through) {
        e.last_commit_epoch = e.c.epoch;
        if (e.stash_begin.valid && e.stash_begin.m.epoch == e.c.epoch) e.stash_begin = {};
        if (RNetSession* s = session())
            for (int i = 0; i < 3; ++i) rnet_session_send_rb_sync(s, e.c.epoch, 0, through, 0, 0, RB_SYNC_COMMIT, 0);
        std::fprintf(stderr, "kelvaroth: rb COMMIT sent epoch=%u through=%u\n", e.c.epoch, through);
    }
    e.tx_from = 0;
    e.hold_clamp = 0;
    if (!e.pin_verified || !pin_holds(through)) pin_release();
    e.holdoff_t0_ms = std::max<uint64_t>(rbe_mono_ms(), 1);
    // A correction the hold kept back is retried once this peer is idle.
    if (e.rr.pending && (!e.pend || e.rr.mismatch < e.pend_mismatch)) {
        e.pend = true;
        e.pend_mismatch = e.rr.mismatch;
        e.pend_seat = e.rr.seat;
    }
    e.rr = {};
    std::fprintf(stderr, "kelvaroth: rb episode commit through=%u (tip-hold; %s; held %llu ms)\n", e.hold_through, why,
                 (unsigned long long)held);
}

RbChainConfig chain_config() {
    const int32_t delay = e.b.input_delay ? *e.b.input_delay : 0;
    return rb_chain_config(kv::switch_text(kv::Switch::RbChainMinAhead), kv::switch_text(kv::Switch::RbChainMaxHops),
                           kv::switch_text(kv::Switch::RbChainMaxTicks), kv::switch_text(kv::Switch::RbChainSuppressTicks),
                           kv::switch_text(kv::Switch::RbChainSuppressMs), rb_fmv_media_active() != 0,
                           uint32_t(delay > 0 ? delay : 0));
}

// Commits the held tip at once and plays on; with `arm`, no chain for the quiet window.
void ownership_exit_to_live(uint32_t tip, uint32_t frontier, const char* reason, bool arm) {
    std::fprintf(stderr, "kelvaroth: rb ownership Live tip=%u frontier=%u (%s) \xE2\x80\x94 no TipHold\n", tip, frontier,
                 reason ? reason : "?");
    rb_media_heal_resolve_at_tip(tip, e.mismatch, "post-FMV heal KF Live", "heal Live past platform keep");
    finalize_tip_hold(reason);
    const RbChainConfig cfg = chain_config();
    rb_chain_end(&e.chain, &cfg, tip, rbe_mono_ms(), arm);
    if (arm)
        std::fprintf(stderr, "kelvaroth: rb ownership chain suppress until tip=%u +%ums (from tip=%u)\n",
                     e.chain.suppress_until_tip, cfg.suppress_ms, tip);
}

// Commits the proven span and lets the next one replay tip..frontier: the host opens it, the
// other peer follows its BEGIN. The verified pin holds the tip on both peers, so the hop loads
// it even after the rings dropped it; without it the hop loads a snapshot both peers keep.
bool ownership_chain_next_span(uint32_t tip, uint32_t frontier) {
    const uint32_t mismatch = std::min(tip + 1, frontier);
    const bool skip_snap = pin_holds(tip) && e.pin_verified;
    if (skip_snap)
        std::fprintf(stderr, "kelvaroth: rb ownership chain keep verify pin tip=%u bytes=%zu\n", tip, e.pin.size());
    finalize_tip_hold("ownership chain");
    rb_chain_hop(&e.chain, tip);
    ++e.chain_hops_total;
    // A new span starts clean: what the last one failed at is not this one's business.
    e.fork = RbForkState{};
    e.mismatch_streak = 0;
    e.nack_floor = 0;
    const int32_t seat = seats() >= 2 ? int32_t(local_slot() == 0 ? 1 : 0) : int32_t(local_slot());
    if (local_slot() != 0) {
        std::fprintf(stderr, "kelvaroth: rb ownership chain tip=%u frontier=%u \xE2\x80\x94 wait FOLLOW (slot %u; skip-snap pin=%d hop=%u)\n",
                     tip, frontier, local_slot(), skip_snap ? 1 : 0, e.chain.hops);
        return true;  // a BEGIN that came meanwhile is applied by the pump now that we are idle
    }
    std::fprintf(stderr,
                 "kelvaroth: rb ownership chain tip=%u frontier=%u mismatch=%u (Replay owns catch-up \xE2\x80\x94 no TipHold; "
                 "skip-snap pin=%d hop=%u)\n",
                 tip, frontier, mismatch, skip_snap ? 1 : 0, e.chain.hops);
    e.force_load = skip_snap ? tip : 0;
    e.chain_frontier = frontier;
    if (!psx_netplay_rb_begin_rewind(mismatch, seat)) {
        std::fprintf(stderr, "kelvaroth: rb ownership chain FAILED tip=%u frontier=%u \xE2\x80\x94 tip-hold\n", tip, frontier);
        rb_chain_end(&e.chain, nullptr, tip, 0, false);
    }
    e.force_load = 0;
    e.chain_frontier = 0;
    return true;
}

// Matching POSTs at the held tip: hold it, play on, or chain the next span. 1 when the hold ended.
bool ownership_on_post_match(uint32_t tip) {
    // A correction kept back for the hold's commit replays first; the hold's own rules commit it.
    if (e.rr.pending) return false;
    const uint32_t f = psx_netplay_rb_confirmed_frontier(tip + 1);
    // Test hook: the tip is held as if nothing past it were confirmed.
    const uint32_t frontier = f == 0xFFFFFFFFu || kv::switch_on(kv::Switch::TestRbHoldTip) ? tip : f;
    const RbChainConfig cfg = chain_config();
    if (e.light_episode) {
        e.light_episode = false;
        std::fprintf(stderr, "kelvaroth: rb peer-ahead light tip=%u frontier=%u \xE2\x86\x92 Live (no ownership chain)\n", tip,
                     frontier);
        ownership_exit_to_live(tip, frontier, "peer-ahead light", true);
        return true;
    }
    if (rb_post_fmv_heal_kf()) {
        std::fprintf(stderr, "kelvaroth: rb post-FMV heal KF tip=%u frontier=%u \xE2\x86\x92 Live (no ownership chain)\n", tip,
                     frontier);
        ownership_exit_to_live(tip, frontier, "post-FMV heal KF", false);
        return true;
    }
    const uint32_t hops = e.chain.hops;
    const RbChainDecision d = rb_chain_decide(&e.chain, &cfg, tip, frontier, rbe_mono_ms());
    switch (d.action) {
    case RB_CHAIN_TIP_HOLD:
        std::fprintf(stderr, "kelvaroth: rb ownership final tip=%u frontier=%u min_ahead=%u \xE2\x86\x92 tip-hold\n", tip,
                     frontier, cfg.min_ahead);
        rb_chain_end(&e.chain, nullptr, tip, 0, false);
        return false;
    case RB_CHAIN_LIVE:
        std::fprintf(stderr,
                     "kelvaroth: rb ownership final tip=%u frontier=%u min_ahead=%u \xE2\x86\x92 Live (confirmed ahead)\n", tip,
                     frontier, cfg.min_ahead);
        // The end of a chain opens its quiet window.
        ownership_exit_to_live(tip, frontier, "final confirmed ahead", hops > 0);
        return true;
    case RB_CHAIN_SUPPRESS:
        std::fprintf(stderr,
                     "kelvaroth: rb ownership chain SUPPRESS tip=%u frontier=%u min_ahead=%u (until_tip=%u) \xE2\x86\x92 Live\n",
                     tip, frontier, cfg.min_ahead, e.chain.suppress_until_tip);
        ownership_exit_to_live(tip, frontier, "chain suppress", false);
        return true;
    case RB_CHAIN_BUDGET:
        std::fprintf(stderr,
                     "kelvaroth: rb ownership chain BUDGET tip=%u frontier=%u hops=%u span=%u (max_hops=%u max_ticks=%u) "
                     "\xE2\x86\x92 Live\n",
                     tip, frontier, e.chain.hops, d.span, cfg.max_hops, cfg.max_ticks);
        ownership_exit_to_live(tip, frontier, "chain budget", true);
        return true;
    case RB_CHAIN_HOP:
        return ownership_chain_next_span(tip, frontier);
    }
    return false;
}

// A correction while the tip is held waits for the hold's commit; later ones coalesce with it.
void defer_rereplay(uint32_t mismatch, int seat, uint32_t want) {
    const uint32_t runway = e.rb ? rnet_rb_get_tip_runway(e.rb) : 24;
    if (!e.rr.pending) {
        e.rr = {true, e.hold_through, mismatch, seat};
    } else if (mismatch && (!e.rr.mismatch || mismatch < e.rr.mismatch)) {
        e.rr.mismatch = mismatch;
        e.rr.seat = seat;
    }
    ++e.hold_coalesce_n;
    e.hold_until = std::max(e.hold_until, want + runway);
    std::fprintf(stderr,
                 "kelvaroth: rb tip-extend rereplay DEFER epoch=%u mismatch=%u from=%u tip=%u slot=%d coalesce_n=%u\n",
                 e.c.epoch, e.rr.mismatch, e.rr.from, e.hold_through, seat, e.hold_coalesce_n);
}

void promote_span(int seat, uint32_t from, uint32_t to);

int flush_sealed(const void*, uint32_t seat, uint32_t tick, uint16_t* buttons, uint8_t* flags) {
    RbeInputFrame f{};
    if (!e.rb || !rnet_rb_get_sealed_frame(e.rb, seat, tick, &f)) return 0;
    *buttons = f.buttons;
    *flags = uint8_t((f.predicted ? 1 : 0) | (f.present ? 2 : 0) | (f.analog ? 4 : 0));
    return 1;
}

void schedule_episode_rereplay(uint32_t prefer);

// The re-replay a held tip owes runs now, inside the same episode: the span first takes in what
// the wire has confirmed past it, the peer hears of the re-replay, and the replay starts from the
// tick after the last one known right (without a reload when the machine still stands there).
bool flush_tip_hold_deferred_rereplay() {
    if (!e.rr.pending || !e.rb) return false;
    RNetSession* s = session();
    const uint32_t runway = rnet_rb_get_tip_runway(e.rb);
    if (s && !e.c.follower) {
        const uint32_t b = e.c.target;
        const uint32_t f = psx_netplay_rb_confirmed_frontier(b + 1);
        const uint32_t end = f == 0xFFFFFFFFu ? b : std::min({f, b + 24, rnet_rb_get_seal_base_tick(e.rb) + 63});
        if (end > b && rnet_rb_can_extend_target(e.rb, end)) {
            const int32_t slot = e.corrected_seat >= 0 ? e.corrected_seat : other_seat();
            promote_span(slot, b + 1, end);
            if (grow_span(end)) {
                rnet_rb_resign_slot_range(e.rb, uint32_t(slot), b + 1, end);
                export_seals();
                std::fprintf(stderr, "kelvaroth: rb tip-hold absorb frontier %u\xE2\x86\x92%u before flush (frontier=%u)\n", b,
                             end, f);
                e.hold_until = std::max(e.hold_until, end + runway);
            }
        }
    }
    const uint32_t sim = s ? rnet_session_sim_tick(s) : 0;
    const uint32_t from = e.rr.from ? e.rr.from : e.c.target;
    RbRereplayFlushView v{};
    v.from = from;
    v.target = e.c.target;
    v.mismatch = e.rr.mismatch;
    v.parked = !s || sim <= from || (e.audit_valid && e.audit_sim == from);
    v.seats = seats();
    v.local_seat = int32_t(local_slot());
    v.sealed = flush_sealed;
    const RbRereplayFlushPlan plan = rb_rereplay_flush_plan(&v);
    std::fprintf(stderr,
                 "kelvaroth: rb tip-hold deferred rereplay flush from=%u first_bad=%u tip=%u coalesce_n=%u parked=%d "
                 "prefer_plus=%u\n",
                 from, plan.first_bad, e.c.target, e.hold_coalesce_n, v.parked ? 1 : 0, plan.prefer);
    e.rr = {};
    e.tx_from = from;
    if (s && !e.c.follower) {
        rnet_session_send_rb_sync(s, e.c.epoch, plan.prefer, e.load, e.c.target,
                                  uint8_t(e.corrected_seat > 0 ? e.corrected_seat : 0), RB_SYNC_BEGIN,
                                  uint8_t((e.c.flags & (RB_SYNC_F_LIGHT | RB_SYNC_F_MEDIA_KF)) | RB_SYNC_F_REREPLAY));
        e.tx_rexmit_ms = std::max<uint64_t>(rbe_mono_ms(), 1);
    }
    schedule_episode_rereplay(plan.prefer);
    e.hold_until = std::max(e.hold_until, e.c.target + runway);
    e.hold_quiet_ms = 0;
    return true;
}

void commit_hold(const char* why) {
    if (!flush_tip_hold_deferred_rereplay()) finalize_tip_hold(why);
}

// The peer committed our episode at a tick below the span we extended to: the extension is given
// up and both meet at the committed tick. 1 when it acted.
bool maybe_abandon_tip_extend() {
    if (e.phase != RB_PHASE_REPLAY && e.phase != RB_PHASE_VERIFY && e.phase != RB_PHASE_TIPHOLD) return false;
    if (!e.c.epoch || e.peer_commit_epoch != e.c.epoch || !e.peer_commit_tick) return false;
    const bool hold = e.phase == RB_PHASE_TIPHOLD;
    const uint32_t commit = e.peer_commit_tick, tip = e.c.target;
    const uint32_t from = e.tx_from ? e.tx_from : hold && e.rr.pending ? e.post.tick : 0;
    const bool posted = post_sent();
    const RbAbandonView v{hold, tip, from, posted, e.post.tick, commit, hold && e.post.done && e.post.matched && !e.hold_decided};
    const RbAbandonAction a = rb_abandon_decide(&v);
    if (a == RB_ABANDON_NONE) return false;
    if (a == RB_ABANDON_DECIDE) {
        // Its COMMIT overtook our own poll of the hold: what we decide (a heal's way out) still holds.
        e.hold_decided = true;
        if (ownership_on_post_match(e.post.tick)) return true;
    }
    if (a == RB_ABANDON_FINALIZE || a == RB_ABANDON_DECIDE) {
        std::fprintf(stderr, "kelvaroth: rb tip-hold peer COMMIT epoch=%u tick=%u \xE2\x80\x94 finalize (peer left episode)\n",
                     e.c.epoch, commit);
        finalize_tip_hold("peer committed");
        return true;
    }
    if (a == RB_ABANDON_HOLD_CLAMP) {
        std::fprintf(stderr,
                     "kelvaroth: rb tip-extend ABANDON (TipHold) \xE2\x80\x94 peer COMMIT epoch=%u tick=%u (extend_from=%u "
                     "tip=%u) \xE2\x80\x94 finalize\n",
                     e.c.epoch, commit, from, tip);
        e.hold_clamp = commit;
        finalize_tip_hold("peer committed lower");
        return true;
    }
    // The committed tick must be loadable here.
    uint32_t snap = commit;
    if (!rbe_snap_ring_has(e.ring, commit)) {
        snap = e.pin_valid && e.pin_tick && e.pin_tick <= commit ? e.pin_tick : ring_newest_at_or_below(nullptr, commit - 1);
        if (!snap) return false;
        pin_restore_to_ring(snap);
        std::fprintf(stderr, "kelvaroth: rb tip-extend abandon snap fallback commit=%u \xE2\x86\x92 snap=%u\n", commit, snap);
    }
    std::fprintf(stderr,
                 "kelvaroth: rb tip-extend ABANDON \xE2\x80\x94 peer COMMIT epoch=%u tick=%u (extend_from=%u post_target=%u) "
                 "\xE2\x80\x94 commit there\n",
                 e.c.epoch, commit, from, e.post.tick);
    set_agreed(commit, std::min(e.load, commit), true);
    if (e.b.hash_confirm) rbe_hc_prime_after(e.b.hash_confirm, commit);
    advertise_agreed_resolved(commit);
    e.post.done = true;
    abort_episode(0, snap, "tip-extend abandon (peer committed below extension)");
    schedule_live_realign(snap, "tip-extend abandon");
    clear_cooldown("tip-extend abandon");
    if (e.b.fork_recovery_restart) e.b.fork_recovery_restart();
    return true;
}

void forget_post() {
    if (e.post.epoch == e.c.epoch) e.post = Engine::Post{};
}

void promote_span(int seat, uint32_t from, uint32_t to) {
    for (uint32_t t = from; t <= to && t >= from; ++t) {
        host_promote_from_session(seat, t, nullptr);
        if (int(local_slot()) != seat) host_promote_from_session(int(local_slot()), t, nullptr);
    }
}

bool hold_can_extend(void*, uint32_t to) { return e.rb && rnet_rb_can_extend_target(e.rb, to); }

// The last tick from `from` on whose input this peer has sampled already (from - 1: none): a span
// grown past it would seal rows of ours that neither peer has.
uint32_t local_input_tip(uint32_t from) {
    RNetSession* s = session();
    uint32_t t = from;
    for (RNetInput in{}; s && t - from < 64 && rnet_session_peek_input(s, int(local_slot()), rbe_sched_wire_for_sim(t), &in) &&
                         in.valid && in.len >= 8;
         ++t) {
    }
    return t - 1;
}

// A mismatch while our shared episode runs, folded into it where that is sound: the initiator
// raises the span over ticks past the tip or replays the span again from before a wrong tick;
// in a held tip the correction waits for the hold's commit. 1 when handled.
int tip_extend(uint32_t mismatch, int seat) {
    RNetSession* s = session();
    if (!s || !e.rb || !e.c.epoch || e.phase == RB_PHASE_LIVE) return 0;
    const bool hold = e.phase == RB_PHASE_TIPHOLD;
    const uint32_t sim = rnet_session_sim_tick(s), tip = e.c.target;
    const uint32_t runway = rnet_rb_get_tip_runway(e.rb);
    if (rb_in_fmv_lockstep_window()) {
        if (hold) {
            std::fprintf(stderr, "kelvaroth: rb tip-extend REFUSED mismatch=%u \xE2\x80\x94 FMV lockstep (tip-hold commit)\n",
                         mismatch);
            commit_hold("FMV lockstep");
            return 1;
        }
        if (e.tx_fmv_logged != sim + 1) {
            e.tx_fmv_logged = sim + 1;
            std::fprintf(stderr,
                         "kelvaroth: rb tip-extend REFUSED mismatch=%u \xE2\x80\x94 FMV lockstep (keep target=%u; no raise "
                         "through media)\n",
                         mismatch, tip);
        }
        return 0;
    }
    if (mismatch < e.load) return 0;
    if (seat >= 0 && e.corrected_seat >= 0 && seat != e.corrected_seat) return 0;
    if (e.peer_commit_epoch == e.c.epoch && e.peer_commit_tick && e.peer_commit_tick <= tip) {
        std::fprintf(stderr, "kelvaroth: rb tip-extend REFUSED mismatch=%u \xE2\x80\x94 peer COMMIT epoch=%u tick=%u (tip=%u)\n",
                     mismatch, e.peer_commit_epoch, e.peer_commit_tick, tip);
        if (!hold && e.phase != RB_PHASE_REPLAY && e.phase != RB_PHASE_VERIFY) return 0;
        if (hold && !e.tx_from && !e.rr.pending) e.tx_from = tip;
        maybe_abandon_tip_extend();
        // The hold is committed below the correction: it begins the next episode (else the
        // tick it names keeps the guess it was played with).
        return e.phase == RB_PHASE_LIVE ? 0 : 1;
    }
    // The newest tick this timeline has run (a replay's current tick is running or armed).
    const uint32_t ran = e.phase == RB_PHASE_REPLAY ? sim : sim ? sim - 1 : 0;
    const uint32_t want = std::max({tip, mismatch, ran});
    if (hold) {
        // A span this peer only follows is the peer's to grow: our correction yields.
        if (e.c.follower || !e.c.post_wanted) return 0;
        RbHoldExtendDecision d = rb_hold_extend_decide(tip, mismatch, ran, hold_can_extend, nullptr);
        if (d.action == RB_HOLD_EXT_DEFER) {
            d.want = std::max(tip, std::min(d.want, std::max(ran, local_input_tip(tip + 1))));
            // Nothing played past the tip yet: the change is read when its tick comes.
            if (d.want == tip) return 1;
        }
        if (d.action == RB_HOLD_EXT_SPAN_CAP) {
            std::fprintf(stderr,
                         "kelvaroth: rb tip-extend SPAN CAP epoch=%u %u\xE2\x86\x92%u (seal span would exceed %u) \xE2\x80\x94 "
                         "tip-hold commit\n",
                         e.c.epoch, tip, d.want, 64u);
            commit_hold("span cap");
            return 0;
        }
        e.hold_block_quiet = false;
        if (d.action == RB_HOLD_EXT_ABSORB) {
            e.hold_until = std::max(e.hold_until, tip + runway);
            ++e.hold_coalesce_n;
            return 1;
        }
        // Live play ran past the tip with guesses: the span takes those ticks in, sealed, and
        // replays them once the hold's commit decision comes.
        // Our own rows of those ticks are sealed from the history: they are taken in first.
        const int32_t row_seat = seat >= 0 ? seat : other_seat();
        promote_span(row_seat, std::min(mismatch, tip + 1), d.want);
        rnet_rb_resign_slot_range(e.rb, uint32_t(row_seat), mismatch, mismatch);
        if (d.want > tip) {
            if (!grow_span(d.want)) return 0;
            rnet_rb_resign_slot_range(e.rb, uint32_t(row_seat), tip + 1, d.want);
            ++e.extensions;
            if (!e.tx_from) e.tx_from = tip;
            rnet_session_send_rb_sync(s, e.c.epoch, mismatch, e.load, d.want, uint8_t(row_seat), RB_SYNC_BEGIN,
                                      uint8_t((e.c.flags & (RB_SYNC_F_LIGHT | RB_SYNC_F_MEDIA_KF)) | RB_SYNC_F_REREPLAY));
            e.tx_rexmit_ms = std::max<uint64_t>(rbe_mono_ms(), 1);
            std::fprintf(stderr, "kelvaroth: rb tip-extend epoch=%u %u\xE2\x86\x92%u mismatch=%u slot=%d (light=%u rereplay=1)\n",
                         e.c.epoch, tip, d.want, mismatch, int(row_seat), (e.c.flags & RB_SYNC_F_LIGHT) ? 1u : 0u);
        }
        export_seals();
        defer_rereplay(mismatch, row_seat, d.want);
        return 1;
    }
    if (e.phase == RB_PHASE_BASELINE) {
        // Not replayed yet: the replay reads the corrected row (a pending re-replay load is
        // moved back by the caller).
        if (e.reload_pending || mismatch <= e.load) return 0;
        if (e.tx_defer_logged != mismatch + 1) {
            e.tx_defer_logged = mismatch + 1;
            std::fprintf(stderr, "kelvaroth: rb tip-extend defer-rereplay epoch=%u mismatch=%u target=%u (handshake phase=%d)\n",
                         e.c.epoch, mismatch, tip, e.c.bl_sent ? 2 : 1);
        }
        return 1;
    }
    const bool grow = want > tip;
    // Past a span this peer only follows, the ticks run live after the commit, with the row.
    if (e.c.follower || !e.c.post_wanted) return grow || (e.phase == RB_PHASE_REPLAY && mismatch > sim) ? 1 : 0;
    if (e.reload_pending || e.resume_pending) return 0;
    if (!rnet_rb_can_extend_target(e.rb, want)) return 0;
    const int32_t row_seat = seat >= 0 ? seat : other_seat();
    if (grow) {
        if (e.phase == RB_PHASE_VERIFY) forget_post();
        promote_span(row_seat, mismatch, want);
        rnet_rb_resign_slot_range(e.rb, uint32_t(row_seat), mismatch, mismatch);
        if (!tip_extend_raise(want)) return 0;
        if (e.phase == RB_PHASE_VERIFY) {
            // The machine stands at the old tip: the replay goes on from there, nothing is loaded.
            e.tx_from = tip;
            e.phase = RB_PHASE_REPLAY;
            rnet_rb_set_phase(e.rb, RNET_RB_REPLAY);
            std::fprintf(stderr, "kelvaroth: rb tip-extend Verify\xE2\x86\x92Replay raise-only epoch=%u %u\xE2\x86\x92%u first=%u (no snap)\n",
                         e.c.epoch, tip, want, tip + 1);
        }
        return 1;
    }
    if (e.phase == RB_PHASE_REPLAY && mismatch > sim) return 1;  // read when the replay gets there
    // A tick of the span ran with a wrong row: the span replays again, same target.
    if (e.phase == RB_PHASE_VERIFY) forget_post();
    promote_span(row_seat, mismatch, tip);
    rnet_rb_resign_slot_range(e.rb, uint32_t(row_seat), mismatch, mismatch);
    rnet_session_send_rb_sync(s, e.c.epoch, mismatch, e.load, tip, uint8_t(row_seat), RB_SYNC_BEGIN,
                              uint8_t((e.c.flags & (RB_SYNC_F_LIGHT | RB_SYNC_F_MEDIA_KF)) | RB_SYNC_F_REREPLAY));
    export_seals();
    std::fprintf(stderr, "kelvaroth: rb tip-extend same-target rereplay epoch=%u mismatch=%u tip=%u slot=%d\n", e.c.epoch,
                 mismatch, tip, int(row_seat));
    schedule_episode_rereplay(mismatch);
    e.hold_until = std::max(e.hold_until, tip + runway);
    e.hold_quiet_ms = 0;
    std::fprintf(stderr, "kelvaroth: rb tip-extend rereplay epoch=%u mismatch=%u prior_tip=%u slot=%d until=%u\n", e.c.epoch,
                 mismatch, tip, int(row_seat), e.hold_until);
    return 1;
}

// The peer's RB_SYNC_COMMIT: the tick it committed our shared episode through.
void on_peer_commit(uint32_t epoch, uint32_t tick) {
    if (!rb_peer_commit_news(e.peer_commit_epoch, e.peer_commit_tick, epoch, tick)) return;
    e.peer_commit_epoch = epoch;
    e.peer_commit_tick = tick;
    e.peer_resolved = std::max(e.peer_resolved, tick);
    if (e.rb) rnet_rb_set_peer_convergence(e.rb, tick);
    // It compared both POSTs equal: ours reached it even if its POST did not reach us.
    if (e.post.valid && e.post.sent && !e.post.done && epoch == e.post.epoch && tick >= e.post.tick) {
        std::fprintf(stderr, "kelvaroth: rb verify accept peer COMMIT tip=%u (local_post=%u \xE2\x80\x94 POST may have been lost)\n",
                     tick, e.post.tick);
        post_match();
    }
    // Both committed the same span: it is the watermark both share.
    if (e.phase == RB_PHASE_LIVE && e.post.matched && epoch == e.post.epoch && tick == e.post.tick && tick >= e.load &&
        (!e.agreed_valid || tick > e.agreed_through)) {
        set_agreed(tick, std::min(e.load, tick), true);
        std::fprintf(stderr, "kelvaroth: rb agreed peer COMMIT through=%u\n", tick);
    }
    maybe_abandon_tip_extend();
}

// A seat's button word at the tick (0xFFFF: nothing down, or not known).
uint16_t buttons_at(uint32_t seat, uint32_t tick) {
    RbeInputFrame f{};
    if (!e.b.input_history || !rbe_ih_get(e.b.input_history, int(seat), tick, &f) || !f.present) return 0xFFFF;
    return f.buttons;
}

// A button the other seat holds at the tip whose release is already on the wire keeps the hold
// open: the correction it brings is absorbed rather than rolled back after the commit.
bool tip_hold_wire_pending_release(uint32_t through) {
    RNetSession* s = session();
    const uint32_t runway = e.rb ? rnet_rb_get_tip_runway(e.rb) : 0;
    if (!through || !s || !runway) return false;
    for (uint32_t seat = 0; seat < seats(); ++seat) {
        if (seat == local_slot()) continue;
        const uint16_t held = buttons_at(seat, through);
        if (held == 0xFFFF) continue;
        for (uint32_t j = through + 1; j <= through + runway; ++j) {
            RNetInput in{};
            if (!rnet_session_peek_remote_input(s, int(seat), rbe_sched_wire_for_sim(j), &in)) break;
            if (!in.valid || in.len < 2 || uint16_t(in.payload[0] | in.payload[1] << 8) != held) return true;
        }
    }
    return false;
}

// The held tip is committed once its POSTs agreed and nothing keeps it open (held buttons, a
// peer just ahead, a correction on its way), never later than 2 s.
void poll_tip_hold() {
    if (e.phase != RB_PHASE_TIPHOLD) return;
    if (e.post.done && e.post.matched && !e.hold_decided) {
        e.hold_decided = true;
        if (ownership_on_post_match(e.post.tick)) return;
    }
    const uint64_t now = rbe_mono_ms();
    const uint64_t elapsed = now >= e.hold_t0_ms ? now - e.hold_t0_ms : 0;
    // An unverified tip is not committed: the verification's own timeout realigns instead.
    if (!e.post.done) return;
    RNetSession* s = session();
    RNetSessionStats st{};
    if (s) rnet_session_get_stats(s, &st);
    RbTipHoldView v{};
    v.through = e.hold_through;
    v.sim = s ? rnet_session_sim_tick(s) : 0;
    v.remote_tip = st.remote_tip;
    v.runway = e.rb ? rnet_rb_get_tip_runway(e.rb) : 24;
    v.slack = e.rb ? rnet_rb_get_tip_seal_slack(e.rb) : 0;
    v.until = e.hold_until;
    for (uint32_t seat = 0; seat < seats(); ++seat) {
        const bool down = buttons_at(seat, e.hold_through) != 0xFFFF;
        if (seat == local_slot()) v.held_local = v.held_local || down;
        else v.held_remote = v.held_remote || down;
    }
    v.pending = tip_hold_wire_pending_release(e.hold_through);
    // A refused correction blocks the quiet commit until nothing holds the tip open any more.
    if (e.hold_block_quiet && !v.held_local && !v.held_remote && !v.pending) e.hold_block_quiet = false;
    v.pending = v.pending || e.hold_block_quiet;
    v.rereplay_pending = e.rr.pending;
    v.coalesce_n = e.hold_coalesce_n;
    v.elapsed_ms = elapsed;
    v.quiet_started = e.hold_quiet_ms != 0;
    v.quiet_ms = e.hold_quiet_ms && now >= e.hold_quiet_ms ? now - e.hold_quiet_ms : 0;
    const RbTipHoldDecision d = rb_tip_hold_decide(&v);
    if (d.defer != RB_DEFER_NONE && e.hold_defer_logged != e.hold_through + 1) {
        e.hold_defer_logged = e.hold_through + 1;
        if (d.defer == RB_DEFER_RACE)
            std::fprintf(stderr,
                         "kelvaroth: rb tip-hold RACE deferred (rereplay pending) through=%u elapsed=%u ms remote_tip=%u "
                         "\xE2\x80\x94 wait coalesce (cap %u ms)\n",
                         v.through, unsigned(elapsed), v.remote_tip, 400u);
        else if (d.defer == RB_DEFER_SAFETY)
            std::fprintf(stderr,
                         "kelvaroth: rb tip-hold SAFETY deferred (digital held) through=%u elapsed=%u ms held_local=%d "
                         "held_remote=%d remote_tip=%u\n",
                         v.through, unsigned(elapsed), v.held_local ? 1 : 0, v.held_remote ? 1 : 0, v.remote_tip);
        else
            std::fprintf(stderr,
                         "kelvaroth: rb tip-hold DEFER-PEER wait through=%u elapsed=%u ms remote_tip=%u \xE2\x80\x94 flush "
                         "after %u ms%s\n",
                         v.through, unsigned(elapsed), v.remote_tip, 400u,
                         d.defer == RB_DEFER_PEER_PENDING ? " coalesce" : " (bare peer-ahead; no ABSOLUTE 2000)");
    }
    switch (d.action) {
    case RB_HOLD_QUIET_START:
        e.hold_quiet_ms = std::max<uint64_t>(now, 1);
        return;
    case RB_HOLD_QUIET_CLEAR:
        e.hold_quiet_ms = 0;
        return;
    case RB_HOLD_WAIT:
        return;
    case RB_HOLD_COMMIT:
        break;
    }
    if (d.why == RB_HOLD_WHY_THRASH) {
        std::fprintf(stderr, "kelvaroth: rb tip-hold THRASH CAP %u ms (coalesce_n=%u) \xE2\x80\x94 commit through=%u\n", 100u,
                     e.hold_coalesce_n, v.through);
        return commit_hold("thrash cap");
    }
    if (d.why == RB_HOLD_WHY_CAP) {
        std::fprintf(stderr,
                     "kelvaroth: rb tip-hold %s CAP %u \xE2\x80\x94 commit through=%u held=%d pending=%d held_local=%d "
                     "held_remote=%d remote_tip=%u sim=%u\n",
                     d.cap, d.cap_ms, v.through, v.held_local || v.held_remote ? 1 : 0, v.pending ? 1 : 0,
                     v.held_local ? 1 : 0, v.held_remote ? 1 : 0, v.remote_tip, v.sim);
        return commit_hold("verified, cap");
    }
    commit_hold(d.why == RB_HOLD_WHY_DEADLINE ? "verified, past the runway" : "verified, quiet");
}

}  // namespace

extern "C" {

int rb_resume_pc_ok(uint32_t pc) {
    if (pc & 3u) return 0;
    if (pc == 0xBFC00180u || (pc & ~0x83u) == 0x80000000u) return 0;
    const bool rom = pc >= 0xBFC00000u && pc <= 0xBFCFFFFFu;
    const uint32_t r = pc & 0x1FFFF000u;
    if (!rom && !(r >= 0x1000u && r < 0x200000u) && !((pc & 0x1FFFFFFFu) >= 0x200u && (pc & 0x1FFFFFFFu) < 0x1000u)) return 0;
    // Only where the dispatcher can run code: a ROM address no block covers would end the
    // loaded machine at once.
    return psx_dispatch_can_enter(pc) ? 1 : 0;
}

uint32_t pick_snap_resume_pc(const CPUState*, uint32_t hint, int boot) {
    // Only the address at which this very check continues the guest: an older one (the last
    // check's, the return register) would resume with registers that belong elsewhere.
    uint32_t pc = psx_irq_resume_context_snapshot_site() ? psx_irq_resume_context_snapshot_pc() : 0;
    if (!pc) pc = psx_compiled_irq_resume_pc();
    if (!pc) pc = hint;
    if (!rb_resume_pc_ok(pc) || !psx_irq_resume_context_snapshot_safe_at(pc)) return 0;
    if (boot) return pc >= 0xBFC00000u && pc <= 0xBFCFFFFFu ? pc : pc >= 0x80000000u && pc < 0x80010000u ? pc : 0;
    return rb_canonical_resume_pc(pc);
}

uint32_t rb_canonical_resume_pc(uint32_t pc) {
    for (const auto& m : kv::title::kCanonicalResumePcs)
        if (pc == m[0]) return m[1];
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
            std::fprintf(stderr, "kelvaroth: rb recover null-pc → 0x%08x (ra=0x%08x sticky=0x%08x)\n", pc, c->gpr[31],
                         e.sticky_pc);
        *out = pc;
        e.sticky_pc = rb_canonical_resume_pc(pc);
        return 1;
    }
    std::fprintf(stderr, "kelvaroth: rb recover null-pc FAILED ra=0x%08x sticky=0x%08x\n", c->gpr[31], e.sticky_pc);
    psx_scheduler_top_level_resume_clear();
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
    // Snapshots copy only the VRAM rows written since the last one; a latch from before the
    // match would resume the guest at an address of another run.
    psx_irq_clear_resume_latches();
    gpu_vram_dirty_set_tracking(1);
    boot_state_vram_mirror_reset();
    e.ring = rbe_snap_ring_create(kRingDepth);
    if (!e.ring) {
        std::fprintf(stderr, "kelvaroth: rb snapshot ring could not be created — rollback cannot start\n");
        gpu_vram_dirty_set_tracking(0);
        boot_state_vram_mirror_reset();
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
    e.refusals = RbRefusalLog{RB_REFUSAL_NONE, 0};
    bind_media();
    std::fprintf(stderr, "kelvaroth: rb snap ring ready depth=%u snap_interval=%u tip_dense=%u\n", rbe_snap_ring_depth(e.ring),
                 uint32_t(snap_interval()), uint32_t(dense_window()));
    return 1;
}

void psx_netplay_rb_shutdown(void) {
    netplay_snap_ring_forget(e.ring);
    rbe_snap_ring_destroy(e.ring);
    rnet_rb_destroy(e.rb);
    e.ring = nullptr;
    e.rb = nullptr;
    psx_irq_clear_resume_latches();
    psx_netplay_rb_cold_reset();
    gpu_vram_dirty_set_tracking(0);
    boot_state_vram_mirror_reset();
    const PsxNetplayRbBinding b = e.b;
    const bool bound = e.bound;
    e = Engine{};
    e.b = b;
    e.bound = bound;
}

// A reset guest machine starts again from its boot: what the engine knows of the machine's
// states (pinned and dense snapshots, baselines, key frames, media passages, the boot digest,
// the last safe resume address) belongs to the run before it. The episode counts stay.
void psx_netplay_rb_cold_reset(void) {
    e.dense = RbDenseFifo{};
    coord_reset();
    e.post = Engine::Post{};
    pin_release();
    e.dig0_synced = e.dig0_local_valid = e.dig0_peer_valid = e.dig0_mismatch_logged = e.dig0_wait_logged = false;
    e.dig0_peer_past = e.dig0_peer_wait_logged = false;
    e.dig0_local = e.dig0_peer = 0;
    e.dig0_rexmit_ms = 0;
    e.nack = {};
    e.stash_bl = {};
    e.replay_ticks = e.replay_total = 0;
    e.resume_pending = false;
    e.resume_pc = 0;
    e.reload_pending = false;
    e.reload_tick = 0;
    e.realign_replay = false;
    rb_media_reset();
    e.sticky_pc = 0;
}

// A synchronised load starts the session's ticks again at 0: no snapshot, watermark, pin or
// episode of the run before it may be loaded or waited on after it, so the ring and the
// controller are made afresh. Epoch ids go on rising (a late message of an old episode stays
// old), the tick-0 gate of the boot is not run again, and the match's counts are kept.
void psx_netplay_rb_restart_timeline(void) {
    if (!e.bound || !e.ring || !e.rb) return;
    const Engine was = e;
    if (!psx_netplay_rb_start()) return;
    e.epoch = was.epoch;
    e.last_run_epoch = was.last_run_epoch;
    e.last_commit_epoch = was.last_commit_epoch;
    e.over = was.over;
    e.peer_abort_last_epoch = was.peer_abort_last_epoch;
    e.peer_abort_last = was.peer_abort_last;
    e.peer_commit_epoch = was.peer_commit_epoch;
    e.committed = was.committed;
    e.refused = was.refused;
    e.replay_ticks = was.replay_ticks;
    e.replay_total = was.replay_total;
    e.realigns = was.realigns;
    e.coord_episodes = was.coord_episodes;
    e.followed = was.followed;
    e.solo_fallbacks = was.solo_fallbacks;
    e.post_matches = was.post_matches;
    e.post_diverges = was.post_diverges;
    e.chain_hops_total = was.chain_hops_total;
    e.sticky_pc = was.sticky_pc;
    e.loaded_once = was.loaded_once;
    e.dig0_synced = was.dig0_synced;
    std::fprintf(stderr, "kelvaroth: rb timeline restarted (netplay load sync) epoch=%u committed=%u\n", e.epoch,
                 e.committed);
}

void psx_netplay_rb_finish_tick(uint32_t tick, uint32_t hint) {
    if (!e.ring) return;
    e.live_tip = std::max(e.live_tip, tick);
    if (wants_snapshot(tick)) take_snapshot(tick, hint);
    if (e.phase != RB_PHASE_REPLAY) return;
    e.replay_progress_ms = std::max<uint64_t>(rbe_mono_ms(), 1);
    std::fprintf(stderr, "kelvaroth: rb finish_frame sim=%u target=%u\n", tick, e.target);
    log_resim_tick_audit(tick, "fin");
    ownership_step(tick);
    ++e.replay_ticks;
    ++e.replay_total;
    ++e.episode_replayed;
    if (tick < (e.c.epoch && e.c.post_wanted ? e.c.target : e.target)) return;
    if (e.rereplays_open)
        std::fprintf(stderr, "kelvaroth: rb tip-extend rereplay done epoch=%u tip=%u post=%u matched=%d\n", e.c.epoch, tick,
                     e.post.tick, e.post.matched ? 1 : 0);
    // A re-replay's digests stay ours to rewrite until its tip is verified (the hold clears it).
    e.rereplay_commit = false;
    ++e.committed;
    psx_netplay_timesync_on_episode_boundary();
    const uint64_t ms = rbe_mono_ms() - e.replay_t0_ms;
    std::fprintf(stderr, "kelvaroth: rb episode commit epoch=%u load=%u target=%u replayed=%u in %llu ms (committed=%u)\n",
                 e.epoch, e.load, e.target, e.episode_replayed, (unsigned long long)ms, e.committed);
    // A shared span is verified against the peer's POST before anything past it is played;
    // live admission then goes on from the tick after it.
    if (e.c.epoch && e.c.post_wanted) {
        enter_verify_at_tip(tick);
        return;
    }
    e.rereplays_open = false;
    e.phase = RB_PHASE_LIVE;
    controller_close(false);
}

int psx_netplay_rb_tip_extend(uint32_t mismatch, int seat) { return tip_extend(mismatch, seat); }

// After a refused or aborted episode new begins wait a while, unless an ownership chain, a
// requested post-media heal or the platform's own divergence needs the episode now.
bool cooldown_blocks_begin(uint32_t sim) {
    RbMediaView mv{};
    rb_media_view(&mv);
    return rb_begin_cooldown_blocks(sim, e.cooldown_until, e.chain_frontier != 0, mv.request_heal != 0, mv.platform_nondet != 0);
}

void note_pending_mismatch(uint32_t mismatch, int seat) {
    if (!e.pend || mismatch < e.pend_mismatch) {
        e.pend = true;
        e.pend_mismatch = mismatch;
        e.pend_seat = seat;
    }
}

int psx_netplay_rb_begin_rewind(uint32_t mismatch, int seat) {
    RNetSession* s = session();
    if (!s || !e.ring) return 0;
    if (rb_media_platform_fork_refuses(mismatch)) return 0;
    const uint32_t sim = rnet_session_sim_tick(s);
    if (e.phase != RB_PHASE_LIVE && e.c.epoch) {
        if (tip_extend(mismatch, seat)) return 1;
        if (e.phase == RB_PHASE_TIPHOLD) {
            if (!rb_hold_yields_to_seat(seat, e.corrected_seat)) {
                // The same seat again: the hold stays until its other caps commit it.
                e.hold_block_quiet = true;
                e.hold_quiet_ms = 0;
                note_pending_mismatch(mismatch, seat);
                return 0;
            }
            std::fprintf(stderr,
                         "kelvaroth: rb tip-hold yield different seat corr=%d edge_slot=%d mismatch=%u \xE2\x80\x94 tip-hold "
                         "commit\n",
                         e.corrected_seat, seat, mismatch);
            commit_hold("different seat");
        }
        if (e.phase == RB_PHASE_LIVE)
            std::fprintf(stderr, "kelvaroth: rb tip-hold yielded \xE2\x80\x94 begin fresh episode mismatch=%u slot=%d\n",
                         mismatch, seat);
    }
    if (e.phase != RB_PHASE_LIVE && e.c.epoch) {
        // A shared episode: a row above the load is read corrected by its replay; anything
        // else waits until the episode is over.
        if (e.phase == RB_PHASE_BASELINE && e.reload_pending && mismatch > e.load && mismatch <= e.reload_tick) {
            schedule_episode_rereplay(mismatch);
            return 1;
        }
        if (e.phase == RB_PHASE_BASELINE && mismatch > e.load) return 1;
        if (e.phase == RB_PHASE_REPLAY && mismatch > sim) return 1;
        if (!e.pend || mismatch < e.pend_mismatch) {
            e.pend = true;
            e.pend_mismatch = mismatch;
            e.pend_seat = seat;
        }
        if (e.pend_logged != mismatch) {
            e.pend_logged = mismatch;
            std::fprintf(stderr, "kelvaroth: rb begin DEFER mismatch=%u load=%u slot=%d \xE2\x80\x94 episode epoch=%u active (retry when idle)\n",
                         mismatch, e.load, seat, e.c.epoch);
        }
        return 0;
    }
    if (e.phase == RB_PHASE_BASELINE) {
        // The load is not applied yet: an earlier mismatch moves it back.
        if (mismatch >= e.mismatch) return 1;
    } else if (e.phase == RB_PHASE_REPLAY && mismatch > sim) {
        return 1;  // not replayed yet: the replay reads the corrected row when it gets there
    }
    uint32_t resolved = 0;
    while (rnet_session_take_rb_resolved(s, &resolved)) apply_peer_resolved(resolved);
    if (rb_media_begin_refused(mismatch, e.chain.hops > 0)) {
        ++e.refused;
        return 0;
    }
    if (cooldown_blocks_begin(sim)) {
        if (e.log_cooldown_sim != sim) {
            e.log_cooldown_sim = sim;
            std::fprintf(stderr, "kelvaroth: rb begin COOLDOWN mismatch=%u sim=%u until=%u streak=%u\n", mismatch, sim,
                         e.cooldown_until, e.mismatch_streak);
        }
        // The wrong tick stays wrong until an episode replays it: it is tried again once the
        // cooldown is over.
        note_pending_mismatch(mismatch, seat);
        ++e.refused;
        return 0;
    }
    const bool shared = e.phase == RB_PHASE_LIVE && seats() >= 2 && e.rb;
    uint32_t load = 0;
    // A light reopen after the peer's refusal loads the tick it was handed.
    const uint32_t forced = e.force_load;
    const bool light = e.light_episode;
    e.force_load = 0;
    e.light_episode = false;
    int chosen = 1;
    if (shared && forced && forced < mismatch && (!e.nack_floor || forced > e.nack_floor) && has_snap(forced)) {
        load = forced;
        uint32_t usual = forced;
        const RbLoadView v = load_view(mismatch);
        if (!rb_choose_load(&v, rb_fork_choice_limit(&e.fork, mismatch), nullptr, &usual)) usual = forced;
        if (usual != forced) {
            if (e.chain_frontier)
                std::fprintf(stderr, "kelvaroth: rb ownership force load %u\xE2\x86\x92%u (chain tip; skip-snap=%d)\n", usual,
                             forced, pin_holds(forced) ? 1 : 0);
            else
                std::fprintf(stderr, "kelvaroth: rb begin peer-ahead force load %u\xE2\x86\x92%u\n", usual, forced);
        }
    } else {
        chosen = choose_begin_load(mismatch, shared, &load);
        // A load below the peer's resolved tick is one it has left behind: it would refuse it.
        // The peer loads its own snapshot there, which it keeps for sure only up to the agreed
        // watermark; a media key frame is ours, sent to it, and may go higher.
        const bool key_frame = rb_post_fmv_heal_kf() || rb_post_fmv_heal_eligible() || rb_want_heal_kf(mismatch, load);
        const uint32_t peer_keeps = key_frame ? 0xFFFFFFFFu : e.agreed_valid ? e.agreed_through : 0;
        uint32_t raised = 0;
        if (chosen && !e.chain_frontier &&
            rb_zombie_load_raise(mismatch, load, e.peer_resolved, peer_keeps, e.nack_floor, e.fork.cap, ring_has_tick, nullptr,
                                 &raised)) {
            std::fprintf(stderr, "kelvaroth: rb begin raise load %u\xE2\x86\x92%u (peer_resolved=%u \xE2\x80\x94 avoid zombie load)\n",
                         load, raised, e.peer_resolved);
            load = raised;
        }
    }
    if (!chosen) {
        ++e.refused;
        const RbRefusalNote note = rb_refusal_note(&e.refusals, mismatch);
        if (note.summary)
            std::fprintf(stderr, "kelvaroth: rb begin REFUSED (+%u similar for mismatch=%u)\n", note.summary,
                         note.summary_mismatch);
        if (note.tell) {
            std::fprintf(stderr,
                         "kelvaroth: rb begin REFUSED mismatch=%u slot=%d — no confirmed snap (ring count=%u oldest=%u "
                         "newest=%u hc=%u agreed=%u)\n",
                         mismatch, seat, rbe_snap_ring_count(e.ring), rbe_snap_ring_oldest_tick(e.ring),
                         rbe_snap_ring_newest_tick(e.ring), hc_resolved(), e.agreed_valid ? e.agreed_through : 0);
        }
        // Nothing held below it (a storm's cooldown outlived its snapshots): play goes on. Only a
        // snapshot that cannot be taken ends the match.
        return 0;
    }
    AgedWhy aged;
    if (rows_aged(load, aged, true)) {
        // Every load this choice could make is older still: the mismatch stays (a fork the
        // digests find is realigned, if a snapshot recent enough is proven).
        ++e.refused;
        static uint32_t s_aged_logged = 0;
        if (s_aged_logged != load + 1) {
            s_aged_logged = load + 1;
            std::fprintf(stderr, "kelvaroth: rb begin REFUSED mismatch=%u load=%u \xE2\x80\x94 %s\n", mismatch, load, aged);
        }
        return 0;
    }
    if (shared && holdoff_active()) {
        // Just after a held tip was committed: a load above the commit frontier waits.
        const uint32_t frontier = e.rb ? rnet_rb_resolved_through(e.rb) : 0;
        if (frontier && frontier < load) {
            if (e.log_holdoff_sim != sim) {
                e.log_holdoff_sim = sim;
                std::fprintf(stderr, "kelvaroth: rb begin DEFER mismatch=%u load=%u frontier=%u \xE2\x80\x94 tip-hold agreed holdoff\n",
                             mismatch, load, frontier);
            }
            if (!e.pend || mismatch < e.pend_mismatch) {
                e.pend = true;
                e.pend_mismatch = mismatch;
                e.pend_seat = seat;
            }
            return 0;
        }
    }
    // A load inside the span both peers committed needs no word from the peer.
    if (shared && peer_resolved_gate_blocks(load) && hc_provable_through() < load && !load_proven(load)) {
        // Neither the peer nor our digests vouch for the load yet: wait for the peer's tick.
        if (e.log_peer_gate_sim != sim) {
            e.log_peer_gate_sim = sim;
            std::fprintf(stderr,
                         "kelvaroth: rb begin DEFER mismatch=%u load=%u frontier=%u hc_floor=%u \xE2\x80\x94 peer RESOLVED\n",
                         mismatch, load, e.peer_resolved, hc_provable_through());
        }
        note_pending_mismatch(mismatch, seat);
        return 0;
    }
    if (rb_media_begin_load_refused(mismatch, load, has_snap(load))) {
        ++e.refused;
        return 0;
    }
    uint32_t untold_mismatch = 0;
    if (const uint32_t untold = rb_refusal_flush(&e.refusals, &untold_mismatch))
        std::fprintf(stderr, "kelvaroth: rb begin REFUSED (+%u similar for mismatch=%u)\n", untold, untold_mismatch);
    const uint32_t slot = local_slot();
    if (shared && mismatch - load <= 60) {
        // The span covers the ticks whose every input is known; the peer replays it too.
        const uint32_t frontier = psx_netplay_rb_confirmed_frontier(load + 1);
        uint32_t target = std::max(mismatch, std::min(frontier == 0xFFFFFFFFu ? load : frontier, sim > 0 ? sim - 1 : 0));
        if (light) {
            const uint32_t capped = std::max(mismatch, std::min(target, load + RB_PEER_AHEAD_DEPTH));
            if (capped != target)
                std::fprintf(stderr, "kelvaroth: rb begin peer-ahead light CAP target %u\xE2\x86\x92%u (load=%u depth=%u)\n",
                             target, capped, load, uint32_t(RB_PEER_AHEAD_DEPTH));
            target = capped;
        }
        if (e.chain_frontier) target = std::max(mismatch, std::min(target, e.chain_frontier));
        if (target > load + 24) {
            const uint32_t capped = std::max(mismatch, load + 24);
            if (capped != target)
                std::fprintf(stderr, "kelvaroth: rb begin SPAN CAP mismatch=%u load=%u target %u\xE2\x86\x92%u (max_span=24)%s\n",
                             mismatch, load, target, capped, e.chain_frontier ? " ownership-chain" : "");
            target = capped;
        }
        // A post-media heal only applies the key frame: its POST compares the loaded state.
        if (!rb_media_begin_heal(mismatch, load, &target)) {
            ++e.refused;
            return 0;
        }
        const bool heal = rb_post_fmv_heal_kf() != 0;
        if (heal) rb_chain_end(&e.chain, nullptr, 0, 0, false);
        ++e.epoch;
        e.mismatch = mismatch;
        e.load = load;
        e.corrected_seat = seat;
        e.target = target;
        coord_open(epoch_id(), target, 0, false);
        e.light_episode = light && load == forced && !heal;
        // Both peers load the initiator's key frame of the load tick: no start before it is in.
        const int media_kf = rb_media_begin_mark(mismatch, load);
        if (media_kf) {
            e.c.flags = uint8_t((e.c.flags & ~RB_SYNC_F_LIGHT) | RB_SYNC_F_MEDIA_KF);
            e.kf_wait_t0 = rbe_mono_ms();
        }
        ++e.coord_episodes;
        export_seals();
        send_begin();
        e.c.begin_rexmit_ms = std::max<uint64_t>(rbe_mono_ms(), 1);
        std::fprintf(stderr,
                     "kelvaroth: rb begin epoch=%u mismatch=%u load=%u target=%u slot=%d light=%u media_kf=%d heal=%d "
                     "(snaps=%u %u..%u local_slot=%u)\n",
                     e.c.epoch, mismatch, load, target, seat, (e.c.flags & RB_SYNC_F_LIGHT) ? 1u : 0u, media_kf,
                     heal ? 1 : 0, rbe_snap_ring_count(e.ring), rbe_snap_ring_oldest_tick(e.ring),
                     rbe_snap_ring_newest_tick(e.ring), slot);
        apply_stashed_rows();
        apply_stashed_baseline();
        return 1;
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
    e.snap_applied = false;
    e.realign_replay = false;
    coord_reset();
    controller_begin(mismatch, load, e.target, seat);
    const int media_kf = rb_media_begin_mark(mismatch, load);
    // The episode's own snapshot of the load tick is its key frame.
    if (media_kf) psx_netplay_rb_media_kf_on_ready(nullptr, 0);
    psx_netplay_timesync_on_episode_boundary();
    std::fprintf(stderr,
                 "kelvaroth: rb begin epoch=%u mismatch=%u load=%u target=%u slot=%d media_kf=%d heal=%d (snaps=%u %u..%u "
                 "local_slot=%u)\n",
                 (e.epoch + 1) * 8 + (slot & 7), mismatch, load, e.target, seat, media_kf, rb_post_fmv_heal_kf(),
                 rbe_snap_ring_count(e.ring), rbe_snap_ring_oldest_tick(e.ring), rbe_snap_ring_newest_tick(e.ring), slot);
    return 1;
}

// A replay that stops finishing ticks (a resume that never ran, a guest that never reaches its
// frame end) would freeze the match: after 5 s the episode is given up. A replay waiting for the
// peer's seal rows has its own watch.
static void replay_stall_watch() {
    if (e.phase != RB_PHASE_REPLAY) return;
    RNetSession* s = session();
    if (e.arm_wait_tick && s && e.arm_wait_tick == rnet_session_sim_tick(s) + 1 && e.c.on) return;
    if (!rb_wait_expired(e.replay_progress_ms, rbe_mono_ms(), 5000)) return;
    e.replay_progress_ms = 0;
    abort_episode(0, 0, "replay stall (no finish_frame after resume)");
}

// Test hook: the peer's first COMMIT (all its copies) that reaches our held tip while the tip
// owes a re-replay past it is taken only once the hold is over, as a datagram delayed past the
// hold would be.
struct TestCommitLate {
    bool spent, held;
    uint32_t epoch, tick;
};
static TestCommitLate s_commit_late{};

// 1 while the COMMIT is held back.
static bool test_commit_late(uint32_t epoch, uint32_t tick) {
    TestCommitLate& t = s_commit_late;
    if (!kv::switch_on(kv::Switch::TestRbCommitLate)) return false;
    if (t.held) return epoch == t.epoch && tick == t.tick;  // a copy of the held one
    if (t.spent || e.phase != RB_PHASE_TIPHOLD || !e.rr.pending || !e.c.epoch || epoch != e.c.epoch ||
        tick >= e.c.target)
        return false;
    t = {true, true, epoch, tick};
    std::fprintf(stderr, "kelvaroth: rb test COMMIT late epoch=%u tick=%u (held tip=%u owes a re-replay)\n", epoch, tick,
                 e.c.target);
    return true;
}

static void test_commit_late_release() {
    TestCommitLate& t = s_commit_late;
    if (!t.held || e.phase == RB_PHASE_TIPHOLD) return;
    t.held = false;
    std::fprintf(stderr, "kelvaroth: rb test COMMIT late taken epoch=%u tick=%u (phase=%u)\n", t.epoch, t.tick, e.phase);
    on_peer_commit(t.epoch, t.tick);
}

void psx_netplay_rb_pump(void) {
    RNetSession* s = session();
    if (!s || !e.rb || !e.ring) return;
    uint32_t tick = 0;
    while (rnet_session_take_rb_resolved(s, &tick)) apply_peer_resolved(tick);
    agreed_upkeep(false);
    const uint64_t now = rbe_mono_ms();
    // A shared tick the peer has not taken up yet is told again every 100 ms (datagrams get lost).
    if (rb_readvertise_due(e.local_advertised, e.peer_resolved, e.advertised_ms, now))
        advertise_agreed_resolved(e.local_advertised);
    // Our confirmed tick goes to the peer every 100 ms: it resends the digests we still lack.
    const RbeHashConfirm* hc = e.b.hash_confirm;
    if (hc && (!e.resolved_hb_ms || now - e.resolved_hb_ms >= 100)) {
        e.resolved_hb_ms = std::max<uint64_t>(now, 1);
        rnet_session_send_rb_resolved(s, rbe_hc_resolved_through(hc));
    }
    RbBeginMsg m{};
    uint8_t kind = 0;
    while (rnet_session_take_rb_sync(s, &m.epoch, &m.mismatch, &m.load, &m.target, &m.slot, &kind, &m.flags)) {
        switch (kind) {
        case RB_SYNC_NACK:
            handle_peer_nack(m.epoch, m.load, m.target);
            break;
        case RB_SYNC_ABORT:
            psx_netplay_rb_on_peer_abort(m.epoch, m.mismatch, m.load, m.flags);
            break;
        case RB_SYNC_COMMIT:
            if (!test_commit_late(m.epoch, m.load)) on_peer_commit(m.epoch, m.load);
            break;
        default:
            begin_follower(m);
            break;
        }
    }
    uint32_t epoch = 0, base = 0, target = 0, first = 0;
    uint8_t seat = 0;
    RbeInputFrame rows[24];
    int n = 0;
    while (rnet_session_take_rb_seal_rows(s, &epoch, &base, &target, &seat, &first, rows, &n)) {
        n = std::clamp(n, 0, 24);
        if (e.c.on && e.phase != RB_PHASE_LIVE && epoch == e.c.epoch)
            apply_peer_rows(epoch, base, target, seat, first, rows, uint32_t(n));
        else if (epoch != e.c.epoch && epoch != e.last_commit_epoch)
            stash_rows(epoch, base, target, seat, first, rows, n);
    }
    uint32_t load = 0, core = 0, ready = 0, av = 0, ext = 0;
    while (rnet_session_take_rb_baseline(s, &epoch, &load, &core, &ready, &av, &ext)) {
        if (e.c.epoch && epoch == e.c.epoch) {
            if (e.c.on && e.phase == RB_PHASE_BASELINE) accept_peer_baseline(load, core, ready, av, ext);
            else if (e.c.light_skip && !e.c.peer_bl_ok && e.phase != RB_PHASE_LIVE) late_peer_baseline(load, core, av, ext);
            // The follower still waits for our GO: it was lost.
            else if (!e.c.follower && e.c.ready && ready) send_burst(true, 8, true);
            // The initiator still waits for our ready-ACK while we replay: it was lost.
            else if (e.c.follower && e.c.ready && !ready && e.phase == RB_PHASE_REPLAY && !post_sent())
                send_burst(true, 8, true);
        } else if (epoch != e.last_commit_epoch) {
            if (!e.stash_bl.logged)
                std::fprintf(stderr, "kelvaroth: rb baseline stashed epoch=%u load=%u dig=%08x (episode not active yet)\n",
                             epoch, load, core);
            e.stash_bl = {true, true, epoch, load, core, ready, av, ext};
        }
    }
    uint32_t tip = 0;
    uint8_t flag = 0;
    while (rnet_session_take_rb_post(s, &epoch, &tip, &core, &av, &flag)) on_peer_post(epoch, tip, core, av);
    test_commit_late_release();
    if (e.nack.pending) send_follow_nack(false);
    coord_step();
    light_begin_rexmit();
    resend_seals_until_post();
    // Our light episode reached its held tip before the peer's crossing BEGIN could be
    // followed: a lower seat's BEGIN wins now.
    if ((e.phase == RB_PHASE_TIPHOLD || e.phase == RB_PHASE_VERIFY) && e.stash_begin.valid &&
        (e.stash_begin.m.epoch & 7) < (e.c.epoch & 7) &&
        !peer_answered()) {
        const RbBeginMsg sm = e.stash_begin.m;
        e.stash_begin = {};
        begin_follower(sm);
    }
    if (e.phase == RB_PHASE_LIVE && e.stash_begin.valid) {
        const RbBeginMsg sm = e.stash_begin.m;
        e.stash_begin = {};
        if (rb_stashed_begin_live(&e.over, e.last_commit_epoch, sm.epoch)) {
            std::fprintf(stderr, "kelvaroth: rb BEGIN unstash epoch=%u load=%u target=%u\n", sm.epoch, sm.load, sm.target);
            begin_follower(sm);
        }
    }
    if (e.phase == RB_PHASE_LIVE && e.pend) {
        e.pend = false;
        psx_netplay_rb_begin_rewind(e.pend_mismatch, e.pend_seat);
    }
    if (e.phase == RB_PHASE_BASELINE) ownership_step(e.load);
    else if (e.phase == RB_PHASE_REPLAY && !e.resume_pending && rnet_session_sim_tick(s)) ownership_step(rnet_session_sim_tick(s) - 1);
    replay_stall_watch();
    post_step();
    verify_step();
    poll_tip_hold();
}

int psx_netplay_rb_tip_holding(void) { return e.phase == RB_PHASE_TIPHOLD; }
uint32_t psx_netplay_rb_tip_hold_invent_slack(void) {
    if (!e.rb || (e.phase == RB_PHASE_TIPHOLD && e.rr.pending)) return 0;
    return rnet_rb_get_tip_seal_slack(e.rb);
}
int psx_netplay_rb_tip_hold_rereplay_pending(void) { return e.phase == RB_PHASE_TIPHOLD && e.rr.pending ? 1 : 0; }
uint32_t psx_netplay_rb_tip_hold_rereplay_from(void) { return psx_netplay_rb_tip_hold_rereplay_pending() ? e.rr.from : 0; }
uint32_t psx_netplay_rb_tip_runway(void) { return e.rb ? rnet_rb_get_tip_runway(e.rb) : 0; }
void psx_netplay_rb_tip_hold_block_quiet(int block) {
    if (e.phase != RB_PHASE_TIPHOLD) return;
    e.hold_block_quiet = block != 0;
    if (block) e.hold_quiet_ms = 0;
}
uint32_t psx_netplay_rb_rtt_ms(void) { return e.rtt_ms; }
int psx_netplay_rb_fork_cap_active(void) { return e.fork.cap ? 1 : 0; }
int64_t psx_netplay_rb_fork_watch_tick(void) { return rb_fork_watch(&e.fork); }

uint32_t psx_netplay_rb_confirmed_frontier(uint32_t first) {
    if (!e.bound || !e.b.input_history) return first ? first - 1 : 0;
    return rb_confirmed_frontier(first, seats(), seat_confirmed, nullptr);
}

// An episode began or ended: the pacing rebuilds its input cushion.
void psx_netplay_timesync_on_episode_boundary(void) { rbe_sched_note_episode_boundary(); }
// What the peer's digest confirmation lacks is resent from its last heartbeat, which falls
// back after the peer reloads a snapshot.
uint32_t psx_netplay_rb_peer_resolved(void) { return e.peer_hc_heard; }
uint32_t psx_netplay_rb_shared_episodes(void) { return e.coord_episodes; }
uint32_t psx_netplay_rb_followed_episodes(void) { return e.followed; }
uint32_t psx_netplay_rb_post_matches(void) { return e.post_matches; }

// Whether the two digests of the tick say anything about this replay (alone or shared). After a
// realignment the live divergence check that follows it decides.
bool resim_evidence(uint32_t sim) {
    RNetSession* s = session();
    if (!s) return false;
    RbResimView v{};
    v.replaying = e.phase == RB_PHASE_REPLAY;
    v.verifying = e.phase == RB_PHASE_VERIFY || (e.phase == RB_PHASE_TIPHOLD && !e.post.matched);
    v.load = e.load;
    v.target = e.target;
    v.next_sim = rnet_session_sim_tick(s);
    v.realign = e.realign_replay;
    return rb_resim_evidence(&v, sim) != 0;
}

// The tick a re-replay of the running episode reloaded (0: none runs).
uint32_t rereplay_prime() { return e.rereplays_open && !e.realign_replay ? e.reload_tick : 0; }

uint32_t crc_words(const void* p, size_t n) { return ~crc32_update(0xFFFFFFFFu, p, n); }

// What a diverged replay looked like: the CPU's parts and every device digest of the tick.
void log_resim_abort_parts(uint32_t sim, const CPUState* c) {
    const uint32_t hi_lo[2] = {c->hi, c->lo}, cop0[3] = {c->cop0[12], c->cop0[13], c->cop0[14]};
    uint32_t gte[64];
    std::memcpy(gte, c->cop2_data, sizeof c->cop2_data);
    std::memcpy(gte + 32, c->cop2_ctrl, sizeof c->cop2_ctrl);
    std::fprintf(stderr, "kelvaroth: rb cpu-split abort raw_pc=%08x sticky=%08x gpr=%08x hi_lo=%08x cop0=%08x gte=%08x\n",
                 c->pc, e.sticky_pc, crc_words(c->gpr, sizeof c->gpr), crc_words(hi_lo, sizeof hi_lo),
                 crc_words(cop0, sizeof cop0), crc_words(gte, sizeof gte));
    std::fprintf(stderr, "kelvaroth: rb gpr-dump abort");
    for (int r = 0; r < 32; ++r) std::fprintf(stderr, " r%02d=%08x", r, c->gpr[r]);
    std::fprintf(stderr, "\n");
    interrupts_log_last_vblank_irqctx("abort");
    CoreDigestParts p{};
    SioDigestParts sp{};
    digest_parts_now(c, &p, &sp);
    std::fprintf(stderr,
                 "kelvaroth: rb abort-parts sim=%u cpu=%08x clk=%08x tim=%08x ram=%08x dirty=%08x spad=%08x dma=%08x sio=%08x "
                 "sioP=%08x/%08x/%08x/%08x/%08x aux=%08x cd=%08x av=%08x\n",
                 sim, p.cpu, p.clk, p.tim, p.ram, p.dirty, netplay_spad_digest(), netplay_dma_digest(), netplay_sio_digest(),
                 sp.regs, sp.pads, sp.cards, sp.pacing, sp.tail, netplay_aux_digest(), netplay_cdrom_digest(),
                 netplay_av_digest());
}

// A replayed tick differed from the peer's: nothing from this load on can be trusted (the cap).
// While a post-media heal runs, or once the same tick diverged twice (a storm: the baselines
// matched, so the platform itself forks there), no reload below the load mends it: the episode
// ends, the machine goes back to the load's matched state and the seat-0 key-frame stream
// carries the peers on. True when this took over the abort.
bool resim_diverge(const char* reason, uint32_t sim, uint32_t streak) {
    RNetSession* s = session();
    const uint32_t live = s ? rnet_session_sim_tick(s) : 0;
    const uint32_t load = e.phase != RB_PHASE_LIVE ? e.load : 0;
    RbMediaView mv{};
    rb_media_view(&mv);
    const auto end_episode = [&](uint32_t cls) {
        if (e.phase != RB_PHASE_LIVE) abort_episode(cls, 0, reason);
        else send_abort(cls, 0);
    };
    const auto keep_pin = [&](const char* why) {
        if (load && rbe_snap_ring_has(e.ring, load)) schedule_live_realign(load, why);
    };
    const RbResimHeal heal{rb_post_fmv_heal_kf(), mv.platform_nondet, rb_post_fmv_heal_eligible(), mv.heal_fork_tick,
                           mv.heal_loop_count};
    const RbResimRoute route = rb_resim_route(&heal, sim, streak);
    if (route == RB_RESIM_DURING_HEAL) {
        std::fprintf(stderr,
                     "kelvaroth: rb \xC2\xA7" "114 resim diverge during heal sim=%u load=%u \xE2\x80\x94 keep matched pin (no "
                     "load-1 realign)\n",
                     sim, load);
        if (load && e.fork.cap == load) e.fork.cap = 0;
        end_episode(1);
        rb_post_fmv_platform_nondet_enter(load, sim, live, reason);
        keep_pin("\xC2\xA7" "114 platform nondet keep pin");
        return true;
    }
    if (load && (!e.fork.cap || e.fork.cap > load)) {
        e.fork.cap = load;
        std::fprintf(stderr, "kelvaroth: rb fork cap \xE2\x80\x94 next load must be < %u (resim diverge there)\n", load);
    }
    if (route == RB_RESIM_HEAL_ESCALATE) {
        std::fprintf(stderr,
                     "kelvaroth: rb post-FMV heal escalate (resim diverge sim=%u load=%u \xE2\x80\x94 next begin apply-only "
                     "KF)\n",
                     sim, load);
        if (load && e.fork.cap == load) e.fork.cap = 0;
        psx_netplay_rb_request_post_fmv_heal_kf();
        end_episode(1);
        clear_cooldown("post-FMV heal escalate");
        if (local_slot() == 0 && sim) psx_netplay_rb_begin_rewind(sim, other_seat());
        return true;
    }
    if (route != RB_RESIM_STORM) return false;
    std::fprintf(stderr,
                 "kelvaroth: rb DESYNC \xE2\x80\x94 resim diverge storm sim=%u (%u\xC3\x97 same tick; matched baseline "
                 "nondeterminism) \xE2\x80\x94 \xC2\xA7" "114 keep-live KF stream, cooldown %u ticks\n",
                 sim, streak, uint32_t(RB_FORK_STORM_COOLDOWN));
    end_episode(2);
    if (load && e.fork.cap == load) e.fork.cap = 0;
    rb_post_fmv_platform_nondet_enter(load, sim, live, "resim diverge storm");
    keep_pin("\xC2\xA7" "114 resim storm keep pin");
    arm_cooldown_from(live, RB_FORK_STORM_COOLDOWN, "DESYNC resim diverge storm");
    return true;
}

int psx_netplay_rb_abort_realign(uint32_t fork, const char* reason) {
    RNetSession* s = session();
    if (!s || !e.ring) return 0;
    if (!reason) reason = "realign";
    const uint32_t kinds = rb_abort_kinds(reason);
    const uint32_t resim_streak = rb_resim_note(&e.resim, reason);
    if ((kinds & RB_ABORT_RESIM) && resim_diverge(reason, e.resim.tick, resim_streak)) return 0;
    // The baselines differed at the load: no later realignment may load there or above.
    if ((kinds & (RB_ABORT_BASELINE | RB_ABORT_FMV)) && e.phase != RB_PHASE_LIVE) {
        uint32_t t = e.load;
        if (!t && (kinds & RB_ABORT_FMV)) {
            const char* at = std::strstr(reason, "load=");
            t = at ? uint32_t(std::strtoul(at + 5, nullptr, 10)) : 0;
        }
        if (t && (!e.fork.cap || e.fork.cap > t)) {
            e.fork.cap = t;
            std::fprintf(stderr, "kelvaroth: rb fork cap \xE2\x80\x94 next load must be < %u (%s)\n", t,
                         (kinds & RB_ABORT_FMV) ? "FMV media load" : "baseline mismatch there");
        }
    }
    const RbForkDecision d = rb_fork_decide(&e.fork, fork, e.last_realign_tick);
    if (d.storm) {
        std::fprintf(stderr,
                     "kelvaroth: rb DESYNC \xE2\x80\x94 unrecoverable fork at tick=%u (%u consecutive baseline mismatches: %s) "
                     "\xE2\x80\x94 keep-live, cooldown %u ticks\n",
                     fork, e.fork.streak, reason, d.cooldown);
        if (e.phase != RB_PHASE_LIVE && e.c.epoch) {
            abort_episode(d.cls, 0, reason);
        } else {
            send_abort(d.cls, 0);
        }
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
    AgedWhy aged;
    if (found && rows_aged(tick, aged)) {
        // Older proven snapshots are older still: none is told to the peer.
        std::fprintf(stderr, "kelvaroth: rb realign SKIPPED tick=%u \xE2\x80\x94 %s (%s)\n", tick, aged, reason);
        found = false;
    }
    const RbAbortClass cls = rb_abort_class(kinds, found, &e.mismatch_streak);
    char why[160];
    std::snprintf(why, sizeof why, "%s (live=%u streak=%u class=%u)", reason, rnet_session_sim_tick(s), e.mismatch_streak,
                  cls.cls);
    if (!found) {
        // Keep playing rather than load a state nobody has proven.
        if (kinds & RB_ABORT_BASELINE)
            std::fprintf(stderr, "kelvaroth: rb realign SKIPPED \xE2\x80\x94 no snap below fork cap %u (%s); keep-live\n",
                         e.fork.cap, reason);
        else
            std::fprintf(stderr, "kelvaroth: rb realign SKIPPED \xE2\x80\x94 no proven snap below fork %u (%s); keep-live\n",
                         fork, reason);
        if (e.phase != RB_PHASE_LIVE && e.c.epoch && !e.snap_applied) {
            abort_episode(cls.cls, 0, reason);
        } else {
            send_abort(cls.cls, 0);
        }
        arm_cooldown(cls.cooldown, why);
        return 0;
    }
    if (e.fork.cap && ceiling < fork - 1)
        std::fprintf(stderr, "kelvaroth: rb realign tip below fork cap %u \xE2\x86\x92 %u\n", e.fork.cap, tick);
    // Around video media both peers load this peer's snapshot (a media key frame); a heal asked
    // for the same fork over and over is left to the platform key-frame rules instead.
    uint32_t heal_target = tick;
    if (!rb_media_begin_heal(fork, tick, &heal_target)) return 0;
    const bool media_kf = rb_want_heal_kf(fork, tick) || rb_post_fmv_heal_kf();
    std::fprintf(stderr, "kelvaroth: rb ABORT \xE2\x80\x94 %s (fork=%u realign=%u class=%u)\n", reason, fork, tick, cls.cls);
    send_abort(cls.cls, tick, media_kf ? kRbSyncMediaKf : 0);
    if (!schedule_live_realign(tick, reason, media_kf)) return 0;
    e.last_realign_tick = tick;
    if (cls.cooldown)
        arm_cooldown(cls.cooldown, why);
    else
        clear_cooldown(why);
    return 1;
}

int psx_netplay_rb_ignore_peer_frame_commit(uint32_t sim, uint32_t peer_core) {
    const RbeHashConfirm* hc = e.b.hash_confirm;
    if (!hc) return 0;
    const bool active = e.phase == RB_PHASE_REPLAY || e.phase == RB_PHASE_VERIFY ||
                        (e.phase == RB_PHASE_TIPHOLD && !e.post.matched);
    uint32_t local = 0;
    const int have = rbe_hc_local_digest(hc, sim, &local);
    return rb_resim_ignore_peer(rereplay_prime(), active ? 1 : 0, sim, have, local, peer_core);
}

int psx_netplay_rb_abort_resim_core_mismatch(uint32_t sim, uint32_t local_core, uint32_t peer_core) {
    RNetSession* s = session();
    if (!s || !e.ring || !resim_evidence(sim) || psx_netplay_rb_ignore_peer_frame_commit(sim, peer_core)) return 0;
    char reason[96];
    std::snprintf(reason, sizeof reason, "resim core diverge sim=%u local=%08x peer=%08x", sim, local_core, peer_core);
    std::fprintf(stderr, "kelvaroth: rb ABORT \xE2\x80\x94 %s (no false POST commit)\n", reason);
    if (const CPUState* c = cpu()) log_resim_abort_parts(sim, c);
    if (e.rb) rnet_rb_on_post_diverge(e.rb);
    // Without a realignment the replay still ends here (the peer was told) and play goes on;
    // an episode the abort opened itself (a heal) or a realignment it queued stays.
    const uint32_t epoch = e.epoch;
    if (!psx_netplay_rb_abort_realign(sim, reason) && e.phase != RB_PHASE_LIVE && e.epoch == epoch) {
        e.phase = RB_PHASE_LIVE;
        e.snap_applied = false;
        coord_reset();
        controller_close(true);
    }
    return 1;
}

void psx_netplay_rb_media_kf_pump(void) {
    RNetSession* s = session();
    if (!s || !e.ring) return;
    if (e.phase != RB_PHASE_LIVE) rb_media_kf_host_drive(s, int(local_slot()));
    rb_platform_kf_stream_step(e.phase != RB_PHASE_LIVE, rnet_session_state_busy(s), int(local_slot()), int(seats()));
}

int psx_netplay_rb_platform_fork_accepted(uint32_t fork) {
    return fork && rb_media_platform_accepted_fork() == fork ? 1 : 0;
}

void psx_netplay_rb_note_agreed(uint32_t through) {
    const uint32_t fork = e.fork.streak_tick, cap = e.fork.cap;
    if (rb_fork_agreed(&e.fork, through) && cap)
        std::fprintf(stderr, "kelvaroth: rb fork cap cleared (agreed through=%u past fork %u)\n", through, fork);
}

int psx_netplay_rb_on_peer_abort(uint32_t epoch, uint32_t cls, uint32_t realign_tick, uint8_t flags) {
    const RbPeerAbort got{epoch, cls, realign_tick, flags};
    if (!e.ring || rb_peer_abort_repeat(&e.peer_abort_last, &got)) return 0;
    e.peer_abort_last_epoch = epoch;
    e.peer_abort_last = got;
    // The episode it names is over (ours ends through its own path below).
    if (!(e.phase != RB_PHASE_LIVE && e.c.epoch && epoch == e.c.epoch)) rb_epoch_over_note(&e.over, epoch);
    RNetSession* s = session();
    const uint32_t live = s ? rnet_session_sim_tick(s) : 0;
    const bool ours = e.phase != RB_PHASE_LIVE && e.c.epoch && epoch == e.c.epoch;
    const bool applied = ours && e.snap_applied;
    char reason[64];
    std::snprintf(reason, sizeof reason, ours ? "peer abort epoch=%u class=%u" : "peer abort (idle) epoch=%u class=%u", epoch,
                  cls);
    bool queued = false;
    const bool media_kf = (flags & kRbSyncMediaKf) && realign_tick;
    if (media_kf && !rb_media_kf_enabled())
        std::fprintf(stderr, "kelvaroth: rb peer abort MEDIA-KF disabled here \xE2\x80\x94 following with own snapshot\n");
    const uint32_t from = rb_honor_walk_from(realign_tick, e.fork.cap);
    if (media_kf && rb_media_kf_enabled()) {
        // The peer's snapshot of that very tick is loaded, whatever this ring holds.
        std::fprintf(stderr, "kelvaroth: rb peer abort realign follow %u (media key frame)\n", realign_tick);
        queued = schedule_live_realign(realign_tick, reason, true);
    } else if (realign_tick && !from) {
        std::fprintf(stderr, "kelvaroth: rb peer abort realign declined %u \xE2\x80\x94 fork cap %u leaves nothing below\n",
                     realign_tick, e.fork.cap);
    } else if (from) {
        const uint32_t snap = ring_newest_at_or_below(nullptr, from);
        switch (rb_honor_decide(realign_tick, snap, e.agreed_valid, e.agreed_through, applied, live)) {
        case RB_HONOR_ROLLBACK:
            // We took a tip above it as shared that the peer never reached: it goes.
            std::fprintf(stderr,
                         "kelvaroth: rb peer abort realign honor %u (snap=%u, agreed was %u \xE2\x80\x94 unilateral tip rolled "
                         "back)\n",
                         realign_tick, snap, e.agreed_through);
            set_agreed(realign_tick, std::min(snap, realign_tick), e.agreed_proven);
            if (e.rb) rnet_rb_demote_resolved_through(e.rb, realign_tick);
            if (e.b.hash_confirm) rbe_hc_prime_after(e.b.hash_confirm, realign_tick);
            if (e.pin_valid && realign_tick < e.pin_tick) pin_release();
            e.c.matched = false;
            queued = schedule_live_realign(snap, reason);
            break;
        case RB_HONOR_FOLLOW:
            std::fprintf(stderr, "kelvaroth: rb peer abort realign follow %u (snap=%u)\n", realign_tick, snap);
            queued = schedule_live_realign(snap, reason);
            break;
        case RB_HONOR_LIVE_AHEAD:
            std::fprintf(stderr, "kelvaroth: rb peer abort realign live-ahead %u (snap=%u live=%u)\n", realign_tick, snap,
                         live);
            queued = schedule_live_realign(snap, reason);
            break;
        case RB_HONOR_DECLINE:
            if (!snap)
                std::fprintf(stderr, "kelvaroth: rb peer abort realign declined %u \xE2\x80\x94 no snap at or below it\n",
                             realign_tick);
            else
                std::fprintf(stderr, "kelvaroth: rb peer abort realign declined %u \xE2\x80\x94 live=%u not past snap=%u\n",
                             realign_tick, live, snap);
            break;
        }
    }
    if (ours && !queued && e.phase != RB_PHASE_LIVE && e.c.epoch == epoch) {
        if (e.snap_applied) {
            // Our state is rewound already: the replay finishes alone rather than play on from it.
            coord_alone(reason);
        } else {
            // Not echoed: the peer ended it.
            std::fprintf(stderr, "kelvaroth: rb episode ABORT \xE2\x80\x94 %s\n", reason);
            psx_netplay_timesync_on_episode_boundary();
            e.phase = RB_PHASE_LIVE;
            coord_reset();
            controller_close(true);
        }
    }
    const RbCooldownStep step = rb_peer_abort_cooldown(cls, ours, queued, &e.mismatch_streak);
    if (step.clear) clear_cooldown(reason);
    else if (step.arm) arm_cooldown(step.arm, reason);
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

int psx_netplay_rb_fork_kf_episode(uint32_t fork) {
    const bool realigned = e.fork.streak && e.fork.streak_tick == fork;
    return rb_media_fork_kf_episode(fork, psx_netplay_rb_can_load_below(fork), realigned ? 1 : 0);
}

int psx_netplay_rb_resim_diverged_at(uint32_t tick) { return rb_resim_fork_wants_replay(&e.resim, tick); }

uint32_t psx_netplay_rb_commit_limit(uint32_t limit) {
    // Ticks from the mismatch on hold digests of inputs that are about to be replayed.
    if (e.phase == RB_PHASE_BASELINE) {
        // A follower learns the peer's rows only now: ticks after the load may rest on guesses.
        const uint32_t first = e.c.epoch ? e.load + 1 : e.mismatch;
        limit = first ? std::min(limit, first - 1) : 0;
    }
    if (e.pend && e.pend_mismatch) limit = std::min(limit, e.pend_mismatch - 1);
    // Live ticks past a held tip that owes a re-replay are played again before they count.
    if (e.phase == RB_PHASE_TIPHOLD && e.rr.pending) limit = std::min(limit, e.rr.from ? e.rr.from : e.c.target);
    return limit;
}

namespace {

// 1 when every other seat's sealed row of a shared replayed tick is known for real (the peer's
// row, or its real input); rows the history has learnt since the seal are taken first. Our own
// rows past the local tip are made by the replay itself.
bool rb_arm_rows_ready(uint32_t tick) {
    if (!e.rb || !e.c.on || !e.c.epoch || !rnet_rb_inputs_sealed(e.rb) || !rnet_rb_tick_in_sealed_span(e.rb, tick))
        return true;
    for (uint32_t seat = 0; seat < seats(); ++seat) {
        if (seat == local_slot() || rnet_rb_seat_row_authoritative(e.rb, seat, tick)) continue;
        rnet_rb_resign_slot_range(e.rb, seat, tick, tick);
        if (rnet_rb_seat_row_authoritative(e.rb, seat, tick)) continue;
        const uint64_t now = rbe_mono_ms();
        if (e.arm_wait_tick != tick + 1) {
            e.arm_wait_tick = tick + 1;
            e.arm_wait_t0 = std::max<uint64_t>(now, 1);
            std::fprintf(stderr,
                         "kelvaroth: rb arm wait rows sim=%u slot=%d (seat row not authoritative \xE2\x80\x94 waiting for peer seals)\n",
                         tick, int(seat));
        }
        if (now >= e.arm_wait_t0 && now - e.arm_wait_t0 >= 5000) {
            coord_alone("replay stall (peer seal rows missing)");
            return true;
        }
        return false;
    }
    return true;
}

// Test hook: the first replay stops admitting N ticks past its load, as a guest that never comes
// back to its frame end would.
bool test_replay_stall(uint32_t sim) {
    static int64_t at = -2;
    static uint64_t held = 0;  // the held replay (its start time)
    static bool spent = false;
    if (at == -2) {
        const char* v = kv::switch_text(kv::Switch::TestRbReplayStall);
        at = v && v[0] ? int64_t(std::strtoul(v, nullptr, 10)) : -1;
    }
    if (at < 0 || spent) return false;
    if (held && held != e.replay_t0_ms) {
        spent = true;
        return false;
    }
    if (sim != e.load + 1 + uint32_t(at)) return false;
    if (!held) {
        held = e.replay_t0_ms ? e.replay_t0_ms : 1;
        std::fprintf(stderr, "kelvaroth: rb test replay stall sim=%u (admission held)\n", sim);
    }
    return true;
}

// Both peers replay a shared tick with the other seats' sealed inputs, whatever the history holds.
void arm_replay_tick(uint32_t tick) {
    if (e.b.publish_hist) e.b.publish_hist(tick);
    if (e.rb && e.b.apply_frame_slot && e.c.on && e.c.epoch && rnet_rb_tick_in_sealed_span(e.rb, tick)) {
        for (uint32_t seat = 0; seat < seats(); ++seat) {
            RbeInputFrame f{};
            if (seat != local_slot() && rnet_rb_get_sealed_frame(e.rb, seat, tick, &f))
                e.b.apply_frame_slot(int(seat), tick, f.buttons, uint8_t(int(f.stick_x) + 128),
                                     uint8_t(int(f.stick_y) + 128), f.analog);
        }
    }
    std::fprintf(stderr, "kelvaroth: rb arm sim=%u (target=%u)\n", tick, e.target);
    log_resim_tick_audit(tick, "arm");
}

}  // namespace

int psx_netplay_rb_try_admit(void) {
    RNetSession* s = session();
    if (!s || e.phase == RB_PHASE_LIVE) return 0;
    if (e.phase == RB_PHASE_BASELINE) {
        if (!e.snap_applied) {
            if (!load_snapshot()) return 0;
            if (e.c.on) send_baseline();
        }
        // A shared episode replays once both peers hold the same state (a re-replay's load
        // went on to its replay already).
        if (e.phase == RB_PHASE_BASELINE) {
            if (e.c.on) coord_step();
            if (e.phase != RB_PHASE_BASELINE) return 0;
            if (e.c.on && !e.c.ready) return 0;
            start_replay();
        }
    } else if (e.phase == RB_PHASE_TIPHOLD) {
        poll_tip_hold();
        return 0;
    } else if (e.phase == RB_PHASE_VERIFY) {
        verify_step();
        return 0;
    }
    // A loaded machine resumes only once its first tick is admitted: a replay whose rows were
    // not ready at the load arms that tick here, with the resume still pending.
    if (e.phase != RB_PHASE_REPLAY) return 0;
    const uint32_t sim = rnet_session_sim_tick(s);
    static bool s_stall_logged = false;
    if (sim > e.target) {
        // A replay alone whose load is its tip (a realign at the live tick) has nothing to run:
        // it goes live from the loaded state.
        if (!e.c.epoch) {
            e.phase = RB_PHASE_LIVE;
            controller_close(false);
            return 0;
        }
        // The peer waits for our POST of the span: the stall watch ends the episode with both.
        if (!s_stall_logged) {
            s_stall_logged = true;
            std::fprintf(stderr, "kelvaroth: rb try_admit stall sim=%u > target=%u (phase=Replay)\n", sim, e.target);
        }
        return 0;
    }
    if (!rb_arm_rows_ready(sim)) return 0;
    if (test_replay_stall(sim)) return 0;
    s_stall_logged = false;
    e.replay_progress_ms = std::max<uint64_t>(rbe_mono_ms(), 1);
    arm_replay_tick(sim);
    return 1;
}

namespace {
// The loaded address in its canonical form, which becomes the sticky one.
uint32_t take_resume_pc() {
    e.resume_pending = false;
    e.replay_progress_ms = std::max<uint64_t>(rbe_mono_ms(), 1);
    const uint32_t pc = rb_canonical_resume_pc(e.resume_pc);
    if (rb_resume_pc_ok(pc)) e.sticky_pc = pc;
    return pc;
}

// Where the drive and the media stand as the guest resumes; a resume into media arms the CD
// bisect trace, which follows the ticks after it.
void note_resume_media(uint32_t pc) {
    CdromDebugSnapshot cd{};
    cdrom_debug_snapshot(&cd);
    const int depth24 = gpu_display_is_depth24(), mdec = mdec_recently_active(8), xa = cdrom_xa_stream_active();
    const CPUState* c = cpu();
    std::fprintf(stderr,
                 "kelvaroth: rb flush_resume pc=0x%08x depth24=%d mdec_recent=%d media=%d cd_reading=%d read_delay=%d "
                 "xa=%d fmv_pending=%d i_stat=%08x sr=%08x\n",
                 pc, depth24, mdec, rb_fmv_media_active() ? 1 : 0, int(cd.reading), int(cd.read_delay), xa,
                 int(cdrom_fmv_stream_pending()), i_stat, c ? c->cop0[12] : 0u);
    RNetSession* s = session();
    if ((depth24 || mdec || xa || cd.reading) && s && e.b.cd_bisect_arm) e.b.cd_bisect_arm(rnet_session_sim_tick(s), 0);
}
}  // namespace

int psx_netplay_rb_arm_rerun(void) {
    if (!e.resume_pending) return 0;
    e.resume_pc = take_resume_pc();
    gpu_vblank_clear_deferred_present();
    psx_scheduler_resume_at(e.resume_pc);  // no loop runs: the next run starts there
    return 1;
}

void psx_netplay_rb_flush_resume_impl(void) {
    if (!e.resume_pending) return;
    e.resume_pc = take_resume_pc();
    note_resume_media(e.resume_pc);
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
        if (!e.dig0_peer_wait_logged) {
            e.dig0_peer_wait_logged = true;
            std::fprintf(stderr, "kelvaroth: rb boot dig0 wait \xE2\x80\x94 peer dig0 missing (rexmit local=%08x)\n", e.dig0_local);
        }
        resend_dig0();
        return 1;
    }
    if (e.dig0_local != e.dig0_peer) {
        resend_dig0();
        if (!e.dig0_mismatch_logged) {
            e.dig0_mismatch_logged = true;
            std::fprintf(stderr,
                         "kelvaroth: rb boot dig0 MISMATCH local=%08x peer=%08x (hold; rematch BIOS backend / HLE plan?)\n",
                         e.dig0_local, e.dig0_peer);
        }
        return 1;
    }
    e.dig0_rexmit_ms = 0;
    e.dig0_mismatch_logged = e.dig0_wait_logged = e.dig0_peer_wait_logged = false;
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
int psx_netplay_rb_is_resimulating(void) {
    return e.phase == RB_PHASE_BASELINE || e.phase == RB_PHASE_REPLAY || e.phase == RB_PHASE_VERIFY;
}
int psx_netplay_rb_load_pending(void) { return e.resume_pending || e.phase == RB_PHASE_BASELINE; }
uint32_t psx_netplay_rb_phase(void) { return e.phase; }
uint32_t psx_netplay_rb_snap_count(void) { return rbe_snap_ring_count(e.ring); }
uint32_t psx_netplay_rb_episode_target(void) { return e.phase != RB_PHASE_LIVE ? e.target : 0; }
uint32_t psx_netplay_rb_confirmed_remaining(void) {
    RNetSession* s = session();
    if (!s || e.phase == RB_PHASE_LIVE) return 0;
    const uint32_t sim = rnet_session_sim_tick(s);
    const uint32_t f = psx_netplay_rb_confirmed_frontier(sim + 1);
    const uint32_t ahead = f != 0xFFFFFFFFu && f > sim ? f - sim : 0;
    return std::min(ahead, e.target > sim ? e.target - sim : 0u);
}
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
