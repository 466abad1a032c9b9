// Presentation: the aspect box, settings, skipping unchanged frames, screenshots of the window,
// and the picture at internal scales 2 and 4 against scale 1.
#include <SDL.h>
#include <stb_image.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "render/present/present_backend.h"
#include "tests/render_gl/gl_fixture.h"
#include "tests/support/render/render_scene.h"
#include "tests/support/temp_dir.h"

namespace gl_test {
namespace {

using PresentTest = GlTest;

// box is x, y, width, height. In a 1920 x 1080 window 4:3 keeps the full height: 1080 * 4 / 3 =
// 1440 wide, with (1920 - 1440) / 2 = 240 at each side. In a 1000 x 1000 window it keeps the full
// width: 750 high, with 125 above and below.
struct BoxCase {
    int W, H, f43, num, den;
    int box[4];
};

TEST_F(PresentTest, AspectBox) {
    const BoxCase cases[] = {
        {1920, 1080, 1, 4, 3, {240, 0, 1440, 1080}},
        {1920, 1080, 0, 16, 9, {0, 0, 1920, 1080}},
        {1000, 1000, 1, 4, 3, {0, 125, 1000, 750}},
        {1000, 1000, 0, 0, 0, {0, 125, 1000, 750}},  // a bad aspect is 4:3
    };
    for (const BoxCase& c : cases) {
        gl_renderer_set_display_aspect(c.num, c.den);
        int box[4];
        gl_aspect_box(c.W, c.H, c.f43, box);
        for (int i = 0; i < 4; i++) EXPECT_EQ(box[i], c.box[i]) << c.W << "x" << c.H << " " << i;
    }
    // The aspect is back-end state that outlasts the test, so it goes back to 4:3 for the others.
    gl_renderer_set_display_aspect(4, 3);
}

TEST_F(PresentTest, SettingsAreClamped) {
    float s = 0;
    EXPECT_EQ(gl_renderer_set_scanlines(1, 2.5f), 1);
    EXPECT_EQ(gl_renderer_get_scanlines(&s), 1);
    EXPECT_EQ(s, 1.0f);
    gl_renderer_set_scanlines(0, 0.5f);
    // Blending: the output rate is the host's unless a target is given, never below the source.
    struct Interp {
        double host, target, source;
        int on;
        double out;
    } cases[] = {{144, 0, 59.94, 1, 144}, {60, 60, 120, 1, 120}, {60, 0, 0.5, 0, 0}, {60, 0, 1200, 0, 0}};
    // A target of 60 below a 120 Hz source is raised to 120. Source rates of 0.5 and 1200 are
    // refused: blending stays off and the output rate reads 0.
    for (const Interp& c : cases) {
        gl_renderer_set_interpolation(1, c.host, c.target, c.source, 0);
        // Starts at a value no case expects, so an output that is not written fails.
        int on = -1;
        double out = -1;
        gl_renderer_interpolation_diag(&on, nullptr, nullptr, nullptr, &out, nullptr);
        EXPECT_EQ(on, c.on) << c.source;
        EXPECT_EQ(out, c.out) << c.source;
    }
    gl_renderer_set_interpolation(0, 60, 0, 59.94, 0);
    EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 0);
}

TEST_F(PresentTest, UnchangedFramesAreSkippedUntilInvalidated) {
    Vram v(size_t(1024) * 512, 0);
    gl_bind(v.data());
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    uint64_t skips = 0, swaps = 0;
    // Taking the probe restarts its counts. The present above used up one of the eight forced
    // ones, so of the next ten, seven swap and three are skipped.
    gl_renderer_present_probe_take(nullptr, nullptr, nullptr, nullptr);
    for (int i = 0; i < 10; i++) gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    gl_renderer_present_probe_take(&skips, &swaps, nullptr, nullptr);
    // gl_bind invalidated the presentation: 8 forced presents, then skips.
    EXPECT_EQ(swaps, 7u);
    EXPECT_EQ(skips, 3u);
    // A change inside the displayed area earns one swap; the second present finds nothing new and
    // is skipped.
    gl_backend_get()->fill_rect(100, 100, 4, 4, 0x1F);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    gl_renderer_present_probe_take(&skips, &swaps, nullptr, nullptr);
    EXPECT_EQ(swaps, 1u);
    EXPECT_EQ(skips, 1u);
    EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 320, 240), 0);
    // Invalidating makes the area count as dirty although no pixel in VRAM changed.
    gl_renderer_invalidate_present();
    int forced = 0;
    gl_renderer_present_probe_take(nullptr, nullptr, nullptr, &forced);
    EXPECT_EQ(forced, 8);
    EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 320, 240), 1);
}

// A short CPU frame keeps the scale of a 240-line frame, centred in the box; the record says
// where it went (GL's window rows count from the bottom).
TEST_F(PresentTest, ShortCpuFrameIsCentredAtTheScaleOf240Lines) {
    std::vector<uint32_t> px(320 * 128, 0xFF102030u);
    gl_renderer_present(px.data(), 320, 128, 0, 1, 0);
    GlPresRecord r{};
    ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
    EXPECT_EQ(r.kind, 2);
    EXPECT_EQ(r.dw, 640);
    // 480 / 240 gives a scale of 2, so 128 lines become 256. That leaves (480 - 256) / 2 = 112
    // rows above and below.
    EXPECT_EQ(r.dh, 256);
    EXPECT_EQ(r.dy, 480 - 112 - 256);
    EXPECT_EQ(gl_renderer_present_hold_last(), 1);
    gl_renderer_present_blank();
    ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
    EXPECT_EQ(r.kind, 3);
}

// The screenshot hooks carry no user argument, so the request and its result live here. An empty
// path means nothing is requested; -1 means done has not been called since the test set it.
std::string s_shot;
int s_shot_ok = -1;

// Clearing the path makes a request good for one shot, so when several presents follow, the first
// one is captured.
int take(char* buf, int size) {
    if (s_shot.empty()) return 0;
    std::snprintf(buf, size_t(size), "%s", s_shot.c_str());
    s_shot.clear();
    return 1;
}
void done(int ok) { s_shot_ok = ok; }

// The reference scene presented into the 640 x 480 window at one scale, averaged over 2 x 2
// blocks back to 320 x 240 RGB.
std::vector<float> presented_scene(int scale, const TempDir& dir) {
    // Stays empty on failure, which the caller checks before comparing.
    std::vector<float> out;
    if (!gl_start(scale)) return out;
    Vram v(size_t(1024) * 512, 0);
    gl_bind(v.data());
    kv_test::render::draw_reference_scene(*gl_backend_get(), v.data());
    GlPresentHooks hooks{};
    hooks.shot_take = take;
    hooks.shot_done = done;
    gl_renderer_set_present_hooks(&hooks);
    // With KV_GL_SHOT_DIR set, the pictures go to that directory instead of the temporary one, one
    // file for each scale.
    const std::string path = std::getenv("KV_GL_SHOT_DIR") ? std::string(std::getenv("KV_GL_SHOT_DIR")) + "/scale" + std::to_string(scale) + ".png" : (dir / ("scale" + std::to_string(scale) + ".png")).string();
    s_shot = path;
    s_shot_ok = -1;
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    gl_renderer_set_present_hooks(nullptr);
    // v ends with this function, so the back-end is moved off it before any of the returns below.
    gl_unbind();
    EXPECT_EQ(s_shot_ok, 1);
    int w = 0, h = 0, n = 0;
    uint8_t* px = stbi_load(path.c_str(), &w, &h, &n, 3);
    EXPECT_NE(px, nullptr) << path;
    if (!px) return out;
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    out.assign(320 * 240 * 3, 0.f);
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 320; x++)
            for (int c = 0; c < 3; c++) {
                float s = 0;
                // k walks the 2 x 2 block: k / 2 is the row, k % 2 the column. Output pixel (10,
                // 5) averages window pixels (20, 10) to (21, 11).
                for (int k = 0; k < 4; k++)
                    s += px[(size_t(2 * y + k / 2) * size_t(w) + size_t(2 * x + k % 2)) * 3 + size_t(c)];
                out[(size_t(y) * 320 + size_t(x)) * 3 + size_t(c)] = s / 4.f;
            }
    stbi_image_free(px);
    return out;
}

// 3 x 3 box blur: sampling a busy texture at finer positions picks other texels at every texel
// edge; the blur keeps what must agree (placement, colours, coverage) and drops that.
std::vector<float> blur(const std::vector<float>& in) {
    std::vector<float> out(in.size(), 0.f);
    // An empty input gives an empty output, so a failed presented_scene still shows after the
    // blur.
    if (in.size() != size_t(320) * 240 * 3) return out;
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 320; x++)
            for (int c = 0; c < 3; c++) {
                float s = 0;
                int n = 0;
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++) {
                        const int xx = x + dx, yy = y + dy;
                        // Neighbours outside the picture are left out and not counted: a corner
                        // averages 4 pixels, an edge 6, the interior 9. The centre is always
                        // inside, so n is never 0.
                        if (xx < 0 || yy < 0 || xx >= 320 || yy >= 240) continue;
                        s += in[(size_t(yy) * 320 + size_t(xx)) * 3 + size_t(c)];
                        n++;
                    }
                out[(size_t(y) * 320 + size_t(x)) * 3 + size_t(c)] = s / float(n);
            }
    return out;
}

// Host 120 Hz from a 60 Hz guest: two blended presents a guest frame, the first half-way
// between the previous and the new frame. The linear blend mixes every pixel; the
// motion-adaptive one cuts over where the two frames differ strongly and mixes where they
// differ a little.
TEST_F(PresentTest, FrameBlendingMixesThePreviousAndTheNewFrame) {
    struct Case {
        const char* name;
        int mode;
        uint16_t before, after;
        int r, g, b;  // the first present's centre pixel
    };
    // Colours are 15-bit with red in the low five bits, so 31 is full red and 31 << 10 full blue.
    // A level of 31 reads back as 31 * 8 = 248, and half-way to 0 is 124. Red 31 and 29 are 248
    // and 232, whose middle is 240.
    const Case cases[] = {
        {"linear, red to blue", 0, 31, 31 << 10, 124, 0, 124},
        {"motion-adaptive, red to blue: cut over", 1, 31, 31 << 10, 0, 0, 248},
        {"motion-adaptive, two red steps: mixed", 1, 31, 29, 240, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Vram v(size_t(1024) * 512, 0);
        gl_bind(v.data());
        gl_renderer_set_interpolation(1, 120, 0, 60, c.mode);
        EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 1);
        const GpuBackendOps& b = *gl_backend_get();
        b.fill_rect(0, 0, 320, 240, c.before);
        // Gives the blend its previous frame. The hooks are not set yet, so the screenshot cannot
        // come from this present.
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        b.fill_rect(0, 0, 320, 240, c.after);
        GlPresentHooks hooks{};
        hooks.shot_take = take;
        hooks.shot_done = done;
        // One request for a call that presents twice: take hands the path to the first present,
        // the half-way mix, and has nothing left for the second.
        gl_renderer_set_present_hooks(&hooks);
        s_shot = (dir / "blend.png").string();
        s_shot_ok = -1;
        // The total is also the index the next record will get, so pres_get(before) below is the
        // first of the two blended presents.
        const uint64_t before = gl_renderer_pres_total();
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        gl_renderer_set_present_hooks(nullptr);
        int history = 0;
        gl_renderer_interpolation_diag(nullptr, nullptr, &history, nullptr, nullptr, nullptr);
        // Both the previous and the new frame are held, which a blend needs.
        EXPECT_EQ(history, 2);
        EXPECT_EQ(gl_renderer_pres_total() - before, 2u);
        GlPresRecord r{};
        ASSERT_EQ(gl_renderer_pres_get(before, &r), 1);
        EXPECT_EQ(r.kind, 4);
        ASSERT_EQ(s_shot_ok, 1);
        int w = 0, h = 0, n = 0;
        uint8_t* px = stbi_load((dir / "blend.png").c_str(), &w, &h, &n, 3);
        ASSERT_NE(px, nullptr);
        const uint8_t* p = px + (size_t(h / 2) * size_t(w) + size_t(w / 2)) * 3;
        // A tolerance of 2 leaves room for rounding in the blend.
        EXPECT_NEAR(p[0], c.r, 2);
        EXPECT_NEAR(p[1], c.g, 2);
        EXPECT_NEAR(p[2], c.b, 2);
        stbi_image_free(px);
        // Turned off before the next case, so its first frame is not mixed with this case's last
        // one through settings left behind.
        gl_renderer_set_interpolation(0, 60, 0, 60, 0);
        gl_unbind();
    }
}

// A mod's bezel artwork fills the window around the 4:3 picture when the window is wider than
// the picture; the picture covers its box. A window of the picture's shape shows no bezel.
TEST_F(PresentTest, TheBezelSurroundsThePicture) {
    // The fixture keeps its window to itself; the current context leads back to it.
    SDL_Window* win = SDL_GL_GetCurrentWindow();
    ASSERT_NE(win, nullptr);
    const std::vector<uint8_t> green = [] {
        std::vector<uint8_t> px(size_t(16) * 16 * 4, 0);
        // Four bytes a pixel: bytes 1 and 3 make it opaque green, a colour the blue picture cannot
        // produce.
        for (size_t i = 0; i < px.size(); i += 4) px[i + 1] = px[i + 3] = 255;
        return px;
    }();
    ASSERT_EQ(gl_renderer_set_bezel(green.data(), 16, 16), 1);
    EXPECT_EQ(gl_renderer_has_bezel(), 1);
    struct Case {
        int w, h;
        bool bezel;  // at the window's left edge, half-way down
    };
    // At 800 x 480 the 4:3 picture is 640 wide and leaves (800 - 640) / 2 = 80 columns at each
    // side. At 640 x 480 it fills the window, so the same edge sample lands on the picture.
    for (const Case c : {Case{800, 480, true}, Case{640, 480, false}}) {
        SCOPED_TRACE(c.w);
        SDL_SetWindowSize(win, c.w, c.h);
        TempDir dir;
        Vram v(size_t(1024) * 512, 0);
        gl_bind(v.data());
        gl_backend_get()->fill_rect(0, 0, 320, 240, 31 << 10);  // blue
        GlPresentHooks hooks{};
        hooks.shot_take = take;
        hooks.shot_done = done;
        gl_renderer_set_present_hooks(&hooks);
        s_shot = (dir / "bezel.png").string();
        s_shot_ok = -1;
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        gl_renderer_set_present_hooks(nullptr);
        gl_unbind();
        ASSERT_EQ(s_shot_ok, 1);
        int w = 0, h = 0, n = 0;
        uint8_t* px = stbi_load((dir / "bezel.png").c_str(), &w, &h, &n, 3);
        ASSERT_NE(px, nullptr);
        // Confirms that the shot has the new window size, since the sample positions below are
        // computed from it.
        ASSERT_EQ(w, c.w);
        // Column 2 lies well inside the 80-column bar without touching the window's very edge.
        const uint8_t* edge = px + (size_t(h / 2) * size_t(w) + 2) * 3;
        const uint8_t* centre = px + (size_t(h / 2) * size_t(w) + size_t(w / 2)) * 3;
        // One comparison serves both cases: pure green is required with the wide window and
        // forbidden with the other.
        EXPECT_EQ(edge[1] == 255 && edge[0] == 0 && edge[2] == 0, c.bezel);
        EXPECT_EQ(centre[2], 248) << "the picture";
        EXPECT_EQ(centre[1], 0);
        stbi_image_free(px);
    }
    // The window and the bezel are shared with the other tests, several of which count on 640 x
    // 480 and no artwork.
    SDL_SetWindowSize(win, 640, 480);
    gl_renderer_set_bezel(nullptr, 0, 0);
    EXPECT_EQ(gl_renderer_has_bezel(), 0);
}

// Through the presentation table the host hands in: its on-screen message image lands over
// the frame's top-left corner, and only there, before the swap (the screenshot holds it).
TEST_F(PresentTest, TheHostsOnScreenMessageIsDrawnThroughTheTable) {
    SDL_Window* win = SDL_GL_GetCurrentWindow();
    ASSERT_NE(win, nullptr);
    // The table has to make its own context, so the fixture's goes first. This also clears the
    // fixture's flags, so the next gl_start builds a new context after the table has shut this one
    // down.
    gl_stop();
    // Static so that the lambda below can count without a capture. It is set again on the next
    // line because a static is initialised only once, even if the test is repeated.
    static int s_done = 0;
    s_done = 0;
    PresentHostServices host{};
    host.shot_take = [](char* buf, size_t size) { return take(buf, int(size)); };
    host.shot_done = done;
    host.osd_image = [](int* w, int* h) -> const uint32_t* {
        // Static because the caller reads the pixels after the lambda has returned.
        static const std::vector<uint32_t> white(size_t(40) * 16, 0xFFFFFFFFu);
        *w = 40, *h = 16;
        return white.data();
    };
    host.osd_present_done = [] { ++s_done; };
    const PresentBackendOps* ops = gl_present_ops();
    ASSERT_NE(ops, nullptr);
    ASSERT_EQ(ops->init_context(win, 0, &host), 1);
    Vram v(size_t(1024) * 512, 0);
    gl_bind(v.data());
    gl_renderer_set_interpolation(0, 60, 0, 60, 0);
    TempDir dir;
    s_shot = (dir / "osd.png").string();
    s_shot_ok = -1;
    // Black all over, so any bright pixel in the shot belongs to the message.
    const std::vector<uint32_t> black(size_t(320) * 240, 0xFF000000u);
    ops->present_cpu(black.data(), 320, 240, 0, 1);
    gl_unbind();
    ops->shutdown();
    gl_stop();
    EXPECT_EQ(s_shot_ok, 1);
    EXPECT_GE(s_done, 1);
    int w = 0, h = 0, n = 0;
    uint8_t* px = stbi_load((dir / "osd.png").string().c_str(), &w, &h, &n, 3);
    ASSERT_NE(px, nullptr);
    size_t lit_inside = 0, lit_outside = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // The message is white on black, so the red channel alone tells them apart.
            const bool lit = px[(size_t(y) * size_t(w) + size_t(x)) * 3] > 128;
            // The 40 x 16 image sits 8 pixels in from the left and the top, unscaled: columns 8 to
            // 47, rows 8 to 23, 640 pixels in all.
            const bool inside = x >= 8 && x < 48 && y >= 8 && y < 24;
            (inside ? lit_inside : lit_outside) += lit;
        }
    stbi_image_free(px);
    EXPECT_EQ(lit_inside, size_t(40) * 16);
    EXPECT_EQ(lit_outside, 0u);
}

TEST_F(PresentTest, HigherScalesAgreeWithScale1Downsampled) {
    TempDir dir;
    // Scale 1 goes through the same averaging and blur as the higher scales, so what remains is
    // the difference made by the scale.
    const std::vector<float> one = blur(presented_scene(1, dir));
    ASSERT_FALSE(one.empty());
    for (int scale : {2, 4}) {
        const std::vector<float> hi = blur(presented_scene(scale, dir));
        ASSERT_FALSE(hi.empty());
        double sum = 0;
        int far = 0;
        // Steps by whole pixels; each counts with the largest difference among its three channels,
        // so an error in one colour is not averaged away.
        for (size_t i = 0; i < one.size(); i += 3) {
            float m = 0;
            for (int c = 0; c < 3; c++) m = std::max(m, std::fabs(one[i + size_t(c)] - hi[i + size_t(c)]));
            sum += m;
            far += m > 48.f;
        }
        const double mean = sum / double(one.size() / 3);
        std::printf("scale %d: mean largest channel difference %.2f of 255, %d of %zu pixels differ by more than 48\n",
                    scale, mean, far, one.size() / 3);
        EXPECT_LT(mean, 6.0) << scale;
        // At most 2 percent of the picture may be far off: 76,800 / 50 = 1536 is the first count
        // that fails.
        EXPECT_LT(far, int(one.size() / 3 / 50)) << scale;
    }
    ASSERT_TRUE(gl_start(1));
}

}  // namespace
}  // namespace gl_test
