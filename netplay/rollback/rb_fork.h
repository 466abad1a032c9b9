// What a realignment does when the fork it mends comes back: a fork that reappears at the same
// tick after the peers reloaded a shared snapshot means that snapshot (or anything after it) does
// not cure it, so the next load must come from below it (the fork cap); a fork that keeps coming
// back is a storm that no reload mends, and the match keeps playing instead of reloading forever.
#pragma once

#include <cstdint>

extern "C" {

enum : uint32_t { RB_FORK_STORM_STREAK = 4, RB_FORK_STORM_COOLDOWN = 600 };

struct RbForkState {
    uint32_t cap;          // non-zero: a realignment must load below this tick
    uint32_t streak_tick;  // fork tick of the current streak
    uint32_t streak;       // realignments asked for that fork in a row
};

struct RbForkDecision {
    int storm;          // 1: no realignment; keep playing, cooldown armed
    int cap_lowered;    // 1: cap set or lowered by this decision
    uint32_t cls;       // storm: abort class sent to the peer (2); otherwise the abort's kind decides
    uint32_t cooldown;  // storm: ticks of rewind cooldown to arm
};

// A realignment is asked for the fork at `fork`; `last_realign` is the tick the previous
// realignment loaded (0 when none).
RbForkDecision rb_fork_decide(RbForkState* st, uint32_t fork, uint32_t last_realign);
// Hash confirmation agrees through `through`: a fork at or below it is mended; cap and streak go.
// 1 when something was cleared.
int rb_fork_agreed(RbForkState* st, uint32_t through);
// The highest tick a realignment may load for a fork at `fork` (fork - 1, or below the cap).
uint32_t rb_fork_load_ceiling(const RbForkState* st, uint32_t fork);

}  // extern "C"
