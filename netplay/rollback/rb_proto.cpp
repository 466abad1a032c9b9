#include "netplay/rollback/rb_proto.h"

#include <algorithm>

extern "C" {

uint32_t rb_epoch_id(uint32_t counter, uint32_t slot) { return (counter + 1) * 8 + (slot & 7); }

RbFollowDecision rb_follow_decide(const RbFollowView* v, const RbBeginMsg* m) {
    RbFollowDecision d{RB_FOLLOW_JOIN, nullptr, 0};
    if (!v || !m) {
        d.action = RB_FOLLOW_IGNORE;
        return d;
    }
    bool yield = false;
    if (v->active && v->initiator && m->epoch != v->epoch) {
        // Both peers opened an episode: the lower seat wins; ours can only step aside before
        // its replay has started.
        const uint32_t ours = v->epoch & 7, theirs = m->epoch & 7;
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
    if (!v->active || yield) {
        if (m->epoch == v->last_commit_epoch) {
            d.action = RB_FOLLOW_REFUSE;
            d.reason = "already committed (zombie epoch)";
            return d;
        }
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
    d.action = m->epoch == v->epoch || m->epoch == v->last_commit_epoch ? RB_FOLLOW_IGNORE : RB_FOLLOW_STASH;
    return d;
}

uint32_t rb_ready_budget_ms(uint32_t rtt_ms) { return rtt_ms > 400 ? std::min<uint32_t>(rtt_ms * 10, 12000) : 4000; }

uint32_t rb_rtt_update(uint32_t estimate, uint64_t sample_ms) {
    if (sample_ms > 2000) return estimate;
    const uint32_t s = uint32_t(sample_ms);
    return estimate == 0 ? s : uint32_t((3ull * estimate + s) / 4);
}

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

}  // extern "C"
