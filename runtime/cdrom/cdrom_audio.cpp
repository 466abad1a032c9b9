// CD audio for the SPU's CD input: XA-ADPCM sectors met by the read stream, decoded and
// resampled to 44,100 Hz, and CD-DA tracks played one raw sector per sector period; both
// pass the controller's 2 x 2 volume matrix. Also the CD-DA reports and the end-of-data INT4s.
#include <cstdlib>
#include <cstring>

#include "runtime/cdrom/cdrom_internal.h"
#include "runtime/disc/disc_handle.h"
#include "runtime/core/device_ports.h"

namespace kv::cdrom {

namespace {

// Predictor weights in 64ths, for the previous sample here and for the one before it in kK1;
// decode_unit divides the sum by 64 with its shift.
constexpr int32_t kK0[4] = {0, 60, 115, 98};
constexpr int32_t kK1[4] = {0, 0, -52, -55};
// The longest result of resample: 4032 mono frames at 18,900 Hz become 4032 * 44100 / 18900 =
// 9408.
constexpr int32_t kMaxOut = 9408;
constexpr uint32_t kTraceSilence = 9;

int16_t s_decoded[4032 * 2];  // up to 4032 stereo frames
int16_t s_resampled[kMaxOut * 2];

inline int16_t sat16(int32_t v) { return int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// Works in place. The four volumes are left to left, left to right, right to left and right to
// right, with 0x80 as unity, so the early return is the identity matrix. With all four at 0x80,
// two samples of 20000 sum to 40000 and saturate at 32767.
void apply_volume(int16_t* frames, int32_t n) {
    const uint8_t* v = g_cd.decode_vol;
    if (v[0] == 0x80 && v[1] == 0 && v[2] == 0 && v[3] == 0x80) return;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t l = frames[2 * i], r = frames[2 * i + 1];
        frames[2 * i] = sat16(((l * v[0]) >> 7) + ((r * v[2]) >> 7));
        frames[2 * i + 1] = sat16(((l * v[1]) >> 7) + ((r * v[3]) >> 7));
    }
}

void report_silence(const int16_t* frames, int32_t n, int32_t lba, uint32_t flag) {
    int32_t run = 0;
    // Runs one step past the last frame so that a silence reaching the end is reported too.
    for (int32_t i = 0; i <= n; ++i) {
        if (i < n && frames[2 * i] == 0 && frames[2 * i + 1] == 0) {
            ++run;
            continue;
        }
        if (run >= 64) {
            const uint32_t first = uint32_t(i - run);
            const uint32_t len = uint32_t(run > 0x3FFF ? 0x3FFF : run);
            // Length sits in the low 14 bits and the first frame in the 14 above: 100 silent
            // frames from frame 200 give 100 + (200 << 14) = 3276900. The flag tells decoded from
            // resampled frames.
            g_spu_port.trace_event(kTraceSilence, uint32_t(lba), len + ((first << 14) & 0x0FFFC000u) + flag);
        }
        run = 0;
    }
}

// One sound unit of 28 samples: nibble select 0 low, 4 high.
void decode_unit(const uint8_t* group, int unit_pair, int shift_sel, int32_t hist[2], int16_t* out, int stride) {
    const uint8_t header = group[4 + 2 * unit_pair + (shift_sel ? 1 : 0)];
    // Header values 13 to 15 would make the shift negative and are held at 0.
    int shift = 12 - (header & 0x0F);
    if (shift < 0) shift = 0;
    const int filter = (header >> 4) & 3;
    int32_t h0 = hist[0], h1 = hist[1];
    for (int j = 0; j < 28; ++j) {
        // The units are interleaved bytewise, so one unit's samples lie 4 bytes apart; the last
        // read is at 16 + 3 + 108 = 127, the end of the group.
        const uint8_t b = group[16 + unit_pair + 4 * j];
        int32_t n = (b >> shift_sel) & 0x0F;
        if (n >= 8) n -= 16;
        // With filter 2, shift 9, history 1000 and 500 and nibble 0xF, the prediction is (115000 -
        // 26000 + 32) >> 6 = 1391, the step is -512 and the sample is 879. The clamp comes before
        // the history update, so later predictions build on the clamped value.
        int32_t s = ((h0 * kK0[filter] + h1 * kK1[filter] + 32) >> 6) + (n * (1 << shift));
        s = s < -32768 ? -32768 : s > 32767 ? 32767 : s;
        h1 = h0;
        h0 = s;
        out[j * stride] = int16_t(s);
    }
    hist[0] = h0;
    hist[1] = h1;
}

// Decodes one sector into s_decoded; returns the stereo frames.
int32_t decode_sector(const uint8_t* raw, bool stereo) {
    CdromMachine& c = g_cd;
    int32_t frames = 0;
    if (stereo) {
        for (int g = 0; g < 18; ++g) {
            // The sound groups start after 24 bytes of sync, header and subheader. In stereo the
            // low nibbles are left and the high ones right, so a sector gives 18 * 4 * 28 = 2016
            // frames.
            const uint8_t* group = raw + 24 + 128 * g;
            for (int u = 0; u < 4; ++u) {
                decode_unit(group, u, 0, c.xa_hist_l, s_decoded + 2 * frames, 2);
                decode_unit(group, u, 4, c.xa_hist_r, s_decoded + 2 * frames + 1, 2);
                frames += 28;
            }
        }
        return frames;
    }
    // Mono runs both nibbles through one history, one unit after the other, and gives 4032 frames.
    // The result is stored back to both channels' histories below.
    int32_t hist[2] = {c.xa_hist_l[0], c.xa_hist_l[1]};
    int16_t mono[28];
    for (int g = 0; g < 18; ++g) {
        const uint8_t* group = raw + 24 + 128 * g;
        for (int u = 0; u < 4; ++u) {
            for (int sel = 0; sel <= 4; sel += 4) {
                decode_unit(group, u, sel, hist, mono, 1);
                for (int j = 0; j < 28; ++j) {
                    s_decoded[2 * frames] = s_decoded[2 * frames + 1] = mono[j];
                    ++frames;
                }
            }
        }
    }
    c.xa_hist_l[0] = c.xa_hist_r[0] = hist[0];
    c.xa_hist_l[1] = c.xa_hist_r[1] = hist[1];
    return frames;
}

// Linear interpolation, where p is the source frame and q the fraction in 44100ths. At 37,800 Hz
// 2016 frames become 2352. No position is carried over between sectors, so the last frame is
// blended with itself.
int32_t resample(int32_t n, int32_t rate) {
    int32_t p = 0, q = 0, k = 0;
    while (k < kMaxOut) {
        const int32_t next = p + 1 < n ? p + 1 : p;
        for (int ch = 0; ch < 2; ++ch) {
            // 64-bit, since a full-scale difference times q can exceed 32 bits.
            const int64_t a = s_decoded[2 * p + ch], b = s_decoded[2 * next + ch];
            s_resampled[2 * k + ch] = int16_t(a + ((b - a) * q) / 44100);
        }
        ++k;
        q += rate;
        while (q >= 44100) {
            q -= 44100;
            ++p;
        }
        if (p >= n) break;
    }
    return k;
}

}  // namespace

void xa_reset() {
    CdromMachine& c = g_cd;
    c.xa_hist_l[0] = c.xa_hist_l[1] = c.xa_hist_r[0] = c.xa_hist_r[1] = 0;
    // No accepted sector has coding 0xFF, because xa_play_sector refuses its rate bits; the next
    // one therefore always counts as a new stream.
    c.xa_stream_file = c.xa_stream_channel = c.xa_stream_coding = 0xFF;
}

// Returns true only when the sector's sound was pushed to the SPU. Filtered and unsupported
// sectors return before any stream state changes, so they don't disturb the stream being played.
bool xa_play_sector(const uint8_t* raw, int32_t lba) {
    CdromMachine& c = g_cd;
    const uint8_t file = raw[16], channel = raw[17], coding = raw[19];
    const int32_t id = int32_t(uint32_t(file) << 16 | uint32_t(channel) << 8 | coding);
    if ((c.mode_reg & kModeFilter) && (file != c.filter_file || channel != c.filter_channel)) {
        trace('a', 0, id);
        return false;
    }
    const int rate_sel = (coding >> 2) & 3;
    // Only the two lower rate codes and 4-bit samples can be decoded here. Coding 0x01 is stereo
    // at 37,800 Hz, 0x04 mono at 18,900 Hz.
    if (rate_sel > 1 || ((coding >> 4) & 3) != 0) {
        trace('X', 0, id);
        return false;
    }
    // Prediction must not continue from another stream's samples, so any change of file, channel
    // or coding clears the histories.
    if (!c.xa_stream_active || file != c.xa_stream_file || channel != c.xa_stream_channel ||
        coding != c.xa_stream_coding) {
        c.xa_hist_l[0] = c.xa_hist_l[1] = c.xa_hist_r[0] = c.xa_hist_r[1] = 0;
        c.xa_stream_file = file;
        c.xa_stream_channel = channel;
        c.xa_stream_coding = coding;
        c.xa_stream_active = 1;
    }
    const int32_t decoded = decode_sector(raw, coding & 1);
    report_silence(s_decoded, decoded, lba, 0);
    const int32_t out = resample(decoded, rate_sel ? 18900 : 37800);
    report_silence(s_resampled, out, lba, 0x10000000u);
    // Applied after both silence reports, so that they describe the disc's sound and not a volume
    // set to zero.
    apply_volume(s_resampled, out);
    g_spu_port.cd_audio_push(s_resampled, out);
    trace('A', 0, int32_t(uint32_t(file) << 24 | uint32_t(channel) << 16 | uint32_t(coding) << 8 | ((out / 32) & 0xFF)));
    return true;
}

void cdda_start(int32_t track, int32_t lba) {
    CdromMachine& c = g_cd;
    c.cdda_playing = 1;
    c.cdda_track = track;
    c.cdda_lba = lba;
    // The first sector is due one full period after the start.
    c.cdda_delay = kPeriodSingle;
    c.cdda_data_end_pending = 0;
    g_spu_port.cd_audio_reset();
}

void cdda_stop() {
    CdromMachine& c = g_cd;
    c.cdda_playing = 0;
    c.cdda_track = 0;
    c.cdda_delay = 0;
    c.stat_reg &= uint8_t(~kStatPlaying);
    c.cdda_data_end_pending = 0;
}

// cdda_delay counts down by the elapsed cycles and may go negative; adding a period for each
// sector keeps the overshoot, so the pace does not drift. One call plays at most 16 sectors to
// catch up.
void cdda_step(uint32_t elapsed) {
    CdromMachine& c = g_cd;
    c.cdda_delay -= int32_t(elapsed);
    if (c.cdda_delay > 0) return;
    int played = 0;
    static int16_t frames[588 * 2];
    while (c.cdda_playing && c.cdda_delay <= 0 && played < 16) {
        uint8_t raw[kRawBytes];
        // A missing disc or a failed read plays as silence, and the position still moves on.
        if (!g_iso || !iso_read_raw_sector(g_iso, c.cdda_lba, raw, kRawBytes)) std::memset(raw, 0, sizeof raw);
        for (int i = 0; i < 588 * 2; ++i) frames[i] = int16_t(raw[2 * i] | raw[2 * i + 1] << 8);
        const int32_t track_start = g_iso ? int32_t(iso_track_start_lba(g_iso, c.cdda_track)) : 0;
        // Absolute time starts 150 sectors before LBA 0. At 75 sectors a second and 4500 a minute,
        // LBA 4370 is 4520, or 01:00:20.
        const int32_t abs = c.cdda_lba + 150 < 0 ? 0 : c.cdda_lba + 150;
        const int32_t f = (abs % 4500) % 75;
        // A report is due at each tenth frame of a second, and is dropped, not delayed, while an
        // interrupt is outstanding.
        if ((c.mode_reg & kModeReport) && f % 10 == 0 && c.irq_flag == 0) {
            int32_t peak = 0;
            for (int i = 0; i < 588; ++i) {
                int32_t v = frames[2 * i];
                if (v < 0) v = -v;
                if (v > peak) peak = v;
            }
            if (peak > 0x7FFF) peak = 0x7FFF;
            uint8_t b[8] = {c.stat_reg, bcd(c.cdda_track), uint8_t(c.cdda_lba >= track_start ? 1 : 0)};
            // Even tens carry absolute time and odd tens time within the track, marked by 0x80 in
            // the seconds. Before the track start the relative time is made positive, so it counts
            // down.
            if ((f / 10) % 2 == 0) {
                b[3] = bcd(abs / 4500);
                b[4] = bcd((abs % 4500) / 75);
                b[5] = bcd(abs % 75);
            } else {
                int32_t rel = c.cdda_lba - track_start;
                if (rel < 0) rel = -rel;
                b[3] = bcd(rel / 4500);
                b[4] = uint8_t(bcd((rel % 4500) / 75) | 0x80);
                b[5] = bcd(rel % 75);
            }
            b[6] = uint8_t(peak);
            b[7] = uint8_t(peak >> 8);
            set_response(b, 8);
            set_irq(1);
        }
        // Muting follows the peak measurement, so reports still show the disc's level, and zeros
        // are pushed in place of the sound.
        if (c.cd_muted) std::memset(frames, 0, sizeof frames);
        apply_volume(frames, 588);
        g_spu_port.cd_audio_push(frames, 588);
        ++c.cdda_sectors_played;
        trace('a', 0, c.cdda_lba, uint8_t(c.cdda_track));
        c.cdda_delay += kPeriodSingle;
        ++c.cdda_lba;
        ++played;
        const int count = g_iso ? iso_track_count(g_iso) : 0;
        bool ended;
        // cdda_lba has already moved on, so this asks whether the next sector lies outside the
        // track.
        if (c.cdda_track < count) {
            const uint32_t next_pregap = iso_track_pregap_lba(g_iso, c.cdda_track + 1);
            ended = next_pregap == 0 || uint32_t(c.cdda_lba) >= next_pregap;
        } else {
            const uint32_t total = g_iso ? iso_sector_count(g_iso) : 0;
            ended = total == 0 || uint32_t(c.cdda_lba) >= total;
        }
        if (ended) {
            if ((c.mode_reg & kModeAutoPause) || c.cdda_track >= count || !iso_track_is_audio(g_iso, c.cdda_track + 1)) {
                // cdda_stop clears the pending flag, so the flag has to be set after it.
                cdda_stop();
                c.cdda_data_end_pending = 1;
                // If a report has just raised its interrupt, this does nothing and the flag stays
                // set for a later call.
                deliver_cdda_data_end();
            } else {
                ++c.cdda_track;
            }
        }
    }
    // Still behind after 16 sectors: the remaining backlog is dropped rather than played in a
    // burst.
    if (c.cdda_playing && c.cdda_delay <= 0) c.cdda_delay = kPeriodSingle;
}

void deliver_cdda_data_end() {
    CdromMachine& c = g_cd;
    // The response and interrupt of an earlier event must be acknowledged first; until then the
    // flag stays set and the call can be repeated.
    if (!c.cdda_data_end_pending || c.irq_flag != 0) return;
    c.cdda_data_end_pending = 0;
    set_response(&c.stat_reg, 1);
    set_irq(4);
    present_cdrom_irq();
}

void deliver_xa_data_end() {
    CdromMachine& c = g_cd;
    if (!c.xa_data_end_pending || c.irq_flag != 0) return;
    c.xa_data_end_pending = 0;
    set_response(&c.stat_reg, 1);
    set_irq(4);
    present_cdrom_irq();
}

}  // namespace kv::cdrom
