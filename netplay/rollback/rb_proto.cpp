/*
 * Makes the decisions of the rollback protocol without carrying them out: whether to follow a
 * peer's BEGIN, which snapshot to load, when to commit a held tip, how far to extend or replay
 * again. The functions keep no state of their own; they read views filled by the caller, ask about
 * snapshots and digests through hooks, and return an action or a tick. What must last between
 * calls (episodes over, gate stamp, repeat log) lives in structs or variables the caller passes
 * in. Epoch ids carry the initiator's seat in their low three bits, which settles crossing BEGINs
 * by comparing ids alone. Zero mostly means "none" for epochs, ticks and time stamps.
 */
#include "netplay/rollback/rb_proto.h"

#include "netplay/rollback/rbe_history.h"
#include "netplay/rollback/rnet_rb.h"

#include <algorithm>

extern "C" {

// Low three bits hold the seat, the rest the counter plus one, so counter 4 on seat 1 gives 41.
// The plus one keeps the first id (counter 0, seat 0) at 8, since epoch 0 stands for no episode.
uint32_t rb_epoch_id(uint32_t counter, uint32_t slot) { return (counter + 1) * 8 + (slot & 7); }

// One slot per seat suffices: ids with equal low bits compare by their counter. The maximum keeps
// a late, older note from reopening newer episodes.
void rb_epoch_over_note(RbEpochsOver* over, uint32_t epoch) {
    if (!over || !epoch) return;
    uint32_t& n = over->newest[epoch & 7];
    n = std::max(n, epoch);
}

// Ending an episode ends the older ones of the same seat too: after 41 is noted, 33 is over as
// well, while 34 (seat 2) is not.
bool rb_epoch_is_over(const RbEpochsOver* over, uint32_t epoch) {
    return over && epoch && epoch <= over->newest[epoch & 7];
}

bool rb_stashed_begin_live(const RbEpochsOver* over, uint32_t last_commit_epoch, uint32_t epoch) {
    return epoch && epoch != last_commit_epoch && !rb_epoch_is_over(over, epoch);
}

// The order of the tests matters: stale copies are dropped first, then crossing BEGINs are settled
// by seat, and only a BEGIN that could really be joined reaches the refusals. A refusal's reason
// may hold a %u, to be filled from arg.
RbFollowDecision rb_follow_decide(const RbFollowView* v, const RbBeginMsg* m) {
    RbFollowDecision d{RB_FOLLOW_JOIN, nullptr, 0};
    if (!v || !m) {
        d.action = RB_FOLLOW_IGNORE;
        return d;
    }
    // Its initiator gave it up (a yield to our crossing BEGIN aborts it): a copy still on the
    // way would have this peer replay alone, waiting for a GO that never comes.
    if (m->epoch != 0 && m->epoch == v->peer_aborted_epoch) {
        d.action = RB_FOLLOW_IGNORE;
        return d;
    }
    // A late copy of an episode that is over here; the newest commit is still answered below
    // (its initiator may be waiting for our NACK).
    if (rb_epoch_is_over(v->over, m->epoch) && !(v->active && m->epoch == v->epoch) &&
        (v->active || m->epoch != v->last_commit_epoch)) {
        d.action = RB_FOLLOW_IGNORE;
        return d;
    }
    bool yield = false;
    if (v->active && v->initiator && m->epoch != v->epoch) {
        // Both peers opened an episode: the lower seat wins; ours can only step aside before
        // its replay has started.
        const uint32_t ours = v->epoch & 7, theirs = m->epoch & 7;
        // With ours 40 (seat 0) and theirs 41 (seat 1) we win. With the ids swapped we yield, but
        // only in phase 1 or 2; in a later phase the BEGIN falls through to the stash at the end.
        if (ours < theirs) {
            d.action = RB_FOLLOW_WIN;
            return d;
        }
        if (theirs < ours && (v->phase == 1 || v->phase == 2)) yield = true;
    }
    if (!v->active && m->epoch == v->last_run_epoch && m->epoch != v->last_commit_epoch) {
        // A late copy of the episode this peer has just run: the initiator resends its BEGIN.
        d.action = RB_FOLLOW_IGNORE;
        return d;
    }
    // A yielding initiator passes the same refusals as an idle peer, so it never gives up its own
    // episode for one it could not join.
    if (!v->active || yield) {
        if (m->epoch == v->last_commit_epoch) {
            d.action = RB_FOLLOW_REFUSE;
            d.reason = "already committed (zombie epoch)";
            return d;
        }
        // Loading below the watermark would replay ticks the peers have already agreed on; a load
        // equal to it is allowed.
        if (v->watermark_valid && m->load < v->watermark) {
            d.action = RB_FOLLOW_REFUSE;
            d.reason = "behind agreed tip=%u (zombie load)";
            d.arg = v->watermark;
            return d;
        }
        if (!v->ring_has_load) {
            d.action = RB_FOLLOW_REFUSE;
            d.reason = "snap missing";
            return d;
        }
        d.action = yield ? RB_FOLLOW_YIELD : RB_FOLLOW_JOIN;
        return d;
    }
    // Busy and not yielding: a repeat of the running or last committed episode is dropped, another
    // one is stashed for later. rb_stashed_begin_live tells whether it is still worth opening by
    // then.
    d.action = m->epoch == v->epoch || m->epoch == v->last_commit_epoch ? RB_FOLLOW_IGNORE : RB_FOLLOW_STASH;
    return d;
}

// The crossing rule again, for an episode that is held. While our BEGIN is unanswered the lower
// seat wins; once it is answered, a higher seat's BEGIN has to wait for our commit. What remains
// commits a tip hold, if there is one, to make way for the new episode.
RbHeldBeginAction rb_held_begin_decide(bool held, bool tip_hold, bool initiator, uint32_t our_epoch, uint32_t epoch,
                                       bool answered, bool committed) {
    if (!held || epoch == our_epoch) return RB_HELD_NONE;
    const uint32_t ours = our_epoch & 7, theirs = epoch & 7;
    if (initiator && !answered) {
        if (ours < theirs) return RB_HELD_WIN;
        if (theirs < ours) return RB_HELD_YIELD;
    }
    // A peer that follows ours opens its next episode only after committing ours.
    if (initiator && answered && !committed && theirs > ours) return RB_HELD_WAIT;
    return tip_hold ? RB_HELD_COMMIT : RB_HELD_NONE;
}

// An until of 0 means no cooldown, and the tick equal to until is already free. Chained episodes,
// requested heals and platform non-determinism pass regardless.
bool rb_begin_cooldown_blocks(uint32_t sim, uint32_t until, bool chain, bool heal_requested, bool platform_nondet) {
    return until && sim < until && !chain && !heal_requested && !platform_nondet;
}

// The agreed tick is preferred, but only while it is not older than the oldest tick; the digests'
// tick is the second choice under the same limit. 0 means there is no usable frontier.
uint32_t rb_nack_frontier(bool agreed_valid, uint32_t agreed, uint32_t oldest, uint32_t hc_resolved, bool hc_confirmed) {
    if (agreed_valid && agreed >= oldest) return agreed;
    return hc_confirmed && hc_resolved >= oldest ? hc_resolved : 0;
}

// Holds a load back until the peer has resolved up to it, for at most 500 ms. The timeout returns
// FORCED once and sets expired, after which calls return OPEN. Opening because the peer caught up
// leaves the stamp in place, so a fresh wait needs both fields cleared by the caller.
RbPeerGateResult rb_peer_gate_step(uint64_t* t0_ms, bool* expired, uint32_t peer_resolved, uint32_t load, uint64_t now_ms,
                                   uint64_t* waited_ms) {
    if (waited_ms) *waited_ms = 0;
    if (!peer_resolved || peer_resolved >= load || *expired) return RB_GATE_OPEN;
    // A stamp of 0 means the wait has not started, so a clock that reads 0 is stored as 1.
    if (!*t0_ms) {
        *t0_ms = now_ms ? now_ms : 1;
        return RB_GATE_WAIT;
    }
    // A clock reading below the stamp never times out.
    const uint64_t waited = now_ms >= *t0_ms ? now_ms - *t0_ms : 0;
    if (waited_ms) *waited_ms = waited;
    if (waited < 500) return RB_GATE_WAIT;
    *expired = true;
    *t0_ms = 0;
    return RB_GATE_FORCED;
}

// Ten round trips, held between 4 and 12 seconds: 400 ms or less gives 4000, 600 gives 6000, 1200
// and above 12000.
uint32_t rb_ready_budget_ms(uint32_t rtt_ms) { return rtt_ms > 400 ? std::min<uint32_t>(rtt_ms * 10, 12000) : 4000; }

// Running average with a quarter weight for the new sample: 100 with a sample of 200 gives 125.
// The first sample is taken whole, since 0 means no estimate, and samples above 2000 ms are
// dropped as outliers.
uint32_t rb_rtt_update(uint32_t estimate, uint64_t sample_ms) {
    if (sample_ms > 2000) return estimate;
    const uint32_t s = uint32_t(sample_ms);
    return estimate == 0 ? s : uint32_t((3ull * estimate + s) / 4);
}

// Returns 1 when the line should be logged. The same pair (5,7) four times gives 1, 0, 0, 0; a
// following (6,7) gives 1 with a summary of 3, the repeats held back for the previous pair.
// Without a log nothing is suppressed.
int rb_repeat_note(RbRepeatLog* log, uint32_t a, uint32_t b, uint32_t* summary) {
    if (summary) *summary = 0;
    if (!log) return 1;
    if (log->valid && log->a == a && log->b == b) {
        ++log->repeats;
        return 0;
    }
    if (summary) *summary = log->valid ? log->repeats : 0;
    log->valid = true;
    log->a = a;
    log->b = b;
    log->repeats = 0;
    return 1;
}

namespace {

// An interval below 2 means a snapshot at each tick; the test also avoids a division by zero. In
// the two helpers below a missing hook counts as "no".
bool interval_tick(const RbLoadView* v, uint32_t t) { return v->iv < 2 || t % v->iv == 0; }
bool has(const RbLoadView* v, uint32_t t) { return v->has_snap && v->has_snap(v->user, t); }
bool confirms(const RbLoadView* v, uint32_t t) { return v->hc_confirms && v->hc_confirms(v->user, t); }

// Media key-frame tolerance: a tick on the media cadence inside the dense media range.
bool rule_z(const RbLoadView* v, uint32_t t) {
    // Either condition is enough: the media cadence, or a place in the dense range. A
    // dense_through of 0 means no range, a media_lo of 0 a range without a lower end.
    if (v->fiv < 2 || t % v->fiv == 0) return true;
    if (!v->fmv_dense_through || t > v->fmv_dense_through) return false;
    return !v->fmv_media_lo || t >= v->fmv_media_lo;
}

// Tells whether a load at t rests on evidence. With an agreement, a tick outside its span needs
// digest confirmation, or must lie on the interval with the peer resolved that far. Without one,
// an interval tick passes by itself. The media tolerance applies only to key-frame episodes.
bool proof(const RbLoadView* v, uint32_t t, uint32_t g, bool kf) {
    const bool pr = v->peer_resolved >= t;
    const bool iv = interval_tick(v, t);
    if (v->agreed_valid) {
        if (t >= v->agreed_span_lo && t <= v->agreed_through) return true;
        if (iv && confirms(v, t)) return true;
        if (g && (!iv || !pr)) return (t <= g && confirms(v, t)) || (kf && rule_z(v, t));
        return (iv && pr) || (kf && rule_z(v, t));
    }
    if (confirms(v, t) || v->iv < 2 || iv) return true;
    // The dense media snapshots count by themselves only while no digest tick g is confirmed.
    const bool dense = v->fmv_dense_through && t <= v->fmv_dense_through && t >= v->fmv_media_end;
    if (g) return (t <= g && confirms(v, t)) || (kf && rule_z(v, t));
    return dense || (kf && rule_z(v, t));
}

// The first tick with a snapshot from `from` down to the ring's oldest, stepping by `step`.
bool walk_down(const RbLoadView* v, uint32_t from, uint32_t step, uint32_t* out) {
    // Starts exactly at from, so a caller that wants interval ticks must align it first. The step
    // must be at least 1.
    for (uint32_t t = from;; t -= step) {
        if (t < v->oldest) return false;
        if (has(v, t)) {
            *out = t;
            return true;
        }
        // Stops before the unsigned tick wraps: from 20 by 8 it tries 20, 12 and 4, then gives up.
        if (t < step || t == 0) return false;
    }
}

// Picks a load without proof, from the best guess to the weakest: a media snapshot for key-frame
// episodes, an interval snapshot a little behind the newest, then whatever is held below the
// mismatch. The trace path records which one was taken.
bool fallbacks(const RbLoadView* v, uint32_t mismatch, bool kf, RbLoadTrace* tr, uint32_t* out) {
    if (mismatch == 0) return false;
    const uint32_t top = mismatch - 1;
    if (kf) {
        const uint32_t step = v->fiv < 2 ? 1 : v->fiv;
        bool first_found = false;
        uint32_t first = 0;
        // Begins on the media cadence: a top of 103 with a cadence of 4 starts at 100.
        for (uint32_t t = v->fiv < 2 ? top : top - top % v->fiv;; t -= step) {
            if (t < v->oldest) break;
            if (has(v, t)) {
                // A snapshot whose CRC is listed or lies within the peer's matched range ends the
                // search at once. Otherwise the walk goes on down the ring, and the newest one
                // held is used only when none is listed.
                const bool listed = (v->media_listed && v->media_listed(v->user, t)) ||
                                    (v->media_crc_peer_match_through && t <= v->media_crc_peer_match_through);
                if (listed) {
                    tr->path = RB_LOAD_MEDIA;
                    *out = t;
                    return true;
                }
                if (!first_found) first = t;
                first_found = true;
            }
            if (t < step) break;
        }
        if (first_found) {
            tr->path = RB_LOAD_MEDIA;
            *out = first;
            return true;
        }
    }
    // Stays one interval below the newest tick. With newest 100, interval 8 and mismatch 99,
    // min(98, 92) aligns down to 88.
    uint32_t t = v->newest < v->iv ? top : std::min(top, v->newest - v->iv);
    if (v->iv >= 2) t -= t % v->iv;
    if (walk_down(v, t, v->iv < 2 ? 1 : v->iv, out)) {
        tr->path = RB_LOAD_PLAIN;
        return true;
    }
    if (walk_down(v, top, 1, out)) {
        tr->path = RB_LOAD_LAST;
        return true;
    }
    tr->path = RB_LOAD_NONE;
    return false;
}

}  // namespace

// Works in four steps: find a base from the agreement or the digests, raise it to newer evidence,
// clamp it to what the peer has resolved, then walk down to the first held tick that proof
// accepts. The fallbacks serve when there is no base or the walk finds nothing. The load lies
// below the mismatch, so a mismatch of 0 has none.
bool rb_choose_load(const RbLoadView* v, uint32_t mismatch, RbLoadTrace* trace, uint32_t* out) {
    RbLoadTrace scratch{};
    RbLoadTrace* tr = trace ? trace : &scratch;
    *tr = RbLoadTrace{};
    tr->path = RB_LOAD_NONE;
    if (!v || !out || v->ring_count == 0) return false;
    // Proof ticks: digest confirmation's resolved tick, and the newest confirmed interval
    // snapshot at or below it.
    const uint32_t g = v->hc_resolved_confirmed ? v->hc_resolved : 0;
    uint32_t p = 0;
    if (g >= v->oldest) {
        // Searches from the digests' tick down to the oldest; the break at the end keeps --t from
        // passing the oldest or wrapping at 0.
        for (uint32_t t = std::min(g, v->newest);; --t) {
            if (has(v, t) && interval_tick(v, t) && confirms(v, t)) {
                p = t;
                break;
            }
            if (t == v->oldest || t == 0) break;
        }
    }
    bool has_base = v->agreed_valid || p || g;
    const uint32_t base = v->agreed_valid ? v->agreed_through : p ? p : g;
    uint32_t m = base;
    // Under holdoff the base is not raised. Otherwise cand may exceed our own evidence, as it
    // includes the peer's resolved tick; this only moves the start of the walk, where each tick
    // must still pass proof.
    if (!v->holdoff) {
        uint32_t l = std::max(has_base ? base : 0, p);
        tr->interval_proof = p;
        if (v->dense && g > l && v->peer_resolved >= g && has(v, g)) {
            l = g;
            tr->dense_proof = g;
        }
        const uint32_t cand = std::max(l, v->peer_resolved);
        if (cand) {
            if (has_base && cand > base) {
                tr->raise_from = base;
                tr->raise_to = cand;
            }
            has_base = true;
            m = cand;
        }
    }
    if (has_base) {
        if (v->holdoff && v->ctl_resolved && v->ctl_resolved < m) {
            tr->clamp_commit_from = m;
            tr->clamp_commit_to = v->ctl_resolved;
            m = v->ctl_resolved;
        }
        if (v->peer_resolved && !v->peer_gate_expired && m > v->peer_resolved) {
            tr->peer_gate_blocked = true;
            // The proven interval tick p limits the clamp: with m 120 and the peer at 104, a p of
            // 96 gives 104, while a p of 112 gives 112.
            const uint32_t cap = std::max(v->peer_resolved, p);
            if (cap < m) {
                tr->clamp_peer_from = m;
                tr->clamp_peer_to = cap;
                m = cap;
            }
        }
    }
    const bool kf = v->media_kf;
    if (!has_base || mismatch == 0) return fallbacks(v, mismatch, kf, tr, out);
    uint32_t start = std::min(m, mismatch - 1);
    // A key-frame episode replaces the loaded state with the initiator's, so the search may start
    // right below the mismatch instead of at the proven tick.
    if (kf && m < mismatch - 1) {
        tr->media_raise_from = m;
        tr->media_raise_to = mismatch - 1;
        start = mismatch - 1;
    }
    if (!kf && m < v->oldest) return fallbacks(v, mismatch, kf, tr, out);
    // Limits the walk to 256 ticks: a start of 600 ends at 345, or at the ring's oldest if that is
    // newer.
    const uint32_t floor = std::max(v->oldest, start >= 255 ? start - 255 : 0);
    if (start >= floor) {
        for (uint32_t t = start;; --t) {
            if (proof(v, t, g, kf) && has(v, t)) {
                tr->path = RB_LOAD_WALK;
                *out = t;
                return true;
            }
            if (t == floor) break;
        }
    }
    // With an agreement in place, an unproven load is refused rather than guessed. Key-frame
    // episodes, and cases without an agreement, go on to the fallbacks.
    if (!kf && v->agreed_valid) {
        tr->path = RB_LOAD_NO_PROOF;
        return false;
    }
    return fallbacks(v, mismatch, kf, tr, out);
}

// Stricter than the walk's test: interval and media ticks do not count here, only digest
// confirmation or, when the caller vouches for the agreement, its span.
bool rb_load_proven(const RbLoadView* v, bool agreed_proven, uint32_t tick) {
    if (!v) return false;
    if (agreed_proven && v->agreed_valid && tick >= v->agreed_span_lo && tick <= v->agreed_through) return true;
    return confirms(v, tick);
}

// Repeats our advertised tick while the peer is behind it, at most once per 100 ms. A last time of
// 0 sends at once; a clock that went back sends nothing.
bool rb_readvertise_due(uint32_t advertised, uint32_t peer_resolved, uint64_t last_ms, uint64_t now_ms) {
    if (!advertised || peer_resolved >= advertised) return false;
    return !last_ms || (now_ms >= last_ms && now_ms - last_ms >= 100);
}

// Returns the last tick before the first one some seat has not confirmed: from 50 with a gap at 53
// it gives 52. One call looks at 128 ticks at most, and a seat count below 1 is taken as 2.
uint32_t rb_confirmed_frontier(uint32_t first, uint32_t seats, int (*confirmed)(const void*, uint32_t, uint32_t),
                               const void* user) {
    if (!confirmed) return first ? first - 1 : 0;
    if (seats < 1) seats = 2;
    for (uint32_t i = 0; i < 128; ++i) {
        const uint32_t t = first + i;
        // The tick counter wrapped with the ticks before it confirmed; rb_extend_limit reads this
        // value as no extension.
        if (t < first) return 0xFFFFFFFFu;
        for (uint32_t seat = 0; seat < seats; ++seat)
            if (!confirmed(user, seat, t)) return t ? t - 1 : 0;
    }
    return first + 127;
}

// Weighs committing a held tip against waiting for the peer. Tests run from the time caps to the
// deadline and then the quiet window; the caller keeps the quiet timer, which QUIET_START and
// QUIET_CLEAR drive.
RbTipHoldDecision rb_tip_hold_decide(const RbTipHoldView* v) {
    RbTipHoldDecision d{RB_HOLD_WAIT, RB_HOLD_WHY_NONE, RB_DEFER_NONE, nullptr, 0};
    if (!v) return d;
    const bool held = v->held_local || v->held_remote;
    const uint32_t through = v->through, rt = v->remote_tip;
    const uint64_t el = v->elapsed_ms;
    if (v->coalesce_n >= 2 && rt <= through && el >= 100 && !held && !v->pending) {
        d.action = RB_HOLD_COMMIT;
        d.why = RB_HOLD_WHY_THRASH;
        d.cap_ms = 100;
        return d;
    }
    if (el >= 250) {
        const bool ahead = rt >= through + 8;
        // The longest wait in ms: 400 when the peer's tip is 8 or more ticks past ours, 500 when
        // only the remote side is held, 2000 otherwise.
        const uint64_t k = ahead ? 400 : (v->held_remote && !v->held_local) ? 500 : 2000;
        const bool near = rt > through && rt <= through + 24 && el < 400;
        const bool race = rt > through + 24 && v->rereplay_pending && el < 400;
        if (((rt <= through + 24 && held) || near || race) && el < k) {
            // A deferral only skips the cap and does not return, so the deadline and quiet tests
            // below still run.
            d.defer = race ? RB_DEFER_RACE : near ? (v->rereplay_pending ? RB_DEFER_PEER_PENDING : RB_DEFER_PEER_BARE)
                                                  : RB_DEFER_SAFETY;
        } else {
            d.action = RB_HOLD_COMMIT;
            d.why = RB_HOLD_WHY_CAP;
            // The commit is already settled here; these branches only name the limit for the
            // caller.
            if (rt > through && el >= 400 && el < 2000) {
                d.cap = "DEFER-PEER";
                d.cap_ms = 400;
            } else if (rt > through + 24 && el < k) {
                d.cap = "RACE";
                d.cap_ms = 24;
            } else if (el >= 2000) {
                d.cap = "ABSOLUTE";
                d.cap_ms = 2000;
            } else if (el < k || k == 2000) {
                d.cap = "SAFETY";
                d.cap_ms = 250;
            } else {
                d.cap = ahead ? "PEER-AHEAD" : "REMOTE-HELD";
                d.cap_ms = uint32_t(k);
            }
            return d;
        }
    }
    if (v->until && v->sim > v->until && rt <= through && !held) {
        d.action = RB_HOLD_COMMIT;
        d.why = RB_HOLD_WHY_DEADLINE;
        return d;
    }
    // Any of these breaks the quiet: a peer tip past ours, too little slack played, a pending
    // replay or a held side. The window then has to start over.
    if (rt > through || v->sim < through + v->slack || v->pending || held) {
        d.action = RB_HOLD_QUIET_CLEAR;
        return d;
    }
    if (!v->quiet_started) {
        d.action = RB_HOLD_QUIET_START;
        return d;
    }
    if (v->runway == 0) return d;
    // The runway in ticks turned into ms at 60 per second, kept within 100 to 150: 8 ticks give
    // 133, 30 give 150. A runway of 0 never commits by quiet.
    const uint64_t window = std::clamp<uint64_t>(v->runway * 1000ull / 60, 100, 150);
    if (v->quiet_ms >= window) {
        d.action = RB_HOLD_COMMIT;
        d.why = RB_HOLD_WHY_QUIET;
    }
    return d;
}

}  // extern "C"

extern "C" {

// The furthest tick an episode may extend to, or 0 when that is not past the target. Target 110,
// frontier 140, seal base 100 and cap 200 give 123, the last of 24 sealed rows.
uint32_t rb_extend_limit(uint32_t target, uint32_t frontier, uint32_t seal_base, uint32_t cap) {
    if (frontier == 0xFFFFFFFFu) return 0;
    uint32_t limit = frontier;
    if (seal_base + 23 >= seal_base && limit > seal_base + 23) limit = seal_base + 23;
    if (limit > cap) limit = cap;
    return limit > target ? limit : 0;
}

// Finds the snapshot nearest below prefer, the first tick to play again, so that little is
// replayed. Prefer 120 tries 119, then the newest one held above the load, then the load itself,
// then the pin. The final return gives the load even though no snapshot of it is held. Both hooks
// must be set.
uint32_t rb_rereplay_load(const RbRereplayView* v, uint32_t prefer, bool* has_prefer) {
    uint32_t p = prefer ? prefer - 1 : 0;
    if (p < v->load) p = v->load;
    const bool held = v->has_snap(v->user, p) != 0;
    if (has_prefer) *has_prefer = held;
    if (held) return p;
    const uint32_t t = v->newest_at_or_below(v->user, p);
    if (t > v->load && t <= p) return t;
    if (v->has_snap(v->user, v->load)) return v->load;
    if (v->pin_valid && v->pin_tick > v->load && v->pin_tick <= p) return v->pin_tick;
    return v->load;
}

// With a tip of 100, a mismatch at 98 and ran 100 are absorbed. Ran 103 asks to extend to 103,
// which can_extend must allow; without that hook the answer is the span cap.
RbHoldExtendDecision rb_hold_extend_decide(uint32_t tip, uint32_t mismatch, uint32_t ran, bool (*can_extend)(void* user, uint32_t to),
                                           void* user) {
    const uint32_t want = std::max({tip, mismatch, ran});
    if (mismatch <= tip && ran <= tip) return {RB_HOLD_EXT_ABSORB, tip};
    if (want > tip && (!can_extend || !can_extend(user, want))) return {RB_HOLD_EXT_SPAN_CAP, want};
    return {RB_HOLD_EXT_DEFER, want};
}

RbHeldFollowPlan rb_held_follow_plan(const RbHeldFollowView* v, const RbBeginMsg* m) {
    RbHeldFollowPlan p{RB_HELD_FOLLOW_NONE, 0, 0};
    if (!v || !m || m->target < v->target) return p;
    if (m->target == v->target) {
        // At an equal target only a re-replay matters: it flushes a pending one and is otherwise
        // skipped.
        if (!(m->flags & RB_SYNC_F_REREPLAY)) return p;
        p.action = v->pending ? RB_HELD_FOLLOW_FLUSH : RB_HELD_FOLLOW_SKIP;
        if (!v->pending) return p;
    } else {
        p.action = v->can_extend ? RB_HELD_FOLLOW_DEFER : RB_HELD_FOLLOW_SPAN_CAP;
        if (!v->can_extend) return p;
    }
    // Merges with what is pending: the first starting tick is kept and the lowest nonzero mismatch
    // wins, so 118 pending and 115 in the message give 115.
    p.from = v->pending ? v->from : v->hold_tip;
    p.mismatch = v->pending ? v->mismatch : 0;
    if (m->mismatch && (!p.mismatch || m->mismatch < p.mismatch)) p.mismatch = m->mismatch;
    return p;
}

RbFollowRereplayPlan rb_follow_rereplay_from(const RbFollowRereplayView* v, uint32_t mismatch) {
    // Nothing past what this pass has played is known right or wrong (a pending re-replay's
    // ring above its load still holds the pass it replaces).
    const uint32_t after_tip = std::min(v->tip, v->played) + 1;
    // Each refusal falls back to the tick after what was played, with its reason. Tip 120 and
    // played 117 give 118; a mismatch of 112 is used only if it lies above the load, has sealed
    // rows, is not yet posted and has the snapshots the hook asks for.
    if (!mismatch) return {after_tip, RB_FOLLOW_RR_NONE_NAMED};
    if (mismatch <= v->load) return {after_tip, RB_FOLLOW_RR_BELOW_LOAD};
    if (mismatch < v->seal_base) return {after_tip, RB_FOLLOW_RR_NO_ROWS};
    if (v->posted && mismatch <= v->post_tick) return {after_tip, RB_FOLLOW_RR_POSTED};
    if (mismatch > after_tip) return {after_tip, RB_FOLLOW_RR_NOT_PLAYED};
    if (!v->has_snap_in || !v->has_snap_in(v->user, v->load, mismatch - 1)) return {after_tip, RB_FOLLOW_RR_NO_SNAP};
    return {mismatch, RB_FOLLOW_RR_MISMATCH};
}

// A negative seat is unknown and never causes a yield.
bool rb_hold_yields_to_seat(int seat, int corrected_seat) { return seat >= 0 && corrected_seat >= 0 && seat != corrected_seat; }

// Finds the first tick whose replay may differ. A remote seat's sealed input is compared with its
// row at from: with from 100 and mismatch 108, a button change sealed at 105 moves the result to
// 105. A missing row at from leaves nothing to compare with, so the result is 101. The second
// value starts right after from when parked.
RbRereplayFlushPlan rb_rereplay_flush_plan(const RbRereplayFlushView* v) {
    const uint32_t from = v->from ? v->from : v->target;
    uint32_t first_bad = v->mismatch > from && v->mismatch <= v->target ? v->mismatch : from + 1;
    for (uint32_t seat = 0; seat < v->seats && first_bad > from + 1 && v->sealed; ++seat) {
        if (int32_t(seat) == v->local_seat) continue;
        uint16_t b0 = 0, b = 0;
        uint8_t f0 = 0, f = 0;
        if (!v->sealed(v->user, seat, from, &b0, &f0)) {
            first_bad = from + 1;
            break;
        }
        uint32_t t = from + 1;
        while (t < first_bad && v->sealed(v->user, seat, t, &b, &f) && b == b0 && f == f0) ++t;
        first_bad = t;
    }
    return {first_bad, v->parked ? from + 1 : first_bad};
}

// The live state may stay only if the audit was taken at this very tick and its core digest equals
// the live one. The simulation must stand just past the tick, or on it with no advance due.
bool rb_keep_live_ok(bool audit_valid, uint32_t audit_sim, uint32_t audit_core, uint32_t live_core, uint32_t tick, uint32_t sim,
                     bool needs_advance) {
    if (!audit_valid || audit_sim != tick || audit_core != live_core) return false;
    return sim == tick + 1 || (sim == tick && !needs_advance);
}

// A different epoch is news whatever its tick; within the same epoch only a higher tick is. Tick 0
// is no commit.
bool rb_peer_commit_news(uint32_t stored_epoch, uint32_t stored_tick, uint32_t epoch, uint32_t tick) {
    return tick != 0 && (epoch != stored_epoch || tick > stored_tick);
}

// Compares the peer's commit with our tip. A nonzero from marks an extension and holds the old
// target.
RbAbandonAction rb_abandon_decide(const RbAbandonView* v) {
    if (!v->commit) return RB_ABANDON_NONE;
    if (v->hold) {
        // The peer decided first: ours still counts (a heal goes live on both peers through it).
        if (!v->from) return v->commit < v->tip ? RB_ABANDON_NONE : v->undecided ? RB_ABANDON_DECIDE : RB_ABANDON_FINALIZE;
        // A peer that committed at or below our extended tip while we hold makes us clamp the
        // hold.
        return v->commit > v->tip ? RB_ABANDON_NONE : RB_ABANDON_HOLD_CLAMP;
    }
    // Replaying or verifying: a peer that committed at the old target or inside the extension
    // (below our POST) did not follow it.
    if (!v->from || (v->posted && v->commit >= v->post_tick) || v->commit > v->tip) return RB_ABANDON_NONE;
    // With from 100 and tip 112, a commit at 100 or 106 realigns; one at 112 shows the peer
    // followed the extension.
    return v->commit == v->from || (v->commit > v->from && v->commit < v->tip) ? RB_ABANDON_REALIGN : RB_ABANDON_NONE;
}

// Returns 1 when a replay from load needs input rows older than the history window, counted back
// from the newest row of any seat. If the newest is three ticks more than a window past load 10,
// rows 11 to 13 are gone. newest is written even when the result is 0, with 0 for an empty
// history.
int rb_replay_rows_aged(const RbeInputHistory* ih, uint32_t load, uint32_t* first, uint32_t* last, uint32_t* newest) {
    if (!ih) return 0;
    const int seats = std::clamp(int(ih->seats), 1, int(RBE_MAX_SEATS));
    bool any = false;
    uint32_t top = 0;
    for (int seat = 0; seat < seats; ++seat)
        for (const RbeInputFrame& f : ih->frames[seat])
            if (f.present && (!any || f.tick > top)) {
                top = f.tick;
                any = true;
            }
    if (newest) *newest = top;
    if (!any || top <= load || top - load <= RBE_WINDOW) return 0;
    if (first) *first = load + 1;
    if (last) *last = top - RBE_WINDOW;
    return 1;
}

// Turns a wire payload into a history row: bytes 0 and 1 are the buttons, low byte first, 2 and 3
// the stick axes, 6 the analog flag. An invalid or short payload leaves out untouched.
int rb_input_row(const RNetInput* in, uint32_t tick, RbeInputFrame* out) {
    if (!in || !out || !in->valid || in->len < 8) return 0;
    uint8_t sticks[2] = {in->payload[2], in->payload[3]};
    const bool analog = in->payload[6] != 0;
    // Axis values from 105 to 151 snap to the centre, 128, so small drift does not make rows
    // differ; without analog both axes are centred.
    for (uint8_t& b : sticks)
        if (!analog || (b >= 105 && b <= 151)) b = 0x80;
    RbeInputFrame f{};
    f.tick = tick;
    f.buttons = uint16_t(in->payload[0] | in->payload[1] << 8);
    f.stick_x = int8_t(int(sticks[0]) - 128);
    f.stick_y = int8_t(int(sticks[1]) - 128);
    f.analog = analog ? 1 : 0;
    f.present = 1;
    *out = f;
    return 1;
}

// Sends a seat's sealed rows in chunks of up to 24 and returns how many went out; valid counts
// only those marked present. The row buffer is reused, so send must finish with the rows before it
// returns.
uint32_t rb_seal_export_chunks(const RNetRb* rb, uint32_t seat,
                               void (*send)(void* user, uint32_t first, const RbeInputFrame* rows, uint32_t n), void* user,
                               uint32_t* valid) {
    uint32_t sent = 0, present = 0;
    RbeInputFrame rows[24];
    for (uint32_t first = 0; rb && send; first += 24) {
        uint32_t n = 0;
        if (!rnet_rb_export_seal_rows_chunk(rb, seat, first, 24, rows, &n) || !n) break;
        send(user, first, rows, n);
        sent += n;
        for (uint32_t i = 0; i < n; ++i) present += rows[i].present ? 1u : 0u;
        // A short chunk is the last. After a full one another request is needed, so 48 rows take a
        // third, empty export to end the loop.
        if (n < 24) break;
    }
    if (valid) *valid = present;
    return sent;
}

}  // extern "C"
