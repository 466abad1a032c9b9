/*
 * Decides which finished ticks get a snapshot and tracks the off-interval ones in a bounded FIFO.
 * rb_dense_push makes room by evicting the oldest ticks through the caller's drop hook, while
 * rb_dense_forget_after takes later ticks out of the same FIFO without calling it.
 */
#include "netplay/rollback/rb_snap.h"

#include <cstdlib>

extern "C" {

int rb_snap_cadence(uint32_t tick, uint32_t interval, uint32_t dense, int replaying, int tip_hold) {
    if (tip_hold && dense) return RB_SNAP_TAKE_DENSE;
    if (interval <= 1 || tick % interval == 0) return RB_SNAP_TAKE;
    if (dense) return RB_SNAP_TAKE_DENSE;
    return replaying ? RB_SNAP_TAKE : RB_SNAP_SKIP;
}

void rb_dense_push(RbDenseFifo* f, uint32_t tick, uint32_t window, const RbDenseEnv* env) {
    if (!f || window == 0) return;
    const uint32_t p = env ? env->protect : 0;
    if (p) window = RB_DENSE_CAP;
    if (window > RB_DENSE_CAP) window = RB_DENSE_CAP;
    while (f->n >= window) {
        // Adding the capacity first keeps the unsigned subtraction from wrapping: head 2 with 5
        // held gives (2 + 24 - 5) % 24 = 21.
        const uint32_t oldest = f->ticks[(f->head + RB_DENSE_CAP - f->n) % RB_DENSE_CAP];
        if (p && oldest > p) break;
        --f->n;
        if (env && env->drop && !(env->keep && env->keep(env->user, oldest))) env->drop(env->user, oldest);
    }
    // Reached with a full FIFO when its oldest entry is protected; the new tick then goes
    // unrecorded, so no later push drops it.
    if (f->n >= RB_DENSE_CAP) return;
    f->ticks[f->head] = tick;
    f->head = (f->head + 1) % RB_DENSE_CAP;
    ++f->n;
}

void rb_dense_forget_after(RbDenseFifo* f, uint32_t tick) {
    if (!f) return;
    uint32_t keep[RB_DENSE_CAP], n = 0;
    for (uint32_t i = 0; i < f->n; ++i) {
        const uint32_t t = f->ticks[(f->head + RB_DENSE_CAP - f->n + i) % RB_DENSE_CAP];
        if (t <= tick) keep[n++] = t;
    }
    f->head = f->n = 0;
    for (uint32_t i = 0; i < n; ++i) {
        f->ticks[f->head] = keep[i];
        f->head = (f->head + 1) % RB_DENSE_CAP;
        ++f->n;
    }
}

uint32_t rb_snap_setting(const char* text, uint32_t dflt, uint32_t lo, uint32_t hi) {
    // strtoul would skip blanks and accept a sign, so the first character must be a digit.
    if (!text || !text[0] || text[0] < '0' || text[0] > '9') return dflt;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (*end || v < lo || v > hi) return dflt;
    return uint32_t(v);
}

}  // extern "C"
