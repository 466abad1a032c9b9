// A peer's BEGIN messages reach the follower's decision as they arrive: any epoch, ticks, seat
// and flags, against any local episode. A join or a yield needs the load tick's snapshot, a
// busy peer never joins, and a repeat of the running epoch is never acted on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_bytes.h"
#include "netplay/rollback/rb_proto.h"

using kv::fuzz::u32;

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
        const RbFollowDecision d = rb_follow_decide(&v, &m);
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
        data += 40;
        size -= 40;
    }
    return 0;
}
