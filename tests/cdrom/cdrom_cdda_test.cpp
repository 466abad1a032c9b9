// CD-DA: Play pushes one raw sector (588 stereo frames) per sector period into the SPU's CD
// input, reports position every tenth frame when asked, and ends with INT4 at the end of the
// disc or, with auto-pause, at the end of the track.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/cdrom/cdrom_fixture.h"
#include "tests/support/fakes/fake_calls.h"
#include "tests/support/temp_dir.h"
#include "tools/mkdisc/iso_image.h"
#include "tools/mkdisc/sector.h"

using namespace cd_test;

namespace {

constexpr uint32_t kPeriod = 0x6E400;  // cycles per sector at single speed
constexpr uint32_t kTrack2Sectors = 40, kTrack3Sectors = 4;

// Frame i of a track: left = i x 3 + track, right = -i.
std::string pcm(uint32_t sectors, int track) {
    std::string s(size_t(sectors) * 2352, '\0');
    for (uint32_t i = 0; i < sectors * 588; ++i) {
        const int16_t l = int16_t(i * 3 + uint32_t(track)), r = int16_t(-int32_t(i));
        std::memcpy(&s[size_t(i) * 4], &l, 2);
        std::memcpy(&s[size_t(i) * 4 + 2], &r, 2);
    }
    return s;
}

struct AudioDisc {
    TempDir dir;
    std::string cue;
    int32_t track2 = 0, track3 = 0;  // first sector of each track (after its pregap)
    AudioDisc() {
        kv::disc::DiscFile data{"DATA.BIN", std::string(2048, 'x')};
        kv::disc::DiscLayout layout;
        layout.audio_tracks = {pcm(kTrack2Sectors, 2), pcm(kTrack3Sectors, 3)};
        std::string image, err;
        kv::disc::TrackLayout tracks;
        if (!kv::disc::build_disc_image({data}, layout, image, err, &tracks)) ADD_FAILURE() << err;
        std::ofstream((dir.path() / "cdda.bin").string(), std::ios::binary) << image;
        cue = (dir.path() / "cdda.cue").string();
        std::ofstream(cue) << kv::disc::cue_text("cdda.bin", tracks);
        track2 = int32_t(tracks.audio_pregap[0]) + 150;
        track3 = int32_t(tracks.audio_pregap[1]) + 150;
    }
};

const AudioDisc& audio_disc() {
    static AudioDisc d;
    return d;
}

// Records every sector pushed into the CD input: its first frame and its frame count.
struct Pushes {
    std::vector<std::pair<int16_t, int16_t>> first;
    std::vector<uint64_t> counts;
    Pushes() {
        kv_test::fake::reset();
        kv_test::fake::on_call("spu_cd_audio_push", [this](const kv_test::fake::Call& call) {
            const auto* f = reinterpret_cast<const int16_t*>(uintptr_t(call.arg(0)));
            first.emplace_back(f[0], f[1]);
            counts.push_back(call.arg(1));
        });
    }
};

class CdromCdda : public ::testing::Test {
protected:
    void play(uint8_t mode, uint8_t track) {
        power_on(audio_disc().cue.c_str());
        run(2000000);
        ack();
        command(0x0E, {mode});
        response();
        ack();
        command(0x03, {track});
        EXPECT_EQ(response().size(), 1u);
        EXPECT_EQ(irq_flag(), 3);
        ack();
    }
};

TEST_F(CdromCdda, PlayPushesTheTracksSectorsOnePerPeriod) {
    Pushes p;
    play(0x00, 0x02);
    run(kPeriod - 1);
    EXPECT_TRUE(p.counts.empty());
    run(1);
    ASSERT_EQ(p.counts.size(), 1u);
    run(uint64_t(kPeriod) * (kTrack2Sectors - 1));
    ASSERT_EQ(p.counts.size(), kTrack2Sectors);
    for (uint32_t s = 0; s < kTrack2Sectors; ++s) {
        EXPECT_EQ(p.counts[s], 588u);
        EXPECT_EQ(p.first[s].first, int16_t(s * 588 * 3 + 2)) << s;
        EXPECT_EQ(p.first[s].second, int16_t(-int32_t(s * 588))) << s;
    }
    // No auto-pause and the next track is audio: play goes on through its pregap of silence.
    run(kPeriod);
    ASSERT_EQ(p.counts.size(), kTrack2Sectors + 1);
    EXPECT_EQ(p.first.back(), std::make_pair(int16_t(0), int16_t(0)));
}

TEST_F(CdromCdda, PlaybackEndsWithInt4) {
    struct Case {
        const char* what;
        uint8_t mode;
        uint32_t sectors;  // pushed before INT4
    } cases[] = {
        {"auto-pause ends track 2", 0x02, kTrack2Sectors},
        {"the last track ends the disc", 0x00, kTrack2Sectors + 150 + kTrack3Sectors},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pushes p;
        play(c.mode, 0x02);
        run(uint64_t(kPeriod) * c.sectors - 1);
        EXPECT_EQ(irq_flag(), 0);
        run(1);
        EXPECT_EQ(p.counts.size(), c.sectors);
        EXPECT_EQ(irq_flag(), 4);
        EXPECT_EQ(response().at(0) & 0x80, 0);  // no longer playing
        ack();
        run(uint64_t(kPeriod) * 4);
        EXPECT_EQ(p.counts.size(), c.sectors);
        EXPECT_EQ(irq_flag(), 0);
    }
}

uint8_t bcd(int32_t v) { return kv::disc::to_bcd(uint32_t(v)); }

TEST_F(CdromCdda, ReportsEveryTenthFrameAlternateAbsoluteAndRelativeTime) {
    Pushes p;
    play(0x04, 0x02);
    const int32_t start = audio_disc().track2;
    int reports = 0, absolute = 0, relative = 0;
    for (uint32_t s = 0; s < kTrack2Sectors; ++s) {
        run(kPeriod);
        ASSERT_EQ(p.counts.size(), s + 1);
        const int32_t lba = start + int32_t(s);
        const int32_t f = (lba + 150) % 75;
        if (f % 10) {
            EXPECT_EQ(irq_flag(), 0) << lba;
            continue;
        }
        SCOPED_TRACE(lba);
        ASSERT_EQ(irq_flag(), 1);
        const std::vector<uint8_t> r = response();
        ASSERT_EQ(r.size(), 8u);
        EXPECT_EQ(r[1], 0x02);  // track
        EXPECT_EQ(r[2], 0x01);  // index
        if ((f / 10) % 2 == 0) {
            const int32_t a = lba + 150;
            EXPECT_EQ(r[3], bcd(a / 4500));
            EXPECT_EQ(r[4], bcd(a / 75 % 60));
            EXPECT_EQ(r[5], bcd(a % 75));
            ++absolute;
        } else {
            const int32_t rel = lba - start;
            EXPECT_EQ(r[3], bcd(rel / 4500));
            EXPECT_EQ(r[4], uint8_t(bcd(rel / 75 % 60) | 0x80));
            EXPECT_EQ(r[5], bcd(rel % 75));
            ++relative;
        }
        ++reports;
        ack();
    }
    EXPECT_GE(reports, 3);
    EXPECT_GT(absolute, 0);
    EXPECT_GT(relative, 0);
}

TEST_F(CdromCdda, UnacknowledgedInterruptSkipsReportsButPlayGoesOn) {
    Pushes p;
    play(0x04, 0x02);
    command(0x01);  // Getstat, left unacknowledged
    run(uint64_t(kPeriod) * 30);
    EXPECT_EQ(p.counts.size(), 30u);
    EXPECT_EQ(irq_flag(), 3);
    EXPECT_EQ(response().size(), 1u);
}

}  // namespace
