/*
 * Draws the demo's frames, encodes pictures with quantiser tables made here, and flattens the
 * result into a byte string. The tables travel in the Movie beside the frames, because decoding
 * needs the same ones that encoding divided by. Multi-byte numbers are written by shifts, so the
 * layout does not depend on the host's byte order.
 */
#include "tools/mdec/movie.h"

#include <algorithm>
#include <cmath>

namespace kv::mdec_encoder {

namespace {

void put16(std::string& s, uint32_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char((v >> 8) & 0xFF));
}
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

uint8_t clamp8(double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

Movie encode_movie(const std::vector<Picture>& pictures, int qscale) {
    Movie m;
    if (!pictures.empty()) m.width = pictures[0].w, m.height = pictures[0].h;
    // Coarser steps for higher frequencies; chroma a little coarser than luma.
    for (int k = 0; k < 64; ++k) {
        // Entry k is a scan position, as encode_block reads it. After DC, luma steps run from 6 to
        // 27 and chroma from 8 to 39. The DC step of 2 just lets a black block fit: 8 x -128 / 2 =
        // -512, the lowest level.
        m.luma_q[k] = uint8_t(k == 0 ? 2 : 6 + k / 3);
        m.chroma_q[k] = uint8_t(k == 0 ? 2 : 8 + k / 2);
    }
    m.scale = standard_scale_table();
    for (const Picture& p : pictures) {
        // Padding comes before packing: 130 halfwords grow to 192, which make 96 words.
        std::vector<uint16_t> hw = encode_colour(p, m.luma_q, m.chroma_q, qscale);
        while (hw.size() % (2 * kMovieBlockWords)) hw.push_back(0xFE00);
        m.frames.push_back(to_words(hw));
    }
    return m;
}

std::string movie_file(const Movie& m) {
    // The length is passed because the magic has no terminating NUL.
    std::string s(kMovieMagic, sizeof kMovieMagic);
    put16(s, uint32_t(m.width));
    put16(s, uint32_t(m.height));
    put16(s, uint32_t(m.frames.size()));
    put16(s, 0);
    s.append(reinterpret_cast<const char*>(m.luma_q), 64);
    s.append(reinterpret_cast<const char*>(m.chroma_q), 64);
    for (int16_t v : m.scale) put16(s, uint16_t(v));
    for (const std::vector<uint32_t>& f : m.frames) {
        put32(s, uint32_t(f.size()));
        for (uint32_t w : f) put32(s, w);
    }
    return s;
}

std::vector<Picture> demo_pictures(int w, int h, int frames) {
    std::vector<Picture> out;
    for (int t = 0; t < frames; ++t) {
        Picture p{w, h, std::vector<Rgb>(size_t(w) * size_t(h))};
        const double phase = double(t) / std::max(1, frames);
        // With four frames the light is centred at 0.15, 0.325, 0.5 and 0.675 of the width.
        const double lx = w * (0.15 + 0.7 * phase), ly = h * (0.5 + 0.25 * std::sin(phase * 2 * M_PI));
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j) {
                const double dx = j - lx, dy = i - ly;
                const double light = 150.0 * std::exp(-(dx * dx + dy * dy) / (w * h * 0.04));
                const double u = double(j) / w, v = double(i) / h;
                p.px[size_t(i) * size_t(w) + size_t(j)] =
                    Rgb{clamp8(30 + 120 * u + light), clamp8(40 + 60 * std::sin((u + v + phase) * M_PI) + light * 0.8),
                        clamp8(150 - 90 * v + light * 0.5)};
            }
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace kv::mdec_encoder
