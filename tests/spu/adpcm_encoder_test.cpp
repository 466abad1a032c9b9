// Our ADPCM encoder against the SPU's own block decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "runtime/spu/spu.h"
#include "tools/adpcm/adpcm_encoder.h"

namespace {

std::vector<int16_t> decode_all(const std::vector<uint8_t>& blocks) {
    std::vector<int16_t> out;
    int16_t h1 = 0, h2 = 0, buf[28];
    for (size_t b = 0; b + 16 <= blocks.size(); b += 16) {
        spu_decode_block(&blocks[b], buf, &h1, &h2);
        out.insert(out.end(), buf, buf + 28);
    }
    return out;
}

TEST(AdpcmEncoder, DecodesCloseToTheInputWithLoopFlags) {
    struct Case {
        const char* name;
        double amplitude, period;
        double max_rms;
    };
    const Case cases[] = {{"loud low tone", 30000, 112, 300}, {"quiet high tone", 2000, 7, 60}, {"silence", 0, 10, 0}};
    for (const Case& c : cases) {
        std::vector<int16_t> pcm(280);
        for (size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = int16_t(std::lround(c.amplitude * std::sin(2 * 3.14159265358979 * double(i) / c.period)));
        const std::vector<uint8_t> enc = kv::adpcm::encode(pcm.data(), pcm.size(), true);
        ASSERT_EQ(enc.size(), 160u) << c.name;
        EXPECT_EQ(enc[1], 0x04) << c.name;
        EXPECT_EQ(enc[enc.size() - 15], 0x03) << c.name;
        const std::vector<int16_t> dec = decode_all(enc);
        double sq = 0;
        for (size_t i = 0; i < pcm.size(); ++i) sq += double(dec[i] - pcm[i]) * (dec[i] - pcm[i]);
        EXPECT_LE(std::sqrt(sq / double(pcm.size())), c.max_rms) << c.name;
    }
    const int16_t one = 5000;
    const std::vector<uint8_t> shot = kv::adpcm::encode(&one, 1, false);
    ASSERT_EQ(shot.size(), 16u);
    EXPECT_EQ(shot[1], 0x01);  // one block: end without repeat
}

}  // namespace
