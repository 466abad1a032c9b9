// The GP0 port: word counts, CPU-to-VRAM and VRAM-to-CPU transfers, fills, copies, the
// drawing-state commands, polylines and the fatal stops.
#include <string>

#include "runtime/core/dirty_ram.h"
#include "tests/gpu/gpu_fixture.h"

namespace gpu_test {
namespace {

TEST(Gp0WordCount, TableOfCommands) {
    struct Case {
        uint32_t op;
        int words;
    } cases[] = {{0x00, 1}, {0x01, 1}, {0x02, 3}, {0x1F, 1}, {0x20, 4}, {0x27, 7}, {0x28, 5},  {0x2C, 9},
                 {0x30, 6}, {0x34, 9}, {0x38, 8}, {0x3C, 12}, {0x40, 3}, {0x47, 3}, {0x48, -1}, {0x50, 4},
                 {0x58, -1}, {0x5F, -1}, {0x60, 3}, {0x64, 4}, {0x68, 2}, {0x6C, 3}, {0x70, 2}, {0x74, 3},
                 {0x78, 2}, {0x7C, 3}, {0x80, 4}, {0x9F, 4}, {0xA0, 3}, {0xC0, 3}, {0xE1, 1}, {0xEF, 1},
                 {0xF0, 0}, {0xFE, 0}, {0xFF, 1}};
    for (const Case& c : cases) EXPECT_EQ(gp0_command_word_count(c.op), c.words) << std::hex << c.op;
}

using Gp0Engine = GpuTest;

TEST_F(Gp0Engine, UploadsTakeHalfwordsAndDropTheTail) {
    // 1 x 1: one word, its high half ignored.
    gp0({0xA0000000u, (20u << 16) | 10u, 0x00010001u, 0xBEEF1234u});
    EXPECT_EQ(px(10, 20), 0x1234);
    EXPECT_EQ(px(11, 20), 0);
    // 3 x 1: two words, the fourth halfword dropped; the next word starts a command again.
    gp0({0xA0000000u, (21u << 16) | 10u, 0x00010003u, 0x22221111u, 0x44443333u});
    EXPECT_EQ(px(10, 21), 0x1111);
    EXPECT_EQ(px(12, 21), 0x3333);
    EXPECT_EQ(px(13, 21), 0);
    const auto in = drawn("vram_transfer_in");
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(args(in[1]), (std::vector<int64_t>{10, 21, 3, 1, 0x1111}));
    ASSERT_EQ(kv_test::fake::count("text_xlate_vram_upload"), 2u);
    gp0({0xE6000001u});  // a one-word command runs at once: the port is idle again
    EXPECT_EQ(drawn("set_mask_bits").size(), 1u);
}

TEST_F(Gp0Engine, UploadsWrapAtTheEdgesOfVram) {
    gp0({0xA0000000u, (511u << 16) | 1023u, 0x00020002u, 0x00020001u, 0x00040003u});
    EXPECT_EQ(px(1023, 511), 1);
    EXPECT_EQ(px(0, 511), 2);
    EXPECT_EQ(px(1023, 0), 3);
    EXPECT_EQ(px(0, 0), 4);
}

TEST_F(Gp0Engine, MaskBitsGovernUploadedPixels) {
    gpu_get_vram()[5 * 1024 + 5] = 0x8001;
    gp0({0xE6000002u});  // check
    gp0({0xA0000000u, (5u << 16) | 5u, 0x00010002u, 0x00330022u});
    EXPECT_EQ(px(5, 5), 0x8001);
    EXPECT_EQ(px(6, 5), 0x0033);
    gp0({0xE6000001u});  // set
    gp0({0xA0000000u, (6u << 16) | 5u, 0x00010002u, 0x00330022u});
    EXPECT_EQ(px(5, 6), 0x8022);
    EXPECT_EQ(px(6, 6), 0x8033);
}

TEST_F(Gp0Engine, ZeroSizesMeanAllOfVram) {
    gp0({0x80000000u, 0, 0, 0});
    ASSERT_EQ(drawn("copy_rect").size(), 1u);
    EXPECT_EQ(args(drawn("copy_rect")[0]), (std::vector<int64_t>{0, 0, 0, 0, 1024, 512}));
    gp0({0xC0000000u, 0, 0});
    EXPECT_NE(gpu_read_gpustat() & (1u << 27), 0u);
    gp0({0xA0000000u, 0, 0});
    for (int i = 0; i < 1024 * 512 / 2 - 1; ++i) gpu_write_gp0(0x00070007u);
    EXPECT_TRUE(drawn("vram_transfer_in").empty());
    gpu_write_gp0(0x00090008u);
    ASSERT_EQ(drawn("vram_transfer_in").size(), 1u);
    EXPECT_EQ(px(1022, 511), 8);
    EXPECT_EQ(px(1023, 511), 9);
}

TEST_F(Gp0Engine, GpureadStreamsTwoPixelsAndKeepsTheLastValue) {
    gp0({0xA0000000u, (3u << 16) | 4u, 0x00010003u, 0x00020001u, 0x00000003u});
    gp0({0xC0000000u, (3u << 16) | 4u, 0x00010003u});
    EXPECT_EQ(gpu_read_gpuread(), 0x00020001u);
    EXPECT_EQ(gpu_read_gpuread(), 0x00000003u);  // ended on the low half
    EXPECT_EQ(gpu_read_gpustat() & (1u << 27), 0u);
    EXPECT_EQ(gpu_read_gpuread(), 0x00000003u);
    EXPECT_EQ(gpu_get_c0_count(), 1);
    uint32_t v0 = 0, v1 = 0, n = 0;
    ASSERT_EQ(gpu_get_c0_history(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &v0, &v1, &n), 1);
    EXPECT_EQ(v0, 0x00020001u);
    EXPECT_EQ(n, 2u);
}

TEST_F(Gp0Engine, FillRoundsToSixteenAndIgnoresDrawState) {
    gp0({0xE5000000u | (5u << 11) | 5u});
    gp0({0x02FF0008u, (7u << 16) | 5u, (2u << 16) | 1u});
    ASSERT_EQ(drawn("fill_rect").size(), 1u);
    EXPECT_EQ(args(drawn("fill_rect")[0]), (std::vector<int64_t>{0, 7, 16, 2, (0x08 >> 3) | ((0xFF >> 3) << 10)}));
}

TEST_F(Gp0Engine, StateCommandsReachGpustatAndTheRenderer) {
    gp0({0xE1000000u | 0xFFFu});
    EXPECT_EQ(gpu_read_gpustat() & 0x87FFu, 0x87FFu);
    gp0({0xE2012345u});
    EXPECT_EQ(args(drawn("set_texture_window")[0]), (std::vector<int64_t>{0x12345}));
    gp0({0xE3000000u | (20u << 10) | 10u, 0xE4000000u | (200u << 10) | 300u});
    const auto area = drawn("set_draw_area");
    ASSERT_EQ(area.size(), 2u);
    EXPECT_EQ(args(area[1]), (std::vector<int64_t>{10, 20, 300, 200}));
    EXPECT_EQ(kv_test::fake::count("gr.wide_disable_target"), 2u);
    gp0({0xE5000000u | (0x7FFu << 11) | 0x400u});  // y = -1, x = -1024
    EXPECT_EQ(args(drawn("set_draw_offset")[0]), (std::vector<int64_t>{-1024, -1}));
    EXPECT_EQ(g_doff_min_this, -1);
    EXPECT_EQ(g_doff_cnt_this, 1);
    gp0({0xE6000003u});
    EXPECT_EQ(gpu_read_gpustat() & (3u << 11), 3u << 11);
}

TEST_F(Gp0Engine, PortPhaseIsFourDuringAWordAndRestoredAfter) {
    g_exec_phase = 1;
    int seen = -1;
    kv_test::fake::on_call("text_xlate_vram_upload", [&](const kv_test::fake::Call&) { seen = g_exec_phase; });
    gp0({0xA0000000u, 0, 0x00010001u, 5u});
    EXPECT_EQ(seen, 4);
    EXPECT_EQ(g_exec_phase, 1);
    EXPECT_EQ(gpu_get_gp0_count(), 4u);
}

TEST_F(Gp0Engine, UnknownCommandsStopWithTheirWord) {
    struct Case {
        void (*send)();
        const char* text;
    } cases[] = {
        {[] { gpu_write_gp0(0xF1234567u); }, "GPU GP0 unknown command 0xF1 (word 0xF1234567)"},
        {[] { gpu_write_gp0(0x1F000001u); }, "GPU GP0 unimplemented command 0x1F (word 0x1F000001)"},
        {[] { gpu_write_gp1(0x20000000u); }, "GPU GP1 unknown command 0x20 (word 0x20000000)"},
        {[] { gpu_write_gp1(0x49000000u); }, "GPU GP1 unknown command 0x09 (word 0x49000000)"},
    };
    for (const Case& c : cases) {
        g_exec_phase = 3;
        try {
            c.send();
            ADD_FAILURE() << c.text << " did not stop";
        } catch (const kv_test::fake::FatalHalt& h) {
            EXPECT_EQ(h.message, c.text);
        }
        EXPECT_EQ(g_exec_phase, 3);
    }
}

TEST_F(Gp0Engine, MonoPolylineTakesTheMarkerAsAVertexUntilTwoVerticesExist) {
    gp0({0x48000010u, 0x50005000u, 0x00100010u, 0x00200030u, 0x55555555u});
    const auto lines = drawn("draw_line");
    ASSERT_EQ(lines.size(), 2u);
    // The marker word taken as the first vertex is (0, 0).
    EXPECT_EQ(args(lines[0]), (std::vector<int64_t>{0, 0, 16, 16, 2}));
    EXPECT_EQ(args(lines[1]), (std::vector<int64_t>{16, 16, 48, 32, 2}));
    gp0({0xE6000000u});  // port idle again
    EXPECT_EQ(drawn("set_mask_bits").size(), 1u);
    EXPECT_EQ(gpu_get_opcode_count(0x48), 1u);
}

TEST_F(Gp0Engine, ShadedPolylineEndsOnlyInAColourPosition) {
    gp0({0x58000008u, 0x00000000u, 0x50005000u /* colour */, 0x00100010u, 0x50005000u});
    const auto lines = drawn("draw_shaded_line");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(args(lines[0]), (std::vector<int64_t>{0, 0, 1, 16, 16, 10 << 5}));
    gp0({0xE6000000u});
    EXPECT_EQ(drawn("set_mask_bits").size(), 1u);
}

TEST_F(Gp0Engine, LongPolylineSegmentsAreSkippedButMoveTheVertex) {
    gp0({0x48000000u, 0x00000000u | 0x400u /* x = -1024 */, 0x000003FFu /* x = 1023 */, 0x00000000u, 0x55555555u});
    const auto lines = drawn("draw_line");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(args(lines[0]), (std::vector<int64_t>{1023, 0, 0, 0, 0}));
}

TEST_F(Gp0Engine, CommandBufferResetLeavesAReadRunning) {
    gp0({0xC0000000u, 0, 0x00010002u});
    gp0({0x20000000u, 0});  // half a triangle
    gpu_write_gp1(0x01000000u);
    gp0({0xE6000001u});
    EXPECT_EQ(drawn("set_mask_bits").size(), 1u);
    EXPECT_NE(gpu_read_gpustat() & (1u << 27), 0u);
}

}  // namespace
}  // namespace gpu_test
