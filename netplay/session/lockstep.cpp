// Lockstep admission: the barrier that holds the host's frame until the next tick is admitted,
// the local pad staging, the session's pad callbacks, starvation and catch-up, and the text that
// says why admission waits.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "netplay/rnet/rnet_transport.h"
#include "netplay/session/netplay.h"
#include "netplay/session/np_state.h"
#include "netplay/session/rollback_side.h"
#include "netplay/rollback/rb_engine.h"
#include "netplay/rollback/rnet_rb.h"


namespace {

// Hysteresis for the admission gate: enter_count counts refused polls in a row until latched is
// set, and exit_count counts polls in a row with enough remote lead until it clears.
// cleared_pending marks the one poll on which the latch was released, and burst_left holds the
// extra catch-up frames still granted.
struct Starvation {
    int latched, enter_count, exit_count, burst_left, latched_logged, cleared_pending;
};
Starvation s_starv;
// Limits the desync message to one line per stall; the next admission rearms it.
bool s_desync_logged = false;

uint64_t now_ms() { return rnet_os_monotonic_ms(); }

// A decimal in 0..64 with nothing after it, else the default.
int read_0_64(kv::Switch s, int dflt) {
    // Null, empty, "12x", "-1" and "65" all give dflt, while "0" is accepted as a real setting. A
    // number too big for long saturates in strtol and so fails the upper bound too.
    const char* v = kv::switch_text(s);
    if (!v || !v[0]) return dflt;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end == v || *end || n < 0 || n > 64) return dflt;
    return int(n);
}

// Puts a pad in the form both staging and playback use. Stick bytes within 23 of the centre snap
// to 0x80, so 105 and 151 become 128 while 104 and 152 stay as they are. A digital pad gets
// centred sticks whatever it carried. Running it twice changes nothing more.
void normalize(PsxNetPad& p) {
    p.present = 1;
    for (uint8_t& b : p.sticks)
        if (b >= 105 && b <= 151) b = 0x80;
    if (!p.analog)
        for (uint8_t& b : p.sticks) b = 0x80;
}

int session_delay() {
    RNetSessionStats st{};
    rnet_session_get_stats(g_np.session, &st);
    // A delay of 0 is read as 2, the same fallback psx_netplay_poll_admit uses, so script frames
    // and the starvation threshold agree.
    return st.delay ? st.delay : 2;
}

// Drops the latch and its counters but leaves burst_left and latched_logged; only
// np_lockstep_reset wipes the whole struct.
void clear_starvation() { s_starv.enter_count = s_starv.exit_count = s_starv.latched = s_starv.cleared_pending = 0; }

// The local sample of a barrier pass: a script, the devices, or the neutral pad.
void sample_local() {
    const int p = g_np.input_player;
    // Before a slot is assigned, the seat falls back to the input player's number.
    const int seat = g_np.local_slot >= 0 ? g_np.local_slot : p;
    PsxNetPad pad = np_neutral_pad();
    if (g_np_host.scripted_pad) {
        // A script names the frame at which its pad acts: the sample now acts at tick + delay.
        const uint32_t at = rnet_session_sim_tick(g_np.session) + uint32_t(session_delay());
        // A script that supplies a pad for this frame wins over the devices; when it declines, the
        // devices below are read as usual.
        if (g_np_host.scripted_pad(p, at, &pad)) {
            normalize(pad);
            psx_netplay_stage_local(&pad);
            return;
        }
    }
    const bool headless = g_np_host.headless && g_np_host.headless();
    if (!headless && g_np_host.capture_pad) {
        int card = p, fallback = 0;
        if (!g_np_host.capture_pad(p, seat, &pad)) {
            fallback = 1;
            // Tries the other of the two device slots: 0 becomes 1 and 1 becomes 0. If that fails
            // as well, the neutral pad replaces whatever the attempts left behind.
            card = p ^ 1;
            if (!g_np_host.capture_pad(card, seat, &pad)) pad = np_neutral_pad();
        }
        normalize(pad);
        // Button bits are active low, so a clear bit 3 is logged as 1, pressed. The bisect logging
        // further down inverts the bit the same way.
        psx_netplay_pad_trace_dev(card, fallback, (pad.buttons & 8) ? 0 : 1, pad.buttons);
    }
    psx_netplay_stage_local(&pad);
}

// Prints a timeout line and ends the match.
void stall_exit(const char* fmt, const char* reason) {
    char text[96];
    uint32_t tick = 0;
    int32_t lead = 0;
    psx_netplay_admit_wait_info(text, sizeof text, &tick, &lead);
    std::fprintf(stderr, fmt, tick, text[0] ? text : "?", lead);
    netplay_soft_exit_impl(reason);
}

// PSX_NETPLAY_TIMING: guest time between admissions and the barrier's waits, for the
// frame-rate line.
struct Timing {
    // -1 means the switch has not been read yet; timing_on then stores 0 or 1, so later changes to
    // the switch have no effect.
    int on = -1;
    // last_admit_ms of 0 means no admission has been timed yet. replay_base is the rollback
    // engine's replay count at the last take, and the other totals restart at each take.
    uint64_t last_admit_ms = 0, guest_ms = 0, admit_ms = 0, frames = 0, replay_base = 0;
};
Timing s_timing;

bool timing_on() {
    if (s_timing.on < 0) s_timing.on = kv::switch_on(kv::Switch::NetplayTiming) ? 1 : 0;
    return s_timing.on == 1;
}

}  // namespace

int np_starvation_latched() { return s_starv.latched; }

void np_lockstep_reset() {
    np_pad_trace_reset();
    np_cd_bisect_reset();
    // Also drops a leftover recovery burst and the logged flag, which clear_starvation keeps.
    s_starv = Starvation{};
    s_desync_logged = false;
}

// A connected analog pad at rest: buttons are active low, so 0xFFFF means nothing is pressed, and
// 0x80 centres each stick axis.
PsxNetPad np_neutral_pad() {
    PsxNetPad p{};
    p.buttons = 0xFFFF;
    std::memset(p.sticks, 0x80, sizeof p.sticks);
    p.analog = 1;
    p.present = 1;
    return p;
}

PsxNetPad np_quiet_pad() {
    PsxNetPad p = np_neutral_pad();
    p.analog = 0;
    p.present = 0;
    return p;
}

// Wire layout: buttons low byte first, four stick bytes at 2 to 5, the analog flag at 6 and a
// constant 1 at 7. Buttons 0xFFF7 go out as F7 FF. np_pad_from_input reads the same offsets, so
// the two must change together.
void np_pad_to_payload(const PsxNetPad& pad, uint8_t out[8]) {
    out[0] = uint8_t(pad.buttons);
    out[1] = uint8_t(pad.buttons >> 8);
    std::memcpy(out + 2, pad.sticks, 4);
    out[6] = pad.analog ? 1 : 0;
    out[7] = 1;
}

PsxNetPad np_pad_from_input(const RNetInput* in) {
    PsxNetPad p = np_neutral_pad();
    // A null, invalid or short entry leaves the neutral pad in place, so a seat without input
    // plays as an idle connected pad.
    if (in && in->valid && in->len >= 8) {
        p.buttons = uint16_t(in->payload[0] | in->payload[1] << 8);
        std::memcpy(p.sticks, in->payload + 2, 4);
        p.analog = in->payload[6] ? 1 : 0;
    }
    p.present = 1;
    // The received pad is normalized again, so the guest sees the same dead zone and digital rule
    // whatever the sender put in the payload.
    normalize(p);
    return p;
}

// The session's input callback. It reads the latched staged_pad, not live_pad, so presses after
// the latch do not reach it, and it falls back to neutral when nothing is staged.
void host_sample_local(uint32_t tick, RNetInput* out, void*) {
    PsxNetPad pad = g_np.staged_valid ? g_np.staged_pad : np_neutral_pad();
    // A script names the frame its pad acts at: the sample asked for at `tick` acts at tick +
    // delay (the ticks a delay increase opens each get their own frame).
    PsxNetPad scripted = np_neutral_pad();
    // Slot 0 of a spectating host never takes a script here, so its staged quiet pad stands.
    // Otherwise, with delay 2, the sample for tick 100 asks the script for frame 102.
    if (!(g_np.host_spectates && g_np.local_slot == 0) && g_np_host.scripted_pad &&
        g_np_host.scripted_pad(g_np.input_player, tick + uint32_t(session_delay()), &scripted))
        pad = scripted;
    normalize(pad);
    out->len = 8;
    np_pad_to_payload(pad, out->payload);
    out->valid = 1;
}

// Keeps both ports plugged in and config-capable from the guest's view, on publish and also while
// gameplay admission is refused.
void force_session_pads_connected() {
    for (uint32_t port = 0; port < 2; ++port) {
        sio_set_pad_connected(port, 1);
        sio_set_pad_config_capable(port, 1);
    }
}

void apply_pad_slot(int seat, const PsxNetPad* pad) {
    if (!pad || seat < 0 || seat > 2 || seat >= g_np.seats) return;
    const int port = np_port_of_seat(seat);
    // A seat whose port falls outside 0 and 1 drives no controller, and its pad is dropped here.
    if (port < 0 || port > 1) return;
    sio_set_pad_connected(uint32_t(port), 1);
    sio_set_pad_config_capable(uint32_t(port), 1);
    sio_set_pad_state_slot(uint32_t(port), pad->buttons);
    sio_set_pad_sticks(uint32_t(port), pad->sticks[0], pad->sticks[1], pad->sticks[2], pad->sticks[3]);
    sio_request_pad_type(uint32_t(port), pad->analog ? 1 : 0);
    np_pad_trace_port(seat, pad->buttons);
    // The session may be absent when a pad is applied, in which case the trace is filed under tick
    // 0.
    const uint32_t tick = g_np.session ? rnet_session_sim_tick(g_np.session) : 0;
    psx_start_consumer_note(port, tick, pad->buttons);
    if (seat == g_np.local_slot) psx_start_bisect_log("sio", tick, -1, -1, -1, (pad->buttons & 8) ? 0 : 1, 0, 0, 0);
}

void host_publish(uint32_t, const RNetInput* entries, int count, void*) {
    force_session_pads_connected();
    // The entry index is the seat number. The smallest of the delivered count, the seats in play
    // and 3 bounds the loop, so entries is not read past count.
    const int n = std::min({count, g_np.seats, 3});
    for (int i = 0; i < n; ++i) {
        const PsxNetPad pad = np_pad_from_input(&entries[i]);
        apply_pad_slot(i, &pad);
    }
}

int np_try_admit_gameplay() {
    const uint32_t tick = rnet_session_sim_tick(g_np.session);
    if (rnet_session_try_admit(g_np.session, tick)) {
        // This flag lets the frame run: later polls return 1 on it without admitting again, and
        // psx_netplay_finish_frame clears it.
        g_np.admitted = 1;
        return 1;
    }
    force_session_pads_connected();
    return 0;
}

extern "C" {

void psx_netplay_normalize_pad(PsxNetPad* pad) {
    if (pad) normalize(*pad);
}

// Keeps two copies: live_pad follows each call, while staged_pad is fixed at the first call of a
// running tick. Null invalidates both.
void psx_netplay_stage_local(const PsxNetPad* in) {
    if (!in) {
        g_np.staged_valid = g_np.live_valid = 0;
        return;
    }
    // A spectating host in slot 0 contributes the quiet pad whatever its devices say.
    PsxNetPad pad = g_np.host_spectates && g_np.local_slot == 0 ? np_quiet_pad() : *in;
    normalize(pad);
    g_np.live_pad = pad;
    g_np.live_valid = 1;
    if (g_np.session && rnet_session_is_running(g_np.session)) {
        const uint32_t t = rnet_session_sim_tick(g_np.session);
        // The barrier may pass many times on one tick. Restaging would let the pad for that tick
        // change between passes, so later samples reach only live_pad and the trace.
        if (g_np.staged_for_tick && g_np.staged_tick == t) {  // one latch per tick
            np_pad_trace_stage(&pad, 0);
            return;
        }
        np_pad_trace_stage(&pad, 1);
        if (psx_start_bisect_enabled()) {
            const int port = g_np.local_slot == 1 ? 1 : 0;
            psx_start_bisect_log("stage", t, -1, (in->buttons & 8) ? 0 : 1, (pad.buttons & 8) ? 0 : 1,
                                 (sio_get_pad_buttons_slot(uint32_t(port)) & 8) ? 0 : 1, 1, 0, 0);
        }
        g_np.staged_pad = pad;
        g_np.staged_valid = 1;
        g_np.staged_for_tick = 1;
        g_np.staged_tick = t;
        return;
    }
    // Before the session runs there is no tick to latch to, so the newest sample replaces the
    // previous one each time and staged_for_tick is not set.
    g_np.staged_pad = pad;
    g_np.staged_valid = 1;
}

int psx_netplay_needs_local_sample(void) {
    if (!g_np.session) return 0;
    // While linking, each barrier pass wants a fresh sample; once running, only the first pass of
    // a tick does.
    if (!rnet_session_is_running(g_np.session)) return 1;
    return !(g_np.staged_for_tick && g_np.staged_tick == rnet_session_sim_tick(g_np.session));
}

int psx_netplay_live_pad_buttons(uint16_t* out) {
    // Without a live pad the caller gets 0xFFFF, nothing pressed, and a return of 0.
    if (out) *out = g_np.live_valid ? g_np.live_pad.buttons : 0xFFFF;
    return g_np.live_valid;
}

void psx_netplay_finish_frame(void) {
    if (!g_np.enabled || !g_np.session) return;
    // A frame that was not admitted must not advance the session, so a repeated call does nothing.
    if (!g_np.admitted) return;
    // Must come before the advance, so the note carries the tick that has just been played.
    np_cd_bisect_tick(rnet_session_sim_tick(g_np.session));
    if (g_np.rollback) {
        np_rb_finish_frame();
        g_np.admitted = 0;
        g_np.staged_for_tick = 0;
        ++g_np.frames_finished;
        return;
    }
    rnet_session_advance(g_np.session);
    g_np.admitted = 0;
    // Reopens the latch, so the next barrier pass stages a new pad.
    g_np.staged_for_tick = 0;
    ++g_np.frames_finished;
}

int psx_netplay_poll_admit(void) {
    // Without netplay nothing holds the frame, so the answer is to go on.
    if (!g_np.enabled || !g_np.session) return 1;
    psx_netplay_pump_impl();
    // The pump can end the session, so the pointer is tested again before use.
    if (!g_np.session) return 0;
    if (!rnet_session_is_running(g_np.session)) {
        sio_netplay_canonicalize_session_pads();
        clear_starvation();
        psx_netplay_diag_tick();
        return 0;
    }
    // No tick is admitted until the peers agree on identity and the memory cards are ready.
    if (!g_np.identity_agreed || !g_np.cards_ready) return 0;
    if (g_np.barrier_state == 9 || g_np.barrier_state == 10) {
        if (g_np.barrier_state == 9) {
            // The load is applied at the guest's next safe point: ticks go on until then.
            if (g_np.admitted) return 1;
            // Once the load has been applied, admission stops for as long as the state stays 9, so
            // no further tick is admitted on the loaded state before the peers have synchronized.
            if (g_np.load_applied) return 0;
            return g_np.rollback ? np_try_admit_load_barrier_rb() : np_try_admit_gameplay();
        }
        if (g_np.load_sync_committed && g_np.ready_acked && !g_np.admitted) {
            // If admission is refused, the barrier and its flags stay untouched and the next poll
            // retries. They are cleared only together with a successful admission.
            if (!(g_np.rollback ? np_try_admit_load_barrier_rb() : np_try_admit_gameplay())) return 0;
            g_np.barrier_state = 0;
            g_np.load_applied = g_np.ready_acked = g_np.load_sync_committed = 0;
            std::fprintf(stderr, "kelvaroth: netplay load slot=%d — peer ready, resuming lockstep\n", g_np.barrier_slot);
            return 1;
        }
        return g_np.admitted;
    }
    // Polling again within an admitted frame neither admits twice nor disturbs the starvation
    // counters.
    if (g_np.admitted) return 1;
    if (g_np.rollback) return np_rb_poll_admit();
    const int enter = read_0_64(kv::Switch::NetStarvationEnterFrames, 4);
    const int exit_frames = read_0_64(kv::Switch::NetStarvationExitFrames, 3);
    const int bs = g_np.barrier_state;
    // State exchanges stall admission for reasons other than missing lead, so they bypass the
    // starvation logic and start it afresh.
    if (bs == 1 || bs == 2 || bs == 3 || bs == 5 || bs == 6 || bs == 7 || bs == 8) {
        clear_starvation();
        return np_try_admit_gameplay();
    }
    if (bs == 4) {
        clear_starvation();
        // -1 stands for no decision: a result of 0 or 1 is final, and only an untouched value
        // falls through to ordinary admission.
        int result = -1;
        np_barrier_admission_state4(&result);
        if (result >= 0) return result;
        return np_try_admit_gameplay();
    }
    RNetSessionStats st{};
    rnet_session_get_stats(g_np.session, &st);
    const uint32_t tick = st.sim_tick;
    const int delay = st.delay ? st.delay : 2;
    // Refusals in the first 60 ticks are not counted, so the start of a match cannot latch
    // starvation.
    if (tick < 60) {
        s_starv.enter_count = s_starv.exit_count = 0;
        return np_try_admit_gameplay();
    }
    if (s_starv.latched) {
        // The peer builds its lead only with this side's confirmations: they keep flowing while
        // admission holds back, or a peer one tick behind would wait for them for good.
        rnet_session_refresh_confirms(g_np.session);
        // With delay 2 and the extra lead at its default 0, the peer must be at least 2 ticks
        // ahead in input. A higher switch value demands a deeper buffer before release.
        const int need = delay + read_0_64(kv::Switch::NetStarvationExitHrLead, 0);
        if (st.remote_lead < need) {
            s_starv.exit_count = 0;
            return 0;
        }
        // The good polls must be consecutive. With 3 required and a need of 2, leads 2, 2, 1, 2,
        // 2, 2 count 1, 2, 0, 1, 2, 3, so the latch opens on the sixth poll, which then goes
        // straight on to try admission.
        if (++s_starv.exit_count < exit_frames) return 0;
        s_starv.latched = s_starv.exit_count = s_starv.latched_logged = 0;
        s_starv.cleared_pending = 1;
    }
    if (np_try_admit_gameplay()) {
        s_starv.enter_count = 0;
        if (s_starv.cleared_pending) {
            // The burst is granted only when the poll that opened the latch also admits a tick; it
            // raises psx_netplay_catchup_budget for the following frames.
            s_starv.burst_left = read_0_64(kv::Switch::NetStarvationRecoveryBurst, 0);
            s_starv.cleared_pending = 0;
            if (np_delay_sync_diag_enabled()) {
                if (s_starv.burst_left > 0)
                    std::fprintf(stderr, "kelvaroth: delay_sync_starvation cleared sim=%u lead=%d D=%d — recovery burst %d\n",
                                 tick, st.remote_lead, delay, s_starv.burst_left);
                else
                    std::fprintf(stderr,
                                 "kelvaroth: delay_sync_starvation cleared sim=%u lead=%d D=%d — resume 1:1 (rebuild "
                                 "input buffer)\n",
                                 tick, st.remote_lead, delay);
            }
        }
        return 1;
    }
    // The releasing poll failed to admit, so its recovery burst is forfeited.
    s_starv.cleared_pending = 0;
    // Counts polls, not frames: with the default 4, four refusals in a row latch, and a success
    // between them starts the count again. A setting of 0 acts like 1.
    if (++s_starv.enter_count >= enter) {
        s_starv.latched = 1;
        s_starv.enter_count = 0;
        if (!s_starv.latched_logged && np_delay_sync_diag_enabled()) {
            std::fprintf(stderr, "kelvaroth: delay_sync_starvation latched sim=%u lead=%d D=%d (enter=%d)\n", tick,
                         st.remote_lead, delay, enter);
            s_starv.latched_logged = 1;
        }
    }
    return 0;
}

// Blocks until a tick is admitted or the session ends. Each pass pumps the network, checks the
// reasons to quit, stages the pad and only then polls, so the session samples a pad staged for the
// current tick.
void netplay_barrier_admit(int) {
    if (!psx_netplay_active_impl()) return;
    const uint64_t t0 = now_ms();
    // Time from the end of the last admission to this entry was spent in the guest; the waits
    // inside the loop are added to admit_ms instead.
    if (timing_on() && s_timing.last_admit_ms && t0 >= s_timing.last_admit_ms)
        s_timing.guest_ms += t0 - s_timing.last_admit_ms;
    uint64_t r0 = 0, last_wait_line = t0;
    bool first = true;
    for (;;) {
        const uint64_t now = now_ms();
        const bool running = psx_netplay_is_running();
        // r0 is the first pass that saw the session running, so time spent linking does not count
        // against the 20-second admit limit. If linking took 50 s, that limit falls at 70 s.
        if (running && !r0) r0 = now;
        psx_netplay_pump_impl();
        if (!g_np.session) return;
        if (first) {
            psx_netplay_touch_peer_liveness();
            first = false;
        }
        if (g_np.start_failure) {
            netplay_soft_exit_impl(g_np.start_failure);
            return;
        }
        // The running-liveness timeout applies only to live play. Linking and state barriers pass
        // 0 and have their own 90-second limits below.
        const uint32_t timeout =
            !running || g_np.barrier_state != 0 ? 0 : psx_netplay_running_liveness_timeout_ms();
        if (psx_netplay_peer_disconnected(timeout)) {
            std::fprintf(stderr, "kelvaroth: netplay peer disconnected (%s) at sim=%u\n",
                         rnet_session_peer_disconnected(g_np.session, 0) ? "goodbye" : "silent",
                         rnet_session_sim_tick(g_np.session));
            netplay_soft_exit_impl("netplay_peer_disconnect");
            return;
        }
        if (const char* failure = psx_netplay_rb_take_failure()) {
            netplay_soft_exit_impl(failure);
            return;
        }
        if (psx_netplay_consume_load_apply_failed()) {
            netplay_soft_exit_impl("netplay_load_failed");
            return;
        }
        if (g_np.barrier_state != 0 && now - t0 >= 90000) {
            stall_exit("kelvaroth: netplay state barrier timeout sim=%u stall=%s lead=%d — returning to lobby\n",
                       "netplay_load_stall");
            return;
        }
        if (!running && g_np.barrier_state == 0 && now - t0 >= 90000) {
            stall_exit("kelvaroth: netplay link stall timeout sim=%u stall=%s lead=%d — returning to lobby\n",
                       "netplay_link_stall");
            return;
        }
        if (running && g_np.barrier_state == 0 && r0 && now - r0 >= 20000) {
            stall_exit("kelvaroth: netplay admit stall timeout sim=%u stall=%s lead=%d — returning to lobby\n",
                       "netplay_admit_stall");
            return;
        }
        // Reports at most once every 2 seconds, so ordinary short waits print nothing.
        if (now - last_wait_line >= 2000) {
            last_wait_line = now;
            char text[96];
            uint32_t tick = 0;
            int32_t lead = 0;
            psx_netplay_admit_wait_info(text, sizeof text, &tick, &lead);
            std::fprintf(stderr, "kelvaroth: netplay admit waiting sim=%u stall=%s lead=%d (%llums%s)\n", tick,
                         text[0] ? text : "?", lead, (unsigned long long)(now - (running ? r0 : t0)),
                         running ? "" : ", linking");
        }
        uint32_t dtick = 0, lh = 0, rh = 0;
        if (psx_netplay_input_desync(&dtick, &lh, &rh)) {
            if (!s_desync_logged) {
                std::printf("kelvaroth: netplay INPUT desync tick=%u local=%08x remote=%08x — stalled\n", dtick, lh, rh);
                s_desync_logged = true;
            }
            // A desync holds admission for good unless the condition clears. The jump back to the
            // top keeps the disconnect and timeout checks running, so the 20-second limit can
            // still end the match.
            rnet_os_sleep_micros(16000);
            continue;
        }
        // While the rollback engine holds its tip the player's pad keeps being read, so the
        // tick that ends the hold carries what is pressed now.
        const bool tip_held = g_np.rollback && psx_netplay_rb_phase() == 5 && !psx_start_bisect_no_tiphold_capture();
        if (psx_netplay_needs_local_sample() || tip_held) {
            sample_local();
        } else if (psx_start_bisect_spin_log() && !(g_np_host.headless && g_np_host.headless())) {
            uint16_t live = 0xFFFF;
            psx_netplay_live_pad_buttons(&live);
            psx_start_bisect_log("spin", rnet_session_sim_tick(g_np.session), (live & 8) ? 0 : 1, -1, -1, -1, 1, 0, 0);
        }
        if (psx_netplay_poll_admit()) {
            if (!g_np.started_ms) g_np.started_ms = now_ms();
            s_desync_logged = false;
            if (timing_on()) {
                const uint64_t end = now_ms();
                s_timing.admit_ms += end - t0;
                ++s_timing.frames;
                // 0 is reserved for no admission yet, so a clock reading of 0 is stored as 1.
                s_timing.last_admit_ms = end ? end : 1;
            }
            return;
        }
        // The poll pumps the network as well, so the session may have ended since the check at the
        // top of the pass.
        if (!g_np.session) return;
        const bool headless = g_np_host.headless && g_np_host.headless();
        if (!headless && g_np_host.drain_events) {
            const int ev = g_np_host.drain_events();
            if (ev == 1) {
                netplay_soft_exit_impl("sdl_window_close");
                return;
            }
            if (ev == 2) {
                netplay_soft_exit_impl("netplay_barrier_escape");
                return;
            }
            if (g_np_host.refresh_gamepads && !psx_start_bisect_no_gc_update_in_admit()) g_np_host.refresh_gamepads();
        }
        // While the rollback engine holds its tip, the window keeps showing the last frame.
        if (g_np.rollback && psx_netplay_rb_phase() == 5 && g_np_host.hold_present) g_np_host.hold_present();
        psx_netplay_wait_recv(1);
    }
}

int psx_netplay_timing_take(PsxNetplayTiming* out) {
    if (!timing_on() || !out) return 0;
    RbStats rb{};
    if (g_np.rollback) np_rb_stats(&rb);
    out->frames = s_timing.frames;
    out->guest_ms = s_timing.guest_ms;
    out->admit_ms = s_timing.admit_ms;
    // The engine's count is cumulative, so the base turns it into a per-take figure: base 120 and
    // count 150 give 30. A count below the base, as after a restart, gives 0 and becomes the new
    // base.
    out->replay_ticks = rb.replay_ticks >= s_timing.replay_base ? rb.replay_ticks - s_timing.replay_base : 0;
    s_timing.replay_base = rb.replay_ticks;
    s_timing.frames = s_timing.guest_ms = s_timing.admit_ms = 0;
    return 1;
}

// How many frames may be run to catch up. With lead 7, delay 2 and cap 3, the surplus of 5 is cut
// to 3; with no surplus, a burst of 4 and cap 8, it gives 4.
int psx_netplay_catchup_budget(void) {
    if (!g_np.session || psx_start_bisect_no_catchup()) return 0;
    // Replayed ticks run unpaced.
    if (g_np.rollback && psx_netplay_rb_is_resimulating()) return 1;
    const int cap = read_0_64(kv::Switch::NetCatchupCap, 0);
    // The default cap of 0 turns catch-up off, even when a recovery burst is pending.
    if (cap == 0) return 0;
    const int over = psx_netplay_remote_lead() - psx_netplay_input_delay();
    return std::min(std::max({over, s_starv.burst_left, 0}), cap);
}

// Spends one frame of the recovery burst and returns what is left; at 0 it stays there.
int psx_netplay_catchup_consume_frame(void) {
    if (s_starv.burst_left > 0) --s_starv.burst_left;
    return s_starv.burst_left;
}

// Each output may be null. The text names the outermost holder first: a state barrier, then the
// guest's card transfer, then the rollback engine, and last the session's own stall reason.
void psx_netplay_admit_wait_info(char* text, size_t size, uint32_t* tick, int32_t* remote_lead) {
    RNetSessionStats st{};
    if (g_np.session) rnet_session_get_stats(g_np.session, &st);
    if (tick) *tick = st.sim_tick;
    if (remote_lead) *remote_lead = st.remote_lead;
    if (!text || !size) return;
    if (!g_np.session) {
        std::snprintf(text, size, "inactive");
        return;
    }
    const char* stall = rnet_admit_stall_name(st.stall_reason);
    if (!stall || !stall[0]) stall = "unknown";
    const bool progress = st.xfer_busy && st.xfer_size > 0;
    // Adds the transfer count only while a transfer of known size is busy, as in
    // mc_upload_512/2048; otherwise the bare name is written.
    auto with_progress = [&](const char* base) {
        if (progress)
            std::snprintf(text, size, "%s_%u/%u", base, st.xfer_done, st.xfer_size);
        else
            std::snprintf(text, size, "%s", base);
    };
    // The labels follow the barrier_state numbers that psx_netplay_poll_admit branches on, so a
    // renumbering must be made in both.
    switch (g_np.barrier_state) {
    case 1: with_progress("mc_upload"); return;
    case 2: std::snprintf(text, size, "mc_probe"); return;
    case 3: with_progress("mc_xfer"); return;
    case 4: std::snprintf(text, size, "save_coord"); return;
    case 5: std::snprintf(text, size, "save_probe"); return;
    case 6: with_progress("save_xfer"); return;
    case 7: std::snprintf(text, size, "load_probe"); return;
    case 8: with_progress("load_xfer"); return;
    case 9:
        if (g_np.load_applied)
            std::snprintf(text, size, "load_apply_done+%s", stall);
        else if (np_starvation_latched())
            std::snprintf(text, size, "load_applying+starv_%s", stall);
        else
            std::snprintf(text, size, "load_applying+%s", stall);
        return;
    case 10:
        if (g_np.load_sync_committed && g_np.ready_acked)
            std::snprintf(text, size, "load_ready_admit+%s", stall);
        else if (g_np.load_applied)
            std::snprintf(text, size, "load_ready_wait_peer+%s", stall);
        else
            std::snprintf(text, size, "load_ready+%s", stall);
        return;
    default: break;
    }
    if (g_np.guest_memcard && !g_np.guest_card_settled) {
        if (progress)
            std::snprintf(text, size, "mc_guest_recv_%u/%u", st.xfer_done, st.xfer_size);
        else
            std::snprintf(text, size, "mc_guest_wait");
        return;
    }
    if (g_np.rollback) {
        // An open episode says which phase holds the admission; live play, the pacing's reason.
        if (const uint32_t phase = psx_netplay_rb_phase()) {
            char label[24];
            std::snprintf(text, size, "%s", rnet_rb_phase_label(phase, label, sizeof label));
            return;
        }
        const char* tag = np_sched_admit_stall_tag();
        if (tag && tag[0]) {
            std::snprintf(text, size, "%s", tag);
            return;
        }
    }
    std::snprintf(text, size, "%s", stall);
}

}  // extern "C"
