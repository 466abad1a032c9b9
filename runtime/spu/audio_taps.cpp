#include "runtime/spu/audio_taps.h"
#include "runtime/core/le_bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

struct Tap {
    int16_t ring[AUDIO_TAP_FRAMES * 2];
    uint64_t total, nonzero, audible;
    int32_t peak;
};

// The rings are static (64 MiB of taps, 16 MiB of events) and only touched when written.
struct TapState {
    Tap taps[AUDIO_TAP_COUNT];
    uint32_t rate[AUDIO_TAP_COUNT] = {44100, 44100, 44100, 44100};
    AudioEvent events[AUDIO_EVENT_RING];
    uint64_t event_head;
    uint64_t pump_calls, pump_skips, underruns, mutes, unmutes;
    uint32_t queue_hiwater, queue_lowater = 0xFFFFFFFFu;
    uint32_t noted_frame;
};

TapState t;


}  // namespace

extern "C" {

void audio_trace_init(void) {
    for (Tap& tap : t.taps) {
        tap.total = tap.nonzero = tap.audible = 0;
        tap.peak = 0;
    }
    t.event_head = 0;
    t.noted_frame = 0;
    t.pump_calls = t.pump_skips = t.underruns = t.mutes = t.unmutes = 0;
    t.queue_hiwater = 0;
    t.queue_lowater = 0xFFFFFFFFu;
}

void audio_trace_set_tap_rate(uint32_t tap, uint32_t rate) {
    if (tap < AUDIO_TAP_COUNT && rate != 0) t.rate[tap] = rate;
}

uint32_t audio_trace_tap_rate(uint32_t tap) { return tap < AUDIO_TAP_COUNT ? t.rate[tap] : 44100; }

void audio_trace_pcm(uint32_t tap, const int16_t* frames, int count) {
    if (tap >= AUDIO_TAP_COUNT || !frames || count <= 0) return;
    Tap& tp = t.taps[tap];
    uint64_t nonzero = 0, audible = 0;
    int32_t peak = tp.peak;
    for (int k = 0; k < count; ++k) {
        const int32_t l = frames[2 * k], r = frames[2 * k + 1];
        const int32_t m = std::max(l < 0 ? -l : l, r < 0 ? -r : r);
        nonzero += m > 0;
        audible += m > 256;
        peak = std::max(peak, m);
    }
    tp.nonzero += nonzero;
    tp.audible += audible;
    tp.peak = peak;
    // At most two copies: up to the end of the ring, then from its start.
    const uint32_t idx = uint32_t(tp.total & (AUDIO_TAP_FRAMES - 1));
    const uint32_t first = std::min<uint32_t>(uint32_t(count), AUDIO_TAP_FRAMES - idx);
    std::memcpy(tp.ring + size_t(idx) * 2, frames, size_t(first) * 4);
    if (uint32_t(count) > first) std::memcpy(tp.ring, frames + size_t(first) * 2, size_t(uint32_t(count) - first) * 4);
    tp.total += uint64_t(count);
}

void audio_trace_event(uint32_t kind, uint32_t a, uint32_t b) {
    AudioEvent& e = t.events[t.event_head & (AUDIO_EVENT_RING - 1)];
    e.seq = t.event_head;
    e.tap0_total = t.taps[0].total;
    e.frame = t.noted_frame;
    e.kind = uint16_t(kind);
    e.zero = 0;
    e.a = int32_t(a);
    e.b = b;
    ++t.event_head;
    switch (kind) {
        case AUDIO_EV_RENDER:
            ++t.pump_calls;
            t.queue_hiwater = std::max(t.queue_hiwater, b);
            t.queue_lowater = std::min(t.queue_lowater, b);
            break;
        case AUDIO_EV_SKIP: ++t.pump_skips; break;
        case AUDIO_EV_UNDERRUN: ++t.underruns; break;
        case AUDIO_EV_MUTE: ++t.mutes; break;
        case AUDIO_EV_UNMUTE: ++t.unmutes; break;
        default: break;
    }
}

void audio_trace_note_frame(uint32_t frame) { t.noted_frame = frame; }

void audio_trace_get_stats(AudioTraceStats* out) {
    if (!out) return;
    std::memset(out, 0, sizeof *out);
    for (int i = 0; i < AUDIO_TAP_COUNT; ++i) {
        out->total[i] = t.taps[i].total;
        out->nonzero[i] = t.taps[i].nonzero;
        out->audible[i] = t.taps[i].audible;
        out->peak[i] = t.taps[i].peak;
    }
    out->pump_calls = t.pump_calls;
    out->pump_skips = t.pump_skips;
    out->underruns = t.underruns;
    out->queue_hiwater = t.queue_hiwater;
    out->queue_lowater = t.queue_lowater == 0xFFFFFFFFu ? 0 : t.queue_lowater;
    out->mutes = t.mutes;
    out->unmutes = t.unmutes;
    out->events_total = t.event_head;
}

uint64_t audio_trace_tap_total(uint32_t tap) { return tap < AUDIO_TAP_COUNT ? t.taps[tap].total : 0; }
uint64_t audio_trace_events_total(void) { return t.event_head; }

uint32_t audio_trace_events_get(AudioEvent* out, uint32_t count) {
    if (!out || count == 0) return 0;
    const uint64_t n = std::min<uint64_t>({t.event_head, count, AUDIO_EVENT_RING});
    const uint64_t first = t.event_head - n;
    for (uint64_t k = 0; k < n; ++k) out[k] = t.events[(first + k) & (AUDIO_EVENT_RING - 1)];
    return uint32_t(n);
}

const char* audio_trace_event_name(uint32_t kind) {
    static const char* const kNames[] = {"?",      "REG",      "RENDER", "SKIP",    "UNDERRUN", "MUTE",
                                         "UNMUTE", "CD_PUSH", "DMA",    "XA_ZERO", "SINK_DROP"};
    return kind <= 10 ? kNames[kind] : "?";
}

int64_t audio_trace_wav_frames(uint32_t tap, int64_t start, uint32_t count, uint64_t* first_out) {
    if (tap >= AUDIO_TAP_COUNT) return -1;
    const Tap& tp = t.taps[tap];
    if (tp.total == 0) return -1;
    uint64_t avail = std::min<uint64_t>(tp.total, AUDIO_TAP_FRAMES);
    uint64_t first = tp.total - avail;
    if (start >= 0) {
        first = std::max<uint64_t>(uint64_t(start), first);
        if (first >= tp.total) return -1;
        avail = tp.total - first;
    }
    uint64_t frames = (count == 0 || count > avail) ? avail : count;
    frames = std::min<uint64_t>(frames, AUDIO_TAP_FRAMES);
    if (first_out) *first_out = first;
    return int64_t(frames);
}

int64_t audio_trace_write_wav(uint32_t tap, std::FILE* f, int64_t start, uint32_t count) {
    uint64_t first = 0;
    const int64_t got = audio_trace_wav_frames(tap, start, count, &first);
    if (!f) return -1;
    if (got < 0) {
        std::fclose(f);
        return -1;
    }
    const uint64_t frames = uint64_t(got);
    const Tap& tp = t.taps[tap];
    uint8_t h[44];
    const uint32_t rate = t.rate[tap];
    std::memcpy(h, "RIFF", 4);
    le::put32(h + 4, uint32_t(frames * 4 + 36));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    le::put32(h + 16, 16);
    le::put16(h + 20, 1);
    le::put16(h + 22, 2);
    le::put32(h + 24, rate);
    le::put32(h + 28, rate * 4);
    le::put16(h + 32, 4);
    le::put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    le::put32(h + 40, uint32_t(frames * 4));
    bool ok = std::fwrite(h, 1, sizeof h, f) == sizeof h;
    const uint32_t idx = uint32_t(first & (AUDIO_TAP_FRAMES - 1));
    const uint64_t part1 = std::min<uint64_t>(frames, AUDIO_TAP_FRAMES - idx);
    // The ring holds little-endian samples on this host, as the file wants them.
    ok = ok && std::fwrite(tp.ring + size_t(idx) * 2, 4, part1, f) == part1;
    if (frames > part1) ok = ok && std::fwrite(tp.ring, 4, frames - part1, f) == frames - part1;
    ok = (std::fclose(f) == 0) && ok;
    return ok ? int64_t(frames) : -1;
}

int64_t audio_trace_dump_wav(uint32_t tap, const char* path, int64_t start, uint32_t count) {
    if (!path || !*path || audio_trace_wav_frames(tap, start, count, nullptr) < 0) return -1;
    std::FILE* f = std::fopen(path, "wb");
    if (!f) {
        std::fprintf(stderr, "kelvaroth: cannot write audio dump %s\n", path);
        return -1;
    }
    const int64_t frames = audio_trace_write_wav(tap, f, start, count);
    if (frames < 0) std::fprintf(stderr, "kelvaroth: short write to audio dump %s\n", path);
    return frames;
}

int64_t audio_trace_dump_wav_in(uint32_t tap, const char* dump_dir, const char* name, int64_t start,
                                uint32_t count) {
    namespace fs = std::filesystem;
    if (!dump_dir || !*dump_dir || !name || !*name) return -1;
    const fs::path rel(name);
    bool bad = rel.is_absolute() || rel.has_root_name() || rel.has_root_directory();
    for (const fs::path& part : rel)
        if (part == "..") bad = true;
    if (bad) {
        std::fprintf(stderr, "kelvaroth: audio dump name refused (must stay inside %s): %s\n", dump_dir, name);
        return -1;
    }
    std::error_code ec;
    const fs::path full = fs::path(dump_dir) / rel;
    fs::create_directories(full.parent_path(), ec);
    return audio_trace_dump_wav(tap, full.c_str(), start, count);
}

}  // extern "C"
