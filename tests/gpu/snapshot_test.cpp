// The GPU's save-state record and VRAM section.
#include <cstring>
#include <string>

#include "tests/gpu/gpu_fixture.h"

namespace gpu_test {
namespace {

using GpuSnapshot = GpuTest;

// Two snapshots can be compared byte for byte, which is how the tests below show that a state was
// restored or left alone.
std::vector<uint8_t> snap() {
    std::vector<uint8_t> out(gpu_snapshot_bytes());
    gpu_snapshot_write(out.data());
    return out;
}

// Stores v least significant byte first at any alignment; at + 4 must not exceed the size of b.
// 0xFFFFF000 becomes 00 F0 FF FF.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

TEST_F(GpuSnapshot, RoundTripRestoresATransferInProgress) {
    EXPECT_EQ(gpu_snapshot_bytes(), 288u);
    // Each offset is 11-bit two's complement: 0x7F6 is 2038, and 2038 - 2048 = -10.
    gpu_write_gp0(0xE5000000u | (0x7F0u << 11) | 0x7F6u);  // offset (-10, -16)
    gpu_write_gp1(0x05000000u | (16u << 10) | 320u);
    gpu_write_gp0(0xA0000000u);
    gpu_write_gp0(0x00200010u);
    gpu_write_gp0(0x00020003u);                            // 3 x 2: three words
    gpu_write_gp0(0x22221111u);                            // one stored
    const std::vector<uint8_t> saved = snap();
    EXPECT_EQ(saved[140], 2u);  // gp0_state
    EXPECT_EQ(saved[244] | saved[245] << 8, 16);
    EXPECT_EQ(saved[252], 2u);  // column

    // A reset and an unfinished command make the live state differ, so the read has to replace
    // pending input too.
    gpu_write_gp1(0);
    gpu_write_gp0(0x20000000u);  // half a command
    ASSERT_EQ(gpu_snapshot_read(saved.data(), saved.size()), 1);
    EXPECT_EQ(snap(), saved);
    // Two pixels per word, low half first. The saved column is 2, so 0x3333 ends row 0 at x 16 + 2
    // and 0x4444 starts row 1; the last word then puts 0x6666 at column 2 of row 1.
    gpu_write_gp0(0x44443333u);
    gpu_write_gp0(0x66665555u);
    EXPECT_EQ(px(18, 32), 0x3333);
    EXPECT_EQ(px(18, 33), 0x6666);
    EXPECT_EQ(drawn("vram_transfer_in").size(), 1u);
}

TEST_F(GpuSnapshot, PolylineInProgressAndUnalignedFields) {
    gpu_write_gp0(0xE3000000u);
    gpu_write_gp0(0xE4000000u | (511u << 10) | 1023u);
    gpu_write_gp0(0x48000000u);
    gpu_write_gp0(xy(-5, 7));
    std::vector<uint8_t> saved = snap();
    // Offset 226 is not a multiple of four, so the value is built from bytes. The top byte is
    // widened first to keep the shift out of int's sign bit.
    EXPECT_EQ(int32_t(saved[226] | saved[227] << 8 | saved[228] << 16 | uint32_t(saved[229]) << 24), -5);
    // This terminator ends the live polyline, so the line drawn later can only start from the
    // restored vertex.
    gpu_write_gp0(0x55555555u);
    // With the record emptied, the draw area call checked below must come from the read itself.
    kv_test::fake::reset();
    ASSERT_EQ(gpu_snapshot_read(saved.data(), saved.size()), 1);
    EXPECT_EQ(args(drawn("set_draw_area")[0]), (std::vector<int64_t>{0, 0, 1023, 511}));
    gpu_write_gp0(xy(5, 7));
    ASSERT_EQ(drawn("draw_line").size(), 1u);
    EXPECT_EQ(args(drawn("draw_line")[0]), (std::vector<int64_t>{-5, 7, 5, 7, 0}));
}

TEST_F(GpuSnapshot, WrongLengthsAndOutOfRangeFieldsChangeNothing) {
    // A non-default texpage makes a failed read that reset the state show up as a difference.
    gpu_write_gp0(0xE1000005u);
    const std::vector<uint8_t> before = snap();
    EXPECT_EQ(gpu_snapshot_read(before.data(), 287), 0);
    std::vector<uint8_t> longer = before;
    longer.push_back(0);
    EXPECT_EQ(gpu_snapshot_read(longer.data(), longer.size()), 0);
    EXPECT_EQ(gpu_snapshot_read(nullptr, 288), 0);

    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"texpage_x", 0, 16},
        {"draw_area_right", 56, 1024},
        {"draw_offset_x", 64, 0xFFFFF000u},  // -4096
        {"gp0_state", 140, 5},
        {"collecting past the buffer", 208, 16},
        {"gp0_words_needed", 212, 17},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = before;
        if (std::string(c.what) == "collecting past the buffer") {
            put32(bad, 140, 1);  // state 1 with 16 collected of 12
            put32(bad, 212, 12);
        }
        put32(bad, c.at, c.value);
        // Emptied before the read, so the last check proves that a refused record reaches the
        // renderer with no call at all.
        kv_test::fake::reset();
        EXPECT_EQ(gpu_snapshot_read(bad.data(), bad.size()), 0) << c.what;
        EXPECT_EQ(snap(), before) << c.what;
        EXPECT_TRUE(kv_test::fake::calls().empty()) << c.what;
    }
    std::vector<uint8_t> bad = before;
    put32(bad, 140, 2);  // a stream with an empty rectangle
    EXPECT_EQ(gpu_snapshot_read(bad.data(), bad.size()), 0);
}

TEST_F(GpuSnapshot, TextDumpOfAFreshGpu) {
    char buf[4096];
    gpu_cosim_dump(buf, sizeof buf);
    const std::string s = buf;
    EXPECT_EQ(s.rfind(" texpage_x 0 texpage_y 0", 0), 0u);
    EXPECT_NE(s.find(" display_disabled 1 "), std::string::npos);
    EXPECT_NE(s.find(" gp0_cmd_source_addr ffffffff "), std::string::npos);
    EXPECT_NE(s.find(" gp0_cmd_buf15 00000000 "), std::string::npos);
    EXPECT_EQ(s.find("d24"), std::string::npos);
    EXPECT_EQ(s.back(), '\n');
    char small[8] = "xxxxxxx";
    gpu_cosim_dump(small, sizeof small);
    EXPECT_EQ(std::strlen(small), 7u);
}

TEST_F(GpuSnapshot, VramSectionRoundTripsThroughTheRenderer) {
    std::vector<uint8_t> img(GPU_VRAM_BYTES);
    // i * 7 repeats every 256 bytes; adding the row number (2048 bytes per row) makes neighbouring
    // rows differ, so a row mix-up is caught.
    for (size_t i = 0; i < img.size(); ++i) img[i] = uint8_t(i * 7 + (i >> 11));
    EXPECT_EQ(gpu_vram_section_read(img.data(), img.size() - 2), 0);
    ASSERT_EQ(gpu_vram_section_read(img.data(), img.size()), 1);
    EXPECT_EQ(px(1, 0), uint16_t(img[2] | img[3] << 8));
    std::vector<uint8_t> out(GPU_VRAM_BYTES);
    gpu_vram_section_write(out.data());
    EXPECT_EQ(out, img);
}

}  // namespace
}  // namespace gpu_test
