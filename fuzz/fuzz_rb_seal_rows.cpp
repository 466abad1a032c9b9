// A peer's seal rows reach the episode controller as they arrive: any epoch, base, target,
// seat, start row and count, between extensions of the target. The sealed span must stay
// within the table, the target must stay the last sealed tick, and a predicted row must
// never replace a real one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_bytes.h"
#include "netplay/rollback/rnet_rb.h"

namespace {

bool row(void*, uint32_t seat, uint32_t tick, RbeInputFrame* out) {
    out->tick = tick;
    out->buttons = uint16_t(seat * 0x1111u ^ tick);
    out->present = 1;
    out->predicted = (tick + seat) % 3 == 0 ? 1 : 0;
    return (tick + seat) % 7 != 0;
}
int ok(void*, uint32_t) { return 1; }
int step(void*) { return 1; }

using kv::fuzz::u32;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12) return 0;
    RNetRbHost host{};
    host.load_state = ok;
    host.advance_sim = step;
    host.get_input_row = row;
    const RNetRbConfig cfg{data[0] % 3u, 2, data[1], data[2] % 10u, 24, 0, 24};
    RNetRb* rb = rnet_rb_create(&cfg, &host);
    if (!rb) return 0;
    const uint32_t base = u32(data + 4), span = u32(data + 8) % 200;
    const RNetRbEpisodeParams p{77, base + 1, base, base + span, 1, 1, 0, 0, 0};
    rnet_rb_begin_episode(rb, &p);
    rnet_rb_seal_inputs(rb, base, base + span);
    RbeInputFrame rows[64];
    for (size_t at = 12; at + 16 <= size; at += 16) {
        const uint8_t* m = data + at;
        const uint32_t target = rnet_rb_get_target_tick(rb) + m[1] % 80u;
        const uint32_t seat = m[2] % 10u, start = m[3] % 140u, count = m[4] % 65u;
        for (uint32_t i = 0; i < count; ++i) {
            rows[i] = RbeInputFrame{};
            rows[i].tick = base + start + i;
            rows[i].buttons = uint16_t(m[5] + i);
            rows[i].present = (m[6] >> (i % 8)) & 1;
            rows[i].predicted = (m[7] >> (i % 8)) & 1;
        }
        RbeInputFrame before{};
        const uint32_t probe = base + start;
        const int had = rnet_rb_get_sealed_frame(rb, seat, probe, &before);
        switch (m[0] % 4) {
        case 0: rnet_rb_apply_peer_seal_rows(rb, m[8] & 1 ? 77 : u32(m + 8), base, target, seat, start, rows, count); break;
        case 1: rnet_rb_extend_target(rb, target); break;
        case 2: rnet_rb_resign_slot_range(rb, seat, probe, probe + count); break;
        default: rnet_rb_set_phase(rb, m[9] % 8u); break;
        }
        if (rnet_rb_get_seal_span(rb) > 128) std::abort();
        if (rnet_rb_inputs_sealed(rb) && rnet_rb_get_target_tick(rb) != base + rnet_rb_get_seal_span(rb) - 1) std::abort();
        RbeInputFrame after{};
        if (m[0] % 4 == 0 && had && !before.predicted && rnet_rb_get_sealed_frame(rb, seat, probe, &after) &&
            after.predicted)
            std::abort();
    }
    rnet_rb_destroy(rb);
    return 0;
}
