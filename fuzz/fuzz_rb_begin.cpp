// A peer's BEGIN messages reach the follower's decision as they arrive: any epoch, ticks, seat
// and flags, against any local episode. A join or a yield needs the load tick's snapshot, a
// busy peer never joins, and a repeat of the running epoch is never acted on. The same fields
// as a NACK of our BEGIN: a realignment lands on a held tick, and only a peer whose frontier
// covers the load counts as ahead. The same fields as a COMMIT of our episode and as a BEGIN that
// extends it: an extension stays inside the frontier, the seal cap and the replay, a re-replay
// loads inside the episode before the wrong tick, and a commit abandons only what it may.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_bytes.h"
#include "netplay/rollback/rb_abort.h"
#include "netplay/rollback/rb_proto.h"

using kv::fuzz::u32;

namespace {

// A ring of held ticks base..base+31 (one bit each) and the ticks whose remote input is missing.
struct Ring {
    uint32_t base, held, missing;
    bool has(uint32_t t) const { return t >= base && t - base < 32 && (held >> (t - base) & 1); }
};
uint32_t below(void* c, uint32_t at) {
    const Ring* r = static_cast<Ring*>(c);
    for (uint32_t i = 32; i-- > 0;)
        if (r->base + i <= at && r->has(r->base + i) && r->base + i) return r->base + i;
    return 0;
}
uint32_t above(void* c, uint32_t at) {
    const Ring* r = static_cast<Ring*>(c);
    for (uint32_t i = 0; i < 32; ++i)
        if (r->base + i >= at && r->has(r->base + i) && r->base + i) return r->base + i;
    return 0;
}
uint32_t newest(void* c) { return below(c, 0xFFFFFFFFu); }
int ring_has(const void* c, uint32_t t) { return static_cast<const Ring*>(c)->has(t) ? 1 : 0; }
uint32_t ring_below(const void* c, uint32_t t) { return below(const_cast<void*>(c), t); }
int has_input(void* c, uint32_t t) {
    const Ring* r = static_cast<Ring*>(c);
    return !(t >= r->base && t - r->base < 32 && (r->missing >> (t - r->base) & 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RbRepeatLog log{};
    while (size >= 40) {
        RbFollowView v{};
        v.active = data[0] & 1;
        v.initiator = data[0] & 2;
        v.snap_applied = data[0] & 4;
        v.watermark_valid = data[0] & 8;
        v.ring_has_load = data[0] & 16;
        v.phase = data[1] % 6;
        v.epoch = u32(data + 2);
        v.load = u32(data + 6);
        v.last_commit_epoch = u32(data + 10);
        v.last_run_epoch = u32(data + 14);
        v.watermark = u32(data + 18);
        RbBeginMsg m{u32(data + 22), u32(data + 26), u32(data + 30), u32(data + 34), data[38], data[39]};
        v.peer_aborted_epoch = (data[1] & 0x40) ? m.epoch : u32(data + 14) ^ 0x5A5A5A5Au;
        const RbFollowDecision d = rb_follow_decide(&v, &m);
        // An epoch its initiator gave up is never entered.
        if (m.epoch != 0 && m.epoch == v.peer_aborted_epoch && d.action != RB_FOLLOW_IGNORE) std::abort();
        const bool enters = d.action == RB_FOLLOW_JOIN || d.action == RB_FOLLOW_YIELD;
        if (enters && !v.ring_has_load) std::abort();
        if (d.action == RB_FOLLOW_JOIN && v.active) std::abort();
        if (d.action == RB_FOLLOW_YIELD && !(v.active && v.initiator && (v.phase == 1 || v.phase == 2))) std::abort();
        if (v.active && m.epoch == v.epoch && d.action != RB_FOLLOW_IGNORE) std::abort();
        if (d.action == RB_FOLLOW_REFUSE && !d.reason) std::abort();
        if (enters && v.watermark_valid && m.load < v.watermark) std::abort();
        uint32_t summary = 0;
        rb_repeat_note(&log, m.epoch, m.load, &summary);
        (void)rb_ready_budget_ms(m.target);
        // The NACK: the peer's load and frontier against a small ring near our live tick.
        Ring ring{m.load & 0xFFFFu, u32(data + 10), u32(data + 14)};
        const RbRingView rv{&ring, below, above, newest};
        const uint32_t live = ring.base + (data[39] & 63);
        const RbNackView nv{m.load & 0xFFFFu, m.target & 0x1FFFFu, v.load, live, v.snap_applied};
        const RbNackDecision nd = rb_nack_decide(&nv, &rv, &ring, has_input);
        const bool ahead = nv.load >= 1 && nv.load <= nv.frontier;
        if ((nd.action == RB_NACK_PEER_AHEAD) != ahead) std::abort();
        if (nd.action == RB_NACK_REALIGN && (!nd.realign || !ring.has(nd.realign))) std::abort();
        if (nd.action == RB_NACK_PEER_AHEAD && nd.realign && (nd.realign > nv.frontier || !ring.has(nd.realign))) std::abort();
        if (nd.action == RB_NACK_KEEP_LIVE_DEEP && nv.snap_applied) std::abort();
        // The BEGIN's target as a frontier over our span; its load as our seal base.
        const uint32_t limit = rb_extend_limit(v.load, m.target, m.load, v.watermark);
        if (limit && (limit <= v.load || limit > m.target || limit > v.watermark ||
                      (m.load + 23 >= m.load && limit > m.load + 23)))
            std::abort();
        // A re-replay of an episode loaded at the ring's base, the mismatch as the wrong tick.
        const RbRereplayView rr{&ring, ring_has, ring_below, ring.base, (data[0] & 32) != 0, ring.base + (data[1] & 63)};
        bool has_prefer = false;
        const uint32_t at = rb_rereplay_load(&rr, m.mismatch, &has_prefer);
        const uint32_t prefer_tick = m.mismatch && m.mismatch - 1 > ring.base ? m.mismatch - 1 : ring.base;
        if (at < ring.base || at > prefer_tick || (has_prefer && at != prefer_tick)) std::abort();
        // The COMMIT: tick in the load field, against an extension from `last_run_epoch`'s low bits.
        (void)rb_peer_commit_news(v.last_commit_epoch, v.watermark, m.epoch, m.load);
        const RbAbandonView av{(data[0] & 64) != 0, m.target, v.last_run_epoch & 0xFFFFu, (data[0] & 128) != 0, v.load, m.load,
                               (data[1] & 0x80) != 0};
        const RbAbandonAction aa = rb_abandon_decide(&av);
        if (!av.commit && aa != RB_ABANDON_NONE) std::abort();
        if ((aa == RB_ABANDON_FINALIZE || aa == RB_ABANDON_DECIDE) && !(av.hold && !av.from && av.commit >= av.tip)) std::abort();
        if ((aa == RB_ABANDON_DECIDE) != (aa != RB_ABANDON_NONE && av.undecided && !av.from)) std::abort();
        if (aa == RB_ABANDON_HOLD_CLAMP && !(av.hold && av.from && av.commit <= av.tip)) std::abort();
        if (aa == RB_ABANDON_REALIGN && (av.hold || av.commit < av.from || av.commit > av.tip || (av.posted && av.commit >= av.post_tick)))
            std::abort();
        data += 40;
        size -= 40;
    }
    return 0;
}
