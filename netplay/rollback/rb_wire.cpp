/*
 * Decision functions for rollback that keep no state of their own: each answers from its
 * arguments, and the caller has to carry the answer out. For a confirmed row, rb_wire_decide picks
 * the action from flags filled in beforehand, and the order of its tests is their precedence. Tick
 * sums are guarded against wrapping past the u32 limit.
 */
#include "netplay/rollback/rb_wire.h"

extern "C" {

int rb_wait_expired(uint64_t stamp_ms, uint64_t now_ms, uint64_t limit_ms) {
    return stamp_ms && now_ms >= stamp_ms && now_ms - stamp_ms >= limit_ms ? 1 : 0;
}

int rb_wire_release_only(uint16_t invented_buttons, uint16_t wire_buttons) {
    // Inverted so that a set bit means pressed: invented 0xFFFE and wire 0xFFFF become 1 and 0, a
    // pure release, which gives 1.
    const uint16_t pressed_inv = uint16_t(~invented_buttons), pressed_wire = uint16_t(~wire_buttons);
    return invented_buttons != wire_buttons && !(pressed_wire & ~pressed_inv) && (pressed_inv & ~pressed_wire) ? 1 : 0;
}

RbWireAction rb_wire_decide(const RbWireView* v) {
    if (v->equal) {
        if (v->suppressed || v->contract >= 2) return RB_WIRE_PROMOTE_EQUAL;
    } else if (v->completed && v->buttons_differ && v->hc_confirmed && v->hc_silent) {
        return RB_WIRE_PROMOTE_HC_SILENT;
    } else if (v->suppressed) {
        return RB_WIRE_PROMOTE_SUPPRESSED;
    } else if (v->contract >= 2) {
        return RB_WIRE_PROMOTE_CONTRACT;
    }
    // A plain correction: video media may still keep it out of a replay.
    if (v->fmv_defer && v->sticks_equal && v->release_only) return RB_WIRE_SOFT_RELEASE;
    if (v->sticks_equal && v->release_only && v->unlock_grace) return RB_WIRE_SOFT_UNLOCK;
    if (v->fmv_defer && !v->new_press) return RB_WIRE_PROMOTE_FMV_NOPRESS;
    return RB_WIRE_REWIND;
}

int rb_wire_is_mispredict(const RbWireView* v) {
    // Repeats the digest-proven test of rb_wire_decide, so the two must change together.
    return !v->equal && !(v->completed && v->buttons_differ && v->hc_confirmed && v->hc_silent) ? 1 : 0;
}

uint32_t rb_wire_scrub_end(uint32_t now_tick, int tip_held, uint32_t target, uint32_t runway) {
    if (tip_held) {
        const uint32_t end = target + runway < target ? 0xFFFFFFFFu : target + runway;
        return end > now_tick ? end : now_tick;
    }
    return now_tick > 0xFFFFFFFFu - 9 ? now_tick : now_tick + 9;
}

uint32_t rb_wire_coalesce_edge(uint32_t tip, uint32_t runway, RbWirePad at_tip,
                               int (*wire)(const void* user, uint32_t tick, RbWirePad* out), const void* user) {
    // The k > tip test ends the loop once k wraps to 0 at the top of the u32 range.
    for (uint32_t k = tip + 1; k > tip && k - tip <= runway; ++k) {
        RbWirePad p{};
        // Past a gap, a later difference could not be called the first one, so the search stops.
        if (!wire(user, k, &p)) return 0;
        if (p.buttons != at_tip.buttons || p.stick_x != at_tip.stick_x || p.stick_y != at_tip.stick_y) return k;
    }
    return 0;
}

const char* rb_wire_tip_hold_admit(const RbHoldAdmitView* v) {
    if (v->rereplay_pending && v->rereplay_from < v->t) return "tip_hold_deferred";
    // With target 100 and slack 4, ticks up to 104 are admitted without a look at the inputs.
    const uint32_t edge = v->target + v->slack < v->target ? 0xFFFFFFFFu : v->target + v->slack;
    if (v->t <= edge) return nullptr;
    if (v->remote_missing) return "tip_hold_remote";
    if (v->button_down) return "tip_hold_buttons";
    return nullptr;
}

}  // extern "C"
