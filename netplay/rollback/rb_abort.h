// The decisions an episode's abort takes without touching the machine: the abort class sent to
// the peer and the rewind cooldown it arms, what a peer's abort does to our cooldown, where a
// peer's refusal (NACK) of our BEGIN leaves us, and where the peer's input has a hole that a
// realignment must not land before. The engine keeps the state and does the loading. Ticks u32.
#pragma once

#include <cstdint>

extern "C" {

// What a reason text says (several at once are possible).
enum : uint32_t {
    RB_ABORT_POST = 1,      // "post ": the POST digests differ after the replay
    RB_ABORT_BASELINE = 2,  // "baseline": the loaded states differ
    RB_ABORT_RESIM = 4,     // "resim core": a replayed tick's digest differs
    RB_ABORT_FMV = 8,       // "FMV media": a load into video media
    RB_ABORT_DESYNC = 16,   // "desync"
};
uint32_t rb_abort_kinds(const char* reason);

// Rewind cooldown of each class: 0 none (cleared), 1 plain 24, 2 repeated mismatch 48,
// 3 nothing to realign to 90.
uint32_t rb_abort_class_cooldown(uint32_t cls);

struct RbAbortClass {
    uint32_t cls;
    uint32_t cooldown;  // ticks to arm; 0 clears it
};
// The class of our own abort: a mended POST divergence is class 0; a mismatch of the kinds
// that repeat (baseline, resim, media, desync) is class 1, then 2 from the second in a row;
// nothing to realign to is class 3. `streak` counts mismatches in a row.
RbAbortClass rb_abort_class(uint32_t kinds, bool has_realign_tick, uint32_t* streak);

// A peer's abort of class `cls`. `ours`: it ended our running episode; `realigned`: we queued
// a realignment for it. Returns the cooldown step: clear = 1 clears; arm > 0 arms that many.
struct RbCooldownStep {
    int clear;
    uint32_t arm;
};
RbCooldownStep rb_peer_abort_cooldown(uint32_t cls, bool ours, bool realigned, uint32_t* streak);

// A peer's abort as it arrives (every copy of one abort is alike).
struct RbPeerAbort {
    uint32_t epoch, cls, realign_tick;
    uint8_t flags;
};
// Whether `m` is a copy of `last`, the abort handled before. The epoch alone does not tell:
// an abort from live play after an aborted episode carries that episode's id.
bool rb_peer_abort_repeat(const RbPeerAbort* last, const RbPeerAbort* m);

// Where following a peer's realign tick `r` starts looking for a snapshot (at or below it):
// below the fork cap when one is set. 0: decline (no tick, or a cap of 1 leaves nothing).
uint32_t rb_honor_walk_from(uint32_t r, uint32_t cap);

// Following a peer's realign tick `r` (non-zero) at `snap`, our newest held tick at or below
// where the walk starts (0: none held). `agreed`: our watermark (valid or not) and its tick.
enum RbHonorAction : uint8_t {
    RB_HONOR_DECLINE,  // nothing to load, or not needed (our state is not past it)
    RB_HONOR_ROLLBACK, // our watermark is above r: the tip we took as shared goes, realign at snap
    RB_HONOR_FOLLOW,   // our episode's snapshot is loaded: realign at snap
    RB_HONOR_LIVE_AHEAD,  // live play is past snap: realign at snap
};
RbHonorAction rb_honor_decide(uint32_t r, uint32_t snap, bool agreed_valid, uint32_t agreed_through, bool applied,
                              uint32_t live);

// The ring as the NACK decision sees it.
struct RbRingView {
    void* ctx;
    // The newest held tick at or below `at`; 0 when none.
    uint32_t (*newest_at_or_below)(void* ctx, uint32_t at);
    // The oldest held tick at or above `at`; 0 when none.
    uint32_t (*oldest_at_or_above)(void* ctx, uint32_t at);
    // The newest held tick; 0 when the ring is empty.
    uint32_t (*newest)(void* ctx);
};

// The last tick of the last closed run of ticks demote+1..end without the remote seat's input
// (closed by a later tick with input); 0 when no hole closed.
uint32_t rb_wire_hole_end(uint32_t demote, uint32_t end, void* ctx, int (*has_input)(void* ctx, uint32_t tick));

enum RbNackAction : uint8_t {
    RB_NACK_PEER_AHEAD,       // the peer is past our load: adopt its frontier, reopen lightly there
    RB_NACK_KEEP_LIVE_DEEP,   // far past the refused load with nothing loaded: soften what we agreed
    RB_NACK_REALIGN,          // realign at `realign` (class 0)
    RB_NACK_KEEP_LIVE_DEMOTE, // keep playing; the peer is told to realign at `demote` (class 0)
    RB_NACK_KEEP_LIVE_NONE,   // keep playing; nothing held to realign to (class 1, 24-tick cooldown)
};

struct RbNackView {
    uint32_t load;      // the refused BEGIN's load tick
    uint32_t frontier;  // the peer's confirmed frontier (0: none)
    uint32_t floor;     // the highest load the peer refused as being ahead of it
    uint32_t live;      // our simulation tick
    bool snap_applied;  // our episode's snapshot is loaded
    bool heal;          // our episode was a post-media heal: the states differ past its fork
};

struct RbNackDecision {
    RbNackAction action;
    bool floor_raised;         // peer ahead: the floor becomes `load`
    uint32_t demote;           // the tick we fall back to agreeing on
    uint32_t realign;          // the realign tick (peer ahead, realign); 0 none
    uint32_t soft;             // keep-live deep: the newest held tick below the load
    uint32_t hole_end;         // the peer's input hole after demote (0 none)
    uint32_t reopen_mismatch;  // peer ahead: the mismatch of the light reopen
    uint32_t cls;              // the abort class sent
    uint32_t cooldown;         // ticks to arm; 0 clears
    // Peer ahead, nothing loaded, a heal: both realign at once on our key frame of the load
    // (`realign`). Playing on leaves the states apart, and the light reopen has no heal to let
    // it through the media lockstep: only the next fork recovery would realign, by when the
    // load may have left the ring.
    bool heal_realign;
};

RbNackDecision rb_nack_decide(const RbNackView* v, const RbRingView* ring, void* hole_ctx,
                              int (*has_input)(void* ctx, uint32_t tick));

// A light reopen after a peer-ahead NACK loads the peer's frontier and goes at most this deep.
enum : uint32_t { RB_PEER_AHEAD_DEPTH = 4 };

}  // extern "C"
