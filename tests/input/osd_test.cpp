// On-screen messages, status line and volume bar: timing, images, and where they land in
// the presented frame (pixel probes on a frame buffer and on an SDL software renderer).
#include <cstring>
#include <vector>

#include "host/input/osd.h"
#include "savestate/savestate_services.h"
#include "tests/input/input_fixture.h"

namespace input_test {
namespace {

constexpr uint32_t kBg = 0xFF202020u, kWhite = 0xFFFFFFFFu, kFrameGrey = 0xFFE0E0E0u, kGame = 0xFF0000FFu;

struct Frame {
    int w, h;
    std::vector<uint32_t> px;
    Frame(int w_, int h_) : w(w_), h(h_), px(size_t(w_) * size_t(h_), kGame) {}
    uint32_t at(int x, int y) const { return px[size_t(y) * size_t(w) + size_t(x)]; }
    void composite() { host_osd_composite(px.data(), w, h, w); }
};

using OsdTest = InputTest;

// Every character of the program's own messages has its glyph: one glyph per character,
// never a question mark for each byte of a multi-byte one.
TEST_F(OsdTest, FontCoversTheProgramsMessages) {
    for (const char* text : {"Rewind is off \xE2\x80\x94 set [video] rewind in settings.toml", "Saved slot 2",
                             "Game 60 FPS  1.00x", "Fast forward: 4x (locked)", "Loading\xE2\x80\xA6",
                             "2\xE2\x80\x93" "3"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(host_osd_font_covers(text), 1);
    }
    EXPECT_EQ(host_osd_font_covers("caf\xC3\xA9"), 0);
    EXPECT_EQ(host_osd_font_covers("\xFF"), 0);

    // The em dash is one glyph: "a\u2014b" is three characters wide, and not a question mark.
    const uint32_t* px;
    int w = 0, h = 0;
    host_osd_push("a\xE2\x80\x94" "b", 0);
    ASSERT_EQ(host_osd_image(&px, &w, &h), 1);
    EXPECT_EQ(w, 16 * 3 + 8);
    std::vector<uint32_t> dash(px, px + size_t(w) * size_t(h));
    host_osd_push("a?b", 0);
    ASSERT_EQ(host_osd_image(&px, &w, &h), 1);
    EXPECT_NE(std::vector<uint32_t>(px, px + size_t(w) * size_t(h)), dash);

    // A cut never ends inside a character: 62 letters and a dash keep only the letters.
    const std::string long_text = std::string(62, 'M') + "\xE2\x80\x94";
    host_osd_push(long_text.c_str(), 0);
    ASSERT_EQ(host_osd_image(&px, &w, &h), 1);
    EXPECT_EQ(w, 16 * 62 + 8);
}

TEST_F(OsdTest, MessageTextIsCutAndTimed) {
    const std::string seventy(70, 'M');
    host_osd_push(seventy.c_str(), 0);
    const uint32_t* px;
    int w = 0, h = 0;
    ASSERT_EQ(host_osd_image(&px, &w, &h), 1);
    EXPECT_EQ(w, 16 * 63 + 8);
    EXPECT_EQ(h, 24);
    g_now += 1999;
    EXPECT_EQ(host_osd_needs_present(), 1);
    g_now += 1;
    EXPECT_EQ(host_osd_image(&px, &w, &h), 0) << "2000 ms for a duration of 0";
    EXPECT_EQ(px, nullptr);
    EXPECT_EQ(w, 0);

    host_osd_push("", 500);
    host_osd_push(nullptr, 500);
    EXPECT_EQ(host_osd_image(&px, &w, &h), 0) << "empty text changes nothing";
}

TEST_F(OsdTest, GlyphsAreDrawnDoubleSize) {
    host_osd_push("A!", 1000);
    const uint32_t* px;
    int w = 0, h = 0;
    ASSERT_EQ(host_osd_image(&px, &w, &h), 1);
    ASSERT_EQ(w, 40);
    auto at = [&](int x, int y) { return px[y * w + x]; };
    // 'A' row 0 is 0x0C: pixels 2 and 3 of the glyph, each two wide, from (4, 4).
    EXPECT_EQ(at(4 + 2 * 2, 4), kWhite);
    EXPECT_EQ(at(4 + 2 * 3 + 1, 5), kWhite);
    EXPECT_EQ(at(4 + 2 * 1, 4), kBg);
    EXPECT_EQ(at(4 + 2 * 4, 4), kBg);
    // Row 7 of 'A' is empty; '!' starts 16 pixels on with 0x18 (pixels 3, 4).
    EXPECT_EQ(at(4 + 2 * 2, 4 + 14), kBg);
    EXPECT_EQ(at(20 + 2 * 3, 4), kWhite);
    EXPECT_EQ(at(0, 0), kBg);
    // A byte outside printable ASCII draws '?'.
    host_osd_push("\x01", 1000);
    ASSERT_EQ(host_osd_image(&px, &w, &h), 1);
    EXPECT_EQ(px[4 * w + 4 + 2 * 1], kWhite) << "'?' row 0 is 0x1E";
}

TEST_F(OsdTest, StatusLineUnderMessages) {
    host_osd_set_status("60 FPS");
    const uint32_t* px;
    int w = 0, h = 0;
    ASSERT_EQ(host_osd_image(&px, &w, &h), 1);
    EXPECT_EQ(w, 16 * 6 + 8);
    host_osd_push("Saved", 300);
    ASSERT_EQ(host_osd_image(&px, &w, &h), 1);
    EXPECT_EQ(w, 16 * 5 + 8) << "a message is shown over the status line";
    g_now += 300;
    ASSERT_EQ(host_osd_image(&px, &w, &h), 1);
    EXPECT_EQ(w, 16 * 6 + 8) << "then the status line again";
    host_osd_set_status("59 FPS!");
    ASSERT_EQ(host_osd_image(&px, &w, &h), 1);
    EXPECT_EQ(w, 16 * 7 + 8);
    host_osd_set_status(nullptr);
    EXPECT_EQ(host_osd_image(&px, &w, &h), 0);
    EXPECT_EQ(host_osd_needs_present(), 1) << "one more frame to remove it";
    host_osd_present_done();
    EXPECT_EQ(host_osd_needs_present(), 0);
}

TEST_F(OsdTest, VolumeBarImageAndSteps) {
    struct Case {
        int percent, rows;
    } cases[] = {{100, 232}, {1, 2}, {0, 0}, {50, 116}};
    for (const Case& c : cases) {
        host_osd_show_volume(c.percent, 0);
        const uint32_t* px;
        int w = 0, h = 0;
        ASSERT_EQ(host_osd_volume_image(&px, &w, &h), 1);
        ASSERT_EQ(w, 32);
        ASSERT_EQ(h, 240);
        int filled = 0;
        for (int y = 4; y < 236; ++y) filled += px[y * 32 + 16] == kWhite;
        EXPECT_EQ(filled, c.rows) << c.percent;
        if (c.rows) {
            EXPECT_EQ(px[235 * 32 + 4], kWhite) << "filled from the bottom";
        }
        EXPECT_EQ(px[0], kFrameGrey);
        EXPECT_EQ(px[120 * 32 + 31], kFrameGrey);
    }
    host_volume_set(3);
    host_volume_adjust(-5);
    EXPECT_EQ(host_volume_get(), 0);
    host_volume_set(98);
    host_volume_adjust(5);
    EXPECT_EQ(host_volume_get(), 100);
    host_volume_set(250);
    EXPECT_EQ(host_volume_get(), 100);
}

TEST_F(OsdTest, LastOverlayNeedsOneMorePresent) {
    EXPECT_EQ(host_osd_needs_present(), 0);
    host_osd_show_volume(40, 100);
    EXPECT_EQ(host_osd_needs_present(), 1);
    g_now += 100;
    EXPECT_EQ(host_osd_needs_present(), 1) << "the frame that clears the bar";
    EXPECT_EQ(host_osd_needs_present(), 1);
    host_osd_present_done();
    EXPECT_EQ(host_osd_needs_present(), 0);
}

// On a 1920 x 1080 output the scale is 2: the message at (16, 16) twice as large, the bar
// at x = 1920 - 16 - 64, centred vertically.
TEST_F(OsdTest, CompositingPlacesAndScales) {
    host_osd_push("A", 1000);
    host_osd_show_volume(100, 1000);
    Frame f(1920, 1080);
    f.composite();
    EXPECT_EQ(f.at(15, 16), kGame);
    EXPECT_EQ(f.at(16, 16), kBg);
    EXPECT_EQ(f.at(16 + 2 * 24 - 1, 16 + 2 * 24 - 1), kBg) << "24 x 24 image doubled";
    EXPECT_EQ(f.at(16 + 2 * 24, 16), kGame);
    // Glyph pixel (2, 0) of 'A' covers image pixels (8..9, 4..5), here (32..35, 24..27).
    EXPECT_EQ(f.at(16 + 16, 16 + 8), kWhite);
    EXPECT_EQ(f.at(16 + 19, 16 + 11), kWhite);
    EXPECT_EQ(f.at(16 + 15, 16 + 8), kBg);
    const int bx = 1920 - 16 - 64, by = (1080 - 480) / 2;
    EXPECT_EQ(f.at(bx - 1, by + 10), kGame);
    EXPECT_EQ(f.at(bx, by), kFrameGrey);
    EXPECT_EQ(f.at(bx + 63, by + 479), kFrameGrey);
    EXPECT_EQ(f.at(bx + 32, by + 240), kWhite);
    EXPECT_EQ(f.at(bx + 64, by), kGame);

    Frame small(320, 200);  // too low for the bar: it goes to the margin
    small.composite();
    EXPECT_EQ(small.at(320 - 8 - 32, 8), kFrameGrey);
    EXPECT_EQ(small.at(8, 8), kBg);
}

uint32_t s_menu[4] = {0x80FFFFFFu, 0x80FFFFFFu, 0x80FFFFFFu, 0x80FFFFFFu};
int menu_image(const uint32_t** px, int* w, int* h) {
    *px = s_menu;
    *w = 2;
    *h = 2;
    return 1;
}

TEST_F(OsdTest, SaveStateMenuBlendsOverTheWholeOutput) {
    host_osd_set_overlay_sources(OsdOverlaySources{nullptr, nullptr, nullptr, menu_image, nullptr});
    Frame f(64, 48);
    f.composite();
    // Half-transparent white over pure blue.
    EXPECT_EQ(f.at(0, 0), 0xFF8080FFu);
    EXPECT_EQ(f.at(63, 47), 0xFF8080FFu);
}

TEST_F(OsdTest, SdlSoftwareRendererPath) {
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, 960, 480, 32, SDL_PIXELFORMAT_ARGB8888);
    ASSERT_NE(surface, nullptr);
    SDL_Renderer* r = SDL_CreateSoftwareRenderer(surface);
    ASSERT_NE(r, nullptr) << SDL_GetError();
    SDL_SetRenderDrawColor(r, 0, 0, 255, 255);
    SDL_RenderClear(r);
    host_osd_push("A", 1000);
    host_osd_show_volume(100, 1000);
    host_osd_draw_sdl(r);
    SDL_RenderPresent(r);
    auto at = [&](int x, int y) { return static_cast<uint32_t*>(surface->pixels)[y * surface->pitch / 4 + x]; };
    EXPECT_EQ(at(7, 8), kGame);
    EXPECT_EQ(at(8, 8), kBg);
    EXPECT_EQ(at(8 + 8, 8 + 4), kWhite);
    EXPECT_EQ(at(960 - 8 - 32, 120), kFrameGrey);
    EXPECT_EQ(at(960 - 8 - 33, 200), kGame);
    // A second frame reuses the textures.
    host_osd_draw_sdl(r);
    host_osd_release_textures();
    SDL_DestroyRenderer(r);
    SDL_FreeSurface(surface);
}

}  // namespace
}  // namespace input_test
