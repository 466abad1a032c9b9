// Host audio output: the pump that turns elapsed guest cycles into 44,100 Hz frames
// rendered by the SPU, the fades and the user's volume, and the SDL audio device fed either
// by a pull callback through the rate-adaptive buffer (default) or by queueing (legacy push
// path, KELVAROTH_AUDIO_LEGACY).
#pragma once

#include <cstdint>

#include "runtime/spu/rab.h"
#include "runtime/spu/spu_services.h"

extern "C" {

constexpr int AUDIO_RENDER_FRAMES = 2048;
constexpr int AUDIO_FADE_FRAMES = 1764;
constexpr uint32_t AUDIO_CYCLES_PER_FRAME = 768;

// The device request and what was obtained (format 0x8010: signed 16-bit little-endian).
struct PsxAudioRequest {
    int32_t rate;
    uint16_t format;
    uint8_t channels;
    uint16_t buffer_frames;
    int32_t want_pull;
    void (*callback)(void* user, uint8_t* buffer, int bytes);
    void* user;
};

// Device wrapper over SDL2 (one device at a time).
uint32_t psx_sdl_audio_open(const PsxAudioRequest* request, PsxAudioRequest* obtained);
int psx_sdl_audio_resume(void);
void psx_sdl_audio_close(void);
void psx_sdl_audio_clear(void);
uint32_t psx_sdl_audio_queued_size(void);
int psx_sdl_audio_queue(uint32_t device, const void* data, uint32_t bytes);
void psx_sdl_audio_lock(void);
void psx_sdl_audio_unlock(void);

// Module state.
extern uint32_t sdl_audio_device;
extern int32_t g_audio_freq;
extern int32_t g_audio_host_rate;
extern int16_t sdl_audio_buf[AUDIO_RENDER_FRAMES * 2];
extern rab_state s_drc;
extern int s_drc_ready;
extern int32_t sdl_audio_fadein_left;
extern int s_audio_gate;  // 0 normal, 1 muted, 2 sink (render and discard)
extern int g_audio_cycle_resync;
extern int g_audio_unmute_resync;
extern int g_turbo_audio_sink_active;
extern uint64_t g_legacy_underruns;
extern uint64_t g_turbo_audio_sink_frames;
// Set when nothing holds the frames to the wall clock (a run without a window): the push path
// then waits for the device to take a full queue down instead of dropping the frames it rendered.
extern int g_audio_device_paces;
// -1 until KELVAROTH_AUDIO_LEGACY has been read; tests may set it directly.
extern int g_audio_legacy_mode;
int audio_legacy_mode(void);

void sdl_audio_pump(int sink);
void sdl_drc_callback(void* user, uint8_t* buffer, int bytes);
int psx_audio_out_stats(double* fill_ms, double* target_ms, uint64_t* underruns, uint64_t* overflow_drops,
                        double* correction, int* legacy, int* host_rate);

// The user's volume in percent (0..100), asked at every render; the host installs its own
// (null: full volume).
void audio_out_set_volume_source(int (*volume_percent)(void));

// Forgets the pump's cycle base and carry (a new machine, or a test).
void audio_out_reset_pump(void);
// After the guest clock was restored from a saved state: the pump goes on from the restored
// clock with its sample phase kept, so a state saved right after a pump renders the same
// samples again as the run it was taken from.
void audio_out_resync_after_load(void);

// Bring-up of the host's audio: taps, the SDL audio subsystem and device, the buffer, the
// mid-frame pump and one pump. Without a device the run stays silent (one message on
// standard error) and the SPU is still rendered at the guest's pace. Returns 1 with a device.
int audio_out_bringup(void);
// Shutdown: clears and closes the device, frees the buffer.
void audio_out_shutdown(void);
// The start of every machine session: the device stays open across sessions and is opened
// again when the end of the last one closed it; the pump starts afresh with the new clock.
// Returns 1 with a device.
int audio_out_session_start(void);

// The host's per-frame audio update: play false mutes with a fade-out, sink renders and
// discards (fast-forward).
void sdl_audio_update(int play, int sink);

}  // extern "C"
