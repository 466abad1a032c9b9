// The registers: status bits through a command's life, control and reset, table uploads as the
// section stores them, output reads past the end, the activity queries and the debug record.
#include "runtime/core/clock.h"
#include "tests/mdec/mdec_fixture.h"

using namespace mdec_test;

namespace {

// Each test starts from a freshly powered decoder that has a scale table but no quantiser tables,
// so a test that checks decoded values uploads its own with set_quant before it decodes.
class MdecRegisters : public ::testing::Test {
protected:
    void SetUp() override {
        power_on();
        set_standard_scale();
    }
};

// The low 16 bits hold the parameter words still missing minus one, so none missing reads as
// 0xFFFF. Depth 3 sits in bits 25 and 26, block 4 in bits 16 to 18, and bit 31 marks empty output.
constexpr uint32_t kIdle = 0x8604FFFFu;  // output empty, depth 3, block 4, nothing missing

TEST_F(MdecRegisters, StatusFollowsADecodeFromCommandToLastOutputWord) {
    const std::vector<uint8_t> q = flat_quant(2, 1);
    set_quant(q.data(), nullptr);
    EXPECT_EQ(status(), kIdle & ~(3u << 25));  // the table command word set depth 0
    mdec_write(kCtrl, 0x80000000);
    EXPECT_EQ(status(), kIdle);
    mdec_write(kCtrl, 0x60000000);  // both DMA requests enabled
    EXPECT_EQ(status(), kIdle | 1u << 28);
    // The low half counts down as words arrive: two missing reads 1, one missing reads 0, none
    // reads 0xFFFF. Bit 29 is set while parameters are awaited, and the last word trades the input
    // request in bit 28 for the output request in bit 27.
    struct Step {
        const char* what;
        uint32_t word;  // sent to the data register; 0 = nothing
        uint32_t status;
    } steps[] = {
        // Two 8-bit blocks, signed: 4 halfwords in 2 words.
        {"command", kDecode | depth(1) | kSigned | 2, 0xA0000001u | 1u << 28 | 1u << 25 | 1u << 24 | 4u << 16},
        {"first word", 0xFE000C03u, 0xA0000000u | 1u << 28 | 1u << 25 | 1u << 24 | 4u << 16},
        {"last word", 0xFE000C03u, 0x40000000u | 0xFFFFu | 1u << 27 | 1u << 25 | 1u << 24 | 4u << 16},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        mdec_write(kData, s.word);
        EXPECT_EQ(status(), s.status);
        EXPECT_EQ(debug_state().last_status, s.status);
    }
    // Two blocks of 64 bytes make 32 words. After 31 reads the status must be unchanged, and only
    // the 32nd read turns bit 31 on and brings the input request back.
    for (int i = 0; i < 31; ++i) EXPECT_EQ(mdec_read(kData), 0x01010101u);  // DC 88 signed
    EXPECT_EQ(status(), 0x40000000u | 0xFFFFu | 1u << 27 | 1u << 25 | 1u << 24 | 4u << 16);
    EXPECT_EQ(mdec_read(kData), 0x01010101u);
    EXPECT_EQ(status(), 0x80000000u | 0xFFFFu | 1u << 28 | 1u << 25 | 1u << 24 | 4u << 16);
}

TEST_F(MdecRegisters, CommandsWithoutParametersLeaveTheDecoderIdle) {
    // The list mixes decodes of length zero with command numbers 0, 4 and 7. The 0xFFFF in the
    // last one must not be taken as a parameter count, or the decoder would wait for 65535 words.
    for (uint32_t w : {kDecode | 0u, kDecode | depth(2) | 0u, 0u, 4u << 29, 7u << 29 | 0xFFFFu}) {
        SCOPED_TRACE(w);
        mdec_write(kData, w);
        const uint32_t st = status();
        EXPECT_EQ(st & 0xFFFFu, 0xFFFFu);
        EXPECT_EQ(st & (1u << 29), 0u);
        EXPECT_EQ(st >> 25 & 3, w >> 27 & 3);  // the flags are still taken
    }
    EXPECT_EQ(mdec_get_decode_count(), 0u);
}

TEST_F(MdecRegisters, ResetKeepsTablesAndDropsCommandAndOutput) {
    const std::vector<uint8_t> q = flat_quant(2, 9);
    set_quant(q.data(), nullptr);
    decode(depth(1), {0x0403, 0xFE00});
    mdec_write(kData, kDecode | depth(1) | 1);
    mdec_write(kData, 0xFE000403u);  // output pending
    mdec_write(kData, kSetScale);    // collecting
    const std::vector<uint8_t> before = section();
    mdec_write(kCtrl, 0x80000000u | 1u << 29);
    EXPECT_EQ(status(), kIdle);  // bit 27 stays clear: no output
    const std::vector<uint8_t> after = section();
    ASSERT_EQ(after.size(), 340u);
    // Bytes 68 to 323 hold the two 64-byte quantiser tables and then 64 scale entries of two bytes
    // each: 64 + 64 + 128 = 256.
    EXPECT_TRUE(std::equal(before.begin() + 68, before.begin() + 324, after.begin() + 68));  // tables
    EXPECT_EQ(after[67], 1);  // the DMA-out enable of the same control word
    EXPECT_EQ(mdec_read(kData), 0u);
}

TEST_F(MdecRegisters, QuantUploadsFillLumaAndChromaAsSent) {
    std::vector<uint8_t> luma(64), chroma(64);
    for (int i = 0; i < 64; ++i) luma[size_t(i)] = uint8_t(i + 1), chroma[size_t(i)] = uint8_t(200 - i);
    set_quant(luma.data(), chroma.data());
    std::vector<uint8_t> s = section();
    EXPECT_TRUE(std::equal(luma.begin(), luma.end(), s.begin() + 68));
    EXPECT_TRUE(std::equal(chroma.begin(), chroma.end(), s.begin() + 132));
    // The one-table form copies luma into chroma.
    set_quant(chroma.data(), nullptr);
    s = section();
    EXPECT_TRUE(std::equal(chroma.begin(), chroma.end(), s.begin() + 68));
    EXPECT_TRUE(std::equal(chroma.begin(), chroma.end(), s.begin() + 132));
}

TEST_F(MdecRegisters, ScaleUploadIsShiftedAndStoredTransposed) {
    std::vector<int16_t> m(64);
    for (int i = 0; i < 64; ++i) m[size_t(i)] = int16_t(i * 1000 - 32000);
    m[1] = -1;     // stays -1 (arithmetic shift)
    m[8] = 7;      // becomes 0
    m[63] = -32768;
    set_scale(m);
    const std::vector<uint8_t> s = section();
    // Puts a 16-bit entry together from its little-endian bytes, starting at section offset 196;
    // the cast to int16_t brings the sign back.
    auto stored = [&](int i) { return int16_t(uint16_t(s[size_t(196 + 2 * i)] | s[size_t(197 + 2 * i)] << 8)); };
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) ASSERT_EQ(stored(c * 8 + r), int16_t(m[size_t(r * 8 + c)] >> 3)) << r << "," << c;
    EXPECT_EQ(stored(8), -1);  // M(0, 1)
    EXPECT_EQ(stored(1), 0);   // M(1, 0)
    EXPECT_EQ(stored(63), -4096);
}

TEST_F(MdecRegisters, ReadingPastTheOutputGivesZeroAndIsCounted) {
    const std::vector<uint8_t> q = flat_quant(2, 1);
    set_quant(q.data(), nullptr);
    mdec_write(kData, kDecode | depth(1) | 1);
    mdec_write(kData, 0xFE000403u);
    // One 8-bit block is 64 bytes, or 16 words, so this loop empties the output exactly and the
    // two reads after it are the ones past the end.
    for (int i = 0; i < 16; ++i) mdec_read(kData);
    EXPECT_EQ(mdec_read(kData), 0u);
    EXPECT_EQ(mdec_read(kData), 0u);
    const MdecDebugState d = debug_state();
    EXPECT_EQ(d.reads_past_end, 2u);
    EXPECT_EQ(d.words_read, 18u);
    EXPECT_EQ(d.output_length, 0u);
    EXPECT_EQ(d.output_position, 0u);
}

TEST_F(MdecRegisters, ANewDecodeThroughTheRegisterDiscardsUnreadOutput) {
    const std::vector<uint8_t> q = flat_quant(2, 1);
    set_quant(q.data(), nullptr);
    mdec_write(kData, kDecode | depth(1) | 1);
    mdec_write(kData, 0xFE000403u);
    mdec_read(kData);
    mdec_write(kData, kDecode | depth(1) | 1);
    mdec_write(kData, 0xFE0007FDu);  // DC -3 x 2 x 16 + 8 = -88
    // Fifteen words of the first block were still unread; if they had survived, the drain would
    // return more than the 64 bytes of the second block.
    const std::vector<uint8_t> out = drain();
    ASSERT_EQ(out.size(), 64u);
    // Unsigned output is offset by 128, so a sample of -1 is stored as 127, or 0x7F.
    EXPECT_EQ(out[0], 0x7F);
    EXPECT_EQ(mdec_get_decode_count(), 2u);
}

TEST_F(MdecRegisters, ActivityFollowsTheLastColourDecode) {
    EXPECT_EQ(mdec_color_age_cycles(), -1);
    EXPECT_EQ(mdec_recently_active(8), 0);
    psx_cycle_count = 1000000;
    decode(depth(1), {0x0403, 0xFE00});  // monochrome does not count
    EXPECT_EQ(mdec_color_age_cycles(), -1);
    decode(depth(2), {0x0403, 0xFE00});  // stops for lack of input, still a colour decode
    EXPECT_EQ(mdec_color_age_cycles(), 0);
    // The window is n times 338688 cycles plus 169344, with its end included. For n = 8 that is
    // 2709504 + 169344 = 2878848 cycles: still active there, and inactive one cycle later.
    struct Case {
        uint64_t later;
        uint32_t n;
        int32_t active;
    } cases[] = {{169344, 0, 1}, {169345, 0, 0}, {8 * 338688 + 169344, 8, 1}, {8 * 338688 + 169345, 8, 0}};
    for (const Case& c : cases) {
        psx_cycle_count = 1000000 + c.later;
        EXPECT_EQ(mdec_recently_active(c.n), c.active) << c.later;
        EXPECT_EQ(mdec_color_age_cycles(), int64_t(c.later));
    }
    psx_cycle_count = 999999;  // a clock below the decode (a state from another run)
    EXPECT_EQ(mdec_recently_active(8), 0);
    EXPECT_EQ(mdec_color_age_cycles(), -1);
}

TEST_F(MdecRegisters, DebugRecordCarriesTheDecodeFigures) {
    const std::vector<uint8_t> q = flat_quant(2, 1);
    set_quant(q.data(), q.data());
    mdec_write(kCtrl, 0x40000000);
    mdec_debug_dma_in_end(0x1000, 12);
    // Five halfwords take up three words, so the sizes checked below are 6. The third block has no
    // end code but still counts as a block, while the unfinished macroblock does not count.
    decode(depth(3) | kBit15, {0x0403, 0xFE00, 0x0403, 0xFE00, 0x0403});
    const MdecDebugState d = debug_state();
    EXPECT_EQ(d.command >> 29, 1u);
    EXPECT_EQ(d.depth, 3u);
    EXPECT_EQ(d.bit15_flag, 1u);
    EXPECT_EQ(d.signed_flag, 0u);
    EXPECT_EQ(d.blocks, 3u);
    EXPECT_EQ(d.macroblocks, 0u);
    EXPECT_EQ(d.result, 5u);  // no Y2
    EXPECT_EQ(d.consumed, 6u);
    EXPECT_EQ(d.decode_size, 6u);
    EXPECT_EQ(d.dma_in_enable, 1u);
    EXPECT_EQ(d.dma_out_enable, 0u);
    EXPECT_EQ(d.dma_in_words, 12u);
    EXPECT_EQ(mdec_debug_get_event_total(), 0u);
    mdec_debug_get_state(nullptr);
}

}  // namespace
