// A reference scene with every primitive kind and pixel rule, scanned out at scale 1 and 2 and
// compared pixel for pixel with the golden PNGs in tests/render_sw/golden.
//
// The goldens were made by this renderer and checked by eye. To remake them after a deliberate
// change of the drawing rules, run
//   KV_UPDATE_GOLDEN=1 build/bin/test_render_sw --gtest_filter='GoldenTest.*'
// look at the new PNGs and commit them.
#include <stb_image.h>
#include <stb_image_write.h>

#include <cstdlib>
#include <string>

#include "tests/render_sw/sw_fixture.h"
#include "tests/support/render/render_scene.h"

namespace sw_test {
namespace {

std::string golden_path(const char* name) {
    return std::string(KV_SOURCE_DIR) + "/tests/render_sw/golden/" + name;
}

void check_golden(const std::vector<uint32_t>& argb, int w, int h, const char* name) {
    std::vector<uint8_t> rgb8(size_t(w) * size_t(h) * 3);
    for (size_t i = 0; i < argb.size(); i++) {
        rgb8[i * 3] = uint8_t(argb[i] >> 16);
        rgb8[i * 3 + 1] = uint8_t(argb[i] >> 8);
        rgb8[i * 3 + 2] = uint8_t(argb[i]);
    }
    const std::string path = golden_path(name);
    const char* update = std::getenv("KV_UPDATE_GOLDEN");
    if (update && update[0] == '1') {
        ASSERT_NE(stbi_write_png(path.c_str(), w, h, 3, rgb8.data(), w * 3), 0) << path;
        return;
    }
    int gw = 0, gh = 0, gc = 0;
    uint8_t* g = stbi_load(path.c_str(), &gw, &gh, &gc, 3);
    ASSERT_NE(g, nullptr) << "cannot read " << path;
    ASSERT_EQ(gw, w);
    ASSERT_EQ(gh, h);
    int differ = 0, first = -1;
    for (size_t i = 0; i < rgb8.size(); i++)
        if (rgb8[i] != g[i]) {
            differ++;
            if (first < 0) first = int(i / 3);
        }
    stbi_image_free(g);
    EXPECT_EQ(differ, 0) << name << ": first difference at (" << first % w << ", " << first / w << ")";
}

using GoldenTest = SwTest;

TEST_F(GoldenTest, ReferenceSceneAtScale1) {
    kv_test::render::draw_reference_scene(SW_BACKEND, vram.data());
    std::vector<uint32_t> out(320 * 240);
    ASSERT_EQ(SW_BACKEND.render_display(out.data(), 320 * 4, 0, 0, 320, 240), 320 * 240);
    check_golden(out, 320, 240, "scene_1x.png");
}

TEST_F(GoldenTest, ReferenceSceneAtScale2) {
    SW_BACKEND.set_scale(2);
    kv_test::render::draw_reference_scene(SW_BACKEND, vram.data());
    std::vector<uint32_t> out(640 * 480);
    ASSERT_EQ(SW_BACKEND.render_display_hires(out.data(), 640 * 4, 0, 0, 320, 240), 640 * 480);
    check_golden(out, 640, 480, "scene_2x.png");
}

}  // namespace
}  // namespace sw_test
