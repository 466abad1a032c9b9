/*
 * Follows FMV passages along the netplay timeline and decides from them when inputs may be
 * invented, when an episode may begin, how densely snapshots are taken and when a key frame must
 * be exchanged. rb_fmv_tick_settle is the step that moves the windows: media opens a passage, its
 * end starts settle and lockstep, and confirmed ticks or a time limit release it. The window
 * queries run that step before they answer. On top of it sit the heal state, the platform hold
 * with its key-frame stream, and the probe and transfer that give both seats the same snapshot at
 * the load tick. Everything lives in the single object `m`, unlocked, and the engine is reached
 * through the optional callbacks in `b`.
 */
#include "netplay/rollback/rb_media.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/switches.h"
#include "netplay/rnet/rnet_proto.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/cdrom_services.h"
#include "runtime/cdrom/mdec_services.h"
#include "runtime/gpu/gpu.h"
#include "savestate/boot_state.h"

namespace {

// Ticks after the last media tick that still count as media range.
constexpr uint32_t kSettle = 24;
// Both lockstep limits count from media_end: a release can come from +180 on when the cores
// matched, and comes at +300 even when they did not.
constexpr uint32_t kLockstepMin = 180;
constexpr uint32_t kLockstepMax = 300;
constexpr uint32_t kConfirmStreak = 16;
constexpr uint32_t kUnlockGrace = 64;
constexpr uint32_t kDesyncExtension = 128;
// Serves both as the lifetime of an unmatched hold and as the rewind cooldown armed along with it.
constexpr uint32_t kDesyncExpiry = 600;
constexpr uint32_t kHealEligible = 364;
constexpr uint32_t kHealSticky = 300;
// Begins at one fork that are still healed; the fourth in a row turns into the platform hold.
constexpr uint32_t kHealLoopLimit = 3;
constexpr uint32_t kKfStreamInterval = 16;
constexpr uint32_t kKfStreamCap = 7;
constexpr uint32_t kHealApplyDepth = 4;
constexpr uint32_t kDenseAfterMedia = 332;
constexpr uint32_t kCrcEntries = 32;

struct CrcEntry {
    uint32_t tick, size, hash;
};

// A zero tick means "none" in most of these fields, which is why a passage starting at tick 0 is
// stored as starting at 1. Value-initialising the struct is the complete reset.
struct Media {
    bool was_in_fmv;
    uint32_t tracked_sim;  // the newest tick the transitions were tracked at
    bool tracked_valid;
    // media_end is the first tick seen without media. settle_until and lockstep_until are
    // exclusive when a window is tested (sim < until), while in_media_range takes settle_until as
    // inclusive.
    uint32_t media_lo, media_hi, media_end, settle_until, lockstep_until, streak;
    uint32_t confirm_seen;  // the confirmation watermark at the last streak step
    // Set once per passage by release() and cleared when the next passage ends; in between, the
    // streak serves to lift holds instead of to release.
    bool released;
    uint32_t dense_through;
    bool desync;
    // Start of the expiry count. Zero would make the hold never expire, so the platform hold
    // stores 1 when it knows no live tick.
    uint32_t desync_arm_sim;
    // The sticky window outlasts the release and keeps heals possible; heal_loop_fork and
    // heal_loop_count find the same fork coming back within it.
    uint32_t heal_sticky_until, heal_fork_tick, heal_loop_fork, heal_loop_count;
    // request_heal is a wish that the next begin consumes; heal_kf says the running episode is
    // that heal.
    bool request_heal, heal_kf;
    bool platform_nondet;
    // platform_keep_tick is the load the platform hold was entered with, and platform_kf_next_sim
    // the earliest tick for the next stream step.
    uint32_t platform_keep_tick, platform_kf_next_sim, platform_kf_stream_count;
    uint32_t platform_kf_stream_mm;  // the digests' first mismatch when the stream last healed
    // Outlives clear_platform: it stays until another fork is accepted or the module is reset, so
    // begins at that fork remain refused.
    uint32_t platform_accepted_fork, accepted_log_mismatch;
    bool accepted_log_valid;
    // Progress of one exchange: kf_episode marks the episode, kf_host_armed means a probe is out,
    // kf_sending that the blob is going over, kf_ready that this seat holds the key frame for the
    // load.
    bool kf_episode, kf_ready, kf_sending, kf_host_armed;
    // A ring: crc_head is the next slot to write and crc_n the number filled, up to kCrcEntries.
    CrcEntry crc[kCrcEntries];
    uint32_t crc_head, crc_n, crc_peer_match_through;
    // Once-per-tick messages and the per-tick streak step.
    uint32_t streak_sim, media_log_sim, extend_log_sim, sticky_log_sim, refuse_log_sim;
    bool streak_sim_valid, media_log_valid, extend_log_valid, sticky_log_valid, refuse_log_valid;
    uint32_t host_miss_load;
    bool host_miss_logged;
    // The installed key frame.
    std::vector<uint8_t> pin;
    // The tick the pinned bytes belong to. The pin is kept past the end of an episode, so it must
    // be compared with the wanted tick before use.
    uint32_t pin_tick;
    bool pin_valid;
};
Media m;
RbMediaBinding b{};
// For both cached switches -1 means not read yet; rb_media_reset puts them back to that.
int s_kf_enabled = -1;
int s_fmv_interval = -1;

bool has_session() { return b.has_session && b.has_session(); }
// Without a binding the clock stands at 0.
uint32_t sim() { return b.sim ? b.sim() : 0; }

// Refusals are retried every pump: one line per tick.
bool refusal_line_due() {
    const uint32_t t = sim();
    if (m.refuse_log_valid && m.refuse_log_sim == t) return false;
    m.refuse_log_valid = true;
    m.refuse_log_sim = t;
    return true;
}

bool settle_active() { return sim() < m.settle_until; }
// Without a session there is no clock to compare with, so a sticky window that was set counts as
// open.
bool sticky_active() { return has_session() ? sim() < m.heal_sticky_until : m.heal_sticky_until != 0; }

void arm_cooldown(uint32_t ticks, const char* why) {
    if (b.arm_cooldown) b.arm_cooldown(ticks, why);
}

// Undoes both effects of a hold: the rewind cooldown and the promote sweep that release() switched
// on.
void clear_cooldown_and_sweep(const char* why) {
    if (b.clear_cooldown) b.clear_cooldown(why);
    if (b.set_promote_sweep) b.set_promote_sweep(0);
    std::fprintf(stderr, "kelvaroth: rb rewind cooldown cleared (%s)\n", why);
}

// Ends the platform state alone. The desync hold and the sticky window are left for the caller to
// end.
void clear_platform(const char* why) {
    if (m.platform_nondet || m.platform_keep_tick || m.platform_kf_next_sim) {
        std::fprintf(stderr, "kelvaroth: rb \xC2\xA7" "114 platform nondet cleared (%s)\n", why);
        m.platform_nondet = false;
        m.platform_keep_tick = m.platform_kf_next_sim = m.platform_kf_stream_count = m.platform_kf_stream_mm = 0;
    }
}

// From the first media tick to the last tick that may still hold media state.
bool in_media_range(uint32_t tick) {
    // Media on ticks 100 to 200 and first off at 201 gives media_end 201 and a range of 100 to 225
    // inclusive. A new passage moves media_lo up, so ticks of the previous one then fall out of
    // the range.
    if (!m.media_lo || (!m.media_hi && !m.media_end)) return false;
    uint32_t hi = m.settle_until;
    if (m.media_hi) hi = std::max(hi, m.media_hi + kSettle);
    if (m.media_end) hi = std::max(hi, m.media_end + kSettle);
    return tick >= m.media_lo && tick <= hi;
}

// Whether the ticks need a key frame, whatever the switch says.
bool kf_wanted_raw(uint32_t mismatch, uint32_t load) {
    // request_heal and heal_kf count here even when both ticks lie outside media, so a heal after
    // the passage still gets its key frame.
    return rb_fmv_media_active() || m.desync || in_media_range(load) || in_media_range(mismatch) || m.heal_kf ||
           m.request_heal;
}

void expire_desync_hold() {
    // A platform hold does not run out with time; it waits for a rematch or for the fork to be
    // accepted.
    if (!m.desync || m.platform_nondet || !m.desync_arm_sim) return;
    // A hold armed at 1300 is dropped at the first query from 1900 on.
    if (sim() >= m.desync_arm_sim + kDesyncExpiry) rb_clear_fmv_desync_hold("invent-hold expired (no rematch)");
}

void media_tick_log(uint32_t t) {
    // At most one line every 32 ticks, and one per tick however often the step is asked.
    if (t % 32 || (m.media_log_valid && m.media_log_sim == t)) return;
    m.media_log_valid = true;
    m.media_log_sim = t;
    RbMediaProbe p{};
    // A bound probe stands in for the hardware queries, so the remaining fields of the line are
    // printed as 0.
    if (b.probe) {
        b.probe(&p);
    } else {
        p.depth24 = gpu_display_is_depth24();
        p.mdec = mdec_recently_active(8);
        p.xa = cdrom_xa_stream_active();
    }
    CdromDebugSnapshot cd{};
    if (!b.probe) cdrom_debug_snapshot(&cd);
    std::fprintf(stderr,
                 "kelvaroth: rb FMV media sim=%u depth24=%d mdec=%d xa=%d fmv_pend=%d cd_reading=%d mode=%02x "
                 "present_pend=%d\n",
                 t, p.depth24, p.mdec, p.xa, b.probe ? 0 : int(cdrom_fmv_stream_pending()), cd.reading, cd.mode_reg,
                 b.probe ? 0 : gpu_vblank_present_pending());
}

// Reached either with enough confirmed ticks or at the limit. With media_end 1000, a match at 1180
// keeps lockstep until 1244; no match by 1300 keeps it until 1428 and starts the desync hold,
// which ends by 1900 at the latest unless it becomes a platform hold.
void release(uint32_t t) {
    const uint32_t cap = m.media_end + kLockstepMax;
    const bool matched = m.streak >= kConfirmStreak;
    // Taken as a maximum because a platform hold may have pushed the window further out already.
    m.lockstep_until = std::max(m.lockstep_until, t + kUnlockGrace);
    m.released = true;
    if (b.set_promote_sweep) b.set_promote_sweep(1);
    if (!matched && t >= cap) {
        m.lockstep_until = std::max(m.lockstep_until, t + kDesyncExtension);
        m.desync = true;
        m.desync_arm_sim = t;
        arm_cooldown(kDesyncExpiry, "FMV lockstep MAX unmatched (cores never confirmed)");
        std::fprintf(stderr,
                     "kelvaroth: rb DESYNC \xE2\x80\x94 FMV lockstep MAX unmatched sim=%u streak=%u cap=%u \xE2\x80\x94 "
                     "invent/begin held until cores rematch (confirm=%u) or invent-hold expires (+%u ticks) / netplay "
                     "save\n",
                     t, m.streak, cap, kConfirmStreak, kDesyncExpiry);
    }
    // Tells a release before the limit from one at the limit, with or without a match.
    const char* suffix = t < cap ? "; cores matched" : !matched ? "; MAX unmatched" : "; MAX";
    std::fprintf(stderr,
                 "kelvaroth: rb FMV lockstep RELEASE sim=%u streak=%u cap=%u dense_until=%u (unlock_grace=%u; "
                 "promote_sweep%s; %s)\n",
                 t, m.streak, cap, m.lockstep_until, kUnlockGrace, suffix,
                 m.desync ? "DESYNC hold \xE2\x80\x94 invent off until rematch" : "invent off through unlock_grace \xC2\xA7" "113");
}

}  // namespace

extern "C" {

// Copies the struct, so the caller's need not outlive the call. A null binding removes every
// callback, and the code then falls back to its defaults.
void rb_media_bind(const RbMediaBinding* binding) { b = binding ? *binding : RbMediaBinding{}; }

// Leaves the binding in place; only the tracked state and the cached switches are dropped, so the
// switches are read again at next use.
void rb_media_reset(void) {
    m = Media{};
    s_kf_enabled = -1;
    s_fmv_interval = -1;
}

// One signal of the three is enough. A bound probe replaces the GPU, MDEC and CD queries
// altogether.
int rb_fmv_media_active(void) {
    if (b.probe) {
        RbMediaProbe p{};
        b.probe(&p);
        return p.depth24 || p.mdec || p.xa;
    }
    return gpu_display_is_depth24() || mdec_recently_active(8) || cdrom_xa_stream_active();
}
int psx_netplay_rb_fmv_media_active(void) { return rb_fmv_media_active(); }

// Called many times per tick by the queries, so whatever must happen once hangs on an edge of
// was_in_fmv or on a remembered tick.
void rb_fmv_tick_settle(void) {
    const uint32_t t = sim();
    // The windows follow the live timeline. A replay or a realignment runs ticks again that were
    // tracked already: media starting or ending there is no new passage (a false end would prime
    // the digests in the middle of the episode and lock the session again).
    if (m.tracked_valid && t < m.tracked_sim) return;
    m.tracked_valid = true;
    m.tracked_sim = t;
    if (rb_fmv_media_active()) {
        // Entering media. A tip hold in progress is committed on this edge alone, not on later
        // media ticks.
        if (!m.was_in_fmv) {
            m.was_in_fmv = true;
            // Tick 0 is stored as 1 because 0 in media_lo means no passage.
            m.media_lo = t ? t : 1;
            std::fprintf(stderr, "kelvaroth: rb FMV rewind-defer ON (depth24/mdec; no invent)\n");
            uint32_t through = 0;
            if (b.tip_held && b.tip_held(&through)) {
                std::fprintf(stderr, "kelvaroth: rb FMV mid TipHold \xE2\x80\x94 tip-hold commit through=%u\n", through);
                if (b.commit_tip_hold) b.commit_tip_hold("FMV mid TipHold");
            }
        }
        if (!m.media_lo || t < m.media_lo) m.media_lo = t ? t : 1;
        // media_hi grows on every tracked media tick, so the media range stays valid while the
        // passage is still running.
        m.media_hi = std::max(m.media_hi, t);
        media_tick_log(t);
        return;
    }
    // Leaving media. The windows are assigned and not maximised, so a new passage starts its own
    // count whatever the last one left behind.
    if (m.was_in_fmv) {
        m.was_in_fmv = false;
        m.media_end = t;
        m.media_hi = std::max(m.media_hi, t);
        m.streak = 0;
        m.released = false;
        m.settle_until = t + kSettle;
        m.lockstep_until = t + kLockstepMin;
        // Marks this tick as stepped and takes it as the starting watermark, so confirmation
        // starts counting from the end of media.
        m.streak_sim_valid = true;
        m.streak_sim = t;
        m.confirm_seen = t;
        // A fork still pending is kept: priming would read as agreement while the states differ.
        if (b.hc_prime_after && !(b.hc_mismatch_pending && b.hc_mismatch_pending())) b.hc_prime_after(t);
        std::fprintf(stderr,
                     "kelvaroth: rb FMV settle until sim=%u invent_hold=%u dense_lockstep min=%u max=%u confirm=%u (no "
                     "invent through lockstep MIN \xE2\x80\x94 covers loading tip+1; hc primed)\n",
                     t + kSettle, t + kLockstepMin, t + kLockstepMin, t + kLockstepMax, kConfirmStreak);
        return;
    }
    // Nothing to follow before a first passage has ended, nor on the very tick it ended.
    if (!m.media_end || t <= m.media_end) return;
    // The streak steps once per tick however often the windows are asked. It counts the ticks
    // confirmed since media ended: the peer's digests arrive a round trip late, so asking for
    // confirmation through the previous tick would never be met on a real link.
    if (!m.streak_sim_valid || m.streak_sim != t) {
        m.streak_sim_valid = true;
        m.streak_sim = t;
        const bool pending = b.hc_mismatch_pending && b.hc_mismatch_pending();
        const uint32_t through = b.hc_resolved_through ? b.hc_resolved_through() : 0;
        // An open mismatch throws the count away. Otherwise the watermark's advance is added: from
        // 1000 to 1010 gives 10, on to 1017 gives 17, which passes kConfirmStreak. One step adds
        // at most kLockstepMax.
        if (pending) m.streak = 0;
        else if (through > m.confirm_seen) m.streak += std::min(through - m.confirm_seen, kLockstepMax);
        m.confirm_seen = through;
    }
    // After the release a rematch still has work to do: it ends the desync hold and then the
    // sticky window.
    if (m.released) {
        if (m.streak < kConfirmStreak) return;
        char why[64];
        std::snprintf(why, sizeof why, "cores rematched streak=%u sim=%u", m.streak, t);
        if (m.desync) rb_clear_fmv_desync_hold(why);
        if (m.heal_sticky_until) {
            // Agreement at or before the healed fork proves nothing about it: with the fork at
            // 1200 the sticky window can go at 1201 at the earliest.
            if (m.heal_fork_tick && t <= m.heal_fork_tick) {
                if (!m.sticky_log_valid || m.sticky_log_sim != t) {
                    m.sticky_log_valid = true;
                    m.sticky_log_sim = t;
                    std::fprintf(stderr,
                                 "kelvaroth: rb post-FMV heal sticky hold (tip rematch sim=%u fork=%u \xE2\x80\x94 need "
                                 "walk past fork before clear)\n",
                                 t, m.heal_fork_tick);
                }
            } else {
                std::fprintf(stderr, "kelvaroth: rb post-FMV heal sticky cleared (%s)\n", why);
                // The loop count goes along with the window, so a later heal at the same fork
                // starts again at 1.
                m.heal_sticky_until = m.heal_fork_tick = m.heal_loop_fork = m.heal_loop_count = 0;
            }
        }
        return;
    }
    if (t < m.media_end + kLockstepMin) return;
    // Between the minimum and the maximum an unmatched passage is held one tick at a time. With
    // media_end 1000 and a streak of 5 at tick 1180, lockstep_until becomes 1181, then 1182 at the
    // next tick. The window query runs this step before comparing, so no gap opens.
    if (t < m.media_end + kLockstepMax && m.streak < kConfirmStreak) {
        if (t >= m.lockstep_until) {
            m.lockstep_until = t + 1;
            if (!m.extend_log_valid || m.extend_log_sim != t) {
                m.extend_log_valid = true;
                m.extend_log_sim = t;
                std::fprintf(stderr, "kelvaroth: rb FMV lockstep EXTEND until=%u sim=%u streak=%u (waiting core confirm)\n",
                             m.lockstep_until, t, m.streak);
            }
        }
        return;
    }
    // Either the cores matched after the minimum or the maximum is reached; release() tells the
    // two apart.
    release(t);
}

int rb_in_fmv_defer_rewind_window(void) {
    rb_fmv_tick_settle();
    // Expiry runs after the step, so a rematch on this tick gets to end the hold under its own
    // reason first.
    expire_desync_hold();
    // While media runs the answer is the key-frame switch alone: with key frames on, rewinds are
    // not deferred, not even under a desync hold.
    if (rb_fmv_media_active()) return !rb_media_kf_enabled();
    return m.desync || settle_active();
}
int psx_netplay_rb_fmv_defer_rewind(void) { return rb_in_fmv_defer_rewind_window(); }

// True while inputs must not be invented. Unlike the defer query, it holds through media whether
// key frames are on or not.
int rb_in_fmv_lockstep_window(void) {
    rb_fmv_tick_settle();
    expire_desync_hold();
    if (rb_fmv_media_active() || m.desync) return 1;
    // During a session the sticky window holds only while remote_lead reports a positive lead;
    // otherwise the ordinary lockstep bound decides.
    if (sim() < m.heal_sticky_until || (!has_session() && m.heal_sticky_until)) {
        if (!has_session()) return 1;
        if (b.remote_lead && b.remote_lead() > 0) return 1;
    }
    return sim() < m.lockstep_until;
}
int psx_netplay_rb_lockstep_no_invent(void) { return rb_in_fmv_lockstep_window(); }

// Names the first cause that applies, strongest first. It does not step the windows, and its last
// answer is a default and not proof that lockstep is on.
const char* rb_fmv_lockstep_stall_tag(void) {
    if (rb_fmv_media_active()) return "fmv_media";
    if (m.desync) return "fmv_desync_hold";
    if (sticky_active()) return "heal_sticky";
    if (settle_active()) return "fmv_settle";
    return "fmv_lockstep";
}

int psx_netplay_rb_fmv_settle_active(void) {
    rb_fmv_tick_settle();
    return settle_active();
}

// The stretch between a release and the end of lockstep, during which inputs are still not
// invented.
int psx_netplay_rb_fmv_unlock_grace_active(void) {
    rb_fmv_tick_settle();
    return m.released && sim() < m.lockstep_until;
}

// Runs the expiry but not the window step, so a rematch shows here only after something else has
// stepped the tick.
int psx_netplay_rb_fmv_desync_hold(void) {
    expire_desync_hold();
    return m.desync;
}

// Without a hold this does nothing, not even to the cooldown. It ends the platform state as well,
// which stops the key-frame stream, but leaves the sticky window open.
void rb_clear_fmv_desync_hold(const char* reason) {
    if (!m.desync) return;
    m.desync = false;
    m.desync_arm_sim = 0;
    clear_platform(reason ? reason : "FMV DESYNC invent-hold cleared");
    std::fprintf(stderr, "kelvaroth: rb FMV DESYNC invent-hold cleared (%s)\n", reason ? reason : "?");
    clear_cooldown_and_sweep(reason ? reason : "FMV DESYNC invent-hold cleared");
}
void psx_netplay_rb_clear_fmv_desync_hold(const char* reason) { rb_clear_fmv_desync_hold(reason); }

// Needs key frames on and media over. A desync hold is enough by itself; after a release without
// one, only the sticky window still allows a heal.
int rb_post_fmv_heal_eligible(void) {
    rb_fmv_tick_settle();
    if (!rb_media_kf_enabled() || rb_fmv_media_active()) return 0;
    if (m.desync) return 1;
    const uint32_t t = sim();
    if (m.media_end && !m.released) {
        uint32_t last = m.media_end + kHealEligible;
        // A platform hold can push lockstep_until past the usual span, and eligibility then
        // follows it with the grace added.
        if (m.lockstep_until > last) last = m.lockstep_until + kUnlockGrace;
        if (t <= last) return 1;
    }
    return sticky_active() ? 1 : 0;
}
int psx_netplay_rb_post_fmv_heal_eligible(void) { return rb_post_fmv_heal_eligible(); }

int psx_netplay_rb_post_fmv_heal_sticky(void) { return sticky_active() ? 1 : 0; }

// Sets a flag and starts nothing: rb_media_begin_heal consumes it at the next begin. A fork past
// its loop limit is turned down here unless the platform hold runs.
void psx_netplay_rb_request_post_fmv_heal_kf(void) {
    if (!rb_post_fmv_heal_eligible()) return;
    if (m.heal_loop_count > kHealLoopLimit && !m.platform_nondet) return;
    m.request_heal = true;
    std::fprintf(stderr,
                 "kelvaroth: rb post-FMV heal KF requested (hc-fork / silent core fork; sticky_until=%u loop=%u "
                 "platform=%d)\n",
                 m.heal_sticky_until, m.heal_loop_count, m.platform_nondet ? 1 : 0);
}

// Media running now makes every tick unsafe, whatever its number, and so does a desync hold.
int rb_fmv_tick_unsafe_for_episode(uint32_t tick) {
    return rb_fmv_media_active() || m.desync || in_media_range(tick);
}

// With key frames on no tick is barred on this ground, since the exchange gives both seats the
// same state.
int psx_netplay_rb_fmv_episode_unsafe(uint32_t tick) {
    return rb_media_kf_enabled() ? 0 : rb_fmv_tick_unsafe_for_episode(tick);
}

int rb_media_kf_enabled(void) {
    if (s_kf_enabled < 0) {
        // Only a value starting with '0' switches key frames off; unset, empty or other text
        // leaves them on.
        const char* v = kv::switch_text(kv::Switch::NetFmvMediaKf);
        s_kf_enabled = v && v[0] == '0' ? 0 : 1;
    }
    return s_kf_enabled;
}

int rb_want_heal_kf(uint32_t mismatch, uint32_t load) {
    return rb_media_kf_enabled() && kf_wanted_raw(mismatch, load) ? 1 : 0;
}

// After an earlier realignment the key frame is reserved for forks that media can explain. The
// load is taken to be right below the fork, with fork 0 clamped to 0.
int rb_media_fork_kf_episode(uint32_t fork, int can_load_below, int realigned_before) {
    if (!can_load_below || (realigned_before && !rb_fmv_tick_unsafe_for_episode(fork))) return 0;
    return rb_want_heal_kf(fork, fork ? fork - 1 : 0) ? 1 : 0;
}

// Starts the hold for a fork that healing does not cure: live play goes on without invention while
// the stream sends key frames. With load 1000, fork 1001 and live 1005, sticky and lockstep run to
// 1300 at least and the first stream step is due at 1021.
void rb_post_fmv_platform_nondet_enter(uint32_t load, uint32_t fork, uint32_t live, const char* reason) {
    m.platform_nondet = true;
    m.streak = 0;  // the hold it starts waits for a fresh rematch
    if (!live) live = load;
    bool sticky = false;
    if (load) {
        m.platform_keep_tick = load;
        m.desync = true;
        m.desync_arm_sim = live;
        // Saturates instead of wrapping, since a wrapped bound would lie in the past and open the
        // window at once.
        const uint32_t until = load > 0xFFFFFFFFu - kHealSticky ? 0xFFFFFFFFu : load + kHealSticky;
        m.heal_sticky_until = std::max(m.heal_sticky_until, until);
        m.heal_fork_tick = fork ? fork : load;
        m.lockstep_until = std::max(m.lockstep_until, until);
        sticky = true;
    } else {
        // Without a load there is no tick to keep, so platform_keep_tick and the lockstep bound
        // stay as they were, and sticky is counted from the fork if one is given.
        m.desync = true;
        m.desync_arm_sim = live ? live : 1;
        if (fork) {
            m.heal_sticky_until = std::max(m.heal_sticky_until, fork + kHealSticky);
            m.heal_fork_tick = fork;
            sticky = true;
        }
    }
    if (sticky)
        std::fprintf(stderr,
                     "kelvaroth: rb post-FMV heal sticky until sim=%u (fork=%u tip=%u \xE2\x80\x94 re-heal + invent "
                     "hold)\n",
                     m.heal_sticky_until, m.heal_fork_tick, live);
    m.platform_kf_next_sim = live + kKfStreamInterval;
    // A fresh count, so the loop limit reached before this hold does not bar the heals the stream
    // asks for.
    m.heal_loop_count = 0;
    m.request_heal = m.heal_kf = false;
    // Clears the cooldown, so a caller that wants one must arm it after this function returns.
    clear_cooldown_and_sweep("\xC2\xA7" "114 platform nondet");
    std::fprintf(stderr,
                 "kelvaroth: rb \xC2\xA7" "114 platform nondet keep-live pin=%u fork=%u live=%u \xE2\x80\x94 invent off "
                 "until rematch; KF stream iv=%u (%s)\n",
                 m.platform_keep_tick, fork, live, kKfStreamInterval, reason ? reason : "?");
}

int rb_media_begin_refused(uint32_t mismatch, int chain) {
    // A chained begin passes the lockstep test but still faces the media-range test below.
    if (rb_in_fmv_lockstep_window() && !chain) {
        // With key frames on, lockstep lets a begin through when a heal, a key-frame episode or
        // the platform hold is behind it.
        const bool kf_state = m.kf_episode || m.request_heal || m.heal_kf || m.platform_nondet;
        if (!rb_media_kf_enabled() || !kf_state) {
            if (refusal_line_due())
                std::fprintf(stderr,
                         "kelvaroth: rb begin REFUSED mismatch=%u \xE2\x80\x94 FMV lockstep (no tip episode; admit waits "
                         "for wire)%s\n",
                         mismatch, m.desync ? " [DESYNC hold]" : "");
            return 1;
        }
    }
    if ((rb_fmv_media_active() || m.desync || in_media_range(mismatch)) && !rb_media_kf_enabled()) {
        if (refusal_line_due())
            std::fprintf(stderr,
                     "kelvaroth: rb begin REFUSED mismatch=%u \xE2\x80\x94 FMV media-range (lo=%u hi=%u settle_until=%u; no "
                     "episode into media)\n",
                     mismatch, m.media_lo, m.media_hi, m.settle_until);
        return 1;
    }
    return 0;
}

// The second gate, asked once the load is known. With key frames on, media ticks are allowed, but
// only if the ring holds the load's snapshot, because that is what gets compared or sent.
int rb_media_begin_load_refused(uint32_t mismatch, uint32_t load, int ring_has_load) {
    if (!rb_fmv_tick_unsafe_for_episode(load) && !rb_fmv_tick_unsafe_for_episode(mismatch)) return 0;
    if (!rb_media_kf_enabled()) {
        std::fprintf(stderr,
                     "kelvaroth: rb begin REFUSED mismatch=%u load=%u \xE2\x80\x94 FMV media-range load (lo=%u hi=%u "
                     "settle_until=%u)\n",
                     mismatch, load, m.media_lo, m.media_hi, m.settle_until);
        return 1;
    }
    if (!ring_has_load) {
        std::fprintf(stderr, "kelvaroth: rb begin REFUSED mismatch=%u load=%u \xE2\x80\x94 MEDIA-KF needs snap at load\n",
                     mismatch, load);
        return 1;
    }
    return 0;
}

// Returns 1 when the begin may go on, also when there is nothing to heal, and 0 when the fork has
// gone into the platform hold instead.
int rb_media_begin_heal(uint32_t mismatch, uint32_t load, uint32_t* target) {
    if (!m.request_heal || !rb_post_fmv_heal_eligible()) return 1;
    // Begins at one fork count 1, 2, 3, and the fourth exceeds kHealLoopLimit. Another fork
    // restarts at 1.
    if (m.heal_loop_fork && mismatch == m.heal_loop_fork) {
        ++m.heal_loop_count;
        if (m.heal_loop_count > kHealLoopLimit) {
            std::fprintf(stderr,
                         "kelvaroth: rb DESYNC \xE2\x80\x94 post-FMV heal loop storm fork=%u (%u\xC3\x97) \xE2\x80\x94 "
                         "tip+1 platform nondet; \xC2\xA7" "114 keep-live KF stream, cooldown %u ticks\n",
                         mismatch, m.heal_loop_count, kDesyncExpiry);
            m.request_heal = m.heal_kf = false;
            const uint32_t live = has_session() ? sim() : mismatch;
            // Must come before the cooldown is armed: entering the hold clears the cooldown, so
            // the other order would leave none.
            rb_post_fmv_platform_nondet_enter(load, mismatch, live, "heal loop storm");
            arm_cooldown(kDesyncExpiry, "DESYNC post-FMV heal loop storm");
            return 0;
        }
    } else {
        m.heal_loop_fork = mismatch;
        m.heal_loop_count = 1;
    }
    const uint32_t t = target ? *target : load;
    if (t == load)
        std::fprintf(stderr, "kelvaroth: rb begin post-FMV heal KF apply-only load=%u mismatch=%u loop=%u\n", load,
                     mismatch, m.heal_loop_count);
    else
        std::fprintf(stderr,
                     "kelvaroth: rb begin post-FMV heal KF CAP target %u\xE2\x86\x92%u (apply-only; mismatch=%u load=%u "
                     "loop=%u)\n",
                     t, load, mismatch, load, m.heal_loop_count);
    // The request becomes the running heal. Cutting the target down to the load means no tick is
    // replayed; the key frame is just applied.
    m.heal_kf = true;
    m.heal_fork_tick = mismatch;
    m.request_heal = false;
    if (target) *target = load;
    return 1;
}

// Reads heal_kf, so rb_media_begin_heal has to run first for a heal to be recognised. Returns 1
// when the episode exchanges a key frame.
int rb_media_begin_mark(uint32_t mismatch, uint32_t load) {
    const bool unsafe = rb_fmv_tick_unsafe_for_episode(load) || rb_fmv_tick_unsafe_for_episode(mismatch);
    const bool by_heal_kf = m.heal_kf;
    const bool by_eligible = rb_post_fmv_heal_eligible() && !unsafe;
    if (!by_heal_kf && !by_eligible && !rb_want_heal_kf(mismatch, load)) return 0;
    m.kf_episode = true;
    // Leftovers of an earlier exchange would make this one look ready before its key frame is
    // there.
    m.kf_ready = m.kf_host_armed = m.kf_sending = false;
    if (!by_heal_kf && !by_eligible) m.heal_kf = false;
    return 1;
}

// A load can land in the middle of media. Setting was_in_fmv here keeps the next step from
// treating it as a new passage. Returns 1 for a non-zero tick in an episode without a key frame.
int rb_media_episode_load_applied(uint32_t tick) {
    if (!rb_fmv_media_active()) return 0;
    if (!m.was_in_fmv) {
        std::fprintf(stderr, "kelvaroth: rb FMV rewind-defer ON (depth24/mdec; media_kf=%d)\n", m.kf_episode ? 1 : 0);
        m.was_in_fmv = true;
    }
    if (!m.media_lo || tick < m.media_lo) m.media_lo = tick;
    m.media_hi = std::max(m.media_hi, tick);
    return tick && !m.kf_episode ? 1 : 0;
}

// The pin and a pending request_heal survive the end, so a heal asked for during the episode is
// still open for the next begin.
void rb_media_episode_end(void) {
    m.kf_episode = m.kf_ready = m.kf_sending = m.kf_host_armed = false;
    m.heal_kf = false;
}

// Each reason below requires key frames to be off here; with them on, the follower does not refuse
// on media grounds. `epoch` only goes into the text.
int rb_media_follow_refused(uint32_t epoch, uint32_t mismatch, uint32_t load, uint8_t flags, char* why, size_t n) {
    const bool flag = (flags & RB_SYNC_F_MEDIA_KF) != 0;
    const bool own = kf_wanted_raw(mismatch, load);
    const bool on = rb_media_kf_enabled() != 0;
    char buf[160];
    // The lockstep window is this peer's own view of media (the peer's may have closed): with
    // key frames on, refusing there would leave the initiator replaying alone, unverified.
    if (!on && rb_in_fmv_lockstep_window())
        std::snprintf(buf, sizeof buf, "epoch=%u load=%u \xE2\x80\x94 FMV lockstep%s", epoch, load,
                      m.desync ? " [DESYNC hold]" : "");
    else if (!flag && own && !on)
        std::snprintf(buf, sizeof buf,
                      "epoch=%u load=%u mismatch=%u \xE2\x80\x94 FMV media-range (lo=%u hi=%u settle_until=%u)", epoch,
                      load, mismatch, m.media_lo, m.media_hi, m.settle_until);
    else if (flag && !on)
        std::snprintf(buf, sizeof buf, "epoch=%u \xE2\x80\x94 MEDIA-KF disabled but peer requested media episode", epoch);
    else
        return 0;
    // The text is cut to the caller's buffer; the return value does not depend on whether a buffer
    // was given.
    if (why && n) std::snprintf(why, n, "%s", buf);
    return 1;
}

// Only a BEGIN that asks for a key frame gets one: the key frame comes from seat 0's probe,
// which the other seat answers only inside an episode it marked too. A follower that marked one
// by its own judgement would wait for a key frame nobody sends (or probe a peer that never
// answers), and one that skipped its snapshot would have nothing to load.
int rb_media_follow_snap_optional(uint32_t, uint32_t, uint8_t flags) {
    return rb_media_kf_enabled() && (flags & RB_SYNC_F_MEDIA_KF) ? 1 : 0;
}

// Follower's counterpart of rb_media_begin_mark. It goes by the flag in the BEGIN, and heal_kf is
// cleared first so that an earlier heal cannot leak into this episode.
int rb_media_follow_mark(uint32_t mismatch, uint32_t load, uint32_t target, uint8_t flags) {
    m.heal_kf = false;
    if (!rb_media_follow_snap_optional(mismatch, load, flags)) return 0;
    rb_media_kf_open();
    // An apply-only span right below the fork is the initiator's heal.
    if (load <= target && target <= load + kHealApplyDepth && mismatch > load) {
        // With load 1000 a target of 1000 to 1004 qualifies. Eligibility is this seat's own view;
        // when it fails, the episode still exchanges its key frame but is not treated as a heal.
        m.heal_kf = rb_post_fmv_heal_eligible() != 0;
        if (m.heal_kf) m.heal_fork_tick = mismatch;
    }
    return 1;
}

// Ends a heal that still differs at the tip. The first one enters the platform hold with the tip
// as keep tick, say 1000; a later one at 1016 lies past that and is accepted. Clearing heal_kf
// first makes a second call do nothing.
void rb_media_heal_resolve_at_tip(uint32_t tip, uint32_t fork, const char* label, const char* label_past) {
    if (!m.heal_kf) return;
    // All ones stands for "not given" and falls back to the fork recorded when the heal began; 0
    // is passed on as it is.
    if (fork == 0xFFFFFFFFu) fork = m.heal_fork_tick;
    m.heal_kf = false;
    m.streak = 0;
    if (m.platform_nondet && m.platform_keep_tick && m.platform_keep_tick < tip)
        rb_post_fmv_platform_accept(tip, fork, label_past);
    else
        rb_post_fmv_platform_nondet_enter(tip, fork, tip, label);
}

// Gives up on the fork and unlocks play. The digests are primed past both ticks, so the difference
// just accepted is not reported again from below them.
void rb_post_fmv_platform_accept(uint32_t through, uint32_t fork, const char* reason) {
    const uint32_t prime = std::max(through, fork);
    if (prime && b.hc_prime_after) b.hc_prime_after(prime);
    if (fork || through) m.platform_accepted_fork = fork ? fork : through;
    m.request_heal = m.heal_kf = false;
    // Zeroed here as well because clear_platform skips its resets when no platform state is set.
    m.platform_kf_stream_count = m.platform_kf_stream_mm = 0;
    const char* why = reason ? reason : "\xC2\xA7" "115 platform accept";
    clear_platform(why);
    if (m.heal_fork_tick || m.heal_sticky_until) {
        std::fprintf(stderr, "kelvaroth: rb post-FMV heal sticky cleared (%s)\n", why);
        m.heal_fork_tick = m.heal_sticky_until = m.heal_loop_fork = m.heal_loop_count = 0;
    }
    // This is also where the cooldown goes; without a desync hold it is left alone.
    if (m.desync) rb_clear_fmv_desync_hold(reason);
    if (b.fork_recovery_clear) b.fork_recovery_clear();
    std::fprintf(stderr,
                 "kelvaroth: rb \xC2\xA7" "115 platform fork accepted through=%u fork=%u (%s) \xE2\x80\x94 invent unlocked; no "
                 "re-heal for this tip+1\n",
                 through, fork, reason ? reason : "?");
}

// Refuses exactly the accepted fork, not its neighbours, and logs it once per mismatch.
int rb_media_platform_fork_refuses(uint32_t mismatch) {
    if (!m.platform_accepted_fork || m.platform_accepted_fork != mismatch) return 0;
    if (!m.accepted_log_valid || m.accepted_log_mismatch != mismatch) {
        m.accepted_log_valid = true;
        m.accepted_log_mismatch = mismatch;
        std::fprintf(stderr,
                     "kelvaroth: rb begin REFUSED mismatch=%u \xE2\x80\x94 \xC2\xA7" "115 platform fork already accepted\n",
                     mismatch);
    }
    // The request belonged to this fork; left standing, it would turn the next unrelated begin
    // into a heal.
    m.request_heal = false;
    return 1;
}

uint32_t rb_media_platform_accepted_fork(void) { return m.platform_accepted_fork; }

// Run by slot 0 alone, while a hold lasts and neither an episode nor a transfer is busy. It begins
// at most one heal per interval, at the reported fork or at the tip.
void rb_platform_kf_stream_step(int episode_active, int transfer_busy, int local_slot, int seats) {
    if (!(m.platform_nondet || m.desync) || !rb_media_kf_enabled() || episode_active || transfer_busy || local_slot != 0)
        return;
    const uint32_t t = sim();
    if (m.platform_kf_next_sim && t < m.platform_kf_next_sim) return;
    uint32_t mm = 0;
    // The digests agree for now, so look again one interval later and let the streak lift the
    // hold.
    if (b.hc_first_mismatch && !b.hc_first_mismatch(&mm)) {
        m.platform_kf_next_sim = t + kKfStreamInterval;
        return;
    }
    // Without a reported mismatch tick the tip serves as the fork, at least 1 because 0 means
    // none.
    uint32_t fork = mm ? mm : std::max(t, 1u);
    if (m.platform_accepted_fork && m.platform_accepted_fork == fork) {
        m.platform_kf_next_sim = t + kKfStreamInterval;
        return;
    }
    // A fork the last heal already covered is still reported until fresh digests replace it:
    // the stream rides the tip instead of reloading the same tick. So is the mismatch the last
    // stream heal rode away from: the heal that rode names the tip as its fork, and a fault that
    // comes back at the old tick would otherwise count as new each time and never reach the cap.
    const bool stale = (m.heal_fork_tick && fork == m.heal_fork_tick) ||
                       (m.platform_keep_tick && fork == m.platform_keep_tick + 1) ||
                       (mm && mm == m.platform_kf_stream_mm);
    // The log needs the old fork, so it is printed before the tick is replaced. A stale fork that
    // is already at the tip has nowhere to move and still counts below.
    if (stale && fork < t) {
        std::fprintf(stderr, "kelvaroth: rb \xC2\xA7" "115 KF stream ride host tip fork=%u\xE2\x86\x92%u sim=%u (stale tip+1)\n",
                     fork, t, t);
        fork = t;
    }
    if (stale) {
        // Six stale steps in a row each start another heal; the seventh accepts the fork instead.
        // One step with a new fork resets the count.
        if (++m.platform_kf_stream_count >= kKfStreamCap) {
            std::fprintf(stderr,
                         "kelvaroth: rb \xC2\xA7" "115 KF stream CAP fork=%u count=%u sim=%u \xE2\x80\x94 accept platform "
                         "tip+1\n",
                         fork, m.platform_kf_stream_count, t);
            const uint32_t keep = m.platform_keep_tick;
            // At tick 1100 with keep tick 1000 this accepts through 1099. The through tick never
            // falls below the keep tick.
            rb_post_fmv_platform_accept(t > keep ? t - 1 : keep, fork, "KF stream limit at stale tip+1");
            return;
        }
    } else {
        m.platform_kf_stream_count = 0;
    }
    // Must be set before begin_rewind, which needs it to become a heal. The loop count is zeroed
    // because the stream has its own cap and must not trip the loop limit as well.
    m.request_heal = true;
    m.heal_loop_count = 0;
    m.platform_kf_next_sim = t + kKfStreamInterval;
    // Remembers the reported mismatch and not the tick ridden to, so that the same report next
    // time is seen as stale.
    m.platform_kf_stream_mm = mm;
    std::fprintf(stderr,
                 "kelvaroth: rb \xC2\xA7" "114 KF stream begin fork=%u stream_mm=%u sim=%u (platform nondet; stream=%u)\n",
                 fork, mm, t, m.platform_kf_stream_count);
    if (b.begin_rewind) b.begin_rewind(fork, seats > 1 ? 1 : 0);
}

int rb_media_kf_episode(void) { return m.kf_episode; }
int rb_post_fmv_heal_kf(void) { return m.heal_kf; }

// Unset or empty gives 2 with key frames on and 4 without. The result is cached until
// rb_media_reset.
uint32_t rb_fmv_snap_interval(void) {
    if (s_fmv_interval < 0) {
        const char* v = kv::switch_text(kv::Switch::NetFmvSnapInterval);
        if (!v || !v[0]) {
            s_fmv_interval = rb_media_kf_enabled() ? 2 : 4;
        } else {
            char* end = nullptr;
            const long n = std::strtol(v, &end, 10);
            // The whole text must be a number from 1 to 16; "8x", "0" and "20" all fall back to 4.
            s_fmv_interval = end != v && !*end && n >= 1 && n <= 16 ? int(n) : 4;
        }
    }
    return uint32_t(s_fmv_interval);
}

uint32_t rb_fmv_dense_through(void) { return m.dense_through; }

// Steps the windows first, since the choice depends on whether media is running at this very tick.
int rb_media_snap_decide(uint32_t tick) {
    rb_fmv_tick_settle();
    if (rb_fmv_media_active()) {
        const uint32_t iv = rb_fmv_snap_interval();
        // With an interval of 2, tick 100 is taken and 101 skipped. An interval of 1 takes each
        // tick.
        if (iv > 1 && tick % iv) return RB_MEDIA_SNAP_SKIP;
        m.dense_through = std::max(m.dense_through, tick);
        return RB_MEDIA_SNAP_TAKE;
    }
    const uint32_t t = sim();
    // Leftover platform fields count as well as the flag, so dense snapshots go on until the hold
    // is fully cleared.
    const bool quiet = t >= m.settle_until && !m.platform_nondet && !m.platform_keep_tick && !m.platform_kf_next_sim &&
                       !m.desync;
    // Dense snapshots stop at the earlier of two points. With media_end 1000 and a release that
    // keeps lockstep until 1244, that is 1276 and not 1332.
    if (quiet && (!m.media_end || t >= m.media_end + kDenseAfterMedia || t >= m.lockstep_until + 32))
        return RB_MEDIA_SNAP_REGULAR;
    m.dense_through = std::max(m.dense_through, tick);
    return RB_MEDIA_SNAP_TAKE;
}

// Noting a tick again overwrites its entry in place, so a lookup cannot find an older value for
// it. Tick 0 and empty snapshots are not recorded.
void rb_media_crc_note(uint32_t tick, uint32_t size, uint32_t hash) {
    if (!tick || !size) return;
    for (uint32_t i = 0; i < m.crc_n; ++i) {
        // Walks from the newest entry back. Adding kCrcEntries first keeps the unsigned index from
        // going below zero: with head 0 the first slot read is 31.
        CrcEntry& c = m.crc[(m.crc_head + kCrcEntries - 1 - i) % kCrcEntries];
        if (c.tick == tick) {
            c.size = size;
            c.hash = hash;
            return;
        }
    }
    // Once the ring is full this replaces the oldest entry.
    m.crc[m.crc_head] = CrcEntry{tick, size, hash};
    m.crc_head = (m.crc_head + 1) % kCrcEntries;
    m.crc_n = std::min(m.crc_n + 1, kCrcEntries);
}

// Either output may be null, and on a miss both are left untouched.
int rb_media_crc_lookup(uint32_t tick, uint32_t* size, uint32_t* hash) {
    for (uint32_t i = 0; i < m.crc_n; ++i) {
        const CrcEntry& c = m.crc[(m.crc_head + kCrcEntries - 1 - i) % kCrcEntries];
        if (c.tick != tick) continue;
        if (size) *size = c.size;
        if (hash) *hash = c.hash;
        return 1;
    }
    return 0;
}

uint32_t rb_media_crc_peer_match_through(void) { return m.crc_peer_match_through; }

// Makes this seat's own snapshot the key frame. A pin already at the tick is enough, even when the
// ring no longer holds it.
int rb_media_kf_seal_local(uint32_t tick) {
    RbeSnapRing* ring = b.ring ? b.ring() : nullptr;
    if (!(m.pin_valid && m.pin_tick == tick)) {
        size_t size = 0;
        const uint8_t* blob = ring ? rbe_snap_ring_peek(ring, tick, &size) : nullptr;
        if (!blob || !size) return 0;
        std::vector<uint8_t> copy;
        try {
            // Copied into a local vector first: if the allocation fails, the previous pin is still
            // whole.
            copy.assign(blob, blob + size);
        } catch (...) {
            return 0;
        }
        // The ring already holds these bytes under the tick; the pin outlives its eviction.
        m.pin.swap(copy);
        m.pin_tick = tick;
        m.pin_valid = true;
    }
    m.kf_ready = true;
    return 1;
}

// The answering seat's side of the probe: it compares its own bytes at the load with the offered
// size and checksum. A match seals them, so no transfer is needed.
int psx_netplay_rb_media_kf_probe_match(uint32_t size, uint32_t hash) {
    if (!m.kf_episode) return 0;
    const uint32_t load = b.episode_load ? b.episode_load() : 0;
    const uint8_t* blob = nullptr;
    size_t n = 0;
    if (m.pin_valid && m.pin_tick == load) {
        blob = m.pin.data();
        n = m.pin.size();
    } else if (RbeSnapRing* ring = b.ring ? b.ring() : nullptr) {
        blob = rbe_snap_ring_peek(ring, load, &n);
    }
    // Size is compared first, so a snapshot of another length is turned down without computing a
    // checksum.
    if (!blob || n != size || rnet_checksum(blob, n) != hash) return 0;
    if (size && hash) rb_media_crc_note(load, size, hash);
    rb_media_kf_seal_local(load);
    m.crc_peer_match_through = std::max(m.crc_peer_match_through, load);
    return 1;
}

int psx_netplay_rb_media_kf_busy(void) { return m.kf_episode && !m.kf_ready; }

// Returns 1 when the blob belonged to a key-frame episode, also if installing it failed, and 0
// when it is somebody else's. A null blob means no bytes came and the local snapshot is sealed.
int psx_netplay_rb_media_kf_on_ready(const uint8_t* blob, size_t size) {
    if (!m.kf_episode) return 0;
    const uint32_t load = b.episode_load ? b.episode_load() : 0;
    // When the key frame is already in place, as on the host that sealed its copy at the start of
    // the transfer, only kf_sending is left to clear.
    if (!m.kf_ready) {
        if (blob) {
            char reason[256] = {0};
            const uint32_t bios = b.bios_checksum ? b.bios_checksum() : 0;
            const uint32_t entry = b.entry_pc ? b.entry_pc() : 0;
            // Checked before anything is replaced, so a rejected blob leaves the pin and the ring
            // as they were.
            if (!boot_state_check_buffer(blob, size, bios, entry, reason, sizeof reason)) {
                std::fprintf(stderr, "kelvaroth: rb MEDIA-KF install reject load=%u bytes=%zu \xE2\x80\x94 %s\n", load, size,
                             reason[0] ? reason : "unknown");
                m.kf_sending = false;
                if (b.abort_episode) b.abort_episode("MEDIA-KF install integrity reject");
                return 1;
            }
            std::vector<uint8_t> copy;
            // Two copies are needed: the pin keeps one, and the other is a malloc block handed
            // over to the ring.
            uint8_t* second = static_cast<uint8_t*>(std::malloc(size));
            try {
                copy.assign(blob, blob + size);
            } catch (...) {
                copy.clear();
            }
            // Both allocations must have worked before the pin or the ring changes.
            if (copy.size() != size || !second) {
                std::free(second);
                std::fprintf(stderr, "kelvaroth: rb MEDIA-KF install FAILED load=%u bytes=%zu\n", load, size);
                return 1;
            }
            m.pin.swap(copy);
            m.pin_tick = load;
            m.pin_valid = true;
            std::memcpy(second, m.pin.data(), size);
            RbeSnapRing* ring = b.ring ? b.ring() : nullptr;
            // The block belongs to the ring from here on; it is freed here only when there is no
            // ring to take it.
            if (ring) rbe_snap_ring_store(ring, load, second, size);
            else std::free(second);
            m.kf_ready = true;
            std::fprintf(stderr, "kelvaroth: rb MEDIA-KF installed load=%u bytes=%zu\n", load, size);
        } else {
            rb_media_kf_seal_local(load);
        }
    }
    m.kf_sending = false;
    return 1;
}

int rb_media_kf_ready(void) { return m.kf_ready; }

void rb_media_kf_open(void) {
    m.kf_episode = true;
    m.kf_ready = m.kf_host_armed = m.kf_sending = false;
}

// Withdraws a probe that is still unanswered. Once the transfer runs there is no probe left to
// finish.
void rb_media_kf_cancel(RNetSession* s) {
    if (!s || !m.kf_host_armed || m.kf_sending) return;
    m.kf_host_armed = false;
    rnet_session_state_probe_finish(s);
}

// Slot 0's side of the exchange, called repeatedly and moving on as far as it can: find the
// snapshot, send the probe, wait for the reply, then send the blob or seal the local one.
void rb_media_kf_host_drive(RNetSession* s, int local_slot) {
    if (!s || !m.kf_episode || m.kf_ready || local_slot != 0) return;
    // The session's state channel may be busy with something else; wait for it instead of probing
    // on top.
    if (rnet_session_state_busy(s) && !m.kf_sending) return;
    const uint32_t load = b.episode_load ? b.episode_load() : 0;
    size_t size = 0;
    // The pin is preferred because it may still hold the load after the ring has evicted it.
    const uint8_t* blob = rb_media_kf_pin(load, &size);
    if (!blob) {
        RbeSnapRing* ring = b.ring ? b.ring() : nullptr;
        blob = ring ? rbe_snap_ring_peek(ring, load, &size) : nullptr;
    }
    if (!blob || !size) {
        // Logged once per load; the search itself is repeated on the next call.
        if (!m.host_miss_logged || m.host_miss_load != load) {
            m.host_miss_logged = true;
            m.host_miss_load = load;
            std::fprintf(stderr, "kelvaroth: rb MEDIA-KF host \xE2\x80\x94 no snap at load=%u\n", load);
        }
        return;
    }
    if (!m.kf_host_armed) {
        const uint32_t bios = b.bios_checksum ? b.bios_checksum() : 0;
        const uint32_t entry = b.entry_pc ? b.entry_pc() : 0;
        // Without both values the snapshot cannot be checked, here or on arrival, so the episode
        // is aborted instead of retried.
        if (!bios || !entry) {
            std::fprintf(stderr, "kelvaroth: rb MEDIA-KF host \xE2\x80\x94 integrity unset (bios=%08x entry=%08x)\n", bios,
                         entry);
            if (b.abort_episode) b.abort_episode("MEDIA-KF integrity unset");
            return;
        }
        char reason[256] = {0};
        if (!boot_state_check_buffer(blob, size, bios, entry, reason, sizeof reason)) {
            std::fprintf(stderr, "kelvaroth: rb MEDIA-KF host \xE2\x80\x94 snap reject load=%u \xE2\x80\x94 %s\n", load,
                         reason[0] ? reason : "unknown");
            if (b.abort_episode) b.abort_episode("MEDIA-KF snap integrity reject");
            return;
        }
        const uint32_t crc = rnet_checksum(blob, size);
        if (rnet_session_state_probe(s, 3, 0, uint32_t(size), crc) != 0) return;  // offered again next time
        m.kf_host_armed = true;
        std::fprintf(stderr, "kelvaroth: rb MEDIA-KF probe load=%u bytes=%zu crc=%08x\n", load, size, crc);
        return;
    }
    if (m.kf_sending) return;
    int match = 0;
    // No reply yet: the probe stays armed and the next call asks again.
    if (!rnet_session_state_probe_take_reply(s, &match)) return;
    // The probe is closed before the transfer opens and on a match alike, so neither way leaves it
    // pending.
    rnet_session_state_probe_finish(s);
    if (!match) {
        if (rnet_session_state_begin(s, 3, 0, blob, uint32_t(size)) != 0) {
            std::fprintf(stderr, "kelvaroth: rb MEDIA-KF begin FAILED load=%u\n", load);
            // Disarming makes the next call start over with a new probe.
            m.kf_host_armed = false;
            return;
        }
        m.kf_sending = true;
        // The bytes being sent are the key frame, so this seat is ready now and does not wait for
        // the transfer to end.
        rb_media_kf_seal_local(load);
        std::fprintf(stderr, "kelvaroth: rb MEDIA-KF transfer start load=%u bytes=%zu\n", load, size);
        return;
    }
    if (rb_media_kf_seal_local(load)) {
        m.crc_peer_match_through = std::max(m.crc_peer_match_through, load);
        std::fprintf(stderr, "kelvaroth: rb MEDIA-KF hash match load=%u \xE2\x80\x94 local pin sealed\n", load);
    }
}

// Returns a pointer into the pin itself, valid until another snapshot is pinned or the module is
// reset. Null when the pin is for another tick.
const uint8_t* rb_media_kf_pin(uint32_t tick, size_t* size) {
    if (!m.pin_valid || m.pin_tick != tick) return nullptr;
    if (size) *size = m.pin.size();
    return m.pin.data();
}

// Filled by position: a field added to RbMediaView must be added at the same place in this list,
// or the values after it shift.
void rb_media_view(RbMediaView* out) {
    if (!out) return;
    *out = RbMediaView{m.was_in_fmv, m.media_lo, m.media_hi, m.media_end, m.settle_until, m.lockstep_until, m.streak,
                       m.released, m.desync, m.platform_nondet, m.desync_arm_sim, m.heal_sticky_until, m.heal_fork_tick,
                       m.heal_loop_fork, m.heal_loop_count, m.request_heal, m.heal_kf, m.platform_keep_tick,
                       m.platform_kf_next_sim, m.platform_kf_stream_count, m.platform_accepted_fork, m.kf_episode, m.kf_ready, m.kf_sending, m.kf_host_armed, m.crc_n};
}

}  // extern "C"
