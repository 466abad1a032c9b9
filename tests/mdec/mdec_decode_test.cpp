// Decoding: run-length data and dequantisation worked by hand through the usual scale table,
// every output depth and flag on a macroblock whose pixels are known, pictures made by the
// test encoder decoded back, incomplete input, and the vector paths against the reference.
#include <cstdlib>
#include <cstring>

#include "runtime/mdec/mdec_internal.h"
#include "tests/mdec/mdec_fixture.h"

using namespace mdec_test;
using kv::mdec_encoder::Picture;

namespace {

class MdecDecode : public ::testing::Test {
protected:
    void SetUp() override {
        power_on();
        set_standard_scale();
    }
    void TearDown() override { kv::mdec::set_vector_paths(true); }
};

// One monochrome block: the DC word and an end marker (an even count, so no padding block).
std::vector<uint16_t> dc_block(int scale, int c) { return {uint16_t(scale << 10 | (c & 0x3FF)), 0xFE00}; }

// With the usual table T(0, x) = 23170 >> 3 = 2896 a DC-only block gives one value everywhere:
// P = (DC x 2896 + 0x4000) >> 15, pixel = (P x 2896 + 0x4000) >> 15.
TEST_F(MdecDecode, DcOnlyBlocksGiveTheHandWorkedValues) {
    struct Case {
        uint8_t q0;
        int c;
        uint8_t unsigned_byte;  // every pixel
    } cases[] = {
        {2, 3, 0x81},      // DC 2 x 3 x 16 - 8 = 88: P 8, pixel 1
        {2, -3, 0x7F},     // DC -88: P -8, pixel -1
        {0, 100, 0x99},    // q0 = 0: DC 100 x 32 = 3200: P 283, pixel 25
        {255, 511, 0xFF},  // clamped to 16383: P 1448, pixel 128 clamps to 127
        {255, -512, 0x00}, // clamped to -16384: P -1448, pixel -128
        {1, 0, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.c);
        const std::vector<uint8_t> q = flat_quant(c.q0, 1);
        set_quant(q.data(), nullptr);
        const std::vector<uint8_t> out = decode(depth(1), dc_block(1, c.c));
        ASSERT_EQ(out.size(), 64u);
        for (uint8_t b : out) ASSERT_EQ(b, c.unsigned_byte);
        const std::vector<uint8_t> sgn = decode(depth(1) | kSigned, dc_block(1, c.c));
        ASSERT_EQ(sgn.size(), 64u);
        EXPECT_EQ(sgn[17], uint8_t(c.unsigned_byte ^ 0x80));
    }
}

TEST_F(MdecDecode, RunPastTheLastCoefficientEndsTheBlockWithoutStoring) {
    const std::vector<uint8_t> q = flat_quant(1, 8);
    set_quant(q.data(), nullptr);
    // Run 63 from k = 0 gives k = 64: nothing stored, the next halfword starts the next block.
    std::vector<uint8_t> out = decode(depth(1), {0x0400, uint16_t(63 << 10 | 200), 0x0400, 0xFE00});
    ASSERT_EQ(out.size(), 128u);
    for (uint8_t b : out) ASSERT_EQ(b, 0x80);
    EXPECT_EQ(debug_state().blocks, 2u);
    // Run 62 lands on k = 63: stored, and the block is complete there.
    out = decode(depth(1), {0x0400, uint16_t(62 << 10 | 200), 0x0400, 0xFE00});
    ASSERT_EQ(out.size(), 128u);
    EXPECT_NE(out[0], out[9]);
    for (int i = 64; i < 128; ++i) ASSERT_EQ(out[i], 0x80);
}

TEST_F(MdecDecode, EndMarkersBeforeADcWordAreSkipped) {
    const std::vector<uint8_t> q = flat_quant(2, 1);
    set_quant(q.data(), nullptr);
    // A lone marker at the very end would be read as a DC word; here a DC word follows.
    const std::vector<uint8_t> out = decode(depth(1), {0xFE00, 0xFE00, 0xFE00, 0x0403, 0xFE00, 0xFE00, 0x07FD, 0xFE00});
    ASSERT_EQ(out.size(), 128u);
    EXPECT_EQ(out[0], 0x81);
    EXPECT_EQ(out[64], 0x7F);
    EXPECT_EQ(debug_state().blocks, 2u);
    EXPECT_EQ(debug_state().consumed, 8u);
}

TEST_F(MdecDecode, FourBitDepthGivesTheEightBitBytes) {
    const std::vector<uint8_t> q = flat_quant(2, 1);
    set_quant(q.data(), nullptr);
    const std::vector<uint16_t> blocks = {uint16_t(1 << 10 | 3), 0x0405, uint16_t(1 << 10 | 0x3F0), 0xFE00};
    EXPECT_EQ(decode(depth(0), blocks), decode(depth(1), blocks));
}

// One macroblock with every Y = 127, every Cr = 127 and Cb = 0 (DC-only blocks; 511 with q0 255
// clamps to 127 after the transform). R: 127 + 178 = 305 wraps to -207 and clamps to -128;
// G: 127 + ((-183 x 127 + 128) >> 8) = 127 - 91 = 36; B: 127.
TEST_F(MdecDecode, EveryDepthAndFlagOnAKnownMacroblock) {
    const std::vector<uint8_t> luma = flat_quant(255, 1), chroma = flat_quant(255, 1);
    set_quant(luma.data(), chroma.data());
    std::vector<uint16_t> mb;
    for (int c : {511, 0, 511, 511, 511, 511}) {
        mb.push_back(uint16_t(1 << 10 | (c & 0x3FF)));
        mb.push_back(0xFE00);
    }
    struct Case {
        uint32_t flags;
        std::vector<uint8_t> pixel;  // the bytes of every pixel
    } cases[] = {
        {depth(2), {0x00, 0xA4, 0xFF}},
        {depth(2) | kSigned, {0x80, 0x24, 0x7F}},
        {depth(2) | kBit15, {0x00, 0xA4, 0xFF}},  // bit 15 is for 15-bit pixels only
        {depth(3), {0xA0, 0x7E}},                 // r5 0, g5 (164 + 4) >> 3 = 21, b5 min(31, 32)
        {depth(3) | kBit15, {0xA0, 0xFE}},
        {depth(3) | kSigned, {0xB0, 0x3C}},       // XOR 0x4210
        {depth(3) | kSigned | kBit15, {0xB0, 0xBC}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        for (bool vec : {true, false}) {
            kv::mdec::set_vector_paths(vec);
            const std::vector<uint8_t> out = decode(c.flags, mb);
            ASSERT_EQ(out.size(), 256 * c.pixel.size());
            for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], c.pixel[i % c.pixel.size()]) << "byte " << i;
            EXPECT_EQ(debug_state().macroblocks, 1u);
            EXPECT_EQ(debug_state().result, 1u);
        }
    }
}

uint8_t five_of(uint8_t u) { return uint8_t(std::min(31, ((u & 0xFC) + 4) >> 3)); }

// A picture encoded with a floating-point DCT comes back close to itself, which pins the scan
// order, the block layout, the table orientation and the colour matrix all at once; the 15-bit
// output is the 24-bit output reduced, and the reference paths give the same bytes.
TEST_F(MdecDecode, EncodedPicturesDecodeBackToThemselves) {
    const Picture pic = kv::mdec_encoder::test_picture(48, 32);
    const std::vector<uint8_t> luma = flat_quant(2, 16), chroma = flat_quant(2, 16);
    set_quant(luma.data(), chroma.data());
    const std::vector<uint16_t> stream = kv::mdec_encoder::encode_colour(pic, luma.data(), chroma.data(), 1);

    const std::vector<uint8_t> rgb = decode(depth(2), stream);
    ASSERT_EQ(rgb.size(), 6u * 768);
    const Picture back = kv::mdec_encoder::assemble(rgb, pic.w, pic.h, 2);
    int worst = 0;
    double total = 0;
    for (size_t i = 0; i < pic.px.size(); ++i) {
        const int d[3] = {std::abs(back.px[i].r - pic.px[i].r), std::abs(back.px[i].g - pic.px[i].g),
                          std::abs(back.px[i].b - pic.px[i].b)};
        for (int v : d) worst = std::max(worst, v), total += v;
    }
    EXPECT_LE(worst, 8);
    EXPECT_LT(total / double(pic.px.size() * 3), 2.0);

    const std::vector<uint8_t> px15 = decode(depth(3), stream);
    ASSERT_EQ(px15.size(), 6u * 512);
    for (size_t p = 0; p < px15.size() / 2; ++p) {
        const uint32_t v = uint32_t(px15[2 * p] | px15[2 * p + 1] << 8);
        ASSERT_EQ(v & 31, five_of(rgb[3 * p]));
        ASSERT_EQ((v >> 5) & 31, five_of(rgb[3 * p + 1]));
        ASSERT_EQ((v >> 10) & 31, five_of(rgb[3 * p + 2]));
    }

    kv::mdec::set_vector_paths(false);
    EXPECT_EQ(decode(depth(2), stream), rgb);
    EXPECT_EQ(decode(depth(3), stream), px15);
}

TEST_F(MdecDecode, MonochromeBlocksDecodeBackToTheGreenChannel) {
    const Picture pic = kv::mdec_encoder::test_picture(16, 16);
    const std::vector<uint8_t> luma = flat_quant(2, 16);
    set_quant(luma.data(), nullptr);
    const std::vector<uint16_t> stream = kv::mdec_encoder::encode_mono(pic, luma.data(), 1);
    const std::vector<uint8_t> out = decode(depth(1), stream);
    ASSERT_GE(out.size(), 4u * 64);  // a padding marker may add a fifth block
    // Blocks in column order: (0,0), (0,8), (8,0), (8,8).
    const int origin[4][2] = {{0, 0}, {8, 0}, {0, 8}, {8, 8}};
    for (int b = 0; b < 4; ++b)
        for (int i = 0; i < 64; ++i) {
            const int row = origin[b][0] + i / 8, col = origin[b][1] + i % 8;
            ASSERT_NEAR(out[size_t(b * 64 + i)], pic.px[size_t(row * 16 + col)].g, 3) << "block " << b << " pixel " << i;
        }
}

TEST_F(MdecDecode, InputEndingInsideAMacroblockStopsThereWithWholeMacroblocksReadable) {
    const Picture pic = kv::mdec_encoder::test_picture(16, 32);
    const std::vector<uint8_t> q = flat_quant(2, 16);
    set_quant(q.data(), q.data());
    const std::vector<uint16_t> stream = kv::mdec_encoder::encode_colour(pic, q.data(), q.data(), 1);
    // Halfword offsets of each block's end.
    std::vector<size_t> ends;
    for (size_t i = 0; i < stream.size(); ++i)
        if (stream[i] == 0xFE00) ends.push_back(i + 1);
    ASSERT_EQ(ends.size(), 12u);
    // A padding marker that fills the last word is read as one more block.
    for (size_t blocks : {3, 6, 7, 11, 12}) {
        SCOPED_TRACE(blocks);
        std::vector<uint16_t> part(stream.begin(), stream.begin() + long(ends[blocks - 1]));
        const size_t seen = blocks + part.size() % 2;
        const std::vector<uint8_t> out = decode(depth(2), part);
        // Result 1 when the input ends on a whole macroblock, else 2 + the block it lacks.
        EXPECT_EQ(debug_state().result, seen % 6 == 0 ? 1u : uint32_t(2 + seen % 6));
        EXPECT_EQ(debug_state().macroblocks, seen / 6);
        EXPECT_EQ(out.size(), 768u * (seen / 6));
    }
}

TEST(MdecTransforms, VectorAndReferenceAgreeOnRandomBlocksAndRows) {
    EXPECT_EQ(kv::mdec::self_test(), 0u);
    uint32_t x = 99;
    auto next = [&] { return x = x * 22695477u + 1u; };
    const std::vector<int16_t> guest = kv::mdec_encoder::standard_scale_table();
    int16_t scale[64];
    for (int u = 0; u < 8; ++u)
        for (int c = 0; c < 8; ++c) scale[c * 8 + u] = int16_t(guest[size_t(u * 8 + c)] >> 3);
    for (int n = 0; n < 2000; ++n) {
        int16_t coef[64] = {};
        const int count = int(next() >> 28);  // sparse, as decoded blocks are
        for (int i = 0; i < count; ++i) coef[(next() >> 16) & 63] = int16_t(int32_t(next() >> 17) - 16384);
        int8_t a[64], b[64];
        kv::mdec::idct_scalar(coef, scale, false, a);
        kv::mdec::idct_vector(coef, scale, false, b);
        ASSERT_EQ(0, std::memcmp(a, b, 64)) << "block " << n;
        int8_t y[8], cb[4], cr[4];
        for (int8_t& v : y) v = int8_t(next() >> 24);
        for (int i = 0; i < 4; ++i) cb[i] = int8_t(next() >> 24), cr[i] = int8_t(next() >> 24);
        for (uint8_t d = 2; d <= 3; ++d) {
            const kv::mdec::RowFormat f{d, uint8_t(n & 1), uint8_t((n >> 1) & 1)};
            uint8_t ra[24] = {}, rb[24] = {};
            kv::mdec::color_row_scalar(y, cb, cr, f, ra);
            kv::mdec::color_row_vector(y, cb, cr, f, rb);
            ASSERT_EQ(0, std::memcmp(ra, rb, 24)) << "row " << n;
        }
    }
}

}  // namespace
