// The decisions of the two-peer episode exchange that need no machine: what a follower does
// with the peer's BEGIN, who wins when both peers open an episode at once, the ready
// handshake's time budget, the follower's NACK resend budget and the repeat summaries of
// refusal lines. The engine keeps the state and does the sending. Ticks are u32.
#pragma once

#include <cstdint>

#include "netplay/rnet/rnet_proto.h"
#include "netplay/rnet/rnet_session.h"

extern "C" {

// Epoch id of an episode: (counter + 1) x 8, the opening seat in the low three bits.
uint32_t rb_epoch_id(uint32_t counter, uint32_t slot);

struct RbBeginMsg {
    uint32_t epoch, mismatch, load, target;
    uint8_t slot, flags;
};

// Episodes that are over (committed, aborted or given up), by opening seat: a seat's epoch ids
// only rise, so the newest one over per seat covers every earlier one of that seat.
struct RbEpochsOver {
    uint32_t newest[8];
};
void rb_epoch_over_note(RbEpochsOver* over, uint32_t epoch);
bool rb_epoch_is_over(const RbEpochsOver* over, uint32_t epoch);
// Whether a BEGIN that waited in the stash is to be followed now that this peer is idle: not
// when its episode is over (the newest commit included).
bool rb_stashed_begin_live(const RbEpochsOver* over, uint32_t last_commit_epoch, uint32_t epoch);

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
    uint32_t peer_aborted_epoch;  // the newest epoch the peer gave up with its ABORT
    const RbEpochsOver* over;     // episodes over here (null: none known)
    bool watermark_valid;  // a tick both peers are known to share
    uint32_t watermark;
    bool ring_has_load;    // the BEGIN's load tick is held here
};

enum RbFollowAction : uint8_t {
    RB_FOLLOW_JOIN,    // open the episode as follower
    RB_FOLLOW_YIELD,   // end our own episode (the peer's seat wins), then join
    RB_FOLLOW_WIN,     // our seat wins: drop the BEGIN
    RB_FOLLOW_IGNORE,  // a repeat of the running or just committed episode, or a given-up one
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

// A peer's BEGIN while our own episode has replayed and waits at its tip (verify or tip hold).
enum RbHeldBeginAction : uint8_t {
    RB_HELD_NONE,    // not our held episode, or its own BEGIN: decide as usual
    RB_HELD_WIN,     // it crossed ours and our seat is lower: drop it (the peer yields)
    RB_HELD_YIELD,   // it crossed ours and its seat is lower: abort ours, then join it
    RB_HELD_WAIT,    // the peer follows ours: a higher seat's BEGIN is the one it gave up (or
                     // its next one overtook its commit); keep it until we are idle
    RB_HELD_COMMIT,  // commit the held tip, then decide as usual
};
// `held`: the phase is verify or tip hold; `tip_hold`: tip hold; `answered`: the peer sent its
// baseline or POST for ours; `committed`: it committed ours.
RbHeldBeginAction rb_held_begin_decide(bool held, bool tip_hold, bool initiator, uint32_t our_epoch, uint32_t epoch,
                                       bool answered, bool committed);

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

// The tick a refusing follower names for the initiator to fall back to: its agreed watermark
// when the ring still reaches it, else its digest-confirmed tick when that is held and
// confirmed; 0 for none. `oldest` is the ring's oldest tick (0 for an empty ring).
uint32_t rb_nack_frontier(bool agreed_valid, uint32_t agreed, uint32_t oldest, uint32_t hc_resolved, bool hc_confirmed);

// Whether a new episode waits out the rewind cooldown (armed by refusals and aborts, 0: none):
// until the simulation reaches it, unless an ownership chain's hop, a requested post-media heal
// or the platform's own divergence needs the episode now.
bool rb_begin_cooldown_blocks(uint32_t sim, uint32_t until, bool chain, bool heal_requested, bool platform_nondet);

// The peer-resolved gate: a load above the peer's resolved tick waits until the peer reaches
// it, 500 ms at most; then it stays open until the peer advertises a newer tick (the caller
// clears `expired`). A peer that never advertised blocks nothing.
enum RbPeerGateResult : uint8_t { RB_GATE_OPEN, RB_GATE_WAIT, RB_GATE_FORCED };
RbPeerGateResult rb_peer_gate_step(uint64_t* t0_ms, bool* expired, uint32_t peer_resolved, uint32_t load, uint64_t now_ms,
                                   uint64_t* waited_ms);

}  // extern "C"

extern "C" {

// What the load-tick choice of a new episode reads: which ticks the snapshot ring (or the
// pinned baseline) holds, what digest confirmation proves, the agreed watermark and the peer's
// resolved tick. The engine fills it; the choice itself needs no machine.
struct RbLoadView {
    const void* user;
    int (*has_snap)(const void* user, uint32_t tick);
    int (*hc_confirms)(const void* user, uint32_t tick);
    // Media key frames: whether a tick's snapshot is listed in the media checksum log.
    int (*media_listed)(const void* user, uint32_t tick);
    uint32_t ring_count, oldest, newest;
    uint32_t iv;     // snapshot interval (every tick counts below 2)
    uint32_t dense;  // dense window (0: the dense proof tick is not used)
    bool agreed_valid;
    uint32_t agreed_through, agreed_span_lo;
    uint32_t hc_resolved;       // digest confirmation's resolved tick
    bool hc_resolved_confirmed;
    uint32_t peer_resolved;     // the peer's advertised resolved tick
    // For a while after a held tip was committed the candidate is not raised and is clamped
    // to the controller's resolved tick (0: none).
    bool holdoff;
    uint32_t ctl_resolved;
    // The peer-resolved gate: a candidate above the peer's resolved tick is capped while open.
    bool peer_gate_expired;
    // A media key-frame episode is wanted for this mismatch, and the media snapshot cadence.
    bool media_kf;
    uint32_t fiv, fmv_dense_through, fmv_media_end, fmv_media_lo, media_crc_peer_match_through;
};

// What the choice did, for the engine's log lines (each 0 when it did not happen).
struct RbLoadTrace {
    uint32_t raise_from, raise_to;          // candidate raised above the base
    uint32_t interval_proof, dense_proof;   // P and the dense proof tick (G) when used
    uint32_t clamp_commit_from, clamp_commit_to;
    uint32_t clamp_peer_from, clamp_peer_to;
    bool peer_gate_blocked;                 // the gate capped (or would have capped) the candidate
    uint32_t media_raise_from, media_raise_to;
    // 0 walk, 1 media fallback, 2 plain fallback, 3 last fallback, 4 refused (no provable tick)
    uint32_t path;
};
enum : uint32_t { RB_LOAD_WALK, RB_LOAD_MEDIA, RB_LOAD_PLAIN, RB_LOAD_LAST, RB_LOAD_NO_PROOF, RB_LOAD_NONE };

// The load tick of an episode whose first mispredicted tick is `mismatch`: the newest tick
// below it whose snapshot both peers are known to share. Fails (false, `out` untouched) with an
// empty ring, or with a watermark and nothing provable within 256 ticks (a media key frame
// still falls back). Loads are always below the mismatch: the mispredicted tick is replayed.
bool rb_choose_load(const RbLoadView* v, uint32_t mismatch, RbLoadTrace* trace, uint32_t* out);

// Whether a tick counts as shared for the light tip (no baseline wait): inside an agreed span
// that was proven (not a bootstrap guess), or confirmed by this peer's digest confirmation.
bool rb_load_proven(const RbLoadView* v, bool agreed_proven, uint32_t tick);

}  // extern "C"

extern "C" {

// The last tick from `first` on (looking at most 128 ticks ahead) through which every seat's
// input is confirmed; first - 1 when the first tick is not (0 for tick 0); 0xFFFFFFFF when the
// tick count wraps.
// The shared tick last advertised (`advertised`, 0: none) goes again while the peer's resolved
// tick is below it, at most every 100 ms after `last_ms` (0: never sent; a clock below it waits).
bool rb_readvertise_due(uint32_t advertised, uint32_t peer_resolved, uint64_t last_ms, uint64_t now_ms);

uint32_t rb_confirmed_frontier(uint32_t first, uint32_t seats, int (*confirmed)(const void* user, uint32_t seat, uint32_t tick),
                               const void* user);

// What the commit decision of a held tip reads.
struct RbTipHoldView {
    uint32_t through;     // the held tip
    uint32_t sim;         // the simulation tick
    uint32_t remote_tip;  // the newest tick the peer has sent input for
    uint32_t runway;      // ticks the hold may run past its tip
    uint32_t slack;       // the tip seal slack
    uint32_t until;       // the hold's deadline tick (0: none)
    bool held_local, held_remote;  // a digital button is down at the tip
    bool pending;                  // a release is on the wire, or the quiet commit is blocked
    bool rereplay_pending;         // a correction waits for the commit
    uint32_t coalesce_n;           // corrections absorbed during this hold
    uint64_t elapsed_ms;           // since the hold began
    bool quiet_started;
    uint64_t quiet_ms;             // since the quiet period began
};

enum RbTipHoldAction : uint8_t {
    RB_HOLD_WAIT,         // nothing to do yet (the quiet period goes on)
    RB_HOLD_QUIET_START,  // the quiet period begins now
    RB_HOLD_QUIET_CLEAR,  // not quiet: the quiet period starts again later
    RB_HOLD_COMMIT,
};

enum RbTipHoldWhy : uint8_t {
    RB_HOLD_WHY_NONE,
    RB_HOLD_WHY_THRASH,    // corrections keep coming: commit after 100 ms
    RB_HOLD_WHY_CAP,       // a time cap ended the hold (`cap`, `cap_ms`)
    RB_HOLD_WHY_DEADLINE,  // played past the runway
    RB_HOLD_WHY_QUIET,     // the quiet window passed
};

// Deferral lines (printed once per tip by the engine).
enum RbTipHoldDefer : uint8_t { RB_DEFER_NONE, RB_DEFER_RACE, RB_DEFER_PEER_PENDING, RB_DEFER_PEER_BARE, RB_DEFER_SAFETY };

struct RbTipHoldDecision {
    RbTipHoldAction action;
    RbTipHoldWhy why;
    RbTipHoldDefer defer;
    const char* cap;  // "DEFER-PEER", "RACE", "ABSOLUTE", "SAFETY", "PEER-AHEAD" or "REMOTE-HELD"
    uint32_t cap_ms;
};

// When a held tip is committed: at once when corrections thrash, after 250 ms unless a held
// button or a peer just ahead defers it (400 ms, 500 ms for a remote button, 2000 ms at most),
// past the deadline, or once the link has been quiet for runway x 1000 / 60 ms (100..150).
RbTipHoldDecision rb_tip_hold_decide(const RbTipHoldView* v);

}  // extern "C"

extern "C" {

// How far a running episode's shared span may grow while it replays: to the confirmed frontier,
// but no more than 24 sealed rows from the seal base and never past the catch-up cap
// (0xFFFFFFFF: none). 0 when it does not grow (a wrapped frontier of 0xFFFFFFFF never grows it).
uint32_t rb_extend_limit(uint32_t target, uint32_t frontier, uint32_t seal_base, uint32_t cap);

// Which snapshot a re-replay of the episode loaded at `load` takes, `prefer` being the first
// wrong tick: the tick before it when held; else the newest held tick above the load below it;
// else the load when held; else the pin when it lies between the load and that tick; else the
// load. `has_prefer` tells whether the tick before `prefer` was held.
struct RbRereplayView {
    const void* user;
    int (*has_snap)(const void* user, uint32_t tick);
    uint32_t (*newest_at_or_below)(const void* user, uint32_t tick);  // 0: none
    uint32_t load;
    bool pin_valid;
    uint32_t pin_tick;
};
uint32_t rb_rereplay_load(const RbRereplayView* v, uint32_t prefer, bool* has_prefer);

// A correction of the initiator's own span while its verified tip is held. The span grows over
// what live play has run since (`ran`) and over the corrected tick; the replay of those ticks is
// owed and waits for the hold's commit decision. Parked at the tip with the correction inside the
// verified span, nothing is replayed: the hold only stays open longer.
enum RbHoldExtendAction : uint8_t {
    RB_HOLD_EXT_ABSORB,    // nothing to replay: the hold's deadline moves on
    RB_HOLD_EXT_SPAN_CAP,  // the seal span would exceed its cap: commit the hold instead
    RB_HOLD_EXT_DEFER,     // grow the span to `want` (when above the tip) and owe a re-replay
};
struct RbHoldExtendDecision {
    RbHoldExtendAction action;
    uint32_t want;  // the span's new target (the tip when it does not grow)
};
RbHoldExtendDecision rb_hold_extend_decide(uint32_t tip, uint32_t mismatch, uint32_t ran, bool (*can_extend)(void* user, uint32_t to),
                                           void* user);

// The initiator's BEGIN of the episode a follower holds the tip of: a grown span owes a re-replay
// past the held tip, deferred to the hold's commit decision; the initiator's own deferred
// re-replay (same target, re-replay flag) runs the one owed at once. The verified span below
// the held tip is never replayed again, so the re-replay starts after it; corrections coalesce
// to the lowest mismatch.
enum RbHeldFollowAction : uint8_t {
    RB_HELD_FOLLOW_NONE,      // nothing to re-replay here (a copy, or a span already replayed)
    RB_HELD_FOLLOW_SPAN_CAP,  // the span cannot grow that far: commit (or flush) the hold
    RB_HELD_FOLLOW_DEFER,     // grow the span, owe the re-replay
    RB_HELD_FOLLOW_FLUSH,     // run the owed re-replay now
    RB_HELD_FOLLOW_SKIP,      // a re-replay BEGIN of our span: ours ran already, nothing is owed
};
struct RbHeldFollowView {
    uint32_t hold_tip, target;  // the held tip and the span's target (above it once grown)
    bool can_extend;            // the controller can take the BEGIN's target
    bool pending;               // a re-replay is owed already ...
    uint32_t from, mismatch;    // ... from this tick, its lowest mismatch (0: none)
};
struct RbHeldFollowPlan {
    RbHeldFollowAction action;
    uint32_t from, mismatch;  // the owed re-replay afterwards (DEFER and FLUSH)
};
RbHeldFollowPlan rb_held_follow_plan(const RbHeldFollowView* v, const RbBeginMsg* m);

// The initiator's re-replay BEGIN reaches a follower that replays or verifies the span: the
// follower replays again from the BEGIN's mismatch when this pass's own snapshot at or below
// the tick before it and the sealed rows from it on are at hand; otherwise from the tick after
// its old tip, or after what this pass has played when that is less (the scheduler then loads
// the newest snapshot of the episode below that).
enum RbFollowRereplayWhy : uint8_t {
    RB_FOLLOW_RR_MISMATCH,     // from the BEGIN's mismatch
    RB_FOLLOW_RR_NONE_NAMED,   // the BEGIN names no mismatch
    RB_FOLLOW_RR_BELOW_LOAD,   // at or below the episode's load: no snapshot of this episode
    RB_FOLLOW_RR_NO_ROWS,      // before the first sealed row
    RB_FOLLOW_RR_POSTED,       // inside the span our POST already covers (not replayed again)
    RB_FOLLOW_RR_NOT_PLAYED,   // past what this pass has played: nothing there to repair
    RB_FOLLOW_RR_NO_SNAP,      // no snapshot of this pass between the load and the tick before it
};
struct RbFollowRereplayView {
    uint32_t tip;        // our target before the BEGIN
    uint32_t load;       // the episode's load tick
    uint32_t seal_base;  // the first sealed row
    bool posted;         // our POST went out for ...
    uint32_t post_tick;  // ... this tick
    uint32_t played;     // the newest tick this pass has played (its snapshots are this episode's)
    const void* user;
    // A snapshot of a tick in [lo, hi] is held.
    int (*has_snap_in)(const void* user, uint32_t lo, uint32_t hi);
};
struct RbFollowRereplayPlan {
    uint32_t prefer;  // the re-replay's first tick
    RbFollowRereplayWhy why;
};
RbFollowRereplayPlan rb_follow_rereplay_from(const RbFollowRereplayView* v, uint32_t mismatch);

// A mispredict that the held episode could not take: the same seat as the one the episode
// corrected (or no seat on either side) keeps the hold from committing quietly and waits; another
// seat's correction commits the hold so that a fresh episode can replay it.
bool rb_hold_yields_to_seat(int seat, int corrected_seat);

// The re-replay a held tip owes, when its commit decision comes: from the tip it was owed from,
// its first wrong tick is the lowest correction inside the span, else the tick after the tip;
// a remote seat whose sealed rows hold on unchanged from the tip narrows it to its first change.
// Parked (the machine still stands at `from`), the replay starts right after it.
struct RbRereplayFlushView {
    uint32_t from, target, mismatch;  // mismatch 0: none
    bool parked;
    uint32_t seats;
    int32_t local_seat;
    const void* user;
    // A seat's sealed row of a tick (buttons and flag byte); 0 when there is none.
    int (*sealed)(const void* user, uint32_t seat, uint32_t tick, uint16_t* buttons, uint8_t* flags);
};
struct RbRereplayFlushPlan {
    uint32_t first_bad, prefer;
};
RbRereplayFlushPlan rb_rereplay_flush_plan(const RbRereplayFlushView* v);

// Whether the machine already stands where a re-replay would load `tick`: the replay's audit
// holds that tick with the live core digest, and the session is at the tick after it (or at it,
// before it advanced).
bool rb_keep_live_ok(bool audit_valid, uint32_t audit_sim, uint32_t audit_core, uint32_t live_core, uint32_t tick, uint32_t sim,
                     bool needs_advance);

// A peer's commit (epoch, tick) is news: a tick, of another epoch than the stored one or above
// its tick.
bool rb_peer_commit_news(uint32_t stored_epoch, uint32_t stored_tick, uint32_t epoch, uint32_t tick);

// What the peer's commit of our running episode does to a span we extended and it did not follow.
struct RbAbandonView {
    bool hold;           // the tip is held (else the replay or its verification runs)
    uint32_t tip;        // the span's target
    uint32_t from;       // the target before the extension (0: none); in hold a deferred re-replay's start
    bool posted;         // our POST of the span was sent
    uint32_t post_tick;
    uint32_t commit;     // the tick the peer committed our epoch through (0: none)
    bool undecided;      // held with matched POSTs this peer has not acted on yet
};
enum RbAbandonAction : uint8_t {
    RB_ABANDON_NONE,
    RB_ABANDON_FINALIZE,    // the peer left the held episode: commit the hold
    RB_ABANDON_DECIDE,      // the same, once this peer's own decision on its matched POSTs is taken
    RB_ABANDON_HOLD_CLAMP,  // commit the hold, but only through the peer's tick
    RB_ABANDON_REALIGN,     // end the episode and meet the peer at its tick
};
RbAbandonAction rb_abandon_decide(const RbAbandonView* v);

// A session input as the confirmed history row of `tick`: flagged and at least 8 bytes (buttons,
// four stick bytes, analog flag), normalised as every decoded pad (stick bytes 105..151 centre,
// a digital pad's sticks centre). 0 (out untouched) for anything shorter or unflagged.
int rb_input_row(const RNetInput* in, uint32_t tick, RbeInputFrame* out);

struct RbeInputHistory;
// A replay from `load` plays the history's rows of load + 1 on, and the history reuses a tick's
// slot 128 ticks later: once it holds a row more than 128 ticks past the load, the first rows
// of the replay are gone (it would play guesses there). 1 when they are, with the gone ticks
// `first`..`last` and the newest tick held; 0 when every row after the load is still held.
int rb_replay_rows_aged(const RbeInputHistory* ih, uint32_t load, uint32_t* first, uint32_t* last, uint32_t* newest);

struct RNetRb;
// Hands `seat`'s sealed rows of the controller to `send` in chunks of up to 24 rows starting at
// index 0, 24, 48, ... until a chunk comes back short or empty. Returns the rows handed over;
// `valid` (may be null) gets the number of present ones.
uint32_t rb_seal_export_chunks(const RNetRb* rb, uint32_t seat,
                               void (*send)(void* user, uint32_t first, const RbeInputFrame* rows, uint32_t n), void* user,
                               uint32_t* valid);

}  // extern "C"
