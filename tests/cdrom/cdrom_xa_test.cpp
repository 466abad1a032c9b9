// XA-ADPCM: a hand-built audio sector streamed by ReadN reaches the SPU's CD input decoded
// with the documented filters (sample = (nibble << 12 >> range) + (old * K0 + older * K1 + 32) >> 6),
// its history carried from one sound unit to the next.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/cdrom/cdrom_fixture.h"
#include "tests/support/fakes/fake_calls.h"
#include "tests/support/temp_dir.h"

using namespace cd_test;

namespace {

constexpr size_t kRaw = 2352;
constexpr int kSectors = 24;
constexpr int kAudioLba = 20;

uint8_t to_bcd(int v) { return uint8_t(v / 10 * 16 + v % 10); }

// One raw mode-2 track: form-1 data, then at kAudioLba an XA audio sector of file 1, channel 0,
// mono, 37,800 Hz, 4-bit; only its first sound group's first unit pair carries sound.
std::string make_disc(const TempDir& dir, const uint8_t headers[2], uint8_t data_byte) {
    std::string img(kSectors * kRaw, '\0');
    for (int s = 0; s < kSectors; ++s) {
        auto* p = reinterpret_cast<uint8_t*>(&img[size_t(s) * kRaw]);
        for (int i = 1; i < 11; ++i) p[i] = 0xFF;
        const int a = s + 150;
        p[12] = to_bcd(a / 4500);
        p[13] = to_bcd(a / 75 % 60);
        p[14] = to_bcd(a % 75);
        p[15] = 2;
        const bool audio = s == kAudioLba;
        const uint8_t sub[4] = {1, 0, uint8_t(audio ? 0x64 : 0x08), 0x00};
        for (int i = 0; i < 4; ++i) p[16 + i] = p[20 + i] = sub[i];
        if (!audio) continue;
        uint8_t* group = p + 24;
        group[4] = headers[0];
        group[5] = headers[1];
        for (int j = 0; j < 28; ++j) group[16 + 4 * j] = data_byte;
    }
    const std::string bin = (dir.path() / "xa.bin").string(), cue = (dir.path() / "xa.cue").string();
    std::ofstream(bin, std::ios::binary) << img;
    std::ofstream(cue) << "FILE \"xa.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    return cue;
}

int16_t clamp16(int v) { return int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// 56 samples of two units: the low nibbles under headers[0], then the high ones under headers[1].
std::vector<int16_t> expected(const uint8_t headers[2], uint8_t data_byte) {
    static const int k0[4] = {0, 60, 115, 98}, k1[4] = {0, 0, -52, -55};
    std::vector<int16_t> out;
    int old = 0, older = 0;
    for (int unit = 0; unit < 2; ++unit) {
        const int range = headers[unit] & 0x0F, filter = headers[unit] >> 4 & 3;
        int t = unit ? data_byte >> 4 : data_byte & 0x0F;
        if (t >= 8) t -= 16;
        for (int j = 0; j < 28; ++j) {
            const int s = clamp16(t * 4096 / (1 << range) + ((old * k0[filter] + older * k1[filter] + 32) >> 6));
            out.push_back(int16_t(s));
            older = old;
            old = s;
        }
    }
    return out;
}

TEST(CdromXa, MonoSectorIsDecodedWithTheDocumentedFiltersIntoTheCdInput) {
    struct Case { const char* name; uint8_t headers[2]; uint8_t data; };
    const Case cases[] = {
        {"filter 1 rising", {0x18, 0x18}, 0x71},
        {"filter 2 then 3, negative", {0x26, 0x34}, 0x9E},
        {"filter 1 saturating", {0x10, 0x10}, 0x77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        kv_test::fake::reset();
        std::vector<int16_t> left, right;
        kv_test::fake::on_call("spu_cd_audio_push", [&](const kv_test::fake::Call& call) {
            if (!left.empty()) return;
            const auto* f = reinterpret_cast<const int16_t*>(uintptr_t(call.arg(0)));
            for (uint64_t i = 0; i < call.arg(1); ++i) {
                left.push_back(f[2 * i]);
                right.push_back(f[2 * i + 1]);
            }
        });
        power_on(make_disc(dir, c.headers, c.data).c_str());
        run(2000000);
        ack();
        command(0x0E, {0xC8});  // double speed, XA-ADPCM, filter
        response();
        ack();
        command(0x0D, {1, 0});
        response();
        ack();
        setloc_lba(kAudioLba);
        command(0x06);
        response();
        ack();
        run(0x6E400 + 0x37200);
        ASSERT_FALSE(left.empty());
        // 37,800 Hz to 44,100 Hz: every 7th output frame falls on every 6th decoded sample.
        const std::vector<int16_t> want = expected(c.headers, c.data);
        for (size_t k = 0; 7 * k < left.size() && 6 * k < want.size(); ++k) {
            SCOPED_TRACE(6 * k);
            EXPECT_EQ(left[7 * k], want[6 * k]);
            EXPECT_EQ(right[7 * k], want[6 * k]);
        }
        // The rest of the sector is silence under filter 0 from zero nibbles.
        EXPECT_EQ(left.back(), 0);
    }
}

// One audio sector of a chosen subheader at kAudioLba among form-1 data sectors; its first
// sound group's first unit pair carries the two headers and the data byte in all 28 words.
struct XaSector {
    uint8_t file = 1, channel = 0, submode = 0x64, coding = 0x00;
    uint8_t headers[2] = {0x18, 0x26};
    uint8_t data = 0x71;
};

std::string make_xa_disc(const TempDir& dir, const XaSector& a) {
    std::string img(kSectors * kRaw, '\0');
    for (int s = 0; s < kSectors; ++s) {
        auto* p = reinterpret_cast<uint8_t*>(&img[size_t(s) * kRaw]);
        for (int i = 1; i < 11; ++i) p[i] = 0xFF;
        const int at = s + 150;
        p[12] = to_bcd(at / 4500);
        p[13] = to_bcd(at / 75 % 60);
        p[14] = to_bcd(at % 75);
        p[15] = 2;
        const bool audio = s == kAudioLba;
        const uint8_t sub[4] = {a.file, a.channel, uint8_t(audio ? a.submode : 0x08), uint8_t(audio ? a.coding : 0)};
        for (int i = 0; i < 4; ++i) p[16 + i] = p[20 + i] = sub[i];
        if (!audio) continue;
        p[24 + 4] = a.headers[0];
        p[24 + 5] = a.headers[1];
        for (int j = 0; j < 28; ++j) p[24 + 16 + 4 * j] = a.data;
    }
    const std::string bin = (dir.path() / "xa.bin").string(), cue = (dir.path() / "xa.cue").string();
    std::ofstream(bin, std::ios::binary) << img;
    std::ofstream(cue) << "FILE \"xa.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    return cue;
}

// One sound unit from zero history.
std::vector<int16_t> unit(uint8_t header, int nibble) {
    const uint8_t h[2] = {header, header};
    std::vector<int16_t> both = expected(h, uint8_t(nibble | nibble << 4));
    both.resize(28);
    return both;
}

// What the drive pushed into the CD input and which interrupts it raised, for a sector read
// from kAudioLba at double speed after the given set-up.
struct XaRun {
    std::vector<int16_t> frames;  // the first push
    int pushes = 0;
    std::vector<uint8_t> irqs;  // one per sector period, acknowledged as they come
};

XaRun read_xa(const XaSector& a, uint8_t mode, const std::vector<uint8_t>& filter, bool mute, int periods) {
    TempDir dir;
    kv_test::fake::reset();
    XaRun out;
    kv_test::fake::on_call("spu_cd_audio_push", [&](const kv_test::fake::Call& call) {
        if (out.pushes++) return;
        const auto* f = reinterpret_cast<const int16_t*>(uintptr_t(call.arg(0)));
        out.frames.assign(f, f + 2 * call.arg(1));
    });
    power_on(make_xa_disc(dir, a).c_str());
    run(2000000);
    ack();
    if (!filter.empty()) {
        command(0x0D, filter);
        response();
        ack();
    }
    if (mute) {
        command(0x0B);
        response();
        ack();
    }
    start_read(mode, kAudioLba);
    run(0x6E400 - 0x37200);
    for (int i = 0; i < periods; ++i) {
        run(0x37200);
        out.irqs.push_back(irq_flag());
        if (out.irqs.back()) {
            response();
            ack();
        }
    }
    return out;
}

TEST(CdromXa, EveryRateAndChannelLayoutIsDecodedAndResampled) {
    struct Case {
        const char* name;
        uint8_t coding;
        size_t frames;  // pushed for the sector
        int src_step;   // decoded frame under every 7th output frame
        bool stereo;
    };
    const Case cases[] = {
        {"mono 37,800 Hz", 0x00, 4704, 6, false},
        {"stereo 37,800 Hz", 0x01, 2352, 6, true},
        {"mono 18,900 Hz", 0x04, 9408, 3, false},
        {"stereo 18,900 Hz", 0x05, 4704, 3, true},
    };
    XaSector a;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        a.coding = c.coding;
        const XaRun r = read_xa(a, 0xC0, {}, false, 1);
        ASSERT_EQ(r.pushes, 1);
        ASSERT_EQ(r.frames.size(), 2 * c.frames);
        // Mono: one chain through the low unit, then the high one. Stereo: the low unit is
        // left, the high one right, each from its own zero history.
        std::vector<int16_t> left, right;
        if (c.stereo) {
            left = unit(a.headers[0], a.data & 0x0F);
            right = unit(a.headers[1], a.data >> 4);
        } else {
            left = right = expected(a.headers, a.data);
        }
        for (size_t k = 0; size_t(c.src_step) * k < left.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(r.frames[14 * k], left[size_t(c.src_step) * k]);
            EXPECT_EQ(r.frames[14 * k + 1], right[size_t(c.src_step) * k]);
        }
        // The silence after the sounding unit is reported (kind 9) with the sector's LBA first,
        // then the run: its length and first frame, bit 28 for the resampled pass.
        int silent = 0;
        for (const kv_test::fake::Call& call : kv_test::fake::calls_named("audio_trace_event")) {
            if (call.arg(0) != 9) continue;
            ++silent;
            EXPECT_EQ(call.arg(1), uint64_t(kAudioLba));
            EXPECT_GE(call.arg(2) & 0x3FFF, 64u);
        }
        EXPECT_EQ(silent, 2);  // one run in the decoded frames, one in the resampled
    }
}

// Which audio sectors are played, and which reach the guest as data (INT1) instead.
TEST(CdromXa, FilterMuteAndCodingDecideWhatIsPlayedOrStored) {
    struct Case {
        const char* name;
        uint8_t mode;
        std::vector<uint8_t> filter;
        bool mute;
        uint8_t coding;
        bool played, int1;
    };
    const Case cases[] = {
        {"XA mode, no filter", 0xC0, {}, false, 0x00, true, false},
        {"filter matches", 0xC8, {1, 0}, false, 0x00, true, false},
        {"filter names another channel", 0xC8, {1, 1}, false, 0x00, false, false},
        {"filter names another file", 0xC8, {2, 0}, false, 0x00, false, false},
        {"XA mode off", 0x80, {}, false, 0x00, false, true},
        {"muted", 0xC0, {}, true, 0x00, false, true},
        {"8-bit samples", 0xC0, {}, false, 0x10, false, true},
        {"rate 2 under a matching filter", 0xC8, {1, 0}, false, 0x08, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XaSector a;
        a.coding = c.coding;
        const XaRun r = read_xa(a, c.mode, c.filter, c.mute, 1);
        EXPECT_EQ(r.pushes > 0, c.played);
        EXPECT_EQ(r.irqs.at(0), c.int1 ? 1 : 0);
    }
}

// The last sector of an XA file: INT4 for a played or matching file; with auto-pause the
// stream stops there.
TEST(CdromXa, EndOfFileRaisesInt4AndAutoPauseStopsTheStream) {
    struct Case {
        const char* name;
        uint8_t mode;
        std::vector<uint8_t> filter;
        std::vector<uint8_t> irqs;  // sector periods from the end-of-file sector on
    };
    const Case cases[] = {
        {"plays on", 0xC0, {}, {4, 1, 1}},
        {"auto-pause", 0xC2, {}, {4, 0, 0}},
        {"filter matches the file", 0xCA, {1, 0}, {4, 0, 0}},
        {"filter names another channel", 0xCA, {1, 1}, {0, 1, 1}},
    };
    XaSector a;
    a.submode = 0xE4;  // end of file, real-time, audio
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const XaRun r = read_xa(a, c.mode, c.filter, false, 3);
        EXPECT_EQ(r.irqs, c.irqs);
    }
}

}  // namespace
