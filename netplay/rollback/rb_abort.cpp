/*
 * Decides what an aborted episode costs and where play resumes, working only on values and
 * callbacks handed in. Our own abort goes from reason text to kind bits to a class with its
 * cooldown; a peer's abort is compared with the last one, and its class sets a cooldown step. The
 * honour functions choose whether to follow a peer's realign tick, and the NACK decision picks the
 * tick to fall back to. The streak is the one piece of caller state written here, shared by both
 * abort paths.
 */
#include "netplay/rollback/rb_abort.h"

#include <algorithm>
#include <cstring>

extern "C" {

uint32_t rb_abort_kinds(const char* reason) {
    if (!reason) return 0;
    uint32_t k = 0;
    if (std::strstr(reason, "post ")) k |= RB_ABORT_POST;
    if (std::strstr(reason, "baseline")) k |= RB_ABORT_BASELINE;
    if (std::strstr(reason, "resim core")) k |= RB_ABORT_RESIM;
    if (std::strstr(reason, "FMV media")) k |= RB_ABORT_FMV;
    if (std::strstr(reason, "desync")) k |= RB_ABORT_DESYNC;
    return k;
}

uint32_t rb_abort_class_cooldown(uint32_t cls) {
    switch (cls) {
    case 0: return 0;
    case 2: return 48;
    case 3: return 90;
    default: return 24;
    }
}

RbAbortClass rb_abort_class(uint32_t kinds, bool has_realign_tick, uint32_t* streak) {
    uint32_t dummy = 0;
    if (!streak) streak = &dummy;
    RbAbortClass c{};
    // A missing realign tick outranks every kind, and POST outranks the mismatches, so a text with
    // both "post " and "baseline" gives class 0. From a streak of 0, two desyncs in a row give
    // class 1 (24 ticks), then class 2 (48).
    if (!has_realign_tick) {
        ++*streak;
        c.cls = 3;
    } else if (kinds & RB_ABORT_POST) {
        *streak = 0;
        c.cls = 0;
    } else if (kinds & (RB_ABORT_BASELINE | RB_ABORT_RESIM | RB_ABORT_FMV | RB_ABORT_DESYNC)) {
        ++*streak;
        c.cls = *streak >= 2 ? 2 : 1;
    } else {
        *streak = 0;
        c.cls = 1;
    }
    c.cooldown = rb_abort_class_cooldown(c.cls);
    return c;
}

RbCooldownStep rb_peer_abort_cooldown(uint32_t cls, bool ours, bool realigned, uint32_t* streak) {
    uint32_t dummy = 0;
    if (!streak) streak = &dummy;
    RbCooldownStep st{0, 0};
    if (ours || realigned) {
        if (cls == 0) {
            *streak = 0;
            st.clear = 1;
            return st;
        }
        // Counts up only when our own episode ended. A peer's class 2 lifts a streak of 0 to 2, so
        // our next mismatch is class 2 at once.
        if (ours) *streak = cls == 2 ? std::max(*streak + 1, 2u) : *streak + 1;
        st.arm = rb_abort_class_cooldown(cls);
        return st;
    }
    // Not followed: a repeated mismatch or a keep-live on the peer still holds rewinds back here.
    if (cls == 2 || cls == 3) st.arm = rb_abort_class_cooldown(cls);
    return st;
}

bool rb_peer_abort_repeat(const RbPeerAbort* last, const RbPeerAbort* m) {
    return last && m && m->epoch == last->epoch && m->cls == last->cls && m->realign_tick == last->realign_tick &&
           m->flags == last->flags;
}

uint32_t rb_honor_walk_from(uint32_t r, uint32_t cap) {
    if (r == 0 || cap == 1) return 0;
    // With a cap of 60, r 100 becomes 59 and r 40 stays; a cap of 0 means no cap.
    return cap ? std::min(r, cap - 1) : r;
}

RbHonorAction rb_honor_decide(uint32_t r, uint32_t snap, bool agreed_valid, uint32_t agreed_through, bool applied,
                              uint32_t live) {
    if (!r || !snap) return RB_HONOR_DECLINE;
    if (agreed_valid && r < agreed_through) return RB_HONOR_ROLLBACK;
    if (applied) return RB_HONOR_FOLLOW;
    // One tick past the snapshot is not enough: with snap 100, live 101 declines and 102 realigns.
    return live > snap + 1 ? RB_HONOR_LIVE_AHEAD : RB_HONOR_DECLINE;
}

uint32_t rb_wire_hole_end(uint32_t demote, uint32_t end, void* ctx, int (*has_input)(void* ctx, uint32_t tick)) {
    if (!has_input || demote >= end) return 0;
    uint32_t last_closed = 0;
    bool in_hole = false;
    uint32_t hole_last = 0;
    // With demote 10, end 16 and input missing at 12, 13 and 16, tick 14 closes the first hole and
    // 13 is returned; 16 is still open. Leaving on equality keeps t from wrapping when end is the
    // largest tick.
    for (uint32_t t = demote + 1;; ++t) {
        if (has_input(ctx, t)) {
            if (in_hole) last_closed = hole_last;
            in_hole = false;
        } else {
            in_hole = true;
            hole_last = t;
        }
        if (t == end) break;
    }
    return last_closed;
}

RbNackDecision rb_nack_decide(const RbNackView* v, const RbRingView* ring, void* hole_ctx,
                              int (*has_input)(void* ctx, uint32_t tick)) {
    RbNackDecision d{};
    if (!v) {
        d.action = RB_NACK_KEEP_LIVE_NONE;
        d.cls = 1;
        d.cooldown = rb_abort_class_cooldown(1);
        return d;
    }
    auto newest_below = [&](uint32_t at) -> uint32_t {
        return ring && ring->newest_at_or_below ? ring->newest_at_or_below(ring->ctx, at) : 0;
    };
    const uint32_t L = v->load, F = v->frontier;
    if (L >= 1 && L <= F) {
        // The peer has confirmed past our load: it will never load there again.
        d.action = RB_NACK_PEER_AHEAD;
        d.floor_raised = L > v->floor;
        d.demote = F;
        d.realign = v->snap_applied ? newest_below(F) : 0;
        // Frontier 105 gives 106 when live is 103, and live itself when that is 110.
        d.reopen_mismatch = std::max(v->live, F + 1);
        d.cls = 1;
        if (v->heal && !v->snap_applied && newest_below(L) == L) {
            d.heal_realign = true;
            d.realign = L;
            d.cooldown = rb_abort_class_cooldown(1);
        }
        return d;  // otherwise the cooldown is cleared: the light reopen follows at once
    }
    // Unsigned: a load of 0 leaves the frontier (or the newest held tick) as the fallback.
    uint32_t demote = F ? std::min(F, L - 1) : L - 1;
    // With load 100, no frontier and 96 the newest held tick, demote goes from 99 to 96. With
    // nothing held it stays 99, and the decision ends as a keep-live.
    if (const uint32_t held = newest_below(demote)) demote = held;
    d.demote = demote;
    // With load 100 and demote 99, live 107 is 8 ticks past and goes on below; 108 is deep.
    if (!v->snap_applied && demote && v->live > demote && v->live > L && v->live - demote > 8) {
        d.action = RB_NACK_KEEP_LIVE_DEEP;
        d.soft = L ? newest_below(L - 1) : 0;
        d.cls = 1;
        return d;
    }
    const bool held = demote && newest_below(demote) == demote;
    if (!held) {
        d.action = RB_NACK_KEEP_LIVE_NONE;
        d.cls = 1;
        d.cooldown = rb_abort_class_cooldown(1);
        return d;
    }
    d.cls = 0;
    // When live has not passed the load and no snapshot is applied, there is nothing to rewind, so
    // only the demote tick is reported.
    if (v->live > L || v->snap_applied) {
        uint32_t realign = demote;
        d.hole_end = rb_wire_hole_end(demote, v->live, hole_ctx, has_input);
        if (d.hole_end) {
            // Loading before the hole would replay ticks the peer never sent: wait past it.
            realign = ring && ring->oldest_at_or_above ? ring->oldest_at_or_above(ring->ctx, d.hole_end) : 0;
            if (!realign && ring && ring->newest) realign = ring->newest(ring->ctx);
        }
        if (realign) {
            d.action = RB_NACK_REALIGN;
            d.realign = realign;
            return d;
        }
    }
    d.action = RB_NACK_KEEP_LIVE_DEMOTE;
    return d;
}

}  // extern "C"
