// At internal scale 1 the OpenGL back-end's VRAM, read back from the GPU copy, equals the
// software renderer's VRAM for the same operations.
//
// Where they may differ, and why (each case below says which of these it allows):
// - Texel bit 15: the OpenGL back-end stores a texel's bit 15 in the drawn pixel (as the console
//   does); the software renderer never does. Cases with such texels compare the colour bits only.
// - Rasterisation: triangles take the software renderer's span walk and agree exactly; lines and
//   filtered or scaled sprites are sampled at the pixel centre moved by the pixel-grid shift
//   and can land a pixel or one colour step apart. Those are measured on the reference scene.
#include <algorithm>
#include <iterator>
#include <string>

#include "tests/render_gl/gl_fixture.h"
#include "tests/support/render/agreement_cases.h"
#include "tests/support/render/render_scene.h"
#include "tests/support/render/vram_compare.h"

namespace gl_test {
namespace {

using AgreementTest = GlTest;

TEST_F(AgreementTest, CaseTableAtScale1) {
    for (const kv_test::render::AgreementCase& c : kv_test::render::agreement_cases()) {
        SCOPED_TRACE(c.name);
        const Pair p = run_both(c.draw);
        const Diff d = diff(p.sw, p.gl, c.mask);
        EXPECT_EQ(d.count, 0) << d.first;
    }
}

// The scene has every primitive kind: its lines and sprites land one step apart in places
// (see the top of this file); larger differences are confined to a few edge pixels.
TEST_F(AgreementTest, ReferenceSceneAtScale1) {
    const Pair p = run_both(kv_test::render::draw_reference_scene);
    const auto [one, more] = kv_test::render::step_counts(p.sw, p.gl, 320, 240);
    std::printf("reference scene: %d pixels one step apart, %d further apart (of %d)\n", one, more, 320 * 240);
    EXPECT_LE(one, 1000);
    EXPECT_LE(more, 260);
}

// Each triangle kind alone, 48 overlapping triangles over the 76,800 pixels of the display
// area: triangles take the software renderer's span walk (pixels, shading steps, texture
// coordinates and texel choice) and agree exactly.
TEST_F(AgreementTest, TriangleKindsAtScale1) {
    struct Bound {
        const char* name;
        int one, more;
    };
    static const Bound kBounds[] = {
        {"flat triangles", 0, 0},
        {"gouraud triangles", 0, 0},
        {"textured triangles", 0, 0},
        {"shaded textured triangles", 0, 0},
        {"bilinear textured triangles", 0, 0},
        {"perspective textured triangles", 0, 0},
    };
    for (const kv_test::render::KindScene& k : kv_test::render::triangle_kind_scenes()) {
        SCOPED_TRACE(k.name);
        const Pair p = run_both([&](const GpuBackendOps& b, uint16_t*) { k.draw(b); });
        const auto [one, more] = kv_test::render::step_counts(p.sw, p.gl, 320, 240);
        std::printf("%s: %d pixels one step apart, %d further apart\n", k.name, one, more);
        const Bound* b = std::find_if(std::begin(kBounds), std::end(kBounds),
                                      [&](const Bound& x) { return std::string(x.name) == k.name; });
        ASSERT_NE(b, std::end(kBounds));
        EXPECT_LE(one, b->one);
        EXPECT_LE(more, b->more);
    }
}

}  // namespace
}  // namespace gl_test
