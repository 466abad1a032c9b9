// Audio taps: the last 95 seconds of audio at four points of the chain with level
// statistics, and a ring of typed audio events. Always on and cheap; read by the debug
// server, which can dump a tap as a WAV file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "runtime/spu/spu_services.h"

extern "C" {

// Tap 0 "spu_out", 1 "cd_in", 2 "host", 3 the dry voice mix.
constexpr int AUDIO_TAP_COUNT = 4;
constexpr uint32_t AUDIO_TAP_FRAMES = 1u << 22;
constexpr uint32_t AUDIO_EVENT_RING = 1u << 19;

enum AudioEventKind : uint16_t {
    AUDIO_EV_REG = 1,
    AUDIO_EV_RENDER = 2,
    AUDIO_EV_SKIP = 3,
    AUDIO_EV_UNDERRUN = 4,
    AUDIO_EV_MUTE = 5,
    AUDIO_EV_UNMUTE = 6,
    AUDIO_EV_CD_PUSH = 7,
    AUDIO_EV_DMA = 8,
    AUDIO_EV_XA_ZERO = 9,
    AUDIO_EV_SINK_DROP = 10,
    AUDIO_EV_DMA_READ = 11,
};

struct AudioEvent {
    uint64_t seq;
    uint64_t tap0_total;
    uint32_t frame;
    uint16_t kind;
    uint16_t zero;
    int32_t a;
    uint32_t b;
};
static_assert(sizeof(AudioEvent) == 32);

struct AudioTraceStats {
    uint64_t total[4];
    uint64_t nonzero[4];
    uint64_t audible[4];
    int32_t peak[4];
    uint64_t pump_calls, pump_skips, underruns;
    uint32_t queue_hiwater, queue_lowater;
    uint64_t mutes, unmutes;
    uint64_t events_total;
};
static_assert(sizeof(AudioTraceStats) == 168);

// Zeroes statistics, events and counters; keeps the sample rings and the rates.
void audio_trace_init(void);
void audio_trace_set_tap_rate(uint32_t tap, uint32_t rate);
uint32_t audio_trace_tap_rate(uint32_t tap);
void audio_trace_pcm(uint32_t tap, const int16_t* frames, int count);
void audio_trace_note_frame(uint32_t frame);
void audio_trace_get_stats(AudioTraceStats* out);
uint64_t audio_trace_tap_total(uint32_t tap);
uint64_t audio_trace_events_total(void);
uint32_t audio_trace_events_get(AudioEvent* out, uint32_t count);
// Name the debug output gives an event kind ("?" for unknown kinds).
const char* audio_trace_event_name(uint32_t kind);

// Writes frames of a tap as a 16-bit stereo WAV file; returns the frames written or -1.
// start < 0 begins at the oldest frame kept; count 0 writes all that is left.
int64_t audio_trace_dump_wav(uint32_t tap, const char* path, int64_t start, uint32_t count);

// The frames such a file would hold (-1: none); `*first` (may be null) the first frame.
int64_t audio_trace_wav_frames(uint32_t tap, int64_t start, uint32_t count, uint64_t* first);
// Writes them into an open file, which it closes; the frames written or -1.
int64_t audio_trace_write_wav(uint32_t tap, std::FILE* f, int64_t start, uint32_t count);

// The same for a file name from a debug request: it must be a plain relative path inside
// dump_dir (no absolute path, no ".." component); -1 otherwise.
int64_t audio_trace_dump_wav_in(uint32_t tap, const char* dump_dir, const char* name, int64_t start,
                                uint32_t count);

}  // extern "C"
