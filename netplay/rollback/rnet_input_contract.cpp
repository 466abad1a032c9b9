/*
 * Compares two controller frames for one player, P and a candidate R to take its place, and judges
 * whether the difference between them matters. One entry point decides if R may replace P and
 * returns 0 for no, or a code naming the rule that accepted it. Others say whether a correction is
 * significant or sort it into a class. All of them build on the same small helpers for stick
 * magnitude, rest, release and digital marks. Nothing is stored between calls, so a result depends
 * on the frames, the parameters and the optional hooks.
 */
#include "netplay/rollback/rnet_input_contract.h"

namespace {

// Works in int, so -128 yields 128 rather than overflowing; stick magnitudes thus run from 0 to
// 128.
int mag(int v) { return uint8_t(int8_t(v)) == 0x80 ? 128 : (v < 0 ? -v : v); }
int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }
bool inside(const RNetContractFrame& f, int limit) { return mag(f.stick_x) <= limit && mag(f.stick_y) <= limit; }
int max_mag(const RNetContractFrame& f) { return mag(f.stick_x) > mag(f.stick_y) ? mag(f.stick_x) : mag(f.stick_y); }
// Either axis sitting exactly on plus or minus the mark is enough; a mark of 0 turns the test off.
bool marked(const RNetContractFrame& f, const RNetInputContractParams& p) {
    const int d = p.digital_mark;
    return d != 0 && (f.stick_x == d || f.stick_x == -d || f.stick_y == d || f.stick_y == -d);
}
// A held stick that the real frame lets go of (fully, or by more than the limit).
bool released(const RNetContractFrame& P, const RNetContractFrame& R, int limit) {
    // Only the larger axis counts and its sign is ignored. With limit 12, going from 80 to 60 is a
    // release (72 < 80), but 80 to 70 is not (82), and neither is 80 to -70.
    if (inside(P, limit)) return false;
    return inside(R, limit) || limit + max_mag(R) < max_mag(P);
}
int adiff(int a, int b) { return a > b ? a - b : b - a; }

}  // namespace

extern "C" {

// The values are positional, so the list must be kept in step with the field order of the struct.
void rnet_input_contract_params_init_defaults(RNetInputContractParams* p) {
    if (!p) return;
    *p = RNetInputContractParams{12, 14, 3, 12, 12, 8, 14, 4, 40, 56, 85, {0, 0, 0}};
}

int rnet_input_contract_stick_looks_analog(int x, int y, const RNetInputContractParams* p) {
    if (!p) return 0;
    RNetContractFrame f{};
    f.stick_x = int8_t(x);
    f.stick_y = int8_t(y);
    return !inside(f, p->analog_min) && !marked(f, *p);
}

int rnet_input_contract_stick_same_analog_intent(int px, int py, int rx, int ry, const RNetInputContractParams* p) {
    if (!p) return 0;
    if (!rnet_input_contract_stick_looks_analog(px, py, p) || !rnet_input_contract_stick_looks_analog(rx, ry, p))
        return 0;
    // Signs are compared only when both values reach direction_min, so a weak axis may cross the
    // centre without changing the intent.
    if (mag(px) >= p->direction_min && mag(rx) >= p->direction_min && sign(px) != sign(rx)) return 0;
    if (mag(py) >= p->direction_min && mag(ry) >= p->direction_min && sign(py) != sign(ry)) return 0;
    return 1;
}

// Being on different sides of the gate counts however small the step: with a gate of 50, 52
// against 48 disagrees. Two values below it agree even with opposite signs.
int rnet_input_contract_stick_dash_gate_disagree_x(int px, int rx, const RNetInputContractParams* p) {
    if (!p || int32_t(p->dash_gate) <= 0) return 0;
    const int g = int(p->dash_gate);
    const bool pa = mag(px) >= g, ra = mag(rx) >= g;
    if (pa != ra) return 1;
    return pa && ra && rx != 0 && sign(px) != sign(rx);
}

int rnet_input_contract_stick_replace_is_release(const RNetContractFrame* P, const RNetContractFrame* R, int limit) {
    if (!P || !R) return 0;
    return released(*P, *R, limit);
}

int rnet_input_contract_correction_is_significant(const RNetContractFrame* P, const RNetContractFrame* R,
                                                  int digital, const RNetInputContractParams* p) {
    // Missing arguments count as significant, the opposite default to the 0 that the replace
    // functions return.
    if (!P || !R || !p || P->buttons != R->buttons) return 1;
    int t = p->rest_max;
    if (digital) {
        t = p->rest_max_alt;
        const int d = p->digital_mark;
        if (d != 0) {
            const bool py_mark = P->stick_y == d || P->stick_y == -d, ry_mark = R->stick_y == d || R->stick_y == -d;
            const bool px_mark = P->stick_x == d || P->stick_x == -d, rx_mark = R->stick_x == d || R->stick_x == -d;
            // An axis leaving the exact mark for a value of 25 or less is tolerated while the
            // other axis stays near centre in both frames.
            if (py_mark && !ry_mark && mag(P->stick_x) <= 14 && mag(R->stick_y) <= 25 && mag(R->stick_x) < 15) return 0;
            if (px_mark && !rx_mark && mag(P->stick_y) <= 14 && mag(R->stick_x) <= 25 && mag(R->stick_y) < 15) return 0;
        }
    }
    if (inside(*P, t) && (!inside(*R, t) || mag(R->stick_x) >= 26 || mag(R->stick_y) >= 26)) return 1;
    if (mag(P->stick_x) > p->flip_min && mag(R->stick_x) > p->flip_min && sign(P->stick_x) != sign(R->stick_x))
        return 1;
    const int dx = adiff(P->stick_x, R->stick_x), dy = adiff(P->stick_y, R->stick_y);
    if (dx > p->delta_max || dy > p->delta_max) return 1;
    // With a zero rest limit any difference at all is significant.
    if (t != 0) return dx > t || dy > t;
    return dx != 0 || dy != 0;
}

int rnet_input_contract_stick_replace_decide(const RNetContractFrame* P, const RNetContractFrame* R, int completed,
                                             const RNetInputContractParams* p, const RNetInputContractHooks* h) {
    if (!P || !R || !p) return 0;
    // Only the low byte counts, so 256 is treated as not completed.
    completed &= 0xFF;
    const bool same_buttons = P->buttons == R->buttons;
    // The tick must match too; equal input from another tick goes through the rules below.
    if (P->tick == R->tick && same_buttons && P->stick_x == R->stick_x && P->stick_y == R->stick_y) {
        if (h && P->predicted && h->exact_replay && h->exact_replay(h->user, R, completed, p)) return 1;
        return 2;
    }
    if (same_buttons && h && h->equal_buttons_accept && h->equal_buttons_accept(h->user, R, completed, p)) return 3;
    if (!completed) {
        int c = p->rest_max;
        if (!inside(*P, c)) {
            if (inside(*R, c)) return 0;
            if (c + max_mag(*R) < max_mag(*P)) return 0;
            // Having passed the release test, P's larger axis is at most c: for rest_max 12 and R
            // at 70, c is 82.
            c = p->rest_max + max_mag(*R);
        }
        if (h && h->live_accept && h->live_accept(h->user, R, c, p)) return 8;
        return rnet_input_contract_correction_is_significant(P, R, 0, p) ? 0 : 9;
    }
    if (!same_buttons) return 0;
    if (released(*P, *R, p->rest_max)) return 0;
    if (inside(*P, p->analog_min) || marked(*P, *p) || inside(*R, p->analog_min) || marked(*R, *p)) return 0;
    if (!rnet_input_contract_stick_same_analog_intent(P->stick_x, P->stick_y, R->stick_x, R->stick_y, p)) return 0;
    if (rnet_input_contract_stick_dash_gate_disagree_x(P->stick_x, R->stick_x, p)) return 0;
    const int dx = adiff(P->stick_x, R->stick_x), dy = adiff(P->stick_y, R->stick_y);
    // Asked before the veto, so an acceptance here cannot be overruled by it.
    if (h && h->delta_accept && h->delta_accept(h->user, dx, dy, p->jitter_max, P->predicted)) return 4;
    if (h && h->veto && h->veto(h->user, P)) return 0;
    if (!P->predicted) {
        if (p->jitter_max != 0 && dx <= p->jitter_max && dy <= p->jitter_max) return 5;
        if (p->drift_max > p->jitter_max && dx <= p->drift_max && dy <= p->drift_max) return 6;
        return 0;
    }
    // A predicted P gets no tolerance on distance alone: without a promote_gate hook that agrees,
    // the answer is 0.
    if (dx <= p->drift_max && dy <= p->drift_max && h && h->promote_gate && h->promote_gate(h->user, P)) return 7;
    return 0;
}

int rnet_input_contract_classify_correction(const RNetContractFrame* P, const RNetContractFrame* R,
                                            const RNetInputContractParams* p) {
    // Here 0 means the sticks were not classed, not that the frames agree.
    if (!P || !R || !p || P->buttons != R->buttons) return 0;
    if (released(*P, *R, p->rest_max)) return 1;
    // Release is tested first and uses rest_max, while leaving rest uses rest_max_alt, so the two
    // limits can differ.
    if (inside(*P, p->rest_max_alt) && !inside(*R, p->rest_max_alt)) return 2;
    const bool opposite =
        (mag(P->stick_x) >= p->direction_min && mag(R->stick_x) >= p->direction_min &&
         sign(P->stick_x) != sign(R->stick_x)) ||
        (mag(P->stick_y) >= p->direction_min && mag(R->stick_y) >= p->direction_min && sign(P->stick_y) != sign(R->stick_y));
    if (inside(*P, p->analog_min) || inside(*R, p->analog_min) || marked(*P, *p) || marked(*R, *p) || opposite) return 5;
    const int dx = adiff(P->stick_x, R->stick_x), dy = adiff(P->stick_y, R->stick_y);
    if (p->jitter_max != 0 && dx <= p->jitter_max && dy <= p->jitter_max) return 3;
    if (p->drift_max > p->jitter_max && dx <= p->drift_max && dy <= p->drift_max) return 4;
    return 5;
}

}  // extern "C"
