// The bookkeeping of one rollback episode: its phase, the ticks that define it, the seal table
// (every seat's input for every replayed tick, frozen so that both peers replay the same
// inputs), the watermark of ticks both peers agree on, and a small event queue. The rollback
// driver makes every decision; this only stores, limits and merges. Ticks are u32, compared
// unsigned. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netplay/rollback/rbe_history.h"
#include "netplay/rollback/rnet_input_contract.h"

extern "C" {

struct RNetRbConfig {
    // Equal to seats for an observer; a higher slot makes rnet_rb_create fail.
    uint32_t local_slot;
    uint32_t input_delay;
    // Rows of the seal table. Anything outside 1 to 128 becomes 128.
    uint32_t depth;
    // 0 becomes 2, and more than 8 becomes 8.
    uint32_t seats;
    // Capped at 32. A non-zero value also turns a slack of 0 into 2.
    uint32_t tip_runway;
    // Ticks added by rnet_rb_suggest_target, at most 8. Pass 0xFFFFFFFF for none, because 0 picks
    // the default.
    uint32_t tip_seal_slack;
    // Longest light-tip replay in ticks: 0 becomes 16, more than 32 becomes 32.
    uint32_t light_tip_max_depth;
};

// Copied by rnet_rb_create, which insists on load_state, advance_sim and get_input_row. What user
// points to must outlive the RNetRb.
struct RNetRbHost {
    void* user;
    int (*save_state)(void* user, uint32_t tick);
    int (*load_state)(void* user, uint32_t tick);
    int (*advance_sim)(void* user);
    uint32_t (*state_digest)(void* user);
    bool (*hash_confirm_through)(void* user, uint32_t tick);
    // Returns true once it has written out, whose tick is filled in beforehand. False leaves a
    // blank row when sealing and the old row when a slot range is read again.
    bool (*get_input_row)(void* user, uint32_t seat, uint32_t tick, RbeInputFrame* out);
    RNetInputContractHooks contract;
};

struct RNetRbEpisodeParams {
    uint32_t epoch_id;
    uint32_t mismatch_tick;
    uint32_t load_tick;
    // Inclusive. Sealing lowers it if the span is longer than the table, and an extension can
    // raise it.
    uint32_t target_tick;
    int32_t corrected_slot;
    uint8_t initiator;
    uint8_t from_peer_notify;
    // Bit 0 recommends a light tip. An episode that doesn't come from a peer's notice may gain it
    // in rnet_rb_begin_episode.
    uint8_t corr_flags;
    uint8_t reserved;
};

// The queue copies these bytes in and out and doesn't look at them.
struct RNetRbEvent {
    uint8_t bytes[28];
};

// The order matters: rnet_rb_is_resimulating tests the range from baseline to verify.
enum : uint32_t {
    RNET_RB_LIVE = 0,
    RNET_RB_SEAL = 1,
    RNET_RB_BASELINE = 2,
    RNET_RB_REPLAY = 3,
    RNET_RB_VERIFY = 4,
    RNET_RB_COMMIT = 5,
    RNET_RB_POST_MATCH = 6,
    RNET_RB_ABORT = 7,
};

struct RNetRb;

RNetRb* rnet_rb_create(const RNetRbConfig* config, const RNetRbHost* host);
void rnet_rb_destroy(RNetRb* rb);
void rnet_rb_session_reset(RNetRb* rb);

uint32_t rnet_rb_get_phase(const RNetRb* rb);
int rnet_rb_is_active(const RNetRb* rb);
int rnet_rb_is_resimulating(const RNetRb* rb);
int rnet_rb_is_tip_holding(const RNetRb* rb);
uint32_t rnet_rb_get_epoch_id(const RNetRb* rb);
uint32_t rnet_rb_get_mismatch_tick(const RNetRb* rb);
uint32_t rnet_rb_get_load_tick(const RNetRb* rb);
uint32_t rnet_rb_get_target_tick(const RNetRb* rb);
int32_t rnet_rb_get_corrected_slot(const RNetRb* rb);
int rnet_rb_is_from_peer_notify(const RNetRb* rb);
uint32_t rnet_rb_get_corr_flags(const RNetRb* rb);
uint32_t rnet_rb_get_tip_runway(const RNetRb* rb);
uint32_t rnet_rb_get_tip_seal_slack(const RNetRb* rb);
uint32_t rnet_rb_get_light_tip_max_depth(const RNetRb* rb);
int rnet_rb_is_observer(const RNetRbConfig* config);
// The label the admission wait report prints for a phase ("rb_phase_N" past 6); `buf` holds it.
const char* rnet_rb_phase_label(uint32_t phase, char* buf, size_t cap);

uint32_t rnet_rb_suggest_target(const RNetRb* rb, uint32_t mismatch, uint32_t sim);
int rnet_rb_is_light_tip_candidate(uint32_t load, uint32_t target, uint32_t resolved);
int rnet_rb_is_light_tip_candidate_ex(uint32_t load, uint32_t target, uint32_t resolved, uint32_t max_depth);
// Call this before rnet_rb_seal_inputs, since it marks the table unsealed.
void rnet_rb_begin_episode(RNetRb* rb, const RNetRbEpisodeParams* params);
int rnet_rb_recommend_light_tip(const RNetRb* rb);
int rnet_rb_can_extend_target(const RNetRb* rb, uint32_t tick);
// Returns 0 and changes nothing when the tick can't be reached.
int rnet_rb_extend_target(RNetRb* rb, uint32_t tick);
int rnet_rb_enter_tip_hold(RNetRb* rb);
void rnet_rb_set_phase(RNetRb* rb, uint32_t phase);
void rnet_rb_on_post_match(RNetRb* rb);
void rnet_rb_on_post_diverge(RNetRb* rb);
void rnet_rb_commit_promote_sealed(RNetRb* rb);

void rnet_rb_seal_inputs(RNetRb* rb, uint32_t first, uint32_t target);
int rnet_rb_inputs_sealed(const RNetRb* rb);
uint32_t rnet_rb_get_seal_span(const RNetRb* rb);
uint32_t rnet_rb_get_seal_base_tick(const RNetRb* rb);
int rnet_rb_tick_in_sealed_span(const RNetRb* rb, uint32_t tick);
int rnet_rb_get_sealed_frame(const RNetRb* rb, uint32_t seat, uint32_t tick, RbeInputFrame* out);
int rnet_rb_resign_slot_range(RNetRb* rb, uint32_t seat, uint32_t from, uint32_t to);
int rnet_rb_seat_row_authoritative(const RNetRb* rb, uint32_t seat, uint32_t tick);
// Returns 0 without merging if the table isn't sealed or epoch, base or target don't fit. A 1
// doesn't mean the seat is complete; rnet_rb_peer_seal_rows_complete tells that.
int rnet_rb_apply_peer_seal_rows(RNetRb* rb, uint32_t epoch, uint32_t base, uint32_t peer_target, uint32_t seat,
                                 uint32_t start_row, const RbeInputFrame* rows, uint32_t count);
int rnet_rb_peer_seal_rows_complete(const RNetRb* rb, uint32_t seat);
int rnet_rb_all_peer_seal_rows_complete(const RNetRb* rb);
int rnet_rb_export_seal_rows_chunk(const RNetRb* rb, uint32_t seat, uint32_t start_row, uint32_t max,
                                   RbeInputFrame* out_rows, uint32_t* out_count);

uint32_t rnet_rb_resolved_through(const RNetRb* rb);
void rnet_rb_set_peer_convergence(RNetRb* rb, uint32_t tick);
// Lowers the watermark if given an earlier tick; rnet_rb_set_peer_convergence does the opposite
// and ignores earlier ticks.
void rnet_rb_demote_resolved_through(RNetRb* rb, uint32_t tick);
void rnet_rb_enqueue_event(RNetRb* rb, const RNetRbEvent* event);
int rnet_rb_drain_next_event(RNetRb* rb, RNetRbEvent* out);
int rnet_rb_has_pending_events(const RNetRb* rb);
int rnet_rb_decide_stick_replace(const RNetRb* rb, const RNetContractFrame* predicted, const RNetContractFrame* actual,
                                 int completed);

}  // extern "C"
