/*
 * Decides for each tick whether the simulation goes on, waits, or goes on with an invented remote
 * input. rbe_sched_pre_admit can hold a tick for an engine gate or for timesync pacing;
 * rbe_sched_on_remote_miss answers a missing input with 1 to wait or 0 to invent, and the hit and
 * post-admit calls close the attempt. Mispredicts and episode boundaries feed back as pacing debt
 * and a cushion to rebuild. What s holds is dropped at a bind or session reset, while p outlives
 * both. Waits are never slept here: the caller gets a return value and a stall text and tries
 * again.
 */
#include "netplay/rollback/rbe_sched.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "netplay/rnet/rnet_transport.h"

namespace {

// Passed as the cap of np_invent_grace_stall_ex, it leaves the budget without that extra limit.
constexpr uint32_t kNoCap = 0xFFFFFFFFu;
constexpr int kSeats = 8;

// A zeroed Sample is the empty one: with n at 0 the first value sets both min and max, whatever
// its sign.
struct Sample {
    int64_t sum;
    uint32_t n;
    int32_t min, max;
    void add(int32_t v) {
        if (!n || v < min) min = v;
        if (!n || v > max) max = v;
        sum += v;
        ++n;
    }
};

// Everything a binding resets.
struct Sched {
    RbeSchedBinding b;
    bool bound;
    // Why the tick is being held; an empty text means no stall.
    char stall[80];
    // Remote tip arrival.
    uint32_t tip_last_highest;
    uint64_t tip_last_advance_ms;
    bool tip_have_advance;
    uint32_t tip_arrival_ema_ms;
    // Timesync.
    uint32_t ts_tick_ema_ms, ts_last_wire;
    uint64_t ts_last_wire_ms;
    bool ts_have_wire;
    // Milliseconds still to be waited off, at most 6 per new wire tick. ts_stall_until is the end
    // of the slice being paid now.
    uint32_t ts_debt_ms;
    uint64_t ts_stall_until, ts_off_until_ms;
    bool ts_stall_logged;
    // The first counts mispredicts that land while the debt is at its cap, the second ticks in a
    // row with a negative lead.
    uint32_t ts_pegged_streak, ts_ahead_streak;
    uint32_t ts_ahead_sim;
    bool ts_ahead_have;
    uint32_t ts_mispredict_count, ts_mispredict_age_max;
    uint64_t ts_mispredict_age_sum;
    uint32_t ts_note_late_applied, ts_note_late_suppressed_rb, ts_note_late_suppressed_off, ts_debt_added_ms;
    Sample ts_lead;
    // Auto-delay sampler and transit estimate.
    uint32_t ad_ticks, ad_miss, ad_late_n, ad_late_max_ms;
    int64_t ad_lead_sum;
    uint64_t ad_late_sum_ms;
    // Set by a miss and cleared by the hit that ends it or by inventing, so one miss ends either
    // as a lateness sample or as an invention.
    bool ad_miss_pending;
    uint32_t ad_miss_wire;
    uint64_t ad_miss_t0_ms;
    // In sixteenths of a tick, between 0 and 192, which is 0 to 12 ticks. It means nothing until
    // transit_have is set.
    int32_t transit_x16;
    bool transit_have;
    // Cushion.
    bool cushion_rebuild;
    uint64_t cushion_rebuild_since_ms, absurd_catchup_until_ms;
    // Prediction cap and adaptive delay.
    bool pcap_frozen;
    // A zero in these stamps means "not yet", which is why the code stores 1 when the clock itself
    // reads 0.
    uint64_t pcap_window_t0_ms, pcap_last_enter_ms, adapt_last_bump_ms;
    uint32_t pcap_freeze_enters_window;
    // Admission counters.
    uint32_t misses, invented, waits_boot_tip;
    uint32_t invent_gap1, invent_gap2, invent_gap3p, invent_runway_empty, invent_tip_stale, invent_gap1_legacy;
    uint32_t gap1_grace, cushion_wait, gap1_case_a, gap1_case_b, pcap_stalls, pcap_enters;
    uint32_t gap1_expire_invent_streak;
    uint64_t gap1_shrink_until_ms;
    bool boot_tip_logged;
    uint64_t admit_stats_last_log_ms;
    bool admit_stats_logged;
    // The wire tick whose misses are being handled, and what was counted for it once.
    uint32_t miss_wire;
    uint64_t miss_ms;
    // Retries of a waiting tick run the same code again; these flags keep each wire tick to one
    // count per counter.
    bool miss_have, miss_acct, miss_cushion_counted, miss_grace_counted, miss_case_counted;
    uint64_t last_invent_line_ms;
    uint32_t burst;
    // Scorecard window.
    bool sc_open;
    uint64_t sc_window_t0_ms;
    uint32_t sc_ep0, sc_gap1_0, sc_tip_stale0, sc_miss_at_need;
    uint64_t sc_rt0;
    Sample sc_lead;
    uint32_t sc_slack_n, sc_slack_min, sc_slack_max;
    uint64_t sc_slack_sum;
    uint32_t sc_last_sim;
    bool sc_have_sim;
    // Cross-platform report deltas.
    uint32_t xo_debt_added, xo_gap1, xo_gap2, xo_gap3p, xo_grace, xo_tip_stale, xo_runway, xo_cushion;
    // Wire-hole report.
    uint32_t hole_need, hole_tip;
    uint64_t hole_last_ms;
    bool hole_logged;
    bool floor_logged_delay;
};
Sched s;

// One wait per seat: the wire tick waited for and when the wait began. expired stays set until
// another tick takes the record, so a wait adds to the streak at most once.
struct SeatGrace {
    uint32_t wire;
    uint64_t t0;
    bool active, expired, reported;
};

// What outlives a binding: switches read once, report stamps, auto-delay decisions, seat graces.
struct Proc {
    // -1 means not read yet. For gap1_grace -1 is already an answer, the adaptive grace, so there
    // -2 stands for unread.
    int zero_delay = -1, timesync = -1, auto_delay = -1, gap1_invent = -1, gap1_grace = -2, invent_floor = -1,
        adapt = -1, cross_os = -1;
    bool gap1_grace_printed = false, gap1_printed = false;
    uint64_t runway_ms = 0, phase_ms = 0, cross_ms = 0, cushion_ms = 0;
    bool runway_done = false, phase_done = false, cross_done = false, cushion_done = false;
    uint64_t ad_last_eval_ms = 0, ad_last_change_ms = 0;
    bool ad_evaluated = false, ad_changed = false;
    uint32_t ad_streak = 0;
    int32_t ad_last_target = -1;
    SeatGrace seat[kSeats]{};
    uint32_t grace_streak = 0;
    uint64_t grace_off_until_ms = 0;
    uint32_t grace_ema_ms = 0;
    // The gate's 32-bit clock widened across its wrap.
    uint64_t clock_hi = 0;
    uint32_t clock_last = 0;
};
Proc p;

uint64_t now_ms() {
    if (!s.b.gates.now_ms) return rbe_mono_ms();
    const uint32_t v = s.b.gates.now_ms(s.b.gate_user);
    // A reading below the last one is taken for a wrap, so the gate clock must not step back.
    // 0xFFFFFFF0 followed by 0x10 gives 0x100000010, and differences between stamps stay right.
    if (v < p.clock_last) p.clock_hi += uint64_t(1) << 32;
    p.clock_last = v;
    return p.clock_hi + v;
}

void* gu() { return s.b.gate_user; }
// An unset callback reads as "no" here and as 0 in the numeric gates below, so a binding fills in
// just the gates it has.
bool gate_episode() { return s.b.gates.episode_active && s.b.gates.episode_active(gu()); }
bool gate_holding() { return s.b.gates.tip_holding && s.b.gates.tip_holding(gu()); }
bool gate_media() { return s.b.gates.media_active && s.b.gates.media_active(gu()); }
bool gate_desync_hold() { return s.b.gates.desync_hold && s.b.gates.desync_hold(gu()); }
bool gate_no_invent() { return s.b.gates.lockstep_no_invent && s.b.gates.lockstep_no_invent(gu()); }
uint32_t gate_rtt() { return s.b.gates.rtt_ms ? s.b.gates.rtt_ms(gu()) : 0; }
uint32_t gate_episodes() { return s.b.gates.episode_count ? s.b.gates.episode_count(gu()) : 0; }
uint64_t gate_replayed() { return s.b.gates.replay_ticks_total ? s.b.gates.replay_ticks_total(gu()) : 0; }

// The binding holds the address of the session pointer, and it is read anew on each call, so the
// session may appear or change after the bind. Delay, prediction and slot work the same way.
RNetSession* session() { return s.b.session ? *s.b.session : nullptr; }
int32_t delay_d() { return s.b.delay ? *s.b.delay : 0; }
int32_t pred_p() { return s.b.prediction ? *s.b.prediction : 0; }
// Without a slot the answer is -1, which keeps the delay proposals closed, as they ask for slot 0.
int32_t slot() { return s.b.local_slot ? *s.b.local_slot : -1; }

// A pair of switches: the RBE_ name first, the PSX_ one when it is unset or empty; -1 when both
// are unset or empty.
int read_pair(kv::Switch first, kv::Switch second) {
    const char* v = kv::switch_text(first);
    if (!v || !v[0]) v = kv::switch_text(second);
    if (!v || !v[0]) return -1;
    // A text without leading digits parses as 0, so it reads as a switch set to 0 and not as an
    // unset one.
    return int(std::strtol(v, nullptr, 10));
}

// The result stays in the cache, so a later change of the switch is not seen until
// rbe_sched_forget_process_state. A negative number counts as unset and gives the default.
int flag_pair(int& cache, kv::Switch first, kv::Switch second, int dflt) {
    if (cache < 0) {
        const int v = read_pair(first, second);
        cache = v < 0 ? dflt : v != 0;
    }
    return cache;
}

bool timesync_switch() { return flag_pair(p.timesync, kv::Switch::RbeTimesync, kv::Switch::RbTimesync, 1) != 0; }

// Also ends a pause: once its deadline is past, the stamp goes back to 0, which rbe_sched_counters
// reports as timesync being on again.
bool timesync_on(uint64_t now) {
    if (!timesync_switch()) return false;
    if (s.ts_off_until_ms && now < s.ts_off_until_ms) return false;
    s.ts_off_until_ms = 0;
    return true;
}

bool auto_delay_on() {
    if (p.auto_delay < 0) {
        flag_pair(p.auto_delay, kv::Switch::RbeAutoDelay, kv::Switch::RbAutoDelay, 1);
        if (p.auto_delay)
            std::fprintf(stderr, "rbe: auto delay ON (§57: D provisioned from arrival misses/lateness, host-proposed; "
                                 "RBE_RB_AUTO_DELAY=0 off)\n");
    }
    return p.auto_delay != 0;
}

bool adapt_on() { return flag_pair(p.adapt, kv::Switch::RbeAdaptDelay, kv::Switch::RbAdaptDelay, 1) != 0; }

bool gap1_invent_on() {
    flag_pair(p.gap1_invent, kv::Switch::RbeGap1Invent, kv::Switch::RbGap1Invent, 1);
    if (!p.gap1_printed) {
        p.gap1_printed = true;
        std::fprintf(stderr, "rbe: gap1 invent %s (short grace then invent while remote_lead healthy%s)\n",
                     p.gap1_invent ? "ON" : "OFF", p.gap1_invent ? "" : "; RBE_RB_GAP1_INVENT=0");
    }
    return p.gap1_invent != 0;
}

// The fixed gap-1 cap in ms, or -1 for the adaptive grace.
int gap1_cap() {
    if (p.gap1_grace == -2) {
        const int v = read_pair(kv::Switch::RbeGap1GraceMs, kv::Switch::RbGap1GraceMs);
        const char* a = kv::switch_text(kv::Switch::RbeGap1GraceMs);
        const char* b = kv::switch_text(kv::Switch::RbGap1GraceMs);
        // read_pair gives -1 both for an unset pair and for a written -1, so the texts decide: a
        // written -1 becomes a cap of 0, an unset pair stays adaptive.
        const bool set = (a && a[0]) || (b && b[0]);
        p.gap1_grace = set ? std::clamp(v, 0, 40) : -1;
    }
    if (!p.gap1_grace_printed) {
        p.gap1_grace_printed = true;
        if (p.gap1_grace >= 0)
            std::fprintf(stderr, "rbe: gap1 invent grace cap=%d ms (RBE_RB_GAP1_GRACE_MS override; §28 adaptive split disabled)\n",
                         p.gap1_grace);
        else
            std::fprintf(stderr, "rbe: gap1 invent grace: adaptive §28 split (healthy/advancing tip waits a few ms; stale "
                                 "tip invents now; RBE_RB_GAP1_GRACE_MS forces a flat cap)\n");
    }
    return p.gap1_grace;
}

int invent_floor() {
    if (p.invent_floor < 0) {
        const int v = read_pair(kv::Switch::RbeInventGraceMs, kv::Switch::RbInventGraceMs);
        // A floor of 0 is a valid setting and turns the grace waits off in
        // np_invent_grace_stall_ex; unset or negative gives 8.
        p.invent_floor = v < 0 ? 8 : std::clamp(v, 0, 200);
        std::fprintf(stderr,
                     "rbe: invent grace floor=%d ms (minimum stall before hold-last invent; RBE_RB_INVENT_GRACE_MS — actual "
                     "per-stall budget scales up from measured/synth RTT, see 'rb invent grace budget' lines; gap=1 uses a "
                     "short cap, see §23)\n",
                     p.invent_floor);
    }
    return p.invent_floor;
}

bool cross_os_on() {
    if (p.cross_os < 0) {
        const char* v = kv::switch_text(kv::Switch::RbeCrossOsPacingDiag);
        if (!v || !v[0]) v = kv::switch_text(kv::Switch::NetCrossOsPacingDiag);
        // Unlike the other switches, this one takes the exact text "1"; "2" or "yes" leaves it
        // off.
        p.cross_os = v && std::strcmp(v, "1") == 0 ? 1 : 0;
    }
    return p.cross_os != 0;
}

// Stands in for a round trip time when the measured one is missing or smaller. A delay of 2 gives
// 34 / 4 = 8, 4 gives 17, and 6 gives 25, cut to 24.
uint32_t base_rtt() {
    const int32_t d = delay_d();
    if (d <= 0) return 17;
    return uint32_t(std::clamp((17 * d) / 4, 8, 24));
}

// The larger of the two values: with a delay of 4, a raw 12 becomes 17 and a raw 60 stays 60.
uint32_t rtt_in_use(uint32_t raw) {
    const uint32_t base = base_rtt();
    return raw > base && raw >= 4 ? raw : base;
}

// Once a second per stamp (the first call prints).
bool once_per(uint64_t now, uint64_t& stamp, bool& done, uint64_t period) {
    // The done flag is needed because a stamp of 0 is also a possible time.
    if (done && now - stamp < period) return false;
    stamp = now;
    done = true;
    return true;
}

const char* host_platform() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#else
    return "linux";
#endif
}

double transit_ticks() { return s.transit_have ? s.transit_x16 / 16.0 : -1.0; }

// Auto delay: the host proposes a delay from the arrival misses and lateness of the last 5 s.
void auto_delay_step(uint64_t now) {
    if (!auto_delay_on() || !session() || !rbe_sched_real_delay_enabled()) return;
    if (p.ad_evaluated && now - p.ad_last_eval_ms < 5000) return;
    p.ad_evaluated = true;
    p.ad_last_eval_ms = now;
    const uint32_t n = s.ad_ticks, miss = s.ad_miss, late_n = s.ad_late_n, late_max = s.ad_late_max_ms;
    const int64_t lead_sum = s.ad_lead_sum;
    const uint64_t late_sum = s.ad_late_sum_ms;
    // Copied out and cleared before the checks below, so a window under media or with too few
    // ticks is dropped and not mixed into the next one.
    s.ad_ticks = s.ad_miss = s.ad_late_n = s.ad_late_max_ms = 0;
    s.ad_lead_sum = 0;
    s.ad_late_sum_ms = 0;
    if (gate_media()) return;
    if (n <= 119) {
        p.ad_streak = 0;
        return;
    }
    const int32_t d = delay_d();
    const int32_t lead16 = int32_t(lead_sum * 16 / int64_t(n));
    // A lead of D - 1 is taken as the case without transit, and what is missing from it as
    // transit. With D = 6 and an average lead of 2.5, 80 - 40 gives 40 sixteenths, or 2.5 ticks.
    const int32_t v = std::clamp((d - 1) * 16 - lead16, 0, 192);
    // One window moves the estimate by an eighth of the difference: 32 with a new 40 becomes (224
    // + 40) / 8 = 33.
    s.transit_x16 = s.transit_have ? (7 * s.transit_x16 + v) / 8 : v;
    s.transit_have = true;
    // Other slots stop here too, but their transit estimate is already updated, and cushion_check
    // depends on it.
    if (slot() != 0) return;
    const uint32_t permille = uint32_t(uint64_t(miss) * 1000 / n);
    const uint32_t late_avg = late_n ? uint32_t(late_sum / late_n) : 0;
    int32_t target = d;
    // 13 misses in 600 ticks are 21 per mille and just qualify, 12 do not. An average lateness of
    // 20 ms with 17 ms ticks rounds up to 2 ticks, so the delay goes up by 2, the most for one
    // step.
    if (permille >= 21 && late_n > 0) {
        const uint32_t tick = s.ts_tick_ema_ms ? s.ts_tick_ema_ms : 17;
        const int32_t k = int32_t((late_avg + tick - 1) / tick);
        target = d + std::min(std::max(k, 1), 2);
    } else if (permille == 0 && lead16 >= 48) {
        // Lowering goes one tick at a time and needs a window without a miss and an average lead
        // of at least 3 ticks.
        target = d - 1;
    }
    // The clamp can ask for a change by itself: a delay of 4 becomes a target of 5 even when no
    // miss was seen.
    target = std::clamp(target, s.b.relay_forced ? 6 : 5, 16);
    if (target == d) {
        p.ad_streak = 0;
        p.ad_last_target = d;
        return;
    }
    if (target == p.ad_last_target) {
        ++p.ad_streak;
    } else {
        p.ad_streak = 1;
        p.ad_last_target = target;
    }
    const bool spaced = !p.ad_changed || now - p.ad_last_change_ms >= 30000;
    // Raising is quick, lowering slow. The first raise needs one window and later ones two; a drop
    // needs three windows with the same target and 30 s without a prediction-cap stall. Both wait
    // 30 s after the last accepted change, or the delay could swing back and forth.
    bool ask = false;
    if (target < d)
        ask = p.ad_streak >= 3 && spaced && (!s.pcap_last_enter_ms || now - s.pcap_last_enter_ms >= 30000);
    else
        ask = p.ad_streak >= (p.ad_changed ? 2u : 1u) && spaced;
    // A refused request leaves the streak and the stamps as they are, so a later window with the
    // same target asks again.
    if (!ask || !rnet_session_request_delay_change(session(), uint8_t(target))) return;
    p.ad_last_change_ms = now;
    p.ad_changed = true;
    p.ad_streak = 0;
    std::fprintf(stderr,
                 "rbe: auto delay %d → %d (arrival: miss=%u/%u (%u‰) late avg=%ums max=%ums n=%u lead_avg=%.2f "
                 "transit_est=%.2f ticks)\n",
                 d, target, miss, n, permille, late_avg, late_max, late_n, lead16 / 16.0, transit_ticks());
}

void scorecard_step(uint64_t now, uint32_t sim, uint32_t wire, const RNetSessionStats* st) {
    if (!s.sc_open) {
        s.sc_open = true;
        s.sc_window_t0_ms = now;
        s.sc_ep0 = gate_episodes();
        s.sc_rt0 = gate_replayed();
        s.sc_gap1_0 = s.invent_gap1;
        s.sc_tip_stale0 = s.invent_tip_stale;
    }
    // A waiting tick comes through here again on each retry; sampling once per sim tick keeps long
    // waits from weighing more than short ones.
    if (!s.sc_have_sim || sim != s.sc_last_sim) {
        s.sc_have_sim = true;
        s.sc_last_sim = sim;
        const int32_t lead = st->remote_lead;
        // Leads beyond 31 either way, or seen during an episode or a tip hold, would distort the
        // auto delay's average. The scorecard below still takes them.
        if (!gate_episode() && !gate_holding() && lead >= -31 && lead <= 31) {
            ++s.ad_ticks;
            s.ad_lead_sum += lead;
        }
        s.sc_lead.add(lead);
        if (RNetSession* ses = session()) {
            for (int seat = 0; seat < kSeats; ++seat) {
                const uint32_t age = rnet_session_remote_arrival_age_ms(ses, seat, wire);
                // This value marks a seat without an age for the tick; let in, it would become the
                // maximum and swamp the sum.
                if (age == 0xFFFFFFFFu) continue;
                if (!s.sc_slack_n || age < s.sc_slack_min) s.sc_slack_min = age;
                if (!s.sc_slack_n || age > s.sc_slack_max) s.sc_slack_max = age;
                s.sc_slack_sum += age;
                ++s.sc_slack_n;
            }
        }
    }
    if (now - s.sc_window_t0_ms < 30000) return;
    // The counters run on for the whole session, so the window's share is the difference from the
    // values stored at its start.
    const uint32_t ep = gate_episodes() - s.sc_ep0;
    const uint64_t rt = gate_replayed() - s.sc_rt0;
    std::fprintf(stderr,
                 "rbe: scorecard dt=%.1fs ep=+%u depth_avg=%.1f gap1=+%u tip_stale=+%u miss_need=%u lead avg=%.2f min=%d "
                 "max=%d slack avg=%.0fms min=%u max=%u n=%u transit_est=%.2f D=%d cushion=%d\n",
                 (now - s.sc_window_t0_ms) / 1000.0, ep, ep ? double(rt) / ep : 0.0, s.invent_gap1 - s.sc_gap1_0,
                 s.invent_tip_stale - s.sc_tip_stale0, s.sc_miss_at_need,
                 s.sc_lead.n ? double(s.sc_lead.sum) / s.sc_lead.n : 0.0, s.sc_lead.min, s.sc_lead.max,
                 s.sc_slack_n ? double(s.sc_slack_sum) / s.sc_slack_n : 0.0, s.sc_slack_min, s.sc_slack_max, s.sc_slack_n,
                 transit_ticks(), delay_d(), s.cushion_rebuild ? 1 : 0);
    s.sc_window_t0_ms = now;
    s.sc_ep0 = gate_episodes();
    s.sc_rt0 = gate_replayed();
    s.sc_gap1_0 = s.invent_gap1;
    s.sc_tip_stale0 = s.invent_tip_stale;
    s.sc_miss_at_need = 0;
    s.sc_lead = Sample{};
    s.sc_slack_n = s.sc_slack_min = s.sc_slack_max = 0;
    s.sc_slack_sum = 0;
}

// Ends the rebuild that an episode boundary starts. While it lasts, rbe_sched_on_remote_miss
// refuses to invent, except during an armed catch-up.
void cushion_check(uint64_t now, int32_t lead) {
    if (!s.cushion_rebuild || gate_episode()) return;
    const int32_t d = s.b.delay ? *s.b.delay : 0;
    const int32_t pp = pred_p() > 0 ? pred_p() : 4;
    const int32_t low = std::max(d, 0);
    // With a delay of 6 and a prediction of 4 the full band is 6 to 10; a prediction of 0 counts
    // as 4, so the band never closes.
    const int32_t high = std::max(d + pp, low + 2);
    int32_t ach = d - 1;
    // On a slow link the full delay may be out of reach, so the measured transit lowers the goal.
    // D = 6 and 40 sixteenths round to 3 ticks, giving 5 - 3 = 2; after 400 ms a lead of 2 is then
    // enough.
    if (s.transit_have) {
        const int32_t t = (s.transit_x16 + 8) / 16;
        ach = std::min(ach, std::max(d - 1 - t, 1));
    }
    if (lead >= low && lead <= high) {
        s.cushion_rebuild = false;
        s.absurd_catchup_until_ms = 0;
        std::fprintf(stderr, "rbe: cushion rebuilt FULL remote_lead=%d D=%d\n", lead, d);
    } else if (lead >= ach && lead <= high && now - s.cushion_rebuild_since_ms >= 400) {
        s.cushion_rebuild = false;
        s.absurd_catchup_until_ms = 0;
        std::fprintf(stderr, "rbe: cushion rebuilt ACH remote_lead=%d achievable=%d D=%d transit_est=%.2f held=%ums\n", lead,
                     ach, d, transit_ticks(), unsigned(now - s.cushion_rebuild_since_ms));
    } else if (lead > high && once_per(now, p.cushion_ms, p.cushion_done, 1000)) {
        // This sits behind the once-a-second gate, so an ended catch-up may be cleared late here.
        // The miss handler compares the deadline itself and does not depend on it.
        if (s.absurd_catchup_until_ms && now < s.absurd_catchup_until_ms) {
            std::fprintf(stderr, "rbe: cushion CATCHUP (absurd lead=%d > %d — invent allowed until catchup expires)\n", lead,
                         high);
        } else {
            s.absurd_catchup_until_ms = 0;
            std::fprintf(stderr, "rbe: cushion KEEP (absurd lead=%d > %d — not a rebuilt cushion; refuse invent)\n", lead,
                         high);
        }
    }
}

}  // namespace

extern "C" {

uint64_t rbe_mono_ms(void) { return rnet_os_monotonic_ms(); }

// The binding is copied, but the pointers inside it are followed on later calls, so what they
// point at must live as long as the binding. A null argument unbinds.
void rbe_sched_bind(const RbeSchedBinding* b) {
    s = Sched{};
    if (b) {
        s.b = *b;
        s.bound = true;
    }
}

// Keeps the binding and drops counters, debt, cushion and stall text. Seat graces and the auto
// delay's stamps live in p and carry over into the next session.
void rbe_sched_reset_session(void) {
    const RbeSchedBinding b = s.b;
    const bool bound = s.bound;
    s = Sched{};
    s.b = b;
    s.bound = bound;
}

// Switches are read again at their next use and the one-time notices print again.
void rbe_sched_forget_process_state(void) { p = Proc{}; }

int rbe_sched_real_delay_enabled(void) {
    if (p.zero_delay < 0) {
        flag_pair(p.zero_delay, kv::Switch::RbeZeroDelay, kv::Switch::RbZeroDelay, 0);
        if (p.zero_delay)
            std::fprintf(stderr, "rbe: consumption ZERO-DELAY (legacy: guest tick T plays wire T+D sampled the same admit — "
                                 "no cushion, permanent pred_depth 1)\n");
        else
            std::fprintf(stderr, "rbe: consumption REAL-DELAY (§44: guest tick T plays wire T; local sample stored at T+D "
                                 "— D is a real cushion; RBE_RB_ZERO_DELAY=1 restores legacy)\n");
    }
    return p.zero_delay ? 0 : 1;
}

// With zero delay, sim 100 and a delay of 3 give wire 103. With real delay both numbers are the
// same, because the local sample was already stored D ticks ahead.
uint32_t rbe_sched_wire_for_sim(uint32_t sim) {
    if (rbe_sched_real_delay_enabled() || !s.b.delay) return sim;
    return sim + uint32_t(std::clamp(*s.b.delay, 0, 255));
}

void rbe_sched_sync_delay_from_session(void) {
    RNetSession* ses = session();
    if (!ses || !s.b.delay) return;
    uint32_t c = rnet_session_committed_delay(ses);
    // A committed delay of 0 or 1 is ignored and the current one stays.
    if (c < 2) return;
    if (c <= 4 && s.b.rollback_floor && *s.b.rollback_floor && rbe_sched_real_delay_enabled()) {
        // The session goes on reporting the small value, so the floor is applied again on each
        // call; the flag keeps the notice to one line.
        if (!s.floor_logged_delay) {
            s.floor_logged_delay = true;
            std::fprintf(stderr, "rbe: delay floor %u → %u (rollback min D; lobby seed was undersized)\n", c, 5u);
        }
        c = 5;
    }
    if (int32_t(c) == *s.b.delay) return;
    std::fprintf(stderr, "rbe: delay committed %d → %u (session)\n", *s.b.delay, c);
    *s.b.delay = int32_t(c);
}

// Returns 1 to hold the tick and 0 to let it through. Since a held tick is tried again, the
// counting steps are tied to a new wire or sim tick. A hold returns early, so the reports and
// samples further down do not run for that attempt.
int rbe_sched_pre_admit(uint32_t sim, uint32_t wire, const RNetSessionStats* st) {
    if (!st) return 0;
    const uint64_t now = now_ms();
    // 1. How often the remote tip moves.
    if (st->remote_tip != s.tip_last_highest) {
        // Gaps above 250 ms are pauses and not pacing, so they stay out of the average. A new gap
        // weighs a quarter: 16 with a gap of 20 becomes (20 + 48) / 4 = 17.
        const uint64_t dt = now - s.tip_last_advance_ms;
        if (s.tip_have_advance && dt >= 1 && dt <= 250)
            s.tip_arrival_ema_ms = s.tip_arrival_ema_ms ? uint32_t((dt + 3 * s.tip_arrival_ema_ms) / 4) : uint32_t(dt);
        s.tip_last_highest = st->remote_tip;
        s.tip_last_advance_ms = now;
        s.tip_have_advance = true;
    }
    // 2. The engine's own hold (the boot digest gate).
    if (s.b.gates.pre_admit_hold) {
        const char* why = nullptr;
        // Asked before the timesync step, so a held attempt neither pays debt nor adds to the lead
        // samples.
        if (s.b.gates.pre_admit_hold(gu(), sim, wire, &why)) {
            rbe_sched_set_admit_stall(why && why[0] ? why : "pre_admit_hold");
            return 1;
        }
    }
    const bool episode = gate_episode();
    const bool media = gate_media();
    const bool ts = timesync_on(now);
    // 3. Pay the timesync debt a few ms per tick.
    if (!episode && ts) {
        if (media) {
            // Under media the debt is dropped, not postponed, so no burst of waiting follows
            // afterwards.
            s.ts_debt_ms = 0;
            s.ts_stall_until = 0;
            s.ts_stall_logged = false;
        } else if (!s.ts_have_wire || wire != s.ts_last_wire) {
            // Runs once for a new wire tick; retries of the same one go straight to the deadline
            // test below.
            const uint64_t dt = now - s.ts_last_wire_ms;
            if (s.ts_have_wire && s.ts_last_wire && wire == s.ts_last_wire + 1 && dt >= 1 && dt <= 250)
                s.ts_tick_ema_ms = s.ts_tick_ema_ms ? uint32_t((dt + 7 * s.ts_tick_ema_ms) / 8) : uint32_t(dt);
            s.ts_have_wire = true;
            s.ts_last_wire = wire;
            s.ts_last_wire_ms = now;
            if (s.ts_debt_ms) {
                // A debt of 14 ms is paid as 6, 6 and 2 over three wire ticks, so no single tick
                // is held back visibly long.
                const uint32_t step = std::min<uint32_t>(s.ts_debt_ms, 6);
                if (s.ts_debt_ms <= 6 || !s.ts_stall_logged) {
                    std::fprintf(stderr, "rbe: timesync pacing (debt=%u ms tick=%u ms — shaving <=6 ms/tick)\n", s.ts_debt_ms,
                                 s.ts_tick_ema_ms);
                    s.ts_stall_logged = true;
                }
                s.ts_debt_ms -= step;
                s.ts_stall_until = now + step;
            }
        }
        if (now < s.ts_stall_until) {
            rbe_sched_set_admit_stall("timesync_pace");
            return 1;
        }
    }
    const int32_t lead = st->remote_lead;
    // 4. The phase-control sample.
    s.ts_lead.add(lead);
    // 5. Running ahead of the peer builds debt (counted once per tick, not per retry).
    if (!s.ts_ahead_have || sim != s.ts_ahead_sim) {
        s.ts_ahead_have = true;
        s.ts_ahead_sim = sim;
        if (ts && !media && !episode && !gate_holding() && !gate_no_invent() && lead < 0) {
            ++s.ts_ahead_streak;
            // The first debt comes after 8 ticks in a row behind a negative lead, then more at 12,
            // 16 and so on, so a short dip costs nothing.
            if (s.ts_ahead_streak >= 8 && s.ts_ahead_streak % 4 == 0) {
                const uint32_t ema = s.ts_tick_ema_ms;
                const uint32_t m = ema ? std::min(std::max(ema / 2, 4u), 12u) : 8u;
                const uint32_t cap = ema ? 3 * ema : 50;
                // The inner max keeps a debt already above the cap from being cut when the tick
                // average falls. With a 17 ms average, m is 8 and the cap 51: a debt of 50 becomes
                // 51, not 58.
                s.ts_debt_ms = std::min(s.ts_debt_ms + m, std::max(cap, s.ts_debt_ms));
                s.ts_debt_added_ms += m;
            }
        } else {
            s.ts_ahead_streak = 0;
        }
    }
    const int32_t d = delay_d();
    // 6. Runway report.
    if (once_per(now, p.runway_ms, p.runway_done, 1000)) {
        const uint32_t raw = gate_rtt();
        std::fprintf(stderr,
                     "rbe: runway sim=%u wire=%u remote_tip=%u D=%d P=%d pred_depth=%u remote_lead=%d runway_rem=%d "
                     "cushion=%d rtt=%u rtt_raw=%u\n",
                     sim, wire, st->remote_tip, std::max(d, 0), pred_p(), wire > st->remote_tip ? wire - st->remote_tip : 0,
                     lead, lead, s.cushion_rebuild ? 1 : 0, rtt_in_use(raw), raw);
    }
    // 7. Phase-control report.
    if (once_per(now, p.phase_ms, p.phase_done, 1000)) {
        const Sample& l = s.ts_lead;
        const uint32_t n = s.ts_mispredict_count;
        std::fprintf(stderr,
                     "rbe: phase ctrl slot=%d sim=%u lead=%d lead_avg=%d lead_min=%d lead_max=%d debt_ms=%u debt_added=%u "
                     "mispredict=%u mispredict_age_avg=%u mispredict_age_max=%u note_late=%u suppressed_rb=%u "
                     "suppressed_off=%u D=%d\n",
                     slot(), sim, lead, l.n ? int32_t(l.sum / int64_t(l.n)) : lead, l.n ? l.min : lead, l.n ? l.max : lead,
                     s.ts_debt_ms, s.ts_debt_added_ms, n, n ? uint32_t(s.ts_mispredict_age_sum / n) : 0,
                     s.ts_mispredict_age_max, s.ts_note_late_applied, s.ts_note_late_suppressed_rb,
                     s.ts_note_late_suppressed_off, d);
        // The lead figures start over with each report, while the mispredict and note counts in
        // the same line run on.
        s.ts_lead = Sample{};
    }
    // 8. Cross-platform pacing report.
    np_cross_os_maybe_log(now, sim, st);
    // 9. Auto delay.
    auto_delay_step(now);
    // 10. Scorecard.
    scorecard_step(now, sim, wire, st);
    // 11. Cushion rebuild.
    cushion_check(now, lead);
    return 0;
}

// Returns 1 to wait and 0 to invent, with the cause in *reason. The tests run from the strictest
// to the finest: each early one can forbid inventing, whatever the gap handling would allow.
// Inventing here is a permission; storing the frame is left to the caller.
int rbe_sched_on_remote_miss(int seat, uint32_t sim, uint32_t wire, const RNetSessionStats* st, int plim,
                             const char** reason) {
    if (reason) *reason = nullptr;
    if (!st) return 1;
    const uint64_t now = now_ms();
    const uint32_t tip = st->remote_tip;
    const int32_t lead = st->remote_lead;
    const int32_t d = delay_d();
    // 2. Miss accounting, once per wire tick.
    if (!s.miss_acct || s.ad_miss_wire != wire) {
        // Tied to the wire tick, so retries, and a second seat missing the same tick, add nothing.
        // The start time kept here is what rbe_sched_note_remote_hit measures lateness from.
        s.miss_acct = true;
        ++s.misses;
        s.ad_miss_wire = wire;
        ++s.ad_miss;
        ++s.sc_miss_at_need;
        s.ad_miss_pending = true;
        s.ad_miss_t0_ms = now;
    }
    // Waits through a hole (later inputs arrived, not this one) are reported as such.
    auto wait = [&](const char* why, bool hole_kind) {
        if (reason) *reason = why;
        // In a real hole the stall text becomes "wire_hole", while *reason still carries the rule
        // that made the tick wait.
        if (hole_kind && wire < tip)
            np_diag_wire_hole(seat, sim, wire, st, why);
        else
            rbe_sched_set_admit_stall(why);
        return 1;
    };
    // 3. The media lockstep forbids inventing.
    if (gate_no_invent()) {
        const char* tag = nullptr;
        if (s.b.gates.lockstep_stall_tag)
            tag = s.b.gates.lockstep_stall_tag(gu());
        else
            tag = gate_media() ? "media" : gate_desync_hold() ? "desync_hold" : "lockstep_no_invent";
        return wait(tag && tag[0] ? tag : "lockstep_no_invent", true);
    }
    // 4. Before the peer is past its delay prefix nothing of its play is known.
    const uint32_t f = d >= 3 ? uint32_t(d) : 2u;
    if (tip <= f) {
        ++s.waits_boot_tip;
        if (!s.boot_tip_logged) {
            s.boot_tip_logged = true;
            std::fprintf(stderr,
                         "rbe: boot tip wait sim=%u wire=%u remote_tip=%u D=%d (no invent until peer past delay-prefix — "
                         "rematch dig asymmetry)\n",
                         sim, wire, tip, d);
        }
        return wait("boot_tip_wait", false);
    }
    // 5. No further ahead of the remote tip than the prediction limit.
    if (wire > tip + uint32_t(std::max(plim, 0))) {
        // With a tip of 100 and a limit of 4, wire 104 may still be invented and 105 waits.
        // pcap_stalls counts each retry, pcap_enters just the start of a freeze.
        ++s.pcap_stalls;
        s.pcap_last_enter_ms = now ? now : 1;
        if (!s.pcap_frozen) {
            s.pcap_frozen = true;
            ++s.pcap_enters;
            std::fprintf(stderr, "rbe: pcap FREEZE enter wire=%u remote=%u P=%d gap=%u D=%d\n", wire, tip, plim, wire - tip, d);
            RNetSession* ses = session();
            if (adapt_on() && ses && slot() == 0 && !gate_media()) {
                // The third freeze within 5 s of the window's first asks for one more tick of
                // delay, at most every 10 s and never above 16. After a refusal the count stays,
                // so the next freeze in the window asks again.
                if (s.pcap_window_t0_ms && now - s.pcap_window_t0_ms <= 5000) {
                    ++s.pcap_freeze_enters_window;
                } else {
                    s.pcap_window_t0_ms = now ? now : 1;
                    s.pcap_freeze_enters_window = 1;
                }
                const bool spaced = !s.adapt_last_bump_ms || now - s.adapt_last_bump_ms >= 10000;
                if (s.pcap_freeze_enters_window >= 3 && spaced && d <= 15 &&
                    rnet_session_request_delay_change(ses, uint8_t(d + 1))) {
                    s.adapt_last_bump_ms = now ? now : 1;
                    s.pcap_window_t0_ms = now ? now : 1;
                    s.pcap_freeze_enters_window = 0;
                    std::fprintf(stderr, "rbe: adaptive delay bump %d → %d (pcap freezes in window; P stays %d)\n", d, d + 1,
                                 plim);
                }
            }
        }
        np_admit_maybe_log_stats(now);
        return wait("pcap_freeze", false);
    }
    // 6. After an episode the cushion is rebuilt before anything is invented again.
    if (s.cushion_rebuild && !gate_episode()) {
        const int32_t pp = pred_p() >= 3 ? pred_p() : pred_p() >= 1 ? 2 : 4;
        // A catch-up lets the code fall through to the gap handling, but only while the lead is
        // above the band, over 10 for D = 6 and P = 4. A lower lead or a passed deadline cancels
        // it for good.
        if (s.absurd_catchup_until_ms && now < s.absurd_catchup_until_ms && lead > d + pp) {
            rbe_sched_set_admit_stall("absurd_catchup");
        } else {
            s.absurd_catchup_until_ms = 0;
            return wait("cushion_rebuild", true);
        }
    }
    // 7. Gap handling.
    const bool gap1_on = gap1_invent_on();
    if (!s.miss_have || wire != s.miss_wire) {
        // The first miss of a wire tick starts its clock; retries keep miss_ms, so waited grows
        // across calls.
        s.miss_have = true;
        s.miss_wire = wire;
        s.miss_ms = now;
        s.miss_cushion_counted = s.miss_grace_counted = s.miss_case_counted = false;
    }
    // A gap of 0 means the tip is already at or past this tick and its input is missing behind it.
    const uint32_t gap = wire > tip ? wire - tip : 0;
    const uint64_t waited = now - s.miss_ms;
    uint32_t raw = 0;
    const uint32_t rtt = np_invent_rtt_ms(&raw);
    auto count_grace = [&]() {
        if (s.miss_grace_counted) return;
        s.miss_grace_counted = true;
        ++s.gap1_grace;
        np_admit_maybe_log_stats(now);
    };
    // Each path that reaches the inventing step must set this first, as it goes into strcmp there.
    // depth marks the paths that still have to pass the depth waits.
    const char* why = nullptr;
    bool depth = true;
    if (!gap1_on) {
        if (lead > 0) {
            depth = false;
            // Four round trips, but between 150 and 400 ms: a round trip of 17 gives 150, one of
            // 60 gives 240.
            if (waited >= uint64_t(std::clamp<uint32_t>(4 * rtt, 150, 400))) {
                why = "TIP_STALE";
            } else {
                if (!s.miss_cushion_counted) {
                    s.miss_cushion_counted = true;
                    ++s.cushion_wait;
                }
                if (gap == 1) count_grace();
                return wait("tip_stale_wait", true);
            }
        }
    } else if (gap == 1) {
        depth = false;
        const int cap = gap1_cap();
        uint32_t grace = 0;
        bool at_once = false;
        if (cap < 0) {
            const uint32_t ema3 = s.tip_arrival_ema_ms ? 3 * s.tip_arrival_ema_ms : 51;
            // The tip counts as moving when its last step is less than one and a half average
            // intervals old: with an average of 16 ms, under 24 ms. This picks the label and the
            // counter; the length of the grace does not depend on it.
            const bool phase = s.tip_have_advance && lead > 0 && 2 * (now - s.tip_last_advance_ms) < ema3;
            why = phase ? "GAP1_PHASE" : "GAP1_LEGACY";
            if (!s.miss_case_counted) {
                s.miss_case_counted = true;
                ++(phase ? s.gap1_case_a : s.gap1_case_b);
            }
            at_once = gate_media();
            // Half the raw round trip plus 4: 20 ms gives 14, and from 34 on it is a flat 20.
            grace = raw < 34 ? raw / 2 + 4 : 20;
        } else {
            why = "GAP1_LEGACY";
            if (!s.miss_case_counted) {
                s.miss_case_counted = true;
                ++s.gap1_case_b;
            }
            at_once = cap == 0;
            // The shrink applies to a fixed cap and needs a measured round trip above 3 ms; it
            // cuts the grace to 6 ms at most.
            if (raw > 3 && s.gap1_shrink_until_ms && now < s.gap1_shrink_until_ms) {
                grace = std::min<uint32_t>(uint32_t(cap), 6);
            } else {
                s.gap1_shrink_until_ms = 0;
                grace = uint32_t(cap);
            }
        }
        if (!at_once) {
            // Passing 0 keeps these expiries out of the streak that switches the grace off;
            // np_gap1_note_expire_invent keeps its own count of them.
            if (np_invent_grace_stall_ex(seat, wire, grace, 0)) {
                count_grace();
                return wait("gap1_grace", false);
            }
            np_gap1_note_expire_invent();
        }
    }
    if (depth) {
        uint32_t l = 40;
        const uint32_t m = std::max(raw, base_rtt());
        // 40 ms is the least; a measured round trip above that takes its place, so a raw 60 waits
        // 60.
        if (raw >= 4 && m >= 41) l = m;
        if (gap >= 2 && waited < l) return wait("depth_stale_wait", false);
        // For a gap of 2 or more this wait opens after the one above has run out, so its up to 12
        // ms come on top. A hole with gap 0 comes straight here.
        if (np_invent_grace_stall_ex(seat, wire, 12, 1)) return wait("runway_grace", true);
        why = "RUNWAY_EMPTY";
    }
    // 8. Invent.
    if (!std::strcmp(why, "TIP_STALE"))
        ++s.invent_tip_stale;
    else if (!std::strcmp(why, "GAP1_LEGACY"))
        ++s.invent_gap1_legacy;
    else if (!std::strcmp(why, "RUNWAY_EMPTY"))
        ++s.invent_runway_empty;
    // A hole with gap 0 is counted together with gap 1.
    ++(gap <= 1 ? s.invent_gap1 : gap == 2 ? s.invent_gap2 : s.invent_gap3p);
    ++s.invented;
    ++s.burst;
    // During a run of inventions less than 50 ms apart, one line in 16 is printed, which keeps the
    // log from adding its own delay.
    const bool fresh = now - s.last_invent_line_ms >= 50;
    if (fresh || s.burst % 16 == 0) {
        std::fprintf(stderr, "rbe: invent sim=%u wire=%u remote_tip=%u D=%d pred_depth=%u remote_lead=%d reason=%s%s\n", sim,
                     wire, tip, d, gap, lead, why, fresh ? "" : " (burst)");
        if (fresh) s.burst = 0;
        s.last_invent_line_ms = now;
    }
    // An invented tick is not an arrival miss.
    if (s.ad_miss_pending) {
        s.ad_miss_pending = false;
        // The test for 0 matters: auto_delay_step may have cleared the window since the miss was
        // counted, and the unsigned count would wrap.
        if (s.ad_miss) --s.ad_miss;
    }
    if (reason) *reason = why;
    rbe_sched_clear_admit_stall();
    return 0;
}

// The miss stays in ad_miss and gains a lateness here; together they let auto_delay_step raise the
// delay.
void rbe_sched_note_remote_hit(void) {
    s.gap1_expire_invent_streak = 0;
    if (!s.ad_miss_pending) return;
    s.ad_miss_pending = false;
    const uint64_t late = now_ms() - s.ad_miss_t0_ms;
    // A wait of 2 s or more is an outage, and one such value would ruin the average lateness.
    if (late > 1999) return;
    ++s.ad_late_n;
    s.ad_late_sum_ms += late;
    s.ad_late_max_ms = std::max(s.ad_late_max_ms, uint32_t(late));
}

void rbe_sched_post_admit(int invented_any) {
    rbe_sched_clear_admit_stall();
    const uint64_t now = now_ms();
    if (s.pcap_frozen) {
        // Cleared on each admitted tick, so the next stall at the cap counts as a new freeze
        // towards the adaptive delay.
        s.pcap_frozen = false;
        std::fprintf(stderr, "rbe: pcap FREEZE exit (remote caught up / invent ok) D=%d enters=%u\n", delay_d(), s.pcap_enters);
    }
    if (invented_any) np_admit_maybe_log_stats(now);
    if (RNetSession* ses = session()) {
        RNetSessionStats st{};
        rnet_session_get_stats(ses, &st);
        np_cross_os_maybe_log(now, st.sim_tick, &st);
    }
}

void rbe_sched_note_mispredict(uint32_t age) {
    // The statistics count even when timesync is switched off; the debt further down does not.
    ++s.ts_mispredict_count;
    s.ts_mispredict_age_sum += age;
    s.ts_mispredict_age_max = std::max(s.ts_mispredict_age_max, age);
    if (!timesync_switch()) return;
    const uint64_t now = now_ms();
    // Corrections during an episode, a tip hold or media do not show that this side runs early, so
    // they add no debt.
    if (gate_episode() || gate_holding() || gate_media()) {
        ++s.ts_note_late_suppressed_rb;
        return;
    }
    if (!timesync_on(now)) {
        ++s.ts_note_late_suppressed_off;
        return;
    }
    const uint32_t tick = s.ts_tick_ema_ms;
    const uint32_t per = tick ? tick + tick / 4 : 20;
    const uint32_t cap = tick ? 3 * tick : 50;
    const uint32_t dd = delay_d() > 0 ? uint32_t(delay_d()) : 2;
    // A correction older than the delay costs more. With 16 ms ticks per is 20 and the cap 48; at
    // an age of 8 and a delay of 4 the extra is 4 * 20 / 4 = 20, so the debt grows by 40.
    const uint32_t extra = age > dd ? (age - dd) * per / 4 : 0;
    if (s.ts_debt_ms >= cap) {
        // Corrections keep arriving at the cap: that is transit latency, which pacing cannot fix.
        if (++s.ts_pegged_streak >= 18) {
            // Reached at the 18th such mispredict in a row; one that finds the debt below the cap,
            // or an episode boundary, starts the count again. While the pause lasts, timesync_on
            // answers no.
            s.ts_pegged_streak = 0;
            s.ts_debt_ms = 0;
            s.ts_off_until_ms = now + 10000;
            std::fprintf(stderr,
                         "rbe: timesync OFF 10s (mispredicts keep landing at the pacing cap — transit latency, not phase "
                         "skew)\n");
            return;
        }
    } else {
        s.ts_pegged_streak = 0;
    }
    s.ts_debt_ms = std::min(s.ts_debt_ms + per + extra, std::max(cap, s.ts_debt_ms));
    s.ts_debt_added_ms += per + extra;
    ++s.ts_note_late_applied;
}

void rbe_sched_note_episode_boundary(void) {
    s.ts_pegged_streak = 0;
    // A boundary during a running rebuild keeps the first start time, so the 400 ms that
    // cushion_check asks for are not pushed back again and again.
    if (!s.cushion_rebuild) {
        const uint64_t now = now_ms();
        s.cushion_rebuild_since_ms = now ? now : 1;
    }
    s.cushion_rebuild = true;
}

void rbe_sched_timesync_on_episode_boundary(void) { rbe_sched_note_episode_boundary(); }

// Has an effect just while a cushion rebuild is pending and the lead is above its band; a rebuilt
// cushion ends it early.
void rbe_sched_arm_absurd_invent_catchup(void) {
    s.absurd_catchup_until_ms = now_ms() + 2500;
    std::fprintf(stderr, "rbe: absurd invent catchup armed %u ms (baseline-abort realign — invent allowed despite absurd lead)\n",
                 2500u);
}

void rbe_sched_set_admit_stall(const char* text) {
    if (!text || !text[0]) {
        s.stall[0] = 0;
        return;
    }
    // Copied and cut to 79 characters, so the caller's text need not outlive the call.
    std::snprintf(s.stall, sizeof s.stall, "%s", text);
}

void rbe_sched_clear_admit_stall(void) { s.stall[0] = 0; }
// Points into the shared state: the next set, clear, bind or reset changes what the caller reads.
const char* rbe_sched_admit_stall_tag(void) { return s.stall; }

uint32_t np_invent_rtt_ms(uint32_t* raw) {
    const uint32_t r = gate_rtt();
    if (raw) *raw = r;
    return rtt_in_use(r);
}

void np_gap1_note_expire_invent(void) {
    uint32_t raw = 0;
    np_invent_rtt_ms(&raw);
    // A round trip of 3 ms or less is taken as not measured, and the streak does not build on it.
    if (raw <= 3) {
        s.gap1_expire_invent_streak = 0;
        return;
    }
    // The tenth expiry without a remote hit in between shortens the grace for 1 s, since waiting
    // has not brought the input.
    if (++s.gap1_expire_invent_streak < 10) return;
    s.gap1_expire_invent_streak = 0;
    s.gap1_shrink_until_ms = now_ms() + 1000;
    std::fprintf(stderr, "rbe: gap1 invent grace SHRINK %ums for %ums (stall expired into invent repeatedly; trusted RTT only)\n",
                 6u, 1000u);
}

// Returns 1 while the seat should go on waiting for this wire tick. Nothing blocks: the first call
// opens the wait and later ones compare its age with the budget.
int np_invent_grace_stall_ex(int seat, uint32_t wire, uint32_t cap, int count_expiry) {
    const int floor = invent_floor();
    if (seat < 0 || seat >= kSeats || floor == 0) return 0;
    const uint64_t now = now_ms();
    if (p.grace_off_until_ms && now < p.grace_off_until_ms) return 0;
    p.grace_off_until_ms = 0;
    SeatGrace& g = p.seat[seat];
    if (!g.active || g.wire != wire) {
        // The last wait was left before its budget ran out, so waiting did help and the streak of
        // expiries is broken.
        if (g.active && !g.expired) p.grace_streak = 0;
        const uint64_t dt = now - g.t0;
        if (g.active && wire == g.wire + 1 && dt >= 1 && dt <= 250)
            p.grace_ema_ms = p.grace_ema_ms ? uint32_t((dt + 3 * p.grace_ema_ms) / 4) : uint32_t(dt);
        // Opening a wait returns 1 whatever the cap, so the input gets at least one more attempt
        // to arrive.
        g = SeatGrace{wire, now, true, false, false};
        return 1;
    }
    uint32_t raw = 0;
    const uint32_t rtt = np_invent_rtt_ms(&raw);
    uint32_t h = 20;
    if (s.b.delay) {
        // Half of the delay in ms, but no less than 20: a delay of 6 with 17 ms ticks gives 51, a
        // delay of 2 gives 17 and stays at 20.
        const uint32_t v = uint32_t(std::max(delay_d(), 0)) * (p.grace_ema_ms ? p.grace_ema_ms : 17) / 2;
        if (v >= 21) h = v;
    }
    // With a round trip of 17, a floor of 8 and h at 51 the budget is 25 ms; a cap of 12 then cuts
    // it to 12. The cap comes last, so it can also go below the floor.
    uint32_t budget = std::min({std::max(rtt * 3 / 2, uint32_t(floor)), h, 80u});
    if (cap != kNoCap) budget = std::min(budget, cap);
    if (!g.reported) {
        g.reported = true;
        std::fprintf(stderr,
                     "rbe: invent grace budget=%u ms (floor=%d rtt=%u rtt_raw=%u tick_ema=%u delay_ms=%u cap=%u) slot=%d "
                     "wire=%u\n",
                     budget, floor, rtt, raw, p.grace_ema_ms, h, cap, seat, wire);
    }
    if (now - g.t0 < budget) return 1;
    if (!g.expired) {
        g.expired = true;
        // Fifteen counted expiries in a row mean the input is later than the budget as a rule, so
        // waiting is skipped for 5 s instead of slowing each tick for nothing.
        if (count_expiry && ++p.grace_streak >= 15) {
            p.grace_streak = 0;
            p.grace_off_until_ms = now + 5000;
            std::fprintf(stderr, "rbe: invent grace OFF 5s (remote input consistently later than %u ms)\n", budget);
        }
    }
    return 0;
}

void np_diag_wire_hole(int seat, uint32_t sim, uint32_t wire, const RNetSessionStats* st, const char* stall) {
    RNetSession* ses = session();
    if (ses && st && wire < st->remote_tip) {
        const uint32_t tip = st->remote_tip;
        // The scan runs to the first input that is present. Need 50 with 51 missing and 52 present
        // gives hole_end 51, a span of 2 and first_present 52; -1 means none was found.
        uint32_t hole_end = wire;
        int64_t first_present = -1;
        RNetInput in{};
        // Bounded by the transport's ring: older ticks are gone anyway.
        for (uint32_t t = wire + 1; t <= tip && t - wire <= 128; ++t) {
            const bool have = rnet_session_peek_remote_input(ses, seat, t, &in) && in.valid;
            if (have) {
                first_present = t;
                break;
            }
            hole_end = t;
        }
        const uint32_t dd = delay_d() >= 3 ? uint32_t(delay_d()) : 2u;
        // The lowest tick assumed to be still sent again with the tip: tip 60 and a delay of 5
        // give 55, so a need of 50 lies outside.
        const uint32_t red_lo = tip > dd ? tip - dd : 0;
        const uint64_t now = now_ms();
        // A new need or a moved tip prints at once; an unchanged hole prints once a second.
        if (!s.hole_logged || now - s.hole_last_ms >= 1000 || wire != s.hole_need || tip != s.hole_tip) {
            s.hole_logged = true;
            s.hole_last_ms = now;
            s.hole_need = wire;
            s.hole_tip = tip;
            std::fprintf(stderr,
                         "rbe: WIRE_HOLE slot=%d sim=%u need=%u tip=%u hole_end=%u hole_span=%u first_present=%lld lead=%d "
                         "red_win_lo≈%u need_in_red_win=%d stall=%s (tip-window retransmit may no longer cover need)\n",
                         seat, sim, wire, tip, hole_end, hole_end >= wire ? hole_end - wire + 1 : 1,
                         (long long)first_present, st->remote_lead, red_lo, wire >= red_lo ? 1 : 0,
                         stall && stall[0] ? stall : "?");
        }
    }
    // Set even when no report was made, and it replaces the text of the rule that caused the wait.
    rbe_sched_set_admit_stall("wire_hole");
}

void np_admit_maybe_log_stats(uint64_t now) {
    // The stamp is shared by the callers, so together they print at most one line in 5 s.
    if (s.admit_stats_logged && now - s.admit_stats_last_log_ms < 5000) return;
    s.admit_stats_logged = true;
    s.admit_stats_last_log_ms = now;
    std::fprintf(stderr,
                 "rbe: admit stats invent_gap1=%u gap2=%u gap3+=%u gap1_grace=%u gap1_case_a=%u gap1_case_b=%u tip_ema=%u "
                 "invent_runway_empty=%u invent_tip_stale=%u invent_gap1_legacy=%u cushion_wait=%u pcap_stalls=%u "
                 "pcap_enters=%u freeze=%d D=%d P=%d cushion=%d mispredict=%u note_late=%u suppressed_rb=%u "
                 "suppressed_off=%u debt_ms=%u debt_added=%u\n",
                 s.invent_gap1, s.invent_gap2, s.invent_gap3p, s.gap1_grace, s.gap1_case_a, s.gap1_case_b,
                 s.tip_arrival_ema_ms, s.invent_runway_empty, s.invent_tip_stale, s.invent_gap1_legacy, s.cushion_wait,
                 s.pcap_stalls, s.pcap_enters, s.pcap_frozen ? 1 : 0, delay_d(), pred_p(), s.cushion_rebuild ? 1 : 0,
                 s.ts_mispredict_count, s.ts_note_late_applied, s.ts_note_late_suppressed_rb, s.ts_note_late_suppressed_off,
                 s.ts_debt_ms, s.ts_debt_added_ms);
}

void np_cross_os_maybe_log(uint64_t now, uint32_t sim, const RNetSessionStats* st) {
    // Called before and after admission with one shared stamp, so whichever comes first after a
    // second prints.
    if (!st || !cross_os_on() || !once_per(now, p.cross_ms, p.cross_done, 1000)) return;
    const char* tag = s.stall[0] ? s.stall : "-";
    std::fprintf(stderr,
                 "rbe: cross_os_pacing platform=%s slot=%d sim=%u hr=%u remote_lead=%d D=%d P=%d tip_ema=%u tip_age=%u "
                 "debt_ms=%u d_debt_added=%u d_invent_gap1=%u gap2=%u gap3+=%u grace=%u tip_stale=%u runway=%u "
                 "cushion_wait=%u stall=%s freeze=%d cushion=%d\n",
                 host_platform(), slot(), sim, st->remote_tip, st->remote_lead, delay_d(), pred_p(),
                 s.tip_arrival_ema_ms, s.tip_have_advance ? uint32_t(now - s.tip_last_advance_ms) : 0,
                 s.ts_debt_ms, s.ts_debt_added_ms - s.xo_debt_added, s.invent_gap1 - s.xo_gap1, s.invent_gap2 - s.xo_gap2,
                 s.invent_gap3p - s.xo_gap3p, s.gap1_grace - s.xo_grace, s.invent_tip_stale - s.xo_tip_stale,
                 s.invent_runway_empty - s.xo_runway, s.cushion_wait - s.xo_cushion, tag, s.pcap_frozen ? 1 : 0,
                 s.cushion_rebuild ? 1 : 0);
    // The baselines move just when a line is printed, so what happens between two lines is in the
    // next one.
    s.xo_debt_added = s.ts_debt_added_ms;
    s.xo_gap1 = s.invent_gap1;
    s.xo_gap2 = s.invent_gap2;
    s.xo_gap3p = s.invent_gap3p;
    s.xo_grace = s.gap1_grace;
    s.xo_tip_stale = s.invent_tip_stale;
    s.xo_runway = s.invent_runway_empty;
    s.xo_cushion = s.cushion_wait;
}

void rbe_sched_counters(RbeSchedCounters* out) {
    if (!out) return;
    // Filled on the side and copied at the end. The ad_ values cover the current evaluation window
    // and fall back to 0; most other counts run until the next bind or reset.
    RbeSchedCounters c{};
    c.misses = s.misses;
    c.invented = s.invented;
    c.waits_boot_tip = s.waits_boot_tip;
    c.pcap_stalls = s.pcap_stalls;
    c.pcap_enters = s.pcap_enters;
    c.grace_waits = s.gap1_grace;
    c.mispredicts = s.ts_mispredict_count;
    c.mispredict_age_max = s.ts_mispredict_age_max;
    c.invent_gap1 = s.invent_gap1;
    c.invent_gap2 = s.invent_gap2;
    c.invent_gap3p = s.invent_gap3p;
    c.invent_runway_empty = s.invent_runway_empty;
    c.invent_tip_stale = s.invent_tip_stale;
    c.invent_gap1_legacy = s.invent_gap1_legacy;
    c.gap1_grace = s.gap1_grace;
    c.gap1_case_a = s.gap1_case_a;
    c.gap1_case_b = s.gap1_case_b;
    c.cushion_wait = s.cushion_wait;
    c.debt_ms = s.ts_debt_ms;
    c.debt_added_ms = s.ts_debt_added_ms;
    c.note_late_applied = s.ts_note_late_applied;
    c.suppressed_rb = s.ts_note_late_suppressed_rb;
    c.suppressed_off = s.ts_note_late_suppressed_off;
    c.ad_ticks = s.ad_ticks;
    c.ad_miss = s.ad_miss;
    c.ad_late_n = s.ad_late_n;
    c.ad_late_max_ms = s.ad_late_max_ms;
    c.cushion_rebuild = s.cushion_rebuild ? 1 : 0;
    // Read from the stamp and not from the clock, so it can stay 1 past the deadline until
    // timesync_on runs again.
    c.timesync_off = s.ts_off_until_ms ? 1 : 0;
    c.frozen = s.pcap_frozen ? 1 : 0;
    c.tick_ema_ms = s.ts_tick_ema_ms;
    c.tip_ema_ms = s.tip_arrival_ema_ms;
    *out = c;
}

}  // extern "C"
