// 24-bit display, the colour model, and the GPU's diagnostics.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "runtime/gpu/gpu_ws.h"
#include "tests/gpu/gpu_fixture.h"
#include "tests/support/temp_dir.h"

namespace gpu_test {
namespace {

using Depth24 = GpuTest;

// Drives the GPU through its command ports and checks what would be shown and what its diagnostics
// recorded. The display tests write to VRAM directly or by upload, set the mode through GP1 and
// compare pixels or visible widths. The diagnostic tests send GP0 packets word by word and read
// back counters, the command ring, the upload history and the census file. The state belongs to
// the GPU as a whole, so the screen kind, fake logging and working folder are put back after use.
TEST_F(Depth24, RowsAndPixelsReadPackedRgb) {
    // A VRAM row is 1,024 halfwords, or 2,048 bytes. Giving every byte its own offset as value
    // shows which bytes a pixel was made from.
    uint8_t* row = reinterpret_cast<uint8_t*>(gpu_get_vram() + 3 * 1024);
    for (int i = 0; i < 2048; ++i) row[i] = uint8_t(i);
    // Bit 4 selects 24-bit display; the next command moves the display start to row 3.
    gpu_write_gp1(0x08000011u);
    gpu_write_gp1(0x05000000u | (3u << 10));
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    uint32_t out[684];
    gpu_depth24_present_row(&d, 0, out, 684);
    EXPECT_EQ(out[0], 0xFF000102u);
    // Pixel n takes bytes 3n to 3n + 2 as red, green and blue, so pixel 681 uses 2043 to 2045.
    // Pixel 682 would need a byte beyond the row's 2,048 and comes out as opaque black.
    EXPECT_EQ(out[681], 0xFF000000u | uint32_t(2043 & 0xFF) << 16 | uint32_t(2044 & 0xFF) << 8 | (2045 & 0xFF));
    EXPECT_EQ(out[682], 0xFF000000u);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 681, 0), out[681]);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 682, 0), 0xFF000000u);
}

TEST_F(Depth24, UploadExtentAndPresentHold) {
    gpu_write_gp1(0x08000010u);
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 640), 0);
    gpu_write_gp0(0xA0000000u);
    gpu_write_gp0(0);
    gpu_write_gp0(0x000101E0u);  // 480 x 1
    // The upload is 480 halfwords, sent two to a word. They hold 960 bytes, which is 320 pixels of
    // three bytes, so only 320 of the 640 columns have picture data.
    for (int i = 0; i < 240; ++i) gpu_write_gp0(0);
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 640), 320);
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 0), 0);
    // The range shrinks from 240 lines (16 to 256) to 184 (16 to 200). The change discards the
    // known upload extent and starts a hold that lasts three ticks.
    gpu_write_gp1(0x07000000u | (256u << 10) | 16u);
    gpu_write_gp1(0x07000000u | (200u << 10) | 16u);  // the height changed
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 640), 0);
    int held = 0;
    while (gpu_depth24_present_hold_tick()) ++held;
    EXPECT_EQ(held, 3);
    gpu_write_gp1(0x08000000u);
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 640), 640);  // not 24-bit: everything shows
}

TEST(ColorModel, KindsAndTables) {
    int kind = 7;
    EXPECT_EQ(screen_kind_from_name("trinitron", &kind), 1);
    EXPECT_EQ(kind, 3);
    // An unknown name returns 0 and leaves the output as it was, so a caller's default survives.
    EXPECT_EQ(screen_kind_from_name("plasma", &kind), 0);
    EXPECT_EQ(kind, 3);
    EXPECT_EQ(screen_kind_from_name(nullptr, &kind), 0);

    const ColorLutParams raw{0, -1.0, 0}, crt{1, -1.0, 0};
    ColorLut* pass = color_lut_create(&raw);
    ColorLut* lut = color_lut_create(&crt);
    ASSERT_TRUE(pass && lut);
    uint8_t r, g, b;
    // The top bit is set as well and has no effect: the five red bits, all ones, give 255.
    color_lut_map555(pass, 0xFFFF, &r, &g, &b);
    EXPECT_EQ(r, 255);
    EXPECT_EQ(color_lut_is_passthrough(pass), 1);
    color_lut_map555(lut, 0, &r, &g, &b);
    // The modelled screen does not show black as zero; its darkest value is 13, the 0x0D seen
    // again in the pixel test below.
    EXPECT_EQ(r, 13);
    EXPECT_EQ(b, 13);
    EXPECT_EQ(color_lut_is_passthrough(lut), 0);
    color_lut_destroy(pass);
    color_lut_destroy(lut);
}

TEST_F(Depth24, DisplayedPixelsThroughTheConfiguredModel) {
    gpu_get_vram()[0] = 0x7FFF;
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    gpu_set_screen_kind(0);
    // This path widens a colour by shifting, 31 << 3 = 248 or 0xF8, where the pass-through table
    // gives 255.
    EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFFF8F8F8u);
    gpu_get_vram()[1] = 0;
    gpu_set_screen_kind(1);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 1, 0), 0xFF0D0D0Du);
    // The screen kind is global, so the unmodelled one is put back for later tests.
    gpu_set_screen_kind(0);
}

using GpuDiagnostics = GpuTest;

TEST_F(GpuDiagnostics, CountersAndRingOrigin) {
    gpu_set_gp0_source(0x80012340u);
    gpu_write_gp0(0x02000000u);
    gpu_write_gp0(0);
    gpu_write_gp0(0);
    gpu_write_gp0(0xE1000000u);
    gpu_write_gp0(0x00000000u);
    uint64_t nop, fill, draw, env, copy;
    gpu_get_gp0_stats(&nop, &fill, &draw, &env, &copy);
    // Five words make three commands: a fill of three words, a draw-mode setting and a no-op.
    EXPECT_EQ(nop + fill + env, 3u);
    EXPECT_EQ(gpu_get_gp0_count(), 5u);
    EXPECT_EQ(gpu_gp0_ring_total(), 3u);
    Gp0RingEntry e[4];
    ASSERT_EQ(gpu_gp0_ring_dump_frame(0, e, 4), 3);
    EXPECT_EQ(e[0].opcode, 0x02);
    EXPECT_EQ(e[0].word_count, 3);
    EXPECT_EQ(e[0].source_addr, 0x80012340u);
    // Outside a linked list there is no rank, and 0xFFFF stands for that.
    EXPECT_EQ(e[0].ot_rank, 0xFFFF);

    // Inside a linked-list transfer a packet carries its ordering-table rank: the empty
    // nodes passed before it, counted from 0.
    gpu_ws_begin_linked_list();
    // The two nodes of length 0 are empty and count as 0 and 1, so the three-word packet of the
    // next node gets rank 1. It lands at index 3 because the earlier commands belong to the same
    // frame.
    gpu_set_gp0_linked_list_node(0x1000u, 0);
    gpu_set_gp0_linked_list_node(0x1004u, 0);
    gpu_set_gp0_linked_list_node(0x1008u, 3);
    gpu_write_gp0(0x02000000u);
    gpu_write_gp0(0);
    gpu_write_gp0(0);
    gpu_ws_end_linked_list();
    ASSERT_EQ(gpu_gp0_ring_dump_frame(0, e, 4), 4);
    EXPECT_EQ(e[3].ot_rank, 1);
}

TEST_F(GpuDiagnostics, RingKeepsTheNewestMillionCommands) {
    kv_test::fake::set_logging(false);
    // The low bits carry the loop counter, so a command can be told from its neighbours. One more
    // than the capacity pushes out just the first, number 0.
    for (uint32_t i = 0; i < GPU_GP0_RING_CAPACITY + 1; ++i) gpu_write_gp0(0x00000000u | (i & 0xFFFFFF));
    kv_test::fake::set_logging(true);
    // The total counts commands ever written, not those still held.
    EXPECT_EQ(gpu_gp0_ring_total(), uint64_t(GPU_GP0_RING_CAPACITY) + 1);
    uint32_t first = 9, last = 9;
    gpu_gp0_ring_frame_span(&first, &last);
    EXPECT_EQ(first, 0u);
    Gp0RingEntry e;
    ASSERT_EQ(gpu_gp0_ring_dump_frame(0, &e, 1), 1);
    EXPECT_EQ(e.words[0], 1u);  // the second command
}

TEST_F(GpuDiagnostics, TransferHistoriesStopAtTheirLimits) {
    // Each upload is 2 x 1 pixels, one data word, and stores its number in both the position and
    // the data.
    for (int i = 0; i < 129; ++i) {
        gpu_write_gp0(0xA0000000u);
        gpu_write_gp0(uint32_t(i));
        gpu_write_gp0(0x00010002u);
        gpu_write_gp0(0xABCD0000u | uint32_t(i));
    }
    EXPECT_EQ(gpu_get_a0_count(), 128);
    uint16_t x = 0;
    uint32_t w0 = 0, n = 0;
    // Unlike the ring, this history keeps the oldest entries: the 129th upload is dropped and
    // index 127 is the last valid one. Fields that are not wanted may be null.
    ASSERT_EQ(gpu_get_a0_history(127, &x, nullptr, nullptr, nullptr, &w0, nullptr, &n), 1);
    EXPECT_EQ(x, 127);
    EXPECT_EQ(w0, 0xABCD007Fu);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(gpu_get_a0_history(128, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(GpuDiagnostics, OnlyOpcode0x80ScansTheStack) {
    // Eight bytes below the end of RAM: the scan stops there.
    kv_test::fake::set_return("debug_guest_sp", 0x801FFFF8u);
    // Both packets are VRAM copies of four words and differ only in the opcode's low bit, yet the
    // stack pointer is stored for 0x80 alone.
    gpu_write_gp0(0x81000000u);
    gpu_write_gp0(0);
    gpu_write_gp0(0);
    gpu_write_gp0(0);
    gpu_write_gp0(0x80000000u);
    gpu_write_gp0(0);
    gpu_write_gp0(0);
    gpu_write_gp0(0);
    Gp0RingEntry e[2];
    ASSERT_EQ(gpu_gp0_ring_dump_frame(0, e, 2), 2);
    EXPECT_EQ(e[0].copy_sp, 0u);
    EXPECT_EQ(e[1].copy_sp, 0x801FFFF8u);
}

TEST_F(GpuDiagnostics, CensusDumpStaysInsideTheDumpFolder) {
    TempDir dir;
    const std::filesystem::path old = std::filesystem::current_path();
    // The dump folder is relative to the working directory, which belongs to the whole process. It
    // is restored before the temporary directory object goes away.
    std::filesystem::current_path(dir.path());
    gpu_write_gp0(0xE3000000u);
    gpu_write_gp0(0xE4000000u | (511u << 10) | 1023u);
    gpu_write_gp0(0x20000000u);
    gpu_write_gp0(xy(-3, 4));
    gpu_write_gp0(xy(9, 4));
    gpu_write_gp0(xy(0, 8));
    EXPECT_EQ(gpu_ws_census_seq(), 1u);
    // Absolute paths and paths with ".." are refused, even when the ".." comes later in the path.
    // 0xFFFFFFFF reports the failure; otherwise the result is the number of rows written.
    EXPECT_EQ(gpu_ws_census_dump(0, 0, "/tmp/census.csv"), 0xFFFFFFFFu);
    EXPECT_EQ(gpu_ws_census_dump(0, 0, "../census.csv"), 0xFFFFFFFFu);
    EXPECT_EQ(gpu_ws_census_dump(0, 0, "a/../../census.csv"), 0xFFFFFFFFu);
    EXPECT_EQ(gpu_ws_census_dump(0, 0, "census.csv"), 1u);
    std::ifstream in(dir.path() / "dumps" / "census.csv");
    std::string header, row;
    std::getline(in, header);
    std::getline(in, row);
    EXPECT_EQ(header, "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged");
    // The position is the first vertex, (-3, 4), and the horizontal extent spans all three, from
    // -3 to 9.
    EXPECT_EQ(row, "0,0xFFFFFFFF,0,0,-3,4,-3,9,0,0x20,0");
    std::filesystem::create_directories(dir.path() / "dumps" / "taken");
    EXPECT_EQ(gpu_ws_census_dump(0, 0, "taken"), 0xFFFFFFFFu);  // a folder is in the way
    std::filesystem::current_path(old);
}

}  // namespace
}  // namespace gpu_test
