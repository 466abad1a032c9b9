// Rollback rules for video media (24-bit display, MDEC decoding, CD XA streaming): denser
// snapshots while media plays, no episode into media unless it loads a key frame copied from
// the initiator, a lockstep window after media (no invented input) until both machines'
// digests agree for a while, the desync hold when they never do, and the post-media heal and
// platform non-determinism that repair repeated divergence with key frames. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netplay/rnet/rnet_session.h"
#include "savestate/snap_ring.h"

extern "C" {

struct RbMediaProbe {
    int depth24, mdec, xa;
};

// What the media rules read and arm in the rest of the engine; every member is optional.
struct RbMediaBinding {
    int (*has_session)(void);
    uint32_t (*sim)(void);
    // The media test's inputs; without it the GPU, MDEC and CD-ROM are asked.
    void (*probe)(RbMediaProbe* out);
    // The newest tick both peers' digests confirm (0 when none).
    uint32_t (*hc_resolved_through)(void);
    int (*hc_mismatch_pending)(void);
    void (*hc_prime_after)(uint32_t tick);
    // The remote input's lead over the local tick (positive: the remote runs ahead).
    int32_t (*remote_lead)(void);
    void (*arm_cooldown)(uint32_t ticks, const char* why);
    void (*clear_cooldown)(const char* why);
    void (*set_promote_sweep)(int on);
    // Key frames: the snapshot ring, the running build's integrity values, the episode's load
    // tick (0 without an episode) and its abort.
    RbeSnapRing* (*ring)(void);
    uint32_t (*bios_checksum)(void);
    uint32_t (*entry_pc)(void);
    uint32_t (*episode_load)(void);
    void (*abort_episode)(const char* why);
    // The platform key-frame stream: the first tick whose digests differ (1 when one does), the
    // session driver's fork recovery to forget, and an episode to open as initiator.
    int (*hc_first_mismatch)(uint32_t* tick);
    void (*fork_recovery_clear)(void);
    int (*begin_rewind)(uint32_t mismatch, int seat);
    // A verified tip held at the end of an episode (1, with the tick it commits through) and its
    // commit: media starting meanwhile commits it.
    int (*tip_held)(uint32_t* through);
    void (*commit_tip_hold)(const char* why);
};

void rb_media_bind(const RbMediaBinding* b);
// Forgets every window, hold, key frame and the CRC log (match start, shutdown, cold reset).
void rb_media_reset(void);

// The media test.
int rb_fmv_media_active(void);
int psx_netplay_rb_fmv_media_active(void);

// Tracks media start and end and drives the lockstep window; run by every query below.
void rb_fmv_tick_settle(void);
int rb_in_fmv_defer_rewind_window(void);
int psx_netplay_rb_fmv_defer_rewind(void);
int rb_in_fmv_lockstep_window(void);
int psx_netplay_rb_lockstep_no_invent(void);
// Why admission waits in the lockstep window ("fmv_media", "fmv_desync_hold", "heal_sticky",
// "fmv_settle" or "fmv_lockstep").
const char* rb_fmv_lockstep_stall_tag(void);
int psx_netplay_rb_fmv_settle_active(void);
int psx_netplay_rb_fmv_unlock_grace_active(void);
int psx_netplay_rb_fmv_desync_hold(void);
void rb_clear_fmv_desync_hold(const char* reason);
void psx_netplay_rb_clear_fmv_desync_hold(const char* reason);
int rb_post_fmv_heal_eligible(void);
int psx_netplay_rb_post_fmv_heal_eligible(void);
int psx_netplay_rb_post_fmv_heal_sticky(void);
void psx_netplay_rb_request_post_fmv_heal_kf(void);
int rb_fmv_tick_unsafe_for_episode(uint32_t tick);
int psx_netplay_rb_fmv_episode_unsafe(uint32_t tick);
int rb_media_kf_enabled(void);
int rb_want_heal_kf(uint32_t mismatch, uint32_t load);
// A fork the digests found, once its recovery asked for a heal: 1 when a key-frame episode mends
// it (both peers load the host's snapshot below the fork and verify it), wherever the fork lies
// (a fork from before media is found only once media let the recovery run); 0 leaves it to the
// realignment, which also keeps playing when nothing below the fork is held. A fork outside
// media that came back after a realignment stays with the realignment's fork cap.
int rb_media_fork_kf_episode(uint32_t fork, int can_load_below, int realigned_before);
void rb_post_fmv_platform_nondet_enter(uint32_t load, uint32_t fork, uint32_t live, const char* reason);

// Episode begin: 1 when the media rules refuse it. Before the load is chosen (the lockstep
// window, which an ownership chain's hop passes, media and its range) and once it is (the
// load's range, the key frame's snapshot).
int rb_media_begin_refused(uint32_t mismatch, int chain);
int rb_media_begin_load_refused(uint32_t mismatch, uint32_t load, int ring_has_load);
// A requested post-media heal: 0 refuses (a heal-loop storm); else the target may be
// lowered to the load (the heal only applies the key frame).
int rb_media_begin_heal(uint32_t mismatch, uint32_t load, uint32_t* target);
// Marks the new episode a media key-frame episode when it needs one; 1 when it does.
int rb_media_begin_mark(uint32_t mismatch, uint32_t load);
void rb_media_episode_end(void);
// An episode's snapshot of `tick` was loaded: when it lies in video media the passage takes it
// in; 1 when the episode must be given up (not a key-frame episode, tick above 0).
int rb_media_episode_load_applied(uint32_t tick);

// Follower (a peer's BEGIN with its flags): 0 when the media rules let it be followed, else
// the refusal's text (after "rb follow REFUSED ") is written to `why`.
int rb_media_follow_refused(uint32_t epoch, uint32_t mismatch, uint32_t load, uint8_t flags, char* why, size_t n);
// The follower may join without the load's snapshot: the BEGIN asks for a key frame, which
// replaces it.
int rb_media_follow_snap_optional(uint32_t mismatch, uint32_t load, uint8_t flags);
// Marks the joined episode a media key-frame episode (and a heal) when the BEGIN asks; 1 when it is.
int rb_media_follow_mark(uint32_t mismatch, uint32_t load, uint32_t target, uint8_t flags);

// A verified heal episode ends at its tip: the repeated divergence after media is either taken
// as the platform's (the stream has kept it past its kept tick) or repaired from now on by
// streaming key frames. `fork` is the episode's mismatch.
void rb_media_heal_resolve_at_tip(uint32_t tip, uint32_t fork, const char* label, const char* label_past);
// Accepts the divergence at `fork` as the platform's: no more heals for it.
void rb_post_fmv_platform_accept(uint32_t through, uint32_t fork, const char* reason);
// 1 when the fork was accepted as the platform's (a begin there is refused, once-per-fork line).
int rb_media_platform_fork_refuses(uint32_t mismatch);
uint32_t rb_media_platform_accepted_fork(void);
// The seat-0 key-frame stream while platform non-determinism or the desync hold lasts: every
// 16 ticks a divergence still seen opens a heal episode at its fork.
void rb_platform_kf_stream_step(int episode_active, int transfer_busy, int local_slot, int seats);
int rb_media_kf_episode(void);
int rb_post_fmv_heal_kf(void);

// Snapshot cadence: 0 the regular rule applies, 1 no snapshot, 2 snapshot this tick.
enum : int { RB_MEDIA_SNAP_REGULAR = 0, RB_MEDIA_SNAP_SKIP = 1, RB_MEDIA_SNAP_TAKE = 2 };
int rb_media_snap_decide(uint32_t tick);
uint32_t rb_fmv_snap_interval(void);
uint32_t rb_fmv_dense_through(void);
// A snapshot taken while media plays enters the CRC log.
void rb_media_crc_note(uint32_t tick, uint32_t size, uint32_t hash);
// The log's entry for a tick (1 found).
int rb_media_crc_lookup(uint32_t tick, uint32_t* size, uint32_t* hash);
uint32_t rb_media_crc_peer_match_through(void);

// Key frames.
int rb_media_kf_seal_local(uint32_t tick);
int psx_netplay_rb_media_kf_probe_match(uint32_t size, uint32_t hash);
int psx_netplay_rb_media_kf_busy(void);
int psx_netplay_rb_media_kf_on_ready(const uint8_t* blob, size_t size);
int rb_media_kf_ready(void);
// Opens a key-frame episode the peer asked for (its realignment carries the key-frame flag).
void rb_media_kf_open(void);
// The initiator (seat 0) offers its snapshot of the load tick by a probe and sends it when the
// peer's differs; run from the pump while a key-frame episode waits for its key frame.
void rb_media_kf_host_drive(RNetSession* s, int local_slot);
// Withdraws the initiator's unanswered probe (the episode ends without its key frame).
void rb_media_kf_cancel(RNetSession* s);
// The installed key frame (the pin) when it holds the tick, else null.
const uint8_t* rb_media_kf_pin(uint32_t tick, size_t* size);

// Read-only view for diagnostics and tests.
struct RbMediaView {
    int was_in_fmv;
    uint32_t media_lo, media_hi, media_end, settle_until, lockstep_until, streak;
    int released;
    int desync, platform_nondet;
    uint32_t desync_arm_sim, heal_sticky_until, heal_fork_tick, heal_loop_fork, heal_loop_count;
    int request_heal, heal_kf;
    uint32_t platform_keep_tick, platform_kf_next_sim, platform_kf_stream_count, platform_accepted_fork;
    int kf_episode, kf_ready, kf_sending, kf_host_armed;
    uint32_t crc_n;
};
void rb_media_view(RbMediaView* out);

}  // extern "C"
