/*
 * Decides whether a replay that reached its tip should hop on towards a frontier further ahead,
 * and limits how long such a chain may grow. rb_chain_decide counts nothing itself: the caller
 * records a hop taken with rb_chain_hop and closes the chain with rb_chain_end, which can arm a
 * pause before the next one. In the shared state a zero origin or suppression field means unset.
 */
#include "netplay/rollback/rb_chain.h"

#include <algorithm>
#include <cstdlib>

namespace {

uint32_t in_range(const char* v, uint32_t dflt, uint32_t lo, uint32_t hi) {
    if (!v || !v[0]) return dflt;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    // Trailing text or a number out of range gives the default, not the nearest limit: "65" for
    // min_ahead is ignored, not cut to 64.
    if (end == v || *end || n < long(lo) || n > long(hi)) return dflt;
    return uint32_t(n);
}

}  // namespace

extern "C" {

RbChainConfig rb_chain_config(const char* min_ahead, const char* max_hops, const char* max_ticks,
                              const char* suppress_ticks, const char* suppress_ms, bool media, uint32_t input_delay) {
    RbChainConfig c{};
    // A delay of up to 7 gives 6; a delay of 10 gives 9.
    const uint32_t lead = input_delay > 7 ? input_delay - 1 : 6;
    c.min_ahead = in_range(min_ahead, lead, 1, 64);
    c.max_hops = in_range(max_hops, media ? 1 : 2, 0, 64);
    c.max_ticks = in_range(max_ticks, media ? 8 : 48, 1, 512);
    c.suppress_ticks = in_range(suppress_ticks, 48, 0, 256);
    c.suppress_ms = in_range(suppress_ms, 800, 0, 5000);
    return c;
}

RbChainDecision rb_chain_decide(RbChainState* st, const RbChainConfig* cfg, uint32_t tip, uint32_t frontier,
                                uint64_t now_ms) {
    RbChainDecision d{RB_CHAIN_TIP_HOLD, 0};
    if (!st || !cfg) return d;
    // Must come before the subtraction below, which would wrap for a frontier behind the tip.
    if (frontier <= tip) return d;
    if (frontier - tip <= cfg->min_ahead) {
        d.action = RB_CHAIN_LIVE;
        return d;
    }
    bool blocked = false;
    // The tick and time limits block independently, so both must have passed; each is cleared once
    // found expired.
    if (st->suppress_until_tip) {
        if (tip < st->suppress_until_tip) blocked = true;
        else st->suppress_until_tip = 0;
    }
    if (st->suppress_until_ms) {
        if (now_ms < st->suppress_until_ms) blocked = true;
        else st->suppress_until_ms = 0;
    }
    if (blocked) {
        d.action = RB_CHAIN_SUPPRESS;
        return d;
    }
    // The span covers the whole chain: from origin 100 with max_ticks 48, tip 147 may still hop
    // and 148 is over budget.
    d.span = st->origin_tip && st->origin_tip <= tip ? tip - st->origin_tip : 0;
    const bool hops_ok = cfg->max_hops == 0 || st->hops < cfg->max_hops;
    const bool ticks_ok = !st->origin_tip || d.span < cfg->max_ticks;
    d.action = hops_ok && ticks_ok ? RB_CHAIN_HOP : RB_CHAIN_BUDGET;
    return d;
}

void rb_chain_hop(RbChainState* st, uint32_t tip) {
    if (!st) return;
    if (!st->origin_tip) st->origin_tip = tip;
    ++st->hops;
}

void rb_chain_end(RbChainState* st, const RbChainConfig* cfg, uint32_t tip, uint64_t now_ms, bool arm) {
    if (!st) return;
    st->hops = 0;
    st->origin_tip = 0;
    if (!arm || !cfg) return;
    st->suppress_until_tip = cfg->suppress_ticks ? tip + cfg->suppress_ticks : 0;
    // At least 1, because 0 would read as no suppression.
    st->suppress_until_ms = cfg->suppress_ms ? std::max<uint64_t>(now_ms + cfg->suppress_ms, 1) : 0;
}

}  // extern "C"
