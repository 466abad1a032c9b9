// Which ticks keep a snapshot: every interval tick, and of the ticks in between only the newest
// few (the dense window), held in a small FIFO whose oldest entry leaves the ring when a new
// one comes. Ticks the engine still needs (the episode's load, the agreed span, the pinned
// baseline, a held tip's re-replay start) are never dropped from the ring by the FIFO.
#pragma once

#include <cstdint>

extern "C" {

enum : uint32_t { RB_DENSE_CAP = 24 };

struct RbDenseFifo {
    uint32_t ticks[RB_DENSE_CAP];
    uint32_t head;  // next write index
    uint32_t n;     // entries held
};

// The cadence decision for one finished tick, before the video-media rules.
enum : int { RB_SNAP_SKIP = 0, RB_SNAP_TAKE = 1, RB_SNAP_TAKE_DENSE = 2 };
// `interval` ticks apart (1 = every tick); `dense` off-interval ticks kept (0 = none); a replayed
// tick always gets one; in a tip hold every tick is kept through the FIFO.
int rb_snap_cadence(uint32_t tick, uint32_t interval, uint32_t dense, int replaying, int tip_hold);

// What the FIFO may not drop, and how it drops: `keep` (tick) true protects the tick's ring
// snapshot (the entry still leaves the FIFO); `protect` non-zero keeps every entry above it and
// widens the window to the whole FIFO.
struct RbDenseEnv {
    void* user;
    int (*keep)(void* user, uint32_t tick);
    void (*drop)(void* user, uint32_t tick);
    uint32_t protect;
};
// Adds the tick, first evicting the oldest entries while `window` or more are held.
void rb_dense_push(RbDenseFifo* f, uint32_t tick, uint32_t window, const RbDenseEnv* env);
// Forgets the entries above the tick (their snapshots are gone).
void rb_dense_forget_after(RbDenseFifo* f, uint32_t tick);

// A snapshot setting: unsigned decimal within lo..hi; unset, empty or anything else gives dflt.
uint32_t rb_snap_setting(const char* text, uint32_t dflt, uint32_t lo, uint32_t hi);

}  // extern "C"
