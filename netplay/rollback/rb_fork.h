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
// The tick past which agreement lets cap and streak go: the later of the streak's fork and the
// cap; -1 when neither is set.
int64_t rb_fork_watch(const RbForkState* st);
// The fork a queued realignment waits to see both peers agree past (then `rb_fork_agreed` runs):
// the later of the digests' fork being watched and `rb_fork_watch` (each -1: none). A fork the
// engine found itself (a baseline mismatch, a replayed tick that diverged) is one the digests
// never saw. -1 when neither.
int64_t rb_realign_watch_fork(int64_t watched, int64_t engine);
// The highest tick a realignment may load for a fork at `fork` (fork - 1, or below the cap).
uint32_t rb_fork_load_ceiling(const RbForkState* st, uint32_t fork);

// An episode's load is chosen below this (the mismatch, or the cap when that is lower).
uint32_t rb_fork_choice_limit(const RbForkState* st, uint32_t mismatch);

// What an episode start makes of the load tick it chose: a load at or below the peer's NACK
// floor is one the peer has already refused; one at or above the cap is where the baselines
// differed.
enum RbForkLoadVerdict : int {
    RB_FORK_LOAD_OK,
    RB_FORK_LOAD_NONE,      // nothing was found
    RB_FORK_LOAD_AT_FLOOR,  // load <= the peer's NACK floor
    RB_FORK_LOAD_AT_CAP,    // load >= the fork cap
};
RbForkLoadVerdict rb_fork_load_verdict(const RbForkState* st, uint32_t nack_floor, int found, uint32_t load);

// Begins refused for want of a snapshot below their mismatch: play goes on (nothing older comes
// back, the digests' recovery mends what stays apart), told once per mismatch. The same mismatch
// again is only counted; another first gets the count of the last one told.
struct RbRefusalLog {
    uint32_t last;     // mismatch of the last refusal told (RB_REFUSAL_NONE: none)
    uint32_t repeats;  // refusals of it since, not told
};
enum : uint32_t { RB_REFUSAL_NONE = 0xFFFFFFFFu };
struct RbRefusalNote {
    int tell;                   // 1: tell this refusal
    uint32_t summary;           // refusals of `summary_mismatch` to tell first (0: none)
    uint32_t summary_mismatch;
};
RbRefusalNote rb_refusal_note(RbRefusalLog* log, uint32_t mismatch);
// A begin went ahead: the count still untold (0: none, else with its mismatch in `mismatch`);
// the last refusal is forgotten.
uint32_t rb_refusal_flush(RbRefusalLog* log, uint32_t* mismatch);

// A load below the tick the peer's digests have resolved is one the peer has moved past (it
// refuses it): the newest held tick from `peer_resolved` down to just above `load`, above the
// NACK floor and below the fork cap (each 0: none), replaces it. The peer refuses only loads
// below the agreed watermark (`agreed`, 0: none), and keeps no snapshot above it it can be sure
// of: nothing is raised past it. 1 with the tick in `out`.
int rb_zombie_load_raise(uint32_t mismatch, uint32_t load, uint32_t peer_resolved, uint32_t agreed, uint32_t nack_floor, uint32_t cap,
                         int (*has)(const void* user, uint32_t tick), const void* user, uint32_t* out);

// Replayed ticks whose digest differed from the peer's, counted by tick: the same tick again
// means no reload from that load mends it (a storm).
struct RbResimState {
    uint32_t tick;
    uint32_t streak;
};
// Notes an abort by its reason: a "resim core" reason carries its tick after "sim="; the same
// tick (or none) again continues the streak, another restarts it. Reasons that are neither a
// resimulation nor a baseline mismatch end it. Returns the streak.
uint32_t rb_resim_note(RbResimState* st, const char* reason);
// Whether a live fork at `fork` is the fault our diverged replay met coming back (the replay
// names the first tick it could compare, which may lie past the fork itself). A rewind episode
// mends it then, not a realignment: its replay tells a storm from a one-off.
int rb_resim_fork_wants_replay(const RbResimState* st, uint32_t fork);

// What a replayed tick's divergence at `sim` (the `streak`-th at that tick) does, given the
// post-media heal state: a heal or the platform's non-determinism is running (the divergence is
// the platform's: back to the load's matched state); a heal may still mend a first one at a new
// fork (escalate to a key-frame episode there); the same tick twice is a storm (back to the
// load's matched state, long cooldown); else the plain realignment below the load.
enum RbResimRoute : int {
    RB_RESIM_REALIGN,
    RB_RESIM_DURING_HEAL,
    RB_RESIM_HEAL_ESCALATE,
    RB_RESIM_STORM,
};
struct RbResimHeal {
    int heal_kf;          // a post-media heal key-frame episode runs
    int platform_nondet;  // the platform's non-determinism is being streamed over
    int heal_eligible;    // a post-media heal may still be asked for
    uint32_t heal_fork;   // the fork the last heal was for
    uint32_t heal_loops;  // heals counted at one fork
};
RbResimRoute rb_resim_route(const RbResimHeal* h, uint32_t sim, uint32_t streak);

// The episode as the resimulation check sees it.
struct RbResimView {
    int replaying;       // the replay runs
    int verifying;       // the replay reached its target and waits for the POSTs
    uint32_t load, target;
    uint32_t next_sim;   // the tick the replay runs next
    int realign;         // a realignment's replay: live play put back, not an episode's replay
};
// Whether our digest and the peer's of `sim` can prove this replay wrong, alone or shared with
// the peer (the peer sends a tick's digest only once it ran the tick on real inputs, so its
// digest is what our replay must reach): ours must come from this replay (a tick not replayed
// yet still holds the undone run's digest). A realignment's replay is live play put back at a
// shared tick; the peer reloads as well and its older digests are still on the way, so a fork
// after it is the live divergence check's.
int rb_resim_evidence(const RbResimView* v, uint32_t sim);

// A peer's digest that a re-replay of the running episode is about to make stale: while the
// episode replays or verifies after a re-replay reloaded `prime` (0: no re-replay), a tick above
// it whose digest we do not hold yet, or hold with another value, is dropped rather than taken
// as the peer's (ours is rewritten by the re-replay).
int rb_resim_ignore_peer(uint32_t prime, int active, uint32_t sim, int have_local, uint32_t local, uint32_t peer);

}  // extern "C"
