#include "netplay/rollback/rb_fork.h"

extern "C" {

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

uint32_t rb_fork_load_ceiling(const RbForkState* st, uint32_t fork) {
    const uint32_t below_fork = fork ? fork - 1 : 0;
    if (!st || st->cap == 0) return below_fork;
    const uint32_t below_cap = st->cap - 1;
    return below_cap < below_fork ? below_cap : below_fork;
}

}  // extern "C"
