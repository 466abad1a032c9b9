// DMA channels 0 and 1 through the real DMA controller: word counts per macroblock at each
// depth, the same pixels as the register path, the input transfer held while output waits,
// and the block entry point's own stopping rules.
#include <cstring>

#include "runtime/core/clock.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "tests/mdec/mdec_fixture.h"

using namespace mdec_test;

namespace {

constexpr uint32_t kDpcr = 0x1F8010F0;
constexpr uint32_t kBusy = 1u << 24, kFromRam = 1u, kSyncBlocks = 1u << 9;
constexpr uint32_t kIn = 0x10000, kOut = 0x80000;
uint32_t madr(int n) { return 0x1F801080 + 16 * uint32_t(n); }

class MdecDma : public ::testing::Test {
protected:
    void SetUp() override {
        power_on();
        dma_init();
        std::memset(memory_get_ram_ptr(), 0, PSX_RAM_SIZE);
        dma_write(kDpcr, 0x08888888);
        set_standard_scale();
        q = flat_quant(2, 16);
        set_quant(q.data(), q.data());
    }
    void start(int n, uint32_t addr, uint32_t words, uint32_t block, uint32_t chcr) {
        dma_write(madr(n), addr);
        dma_write(madr(n) + 4, (words / block) << 16 | block);
        dma_write(madr(n) + 8, chcr | kBusy | kSyncBlocks);
    }
    bool busy(int n) { return dma_read(madr(n) + 8) & kBusy; }
    // Runs the controller until both channels finish (or a generous bound passes).
    void run() {
        for (int i = 0; i < 200000 && (busy(0) || busy(1)); ++i) dma_advance(64);
    }
    std::vector<uint8_t> q;
};

// Parameter words padded with end markers to whole 32-word blocks.
std::vector<uint32_t> padded_words(std::vector<uint16_t> hw) {
    while (hw.size() % 64) hw.push_back(0xFE00);
    return kv::mdec_encoder::to_words(hw);
}

TEST_F(MdecDma, ChannelsMoveAWholePictureWithTheDepthsWordCounts) {
    const kv::mdec_encoder::Picture pic = kv::mdec_encoder::test_picture(32, 32);
    struct Case {
        uint32_t flags;
        uint32_t words_per_unit;  // output words per macroblock (colour) or block (monochrome)
        uint32_t units;
    } cases[] = {{depth(2), 192, 4}, {depth(3) | kBit15, 128, 4}, {depth(1), 16, 16}, {depth(0) | kSigned, 16, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        const bool mono = (c.flags >> 27 & 3) < 2;
        const std::vector<uint32_t> in = padded_words(mono ? kv::mdec_encoder::encode_mono(pic, q.data(), 1)
                                                           : kv::mdec_encoder::encode_colour(pic, q.data(), q.data(), 1));
        // The register path gives the reference bytes.
        const std::vector<uint8_t> want = [&] {
            mdec_write(kData, kDecode | c.flags | uint32_t(in.size()));
            send(in);
            return drain();
        }();
        // A padding marker at the end of a monochrome stream decodes as one more block.
        const uint32_t out_words = uint32_t(want.size() / 4);
        ASSERT_GE(out_words, c.words_per_unit * c.units);

        std::memcpy(memory_get_ram_ptr() + kIn, in.data(), in.size() * 4);
        mdec_write(kCtrl, 0x60000000);
        mdec_write(kData, kDecode | c.flags | uint32_t(in.size()));
        const MdecDebugState before = debug_state();
        start(0, kIn, uint32_t(in.size()), 32, kFromRam);
        start(1, kOut, out_words, 16, 0);
        run();
        ASSERT_FALSE(busy(0));
        ASSERT_FALSE(busy(1));
        const MdecDebugState d = debug_state();
        EXPECT_EQ(d.dma_in_words - before.dma_in_words, in.size());
        EXPECT_EQ(d.decode_size, 2 * in.size());
        EXPECT_EQ(d.words_read, out_words);
        EXPECT_EQ(d.reads_past_end, 0u);
        EXPECT_EQ(0, std::memcmp(memory_get_ram_ptr() + kOut, want.data(), want.size()));
        EXPECT_EQ(status() & 0x80000000u, 0x80000000u);
    }
}

TEST_F(MdecDma, InputWaitsWhileOutputIsPending) {
    // Two decode commands back to back in one channel-0 transfer: the second waits for the
    // first one's output to be read.
    std::vector<uint32_t> in = {kDecode | depth(1) | 1, 0xFE000403u, kDecode | depth(1) | 1, 0xFE0007FDu};
    EXPECT_EQ(mdec_dma_write_ready(), 1);
    EXPECT_EQ(mdec_dma_write_words(in.data(), 4), 2u);
    EXPECT_EQ(mdec_dma_write_ready(), 0);
    EXPECT_EQ(mdec_dma_write_words(in.data() + 2, 2), 0u);
    EXPECT_EQ(mdec_dma_read_ready(), 1);
    uint32_t out[20] = {};
    EXPECT_EQ(mdec_dma_read_words(out, 20), 16u);  // stops where the output ends
    EXPECT_EQ(out[0], 0x81818181u);
    EXPECT_EQ(mdec_dma_read_ready(), 0);
    EXPECT_EQ(mdec_dma_write_words(in.data() + 2, 2), 2u);
    EXPECT_EQ(mdec_dma_read_word(), 0x7F7F7F7Fu);
}

TEST_F(MdecDma, BlockTransfersSplitAnywhereGiveTheSameDecode) {
    const kv::mdec_encoder::Picture pic = kv::mdec_encoder::test_picture(16, 16);
    const std::vector<uint32_t> in = padded_words(kv::mdec_encoder::encode_colour(pic, q.data(), q.data(), 1));
    // Both quant tables (DC 2, the rest 16), then the decode, as one stream of words.
    std::vector<uint32_t> all = {kSetQuant | 1};
    for (int i = 0; i < 32; ++i) all.push_back(i % 16 ? 0x10101010u : 0x10101002u);
    all.push_back(kDecode | depth(2) | uint32_t(in.size()));
    all.insert(all.end(), in.begin(), in.end());
    std::vector<uint8_t> want;
    for (uint32_t chunk : {1u, 3u, 7u, 64u, 1000u}) {
        SCOPED_TRACE(chunk);
        size_t at = 0;
        while (at < all.size()) {
            const uint32_t n = uint32_t(std::min<size_t>(chunk, all.size() - at));
            const uint32_t took = mdec_dma_write_words(all.data() + at, n);
            ASSERT_GT(took, 0u);
            at += took;
        }
        const std::vector<uint8_t> out = drain();
        ASSERT_EQ(out.size(), 768u);
        if (want.empty()) want = out;
        EXPECT_EQ(out, want);
    }
}

}  // namespace
