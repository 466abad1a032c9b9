// The demo's movie: the file kv_mkmovie wrote for the disc is the encoder's, laid out as the
// demo reads it; its pictures decode at 15 bits near the pictures encoded, identically through
// the vector and the reference transforms; the tool refuses what it cannot make.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "guest/demo/demo.h"
#include "runtime/mdec/mdec_internal.h"
#include "tests/support/movie_decode.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

namespace enc = kv::mdec_encoder;

namespace {

uint32_t le32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8 | uint8_t(s[at + 2]) << 16) |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

// Output words of one 15-bit picture to a picture (the decoder's column order).
enc::Picture picture_of(const std::vector<uint32_t>& words, int w, int h) {
    std::vector<uint8_t> bytes(words.size() * 4);
    for (size_t i = 0; i < words.size(); ++i)
        for (int b = 0; b < 4; ++b) bytes[4 * i + size_t(b)] = uint8_t(words[i] >> (8 * b));
    return enc::assemble(bytes, w, h, 3);
}

}  // namespace

TEST(MdecMovie, TheDiscsMovieFileIsTheEncodersInTheDemosLayout) {
    const std::string file = TempDir::read(KV_DEMO_MOVIE);
    const enc::Movie m = kv_test::movie::demo_movie();
    ASSERT_EQ(file, enc::movie_file(m));
    ASSERT_GE(file.size(), enc::kMovieHeaderBytes);
    EXPECT_EQ(file.substr(0, 4), "KVMV");
    EXPECT_EQ(le32(file, 4), uint32_t(DEMO_MOVIE_WIDTH | DEMO_MOVIE_HEIGHT << 16));
    EXPECT_EQ(le32(file, 8), uint32_t(DEMO_MOVIE_FRAMES));
    EXPECT_EQ(file.substr(12, 64), std::string(reinterpret_cast<const char*>(m.luma_q), 64));
    EXPECT_LE(file.size(), size_t(DEMO_MOVIE_BYTES)) << "the demo reads the file into a buffer of this size";
    // Each picture: its word count, a whole number of DMA blocks, then the words; the last
    // picture ends the file.
    size_t at = enc::kMovieHeaderBytes;
    for (int f = 0; f < DEMO_MOVIE_FRAMES; ++f) {
        SCOPED_TRACE(f);
        ASSERT_LE(at + 4, file.size());
        const uint32_t n = le32(file, at);
        EXPECT_EQ(n % enc::kMovieBlockWords, 0u);
        EXPECT_EQ(n, m.frames[size_t(f)].size());
        at += 4 + 4 * size_t(n);
    }
    EXPECT_EQ(at, file.size());
}

TEST(MdecMovie, PicturesDecodeNearTheEncodedOnesAndBothTransformsAgree) {
    const enc::Movie m = kv_test::movie::demo_movie();
    const std::vector<enc::Picture> want = enc::demo_pictures(m.width, m.height, DEMO_MOVIE_FRAMES);
    const auto vec = kv_test::movie::decode_movie(m);
    kv::mdec::set_vector_paths(false);
    const auto ref = kv_test::movie::decode_movie(m);
    kv::mdec::set_vector_paths(true);
    ASSERT_EQ(vec.size(), size_t(DEMO_MOVIE_FRAMES));
    EXPECT_TRUE(vec == ref) << "the vector transforms differ from the reference on the movie";
    for (size_t f = 0; f < vec.size(); ++f) {
        SCOPED_TRACE(f);
        ASSERT_EQ(vec[f].size(), size_t(m.width * m.height / 2));
        const enc::Picture got = picture_of(vec[f], m.width, m.height);
        // 15-bit pixels widened back to 8 bits lose up to 7; the coarse quantiser adds a few.
        int worst = 0;
        double total = 0;
        for (size_t i = 0; i < got.px.size(); ++i) {
            const int d[3] = {std::abs(got.px[i].r - want[f].px[i].r), std::abs(got.px[i].g - want[f].px[i].g),
                              std::abs(got.px[i].b - want[f].px[i].b)};
            for (int v : d) worst = std::max(worst, v), total += v;
        }
        EXPECT_LE(worst, 16);
        EXPECT_LT(total / double(got.px.size() * 3), 4.0);
    }
}

TEST(MdecMovie, TheToolRefusesWhatItCannotMake) {
    TempDir dir;
    const std::string tool = std::string(KV_BINARY_DIR) + "/bin/kv_mkmovie";
    struct Case {
        const char* args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"--width 100", 2, "kv_mkmovie: bad --width 100"},  // not a multiple of 16
        {"--height 0", 2, "kv_mkmovie: bad --height 0"},
        {"--qscale 64", 2, "kv_mkmovie: bad --qscale 64"},
        {"--frames", 2, "usage: kv_mkmovie"},
        {"--speed 2", 2, "kv_mkmovie: bad --speed 2"},
        {"", 2, "usage: kv_mkmovie"},  // no --out
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ShellRun r = run_shell(tool + " " + c.args + (std::string(c.args).empty() ? "" : " --out m.str") +
                                     " 2>&1");
        EXPECT_EQ(WEXITSTATUS(r.status), c.status);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
    const std::string bad = (dir / "no such folder" / "m.str").string();
    const ShellRun r = run_shell(tool + " --out '" + bad + "' 2>&1");
    EXPECT_EQ(WEXITSTATUS(r.status), 1);
    EXPECT_NE(r.out.find("kv_mkmovie: " + bad + ": "), std::string::npos) << r.out;
    // A good run writes what the library makes.
    const std::string good = (dir / "m.str").string();
    ASSERT_EQ(WEXITSTATUS(run_shell(tool + " --out '" + good + "' --width 32 --height 16 --frames 2 --qscale 5").status), 0);
    EXPECT_EQ(TempDir::read(good), enc::movie_file(enc::encode_movie(enc::demo_pictures(32, 16, 2), 5)));
}
