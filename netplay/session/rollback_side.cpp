// The session driver's side of rollback play: admission with invented remote inputs, the
// reconciliation of confirmed wire inputs against invented history rows (which decides
// between recording a correction and asking the engine to rewind), the per-tick state digests
// the peers exchange and compare, and the pads of replayed ticks.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/crc32.h"
#include "config/switches.h"
#include "netplay/rollback/rb_engine.h"
#include "netplay/rollback/rb_fork.h"
#include "netplay/rollback/rb_media.h"
#include "netplay/rollback/rb_wire.h"
#include "netplay/rollback/rbe_digest.h"
#include "netplay/rollback/rbe_history.h"
#include "netplay/rollback/rbe_sched.h"
#include "netplay/rollback/rnet_input_contract.h"
#include "netplay/session/netplay.h"
#include "netplay/session/np_state.h"
#include "netplay/session/rollback_side.h"
#include "runtime/core/clock.h"
#include "runtime/core/devices.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/spu.h"

namespace {

// One seat's input as a tick was played with it (`set` 0: that seat's pad was not applied).
struct PlayedRow {
    uint16_t buttons;
    int8_t stick_x, stick_y;
    uint8_t set;
};

struct CommitEntry {
    uint32_t tick;
    CoreDigestParts parts;
    // Every 32nd tick only (else 0): the devices a divergence report names.
    uint32_t av, cd, spu, mdec, aux;
    uint8_t valid;
    // The seats' inputs the tick was played with (`played` 0: not known).
    uint8_t played;
    PlayedRow rows[RBE_MAX_SEATS];
};

// The inputs a tick is being played with, as they reach the pads.
struct PlayedTick {
    uint32_t tick;
    uint8_t valid;
    PlayedRow rows[RBE_MAX_SEATS];
};

struct RbSide {
    RbeInputHistory ih;
    RbeHashConfirm hc;
    CommitEntry commits[RBE_WINDOW];
    PlayedTick played[RBE_WINDOW];
    uint32_t commit_next;  // the next tick whose digest goes to the peer
    bool diverge_logged;
    int64_t fork_tick;
    uint32_t fork_first, fork_last_attempt;
    bool fork_tried;
    uint32_t last_live_dig;
    uint32_t last_heal;
    // The fork of the last realignment, until both peers agree past it again.
    int64_t realign_fork;
    bool ram_flipped;
    uint64_t resend_ms;  // the last resend of the newest digests
    // A completed-tick correction that came while rewinds were suppressed.
    bool deferred_valid, deferred_logged;
    uint32_t deferred_tick;
    int deferred_slot;
    RbStats stats;
};
RbSide r;
int s_hc_silent = -1;
int64_t s_flip_tick = -2;
int64_t s_ram_flip_tick = -2;
bool s_ram_flip_sticky = false;  // "N+": every run of tick N, replays too (a fault no reload mends)
int64_t s_resim_flip_tick = -2;
bool s_digest_flip_done = false;

RNetSession* sess() { return g_np.session; }

bool hc_silent() {
    if (s_hc_silent < 0) {
        const char* v = kv::switch_text(kv::Switch::RbHcSilent);
        s_hc_silent = v && v[0] == '0' && !v[1] ? 0 : 1;
        std::fprintf(stderr,
                     "kelvaroth: rb hc-silent promote %s (button mispredict + hash_confirm through tick → hist only; "
                     "PSX_RB_HC_SILENT=0 disables)\n",
                     s_hc_silent ? "ON" : "OFF");
    }
    return s_hc_silent != 0;
}

// The digest as it leaves this peer (a test can alter one tick's).
uint32_t wire_digest(uint32_t tick, uint32_t core) {
    if (s_flip_tick == -2) {
        const char* v = kv::switch_text(kv::Switch::TestRbDigestFlip);
        s_flip_tick = v && v[0] ? int64_t(std::strtoul(v, nullptr, 10)) : -1;
    }
    return !s_digest_flip_done && s_flip_tick >= 0 && uint32_t(s_flip_tick) == tick ? core ^ 0x5A5A5A5Au : core;
}

// A test fault: one RAM byte of this peer flipped at a live tick, once (or at every run of it).
void maybe_flip_ram(uint32_t tick) {
    if (s_ram_flip_tick == -2) {
        const char* v = kv::switch_text(kv::Switch::TestRbRamFlip);
        char* end = nullptr;
        s_ram_flip_tick = v && v[0] ? int64_t(std::strtoul(v, &end, 10)) : -1;
        s_ram_flip_sticky = end && *end == '+';
    }
    if (s_resim_flip_tick == -2) {
        const char* v = kv::switch_text(kv::Switch::TestRbResimFlip);
        s_resim_flip_tick = v && v[0] ? int64_t(std::strtoul(v, nullptr, 10)) : -1;
    }
    // A replay that never reproduces the live run, however often it is loaded again.
    const bool resim = s_resim_flip_tick >= 0 && uint32_t(s_resim_flip_tick) == tick && psx_netplay_rb_is_resimulating();
    if (!resim) {
        if (s_ram_flip_tick < 0 || uint32_t(s_ram_flip_tick) != tick) return;
        if (!s_ram_flip_sticky && (r.ram_flipped || psx_netplay_rb_active())) return;
    }
    uint8_t* ram = memory_get_ram_ptr();
    if (!ram) return;
    if (!resim) r.ram_flipped = true;
    ram[0x1F0000] ^= 0xFF;
    std::fprintf(stderr, "kelvaroth: rb test RAM flip tick=%u addr=0x001f0000%s\n", tick, resim ? " (replay)" : "");
}

// After a load both peers share (a realignment, a media key frame) at `tick` every digest
// above it is sent again.
void on_key_frame(uint32_t tick) {
    r.commit_next = tick + 1;
    r.diverge_logged = false;
    r.fork_tick = -1;
    r.fork_tried = false;
    s_digest_flip_done = true;
}

// Digests above an episode's load are of the timeline its replay rewrites (ticks played with a
// guess, or the peer's from before its own load): they are made, noted and sent again.
void on_episode_load(uint32_t tick, int shared) {
    if (r.commit_next > tick + 1) r.commit_next = tick + 1;
    rbe_hc_forget_above(&r.hc, tick, shared);
}

void on_realign(uint32_t tick) {
    // The engine's own forks (baselines, replayed ticks) never reached the digests' watch.
    const int64_t fork = rb_realign_watch_fork(r.fork_tick, psx_netplay_rb_fork_watch_tick());
    if (fork >= 0) r.realign_fork = fork;
    on_key_frame(tick);
    ++r.stats.realigns;
}

void fork_recovery_clear() {
    r.fork_tick = -1;
    r.fork_first = r.fork_last_attempt = 0;
    r.fork_tried = false;
}

RbeInputFrame frame_from_pad(const PsxNetPad& pad, uint32_t tick, int predicted) {
    RbeInputFrame f{};
    f.tick = tick;
    f.buttons = pad.buttons;
    f.stick_x = int8_t(int(pad.sticks[0]) - 128);
    f.stick_y = int8_t(int(pad.sticks[1]) - 128);
    f.analog = pad.analog ? 1 : 0;
    f.present = 1;
    f.predicted = predicted ? 1 : 0;
    return f;
}

PsxNetPad pad_from_frame(const RbeInputFrame& f) {
    PsxNetPad p = np_neutral_pad();
    if (!f.present) {
        p.analog = 0;
        return p;
    }
    p.buttons = f.buttons;
    p.sticks[0] = uint8_t(int(f.stick_x) + 128);
    p.sticks[1] = uint8_t(int(f.stick_y) + 128);
    p.analog = f.analog;
    return p;
}

// Records the pad a seat plays a tick with, beside applying it.
void play_pad(int seat, uint32_t tick, const PsxNetPad& pad) {
    apply_pad_slot(seat, &pad);
    if (seat < 0 || seat >= int(RBE_MAX_SEATS)) return;
    PlayedTick& p = r.played[tick % RBE_WINDOW];
    if (!p.valid || p.tick != tick) {
        p = PlayedTick{};
        p.tick = tick;
        p.valid = 1;
    }
    const RbeInputFrame f = frame_from_pad(pad, tick, 0);
    p.rows[seat] = PlayedRow{f.buttons, f.stick_x, f.stick_y, 1};
}

// The session's only way to the scheduler: these forward with the same arguments.
uint32_t np_sched_wire_for_sim(uint32_t sim) { return rbe_sched_wire_for_sim(sim); }
void np_sched_sync_delay_from_session() { rbe_sched_sync_delay_from_session(); }
int np_sched_pre_admit(uint32_t sim, uint32_t wire, const RNetSessionStats* stats) {
    return rbe_sched_pre_admit(sim, wire, stats);
}
int np_sched_on_remote_miss(int seat, uint32_t sim, uint32_t wire, const RNetSessionStats* stats, int plim,
                            const char** why) {
    return rbe_sched_on_remote_miss(seat, sim, wire, stats, plim, why);
}
void np_sched_note_remote_hit() { rbe_sched_note_remote_hit(); }
void np_sched_post_admit(int invented_any) { rbe_sched_post_admit(invented_any); }
void np_sched_note_mispredict(uint32_t age) { rbe_sched_note_mispredict(age); }
void np_sched_set_admit_stall(const char* text) { rbe_sched_set_admit_stall(text); }

// A seat's confirmed row of a tick from the session (this peer's own or a remote one).
bool wire_row(int seat, uint32_t tick, RbeInputFrame* out) {
    RNetInput in{};
    const uint32_t w = np_sched_wire_for_sim(tick);
    const int ok = seat == g_np.local_slot ? rnet_session_peek_input(sess(), seat, w, &in)
                                           : rnet_session_peek_remote_input(sess(), seat, w, &in);
    if (!ok || !in.valid) return false;  // a short entry (the delay prefix) is the neutral pad
    *out = frame_from_pad(np_pad_from_input(&in), tick, 0);
    return true;
}

bool rows_confirmed(uint32_t tick) {
    for (int seat = 0; seat < g_np.seats; ++seat) {
        RbeInputFrame f{};
        if (!rbe_ih_get(&r.ih, seat, tick, &f) || f.predicted) return false;
    }
    return true;
}

bool same_input(const RbeInputFrame& a, const RbeInputFrame& b) {
    return a.buttons == b.buttons && a.stick_x == b.stick_x && a.stick_y == b.stick_y;
}

int promote_gate(void* user, const RNetContractFrame* predicted) {
    const RbeHashConfirm* hc = static_cast<const RbeHashConfirm*>(user);
    return predicted && rbe_hc_confirm_through(hc, predicted->tick) ? 1 : 0;
}

void publish_hist(uint32_t tick) {
    force_session_pads_connected();
    const int n = std::min(g_np.seats, 3);
    for (int seat = 0; seat < n; ++seat) {
        RbeInputFrame f{};
        if (seat != g_np.local_slot) {
            // A replayed tick takes the confirmed row now known, else a fresh prediction from
            // the corrected history.
            RbeInputFrame w{};
            if (wire_row(seat, tick, &w))
                rbe_ih_promote(&r.ih, seat, &w);
            else if (!rbe_ih_get(&r.ih, seat, tick, &f) || f.predicted)
                rbe_ih_invent_hold_last(&r.ih, seat, tick, nullptr);
        } else if (!rbe_ih_get(&r.ih, seat, tick, &f)) {
            RbeInputFrame w{};
            if (wire_row(seat, tick, &w)) rbe_ih_put(&r.ih, seat, &w);
        }
        if (!rbe_ih_get(&r.ih, seat, tick, &f)) continue;
        play_pad(seat, tick, pad_from_frame(f));
    }
}

void apply_frame_slot(int seat, uint32_t tick, uint16_t buttons, uint8_t sx, uint8_t sy, int analog) {
    force_session_pads_connected();
    PsxNetPad pad = np_neutral_pad();
    pad.buttons = buttons;
    pad.sticks[0] = sx;
    pad.sticks[1] = sy;
    pad.analog = analog ? 1 : 0;
    play_pad(seat, tick, pad);
}

// The scheduler's view of the rollback engine and the media rules.
uint32_t np_gate_now_ms(void*) { return uint32_t(rbe_mono_ms()); }
uint32_t np_gate_rtt_ms(void*) { return psx_netplay_rb_rtt_ms(); }
int np_gate_episode_active(void*) { return psx_netplay_rb_active(); }
int np_gate_tip_holding(void*) { return psx_netplay_rb_tip_holding(); }
int np_gate_lockstep_no_invent(void*) { return psx_netplay_rb_lockstep_no_invent(); }
const char* np_gate_lockstep_stall_tag(void*) { return rb_fmv_lockstep_stall_tag(); }
int np_gate_media_active(void*) { return psx_netplay_rb_fmv_media_active(); }
int np_gate_desync_hold(void*) { return psx_netplay_rb_fmv_desync_hold(); }
uint32_t np_gate_episode_count(void*) { return psx_netplay_rb_episodes_committed(); }
uint64_t np_gate_replay_ticks_total(void*) { return psx_netplay_rb_replay_ticks_total(); }

// Tick 0 runs first: the ticks after it wait until both peers' tick-0 digests agree.
int np_gate_pre_admit_hold(void*, uint32_t sim, uint32_t, const char** reason) {
    if (sim == 0 || psx_netplay_rb_active() || !psx_netplay_rb_boot_dig0_gate()) return 0;
    if (reason) *reason = "boot_dig0_wait";
    return 1;
}

// Binds the scheduler to this session's delay, prediction and seat (null: unbinds).
void np_sched_bind(NpState* np) {
    if (!np) {
        rbe_sched_bind(nullptr);
        return;
    }
    RbeSchedBinding sb{};
    sb.session = &np->session;
    sb.delay = &np->delay;
    sb.prediction = &np->prediction;
    sb.local_slot = &np->local_slot;
    sb.relay_forced = np->force_input_relay ? 1u : 0u;
    sb.gates = RbeSchedGates{np_gate_now_ms,         np_gate_rtt_ms,          np_gate_episode_active,
                             np_gate_tip_holding,    np_gate_lockstep_no_invent, np_gate_lockstep_stall_tag,
                             np_gate_media_active,   np_gate_desync_hold,     np_gate_pre_admit_hold,
                             np_gate_episode_count,  np_gate_replay_ticks_total};
    rbe_sched_bind(&sb);
}

// A tick played with a guess that its confirmed rows now contradict: its digest is of a state
// the replay that is on its way rewrites, so it must not be compared. With no replay coming
// (a correction taken without one) the state stands and its digest goes as it is.
bool replay_owed(const CommitEntry& c) {
    if (!c.played) return false;
    bool differs = false;
    for (int seat = 0; seat < g_np.seats && seat < int(RBE_MAX_SEATS) && !differs; ++seat) {
        RbeInputFrame f{};
        if (!c.rows[seat].set || !rbe_ih_get(&r.ih, seat, c.tick, &f)) continue;
        differs = f.buttons != c.rows[seat].buttons || f.stick_x != c.rows[seat].stick_x || f.stick_y != c.rows[seat].stick_y;
    }
    if (!differs) return false;
    // A deferred rewind is not waited for: it may be refused for as long as its tick is not
    // confirmed, and a digest held back for it would keep the confirmation from ever coming.
    return psx_netplay_rb_active() || psx_netplay_rb_load_pending();
}

// Sends the digests of finished ticks whose every input is confirmed, in order, through
// `limit`; the newest few are sent again (datagrams get lost).
void send_commits(uint32_t limit) {
    RNetSession* s = sess();
    if (!s) return;
    limit = psx_netplay_rb_commit_limit(limit);
    while (r.commit_next <= limit) {
        const CommitEntry& c = r.commits[r.commit_next % RBE_WINDOW];
        if (!c.valid || c.tick != r.commit_next || !rows_confirmed(r.commit_next) || replay_owed(c)) break;
        // Only a digest of confirmed inputs is compared: one of predicted inputs may be replayed.
        rbe_hc_note_local(&r.hc, c.tick, c.parts.core);
        rnet_session_send_rb_frame_commit(s, c.tick, wire_digest(c.tick, c.parts.core));
        ++r.commit_next;
    }
    // The newest few go again, paced: a peer waiting at its barrier pumps a thousand times a
    // second, and a resend on every call floods the link.
    const uint64_t now = rbe_mono_ms();
    if (r.resend_ms && now >= r.resend_ms && now - r.resend_ms < 16) return;
    r.resend_ms = now ? now : 1;
    const uint32_t resolved = rbe_hc_resolved_through(&r.hc);
    uint32_t from = r.commit_next > 8 ? r.commit_next - 8 : 0;
    if (r.hc.primed) from = std::max(from, resolved + 1);
    // Nothing above the limit goes again either: a digest an episode is about to replay is stale.
    for (uint32_t t = from; t < r.commit_next && t <= limit; ++t) {
        const CommitEntry& c = r.commits[t % RBE_WINDOW];
        if (c.valid && c.tick == t) rnet_session_send_rb_frame_commit(s, t, wire_digest(t, c.parts.core));
    }
    // The peer lacks an older one (lost on the way): its confirmation waits on it.
    const uint32_t peer = psx_netplay_rb_peer_resolved();
    if (peer + 8 < from && peer + 1 < r.commit_next) {
        for (uint32_t t = peer + 1; t < from && t <= peer + 16 && t <= limit; ++t) {
            const CommitEntry& c = r.commits[t % RBE_WINDOW];
            if (c.valid && c.tick == t) rnet_session_send_rb_frame_commit(s, t, wire_digest(t, c.parts.core));
        }
    }
}

uint32_t resume_hint() {
    const uint32_t irq = psx_compiled_irq_resume_pc();
    if (irq && psx_is_dispatchable(irq)) return irq;
    const uint32_t check = psx_last_irq_check_pc();
    if (check && psx_is_dispatchable(check)) return check;
    return g_np.cpu ? g_np.cpu->pc : 0;
}

}  // namespace

const char* np_sched_admit_stall_tag() { return rbe_sched_admit_stall_tag(); }

namespace {

// The digests, commits, forks and deferred rewind of a timeline that is over.
void forget_timeline() {
    rbe_hc_reset(&r.hc);
    std::memset(r.commits, 0, sizeof r.commits);
    std::memset(r.played, 0, sizeof r.played);
    r.commit_next = 0;
    r.resend_ms = 0;
    r.diverge_logged = false;
    r.realign_fork = -1;
    fork_recovery_clear();
    r.deferred_valid = r.deferred_logged = false;
    r.deferred_tick = 0;
    r.deferred_slot = 0;
}

}  // namespace

void np_rb_on_load_sync() {
    // The session's ticks start again at 0: digests, commits and forks of the run before the
    // load belong to another timeline, and a primed watermark would never be reached again.
    forget_timeline();
    // Rows of the old timeline carry the same tick numbers as the new one's.
    rbe_ih_reset(&r.ih, g_np.seats);
    if (g_np.rollback) {
        std::fprintf(stderr, "kelvaroth: rb hash_confirm reset (netplay load sync)\n");
        psx_netplay_rb_restart_timeline();
    }
}

int np_rb_bind_and_start() {
    r = RbSide{};
    r.fork_tick = -1;
    r.realign_fork = -1;
    s_digest_flip_done = false;
    rbe_ih_reset(&r.ih, g_np.seats);
    rbe_hc_reset(&r.hc);
    np_sched_bind(&g_np);
    PsxNetplayRbBinding b{};
    b.session = &g_np.session;
    b.cpu = &g_np.cpu;
    b.input_history = &r.ih;
    b.hash_confirm = &r.hc;
    b.bios_checksum = &g_np.saved_integrity[0];
    b.entry_pc = &g_np.saved_integrity[1];
    b.seat_count = &g_np.seats;
    b.local_slot = &g_np.local_slot;
    b.input_delay = &g_np.delay;
    b.publish_hist = publish_hist;
    b.apply_frame_slot = apply_frame_slot;
    b.on_realign = on_realign;
    b.fork_recovery_clear = fork_recovery_clear;
    b.fork_recovery_restart = psx_netplay_hc_fork_recovery_restart;
    b.clear_lazy_miss = g_np_host.clear_lazy_miss;
    b.on_key_frame = on_key_frame;
    b.on_episode_load = on_episode_load;
    b.cd_bisect_arm = psx_netplay_cd_bisect_arm;
    psx_netplay_rb_bind(&b);
    return psx_netplay_rb_start();
}

void np_rb_shutdown() {
    if (g_np.rollback && (r.stats.mispredicts || psx_netplay_rb_replay_ticks_total()))
        std::fprintf(stderr,
                     "kelvaroth: rb match summary episodes=%u replayed=%llu mispredicts=%u invented=%u refused=%u "
                     "divergences=%u realigns=%u stall_ms=%llu stall_max_ms=%u\n",
                     psx_netplay_rb_episodes_committed(), (unsigned long long)psx_netplay_rb_replay_ticks_total(),
                     r.stats.mispredicts, r.stats.invented, r.stats.rewinds_refused, r.stats.divergences, r.stats.realigns,
                     (unsigned long long)r.stats.stall_ms, r.stats.stall_max_ms);
    psx_netplay_rb_shutdown();
    psx_netplay_rb_bind(nullptr);
    np_sched_bind(nullptr);
    r = RbSide{};
    r.fork_tick = -1;
}

namespace {

// Why live admission of `t` waits while the tip is held (null: it may go on).
const char* tip_hold_admit_gate(uint32_t t) {
    RbHoldAdmitView v{};
    v.rereplay_pending = psx_netplay_rb_tip_hold_rereplay_pending() != 0;
    v.rereplay_from = psx_netplay_rb_tip_hold_rereplay_from();
    v.t = t;
    v.target = psx_netplay_rb_episode_target();
    v.slack = psx_netplay_rb_tip_hold_invent_slack();
    for (int seat = 0; seat < g_np.seats && seat < int(RBE_MAX_SEATS); ++seat) {
        RbeInputFrame f{};
        if (wire_row(seat, t, &f)) {
            v.button_down = v.button_down || f.buttons != 0xFFFF;
        } else if (seat != g_np.local_slot) {
            v.remote_missing = true;
        } else if (g_np.staged_valid) {
            v.button_down = v.button_down || g_np.staged_pad.buttons != 0xFFFF;
        }
    }
    return rb_wire_tip_hold_admit(&v);
}

}  // namespace

int np_try_admit_rollback() {
    RNetSession* s = sess();
    const uint32_t t = rnet_session_sim_tick(s);
    np_sched_sync_delay_from_session();
    if (!rnet_session_prepare_local_tip(s, t)) {
        np_sched_set_admit_stall("prepare_tip");
        return 0;
    }
    const uint32_t w = np_sched_wire_for_sim(t);
    const int plim = std::clamp(g_np.prediction, 2, 16);
    RNetSessionStats st{};
    rnet_session_get_stats(s, &st);
    if (np_sched_pre_admit(t, w, &st)) return 0;
    if (psx_netplay_rb_tip_holding()) {
        if (const char* why = tip_hold_admit_gate(t)) {
            np_sched_set_admit_stall(why);
            return 0;
        }
    }
    RbeInputFrame rows[RBE_MAX_SEATS]{};
    bool invented_any = false;
    for (int seat = 0; seat < g_np.seats && seat < int(RBE_MAX_SEATS); ++seat) {
        if (seat == g_np.local_slot) {
            if (!wire_row(seat, t, &rows[seat])) {
                PsxNetPad pad = g_np.staged_valid ? g_np.staged_pad : np_neutral_pad();
                if (!g_np.staged_valid) pad.analog = 0;
                psx_netplay_normalize_pad(&pad);
                rows[seat] = frame_from_pad(pad, t, 0);
            }
            continue;
        }
        if (wire_row(seat, t, &rows[seat])) {
            np_sched_note_remote_hit();
            continue;
        }
        const char* why = nullptr;
        if (np_sched_on_remote_miss(seat, t, w, &st, plim, &why)) return 0;
        rbe_ih_invent_hold_last(&r.ih, seat, t, &rows[seat]);
        invented_any = true;
        ++r.stats.invented;
        if (np_pad_diag_enabled() && seat <= 1) {
            RbeInputFrame prev{};
            const uint16_t old = t && rbe_ih_get(&r.ih, seat, t - 1, &prev) ? prev.buttons : 0xFFFF;
            np_pad_log_edge("invent", seat, t, old, rows[seat].buttons);
        }
    }
    for (int seat = 0; seat < g_np.seats && seat < int(RBE_MAX_SEATS); ++seat)
        if (!rows[seat].predicted) rbe_ih_put(&r.ih, seat, &rows[seat]);
    np_sched_post_admit(invented_any ? 1 : 0);
    force_session_pads_connected();
    for (int seat = 0; seat < std::min(g_np.seats, 3); ++seat) play_pad(seat, t, pad_from_frame(rows[seat]));
    g_np.admitted = 1;
    return 1;
}

// One tick while a load barrier runs. The load lands inside a tick whose number differs
// between the peers, and the rest of that tick runs on after it: until the load is applied
// every seat takes the idle pad, so both machines run that rest alike.
int np_try_admit_load_barrier_rb() {
    RNetSession* s = sess();
    np_sched_set_admit_stall("load_barrier_rb");
    const uint32_t t = rnet_session_sim_tick(s);
    if (!rnet_session_prepare_local_tip(s, t)) {
        np_sched_set_admit_stall("load_barrier_prepare_tip");
        force_session_pads_connected();
        return 0;
    }
    const bool applying = g_np.barrier_state == 9;
    RbeInputFrame rows[RBE_MAX_SEATS]{};
    for (int seat = 0; seat < g_np.seats && seat < int(RBE_MAX_SEATS); ++seat) {
        // The peer primed its first rows after the load with the idle digital pad, and its copy
        // of this tick can be lost to this side's resync (it came before it, of the new
        // generation; later bundles start past it): the row is known without it.
        if (applying || !wire_row(seat, t, &rows[seat])) {
            PsxNetPad pad = np_neutral_pad();
            pad.analog = 0;
            psx_netplay_normalize_pad(&pad);
            rows[seat] = frame_from_pad(pad, t, 0);
        }
        rbe_ih_put(&r.ih, seat, &rows[seat]);
    }
    force_session_pads_connected();
    for (int seat = 0; seat < std::min(g_np.seats, 3); ++seat) play_pad(seat, t, pad_from_frame(rows[seat]));
    g_np.admitted = 1;
    np_sched_set_admit_stall(nullptr);
    return 1;
}

namespace {

// Later invented rows that still hold what a correction let go of take the corrected frame;
// they stay invented, so the wire still checks them when their real rows come. Without a replay
// (`replayed` 0) only ticks not played yet are touched: a played tick's row must keep the guess
// it was played with, or its own mispredict would never show.
void np_scrub_ahead_predicted(int seat, uint32_t edge, const RbeInputFrame& frame, bool replayed) {
    RNetSession* s = sess();
    if (!s) return;
    const uint32_t t = rnet_session_sim_tick(s);
    const int held = psx_netplay_rb_tip_holding();
    const uint32_t end =
        rb_wire_scrub_end(t, held, held ? psx_netplay_rb_episode_target() : 0, held ? psx_netplay_rb_tip_runway() : 0);
    const uint32_t unplayed = g_np.admitted ? t + 1 : t;
    uint32_t n = 0;
    for (uint32_t k = replayed ? edge + 1 : std::max(edge + 1, unplayed); k > edge && k <= end && k - edge <= RBE_WINDOW - 1;
         ++k) {
        RbeInputFrame f{};
        if (!rbe_ih_get(&r.ih, seat, k, &f) || !f.predicted || same_input(f, frame)) continue;
        RbeInputFrame c = frame;
        c.tick = k;
        c.present = 1;
        c.predicted = 1;
        rbe_ih_put(&r.ih, seat, &c);
        ++n;
    }
    if (!n) return;
    r.stats.scrubbed += n;
    std::fprintf(stderr, "kelvaroth: rb scrub-ahead release slot=%d from=%u end=%u sim=%u n=%u btn=%04x\n", seat, edge + 1,
                 end, t, n, frame.buttons);
}

// One kind of history-only correction of this pump, for its log line.
struct WireCount {
    uint32_t n, first_t;
    int slot;
    uint16_t pub, wire;
    const char* reason;
    void note(uint32_t t, int seat, const RbeInputFrame& inv, const RbeInputFrame& w, const char* why) {
        if (!n++) {
            first_t = t;
            slot = seat;
            pub = inv.buttons;
            wire = w.buttons;
            reason = why;
        }
    }
};

// The wire lines go at most once per tick; similar pumps of the same tick are only counted.
uint32_t s_wire_log_tick = 0xFFFFFFFFu;
uint32_t s_wire_log_suppressed = 0;

bool wire_log_turn(uint32_t t) {
    if (t == s_wire_log_tick) {
        ++s_wire_log_suppressed;
        return false;
    }
    s_wire_log_tick = t;
    if (s_wire_log_suppressed)
        std::fprintf(stderr, "kelvaroth: rb wire diag (+%u similar pumps suppressed)\n", s_wire_log_suppressed);
    s_wire_log_suppressed = 0;
    return true;
}

// A completed-tick correction that came while rewinds were suppressed: replayed later.
void try_deferred_rewind(bool suppressed, bool fmv_defer) {
    if (!r.deferred_valid || suppressed || fmv_defer || g_np.wire_rewind_busy) return;
    if (rbe_hc_confirm_through(&r.hc, r.deferred_tick)) {
        r.deferred_valid = false;  // both peers' digests agree through it: nothing to mend
        return;
    }
    if (psx_netplay_rb_active() || psx_netplay_rb_load_pending()) return;
    if (!r.deferred_logged) {
        r.deferred_logged = true;
        std::fprintf(stderr,
                     "kelvaroth: rb deferred rewind t=%u slot=%d (completed-tick correction was promote-only in cooldown)\n",
                     r.deferred_tick, r.deferred_slot);
    }
    // Nothing held reaches back to it: the digests' own recovery is left to mend it.
    if (!psx_netplay_rb_can_load_below(r.deferred_tick)) {
        r.deferred_valid = false;
        return;
    }
    g_np.wire_rewind_busy = 1;
    const int opened = psx_netplay_rb_begin_rewind(r.deferred_tick, r.deferred_slot);
    g_np.wire_rewind_busy = 0;
    if (!opened) return;
    g_np.admitted = 0;
    ++r.stats.rewinds;
    ++r.stats.deferred_rewinds;
    r.deferred_valid = false;
}

// The last coalesce line's (tip, edge) and how many identical ones followed it unprinted.
uint32_t s_coalesce_tip = 0, s_coalesce_edge = 0, s_coalesce_repeats = 0;

struct CoalesceSeat {
    int seat;
};
int coalesce_wire(const void* user, uint32_t tick, RbWirePad* out) {
    RbeInputFrame f{};
    if (!wire_row(static_cast<const CoalesceSeat*>(user)->seat, tick, &f)) return 0;
    *out = {f.buttons, f.stick_x, f.stick_y};
    return 1;
}

// While a verified tip is held, a remote seat whose wire input changes a few ticks past the tip
// has its change taken into the held span (or into a fresh episode) at once, before live play
// guesses past it.
void coalesce_tip_hold(uint32_t t) {
    const uint32_t tip = psx_netplay_rb_episode_target(), runway = psx_netplay_rb_tip_runway();
    if (!psx_netplay_rb_tip_holding() || psx_netplay_rb_load_pending() || psx_netplay_rb_is_resimulating() || !runway || !tip)
        return;
    for (int seat = 0; seat < g_np.seats && seat < int(RBE_MAX_SEATS); ++seat) {
        if (seat == g_np.local_slot || !psx_netplay_rb_tip_holding()) continue;
        RbeInputFrame at{};
        if (!rbe_ih_get(&r.ih, seat, tip, &at) || !at.present) continue;
        const CoalesceSeat cs{seat};
        const uint32_t edge = rb_wire_coalesce_edge(tip, runway, {at.buttons, at.stick_x, at.stick_y}, coalesce_wire, &cs);
        if (!edge) continue;
        RbeInputFrame w{};
        for (uint32_t k = tip + 1; k <= edge; ++k)
            if (wire_row(seat, k, &w)) rbe_ih_promote(&r.ih, seat, &w);
        if (rb_wire_release_only(at.buttons, w.buttons)) np_scrub_ahead_predicted(seat, edge, w, false);
        if (tip == s_coalesce_tip && edge == s_coalesce_edge) {
            ++s_coalesce_repeats;
        } else {
            if (s_coalesce_repeats)
                std::fprintf(stderr, "kelvaroth: rb tip-hold coalesce-ahead (suppressed %u repeats)\n", s_coalesce_repeats);
            s_coalesce_repeats = 0;
            s_coalesce_tip = tip;
            s_coalesce_edge = edge;
            std::fprintf(stderr, "kelvaroth: rb tip-hold coalesce-ahead tip=%u edge=%u slot=%d tip_btn=%04x\n", tip, edge, seat,
                         at.buttons);
        }
        if (psx_netplay_rb_tip_extend(edge, seat)) continue;
        // A tick not played yet was guessed nothing: only a played one needs a fresh episode.
        if (edge < t && !g_np.wire_rewind_busy) {
            g_np.wire_rewind_busy = 1;
            const int opened = psx_netplay_rb_begin_rewind(edge, seat);
            g_np.wire_rewind_busy = 0;
            if (opened) {
                g_np.admitted = 0;
                ++r.stats.rewinds;
                continue;
            }
        }
        if (psx_netplay_rb_tip_holding()) psx_netplay_rb_tip_hold_block_quiet(1);
    }
}

}  // namespace

void np_rollback_reconcile_wire() {
    RNetSession* s = sess();
    if (!g_np.rollback || !s || !rnet_session_is_running(s)) return;
    const uint32_t t = rnet_session_sim_tick(s);
    // Rewinds wait out the video-media lockstep; the corrections are recorded meanwhile. An
    // abort's cooldown does not hold them back: a correction only recorded leaves the two games
    // apart for the whole cooldown, longer than the snapshots reach back.
    const char* suppress = psx_netplay_rb_lockstep_no_invent() ? "fmv-lockstep" : nullptr;
    const bool fmv_defer = psx_netplay_rb_fmv_defer_rewind() != 0;
    try_deferred_rewind(suppress != nullptr, fmv_defer);
    RNetInputContractParams params;
    rnet_input_contract_params_init_defaults(&params);
    RNetInputContractHooks hooks{};
    hooks.user = &r.hc;
    hooks.promote_gate = promote_gate;
    WireCount silent{}, no_resim{}, soft{};
    for (int seat = 0; seat < g_np.seats && seat < int(RBE_MAX_SEATS); ++seat) {
        if (seat == g_np.local_slot) continue;
        bool have_rewind = false;
        uint32_t rewind_at = 0;
        RbeInputFrame first_inv{}, first_wire{};
        // The current tick counts only once admitted (a row left from before a rewind is stale).
        const uint32_t end = g_np.admitted ? t : t - 1;
        if (!g_np.admitted && t == 0) continue;
        for (uint32_t i = t > 64 ? t - 64 : 0; i <= end; ++i) {
            RbeInputFrame inv{}, wire{};
            if (!rbe_ih_get(&r.ih, seat, i, &inv) || !inv.predicted) continue;
            if (!wire_row(seat, i, &wire)) continue;
            RbWireView v{};
            v.equal = same_input(inv, wire);
            v.buttons_differ = inv.buttons != wire.buttons;
            v.completed = i < t;
            v.suppressed = suppress != nullptr;
            v.sticks_equal = inv.stick_x == wire.stick_x && inv.stick_y == wire.stick_y;
            v.release_only = rb_wire_release_only(inv.buttons, wire.buttons) != 0;
            v.new_press = (uint16_t(~wire.buttons) & inv.buttons) != 0;
            v.fmv_defer = fmv_defer;
            if (!v.equal && v.completed && v.buttons_differ) {
                v.hc_silent = hc_silent();
                v.hc_confirmed = rbe_hc_confirm_through(&r.hc, i) != 0;
            }
            if (rb_wire_is_mispredict(&v)) {
                np_sched_note_mispredict(t - i);
                ++r.stats.mispredicts;
            }
            // The contract is asked only where its answer decides.
            if (!v.suppressed && rb_wire_decide(&v) != RB_WIRE_PROMOTE_HC_SILENT) {
                RNetContractFrame pc{}, rc{};
                rbe_ih_frame_to_contract(&inv, &pc);
                rbe_ih_frame_to_contract(&wire, &rc);
                v.contract = rnet_input_contract_stick_replace_decide(&pc, &rc, v.completed ? 1 : 0, &params, &hooks);
            }
            if (v.release_only) v.unlock_grace = psx_netplay_rb_fmv_unlock_grace_active() != 0;
            const RbWireAction a = rb_wire_decide(&v);
            rbe_ih_promote(&r.ih, seat, &wire);
            switch (a) {
            case RB_WIRE_PROMOTE_EQUAL:
                ++r.stats.promoted_equal;
                break;
            case RB_WIRE_PROMOTE_HC_SILENT:
                if (v.release_only) np_scrub_ahead_predicted(seat, i, wire, false);
                ++r.stats.promoted_hc_silent;
                silent.note(i, seat, inv, wire, nullptr);
                break;
            case RB_WIRE_PROMOTE_SUPPRESSED:
                if (v.completed && (!r.deferred_valid || i < r.deferred_tick)) {
                    r.deferred_valid = true;
                    r.deferred_tick = i;
                    r.deferred_slot = seat;
                    r.deferred_logged = false;
                }
                ++r.stats.promoted_no_resim;
                no_resim.note(i, seat, inv, wire, suppress);
                break;
            case RB_WIRE_PROMOTE_CONTRACT:
                if (v.release_only) np_scrub_ahead_predicted(seat, i, wire, false);
                ++r.stats.promoted_contract;
                break;
            case RB_WIRE_SOFT_RELEASE:
            case RB_WIRE_SOFT_UNLOCK:
                np_scrub_ahead_predicted(seat, i, wire, false);
                ++r.stats.soft_releases;
                soft.note(i, seat, inv, wire, a == RB_WIRE_SOFT_UNLOCK ? "unlock-grace-release" : nullptr);
                break;
            case RB_WIRE_PROMOTE_FMV_NOPRESS:
                if (v.equal) {
                    ++r.stats.promoted_equal;
                } else {
                    ++r.stats.promoted_no_resim;
                    no_resim.note(i, seat, inv, wire, "fmv-nopress");
                }
                break;
            case RB_WIRE_REWIND:
                // Scrubbed once the rewind's fate is known (only a replay may touch played ticks).
                if (!have_rewind) {
                    have_rewind = true;
                    rewind_at = i;
                    first_inv = inv;
                    first_wire = wire;
                }
                break;
            }
        }
        if (!have_rewind || g_np.wire_rewind_busy) continue;
        g_np.wire_rewind_busy = 1;
        const int opened = psx_netplay_rb_begin_rewind(rewind_at, seat);
        g_np.wire_rewind_busy = 0;
        if (rb_wire_release_only(first_inv.buttons, first_wire.buttons))
            np_scrub_ahead_predicted(seat, rewind_at, first_wire, opened != 0);
        if (opened) {
            // The tick is admitted again once the episode is over.
            g_np.admitted = 0;
            ++r.stats.rewinds;
        } else {
            ++r.stats.rewinds_refused;
            // The held tip must not commit quietly over a correction it could not take.
            if (psx_netplay_rb_tip_holding()) psx_netplay_rb_tip_hold_block_quiet(1);
        }
        std::fprintf(stderr,
                     "kelvaroth: rb wire rewind-request sim=%u t=%u slot=%d pub=%04x wire=%04x \xE2\x86\x92 episode_open=%u "
                     "begin_refused=%u contract_promote=%u\n",
                     t, rewind_at, seat, first_inv.buttons, first_wire.buttons, r.stats.rewinds, r.stats.rewinds_refused,
                     r.stats.promoted_contract);
    }
    coalesce_tip_hold(t);
    if (!silent.n && !no_resim.n && !soft.n) return;
    if (!wire_log_turn(t)) return;
    if (silent.n)
        std::fprintf(stderr,
                     "kelvaroth: rb wire hc-silent-promote sim=%u n=%u first_t=%u slot=%d pub=%04x wire=%04x (digests matched "
                     "through t \xE2\x80\x94 hist only, no resim)\n",
                     t, silent.n, silent.first_t, silent.slot, silent.pub, silent.wire);
    if (no_resim.n)
        std::fprintf(stderr,
                     "kelvaroth: rb wire promote-no-resim sim=%u n=%u reason=%s first_t=%u slot=%d pub=%04x wire=%04x (hist "
                     "ok; sim NOT rolled back \xE2\x80\x94 remote feels rejected)\n",
                     t, no_resim.n, no_resim.reason ? no_resim.reason : "?", no_resim.first_t, no_resim.slot, no_resim.pub,
                     no_resim.wire);
    if (soft.n)
        std::fprintf(stderr,
                     "kelvaroth: rb wire soft-promote release-only sim=%u n=%u first_t=%u slot=%d pub=%04x wire=%04x%s%s\n", t,
                     soft.n, soft.first_t, soft.slot, soft.pub, soft.wire, soft.reason ? " reason=" : "",
                     soft.reason ? soft.reason : "");
}

// Which part of the SPU a live digest difference comes from (registers, voices, the rest).
static bool spu_parts_on() {
    static int on = -1;
    if (on < 0) {
        const char* v = kv::switch_text(kv::Switch::RbSpuParts);
        on = v && std::strcmp(v, "1") == 0 ? 1 : 0;
        if (on) std::fprintf(stderr, "kelvaroth: rb SPU part digests on (PSX_RB_SPU_PARTS=1 \xE2\x80\x94 regs/voices/tail)\n");
    }
    return on == 1;
}

void np_emit_frame_commit(uint32_t t) {
    if (!g_np.cpu || !sess()) return;
    // The machine is settled first, as a snapshot settles it: charged cycles not yet committed
    // and devices not yet run up to now would make a tick's digest depend on whether the tick
    // before it was loaded, snapshotted or just played, while the game sees the same machine.
    psx_cyc_batch_flush();
    psx_devices_service_to_now();
    CPUState copy = *g_np.cpu;
    copy.pc = 0;  // the digest must not depend on where the guest resumes
    CommitEntry& c = r.commits[t % RBE_WINDOW];
    netplay_core_digest_parts(&copy, &c.parts);
    const PlayedTick& p = r.played[t % RBE_WINDOW];
    c.played = p.valid && p.tick == t ? 1 : 0;
    std::memcpy(c.rows, p.rows, sizeof c.rows);
    if (!c.played) std::memset(c.rows, 0, sizeof c.rows);
    c.av = c.cd = c.spu = c.mdec = c.aux = 0;
    if (t % 32 == 0) {
        c.av = netplay_av_digest();
        c.cd = netplay_cdrom_digest();
        c.spu = netplay_spu_digest();
        c.mdec = netplay_mdec_digest();
        const uint32_t pair[2] = {c.spu, c.mdec};
        c.aux = crc32_compute(pair, sizeof pair);
    }
    c.tick = t;
    c.valid = 1;
    if (t == 0) psx_netplay_rb_boot_dig0_note_local(c.parts.core);
    if (t % 32 == 0 && t != r.last_live_dig) {
        r.last_live_dig = t;
        std::fprintf(stderr,
                     "kelvaroth: rb live dig local sim=%u core=%08x cpu=%08x clk=%08x tim=%08x ram=%08x dirty=%08x av=%08x "
                     "cd=%08x spu=%08x mdec=%08x aux=%08x\n",
                     t, c.parts.core, c.parts.cpu, c.parts.clk, c.parts.tim, c.parts.ram, c.parts.dirty, c.av, c.cd, c.spu,
                     c.mdec, c.aux);
        if (spu_parts_on()) {
            SpuPartDigests sp{};
            spu_snapshot_part_digests(&sp);
            std::fprintf(stderr, "kelvaroth: rb spu parts sim=%u regs=%08x voices=%08x tail=%08x\n", t, sp.regs,
                         sp.voices, sp.tail);
        }
    }
    send_commits(t);
    if (rbe_hc_heal_stale_gap(&r.hc)) {
        const uint32_t through = rbe_hc_resolved_through(&r.hc);
        if (through != r.last_heal) {
            r.last_heal = through;
            std::fprintf(stderr, "kelvaroth: rb hash_confirm heal stale gap → resolved=%u\n", through);
        }
    }
}

void np_check_core_diverge() {
    RNetSession* s = sess();
    uint32_t m = 0, local = 0, peer = 0;
    if (!rbe_hc_peek_mismatch(&r.hc, &m, &local, &peer)) {
        r.fork_tick = -1;
        const uint32_t through = rbe_hc_resolved_through(&r.hc);
        if (r.realign_fork >= 0 && r.hc.primed && through >= uint32_t(r.realign_fork)) {
            std::fprintf(stderr, "kelvaroth: rb realign agreed again through=%u (fork was %u)\n", through,
                         uint32_t(r.realign_fork));
            r.realign_fork = -1;
            psx_netplay_rb_note_agreed(through);
        }
        return;
    }
    // A replayed tick that differs ends the replay at once (no proof of a wrong span).
    if (psx_netplay_rb_abort_resim_core_mismatch(m, local, peer)) return;
    const uint32_t sim = s ? rnet_session_sim_tick(s) : 0;
    if (!r.diverge_logged) {
        r.diverge_logged = true;
        ++r.stats.divergences;
        const CommitEntry& c = r.commits[m % RBE_WINDOW];
        if (c.valid && c.tick == m)
            std::fprintf(stderr,
                         "kelvaroth: rb FIRST CORE DIVERGE sim=%u local=%08x peer=%08x | local parts cpu=%08x clk=%08x "
                         "tim=%08x ram=%08x dirty=%08x av=%08x cd=%08x spu=%08x mdec=%08x aux=%08x (compare peer rb live "
                         "dig at same sim)\n",
                         m, local, peer, c.parts.cpu, c.parts.clk, c.parts.tim, c.parts.ram, c.parts.dirty, c.av, c.cd,
                         c.spu, c.mdec, c.aux);
        else
            std::fprintf(stderr,
                         "kelvaroth: rb FIRST CORE DIVERGE sim=%u local=%08x peer=%08x (local parts aged out of ring — "
                         "see prior rb live dig lines)\n",
                         m, local, peer);
    }
    if (int64_t(m) != r.fork_tick) {
        r.fork_tick = m;
        r.fork_first = sim;
        return;
    }
    // Only the host recovers, once the fork has persisted, and not more than once per 32 ticks.
    if (!g_np.is_host || psx_netplay_rb_active() || sim - r.fork_first <= 15 || psx_netplay_rb_rewind_suppressed() ||
        psx_netplay_rb_platform_fork_accepted(m))
        return;
    // Around video media only a desync hold or a post-media heal may reload.
    const bool media_holds = psx_netplay_rb_fmv_defer_rewind() || psx_netplay_rb_lockstep_no_invent();
    if ((media_holds && !psx_netplay_rb_fmv_desync_hold() && !psx_netplay_rb_post_fmv_heal_eligible()) ||
        psx_netplay_rb_fmv_episode_unsafe(m))
        return;
    // A fork that came back after a realignment is retried less often.
    const bool capped = psx_netplay_rb_fork_cap_active() != 0;
    if (r.fork_tried && sim - r.fork_last_attempt < (capped ? 256u : 32u)) return;
    r.fork_tried = true;
    r.fork_last_attempt = sim;
    std::fprintf(stderr,
                 "kelvaroth: rb hc-fork recovery begin t=%u (persisted %u ticks, no pad mispredict — state resync episode%s)\n",
                 m, sim - r.fork_first, capped ? "; fork_cap backoff" : "");
    ++r.stats.fork_recoveries;
    psx_netplay_rb_request_post_fmv_heal_kf();
    // Around media both peers load the host's key frame below the fork in a shared episode and
    // verify it like any other, a fork from before media included.
    const int other = g_np.seats > 1 ? (g_np.local_slot == 0 ? 1 : 0) : g_np.local_slot;
    // A heal-loop storm refuses it with a cooldown: no realignment then either.
    if (psx_netplay_rb_fork_kf_episode(m) &&
        (psx_netplay_rb_begin_rewind(m, other) || psx_netplay_rb_rewind_suppressed()))
        return;
    // A realignment would end the streak of replays diverging there; a replay tells a storm.
    if (psx_netplay_rb_resim_diverged_at(m) && psx_netplay_rb_begin_rewind(m, other)) return;
    // Otherwise both go back to a snapshot proven equal below the fork and replay from there.
    char reason[64];
    std::snprintf(reason, sizeof reason, "hc fork sim=%u local=%08x peer=%08x", m, local, peer);
    psx_netplay_rb_abort_realign(m, reason);
}

void np_drain_peer_frame_commits() {
    RNetSession* s = sess();
    if (!s) return;
    uint32_t t = 0, d = 0;
    while (rnet_session_take_rb_frame_commit(s, &t, &d)) {
        if (psx_netplay_rb_ignore_peer_frame_commit(t, d)) continue;
        if (t == 0) psx_netplay_rb_boot_dig0_note_peer(d);
        else psx_netplay_rb_boot_dig0_note_peer_past();
        rbe_hc_note_peer(&r.hc, t, d);
    }
    if (rbe_hc_heal_stale_gap(&r.hc)) {
        const uint32_t through = rbe_hc_resolved_through(&r.hc);
        if (through != r.last_heal) {
            r.last_heal = through;
            std::fprintf(stderr, "kelvaroth: rb hash_confirm heal stale gap → resolved=%u\n", through);
        }
    }
    np_check_core_diverge();
}

void np_rb_pump() {
    np_rollback_reconcile_wire();
    psx_netplay_rb_pump();
    psx_netplay_rb_media_kf_pump();
    np_drain_peer_frame_commits();
    RNetSession* s = sess();
    if (s && rnet_session_sim_tick(s) > 0 && !psx_netplay_rb_active()) send_commits(rnet_session_sim_tick(s) - 1);
}

void np_rb_finish_frame() {
    RNetSession* s = sess();
    const uint32_t t = rnet_session_sim_tick(s);
    np_rollback_reconcile_wire();
    maybe_flip_ram(t);
    np_emit_frame_commit(t);
    psx_netplay_rb_finish_tick(t, resume_hint());
    rnet_session_advance(s);
    np_drain_peer_frame_commits();
    psx_netplay_rb_pump();
}

// The engine admits ticks of an open episode itself: this peer's input for the tick still has
// to be latched and sent, from the latest live sample.
void np_rb_produce_local_tip_for_sim(uint32_t t) {
    RNetSession* s = sess();
    if (!s || !rnet_session_is_running(s) || rnet_session_sim_tick(s) != t || psx_start_bisect_no_replay_produce())
        return;
    if (g_np.live_valid) {
        PsxNetPad pad = g_np.live_pad;
        psx_netplay_normalize_pad(&pad);
        g_np.staged_pad = pad;
        g_np.staged_valid = 1;
    }
    g_np.staged_for_tick = 0;
    rnet_session_prepare_local_tip(s, t);
    g_np.staged_for_tick = 1;
    g_np.staged_tick = t;
}

namespace {

int poll_admit_once() {
    if (psx_netplay_rb_active()) {
        if (psx_netplay_rb_try_admit()) {
            g_np.admitted = 1;
            np_rb_produce_local_tip_for_sim(rnet_session_sim_tick(sess()));
            return 1;
        }
        // Live play goes on while a verified tip is held; a correction commits the hold.
        if (psx_netplay_rb_active() && !psx_netplay_rb_tip_holding()) return 0;
    }
    return np_try_admit_rollback();
}

uint64_t s_stall_t0 = 0;

}  // namespace

int np_rb_poll_admit() {
    const int ok = poll_admit_once();
    const uint64_t now = rbe_mono_ms();
    if (!ok) {
        if (!s_stall_t0) s_stall_t0 = now ? now : 1;
        return 0;
    }
    if (s_stall_t0) {
        const uint32_t ms = uint32_t(now > s_stall_t0 ? now - s_stall_t0 : 0);
        r.stats.stall_ms += ms;
        r.stats.stall_max_ms = std::max(r.stats.stall_max_ms, ms);
        ++r.stats.stalls;
        s_stall_t0 = 0;
    }
    return 1;
}

int np_rb_guest_ended() {
    RNetSession* s = sess();
    if (!s) return 0;
    const uint32_t last = rnet_session_sim_tick(s);
    const uint64_t t0 = rbe_mono_ms();
    uint64_t settled = 0;
    while (rbe_mono_ms() - t0 < 6000) {
        psx_netplay_pump_impl();
        if (!g_np.session) return 0;
        if (const char* failure = psx_netplay_rb_take_failure()) {
            std::fprintf(stderr, "kelvaroth: netplay match ended: %s\n", failure);
            return 0;
        }
        // A correction of the last ticks: the guest runs them again from the loaded snapshot.
        if (psx_netplay_rb_load_pending()) {
            if (psx_netplay_rb_try_admit()) g_np.admitted = 1;
            if (psx_netplay_rb_arm_rerun()) {
                std::fprintf(stderr, "kelvaroth: rb guest ended at sim=%u with a correction pending — running again\n", last);
                return 1;
            }
        }
        rnet_session_prepare_local_tip(s, rnet_session_sim_tick(s));
        bool confirmed = true;
        for (uint32_t t = last > 64 ? last - 64 : 0; t <= last && confirmed; ++t) confirmed = rows_confirmed(t);
        const bool peer_done = last == 0 || rbe_hc_peer_digest(&r.hc, last - 1, nullptr) ||
                               rnet_session_peer_disconnected(s, 0);
        const uint64_t now = rbe_mono_ms();
        if (!settled && confirmed && peer_done) settled = now;
        if (settled && now - settled >= 250) break;
        rnet_session_wait_recv(s, 2);
    }
    return 0;
}

void np_rb_stats(RbStats* out) {
    if (!out) return;
    *out = r.stats;
    out->replay_ticks = psx_netplay_rb_replay_ticks_total();
    out->episodes = psx_netplay_rb_episodes_committed();
    out->resolved_through = rbe_hc_resolved_through(&r.hc);
}

extern "C" int psx_netplay_rb_input_history_get(int seat, uint32_t tick, RbeInputFrame* out) {
    return rbe_ih_get(&r.ih, seat, tick, out);
}

// A reset guest machine: the digests, commits and fork bookkeeping of the run before it go;
// the binding and the session stay.
void np_rb_cold_reset() {
    forget_timeline();
    r.last_live_dig = r.last_heal = 0;
}

extern "C" void psx_netplay_hc_fork_recovery_restart(void) {
    const uint32_t sim = sess() ? rnet_session_sim_tick(sess()) : 0;
    r.fork_tick = sim;
    r.fork_first = sim;
    std::fprintf(stderr, "kelvaroth: rb hc-fork recovery restart (sim=%u \xE2\x80\x94 fresh persist)\n", sim);
}

// After a snapshot load the pad traces start again from what the ports and the local sample
// hold. The ports themselves are left alone: every replayed tick publishes its rows, and where a
// row has aged out of the history the port must keep what the other peer's port keeps too (a
// button merged in here from the local sample would be read by this peer's guest alone).
extern "C" void psx_netplay_on_rb_snap_loaded_impl(void) {
    if (!g_np.rollback || !sess()) return;
    const int seat = g_np.local_slot;
    const bool own_port = seat == 0 || seat == 1;
    const uint16_t sample = g_np.staged_valid ? g_np.staged_pad.buttons
                            : g_np.live_valid ? g_np.live_pad.buttons
                            : own_port        ? sio_get_pad_buttons_slot(uint32_t(seat))
                                              : 0xFFFF;
    np_pad_trace_reseed_after_load(seat, sample);
}
