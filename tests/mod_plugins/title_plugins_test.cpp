// The title's plug-ins over a fake guest RAM: boss rows on the select screen, the
// desperation patch, frame rates and aspects, and which packets are tagged for the
// widescreen layer.
#include "mods/plugins/title_plugins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/mod_presentation.h"
#include "host/startup_config.h"
#include "runtime/core/cpu_state.h"
#include "tests/mods/runtime_fixture.h"

using namespace mod_test;

namespace {

// The tag callbacks capture nothing, so they share their results with the tests through this one
// list. SetUp() clears it, and a test that makes several calls clears it again between them.
std::vector<std::string>& tags() {
    static std::vector<std::string> t;
    return t;
}

// Runs the plug-ins on fake guest RAM with a 640-pixel display and a margin of 80. The widescreen
// callbacks are replaced by recorders that turn each call into a line of text, so a test can
// compare packet address, arguments and order at once.
class TitlePlugins : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        KelvarothV4::ModGuestAccess a = FakeGuest::access();
        a.display_width = [] { return 640u; };
        a.ws_x_margin = [] { return 80u; };
        // The presentation the program gives its plug-ins.
        a.set_fixed_display_aspect = psx_mod_set_fixed_display_aspect;
        // These are the host's own setters, so activating a plug-in changes the host globals that
        // FrameRatesAndAspects reads.
        a.set_adaptive_display_aspect = psx_mod_set_adaptive_display_aspect;
        a.set_frame_interpolation = psx_mod_set_frame_interpolation;
        a.set_frame_interpolation_blend = psx_mod_set_frame_interpolation_blend;
        KelvarothV4::mod_runtime_set_guest_access(&a);
        tags().clear();
        g_title_ws_tags = {
            [](uint32_t p, int32_t a) { tags().push_back("screen " + hex(p) + " " + std::to_string(a)); },
            [](uint32_t p, int32_t x0, int32_t x1, int32_t a, int32_t x2) {
                tags().push_back("stretched " + hex(p) + " " + std::to_string(x0) + " " + std::to_string(x1) + " " +
                                 std::to_string(a) + " " + std::to_string(x2));
            },
            [](uint32_t p, int32_t a, int32_t s, int32_t t) {
                tags().push_back("tiled " + hex(p) + " " + std::to_string(a) + " " + std::to_string(s) + " " +
                                 std::to_string(t));
            }};
    }
    static std::string hex(uint32_t v) {
        char b[16];
        // Eight digits and the terminator need 9 of the 16 bytes.
        std::snprintf(b, sizeof b, "%08X", v);
        return b;
    }
    static void activate(const char* id) {
        // Whatever activation prints is captured and dropped. The capture has to be closed again
        // below, because gtest allows only one stdout capture at a time.
        testing::internal::CaptureStdout();
        KelvarothV4::mod_invoke_activation_plugin(id);
        testing::internal::GetCapturedStdout();
    }
    static void half(uint32_t a, uint16_t v) { std::memcpy(&FakeGuest::at(a), &v, 2); }
    static void word(uint32_t a, uint32_t v) { std::memcpy(&FakeGuest::at(a), &v, 4); }
    // Puts the low byte first, which matches what half() stores on a little-endian host.
    static uint16_t half_at(uint32_t a) { return uint16_t(FakeGuest::at(a) | FakeGuest::at(a + 1) << 8); }
};

// The two cursor records are 212 bytes apart. The tests use the fighter number at offset 6, the
// address of the paired cursor at 52 and the colour at 64.
constexpr uint32_t kP1 = 0x801BC114u, kP2 = 0x801BC1E8u;

}  // namespace

TEST_F(TitlePlugins, BossRowsOnTheSelectScreen) {
    CPUState cpu{};
    // Registers 4 to 6 carry the first three arguments of a MIPS call. The helper reads the cursor
    // from 5 and the buttons from 6, and edits 6 in place.
    cpu.gpr[4] = 0x801CA584u;
    cpu.gpr[5] = kP1;
    half(kP1 + 6, 3);
    cpu.gpr[6] = 0x1000;  // triangle, feature off
    glimmerax_boss_select_helper_entry(&cpu, 0x8017A0D4u);
    EXPECT_EQ(half_at(kP1 + 6), 3);
    EXPECT_EQ(cpu.gpr[6], 0x1000u);

    activate("glimmerax.boss-roster.enable");
    for (uint32_t cursor : {kP1, kP2}) {
        cpu.gpr[5] = cursor;
        half(cursor + 6, 3);
        half(cursor + 64, 1);
        // Three presses from fighter 3 go to boss 9, then boss 8, then back to the ordinary
        // fighters, where player 1 lands on 0 and player 2 on 1.
        const uint16_t expected[] = {9, 8, uint16_t(cursor == kP1 ? 0 : 1)};
        for (uint16_t id : expected) {
            // The helper clears the button after using it, so it has to be pressed again for each
            // step.
            cpu.gpr[6] = 0x1000;
            glimmerax_boss_select_helper_entry(&cpu, 0x8017A0D4u);
            EXPECT_EQ(half_at(cursor + 6), id);
            EXPECT_EQ(cpu.gpr[6], 0u) << "the game sees no face button";
        }
        // The colour was set to 1 before the presses, so this shows that moving between rows puts
        // it back to 0.
        EXPECT_EQ(half_at(cursor + 64), 0);
    }
    // On a boss, circle does nothing at all; the D-pad passes with the face buttons removed.
    half(kP1 + 6, 8);
    cpu.gpr[5] = kP1;
    cpu.gpr[6] = 0x2000;
    glimmerax_boss_select_helper_entry(&cpu, 0x8017A0D4u);
    EXPECT_EQ(cpu.gpr[6], 0u);
    EXPECT_EQ(half_at(kP1 + 6), 8);
    // Cross (0x4000) and a D-pad bit (0x20) together: only 0x20 may be left. The fighter number
    // isn't written again before the later cross press, which starts from what this call leaves.
    cpu.gpr[6] = 0x4020;
    glimmerax_boss_select_helper_entry(&cpu, 0x8017A0D4u);
    EXPECT_EQ(cpu.gpr[6], 0x20u);
    // Both on the same boss, paired and unlocked: the other colour.
    half(kP2 + 6, 9);
    half(kP2 + 64, 0);
    word(kP1 + 52, kP2);
    half(kP1 + 64, 0);
    cpu.gpr[6] = 0x4000;  // cross on boss 8 moves to boss 9
    glimmerax_boss_select_helper_entry(&cpu, 0x8017A0D4u);
    EXPECT_EQ(half_at(kP1 + 6), 9);
    // Player 2 already has boss 9 in colour 0, so player 1 arrives there in colour 1.
    EXPECT_EQ(half_at(kP1 + 64), 1);
}

TEST_F(TitlePlugins, DesperationPatchSurvivesReloads) {
    // The patch changes only the middle address, 0x80186C48, but it also depends on the code
    // around it, as the last step shows by clearing the word after it.
    word(0x80186C40u, 0x8F830280u);
    word(0x80186C48u, 0x2C630050u);
    word(0x80186C4Cu, 0x14600003u);
    glimmerax_desperation_vblank();
    // Before activation the vblank routine runs on matching code and must still write nothing.
    EXPECT_EQ(FakeGuest::word(0x80186C48u), 0x2C630050u);
    activate("glimmerax.desperation.any-health");
    EXPECT_EQ(FakeGuest::word(0x80186C48u), 0x34030001u);
    word(0x80186C48u, 0x2C630050u);  // a state load restores the game's instruction
    KelvarothV4::mod_invoke_vblank_plugin("glimmerax.desperation.any-health");
    EXPECT_EQ(FakeGuest::word(0x80186C48u), 0x34030001u);
    word(0x80186C48u, 0x2C630050u);
    word(0x80186C4Cu, 0);  // other code there: nothing is written
    glimmerax_desperation_vblank();
    EXPECT_EQ(FakeGuest::word(0x80186C48u), 0x2C630050u);
}

TEST_F(TitlePlugins, FrameRatesAndAspects) {
    // Set to false first, so that the check below proves activation turned it on.
    g_frame_interpolation = false;
    activate("glimmerax.framerate.144");
    EXPECT_TRUE(g_frame_interpolation);
    EXPECT_EQ(g_frame_interpolation_fps, 144);
    EXPECT_EQ(g_frame_interpolation_blend, 1);
    activate("glimmerax.widescreen.adaptive");
    EXPECT_EQ(g_video_aspect_num, 16);
    EXPECT_EQ(g_video_aspect_den, 9);
    EXPECT_TRUE(g_ws_adaptive_view);
    EXPECT_EQ(g_ws_adaptive_max_num, 32u);
}

TEST_F(TitlePlugins, BackdropStrips) {
    activate("glimmerax.widescreen.backdrop-preserve");
    CPUState cpu{};
    // Register 31 is the MIPS return address, so this sets which guest code appears to have made
    // the call. Register 5 points to the packet.
    cpu.gpr[31] = 0x80183BE8u;
    cpu.gpr[5] = 0x80100000u;
    const struct {
        int16_t x;
        uint16_t w;
        bool tagged;
    } cases[] = {{0, 256, true}, {384, 256, true}, {0, 257, false}, {385, 256, false}};
    for (const auto& c : cases) {
        tags().clear();
        word(0x80100004u, 0x65808080u);
        word(0x80100008u, uint32_t(uint16_t(c.x)) | (16u << 16));
        word(0x80100010u, c.w | (128u << 16));
        glimmerax_backdrop_prim_entry(&cpu, 0x80196874u);
        EXPECT_EQ(tags().size(), c.tagged ? 1u : 0u) << c.x << "+" << c.w;
    }
    // The last row is an untagged one, so the list is empty here and the next check sees one call
    // only.
    EXPECT_THAT(tags(), testing::IsEmpty());
    word(0x80100008u, 0);
    word(0x80100010u, 64 | (128u << 16));
    glimmerax_backdrop_prim_entry(&cpu, 0x80196874u);
    EXPECT_THAT(tags(), testing::ElementsAre("tiled 80100000 320 512 256"));
}

TEST_F(TitlePlugins, OrderingTableWalkTagsPoolPackets) {
    activate("glimmerax.widescreen.16-9");
    const uint32_t head = 0x801F25C0u;
    // Head -> an empty ordering-table entry -> a pool R rectangle -> a pool P stretched panel
    // -> a node outside every pool -> end.
    const uint32_t r = 0x801C5914u, p = 0x801BC2BCu + 200, other = 0x80100000u;
    // A count of 0 in the top byte makes this a bare link with no packet to tag.
    word(head, 0x001F25BCu);
    word(0x801F25BCu, r & 0xFFFFFF);
    word(r, (3u << 24) | (p & 0xFFFFFF));
    word(r + 4, 0x60000000u);               // rectangle, variable size
    word(r + 8, (20u << 16) | 10u);         // x 10, y 20
    word(r + 12, (16u << 16) | 16u);
    word(p, (8u << 24) | (other & 0xFFFFFF));
    word(p + 4, 0x39000000u);               // the stretched command: a shaded quad, 8 words
    // This node carries the same rectangle command as the one in pool R, so its absence from the
    // tags comes from its address and not from its contents.
    word(other, (2u << 24) | 0xFFFFFFu);
    word(other + 4, 0x60000000u);
    CPUState cpu{};
    cpu.gpr[4] = head;
    glimmerax_final_ot_entry(&cpu, 0x80197C70u);
    EXPECT_THAT(tags(), testing::ElementsAre("screen 801C5914 320", "stretched 801BC384 32 288 0 320"));

    // A ring of nodes never reaches the end marker: the walk stops after 8,191 nodes.
    tags().clear();
    word(head, r & 0xFFFFFF);
    word(r, (3u << 24) | (r & 0xFFFFFF));
    glimmerax_final_ot_entry(&cpu, 0x80197C70u);
    // The head counts as one of the 8,191 nodes and has no packet, which leaves 8,190 visits to
    // the same rectangle, each tagged again.
    EXPECT_EQ(tags().size(), 8190u);
}
