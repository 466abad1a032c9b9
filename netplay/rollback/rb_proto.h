// The decisions of the two-peer episode exchange that need no machine: what a follower does
// with the peer's BEGIN, who wins when both peers open an episode at once, the ready
// handshake's time budget, the follower's NACK resend budget and the repeat summaries of
// refusal lines. The engine keeps the state and does the sending. Ticks are u32.
#pragma once

#include <cstdint>

#include "netplay/rnet/rnet_proto.h"

extern "C" {

// Epoch id of an episode: (counter + 1) x 8, the opening seat in the low three bits.
uint32_t rb_epoch_id(uint32_t counter, uint32_t slot);

struct RbBeginMsg {
    uint32_t epoch, mismatch, load, target;
    uint8_t slot, flags;
};

// What this peer knows when a BEGIN arrives.
struct RbFollowView {
    bool active;           // an episode is open here
    bool initiator;        // ... and this peer opened it
    uint32_t epoch;        // its epoch id
    uint32_t load;         // its load tick
    uint32_t target;       // its target tick
    uint32_t phase;        // 1 seal, 2 baseline, 3 replay
    bool snap_applied;     // its snapshot is loaded already
    uint32_t last_commit_epoch;
    uint32_t last_run_epoch;  // the newest episode this peer opened or joined
    bool watermark_valid;  // a tick both peers are known to share
    uint32_t watermark;
    bool ring_has_load;    // the BEGIN's load tick is held here
};

enum RbFollowAction : uint8_t {
    RB_FOLLOW_JOIN,    // open the episode as follower
    RB_FOLLOW_YIELD,   // end our own episode (the peer's seat wins), then join
    RB_FOLLOW_WIN,     // our seat wins: drop the BEGIN
    RB_FOLLOW_IGNORE,  // a repeat of the running or just committed episode
    RB_FOLLOW_STASH,   // busy: keep it until this peer is idle
    RB_FOLLOW_REFUSE,  // answer with a NACK
};

struct RbFollowDecision {
    RbFollowAction action;
    // Refusals: the reason ("already committed (zombie epoch)", ...); `arg` fills a %u in it.
    const char* reason;
    uint32_t arg;
};

RbFollowDecision rb_follow_decide(const RbFollowView* v, const RbBeginMsg* m);

// The ready handshake's budget: 4000 ms, or 10 round trips (at most 12000 ms) when a round trip
// takes more than 400 ms.
uint32_t rb_ready_budget_ms(uint32_t rtt_ms);

// The round-trip estimate after a sample: the first sample replaces 0, later ones move it a
// quarter of the way; samples above 2000 ms are not counted.
uint32_t rb_rtt_update(uint32_t estimate, uint64_t sample_ms);

// One refusal line per distinct (a, b) pair; repeats are counted. `note` returns 1 when the
// line is to be printed; `summary` then holds the repeats of the previous pair (0: none).
struct RbRepeatLog {
    bool valid;
    uint32_t a, b;
    uint32_t repeats;
};
int rb_repeat_note(RbRepeatLog* log, uint32_t a, uint32_t b, uint32_t* summary);

// A refused BEGIN is answered by up to 24 NACKs, one per pump call.
enum : uint32_t { RB_NACK_SENDS = 24 };

}  // extern "C"
