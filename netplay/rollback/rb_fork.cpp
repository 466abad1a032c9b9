/*
 * Decides what to do about forks, refused begins, load ticks and diverged replays, working on its
 * arguments and on small state structs that the caller owns. rb_fork_decide builds the streak and
 * the cap, the ceiling, limit and verdict functions read that cap, and rb_fork_agreed drops both.
 * A null struct is accepted throughout and gives a neutral answer.
 */
#include "netplay/rollback/rb_fork.h"

#include <cstdlib>
#include <cstring>

extern "C" {

// By streak: 1 is just counted, 2 and 3 may lower the cap, and from 4 on it is a storm. The storm
// returns first, so the cap stays as the earlier realignments left it.
RbForkDecision rb_fork_decide(RbForkState* st, uint32_t fork, uint32_t last_realign) {
    RbForkDecision d{0, 0, 0, 0};
    if (!st) return d;
    if (st->streak && st->streak_tick == fork) {
        ++st->streak;
    } else {
        st->streak = 1;
        st->streak_tick = fork;
    }
    if (st->streak >= RB_FORK_STORM_STREAK) {
        d.storm = 1;
        d.cls = 2;
        d.cooldown = RB_FORK_STORM_COOLDOWN;
        return d;
    }
    if (st->streak >= 2) {
        // Within a streak the cap can only go down: with cap 90, a previous load at 95 changes
        // nothing and one at 80 sets 80.
        if (last_realign && (st->cap == 0 || st->cap > last_realign)) {
            st->cap = last_realign;
            d.cap_lowered = 1;
        }
    }
    return d;
}

int rb_fork_agreed(RbForkState* st, uint32_t through) {
    if (!st || !st->streak || through < st->streak_tick) return 0;
    st->cap = 0;
    st->streak = 0;
    st->streak_tick = 0;
    return 1;
}

int64_t rb_fork_watch(const RbForkState* st) {
    if (!st || (!st->streak && !st->cap)) return -1;
    const uint32_t fork = st->streak ? st->streak_tick : 0;
    return fork > st->cap ? fork : st->cap;
}

int64_t rb_realign_watch_fork(int64_t watched, int64_t engine) {
    if (watched < 0) return engine < 0 ? -1 : engine;
    return engine > watched ? engine : watched;
}

uint32_t rb_fork_load_ceiling(const RbForkState* st, uint32_t fork) {
    // Fork 0 clamps to 0, since the unsigned subtraction would wrap. With fork 100 and cap 90 the
    // result is min(99, 89) = 89.
    const uint32_t below_fork = fork ? fork - 1 : 0;
    if (!st || st->cap == 0) return below_fork;
    const uint32_t below_cap = st->cap - 1;
    return below_cap < below_fork ? below_cap : below_fork;
}

uint32_t rb_fork_choice_limit(const RbForkState* st, uint32_t mismatch) {
    return st && st->cap && st->cap < mismatch ? st->cap : mismatch;
}

RbForkLoadVerdict rb_fork_load_verdict(const RbForkState* st, uint32_t nack_floor, int found, uint32_t load) {
    if (!found) return RB_FORK_LOAD_NONE;
    if (nack_floor && load <= nack_floor) return RB_FORK_LOAD_AT_FLOOR;
    if (st && st->cap && load >= st->cap) return RB_FORK_LOAD_AT_CAP;
    return RB_FORK_LOAD_OK;
}

RbRefusalNote rb_refusal_note(RbRefusalLog* log, uint32_t mismatch) {
    RbRefusalNote n{0, 0, 0};
    if (!log) return n;
    // The log must start with `last` at RB_REFUSAL_NONE, or a first refusal at mismatch 0 would
    // count as a repeat. Mismatches 50, 50, 50, 60 give: tell, count, count, then tell 60 with a
    // summary of 2 for 50.
    if (mismatch == log->last) {
        ++log->repeats;
        return n;
    }
    n.tell = 1;
    n.summary = log->repeats;
    n.summary_mismatch = log->last;
    log->repeats = 0;
    log->last = mismatch;
    return n;
}

uint32_t rb_refusal_flush(RbRefusalLog* log, uint32_t* mismatch) {
    if (!log) return 0;
    const uint32_t n = log->repeats;
    if (mismatch) *mismatch = log->last;
    log->repeats = 0;
    log->last = RB_REFUSAL_NONE;
    return n;
}

int rb_zombie_load_raise(uint32_t mismatch, uint32_t load, uint32_t peer_resolved, uint32_t agreed, uint32_t nack_floor,
                         uint32_t cap, int (*has)(const void*, uint32_t), const void* user, uint32_t* out) {
    if (!has || !out || mismatch == 0 || peer_resolved <= load || peer_resolved >= mismatch || agreed <= load) return 0;
    uint32_t top = peer_resolved < agreed ? peer_resolved : agreed;
    if (cap) {
        // A cap of load + 1 leaves no tick strictly between the load and the cap.
        if (cap <= load + 1) return 0;
        top = top < cap - 1 ? top : cap - 1;
    }
    // With load 100, peer_resolved 108, agreed 106 and cap 105 this tries 104 down to 101.
    // Reaching the floor ends the search, as the remaining ticks are lower still.
    for (uint32_t t = top; t > load; --t) {
        if (nack_floor && t <= nack_floor) return 0;
        if (has(user, t)) {
            *out = t;
            return 1;
        }
    }
    return 0;
}

uint32_t rb_resim_note(RbResimState* st, const char* reason) {
    if (!st) return 0;
    if (!reason || !std::strstr(reason, "resim core")) {
        // A baseline reason leaves the streak as it was, neither continued nor ended.
        if (!reason || !std::strstr(reason, "baseline")) *st = RbResimState{};
        return st->streak;
    }
    const char* at = std::strstr(reason, "sim=");
    const uint32_t tick = at ? uint32_t(std::strtoul(at + 4, nullptr, 10)) : 0;
    if (tick && tick != st->tick) {
        st->tick = tick;
        st->streak = 1;
    } else {
        ++st->streak;
    }
    return st->streak;
}

int rb_resim_fork_wants_replay(const RbResimState* st, uint32_t fork) {
    return st && st->streak && fork && fork <= st->tick ? 1 : 0;
}

RbResimRoute rb_resim_route(const RbResimHeal* h, uint32_t sim, uint32_t streak) {
    if (h && (h->heal_kf || h->platform_nondet)) return RB_RESIM_DURING_HEAL;
    if (h && streak == 1 && h->heal_eligible && h->heal_fork != sim && !h->heal_loops) return RB_RESIM_HEAL_ESCALATE;
    return streak >= 2 ? RB_RESIM_STORM : RB_RESIM_REALIGN;
}

int rb_resim_evidence(const RbResimView* v, uint32_t sim) {
    if (!v || !(v->replaying || v->verifying) || sim < v->load || sim > v->target) return 0;
    // While replaying, just the ticks below next_sim have run: at 50, tick 49 counts and 50 does
    // not. The zero test keeps the subtraction from wrapping.
    if (v->replaying && !v->verifying && (v->next_sim == 0 || sim > v->next_sim - 1)) return 0;
    return !v->realign;
}

int rb_resim_ignore_peer(uint32_t prime, int active, uint32_t sim, int have_local, uint32_t local, uint32_t peer) {
    if (!prime || !active || sim <= prime) return 0;
    return !have_local || local != peer;
}

}  // extern "C"
