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

// The 2 x 2 volume matrix as the guest writes it (left-to-left and left-to-right in bank 2,
// right-to-right and right-to-left in bank 3, applied by bit 5 of 0x1F801803 in bank 3), and
// Mute, on every CD-DA sector. Frame i of track 2 is (3i + 2, -i).
TEST_F(CdromCdda, VolumeMatrixAndMuteShapeEverySector) {
    auto sat = [](int v) { return int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v); };
    struct Case {
        const char* what;
        uint8_t ll, lr, rl, rr;
        bool apply;  // written without the apply bit: the unity matrix stays
        bool mute;
    };
    const Case cases[] = {
        {"unity is bit-exact", 0x80, 0x00, 0x00, 0x80, true, false},
        {"left gains at 0xFF double and saturate", 0xFF, 0xFF, 0x00, 0x80, true, false},
        {"swapped channels at half", 0x00, 0x40, 0x40, 0x00, true, false},
        {"written but not applied", 0x00, 0x40, 0x40, 0x00, false, false},
        {"muted", 0x80, 0x00, 0x00, 0x80, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pushes p;
        std::vector<int16_t> frames;
        kv_test::fake::on_call("spu_cd_audio_push", [&](const kv_test::fake::Call& call) {
            const auto* f = reinterpret_cast<const int16_t*>(uintptr_t(call.arg(0)));
            frames.assign(f, f + 2 * call.arg(1));
        });
        power_on(audio_disc().cue.c_str());
        run(2000000);
        ack();
        cdrom_write(0x1F801800u, 2);
        cdrom_write(0x1F801802u, c.ll);
        cdrom_write(0x1F801803u, c.lr);
        cdrom_write(0x1F801800u, 3);
        cdrom_write(0x1F801801u, c.rr);
        cdrom_write(0x1F801802u, c.rl);
        cdrom_write(0x1F801803u, c.apply ? 0x20 : 0x00);
        if (c.mute) {
            command(0x0B);
            response();
            ack();
        }
        command(0x03, {0x02});
        response();
        ack();
        run(uint64_t(kPeriod) * 3);  // the third sector: frames 1176 on
        ASSERT_EQ(frames.size(), 2u * 588);
        const bool unity = !c.apply || (c.ll == 0x80 && c.lr == 0 && c.rl == 0 && c.rr == 0x80);
        for (int j = 0; j < 588; ++j) {
            const int i = 2 * 588 + j, l = int16_t(i * 3 + 2), r = -i;
            int16_t want_l = int16_t(l), want_r = int16_t(r);
            if (c.mute) {
                want_l = want_r = 0;
            } else if (!unity) {
                want_l = sat(((l * c.ll) >> 7) + ((r * c.rl) >> 7));
                want_r = sat(((l * c.lr) >> 7) + ((r * c.rr) >> 7));
            }
            ASSERT_EQ(frames[size_t(2 * j)], want_l) << "frame " << i;
            ASSERT_EQ(frames[size_t(2 * j + 1)], want_r) << "frame " << i;
        }
    }
}

// GetlocP, GetTD and Pause answer from the disc's track table and the drive's position.
TEST_F(CdromCdda, PositionAndTableOfContentsAnswers) {
    const int32_t t2 = audio_disc().track2, t3 = audio_disc().track3;
    Pushes p;
    play(0x00, 0x02);
    run(uint64_t(kPeriod) * 5);  // five sectors played: the next is track 2's sixth
    command(0x11);  // GetlocP
    EXPECT_EQ(irq_flag(), 3);
    const int32_t pos = t2 + 5, abs = pos + 150;
    EXPECT_EQ(response(), (std::vector<uint8_t>{0x02, 0x01, 0x00, 0x00, 0x05, bcd(abs / 4500), bcd(abs / 75 % 60),
                                                bcd(abs % 75)}));
    ack();
    struct TocCase {
        uint8_t param;
        int32_t lba;
    };
    const int32_t leadout = int32_t(t3 + kTrack3Sectors);
    const TocCase toc[] = {{0x00, leadout}, {0xAA, leadout}, {0x01, 0}, {0x02, t2}, {0x03, t3}};
    for (const TocCase& t : toc) {
        SCOPED_TRACE(int(t.param));
        command(0x14, {t.param});  // GetTD
        EXPECT_EQ(irq_flag(), 3);
        const std::vector<uint8_t> r = response();
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[1], bcd((t.lba + 150) / 4500));
        EXPECT_EQ(r[2], bcd((t.lba + 150) / 75 % 60));
        ack();
    }
    command(0x09);  // Pause: [stat] at once, [stat without playing] once the drive has stopped
    EXPECT_EQ(irq_flag(), 3);
    EXPECT_EQ(response().at(0) & 0x80, 0);
    ack();
    const size_t pushed = p.counts.size();
    run(2 * (uint64_t(t2 + 5) * 42596 / 4500 + 1124584) + 10000);
    EXPECT_EQ(irq_flag(), 2);
    EXPECT_EQ(response().at(0) & 0xA0, 0);
    ack();
    EXPECT_EQ(p.counts.size(), pushed);
    command(0x11);  // stopped: the last sector it read, track 1
    const std::vector<uint8_t> r = response();
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[0], 0x01);
}

}  // namespace
