// The peer's frame commits (tick, digest) reach the digest confirmation as they arrive: any
// order, any tick, any digest. The watermark must only move forward between resets, and a
// reported mismatch must be the next tick with two different digests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "netplay/rollback/rbe_history.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static RbeHashConfirm hc;
    rbe_hc_reset(&hc);
    uint32_t floor = 0;
    bool primed = false;
    for (size_t at = 0; at + 9 <= size; at += 9) {
        uint32_t tick = 0, digest = 0;
        std::memcpy(&tick, data + at + 1, 4);
        std::memcpy(&digest, data + at + 5, 4);
        switch (data[at] % 5) {
        case 0: rbe_hc_note_local(&hc, tick, digest); break;
        case 1: rbe_hc_note_peer(&hc, tick, digest); break;
        case 2: rbe_hc_heal_stale_gap(&hc); break;
        case 3:
            rbe_hc_prime_after(&hc, tick);
            floor = tick;
            primed = true;
            continue;
        default:
            rbe_hc_reset(&hc);
            floor = 0;
            primed = false;
            continue;
        }
        const uint32_t now = rbe_hc_resolved_through(&hc);
        if (primed && now < floor) std::abort();
        if (hc.primed) {
            floor = now;
            primed = true;
        }
        uint32_t m = 0, l = 0, p = 0;
        if (rbe_hc_peek_mismatch(&hc, &m, &l, &p)) {
            if (l == p || m != (hc.primed ? now + 1 : 0)) std::abort();
            uint32_t l2 = 0, p2 = 0;
            if (!rbe_hc_local_digest(&hc, m, &l2) || !rbe_hc_peer_digest(&hc, m, &p2) || l2 != l || p2 != p)
                std::abort();
        }
    }
    return 0;
}
