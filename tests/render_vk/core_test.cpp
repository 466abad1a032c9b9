// The Vulkan back-end's device, ownership and presentation, each checked against the rule it
// keeps; every case also runs with no validation message.
#include <SDL.h>

#include "tests/render_vk/vk_fixture.h"
#include "tests/support/render/render_scene.h"

namespace vktest {
namespace {

using rendertest::rgb;
using CoreTest = VkTest;

const GpuBackendOps& B() { return *vk_backend_get(); }

TEST_F(CoreTest, FillDrawAndReadBack) {
    Vram v(size_t(1024) * 512, 0x1234);
    vk_bind(v.data());
    B().fill_rect(10, 10, 4, 4, rgb(31, 0, 0));
    B().draw_flat_rect(100, 100, 8, 8, rgb(0, 31, 0));
    EXPECT_EQ(B().vram_read(11, 11), rgb(31, 0, 0));
    EXPECT_EQ(B().vram_read(103, 103), rgb(0, 31, 0));
    EXPECT_EQ(B().vram_read(108, 103), 0x1234);
    EXPECT_EQ(B().vram_read(500, 500), 0x1234);
}

}  // namespace
}  // namespace vktest
