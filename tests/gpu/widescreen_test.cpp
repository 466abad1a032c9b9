// The widescreen layer behind the recording back-end: modes and projection arithmetic, the
// guest-code hooks, packet tags and the primitive transforms, and the ordering-table prepass
// with the guest RAM it walks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/debug_tap.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"
#include "runtime/gpu/gpu_ws.h"
#include "tests/gpu/gpu_fixture.h"

namespace gpu_test {
namespace {

struct Ws : GpuTest {
    void SetUp() override {
        GpuTest::SetUp();
        gpu_ws_reset();
        s_frame_count = 100;
        std::memset(memory_get_ram_ptr(), 0, PSX_RAM_SIZE);
        display(320);
        gp0({0xE3000000u, 0xE4000000u | (511u << 10) | 1023u});
        clear_calls();
    }
    void TearDown() override {
        gpu_ws_reset();
        s_frame_count = 0;
        GpuTest::TearDown();
    }
    // The recorded calls cleared; the frame counter (which the reset also clears) kept.
    static void clear_calls() {
        const uint64_t f = s_frame_count;
        kv_test::fake::reset();
        s_frame_count = f;
    }
    static void display(int width) { gpu_write_gp1(width == 256 ? 0x08000000u : 0x08000001u); }
    static void poke(uint32_t addr, uint32_t v) { std::memcpy(memory_get_ram_ptr() + (addr & 0x1FFFFC), &v, 4); }
    // A 16:9 squash in gameplay, or native wide with the given aspect.
    static void squash169() {
        gpu_ws_set_full_2d(1);
        gpu_ws_configure(16, 9, 0, 0, 1);
    }
    static void native(int num, int den) {
        gpu_ws_set_full_2d(1);
        gpu_ws_configure(num, den, 0, 0, 2);
    }
    // A flat 16x16 rectangle command sent from guest address `src` at x.
    static void rect16_from(uint32_t src, int32_t x) {
        gpu_set_gp0_source(src);
        gp0({0x78FFFFFFu, xy(x, 10)});
    }
};

TEST_F(Ws, ProjectionArithmeticByAspect) {
    const struct {
        int num, den, mode, width;
        int xnum, xden, margin, offset, present_w;
    } cases[] = {
        {4, 3, 1, 320, 1, 1, 0, 0, 320},       // exactly 4:3: nothing changes
        {8, 6, 1, 320, 1, 1, 0, 0, 320},       // 8:6 is 4:3
        {0, 0, 1, 320, 1, 1, 0, 0, 320},       // non-positive parts mean 4:3
        {16, 9, 1, 320, 3, 4, 53, 0, 320},     // squash 3:4, half-width gained 53
        {21, 9, 1, 320, 4, 7, 120, 0, 320},    // squash 4:7
        {16, 9, 2, 320, 1, 1, 53, 53, 426},    // native wide: 53 columns each side
        {16, 9, 2, 256, 1, 1, 43, 43, 342},    // on a 256-wide display 43
        {21, 9, 2, 320, 1, 1, 120, 120, 560},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.num) + ":" + std::to_string(c.den) + " mode " + std::to_string(c.mode) + " w " +
                     std::to_string(c.width));
        gpu_ws_reset();
        display(c.width);
        gpu_ws_set_full_2d(1);
        gpu_ws_configure(c.num, c.den, 0, 0, c.mode);
        EXPECT_EQ(ws_xnum(), c.xnum);
        EXPECT_EQ(ws_xden(), c.xden);
        EXPECT_EQ(psx_ws_x_margin(), uint32_t(c.margin));
        EXPECT_EQ(ws_nw_configured_offset(), c.offset);
        EXPECT_EQ(ws_nw_present_width(), c.present_w);
    }
}

TEST_F(Ws, NativeWideAimsTheRendererAtTheDisplayedBuffer) {
    gpu_write_gp1(0x05000000u);  // display base x 0
    gp0({0xE3000000u, 0xE4000000u | (239u << 10) | 319u});
    clear_calls();
    native(16, 9);
    const auto conf = drawn("wide_configure");
    ASSERT_FALSE(conf.empty());
    EXPECT_EQ(args(conf.back()), (std::vector<int64_t>{426, 53}));
    ASSERT_FALSE(drawn("wide_set_target").empty());
    EXPECT_EQ(args(drawn("wide_set_target").back()), (std::vector<int64_t>{0}));
    // A frame that is not gameplay is shown at 4:3 and draws no wide picture.
    gpu_ws_set_full_2d(0);
    s_frame_count += 10;
    clear_calls();
    ws_nw_sync_target();
    EXPECT_EQ(drawn("wide_set_target").size(), 0u);
    EXPECT_EQ(drawn("wide_disable_target").size(), 1u);
}

TEST_F(Ws, GameplayDecisions) {
    gpu_ws_configure(16, 9, 0, 0, 1);
    EXPECT_TRUE(gpu_ws_present_native_43()) << "no 3D, no tags, nothing configured";
    // A gate decides alone; a list of 17 keeps the first 16.
    uint32_t values[17];
    for (int i = 0; i < 17; ++i) values[i] = 100u + uint32_t(i);
    gpu_ws_set_gameplay_state_gate(0x80010000u, values, 17);
    gpu_ws_set_full_2d(1);
    poke(0x80010000u, 116);
    EXPECT_FALSE(ws_game_mode()) << "the 17th value was dropped";
    poke(0x80010000u, 115);
    EXPECT_TRUE(ws_game_mode());
    gpu_ws_set_gameplay_state_gate(0, nullptr, 0);
    EXPECT_FALSE(gpu_ws_present_native_43()) << "full 2D: gameplay";
    // GTE game mode: projection activity within 45 frames.
    gpu_ws_set_full_2d(0);
    gpu_ws_set_gte_game_mode(1);
    psx_ws_note_gte_project(3);
    EXPECT_TRUE(ws_game_mode());
    s_frame_count += 45;
    EXPECT_TRUE(ws_game_mode());
    s_frame_count += 1;
    EXPECT_FALSE(ws_game_mode());
    // A 24-bit display shows at 4:3 even in gameplay.
    gpu_ws_set_full_2d(1);
    EXPECT_FALSE(gpu_ws_present_native_43());
    gpu_write_gp1(0x08000011u);
    s_frame_count += 1;
    EXPECT_TRUE(gpu_ws_present_native_43());
}

TEST_F(Ws, GuardPixelsAreClamped) {
    squash169();
    gpu_ws_set_cull_guard_pixels(300);
    EXPECT_EQ(psx_ws_x_margin(), 53u + 256u);
    gpu_ws_set_cull_guard_pixels(-5);
    gpu_ws_set_activation_guard_pixels(7);
    EXPECT_EQ(psx_ws_x_margin(), 53u);
    EXPECT_EQ(psx_ws_activation_margin(), 60u);
}

TEST_F(Ws, HooksWidenAt169AndLeaveTheGameAloneOtherwise) {
    const auto check = [](bool wide) {
        EXPECT_EQ(psx_ws_cull_slti(300, 320), 1);
        EXPECT_EQ(psx_ws_cull_slti(340, 320), wide ? 1 : 0);
        EXPECT_EQ(psx_ws_cull_slti_lower(uint32_t(-40), 0), wide ? 0 : 1) << "-40 < -53 fails";
        EXPECT_EQ(psx_ws_player_x_bound(160), wide ? 213u : 160u);
        EXPECT_EQ(psx_ws_angle_widen(512), wide ? 604 : 512);
        EXPECT_EQ(psx_ws_angle_widen(0), 0);
        EXPECT_EQ(psx_ws_angle_widen(2000), wide ? 1023 : 2000);
        EXPECT_EQ(psx_ws_depth_bound(900), wide ? 1200u : 900u);
        EXPECT_EQ(int32_t(psx_ws_plane_nx(uint32_t(-1000))), wide ? -750 : -1000);
        EXPECT_EQ(psx_ws_xclip_bound(250), wide ? 0x7FFFFFFFu : 250u);
        EXPECT_EQ(psx_ws_cull_keep_result(1, 0), wide ? 0 : 1);
    };
    {
        SCOPED_TRACE("mode 0");
        check(false);
    }
    squash169();
    {
        SCOPED_TRACE("16:9");
        check(true);
    }
    gpu_ws_set_margin_override(0);
    {
        SCOPED_TRACE("override 0");
        check(false);
    }
    gpu_ws_set_margin_override(30);
    gpu_ws_set_cull_guard_pixels(10);
    EXPECT_EQ(psx_ws_x_margin(), 30u) << "an override takes no guard pixels";
}

TEST_F(Ws, SitesMatchByPhysicalAddressAndKeepSitesByWord) {
    squash169();
    const uint32_t slti[] = {0x80012340u};
    gpu_ws_set_explicit_cull_sites(nullptr, 0, slti, 1, nullptr, 0);
    EXPECT_TRUE(psx_ws_is_cull_slti_site(0xA0012340u)) << "KSEG1 alias";
    EXPECT_TRUE(psx_ws_is_cull_slti_site(0x00012340u));
    EXPECT_FALSE(psx_ws_is_cull_slti_site(0x80012344u));
    const uint32_t a[] = {0x80020000u}, w[] = {0x2A020140u}, r[] = {1};
    gpu_ws_set_cull_keep_sites(a, w, r, 1);
    uint32_t out = 9;
    EXPECT_TRUE(psx_ws_cull_keep_site(0x80020000u, 0x2A020140u, 0, &out));
    EXPECT_EQ(out, 1u);
    EXPECT_FALSE(psx_ws_cull_keep_site(0x80020000u, 0x2A020141u, 0, &out)) << "another word is not the site";
    const uint32_t aa[] = {0x80030000u}, aw[] = {0x24020200u};  // addiu v0, zero, 512
    gpu_ws_set_angle_sites(aa, aw, 1);
    int32_t angle = 0;
    EXPECT_TRUE(psx_ws_angle_site(0x80030000u, 0x24020200u, &angle));
    EXPECT_EQ(angle, 604);
}

// The interpreter's question before it decodes an instruction: may any hook act on it? Every
// configuration change is counted, so that decoded code asks again.
TEST_F(Ws, HookedAtAnswersForEverySiteKindAndAutomaticHook) {
    const uint32_t addiu = 0x24020200u, addu = 0x00851021u, slti = 0x28820140u, bltz = 0x04800003u, lw = 0x8C820000u;
    EXPECT_FALSE(psx_ws_hooked_at(0x80012340u, addiu)) << "nothing configured";
    const uint32_t gen = g_ws_hook_gen;
    const uint32_t depth[] = {0x80012340u};
    gpu_ws_set_depth_cull_sites(depth, 1);
    EXPECT_NE(g_ws_hook_gen, gen);
    EXPECT_TRUE(psx_ws_hooked_at(0xA0012340u, lw)) << "a site by its physical address, any word";
    EXPECT_FALSE(psx_ws_hooked_at(0x80012344u, lw));
    const uint32_t a[] = {0x80020000u}, w[] = {addiu};
    gpu_ws_set_angle_sites(a, w, 1);
    EXPECT_TRUE(psx_ws_hooked_at(0x80020000u, addiu));
    const WsAspectConeSiteCfg site{0x80050000u, 0, 724, 4, 5, 6, 7, 0};
    gpu_ws_set_aspect_cone(nullptr, &site, 1);
    EXPECT_TRUE(psx_ws_hooked_at(0x80050000u, slti));
    // The automatic hooks look at instruction kinds anywhere.
    EXPECT_FALSE(psx_ws_hooked_at(0x80060000u, addu));
    const uint32_t before = g_ws_hook_gen;
    gpu_ws_set_auto_hooks(0, 1);
    EXPECT_NE(g_ws_hook_gen, before);
    EXPECT_TRUE(psx_ws_hooked_at(0x80060000u, addu)) << "backdrop: the adds";
    EXPECT_FALSE(psx_ws_hooked_at(0x80060000u, slti));
    gpu_ws_set_auto_hooks(1, 0);
    EXPECT_TRUE(psx_ws_hooked_at(0x80060000u, slti)) << "screen-x cull: the compares and BLTZ";
    EXPECT_TRUE(psx_ws_hooked_at(0x80060000u, bltz));
    EXPECT_FALSE(psx_ws_hooked_at(0x80060000u, addu));
    const uint32_t reset = g_ws_hook_gen;
    gpu_ws_reset();
    EXPECT_NE(g_ws_hook_gen, reset);
    EXPECT_FALSE(psx_ws_hooked_at(0x80012340u, lw)) << "a reset forgets every site";
}

TEST_F(Ws, AspectConeKeepsWhatTheGameKeepsAndWidensItsCone) {
    squash169();
    poke(0x80040000u, 0 | (4096u << 16));  // forward (0, 4096, 0): straight ahead on z
    WsAspectConeCfg cfg{};
    cfg.forward_addr = 0x80040000u;
    const WsAspectConeSiteCfg site{0x80050000u, 0, 724, 4, 5, 6, 7, 0};  // cosine 45 degrees
    gpu_ws_set_aspect_cone(&cfg, &site, 1);
    EXPECT_EQ(psx_ws_aspect_cone_result(0x80050000u, 0, 0x80060000u, 0, 0, 0), 0) << "kept by the game";
    // 45 degrees half-width: at depth 1000 the 4:3 cone reaches 1000, the 16:9 one 1331.
    EXPECT_EQ(psx_ws_aspect_cone_result(0x80050000u, 1, 0x80060010u, 1200, 1000, 0), 0);
    EXPECT_EQ(psx_ws_aspect_cone_result(0x80050000u, 1, 0x80060020u, 1500, 1000, 0), 1);
    EXPECT_EQ(psx_ws_aspect_cone_result(0x80050000u, 1, 0x80060030u, 100, -1000, 0), 1) << "behind";
    GpuWsDebug dbg{};
    gpu_ws_get_debug(&dbg);
    EXPECT_EQ(dbg.cone_calls, 4u);
    EXPECT_EQ(dbg.cone_vanilla_keep, 1u);
    EXPECT_EQ(dbg.cone_visible_keep, 1u);
    EXPECT_EQ(dbg.cone_outside_reject, 2u);
    gpu_ws_configure(4, 3, 0, 0, 0);
    EXPECT_EQ(psx_ws_aspect_cone_result(0x80050000u, 1, 0x80060010u, 1200, 1000, 0), 1) << "4:3: the game's";
}

TEST_F(Ws, SpriteTagsLastThreeFramesAndMatchNodeOrCommand) {
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0x80070000u, 0, 1);
    poke(0x80070000u, 0);  // anchor x 0
    CPUState cpu{};
    cpu.read_word = [](uint32_t a) { return psx_guest_read_word(a); };
    cpu.gpr[4] = 0x80080000u;  // the ordering-table node; the command follows at +4
    psx_ws_sprite_tag(&cpu);
    const struct {
        uint32_t src;
        int frames_later;
        int32_t x, w;
    } cases[] = {
        {0x00080004u, 0, 0, 12},   // node address tagged: pass 1
        {0x00080004u, 2, 0, 12},   // still fresh two frames later
        {0x00080004u, 3, 0, 16},   // stale in the third
        {0x00090004u, 0, 0, 16},   // another packet
    };
    const uint64_t base = s_frame_count;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.src) + " +" + std::to_string(c.frames_later));
        s_frame_count = base + uint64_t(c.frames_later);
        clear_calls();
        rect16_from(c.src, 0);
        const auto r = drawn("draw_flat_rect");
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(args(r[0])[2], c.w) << "16 squashed to 12 toward the anchor";
    }
    // Tagging the command's own address works too (pass 2).
    s_frame_count = base;
    cpu.gpr[4] = 0x800A0004u;
    psx_ws_sprite_tag(&cpu);
    clear_calls();
    rect16_from(0x000A0004u, 0);
    EXPECT_EQ(args(drawn("draw_flat_rect").at(0))[2], 12);
}

TEST_F(Ws, ScreenTagsFollowThePacketContent) {
    squash169();
    // Node at 0x80100000, command (a flat quad) at +4.
    const uint32_t node = 0x80100000u;
    const uint32_t quad[] = {0x28FF0000u, xy(100, 10), xy(200, 10), xy(100, 50), xy(200, 50)};
    for (int i = 0; i < 5; ++i) poke(node + 4 + 4 * uint32_t(i), quad[i]);
    gpu_ws_tag_screen_prim(node, 0);
    const auto send = [&](uint32_t first) {
        clear_calls();
        gpu_set_gp0_source(node + 4);
        gp0({first, quad[1], quad[2], quad[3], quad[4]});
        std::vector<int64_t> xs;
        for (const auto& c : drawn("draw_flat_triangle")) xs.push_back(args(c)[0]);
        return xs;
    };
    EXPECT_EQ(send(quad[0]), (std::vector<int64_t>{75, 75})) << "100 squashed toward 0";
    EXPECT_EQ(send(0x2800FF00u), (std::vector<int64_t>{100, 100})) << "other words: not the tagged packet";
    gpu_ws_tag_stretched_prim(node, 50, 50, 0, 320);  // lo >= hi: ignored, the plain tag stays
    EXPECT_EQ(send(quad[0]), (std::vector<int64_t>{75, 75}));
    native(16, 9);
    gpu_ws_tag_screen_prim(node, 0);
    EXPECT_FALSE(psx_ws_prim_is_tagged(node + 4)) << "native wide passes over screen tags";
}

TEST_F(Ws, TagsOutsideRamOrWithBadLimitsAreNotWritten) {
    squash169();
    poke(0x801FFFF8u, 0);
    poke(0x801FFFFCu, 0x28000000u);  // a 5-word command that would run past RAM
    gpu_ws_tag_screen_prim(0x801FFFF8u, 0);
    gpu_set_gp0_source(0x1FFFFC);
    EXPECT_FALSE(psx_ws_prim_is_tagged(0x1FFFFC));
    poke(0x80110004u, 0x64808080u);
    for (const auto& p : {std::vector<int32_t>{8, 0}, {8, 257}, {4097, 16}}) {
        gpu_ws_tag_tiled_strip(0x80110000u, 0, p[0], p[1]);
        gpu_set_gp0_source(0x110004u);
        EXPECT_FALSE(psx_ws_prim_is_tagged(0x110004u)) << p[0] << " " << p[1];
    }
}

TEST_F(Ws, TiledStripRepeatsAcrossTheWidenedView) {
    squash169();
    // A 16 x 16 sprite at x 0 from u 8, one tile of a strip repeated every 16 pixels.
    const uint32_t node = 0x80120000u;
    const uint32_t sprite[] = {0x64808080u, xy(0, 10), 0x00000008u, 16u << 16 | 16u};
    for (int i = 0; i < 4; ++i) poke(node + 4 + 4 * uint32_t(i), sprite[i]);
    gpu_ws_tag_tiled_strip(node, 0, 16, 16);
    gpu_set_gp0_source(node + 4);
    gp0({sprite[0], sprite[1], sprite[2], sprite[3]});
    const auto tiles = drawn("draw_textured_rect_scaled");
    // The tile starts at u 0, 8 pixels left; the view reaches 320 * 4 / 3 = 426 guest pixels,
    // so copies from x -8 to 424 are drawn, each squashed by 3/4 toward x 0.
    ASSERT_EQ(tiles.size(), 28u);
    EXPECT_TRUE(drawn("draw_textured_rect").empty());
    const auto first = args(tiles.front()), last = args(tiles.back());
    EXPECT_EQ(std::vector<int64_t>(first.begin(), first.begin() + 8), (std::vector<int64_t>{-6, 10, 12, 16, 0, 0, 16, 16}));
    EXPECT_EQ(last[0], 318);
    EXPECT_EQ(last[2], 12);
    for (size_t i = 1; i < tiles.size(); ++i) EXPECT_EQ(args(tiles[i])[0], args(tiles[i - 1])[0] + args(tiles[i - 1])[2]);

    // A period too short for the view (more than 128 copies): one ordinary sprite of the tile.
    clear_calls();
    poke(node + 8, xy(100, 10));
    gpu_ws_tag_tiled_strip(node, 0, 2, 2);
    gpu_set_gp0_source(node + 4);
    gp0({sprite[0], xy(100, 10), sprite[2], sprite[3]});
    EXPECT_EQ(drawn("draw_textured_rect_scaled").size() + drawn("draw_textured_rect").size(), 1u);
}

TEST_F(Ws, PacketHashOfNoWords) { EXPECT_EQ(ws_packet_hash(nullptr, 0), 0x44BD2BD473CCF799ull); }

TEST_F(Ws, SpriteSquashAndHudPivot) {
    gpu_ws_configure(16, 9, 0, 1, 1);  // HUD squash on
    gpu_ws_set_full_2d(1);
    int32_t x = 0;
    EXPECT_EQ(ws_sprt_fixed_transform(&x, 16), 12);
    EXPECT_EQ(x, 0) << "left edge anchor";
    x = 0;
    EXPECT_EQ(ws_sprt_fixed_transform(&x, 1), 1);
    x = 304;
    EXPECT_EQ(ws_sprt_fixed_transform(&x, 16), 12);
    EXPECT_EQ(x, 308) << "right edge anchor 320: 320 + round(-16 * 3 / 4)";
    EXPECT_EQ(ws_hud_pivot(150, 20), 160);
    EXPECT_EQ(ws_ui_anchor_for_bounds(100, 56, 384), 192) << "e = 2W exactly: not the left third";
}

TEST_F(Ws, NativeWideHudShiftAndFullScreenRect) {
    native(16, 9);
    gpu_ws_set_nw_hud_corners(1);
    gpu_set_gp0_source(0x1000);
    EXPECT_EQ(ws_nw_hud_shift(10, 20), -53);
    EXPECT_EQ(ws_nw_hud_shift(300, 20), 53);
    EXPECT_EQ(ws_nw_hud_shift(150, 20), 0) << "the middle third stays";
    int32_t x = 0, w = 320;
    ws_expand_fullscreen_rect(&x, 0, &w, 240);
    EXPECT_EQ(x, -53);
    EXPECT_EQ(w, 426);
    x = 0, w = 320;
    ws_expand_fullscreen_rect(&x, 1, &w, 200);
    EXPECT_EQ(w, 320) << "not the whole display";
}

// The layer works its answers out once per command and keeps the display information until a
// display register changes: every command sees the display, the tags and the mode as they are
// when it runs.
TEST_F(Ws, EachCommandSeesTheStateItRunsIn) {
    native(16, 9);
    const struct {
        int width;
        int32_t x, w;
    } fills[] = {{320, -53, 426}, {256, -43, 342}, {320, -53, 426}};
    for (const auto& c : fills) {
        SCOPED_TRACE(c.width);
        display(c.width);
        clear_calls();
        gp0({0x60FFFFFFu, xy(0, 0), (240u << 16) | uint32_t(c.width)});  // the whole display
        const auto r = drawn("draw_flat_rect");
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(args(r[0])[0], c.x);
        EXPECT_EQ(args(r[0])[2], c.w);
    }
    // A tag written between two commands from the same packet counts for the second.
    gpu_ws_configure(16, 9, 0x80070000u, 0, 1);
    poke(0x80070000u, 0);
    clear_calls();
    rect16_from(0x00080004u, 0);
    CPUState cpu{};
    cpu.read_word = [](uint32_t a) { return psx_guest_read_word(a); };
    cpu.gpr[4] = 0x80080000u;
    psx_ws_sprite_tag(&cpu);
    rect16_from(0x00080004u, 0);
    // Back to 4:3 between two commands: the third is left alone.
    gpu_ws_configure(4, 3, 0x80070000u, 0, 0);
    rect16_from(0x00080004u, 0);
    const auto r = drawn("draw_flat_rect");
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(args(r[0])[2], 16);
    EXPECT_EQ(args(r[1])[2], 12);
    EXPECT_EQ(args(r[2])[2], 16);
}

TEST_F(Ws, GroupingAnchorsByThirds) {
    std::vector<WsUiItem> items(4);
    auto item = [](int32_t x, int32_t w, int32_t y, int32_t h, uint32_t key) {
        WsUiItem it{};
        it.x = x, it.w = w, it.y = y, it.h = h, it.key = key;
        return it;
    };
    items[0] = item(10, 40, 10, 8, 1);   // two text lines 3 pixels apart: one group
    items[1] = item(20, 40, 21, 8, 2);
    items[2] = item(90, 16, 100, 16, 3);  // icons 30 apart, other keys, not adjacent: apart
    items[3] = item(136, 16, 100, 16, 4);
    std::swap(items[2], items[1]);        // make the icons non-adjacent in drawing order
    ws_ui_group_assign(items.data(), 4, 320, 0);
    EXPECT_EQ(items[0].root, items[2].root);
    EXPECT_NE(items[1].root, items[3].root);
    EXPECT_EQ(items[0].anchor, 0);
    EXPECT_EQ(items[3].anchor, 160) << "centre 144: the middle third";
    WsUiItem third = item(100, 56, 0, 5, 9);
    ws_ui_group_assign(&third, 1, 384, 0);
    EXPECT_EQ(third.anchor, 192) << "a group centred at exactly a third gets the centre";
    std::vector<WsUiItem> dense(40, item(0, 8, 0, 8, 1));
    ws_ui_group_assign(dense.data(), 40, 320, 1);
    for (const auto& it : dense) EXPECT_EQ(it.anchor, 160);
}

TEST_F(Ws, PrepassFindsTheTopRankAndStopsOnACycle) {
    gpu_ws_set_auto_ui_squash(1);
    squash169();
    // Slot 0 (empty), slot 1: a 16x16 sprite at the left edge, then the end.
    poke(0x80120000u, 0x00120010u);                 // empty node -> 0x120010
    poke(0x80120010u, 0x03120020u);                 // 3 words -> 0x120020
    poke(0x80120014u, 0x7C808080u);                 // 16x16 textured sprite
    poke(0x80120018u, xy(0, 200));
    poke(0x8012001Cu, 0);
    poke(0x80120020u, 0x00FFFFFFu);                 // empty end node
    gpu_ws_prepass_linked_list(0x120000u);
    EXPECT_EQ(ws_ui_prepass_count(), 1);
    gpu_set_gp0_source(0x120014u);
    gp0({0x7C808080u, xy(0, 200), 0});
    ASSERT_EQ(drawn("draw_textured_rect_scaled").size(), 1u);
    EXPECT_EQ(args(drawn("draw_textured_rect_scaled").at(0))[2], 12) << "x 0, width 16 -> 12";
    EXPECT_EQ(ws_auto_ui_transform_count(), 1u);
    // The list changed under the walk: the result is discarded.
    gpu_ws_validate_linked_list_node(0x120010u, 2);
    EXPECT_EQ(ws_ui_prepass_count(), 0);
    EXPECT_EQ(ws_ui_reject(6), 1u);
    // A list that points back at itself ends at the node cap.
    poke(0x80130000u, 0x00130010u);
    poke(0x80130010u, 0x00130000u);
    gpu_ws_prepass_linked_list(0x130000u);
    EXPECT_EQ(ws_ui_prepass_count(), 0);
    EXPECT_EQ(ws_ui_reject(4), 1u);
}

TEST_F(Ws, WildInputDrawsWithoutFault) {
    for (int mode : {1, 2}) {
        gpu_ws_reset();
        gpu_ws_set_full_2d(1);
        gpu_ws_set_nw_hud_corners(1);
        gpu_ws_set_nw_backdrop(1);
        gpu_ws_set_auto_ui_squash(1);
        gpu_ws_configure(32, 9, 0x80070000u, 1, mode);
        gpu_ws_tag_screen_prim(0x80140000u, 0x7FFFFFFF);
        gpu_ws_tag_stretched_prim(0x80140000u, -2147483647 - 1, 2147483647, 2147483647, -2147483647 - 1);
        gpu_ws_prepass_linked_list(0xFFFFFFu);
        gpu_set_gp0_source(0x140004u);
        gp0({0x28FF0000u, xy(-1024, -1024), xy(1023, -1024), xy(-1024, 1023), xy(1023, 1023)});
        gp0({0x60FF0000u, xy(-1024, 0), 0x01FF03FFu});
        gp0({0x7C808080u, xy(1023, 1023), 0});
        EXPECT_EQ(ws_mode(), mode) << "still running";
    }
}

}  // namespace
}  // namespace gpu_test
