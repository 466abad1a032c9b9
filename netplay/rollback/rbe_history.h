// The input history of every seat (real and invented frames, 128 ticks) and the digest
// confirmation that proves, tick by tick, that both peers hold the same state. Plain fixed
// records, main thread only.
#pragma once

#include <cstdint>

#include "netplay/rnet/rnet_session.h"

extern "C" {

enum : uint32_t { RBE_WINDOW = 128, RBE_MAX_SEATS = 8 };

struct RbeInputHistory {
    RbeInputFrame frames[RBE_MAX_SEATS][RBE_WINDOW];
    int32_t seats;
    uint32_t invented;
    uint32_t promoted;
    uint32_t reserved;
};

struct RbeHashConfirm {
    uint32_t local_tick[RBE_WINDOW];
    uint32_t local_digest[RBE_WINDOW];
    uint8_t local_valid[RBE_WINDOW];
    uint32_t peer_tick[RBE_WINDOW];
    uint32_t peer_digest[RBE_WINDOW];
    uint8_t peer_valid[RBE_WINDOW];
    uint32_t resolved_through;
    uint8_t primed;
};

// The view of a frame that the stick-correction contract takes.
struct RNetContractFrame {
    uint32_t tick;
    uint16_t buttons;
    int8_t stick_x, stick_y;
    uint8_t predicted;
    uint8_t pad[3];
};

void rbe_hc_reset(RbeHashConfirm* hc);
void rbe_hc_prime_after(RbeHashConfirm* hc, uint32_t tick);
void rbe_hc_note_local(RbeHashConfirm* hc, uint32_t tick, uint32_t digest);
void rbe_hc_note_peer(RbeHashConfirm* hc, uint32_t tick, uint32_t digest);
uint32_t rbe_hc_resolved_through(const RbeHashConfirm* hc);
int rbe_hc_confirm_through(const RbeHashConfirm* hc, uint32_t tick);
int rbe_hc_local_digest(const RbeHashConfirm* hc, uint32_t tick, uint32_t* out);
int rbe_hc_peer_digest(const RbeHashConfirm* hc, uint32_t tick, uint32_t* out);
// The next tick to confirm when both sides hold it with different digests.
int rbe_hc_peek_mismatch(const RbeHashConfirm* hc, uint32_t* tick, uint32_t* local, uint32_t* peer);
// Forgets this side's digests above the tick (and the peer's with `peer`): a replay makes them again.
void rbe_hc_forget_above(RbeHashConfirm* hc, uint32_t tick, int peer);
// A replay from the tick on: both sides' digests above it go and the watermark comes down to it;
// what stands at or below it stays (a watermark below it is not raised: that is the peer's to prove).
void rbe_hc_rewind_to(RbeHashConfirm* hc, uint32_t tick);
// Moves the watermark over a tick that will never arrive, to the newest matching tick.
int rbe_hc_heal_stale_gap(RbeHashConfirm* hc);

void rbe_ih_reset(RbeInputHistory* ih, int seats);
int rbe_ih_put(RbeInputHistory* ih, int seat, const RbeInputFrame* f);
int rbe_ih_get(const RbeInputHistory* ih, int seat, uint32_t tick, RbeInputFrame* out);
int rbe_ih_invent_hold_last(RbeInputHistory* ih, int seat, uint32_t tick, RbeInputFrame* out);
int rbe_ih_invent_idle(RbeInputHistory* ih, int seat, uint32_t tick, RbeInputFrame* out);
int rbe_ih_promote(RbeInputHistory* ih, int seat, const RbeInputFrame* f);
void rbe_ih_frame_to_contract(const RbeInputFrame* f, RNetContractFrame* out);

}  // extern "C"
