/*
 * Compresses 16-bit samples into 16-byte ADPCM blocks of 28 samples by trying all 65 pairs of
 * filter and shift and keeping the one with the least squared error. Each trial imitates the
 * decoder, and the winner's decoded history starts the next block, so blocks must be encoded in
 * order.
 */
#include "tools/adpcm/adpcm_encoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kv::adpcm {
namespace {

// Weights of the last two decoded samples, in 64ths.
const int kFilter[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

int clamp16(int v) { return std::clamp(v, -32768, 32767); }

// Encodes one block with the given filter and shift; returns the squared error and leaves
// the nibbles and the decoder's history as the decoder will see them.
int64_t try_block(const int16_t* in, int filter, int shift, int& h1, int& h2, uint8_t nib[28]) {
    int64_t err = 0;
    for (int i = 0; i < 28; ++i) {
        const int pred = (kFilter[filter][0] * h1 + kFilter[filter][1] * h2 + 32) >> 6;
        const int residual = in[i] - pred;
        // The decoder computes (nibble << 12) >> shift: scale back and round to nearest.
        const double scaled = double(residual) * double(1 << shift) / 4096.0;
        // Residual 1000 at shift 4 scales to 3.9 and rounds to 4, which decodes to 1024.
        int n = int(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
        n = std::clamp(n, -8, 7);
        const int out = clamp16((int16_t(uint16_t(n << 12)) >> shift) + pred);
        err += int64_t(out - in[i]) * (out - in[i]);
        nib[i] = uint8_t(n & 0xF);
        // History holds decoded samples, not input, so errors do not build up unseen.
        h2 = h1;
        h1 = out;
    }
    return err;
}

}  // namespace

std::vector<uint8_t> encode(const int16_t* pcm, size_t count, bool loop) {
    // Rounds up and pads with silence: 29 samples take two blocks, none take one.
    const size_t blocks = std::max<size_t>(1, (count + 27) / 28);
    std::vector<int16_t> in(blocks * 28, 0);
    if (count) std::memcpy(in.data(), pcm, count * sizeof(int16_t));
    std::vector<uint8_t> out(blocks * 16, 0);
    int h1 = 0, h2 = 0;
    for (size_t b = 0; b < blocks; ++b) {
        int64_t best = std::numeric_limits<int64_t>::max();
        int best_f = 0, best_s = 0, best_h1 = 0, best_h2 = 0;
        uint8_t best_nib[28] = {};
        for (int f = 0; f < 5; ++f) {
            for (int s = 0; s <= 12; ++s) {
                int t1 = h1, t2 = h2;
                uint8_t nib[28];
                const int64_t e = try_block(&in[b * 28], f, s, t1, t2, nib);
                // On a tie the earlier pair stays.
                if (e < best) {
                    best = e;
                    best_f = f;
                    best_s = s;
                    best_h1 = t1;
                    best_h2 = t2;
                    std::memcpy(best_nib, nib, sizeof nib);
                }
            }
        }
        uint8_t* blk = &out[b * 16];
        blk[0] = uint8_t(best_f << 4 | best_s);
        uint8_t flags = 0;
        // A looped sound of one block gets both marks, 0x07.
        if (loop && b == 0) flags |= 0x04;
        if (b + 1 == blocks) flags |= loop ? 0x03 : 0x01;
        blk[1] = flags;
        // The even sample takes the low nibble.
        for (int i = 0; i < 28; ++i) blk[2 + i / 2] |= uint8_t(best_nib[i] << ((i & 1) * 4));
        h1 = best_h1;
        h2 = best_h2;
    }
    return out;
}

}  // namespace kv::adpcm
