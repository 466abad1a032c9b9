/*
 * Keeps rings of 128 slots indexed by tick % RBE_WINDOW and stores the tick beside the data, so a
 * lookup can tell the wanted entry from one 128 ticks away in the same slot. Digests noted for the
 * local and the peer side meet in advance(), which raises a watermark over consecutive agreeing
 * ticks; a missing or differing digest holds it below that tick. Input frames are put, invented or
 * promoted into the slot of their seat and tick, and the later write replaces the earlier. An
 * input history must be reset before use, because the seat checks rely on the count set there.
 */
#include "netplay/rollback/rbe_history.h"

#include <cstring>

namespace {

bool seat_ok(const RbeInputHistory* ih, int seat) { return ih && seat >= 0 && seat < ih->seats; }

// Both note functions end here, so digests may arrive in either order and one late digest can
// release a run: with 5 resolved and 7 and 8 already matching, the arrival of 6 moves the
// watermark to 8.
void advance(RbeHashConfirm* hc) {
    uint32_t t = 0;
    // Unprimed, a resolved_through of 0 proves nothing, so the scan starts at tick 0 itself
    // instead of the tick after it.
    if (hc->primed) {
        if (hc->resolved_through == 0xFFFFFFFFu) return;
        t = hc->resolved_through + 1;
    }
    bool moved = false;
    uint32_t last = 0;
    for (;;) {
        const uint32_t i = t % RBE_WINDOW;
        if (!hc->local_valid[i] || !hc->peer_valid[i] || hc->local_tick[i] != t || hc->peer_tick[i] != t ||
            hc->local_digest[i] != hc->peer_digest[i])
            break;
        last = t;
        moved = true;
        if (++t == 0) break;  // never wraps past the last tick
    }
    if (moved) {
        hc->resolved_through = last;
        hc->primed = 1;
    }
}

}  // namespace

extern "C" {

void rbe_hc_reset(RbeHashConfirm* hc) {
    if (hc) std::memset(hc, 0, sizeof *hc);
}

// Digests noted before this call are lost, and ticks up to and including the given one count as
// confirmed without a digest.
void rbe_hc_prime_after(RbeHashConfirm* hc, uint32_t tick) {
    if (!hc) return;
    std::memset(hc, 0, sizeof *hc);
    hc->resolved_through = tick;
    hc->primed = 1;
}

void rbe_hc_note_local(RbeHashConfirm* hc, uint32_t tick, uint32_t digest) {
    if (!hc) return;
    const uint32_t i = tick % RBE_WINDOW;
    hc->local_tick[i] = tick;
    hc->local_digest[i] = digest;
    hc->local_valid[i] = 1;
    advance(hc);
}

void rbe_hc_note_peer(RbeHashConfirm* hc, uint32_t tick, uint32_t digest) {
    if (!hc) return;
    const uint32_t i = tick % RBE_WINDOW;
    hc->peer_tick[i] = tick;
    hc->peer_digest[i] = digest;
    hc->peer_valid[i] = 1;
    advance(hc);
}

// The answer 0 is ambiguous: nothing proven yet, or tick 0 proven. rbe_hc_confirm_through with
// tick 0 tells the two apart.
uint32_t rbe_hc_resolved_through(const RbeHashConfirm* hc) { return hc && hc->primed ? hc->resolved_through : 0; }

int rbe_hc_confirm_through(const RbeHashConfirm* hc, uint32_t tick) {
    return hc && hc->primed && hc->resolved_through >= tick;
}

int rbe_hc_local_digest(const RbeHashConfirm* hc, uint32_t tick, uint32_t* out) {
    const uint32_t i = tick % RBE_WINDOW;
    if (!hc || !hc->local_valid[i] || hc->local_tick[i] != tick) return 0;
    if (out) *out = hc->local_digest[i];
    return 1;
}

int rbe_hc_peer_digest(const RbeHashConfirm* hc, uint32_t tick, uint32_t* out) {
    const uint32_t i = tick % RBE_WINDOW;
    if (!hc || !hc->peer_valid[i] || hc->peer_tick[i] != tick) return 0;
    if (out) *out = hc->peer_digest[i];
    return 1;
}

int rbe_hc_peek_mismatch(const RbeHashConfirm* hc, uint32_t* tick, uint32_t* local, uint32_t* peer) {
    if (!hc) return 0;
    if (hc->primed && hc->resolved_through == 0xFFFFFFFFu) return 0;
    const uint32_t t = hc->primed ? hc->resolved_through + 1 : 0;
    uint32_t l = 0, p = 0;
    if (!rbe_hc_local_digest(hc, t, &l) || !rbe_hc_peer_digest(hc, t, &p) || l == p) return 0;
    if (tick) *tick = t;
    if (local) *local = l;
    if (peer) *peer = p;
    return 1;
}

void rbe_hc_forget_above(RbeHashConfirm* hc, uint32_t tick, int peer) {
    if (!hc) return;
    for (uint32_t i = 0; i < RBE_WINDOW; ++i) {
        // The watermark is not touched here; rbe_hc_rewind_to lowers it after this call.
        if (hc->local_valid[i] && hc->local_tick[i] > tick) hc->local_valid[i] = 0;
        if (peer && hc->peer_valid[i] && hc->peer_tick[i] > tick) hc->peer_valid[i] = 0;
    }
}

void rbe_hc_rewind_to(RbeHashConfirm* hc, uint32_t tick) {
    if (!hc) return;
    rbe_hc_forget_above(hc, tick, 1);
    if (hc->primed && hc->resolved_through > tick) hc->resolved_through = tick;
}

int rbe_hc_heal_stale_gap(RbeHashConfirm* hc) {
    if (!hc || !hc->primed || hc->resolved_through == 0xFFFFFFFFu) return 0;
    const uint32_t next = hc->resolved_through + 1;
    // If either side holds the next tick, its partner may still come or the two differ, and
    // neither case may be skipped.
    if (rbe_hc_local_digest(hc, next, nullptr) || rbe_hc_peer_digest(hc, next, nullptr)) return 0;
    bool any = false;
    uint32_t best = 0;
    for (uint32_t i = 0; i < RBE_WINDOW; ++i) {
        if (!hc->local_valid[i] || !hc->peer_valid[i]) continue;
        if (hc->local_tick[i] <= hc->resolved_through || hc->peer_tick[i] != hc->local_tick[i]) continue;
        // One differing pair beyond the gap refuses the whole jump. Otherwise, with 10 resolved,
        // 11 missing and 12 and 14 matching, the watermark goes to 14 even if 13 is missing too.
        if (hc->local_digest[i] != hc->peer_digest[i]) return 0;
        if (!any || hc->local_tick[i] > best) best = hc->local_tick[i];
        any = true;
    }
    if (!any || best <= hc->resolved_through) return 0;
    hc->resolved_through = best;
    return 1;
}

void rbe_ih_reset(RbeInputHistory* ih, int seats) {
    if (!ih) return;
    std::memset(ih, 0, sizeof *ih);
    ih->seats = seats < 2 ? 1 : seats > 8 ? 8 : seats;
}

int rbe_ih_put(RbeInputHistory* ih, int seat, const RbeInputFrame* f) {
    if (!seat_ok(ih, seat) || !f || !f->present) return 0;
    ih->frames[seat][f->tick % RBE_WINDOW] = *f;
    return 1;
}

int rbe_ih_get(const RbeInputHistory* ih, int seat, uint32_t tick, RbeInputFrame* out) {
    if (!seat_ok(ih, seat) || !out) return 0;
    const RbeInputFrame& f = ih->frames[seat][tick % RBE_WINDOW];
    if (!f.present || f.tick != tick) return 0;
    *out = f;
    return 1;
}

// An invented frame takes the tick's slot as a prediction.
static int store_invented(RbeInputHistory* ih, int seat, RbeInputFrame f, RbeInputFrame* out) {
    f.predicted = 1;
    f.present = 1;
    ih->frames[seat][f.tick % RBE_WINDOW] = f;
    ++ih->invented;
    if (out) *out = f;
    return 1;
}

int rbe_ih_invent_hold_last(RbeInputHistory* ih, int seat, uint32_t tick, RbeInputFrame* out) {
    if (!seat_ok(ih, seat)) return 0;
    RbeInputFrame f{};
    f.tick = tick;
    f.buttons = 0xFFFF;
    // Stops at tick 0 so that tick - k cannot wrap, and at 127 because 128 back is the slot being
    // filled. Tick 3 looks at 2, 1 and 0.
    const uint32_t back = tick < RBE_WINDOW - 1 ? tick : RBE_WINDOW - 1;
    for (uint32_t k = 1; k <= back; ++k) {
        const RbeInputFrame& p = ih->frames[seat][(tick - k) % RBE_WINDOW];
        if (!p.present || p.tick != tick - k) continue;
        f.buttons = p.buttons;
        f.stick_x = p.stick_x;
        f.stick_y = p.stick_y;
        f.analog = p.analog;
        break;
    }
    return store_invented(ih, seat, f, out);
}

int rbe_ih_invent_idle(RbeInputHistory* ih, int seat, uint32_t tick, RbeInputFrame* out) {
    if (!seat_ok(ih, seat)) return 0;
    RbeInputFrame f{};
    f.tick = tick;
    f.buttons = 0xFFFF;
    return store_invented(ih, seat, f, out);
}

int rbe_ih_promote(RbeInputHistory* ih, int seat, const RbeInputFrame* f) {
    if (!seat_ok(ih, seat) || !f || !f->present) return 0;
    // Works on a copy to clear the predicted mark; whether a prediction stood in the slot is not
    // checked, and the promoted count rises either way.
    RbeInputFrame s = *f;
    s.predicted = 0;
    s.present = 1;
    ih->frames[seat][f->tick % RBE_WINDOW] = s;
    ++ih->promoted;
    return 1;
}

void rbe_ih_frame_to_contract(const RbeInputFrame* f, RNetContractFrame* out) {
    if (!out) return;
    // Cleared before the test of f, so a null frame gives an all-zero view.
    std::memset(out, 0, sizeof *out);
    if (!f) return;
    out->tick = f->tick;
    out->buttons = f->buttons;
    out->stick_x = f->stick_x;
    out->stick_y = f->stick_y;
    out->predicted = f->predicted ? 1 : 0;
}

}  // extern "C"
