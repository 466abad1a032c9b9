// Ownership chains: when a shared replay is proven (the POSTs match) while confirmed input
// already reaches well past its tip, holding the tip would waste the time that input took to
// arrive; the span is committed and the next episode replays tip..frontier at once, hop by hop,
// within a budget of hops and ticks, with a quiet window after each chain. Ticks are u32.
#pragma once

#include <cstdint>

extern "C" {

struct RbChainConfig {
    uint32_t min_ahead;       // the frontier must exceed the tip by more than this
    uint32_t max_hops;        // hops per chain (0: unlimited)
    uint32_t max_ticks;       // ticks a chain may cover from its origin
    uint32_t suppress_ticks;  // no chain until tip + this after one ends (0: off)
    uint32_t suppress_ms;     // ... and none for this many ms (0: off)
};

// The switches' texts (null or empty: the default; out of range: the default). `media`: video
// media plays (shorter chains); `input_delay` raises the minimum lead to delay - 1.
RbChainConfig rb_chain_config(const char* min_ahead, const char* max_hops, const char* max_ticks,
                              const char* suppress_ticks, const char* suppress_ms, bool media, uint32_t input_delay);

struct RbChainState {
    uint32_t hops;               // hops taken by the current chain
    uint32_t origin_tip;         // tip the chain began at (0: none)
    uint32_t suppress_until_tip; // no chain before this tip (0: none)
    uint64_t suppress_until_ms;  // no chain before this time (0: none)
};

enum RbChainAction : uint8_t {
    RB_CHAIN_TIP_HOLD,  // nothing confirmed past the tip: hold it
    RB_CHAIN_LIVE,      // confirmed a little ahead: commit and play on
    RB_CHAIN_SUPPRESS,  // a chain ended recently: commit and play on (no new window)
    RB_CHAIN_HOP,       // commit and replay tip..frontier as the next span
    RB_CHAIN_BUDGET,    // the chain's hops or ticks are spent: commit and play on
};

struct RbChainDecision {
    RbChainAction action;
    uint32_t span;  // ticks the chain covers so far
};

// After matching POSTs at `tip` with confirmed input through `frontier`. Clears a suppression
// that has run out.
RbChainDecision rb_chain_decide(RbChainState* st, const RbChainConfig* cfg, uint32_t tip, uint32_t frontier,
                                uint64_t now_ms);
// A hop was taken at `tip`.
void rb_chain_hop(RbChainState* st, uint32_t tip);
// The chain is over (its counters go); with `arm`, no new chain for the quiet window.
void rb_chain_end(RbChainState* st, const RbChainConfig* cfg, uint32_t tip, uint64_t now_ms, bool arm);

}  // extern "C"
