// Wild arguments through every drawing slot: nothing is written outside VRAM (guard rows on
// both sides stay intact) and nothing crashes, at scale 2 with a wide surface.
#include "tests/render_sw/sw_fixture.h"
#include "tests/support/render/render_scene.h"

namespace sw_test {
namespace {

TEST(SwRobustnessTest, RandomPrimitivesStayInsideVram) {
    constexpr size_t kGuard = 4096;
    std::vector<uint16_t> mem(kGuard + 1024 * 512 + kGuard, 0xABCD);
    uint16_t* vram = mem.data() + kGuard;
    std::fill(vram, vram + 1024 * 512, 0);
    SW_BACKEND.set_scale(2);
    SW_BACKEND.init(vram);
    SW_BACKEND.wide_configure(432, 24);
    SW_BACKEND.wide_set_target(0);

    kv_test::render::draw_random_operations(SW_BACKEND, 2000, 99);
    for (size_t i = 0; i < kGuard; i++) {
        ASSERT_EQ(mem[i], 0xABCD) << "before VRAM at " << i;
        ASSERT_EQ(mem[kGuard + 1024 * 512 + i], 0xABCD) << "after VRAM at " << i;
    }
    SW_BACKEND.wide_configure(0, 0);
    SW_BACKEND.set_scale(1);
    SW_BACKEND.init(nullptr);
}

}  // namespace
}  // namespace sw_test
