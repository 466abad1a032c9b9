// The save-state section: layout, round trips in the middle of a command and of the output,
// the age of the last colour decode, and refusals that leave the decoder exactly as it was.
#include <cstring>
#include <functional>

#include "runtime/core/clock.h"
#include "tests/mdec/mdec_fixture.h"

using namespace mdec_test;

namespace {

class MdecSnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        power_on();
        set_standard_scale();
        q = flat_quant(2, 16);
        set_quant(q.data(), q.data());
        pic_words = kv::mdec_encoder::to_words(
            kv::mdec_encoder::encode_colour(kv::mdec_encoder::test_picture(32, 16), q.data(), q.data(), 1));
    }
    std::vector<uint8_t> q;
    std::vector<uint32_t> pic_words;
};

void put32(std::vector<uint8_t>& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + size_t(i)] = uint8_t(v >> (8 * i));
}
uint32_t get32(const std::vector<uint8_t>& s, size_t at) {
    return uint32_t(s[at] | s[at + 1] << 8 | s[at + 2] << 16 | uint32_t(s[at + 3]) << 24);
}

TEST_F(MdecSnapshot, ACommandCutInTheMiddleFinishesAlikeAfterLoading) {
    const uint32_t cmd = kDecode | depth(2) | uint32_t(pic_words.size());
    mdec_write(kData, cmd);
    send(pic_words);
    const std::vector<uint8_t> want = drain();

    const size_t cut = pic_words.size() / 3;
    mdec_write(kData, cmd);
    send(std::vector<uint32_t>(pic_words.begin(), pic_words.begin() + long(cut)));
    const std::vector<uint8_t> saved = section();
    ASSERT_EQ(saved.size(), 340 + 4 * cut);
    EXPECT_EQ(get32(saved, 0), 1u);
    EXPECT_EQ(get32(saved, 4), cmd);
    EXPECT_EQ(get32(saved, 8), 2 * pic_words.size());
    EXPECT_EQ(get32(saved, 324), 2 * cut);
    EXPECT_EQ(saved[64], 1);  // busy

    // A freshly powered decoder has no input buffer yet: loading must make room for the
    // parameters still to come, not only for those in the section.
    power_on();
    ASSERT_EQ(mdec_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
    EXPECT_EQ(section(), saved);
    send(std::vector<uint32_t>(pic_words.begin() + long(cut), pic_words.end()));
    EXPECT_EQ(drain(), want);
}

TEST_F(MdecSnapshot, OutputHalfReadContinuesFromTheSamePlace) {
    mdec_write(kData, kDecode | depth(3) | uint32_t(pic_words.size()));
    send(pic_words);
    for (int i = 0; i < 100; ++i) mdec_read(kData);
    const std::vector<uint8_t> saved = section();
    ASSERT_EQ(saved.size(), 340u + 1024u);
    EXPECT_EQ(get32(saved, 48), 400u);  // output position
    const std::vector<uint8_t> rest = drain();
    power_on();
    ASSERT_EQ(mdec_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
    EXPECT_EQ(drain(), rest);
}

TEST_F(MdecSnapshot, LastColourDecodeTravelsAsAnAge) {
    // No colour decode yet stays "never" however long after the save the load comes: a
    // reloaded machine must neither count as showing a movie nor digest a growing age.
    psx_cycle_count = 5000000;
    std::vector<uint8_t> s = section();
    psx_cycle_count = 9000000;
    ASSERT_EQ(mdec_snapshot_read(s.data(), uint32_t(s.size())), 1);
    EXPECT_EQ(mdec_color_age_cycles(), -1);
    EXPECT_EQ(mdec_recently_active(30), 0);
    psx_cycle_count = 9500000;
    EXPECT_EQ(section(), s);

    psx_cycle_count = 9000000;

    decode(depth(2), {0x0403, 0xFE00});
    psx_cycle_count = 9000000 + 70000;
    s = section();
    EXPECT_EQ(get32(s, 332), 70000u);
    psx_cycle_count = 100000000;
    ASSERT_EQ(mdec_snapshot_read(s.data(), uint32_t(s.size())), 1);
    EXPECT_EQ(mdec_color_age_cycles(), 70000);
    EXPECT_EQ(mdec_recently_active(0), 1);
    // An age beyond the clock puts the decode at cycle 0.
    put32(s, 332, 0xFFFFFFFFu);
    put32(s, 336, 0xFFu);
    psx_cycle_count = 1000;
    ASSERT_EQ(mdec_snapshot_read(s.data(), uint32_t(s.size())), 1);
    EXPECT_EQ(mdec_color_age_cycles(), 1000);
}

TEST_F(MdecSnapshot, BadSectionsAreRefusedWithNothingChanged) {
    // A decoder collecting parameters with output pending, so a refusal has much to disturb.
    mdec_write(kData, kDecode | depth(2) | uint32_t(pic_words.size()));
    send(pic_words);
    mdec_read(kData);
    mdec_write(kData, kDecode | depth(3) | 40);
    send({0x11112222u, 0x33334444u});
    const std::vector<uint8_t> good = section();
    ASSERT_EQ(mdec_snapshot_read(good.data(), uint32_t(good.size())), 1);
    const uint32_t received = get32(good, 324), out_len = get32(good, 328);
    ASSERT_EQ(received, 4u);
    ASSERT_EQ(out_len, 1536u);

    using Edit = std::function<void(std::vector<uint8_t>&)>;
    struct Case {
        const char* what;
        Edit edit;
    } cases[] = {
        {"version 0", [](auto& s) { put32(s, 0, 0); }},
        {"version 2", [](auto& s) { put32(s, 0, 2); }},
        {"padding", [](auto& s) { s[55] = 1; }},
        {"bit-15 flag 2", [](auto& s) { s[60] = 2; }},
        {"signed flag 2", [](auto& s) { s[61] = 2; }},
        {"depth 4", [](auto& s) { s[62] = 4; }},
        {"current block 8", [](auto& s) { s[63] = 8; }},
        {"busy 2", [](auto& s) { s[64] = 2; }},
        {"reserved", [](auto& s) { s[65] = 1; }},
        {"DMA-in enable 2", [](auto& s) { s[66] = 2; }},
        {"DMA-out enable 255", [](auto& s) { s[67] = 255; }},
        {"result 8", [](auto& s) { put32(s, 24, 8); }},
        {"scale entry above 4095", [](auto& s) { s[196] = 0x00, s[197] = 0x10; }},
        {"scale entry below -4096", [](auto& s) { s[322] = 0xFF, s[323] = 0xEF; }},
        {"expected not the command's", [](auto& s) { put32(s, 8, get32(s, 8) + 2); }},
        {"received at expected", [](auto& s) { put32(s, 8, 4); put32(s, 4, kDecode | depth(3) | 2); }},
        {"idle with expected", [](auto& s) { s[64] = 0; }},
        {"position past length", [](auto& s) { put32(s, 48, get32(s, 328) + 4); }},
        {"received too large", [](auto& s) { put32(s, 324, 0x400002); }},
        {"output too large", [](auto& s) { put32(s, 328, 0x800004); }},
        {"one byte short", [](auto& s) { s.pop_back(); }},
        {"one byte over", [](auto& s) { s.push_back(0); }},
        {"fixed part only", [](auto& s) { s.resize(340); }},
        {"too short for the fixed part", [](auto& s) { s.resize(339); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bad = good;
        c.edit(bad);
        EXPECT_EQ(mdec_snapshot_read(bad.data(), uint32_t(bad.size())), 0);
        EXPECT_EQ(section(), good);
    }
    EXPECT_EQ(mdec_snapshot_read(nullptr, 1000), 0);
    EXPECT_EQ(section(), good);
    // The decoder goes on as before: the output still reads.
    EXPECT_EQ(debug_state().output_position, 4u);
}

TEST_F(MdecSnapshot, IdleSectionOfAResetDecoderIsTheFixedPartOnly) {
    mdec_write(kCtrl, 0x80000000u);
    const std::vector<uint8_t> s = section();
    ASSERT_EQ(s.size(), 340u);
    for (size_t i = 52; i < 60; ++i) EXPECT_EQ(s[i], 0) << i;
    EXPECT_EQ(s[62], 3);  // depth
    EXPECT_EQ(s[63], 4);  // block
    power_on();
    ASSERT_EQ(mdec_snapshot_read(s.data(), uint32_t(s.size())), 1);
    EXPECT_EQ(section(), s);
}

}  // namespace
