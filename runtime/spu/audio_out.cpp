/*
 * Renders SPU samples for the guest cycles that have passed and brings them, faded and scaled, to
 * an SDL device. sdl_audio_update runs the frame's pump and sets s_audio_gate, which tells the
 * mid-frame pump whether to play, stay quiet or discard. Both go through sdl_audio_pump, which
 * keeps its clock base and remainder in s_pump. From there the samples enter SDL's queue on the
 * legacy path, or s_drc, which SDL's audio thread empties through psx_sdl3_audio_feed and
 * sdl_drc_callback. Because two threads share s_drc, pushes and its set-up happen under the device
 * lock.
 */
#include "runtime/spu/audio_out.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/switches.h"
#include "platform/platform.h"
#include "runtime/core/session_port.h"
#include "runtime/core/clock.h"
#include "runtime/core/interrupts.h"
#include "runtime/spu/audio_taps.h"
#include "runtime/spu/spu.h"

namespace {

int (*s_volume_source)(void) = nullptr;
// The source's number is passed on unclamped; the places that scale samples limit it themselves.
int volume_percent() { return s_volume_source ? s_volume_source() : 100; }

// 44,100 frames * 4 bytes * 0.2 s is 35,280, so a queue of exactly 200 ms still accepts samples.
constexpr uint32_t kPushLimitBytes = 35281;  // more than 200 ms of 16-bit stereo at 44,100 Hz
// In bytes, 4,096 stereo frames; as a multiple of 4 it does not split a frame between two chunks.
constexpr int kFeedChunk = 16384;
// A device that takes nothing from its queue for this long is given up on: the pump skips again.
constexpr int kDeviceStallMs = 1000;

// An id of 0 means no open device; a null callback means samples are queued instead of pulled.
struct Device {
    SDL_AudioDeviceID id;
    void (*callback)(void*, uint8_t*, int);
    void* user;
};

// last_cycles of 0 means there is no clock base yet. cycle_carry is the part of a sample left over
// from the last pump, below 768. had_audio is set by the first queued push, so the empty queue
// before it does not count as an underrun.
struct Pump {
    uint64_t last_cycles;
    uint32_t cycle_carry;
    int had_audio;
    uint64_t prev_underruns;
};

// State carried between calls of sdl_audio_update: hangover counts the calls that stay quiet after
// a mute, and was_sinking marks that a fade-in is due when discarding ends.
struct FrameUpdate {
    int muted;
    int hangover;
    int was_sinking;
};

Device s_dev;
Pump s_pump;
FrameUpdate s_update;

// SDL's audio thread: fills the device's request in chunks through the installed callback.
void psx_sdl3_audio_feed(void*, Uint8* stream, int len) {
    // sdl_drc_callback writes 16-bit samples through this pointer, hence the alignment; the result
    // is then copied to SDL's buffer.
    alignas(8) uint8_t chunk[kFeedChunk + 8];
    int done = 0;
    while (done < len) {
        void (*cb)(void*, uint8_t*, int) = s_dev.callback;
        // Without a callback the rest of the request must still be filled, here with silence.
        if (!cb) {
            std::memset(stream + done, 0, size_t(len - done));
            return;
        }
        // A request of 20,000 bytes is served as 16,384 and then 3,616.
        const int n = std::min(kFeedChunk, len - done);
        cb(s_dev.user, chunk, n);
        std::memcpy(stream + done, chunk, size_t(n));
        done += n;
    }
}

uint32_t rab_fill_whole_ms() { return uint32_t(rab_fill_ms(&s_drc)); }

// A session that finds no audio again says so once, not at every restart.
void report_silent(const char* what, const char* why) {
    static std::string s_last;
    std::string text = std::string(what) + " (" + why + ")";
    if (text == s_last) return;
    std::fprintf(stderr, "kelvaroth: %s; running silent\n", text.c_str());
    s_last = std::move(text);
}

// Waits while the queue is full and the device keeps taking from it; returns the last size.
uint32_t wait_for_device_room(uint32_t q) {
    int idle_ms = 0;
    while (q >= kPushLimitBytes && idle_ms < kDeviceStallMs) {
        platform_sleep_micros(1000);
        const uint32_t now = psx_sdl_audio_queued_size();
        // Each sleep without a smaller queue adds about a millisecond to the idle count, and any
        // shrinking sets it back to 0. A slow device is thus waited for, while a stuck one ends
        // the loop after 1,000 idle rounds.
        idle_ms = now < q ? 0 : idle_ms + 1;
        q = now;
    }
    return q;
}

}  // namespace

extern "C" {

uint32_t sdl_audio_device = 0;
int32_t g_audio_freq = 44100;
int32_t g_audio_host_rate = 44100;
int16_t sdl_audio_buf[AUDIO_RENDER_FRAMES * 2];
// Usable only while s_drc_ready is set.
rab_state s_drc;
int s_drc_ready = 0;
// Frames of the fade-in still to play; 0 means full level.
int32_t sdl_audio_fadein_left = 0;
int s_audio_gate = 0;
// When set, the next pump takes the current clock as its new base and renders nothing for the
// cycles before it.
int g_audio_cycle_resync = 0;
// When set, the next playing pump on the pull path takes the underrun count as its new baseline
// without reporting the difference.
int g_audio_unmute_resync = 0;
int g_turbo_audio_sink_active = 0;
uint64_t g_legacy_underruns = 0;
uint64_t g_turbo_audio_sink_frames = 0;
int g_audio_legacy_mode = -1;
int g_audio_device_paces = 0;

// Reads the switch on the first call and keeps the answer, so the path does not change during a
// run unless the variable is set directly.
int audio_legacy_mode(void) {
    if (g_audio_legacy_mode < 0) {
        g_audio_legacy_mode = kv::switch_on(kv::Switch::AudioLegacy) ? 1 : 0;
    }
    return g_audio_legacy_mode;
}

// Returns the SDL device id, or 0 for a null request, a device that is already open or a failure
// in SDL.
uint32_t psx_sdl_audio_open(const PsxAudioRequest* req, PsxAudioRequest* obtained) {
    if (!req || s_dev.id) return 0;
    SDL_AudioSpec want{};
    want.freq = req->rate;
    want.format = AUDIO_S16LSB;
    want.channels = req->channels;
    want.samples = req->buffer_frames ? req->buffer_frames : 1024;
    // The callback is stored before the device is opened, so it is in place whenever SDL's thread
    // first asks for samples; a failed open takes it back.
    if (req->callback) {
        s_dev.callback = req->callback;
        s_dev.user = req->user;
        want.callback = psx_sdl3_audio_feed;
    }
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts whatever the device uses to the requested format.
    const SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (!id) {
        s_dev.callback = nullptr;
        s_dev.user = nullptr;
        return 0;
    }
    s_dev.id = id;
    if (obtained) *obtained = *req;
    return id;
}

// SDL opens a device paused, so nothing plays until this is called.
int psx_sdl_audio_resume(void) {
    if (!s_dev.id) return -1;
    SDL_PauseAudioDevice(s_dev.id, 0);
    return 0;
}

void psx_sdl_audio_close(void) {
    if (s_dev.id) SDL_CloseAudioDevice(s_dev.id);
    // Cleared after SDL has closed the device, because its audio thread reads the callback and
    // user from here.
    s_dev = Device{};
}

void psx_sdl_audio_clear(void) {
    // Only a device without a callback holds samples in SDL's queue.
    if (s_dev.id && !s_dev.callback) SDL_ClearQueuedAudio(s_dev.id);
}

uint32_t psx_sdl_audio_queued_size(void) { return s_dev.id ? SDL_GetQueuedAudioSize(s_dev.id) : 0; }

int psx_sdl_audio_queue(uint32_t, const void* data, uint32_t bytes) {
    if (!s_dev.id) return -1;
    return SDL_QueueAudio(s_dev.id, data, bytes) == 0 ? 0 : -1;
}

// While the lock is held SDL does not run the device's callback; each lock needs its unlock.
void psx_sdl_audio_lock(void) {
    if (s_dev.id) SDL_LockAudioDevice(s_dev.id);
}

void psx_sdl_audio_unlock(void) {
    if (s_dev.id) SDL_UnlockAudioDevice(s_dev.id);
}

// Runs on SDL's audio thread. A stereo 16-bit frame is 4 bytes, so 4,096 bytes ask for 1,024
// frames. Until the buffer is ready it plays silence.
void sdl_drc_callback(void*, uint8_t* buffer, int bytes) {
    const int frames = bytes / 4;
    if (!s_drc_ready) {
        std::memset(buffer, 0, size_t(bytes));
        return;
    }
    int16_t* out = reinterpret_cast<int16_t*>(buffer);
    rab_pull(&s_drc, out, frames);
    audio_trace_pcm(2, out, frames);
}

void audio_out_reset_pump(void) {
    s_pump = Pump{};
    sdl_audio_fadein_left = 0;
    g_audio_cycle_resync = 0;
    g_audio_unmute_resync = 0;
}

void audio_out_resync_after_load(void) {
    const uint64_t now = psx_cycle_count;
    // (last - carry) keeps its remainder modulo one sample across every pump.
    const uint64_t phase = s_pump.last_cycles ? (s_pump.last_cycles - s_pump.cycle_carry) % AUDIO_CYCLES_PER_FRAME : 0;
    s_pump.last_cycles = now;
    // Picks the carry that gives the restored clock the old phase. With last 10,000 and carry 100
    // the phase is 9,900 % 768 = 684; a restored clock of 5,000 gets carry 5,084 % 768 = 476, and
    // 4,524 % 768 is 684 again. The added 768 keeps the subtraction from going below zero.
    s_pump.cycle_carry = uint32_t((now + AUDIO_CYCLES_PER_FRAME - phase) % AUDIO_CYCLES_PER_FRAME);
    // A resync still pending would zero the carry at the next pump and lose the phase just
    // computed.
    g_audio_cycle_resync = 0;
    if (audio_legacy_mode() && sdl_audio_device)
        psx_sdl_audio_clear();
    else
        g_audio_unmute_resync = 1;
}

// First decides whether the samples can be delivered, then renders as many as the clock calls for,
// and delivers last. The SPU is advanced even when the result is thrown away, so its state follows
// guest time and not the host's device. With sink set everything rendered is discarded.
void sdl_audio_pump(int sink) {
    const bool legacy = audio_legacy_mode() != 0;
    bool deliver = false;
    uint32_t level = 0;
    if (!sink) {
        if (legacy && sdl_audio_device) {
            uint32_t q = psx_sdl_audio_queued_size();
            // Unpaced, the guest outruns any device: its queue is the only clock there is.
            // (A match keeps its own clock.)
            if (q >= kPushLimitBytes && g_audio_device_paces && !psx_netplay_active()) q = wait_for_device_room(q);
            level = q;
            if (q == 0 && s_pump.had_audio) {
                ++g_legacy_underruns;
                audio_trace_event(AUDIO_EV_UNDERRUN, 0, 0);
                deliver = true;
            } else if (q >= kPushLimitBytes) {
                // The queue is still full: this pump's samples are rendered but not queued, which
                // keeps the delay bounded.
                audio_trace_event(AUDIO_EV_SKIP, q, 0);
            } else {
                deliver = true;
            }
        } else if (!legacy && sdl_audio_device && s_drc_ready) {
            const uint64_t under = s_drc.stats.underruns;
            // Underruns counted while output was paused or faded are expected, so they become the
            // baseline instead of an event.
            if (g_audio_unmute_resync) {
                s_pump.prev_underruns = under;
                g_audio_unmute_resync = 0;
            } else if (under > s_pump.prev_underruns) {
                audio_trace_event(AUDIO_EV_UNDERRUN, uint32_t(under - s_pump.prev_underruns), 1);
                s_pump.prev_underruns = under;
            }
            deliver = true;
            level = rab_fill_whole_ms();
        }
    }
    const uint64_t now = psx_cycle_count;
    if (g_audio_cycle_resync) {
        s_pump.last_cycles = now;
        s_pump.cycle_carry = 0;
        g_audio_cycle_resync = 0;
        if (legacy && sdl_audio_device)
            psx_sdl_audio_clear();
        else
            g_audio_unmute_resync = 1;
        return;
    }
    // Without a base the elapsed time is 0; this pump then only sets one.
    const uint64_t elapsed = s_pump.last_cycles ? now - s_pump.last_cycles : 0;
    const uint64_t total = elapsed + s_pump.cycle_carry;
    s_pump.last_cycles = now;
    // 2,000 elapsed cycles and a carry of 300 make 2,300: two frames, with 764 cycles carried on.
    uint64_t frames = total / AUDIO_CYCLES_PER_FRAME;
    s_pump.cycle_carry = uint32_t(total % AUDIO_CYCLES_PER_FRAME);
    if (frames < 1) return;
    // After a long gap, such as a mute during which no pump ran, one buffer is rendered and the
    // surplus dropped. In netplay the full count is rendered, so the SPU advances by all of the
    // elapsed time.
    if (!psx_netplay_active() && frames > uint64_t(AUDIO_RENDER_FRAMES)) {
        frames = AUDIO_RENDER_FRAMES;
        s_pump.cycle_carry = 0;
    }
    audio_trace_event(AUDIO_EV_RENDER, uint32_t(frames), level);
    if (sink) {
        for (uint64_t left = frames; left > 0;) {
            const int chunk = int(std::min<uint64_t>(left, AUDIO_RENDER_FRAMES));
            spu_render(sdl_audio_buf, chunk);
            g_turbo_audio_sink_frames += uint64_t(chunk);
            audio_trace_event(AUDIO_EV_SINK_DROP, uint32_t(chunk), 0);
            left -= uint64_t(chunk);
        }
        return;
    }
    int n = 0;
    for (uint64_t left = frames; left > 0;) {
        // Each round overwrites the buffer, and n ends as the size of the last chunk, the one the
        // buffer then holds.
        n = int(std::min<uint64_t>(left, AUDIO_RENDER_FRAMES));
        spu_render(sdl_audio_buf, n);
        left -= uint64_t(n);
    }
    if (!deliver || !sdl_audio_device) return;
    // The gain follows from the frames left, so a fade can span several pumps. With 1,764 left and
    // 735 rendered it climbs from 0 to about 0.42, and 1,029 frames remain for the next pump.
    if (sdl_audio_fadein_left > 0) {
        const int left = sdl_audio_fadein_left;
        const int k = std::min(left, n);
        const float g0 = 1.0f - float(left) / float(AUDIO_FADE_FRAMES);
        const float g1 = 1.0f - float(left - k) / float(AUDIO_FADE_FRAMES);
        for (int j = 0; j < k; ++j) {
            const float g = k == 1 ? g0 : g0 + float(j) * (g1 - g0) / float(k);
            sdl_audio_buf[2 * j] = int16_t(float(sdl_audio_buf[2 * j]) * g);
            sdl_audio_buf[2 * j + 1] = int16_t(float(sdl_audio_buf[2 * j + 1]) * g);
        }
        sdl_audio_fadein_left = left - k;
    }
    const int vol = volume_percent();
    // 100 and above leave the samples untouched; a negative volume counts as 0.
    if (vol <= 99) {
        const float g = float(std::max(vol, 0)) / 100.0f;
        for (int j = 0; j < n * 2; ++j) sdl_audio_buf[j] = int16_t(float(sdl_audio_buf[j]) * g);
    }
    if (legacy) {
        // Tap 2 records what goes to the device. On the pull path sdl_drc_callback does this
        // instead, after the buffer has been read.
        audio_trace_pcm(2, sdl_audio_buf, n);
        psx_sdl_audio_queue(sdl_audio_device, sdl_audio_buf, uint32_t(n) * 4);
        s_pump.had_audio = 1;
    } else {
        // rab_pull works on the same buffer from SDL's thread, so the push must keep the callback
        // out.
        psx_sdl_audio_lock();
        rab_push(&s_drc, sdl_audio_buf, n);
        psx_sdl_audio_unlock();
    }
}

// A muted gate renders nothing at all, while a sink gate renders and discards.
void sdl_audio_pump_midframe(void) {
    if (s_audio_gate == 1) return;
    sdl_audio_pump(s_audio_gate == 2);
}

// Any of the output pointers may be null. Returns whether an output path is active: the ready
// buffer on the pull path, otherwise an open device.
int psx_audio_out_stats(double* fill_ms, double* target_ms, uint64_t* underruns, uint64_t* drops, double* correction,
                        int* legacy, int* host_rate) {
    const bool pull = !audio_legacy_mode() && s_drc_ready;
    int active;
    if (pull) {
        if (fill_ms) *fill_ms = rab_fill_ms(&s_drc);
        if (target_ms) *target_ms = s_drc.cfg.start_ms;
        if (underruns) *underruns = s_drc.stats.underruns;
        if (drops) *drops = s_drc.stats.overflow_drops;
        if (correction) *correction = s_drc.correction;
        active = 1;
    } else {
        // 176,400 is the byte rate, 44,100 * 4, so 35,280 queued bytes read as 200 ms.
        if (fill_ms) *fill_ms = sdl_audio_device ? double(psx_sdl_audio_queued_size()) / 176400.0 * 1000.0 : 0.0;
        if (target_ms) *target_ms = 0;
        if (underruns) *underruns = g_legacy_underruns;
        if (drops) *drops = 0;
        if (correction) *correction = 0;
        active = sdl_audio_device != 0;
    }
    if (legacy) *legacy = audio_legacy_mode();
    if (host_rate) *host_rate = g_audio_host_rate;
    return active;
}

int audio_out_bringup(void) {
    audio_trace_init();
    audio_out_reset_pump();
    const bool legacy = audio_legacy_mode() != 0;
    // The sound libraries under SDL print their own lines on a machine without sound; the
    // outcome is said here, in one line.
    const int quiet = platform_stderr_quiet_begin();
    const bool up = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    if (!up) {
        // Standard error is restored before report_silent, whose message would otherwise be
        // swallowed too.
        platform_stderr_quiet_end(quiet);
        report_silent("audio unavailable", SDL_GetError());
    } else {
        PsxAudioRequest req{};
        req.rate = g_audio_freq;
        req.format = 0x8010;
        req.channels = 2;
        req.buffer_frames = 1024;
        req.want_pull = legacy ? 0 : 1;
        req.callback = legacy ? nullptr : sdl_drc_callback;
        PsxAudioRequest got{};
        sdl_audio_device = psx_sdl_audio_open(&req, &got);
        platform_stderr_quiet_end(quiet);
        if (!sdl_audio_device) {
            report_silent("audio device could not be opened", SDL_GetError());
        } else {
            if (!legacy) {
                rab_config cfg;
                rab_config_defaults(&cfg);
                cfg.channels = 2;
                cfg.in_rate = 44100;
                cfg.out_rate = got.rate;
                psx_sdl_audio_lock();
                // If this fails the device stays open and the callback plays silence.
                s_drc_ready = rab_init(&s_drc, &cfg) == 0;
                psx_sdl_audio_unlock();
            }
            g_audio_host_rate = got.rate;
            audio_trace_set_tap_rate(2, uint32_t(got.rate));
            // Comes after the buffer's set-up, so the first request already finds it ready.
            psx_sdl_audio_resume();
        }
    }
    psx_set_midframe_audio_pump(sdl_audio_pump_midframe);
    // The reset above left no clock base, so this pump sets one and renders nothing yet.
    if (s_audio_gate != 1) sdl_audio_pump(s_audio_gate == 2);
    return sdl_audio_device != 0;
}

int audio_out_session_start(void) {
    // An open device keeps its buffer and only the pump starts over.
    if (!sdl_audio_device) return audio_out_bringup();
    audio_out_reset_pump();
    psx_set_midframe_audio_pump(sdl_audio_pump_midframe);
    return 1;
}

void audio_out_shutdown(void) {
    if (sdl_audio_device) {
        // The device goes first: once it is closed no callback can still be pulling from the
        // buffer that is freed below.
        psx_sdl_audio_clear();
        psx_sdl_audio_close();
        sdl_audio_device = 0;
    }
    if (s_drc_ready) {
        rab_free(&s_drc);
        s_drc_ready = 0;
    }
    if (SDL_WasInit(SDL_INIT_AUDIO)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void audio_out_set_volume_source(int (*volume)(void)) { s_volume_source = volume; }

// Muting renders one fade-out and shuts the gate; later muted calls only renew the hangover. When
// play returns, the quiet calls run out first, then the gate is set for playing or discarding and
// the frame's pump runs.
void sdl_audio_update(int play, int sink) {
    if (!play) {
        if (!s_update.muted) {
            const int vol = volume_percent();
            // The fade-out starts at the level now heard: volume 50 with half of a fade-in left
            // gives 0.5 * 0.5 = 0.25, avoiding a jump.
            const float g = (float(std::clamp(vol, 0, 100)) / 100.0f) *
                            (1.0f - float(sdl_audio_fadein_left) / float(AUDIO_FADE_FRAMES));
            static int16_t fade[AUDIO_FADE_FRAMES * 2];
            // These 1,764 frames, 40 ms, are rendered on top of what the clock calls for; the
            // pump's base and carry are not touched.
            spu_render(fade, AUDIO_FADE_FRAMES);
            for (int j = 0; j < AUDIO_FADE_FRAMES; ++j) {
                const float gj = g - float(j) * g / float(AUDIO_FADE_FRAMES);
                fade[2 * j] = int16_t(float(fade[2 * j]) * gj);
                fade[2 * j + 1] = int16_t(float(fade[2 * j + 1]) * gj);
            }
            sdl_audio_fadein_left = 0;
            audio_trace_event(AUDIO_EV_MUTE, AUDIO_FADE_FRAMES, 0);
            if (sdl_audio_device) {
                if (audio_legacy_mode()) {
                    audio_trace_pcm(2, fade, AUDIO_FADE_FRAMES);
                    psx_sdl_audio_queue(sdl_audio_device, fade, AUDIO_FADE_FRAMES * 4);
                } else if (s_drc_ready) {
                    psx_sdl_audio_lock();
                    rab_push(&s_drc, fade, AUDIO_FADE_FRAMES);
                    psx_sdl_audio_unlock();
                }
            }
        }
        s_update.muted = 1;
        s_audio_gate = 1;
        // Set again on every muted call, so eight playing calls in a row pass in silence and the
        // ninth unmutes. A brief flicker of play therefore does not let sound through.
        s_update.hangover = 8;
        return;
    }
    if (s_update.muted) {
        if (s_update.hangover > 0) {
            --s_update.hangover;
            return;
        }
        s_update.muted = 0;
        sdl_audio_fadein_left = AUDIO_FADE_FRAMES;
        audio_trace_event(AUDIO_EV_UNMUTE, AUDIO_FADE_FRAMES, 0);
        g_audio_unmute_resync = 1;
    }
    if (sink) {
        s_audio_gate = 2;
        // Traced only on entering the discard state, not on each frame of it.
        if (!g_turbo_audio_sink_active) audio_trace_event(AUDIO_EV_MUTE, 0, 2);
        g_turbo_audio_sink_active = 1;
        s_update.was_sinking = 1;
    } else {
        g_turbo_audio_sink_active = 0;
        // The samples before this point were discarded, so sound returns through a fade-in and
        // with a fresh underrun baseline.
        if (s_update.was_sinking) {
            sdl_audio_fadein_left = AUDIO_FADE_FRAMES;
            audio_trace_event(AUDIO_EV_UNMUTE, AUDIO_FADE_FRAMES, 2);
            g_audio_unmute_resync = 1;
        }
        s_update.was_sinking = 0;
        s_audio_gate = 0;
    }
    sdl_audio_pump(sink);
}

}  // extern "C"
