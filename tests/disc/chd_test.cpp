// CHD images that chdman makes from our own discs (each CD codec it writes, uncompressed,
// several hunk sizes) and that the test writer makes with cdzs: every raw sector must equal
// the source and chdman's own extraction; damaged images fail with a message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/disc/chd.h"
#include "runtime/disc/iso_reader.h"
#include "tests/disc/chd_writer.h"
#include "tests/disc/disc_fixture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace disc_test;

namespace {

const std::string kTool = std::string(KV_BINARY_DIR) + "/bin/kv_disctool";

// Every raw sector and the track table of `chd` equal those of `cue`; the user data too
// when it is a Mode 2 disc (payload files give user data at the Mode 2 position).
void expect_same_disc(const fs::path& chd, const fs::path& cue, bool mode2) {
    PS1::ISOReader a, b;
    ASSERT_TRUE(a.Open(chd.string())) << a.LastError();
    ASSERT_TRUE(b.Open(cue.string())) << b.LastError();
    ASSERT_EQ(a.GetSectorCount(), b.GetSectorCount());
    ASSERT_EQ(a.TrackCount(), b.TrackCount());
    for (int t = 1; t <= a.TrackCount(); ++t) {
        EXPECT_EQ(a.TrackStartLBA(t), b.TrackStartLBA(t)) << "track " << t;
        EXPECT_EQ(a.TrackPregapLBA(t), b.TrackPregapLBA(t)) << "track " << t;
        EXPECT_EQ(a.TrackIsAudio(t), b.TrackIsAudio(t)) << "track " << t;
    }
    EXPECT_EQ(a.GetVolumeID(), b.GetVolumeID());
    uint8_t x[2352], y[2352];
    int differing = 0;
    for (uint32_t lba = 0; lba < a.GetSectorCount(); ++lba) {
        ASSERT_TRUE(a.ReadRawSector(lba, x)) << a.LastError();
        ASSERT_TRUE(b.ReadRawSector(lba, y));
        if (std::memcmp(x, y, sizeof x) != 0 && differing++ < 3) ADD_FAILURE() << "raw sector " << lba << " differs";
        if (!mode2) continue;
        ASSERT_TRUE(a.ReadSector(lba, x));
        ASSERT_TRUE(b.ReadSector(lba, y));
        if (std::memcmp(x, y, 2048) != 0 && differing++ < 3) ADD_FAILURE() << "user data of " << lba << " differs";
    }
    EXPECT_EQ(differing, 0);
}

// The disc tool's dump of every sector is the same bytes as `want_bin`.
void expect_tool_dump_equals(const fs::path& chd, const TempDir& dir, const fs::path& want_bin) {
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(chd.string()));
    const fs::path dump = dir / "dump.bin";
    ASSERT_EQ(run_command({kTool, "dump", chd.string(), "0", std::to_string(r.GetSectorCount()), dump.string()}), 0);
    const std::string want = read_all(want_bin), got = read_all(dump);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the dump differs from " << want_bin;
}

class ChdImages : public ::testing::Test {
protected:
    void SetUp() override {
        chdman_ = chdman_path();
        if (chdman_.empty()) GTEST_SKIP() << "chdman (package mame-tools) is not installed";
    }
    std::string chdman_;
    TempDir dir_;
};

}  // namespace

TEST_F(ChdImages, ChdmanImagesReadLikeTheirSource) {
    make_xa_audio_disc(dir_ / "xa");
    make_mode1_disc(dir_ / "m1", 100);
    struct Case {
        const char* label;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"default codecs", {}},
        {"uncompressed", {"-c", "none"}},
        {"cdlz", {"-c", "cdlz"}},
        {"cdzl", {"-c", "cdzl"}},
        {"cdfl", {"-c", "cdfl"}},
        {"cdzl, 2-frame hunks", {"-c", "cdzl", "-hs", "4896"}},
        {"default codecs, 12-frame hunks", {"-hs", "29376"}},
        {"uncompressed, 4-frame hunks", {"-c", "none", "-hs", "9792"}},
    };
    // chdman waits on its worker threads: all images are made at once, then all extractions.
    std::vector<std::vector<std::string>> make, extract;
    std::vector<std::string> labels;
    std::vector<std::pair<fs::path, fs::path>> pairs;  // image, its source cue
    for (const char* disc : {"xa", "m1"})
        for (size_t i = 0; i < std::size(cases); ++i) {
            const fs::path cue = dir_ / (std::string(disc) + ".cue");
            const std::string stem = std::string(disc) + "_" + std::to_string(i);
            const fs::path chd = dir_ / (stem + ".chd");
            std::vector<std::string> argv{chdman_, "createcd", "-f", "-i", cue.string(), "-o", chd.string()};
            argv.insert(argv.end(), cases[i].args.begin(), cases[i].args.end());
            make.push_back(argv);
            extract.push_back({chdman_, "extractcd", "-f", "-i", chd.string(), "-o", (dir_ / (stem + "_x.cue")).string(),
                               "-ob", (dir_ / (stem + "_x.bin")).string()});
            labels.push_back(std::string(disc) + ": " + cases[i].label);
            pairs.push_back({chd, cue});
        }
    const std::vector<int> made = run_commands(make);
    const std::vector<int> extracted = run_commands(extract);
    for (size_t i = 0; i < pairs.size(); ++i) {
        SCOPED_TRACE(labels[i]);
        ASSERT_EQ(made[i], 0);
        ASSERT_EQ(extracted[i], 0);
        expect_same_disc(pairs[i].first, pairs[i].second, labels[i].rfind("xa", 0) == 0);
        fs::path bin = pairs[i].first;
        bin.replace_extension();
        bin += "_x.bin";
        expect_tool_dump_equals(pairs[i].first, dir_, bin);
    }
}

TEST_F(ChdImages, ZstdImagesOfTheTestWriterRebuildFlaggedSectors) {
    make_xa_audio_disc(dir_ / "xa");
    make_mode1_disc(dir_ / "m1", 100);
    PS1::ISOReader xa;
    ASSERT_TRUE(xa.Open((dir_ / "xa.cue").string()));
    const uint32_t audio_pregap = xa.TrackPregapLBA(2), total = xa.GetSectorCount();
    xa.Close();
    struct Case {
        const char* disc;
        std::vector<ChdTrackSpec> tracks;
    };
    const Case cases[] = {
        {"xa", {{"MODE2_RAW", audio_pregap, 0}, {"AUDIO", total - audio_pregap, 150}}},
        {"m1", {{"MODE1_RAW", 100, 0}}},
    };
    for (const Case& c : cases)
        for (uint32_t frames_per_hunk : {1u, 8u, 27u}) {
            SCOPED_TRACE(std::string(c.disc) + ", frames per hunk " + std::to_string(frames_per_hunk));
            const fs::path chd = dir_ / (std::string(c.disc) + ".zs.chd");
            write_cdzs_chd(chd, read_all(dir_ / (std::string(c.disc) + ".bin")), c.tracks, frames_per_hunk);
            expect_same_disc(chd, dir_ / (std::string(c.disc) + ".cue"), std::string(c.disc) == "xa");
            // chdman cannot read cdzs: the source is the reference.
            expect_tool_dump_equals(chd, dir_, dir_ / (std::string(c.disc) + ".bin"));
        }
}

TEST_F(ChdImages, DamagedImagesFailWithAMessage) {
    make_xa_audio_disc(dir_ / "xa");
    const fs::path good = dir_ / "good.chd";
    ASSERT_EQ(run_command({chdman_, "createcd", "-f", "-i", (dir_ / "xa.cue").string(), "-o", good.string()}), 0);
    const std::string image = read_all(good);
    auto be = [&](size_t at, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | uint8_t(image[at + size_t(i)]);
        return v;
    };
    const size_t map_at = size_t(be(40, 8));
    const size_t first_hunk = size_t(be(map_at + 4, 6));
    struct Case {
        const char* label;
        size_t keep;        // bytes kept (truncation), 0 = all
        size_t flip_at;     // byte to change, SIZE_MAX = none
        bool open_fails;
        const char* words;  // in the message
    };
    const Case cases[] = {
        {"truncated header", 60, SIZE_MAX, true, "header"},
        {"not a CHD", 0, 3, true, "not a CHD"},
        {"another version", 0, 15, true, "version"},
        {"needs a parent", 0, 110, true, "parent"},
        {"damaged hunk map", 0, map_at + 20, true, "hunk map"},
        {"truncated hunk map", map_at + 10, SIZE_MAX, true, "hunk map"},
        {"damaged hunk", 0, first_hunk + 40, false, "hunk 0"},
        {"truncated hunks", first_hunk + 100, SIZE_MAX, true, "hunk map"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string bad = c.keep ? image.substr(0, c.keep) : image;
        if (c.flip_at != SIZE_MAX) bad[c.flip_at] = char(bad[c.flip_at] ^ 0x5A);
        const fs::path p = dir_ / "bad.chd";
        write_all(p, bad);
        PS1::ISOReader r;
        const bool opened = r.Open(p.string());
        EXPECT_EQ(opened, !c.open_fails);
        uint8_t sec[2352];
        if (opened) {
            EXPECT_FALSE(r.ReadRawSector(0, sec));
            EXPECT_FALSE(r.ReadRawSector(1, sec)) << "a failed hunk is not kept";
            EXPECT_TRUE(r.ReadRawSector(40, sec)) << "other hunks still read: " << r.LastError();
            EXPECT_FALSE(r.ReadRawSector(0, sec));
        }
        EXPECT_NE(r.LastError().find("bad.chd: "), std::string::npos) << r.LastError();
        EXPECT_NE(r.LastError().find(c.words), std::string::npos) << r.LastError();
    }
}

TEST(ChdReader, HunkSizeMustBeWholeFramesAndTracksInOrder) {
    TempDir dir;
    make_mode1_disc(dir / "m1", 40);
    const std::string bin = read_all(dir / "m1.bin");
    write_cdzs_chd(dir / "ok.chd", bin, {{"MODE1_RAW", 20, 0}, {"MODE1_RAW", 20, 0}}, 4);
    std::string image = read_all(dir / "ok.chd");
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open((dir / "ok.chd").string())) << r.LastError();
    EXPECT_EQ(r.TrackCount(), 2);
    EXPECT_EQ(r.TrackStartLBA(2), 20u);
    // Track metadata 2 renamed to track 3.
    const size_t at = image.find("TRACK:2 ");
    ASSERT_NE(at, std::string::npos);
    image[at + 6] = '3';
    write_all(dir / "gap.chd", image);
    EXPECT_FALSE(r.Open((dir / "gap.chd").string()));
    EXPECT_NE(r.LastError().find("in order"), std::string::npos) << r.LastError();
    EXPECT_FALSE(r.IsOpen());
}

// Tracks that chdman stores cooked (made from an .iso, MODE1/2048, MODE2/2336, MODE2/2048,
// MODE2/2324): the user data is read where each type keeps it; a raw read rebuilds the sync
// and header (and a Mode 1 sector's EDC and ECC) to the source's exact bytes, and is refused
// for a Mode 2 track stored without its subheader.
TEST_F(ChdImages, CookedTracksGiveTheirUserDataAndRawSectorsOnlyWhereTheyCanBeRebuilt) {
    make_mode1_disc(dir_ / "m1", 60);
    make_xa_audio_disc(dir_ / "xa");
    PS1::ISOReader xa;
    ASSERT_TRUE(xa.Open((dir_ / "xa.cue").string()));
    const uint32_t data_frames = xa.TrackPregapLBA(2);
    xa.Close();
    struct Case {
        const char* label;
        const char* source;  // raw disc the track is cut from
        uint32_t frames;     // 0: all
        uint32_t from, bytes;  // bytes kept of each raw sector
        const char* cue_mode;  // null: chdman reads the file as an .iso
        uint32_t user_at;      // user data in the raw source sector
        bool raw_rebuilt;
    };
    const Case cases[] = {
        {".iso", "m1", 0, 16, 2048, nullptr, 16, true},
        {"MODE1/2048", "m1", 0, 16, 2048, "MODE1/2048", 16, true},
        {"MODE2/2336", "xa", data_frames, 16, 2336, "MODE2/2336", 24, true},
        {"MODE2/2048", "xa", data_frames, 24, 2048, "MODE2/2048", 24, false},
        {"MODE2/2324", "xa", data_frames, 24, 2324, "MODE2/2324", 24, false},
    };
    std::vector<std::vector<std::string>> make;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string raw = read_all(dir_ / (std::string(c.source) + ".bin"));
        const uint32_t frames = c.frames ? c.frames : uint32_t(raw.size() / 2352);
        std::string cooked;
        for (uint32_t s = 0; s < frames; ++s) cooked += raw.substr(size_t(s) * 2352 + c.from, c.bytes);
        const std::string stem = "cooked" + std::to_string(i);
        const fs::path track = dir_ / (stem + (c.cue_mode ? ".trk" : ".iso"));
        write_all(track, cooked);
        fs::path input = track;
        if (c.cue_mode) {
            input = dir_ / (stem + ".cue");
            write_all(input, "FILE \"" + track.filename().string() + "\" BINARY\n  TRACK 01 " + c.cue_mode +
                                 "\n    INDEX 01 00:00:00\n");
        }
        // One frame a hunk: chdman (0.251) loses the last hunks of a cooked track whose hunks
        // hold several frames, and cannot read such an image back itself.
        make.push_back({chdman_, "createcd", "-f", "-i", input.string(), "-o", (dir_ / (stem + ".chd")).string(),
                        "-hs", "2448"});
    }
    const std::vector<int> made = run_commands(make);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        ASSERT_EQ(made[i], 0);
        const std::string raw = read_all(dir_ / (std::string(c.source) + ".bin"));
        PS1::ISOReader r;
        ASSERT_TRUE(r.Open((dir_ / ("cooked" + std::to_string(i) + ".chd")).string())) << r.LastError();
        const uint32_t frames = c.frames ? c.frames : uint32_t(raw.size() / 2352);
        ASSERT_EQ(r.GetSectorCount(), frames);
        uint8_t sec[2352];
        int differing = 0;
        for (uint32_t lba = 0; lba < frames; ++lba) {
            const char* src = raw.data() + size_t(lba) * 2352;
            ASSERT_TRUE(r.ReadSector(lba, sec)) << r.LastError();
            if (std::memcmp(sec, src + c.user_at, 2048) != 0 && differing++ < 3)
                ADD_FAILURE() << "user data of " << lba << " differs";
            const bool raw_ok = r.ReadRawSector(lba, sec);
            ASSERT_EQ(raw_ok, c.raw_rebuilt) << "sector " << lba << ": " << r.LastError();
            if (raw_ok && std::memcmp(sec, src, 2352) != 0 && differing++ < 3)
                ADD_FAILURE() << "raw sector " << lba << " differs";
            if (!raw_ok) {
                EXPECT_NE(r.LastError().find("no raw form"), std::string::npos) << r.LastError();
            }
        }
        EXPECT_EQ(differing, 0);
    }
}
