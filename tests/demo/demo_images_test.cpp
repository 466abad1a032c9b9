// The demo runs alike from its cue sheet, its raw image, a 2,048-byte ISO of its data track
// and CHD images of every codec; from its PAL disc it runs with the PAL frame period.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "guest/demo/demo.h"
#include "runtime/disc/iso_reader.h"
#include "tests/demo/program_run.h"
#include "tests/disc/chd_writer.h"
#include "tests/disc/disc_fixture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The trailing slash is part of the value, so file names are appended directly.
const std::string kDemo = std::string(KV_BINARY_DIR) + "/bin/demo/";

// The two lines the demo prints; the frame length in root counter 2 ticks, or -1.
struct DemoLines {
    std::string done;
    // A missing line leaves -1, which lies outside both tolerance ranges tested below and so fails
    // the check.
    long ticks = -1;
};

// `done` runs from its marker up to the line break, which is left out; with no line break, substr
// stops at the end of the output. For the ticks, sizeof counts the literal's closing zero, and
// that one extra byte steps over the space before the number.
DemoLines demo_lines(const std::string& out) {
    DemoLines d;
    const size_t a = out.find(DEMO_DONE_TEXT);
    if (a != std::string::npos) d.done = out.substr(a, out.find('\n', a) - a);
    const size_t t = out.find(DEMO_TICKS_TEXT " ");
    if (t != std::string::npos) d.ticks = std::atol(out.c_str() + t + sizeof(DEMO_TICKS_TEXT));
    return d;
}

}  // namespace

TEST(DemoImages, EveryImageKindRunsTheSameAndPalRunsAtPalTiming) {
    TempDir dir;
    // The data track as a 2,048-byte ISO.
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(kDemo + "demo.cue")) << r.LastError();
    std::string iso;
    uint8_t user[2048];
    // Copies the sectors from 0 up to the start of track 2's pregap, 2,048 user bytes each, so the
    // ISO holds no audio.
    for (uint32_t lba = 0; lba < r.TrackPregapLBA(2); ++lba) {
        ASSERT_TRUE(r.ReadSector(lba, user));
        iso.append(reinterpret_cast<char*>(user), sizeof user);
    }
    // Read before Close, as the CHD written further down needs both numbers for its track lengths.
    const uint32_t pregap = r.TrackPregapLBA(2), total = r.GetSectorCount();
    r.Close();
    dir.write("demo.iso", iso);
    std::vector<std::pair<std::string, fs::path>> images = {
        {"cue sheet", kDemo + "demo.cue"}, {"raw image", kDemo + "demo.bin"}, {"ISO", dir / "demo.iso"}};
    const std::string chdman = disc_test::chdman_path();
    // Without the tool only its five images drop out; the cdzs image below is written by the
    // test's own code and runs regardless.
    if (chdman.empty()) {
        std::fprintf(stderr, "chdman (package mame-tools) is not installed: CHD images not run\n");
    } else {
        const std::pair<const char*, std::vector<std::string>> codecs[] = {
            {"default", {}}, {"none", {"-c", "none"}}, {"cdlz", {"-c", "cdlz"}}, {"cdzl", {"-c", "cdzl"}},
            {"cdfl", {"-c", "cdfl"}}};
        for (const auto& [name, args] : codecs) {
            const fs::path out = dir / (std::string("demo_") + name + ".chd");
            std::vector<std::string> argv{chdman, "createcd", "-f", "-i", kDemo + "demo.cue", "-o", out.string()};
            argv.insert(argv.end(), args.begin(), args.end());
            ASSERT_EQ(disc_test::run_command(argv), 0) << name;
            images.push_back({std::string("CHD ") + name, out});
        }
    }
    disc_test::write_cdzs_chd(dir / "demo_cdzs.chd", disc_test::read_all(kDemo + "demo.bin"),
                                 {{"MODE2_RAW", pregap, 0}, {"AUDIO", total - pregap, 150}}, 8);
    images.push_back({"CHD cdzs", dir / "demo_cdzs.chd"});

    // The cue sheet comes first in the list and supplies the reference line for every other image,
    // the PAL disc included.
    std::string first;
    for (const auto& [label, image] : images) {
        SCOPED_TRACE(label);
        const demo_test::ProgramRun run = demo_test::run_program({"--disc", image.string()}, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        const DemoLines d = demo_lines(run.out);
        // Has to stop the test: an image that printed nothing would otherwise leave the reference
        // empty, and further empty lines would compare equal to it.
        ASSERT_FALSE(d.done.empty()) << run.out << run.err;
        if (first.empty()) first = d.done;
        EXPECT_EQ(d.done, first);
        // 564,480 cycles a frame, 70,560 ticks: 5,024 modulo 65,536.
        EXPECT_NEAR(d.ticks, 5024, 64) << run.out;
        EXPECT_EQ(run.out.find("kelvaroth: disc region PAL"), std::string::npos);
    }
    const demo_test::ProgramRun pal = demo_test::run_program({"--disc", kDemo + "demo_pal.cue"}, dir.path());
    EXPECT_EQ(pal.status, 0) << pal.err;
    EXPECT_NE(pal.out.find("kelvaroth: disc region PAL (serial SLES-00001)\n"), std::string::npos) << pal.out;
    const DemoLines d = demo_lines(pal.out);
    // The PAL disc must print the same result line as the others; only the frame length may
    // differ. The two expected lengths are 14,112 ticks apart, so a tolerance of 64 cannot confuse
    // them.
    EXPECT_EQ(d.done, first);
    // 677,376 cycles a frame, 84,672 ticks: 19,136 modulo 65,536.
    EXPECT_NEAR(d.ticks, 19136, 64) << pal.out;
}
