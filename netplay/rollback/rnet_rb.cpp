/*
 * Holds one rollback episode's ticks, phase and input table in an RNetRb. rnet_rb_begin_episode
 * stores the ticks and drops the old seal; rnet_rb_seal_inputs then fills the table through the
 * host's get_input_row, one row per tick and one column per seat. rnet_rb_apply_peer_seal_rows
 * merges a peer's rows, extending the table first if needed, and peer_row_mask tells when a seat
 * is complete. Calls that need the table fail until it is sealed. The watermark resolved_through
 * outlives an episode and feeds the light-tip test of the next.
 */
#include "netplay/rollback/rnet_rb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kSeatsMax = 8;
// One bit per row in a 64-bit mask; rows from 64 on have no bit and must be judged by their own
// flags.
constexpr uint32_t kMaskRows = 64;
constexpr uint32_t kEventSlots = 8;

}  // namespace

struct RNetRb {
    RNetRbConfig cfg;
    RNetRbHost host;
    uint32_t phase;
    uint32_t epoch_id, mismatch_tick, load_tick, target_tick;
    int32_t corrected_slot;
    uint8_t initiator, from_peer_notify, corr_flags;
    RbeInputFrame* seal_rows;  // depth x 8
    uint32_t seal_span, seal_base_tick;
    uint8_t sealed;
    // Bit r of entry s: row r of seat s holds a real input or was received from a peer.
    uint64_t peer_row_mask[kSeatsMax];
    uint32_t resolved_through;
    RNetRbEvent events[kEventSlots];
    uint32_t event_head, event_tail;
};

namespace {

RbeInputFrame& row(RNetRb* rb, uint32_t r, uint32_t seat) { return rb->seal_rows[r * kSeatsMax + seat]; }
const RbeInputFrame& row(const RNetRb* rb, uint32_t r, uint32_t seat) { return rb->seal_rows[r * kSeatsMax + seat]; }

void mark(RNetRb* rb, uint32_t seat, uint32_t r) {
    if (r < kMaskRows) rb->peer_row_mask[seat] |= uint64_t(1) << r;
}

void raise_resolved(RNetRb* rb, uint32_t t) {
    if (t > rb->resolved_through) rb->resolved_through = t;
}

// Rows [from, to) of the table, ticks seal_base_tick + r: the local seat keeps whatever the
// host wrote, other seats only real (not predicted) inputs.
void seal_rows(RNetRb* rb, uint32_t from, uint32_t to) {
    for (uint32_t r = from; r < to; ++r) {
        const uint32_t tick = rb->seal_base_tick + r;
        for (uint32_t s = 0; s < kSeatsMax; ++s) {
            RbeInputFrame& dst = row(rb, r, s);
            dst = RbeInputFrame{};
            dst.tick = tick;
            RbeInputFrame got{};
            got.tick = tick;
            const bool wrote = rb->host.get_input_row(rb->host.user, s, tick, &got);
            if (s == rb->cfg.local_slot) {
                if (wrote) dst = got;
            } else if (wrote && got.present && !got.predicted) {
                dst = got;
                mark(rb, s, r);
            }
        }
    }
}

}  // namespace

extern "C" {

// Returns null when a required callback is missing, the local slot is too high or memory runs out.
// Other odd settings are pulled into range on a copy.
RNetRb* rnet_rb_create(const RNetRbConfig* config, const RNetRbHost* host) {
    if (!config || !host || !host->load_state || !host->advance_sim || !host->get_input_row) return nullptr;
    RNetRbConfig c = *config;
    if (c.depth < 1 || c.depth > 128) c.depth = 128;
    if (c.seats == 0) c.seats = 2;
    if (c.seats > kSeatsMax) c.seats = kSeatsMax;
    // A slot equal to seats passes: that is an observer, who owns no seat. The test has to follow
    // the clamping of seats.
    if (c.local_slot > c.seats) return nullptr;
    const uint32_t runway_in = c.tip_runway;
    if (c.tip_runway > 32) c.tip_runway = 32;
    // 0xFFFFFFFF asks for no slack and must be tested before the cap, which would turn it into 8.
    // A plain 0 gives 2 ticks if a runway was set, otherwise none.
    if (c.tip_seal_slack == 0xFFFFFFFFu) c.tip_seal_slack = 0;
    else if (c.tip_seal_slack == 0) c.tip_seal_slack = runway_in ? 2 : 0;
    else if (c.tip_seal_slack > 8) c.tip_seal_slack = 8;
    if (c.light_tip_max_depth == 0) c.light_tip_max_depth = 16;
    if (c.light_tip_max_depth > 32) c.light_tip_max_depth = 32;
    RNetRb* rb = new (std::nothrow) RNetRb{};
    if (!rb) return nullptr;
    // Every span is later held to cfg.depth, which keeps row() inside this block.
    rb->seal_rows = static_cast<RbeInputFrame*>(std::calloc(size_t(c.depth) * kSeatsMax, sizeof(RbeInputFrame)));
    if (!rb->seal_rows) {
        delete rb;
        return nullptr;
    }
    rb->cfg = c;
    rb->host = *host;
    rb->corrected_slot = -1;
    return rb;
}

void rnet_rb_destroy(RNetRb* rb) {
    if (!rb) return;
    std::free(rb->seal_rows);
    delete rb;
}

// Returns to live play and discards queued events. The table stays allocated, but its old rows
// can't be read because the readers test sealed first.
void rnet_rb_session_reset(RNetRb* rb) {
    if (!rb) return;
    rb->phase = RNET_RB_LIVE;
    rb->epoch_id = rb->mismatch_tick = rb->load_tick = rb->target_tick = 0;
    rb->corrected_slot = -1;
    rb->initiator = rb->from_peer_notify = rb->corr_flags = 0;
    rb->seal_span = rb->seal_base_tick = 0;
    rb->sealed = 0;
    std::memset(rb->peer_row_mask, 0, sizeof rb->peer_row_mask);
    rb->event_head = rb->event_tail = 0;
}

uint32_t rnet_rb_get_phase(const RNetRb* rb) { return rb ? rb->phase : 0; }
int rnet_rb_is_active(const RNetRb* rb) { return rb && rb->phase != RNET_RB_LIVE; }
int rnet_rb_is_resimulating(const RNetRb* rb) {
    return rb && rb->phase >= RNET_RB_BASELINE && rb->phase <= RNET_RB_VERIFY;
}
int rnet_rb_is_tip_holding(const RNetRb* rb) { return rb && rb->phase == RNET_RB_COMMIT; }
uint32_t rnet_rb_get_epoch_id(const RNetRb* rb) { return rb ? rb->epoch_id : 0; }
uint32_t rnet_rb_get_mismatch_tick(const RNetRb* rb) { return rb ? rb->mismatch_tick : 0; }
uint32_t rnet_rb_get_load_tick(const RNetRb* rb) { return rb ? rb->load_tick : 0; }
uint32_t rnet_rb_get_target_tick(const RNetRb* rb) { return rb ? rb->target_tick : 0; }
int32_t rnet_rb_get_corrected_slot(const RNetRb* rb) { return rb ? rb->corrected_slot : -1; }
int rnet_rb_is_from_peer_notify(const RNetRb* rb) { return rb ? rb->from_peer_notify : 0; }
uint32_t rnet_rb_get_corr_flags(const RNetRb* rb) { return rb ? rb->corr_flags : 0; }
uint32_t rnet_rb_get_tip_runway(const RNetRb* rb) { return rb ? rb->cfg.tip_runway : 0; }
uint32_t rnet_rb_get_tip_seal_slack(const RNetRb* rb) { return rb ? rb->cfg.tip_seal_slack : 0; }
uint32_t rnet_rb_get_light_tip_max_depth(const RNetRb* rb) { return rb ? rb->cfg.light_tip_max_depth : 16; }
int rnet_rb_is_observer(const RNetRbConfig* config) { return config && config->local_slot >= config->seats; }

const char* rnet_rb_phase_label(uint32_t phase, char* buf, size_t cap) {
    static const char* const kLabels[7] = {"rb_live",   "rb_seal",   "rb_baseline", "rb_replay",
                                           "rb_verify", "rb_commit", "rb_abort"};
    if (phase < 7) return kLabels[phase];
    if (buf && cap) std::snprintf(buf, cap, "rb_phase_%u", phase);
    return buf ? buf : "";
}

// Adds the slack to the later tick: mismatch 100, sim 105, slack 2 gives 107. Near the top of the
// range the slack is dropped, since a wrapped sum would put the target before the mismatch.
uint32_t rnet_rb_suggest_target(const RNetRb* rb, uint32_t mismatch, uint32_t sim) {
    const uint32_t m = mismatch > sim ? mismatch : sim;
    const uint32_t slack = rb ? rb->cfg.tip_seal_slack : 0;
    return m > 0xFFFFFFFFu - slack ? m : m + slack;
}

// A short replay that starts at or after the watermark qualifies. Load 200, target 210, depth 16:
// yes with resolved 195, no with 205. With resolved 0 the distance may be 2 at most.
int rnet_rb_is_light_tip_candidate_ex(uint32_t load, uint32_t target, uint32_t resolved, uint32_t max_depth) {
    if (target < load || target - load > max_depth) return 0;
    return resolved == 0 ? target - load < 3 : load >= resolved;
}

int rnet_rb_is_light_tip_candidate(uint32_t load, uint32_t target, uint32_t resolved) {
    return rnet_rb_is_light_tip_candidate_ex(load, target, resolved, 16);
}

// Marks the table unsealed, so rows of the last episode can't be read in this one before
// rnet_rb_seal_inputs runs.
void rnet_rb_begin_episode(RNetRb* rb, const RNetRbEpisodeParams* p) {
    if (!rb || !p) return;
    rb->epoch_id = p->epoch_id;
    rb->mismatch_tick = p->mismatch_tick;
    rb->load_tick = p->load_tick;
    rb->target_tick = p->target_tick;
    rb->corrected_slot = p->corrected_slot;
    rb->initiator = p->initiator;
    rb->from_peer_notify = p->from_peer_notify;
    rb->corr_flags = p->corr_flags;
    // A follower takes the light-tip flag from the initiator's notice.
    if (!p->from_peer_notify &&
        rnet_rb_is_light_tip_candidate_ex(p->load_tick, p->target_tick, rb->resolved_through, rb->cfg.light_tip_max_depth))
        rb->corr_flags |= 1u;
    rb->sealed = 0;
    rb->seal_span = 0;
    std::memset(rb->peer_row_mask, 0, sizeof rb->peer_row_mask);
    rb->phase = RNET_RB_SEAL;
}

int rnet_rb_recommend_light_tip(const RNetRb* rb) { return rb && (rb->corr_flags & 1u); }

// A tick up to the current target needs no growth. A later one must fit both the table and the
// mask, as peer rows past the mask couldn't be tracked: with base 1000 and depth 128, tick 1063
// makes 64 rows and passes, 1064 is refused.
int rnet_rb_can_extend_target(const RNetRb* rb, uint32_t t) {
    if (!rb || !rb->sealed) return 0;
    if (rb->phase == RNET_RB_LIVE || rb->phase == RNET_RB_POST_MATCH || rb->phase == RNET_RB_ABORT) return 0;
    if (t <= rb->target_tick) return 1;
    if (t < rb->seal_base_tick) return 0;
    const uint64_t span = uint64_t(t) - rb->seal_base_tick + 1;
    return span <= rb->cfg.depth && span <= kMaskRows;
}

int rnet_rb_extend_target(RNetRb* rb, uint32_t t) {
    if (!rnet_rb_can_extend_target(rb, t)) return 0;
    if (t > rb->target_tick) {
        const uint32_t span = t - rb->seal_base_tick + 1;
        // Reads just the added rows; those already sealed keep what was merged from peers.
        if (span > rb->seal_span) seal_rows(rb, rb->seal_span, span);
        rb->seal_span = span;
        rb->target_tick = t;
    }
    // The replay must run on to the new target.
    if (rb->phase == RNET_RB_VERIFY) rb->phase = RNET_RB_REPLAY;
    return 1;
}

// Takes a verified, sealed episode and records its target as resolved. Setting the commit phase
// through rnet_rb_set_phase doesn't move the watermark.
int rnet_rb_enter_tip_hold(RNetRb* rb) {
    if (!rb || rb->phase != RNET_RB_VERIFY || !rb->sealed) return 0;
    raise_resolved(rb, rb->target_tick);
    rb->phase = RNET_RB_COMMIT;
    return 1;
}

void rnet_rb_set_phase(RNetRb* rb, uint32_t phase) {
    if (!rb) return;
    rb->phase = phase;
    if (phase == RNET_RB_POST_MATCH || phase == RNET_RB_ABORT) raise_resolved(rb, rb->target_tick);
}

void rnet_rb_on_post_match(RNetRb* rb) {
    if (!rb) return;
    raise_resolved(rb, rb->target_tick);
    rb->phase = RNET_RB_POST_MATCH;
}

void rnet_rb_on_post_diverge(RNetRb* rb) {
    if (rb) rb->phase = RNET_RB_VERIFY;
}

void rnet_rb_commit_promote_sealed(RNetRb* rb) {
    if (rb) raise_resolved(rb, rb->target_tick);
}

// Seals first to target, inclusive. A request longer than the table is cut and target_tick moved
// back to the last row: first 100, target 300, depth 128 gives target 227. A target before first
// changes nothing.
void rnet_rb_seal_inputs(RNetRb* rb, uint32_t first, uint32_t target) {
    if (!rb || target < first) return;
    const uint64_t want = uint64_t(target) - first + 1;
    const uint32_t span = want < rb->cfg.depth ? uint32_t(want) : rb->cfg.depth;
    // The base and the cleared mask must be in place before the fill: seal_rows derives ticks from
    // the one and sets bits in the other.
    rb->seal_base_tick = first;
    std::memset(rb->peer_row_mask, 0, sizeof rb->peer_row_mask);
    seal_rows(rb, 0, span);
    rb->seal_span = span;
    rb->sealed = 1;
    rb->target_tick = first + span - 1;
}

int rnet_rb_inputs_sealed(const RNetRb* rb) { return rb ? rb->sealed : 0; }
uint32_t rnet_rb_get_seal_span(const RNetRb* rb) { return rb ? rb->seal_span : 0; }
uint32_t rnet_rb_get_seal_base_tick(const RNetRb* rb) { return rb ? rb->seal_base_tick : 0; }

int rnet_rb_tick_in_sealed_span(const RNetRb* rb, uint32_t t) {
    return rb && rb->sealed && t >= rb->seal_base_tick && uint64_t(t) < uint64_t(rb->seal_base_tick) + rb->seal_span;
}

// The result is the row's present flag, so 0 can also mean that a blank row was copied to out.
int rnet_rb_get_sealed_frame(const RNetRb* rb, uint32_t seat, uint32_t t, RbeInputFrame* out) {
    if (!rnet_rb_tick_in_sealed_span(rb, t) || seat >= kSeatsMax) return 0;
    const RbeInputFrame& f = row(rb, t - rb->seal_base_tick, seat);
    if (out) *out = f;
    return f.present;
}

// Asks the host again for one seat's inputs, both ends included. With base 100 and span 10, the
// range 95 to 104 refreshes rows 0 to 4. A range outside the span does nothing and still returns
// 1.
int rnet_rb_resign_slot_range(RNetRb* rb, uint32_t seat, uint32_t from, uint32_t to) {
    if (!rb || !rb->sealed || seat >= kSeatsMax || to < from) return 0;
    // Only the ticks inside the sealed span are read: a wide range costs no more than the span.
    const uint64_t end = uint64_t(rb->seal_base_tick) + rb->seal_span;  // one past the last sealed tick
    const uint64_t lo = from > rb->seal_base_tick ? from : rb->seal_base_tick;
    const uint64_t hi = uint64_t(to) + 1 < end ? uint64_t(to) + 1 : end;
    for (uint64_t t = lo; t < hi; ++t) {
        const uint32_t r = uint32_t(t - rb->seal_base_tick);
        RbeInputFrame got{};
        got.tick = uint32_t(t);
        if (!rb->host.get_input_row(rb->host.user, seat, uint32_t(t), &got)) continue;
        got.tick = uint32_t(t);
        row(rb, r, seat) = got;
        if (got.present && (seat == rb->cfg.local_slot || !got.predicted)) mark(rb, seat, r);
    }
    return 1;
}

// For the local seat a present row is enough. For others a mask bit settles it, and the row's own
// flags cover rows that have no bit.
int rnet_rb_seat_row_authoritative(const RNetRb* rb, uint32_t seat, uint32_t t) {
    if (!rnet_rb_tick_in_sealed_span(rb, t) || seat >= kSeatsMax) return 0;
    const uint32_t r = t - rb->seal_base_tick;
    const RbeInputFrame& f = row(rb, r, seat);
    if (seat == rb->cfg.local_slot) return f.present;
    if (r < kMaskRows && (rb->peer_row_mask[seat] >> r & 1u)) return 1;
    return f.present && !f.predicted;
}

// Epoch and base must match, otherwise a row number would mean a different tick on each side. A
// peer with a shorter target is refused; a longer one extends the table first, because the merge
// loop stops at seal_span.
int rnet_rb_apply_peer_seal_rows(RNetRb* rb, uint32_t epoch, uint32_t base, uint32_t peer_target, uint32_t seat,
                                 uint32_t start_row, const RbeInputFrame* rows, uint32_t count) {
    if (!rb || !rows || seat >= kSeatsMax || !rb->sealed || epoch != rb->epoch_id || base != rb->seal_base_tick) return 0;
    if (peer_target < rb->target_tick) return 0;
    if (peer_target > rb->target_tick && !rnet_rb_extend_target(rb, peer_target)) return 0;
    // Surplus rows are ignored: with span 10, start_row 8 and count 4, rows 8 and 9 are merged.
    // The 64-bit sum keeps a huge start_row from wrapping into the table.
    for (uint32_t i = 0; i < count && uint64_t(start_row) + i < rb->seal_span; ++i) {
        const RbeInputFrame& in = rows[i];
        if (!in.present) continue;
        const uint32_t r = start_row + i;
        RbeInputFrame& local = row(rb, r, seat);
        // A predicted row never replaces a real one.
        if (!in.predicted || !local.present || local.predicted) {
            local = in;
            local.tick = rb->seal_base_tick + r;
        }
        // Marked even if the local row was kept: the bit says that the peer supplied this row.
        mark(rb, seat, r);
    }
    return 1;
}

// Wants one bit per sealed row: span 5 needs 0x1F, and a mask of 0x17 lacks row 3. Rows past the
// first 64 aren't checked.
int rnet_rb_peer_seal_rows_complete(const RNetRb* rb, uint32_t seat) {
    if (!rb || !rb->sealed || seat >= kSeatsMax) return 0;
    const uint32_t n = rb->seal_span < kMaskRows ? rb->seal_span : kMaskRows;
    // Shifting a 64-bit value by 64 is undefined, hence the separate case.
    const uint64_t want = n == 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
    return (rb->peer_row_mask[seat] & want) == want;
}

int rnet_rb_all_peer_seal_rows_complete(const RNetRb* rb) {
    if (!rb || !rb->sealed) return 0;
    for (uint32_t s = 0; s < rb->cfg.seats; ++s)
        if (s != rb->cfg.local_slot && !rnet_rb_peer_seal_rows_complete(rb, s)) return 0;
    return 1;
}

// Copies rows out in pieces: span 20, start_row 16 and max 8 give 4. A start at or past the end
// returns 1 with a count of 0, so a caller stepping through the table must stop on the count.
int rnet_rb_export_seal_rows_chunk(const RNetRb* rb, uint32_t seat, uint32_t start_row, uint32_t max,
                                   RbeInputFrame* out_rows, uint32_t* out_count) {
    if (!rb || !rb->sealed || seat >= kSeatsMax || !out_rows || !out_count) return 0;
    uint32_t n = start_row >= rb->seal_span ? 0 : rb->seal_span - start_row;
    if (n > max) n = max;
    for (uint32_t i = 0; i < n; ++i) out_rows[i] = row(rb, start_row + i, seat);
    *out_count = n;
    return 1;
}

uint32_t rnet_rb_resolved_through(const RNetRb* rb) { return rb ? rb->resolved_through : 0; }
void rnet_rb_set_peer_convergence(RNetRb* rb, uint32_t t) {
    if (rb) raise_resolved(rb, t);
}
void rnet_rb_demote_resolved_through(RNetRb* rb, uint32_t t) {
    if (rb && t < rb->resolved_through) rb->resolved_through = t;
}

void rnet_rb_enqueue_event(RNetRb* rb, const RNetRbEvent* event) {
    if (!rb || !event) return;
    const uint32_t next = (rb->event_tail + 1) % kEventSlots;
    if (next == rb->event_head) return;  // seven queued: dropped
    rb->events[rb->event_tail] = *event;
    rb->event_tail = next;
}

int rnet_rb_drain_next_event(RNetRb* rb, RNetRbEvent* out) {
    if (!rb || rb->event_head == rb->event_tail) return 0;
    if (out) *out = rb->events[rb->event_head];
    rb->event_head = (rb->event_head + 1) % kEventSlots;
    return 1;
}

int rnet_rb_has_pending_events(const RNetRb* rb) { return rb && rb->event_head != rb->event_tail; }

// A null rb returns 0, which by the contract means replace. The parameters are the defaults on
// every call; the host has its say through the hooks.
int rnet_rb_decide_stick_replace(const RNetRb* rb, const RNetContractFrame* predicted, const RNetContractFrame* actual,
                                 int completed) {
    if (!rb) return 0;
    RNetInputContractParams p;
    rnet_input_contract_params_init_defaults(&p);
    return rnet_input_contract_stick_replace_decide(predicted, actual, completed, &p, &rb->host.contract);
}

}  // extern "C"
