/*
 * Turns pictures into the MDEC's run-length halfwords, and decoded pixels back into pictures, all
 * in memory. The colour and mono encoders cut a picture into blocks of signed samples and hand
 * each to one routine, which transforms, quantises and appends it to the output vector. Encoding
 * and reassembly walk the picture through the same column-order helper, so a change of order there
 * reaches both. Width and height must be multiples of the block size, because the pixel loops
 * index whole blocks.
 */
#include "tools/mdec/mdec_encoder.h"

#include <algorithm>
#include <cmath>

namespace kv::mdec_encoder {

namespace {

// Sample x of the DCT cosine of frequency u, both 0..7. The smaller factor for u = 0 gives each
// row unit length, so the forward transform and the scale table can share it.
double basis(int u, int x) {
    const double c = u == 0 ? std::sqrt(1.0 / 8.0) : 0.5;
    return c * std::cos((2 * x + 1) * u * M_PI / 16.0);
}

// One 8 x 8 block of signed samples (row-major) to run-length halfwords. The decoder's
// coefficient is 16 x the orthonormal DCT value: q0 x c x 16 for DC, 2 x q x scale x c for AC.
void encode_block(const double s[64], const uint8_t q[64], int qscale, std::vector<uint16_t>& out) {
    static const std::vector<uint8_t> zz = zigzag_order();
    double f[64];
    for (int u = 0; u < 8; ++u)
        for (int v = 0; v < 8; ++v) {
            double sum = 0;
            for (int x = 0; x < 8; ++x)
                for (int y = 0; y < 8; ++y) sum += s[x * 8 + y] * basis(u, x) * basis(v, y);
            f[u * 8 + v] = sum;
        }
    // Rounds to nearest and limits to the signed 10-bit level field; under the 0x3FF mask, -1
    // becomes 0x3FF.
    auto level = [](double v) { return std::clamp(int(std::lround(v)), -512, 511); };
    const int dc = level(f[0] / q[0]);
    out.push_back(uint16_t(qscale << 10 | (dc & 0x3FF)));
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        // Solves 16 x f = 2 x q x scale x c for c: with f = 50, q = 10 and qscale = 4 that is 400
        // / 40 = 10. qscale must be nonzero here and fit six bits in the DC word.
        const int c = level(8.0 * f[zz[k]] / (double(q[k]) * qscale));
        if (c == 0) {
            ++run;
            continue;
        }
        out.push_back(uint16_t(run << 10 | (c & 0x3FF)));
        run = 0;
    }
    // Trailing zeros are dropped, since a pending run is not written. 0xFE00 reads as run 63,
    // level -512; a run here is at most 62, so no AC halfword can equal it.
    out.push_back(0xFE00);
}

template <typename F>
void for_each_macroblock(const Picture& pic, int size, F f) {
    for (int bx = 0; bx < pic.w; bx += size)
        for (int by = 0; by < pic.h; by += size) f(bx, by);
}

}  // namespace

std::vector<int16_t> standard_scale_table() {
    std::vector<int16_t> t(64);
    // The largest entry, 65536 x 0.5 x cos(pi / 16), is about 32138 and still fits int16_t.
    for (int u = 0; u < 8; ++u)
        for (int x = 0; x < 8; ++x) t[u * 8 + x] = int16_t(std::lround(65536.0 * basis(u, x)));
    return t;
}

std::vector<uint8_t> zigzag_order() {
    std::vector<uint8_t> order;
    // Row + column = d on each diagonal; the order starts 0, 1, 8, 16, 9, 2.
    for (int d = 0; d < 15; ++d) {
        std::vector<uint8_t> diag;
        for (int r = 0; r < 8; ++r) {
            const int c = d - r;
            if (c >= 0 && c < 8) diag.push_back(uint8_t(r * 8 + c));
        }
        if (d % 2 == 0) std::reverse(diag.begin(), diag.end());  // even diagonals run upwards
        order.insert(order.end(), diag.begin(), diag.end());
    }
    return order;
}

std::vector<uint16_t> encode_colour(const Picture& pic, const uint8_t luma_q[64], const uint8_t chroma_q[64],
                                    int qscale) {
    std::vector<uint16_t> out;
    for_each_macroblock(pic, 16, [&](int bx, int by) {
        double y[4][64], cb[64] = {}, cr[64] = {};
        for (int i = 0; i < 16; ++i)
            for (int j = 0; j < 16; ++j) {
                const Rgb p = pic.px[size_t(by + i) * size_t(pic.w) + size_t(bx + j)];
                const double yy = 0.299 * p.r + 0.587 * p.g + 0.114 * p.b - 128.0;
                // Pixel i = 9, j = 3 lands in block 2 at entry 1 * 8 + 3 = 11.
                y[(i / 8) * 2 + j / 8][(i % 8) * 8 + j % 8] = yy;
                cb[(i / 2) * 8 + j / 2] += (-0.168736 * p.r - 0.331264 * p.g + 0.5 * p.b) / 4.0;
                cr[(i / 2) * 8 + j / 2] += (0.5 * p.r - 0.418688 * p.g - 0.081312 * p.b) / 4.0;
            }
        encode_block(cr, chroma_q, qscale, out);
        encode_block(cb, chroma_q, qscale, out);
        for (auto& b : y) encode_block(b, luma_q, qscale, out);
    });
    return out;
}

std::vector<uint16_t> encode_mono(const Picture& pic, const uint8_t luma_q[64], int qscale) {
    std::vector<uint16_t> out;
    for_each_macroblock(pic, 8, [&](int bx, int by) {
        double s[64];
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j) s[i * 8 + j] = pic.px[size_t(by + i) * size_t(pic.w) + size_t(bx + j)].g - 128.0;
        encode_block(s, luma_q, qscale, out);
    });
    return out;
}

std::vector<uint32_t> to_words(const std::vector<uint16_t>& hw) {
    std::vector<uint32_t> w;
    // The first halfword goes in the low half: 0x1111, 0x2222, 0x3333 become 0x22221111,
    // 0xFE003333.
    for (size_t i = 0; i < hw.size(); i += 2)
        w.push_back(uint32_t(hw[i]) | uint32_t(i + 1 < hw.size() ? hw[i + 1] : 0xFE00) << 16);
    return w;
}

Picture test_picture(int w, int h) {
    Picture p{w, h, std::vector<Rgb>(size_t(w) * size_t(h))};
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            const double dx = j - w * 0.6, dy = i - h * 0.4;
            const double disc = 60.0 * std::exp(-(dx * dx + dy * dy) / (w * h * 0.05));
            p.px[size_t(i) * size_t(w) + size_t(j)] = Rgb{uint8_t(std::clamp(40.0 + 150.0 * j / w + disc, 0.0, 255.0)),
                                                          uint8_t(std::clamp(200.0 - 120.0 * i / h + disc / 2, 0.0, 255.0)),
                                                          uint8_t(std::clamp(90.0 + 60.0 * std::sin(j * 0.05 + i * 0.03), 0.0, 255.0))};
        }
    return p;
}

Picture assemble(const std::vector<uint8_t>& out, int w, int h, int depth) {
    Picture p{w, h, std::vector<Rgb>(size_t(w) * size_t(h))};
    const size_t bpp = depth == 2 ? 3 : 2;
    size_t at = 0;
    for_each_macroblock(p, 16, [&](int bx, int by) {
        for (int i = 0; i < 16; ++i)
            for (int j = 0; j < 16; ++j, at += bpp) {
                // This leaves only the current macroblock, but `at` stays put, so each later call
                // returns at once too and the remaining pixels stay black.
                if (at + bpp > out.size()) return;
                Rgb& d = p.px[size_t(by + i) * size_t(w) + size_t(bx + j)];
                if (depth == 2) {
                    d = Rgb{out[at], out[at + 1], out[at + 2]};
                } else {
                    const uint32_t v = uint32_t(out[at] | out[at + 1] << 8);
                    // Repeating the top bits below keeps full scale exact: 31 becomes 248 | 7 =
                    // 255.
                    auto wide = [](uint32_t c) { return uint8_t(c << 3 | c >> 2); };
                    d = Rgb{wide(v & 31), wide((v >> 5) & 31), wide((v >> 10) & 31)};
                }
            }
    });
    return p;
}

}  // namespace kv::mdec_encoder
